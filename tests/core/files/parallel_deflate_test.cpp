/*
 * Tests the parallel Deflate Pipeline. Built from file paths, a level and a job count, it hands
 * out each file's raw Deflate stream through read(index, buf, n) until read returns zero. After
 * that, done and sum report completion and the size, CRC and compressed length. The helpers
 * inflate a stream, read it in fixed pieces and compute a reference CRC. The tests cover contents
 * across levels and job counts, an open failure raised only when its file is read, and destroying
 * a pipeline with most of its work unread.
 */
#include "core/files/parallel_deflate.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <zlib.h>

namespace fs = std::filesystem;
using namespace velloran;
using parallel_deflate::BLOCK_SIZE;
using parallel_deflate::Pipeline;

namespace {

std::string repeated(const std::string& piece, std::size_t size)
{
    std::string out;
    while (out.size() < size)
        out += piece;
    out.resize(size);
    return out;
}

// The raw Deflate stream inflated; fails the test when it does not end exactly at its end.
std::string inflate_raw(const std::string& stream)
{
    z_stream z {};
    // A windowBits of -15 selects raw Deflate with no header or trailer, which matches what
    // Pipeline produces.
    EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
    std::string out;
    std::string buf(64 * 1024, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
    z.avail_in = static_cast<uInt>(stream.size());
    int rc = Z_OK;
    // The loop runs while inflate reports progress. It stops at Z_STREAM_END or on any error, and
    // the expectations below tell the two apart.
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buf.data());
        z.avail_out = static_cast<uInt>(buf.size());
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buf.data(), buf.size() - z.avail_out);
    }
    EXPECT_EQ(rc, Z_STREAM_END);
    EXPECT_EQ(z.avail_in, 0u) << "bytes after the end of the stream";
    inflateEnd(&z);
    return out;
}

// File `index`'s whole stream, read in pieces of `piece` bytes.
std::string read_stream(Pipeline& pipeline, std::size_t index, std::size_t piece)
{
    std::string stream;
    std::string buf(piece, '\0');
    // A return of zero marks the end of this file's stream and ends the loop.
    while (const std::size_t n = pipeline.read(index, reinterpret_cast<unsigned char*>(buf.data()), piece))
        stream.append(buf.data(), n);
    return stream;
}

std::uint32_t crc_of(const std::string& data)
{
    // The CRC is seeded with 0, zlib's starting value, so it can be compared with the CRC in sum.
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

} // namespace

TEST(ParallelDeflate, EveryFileComesBackAsOneStreamWithItsSizeAndCrc)
{
    const test::TempDir tmp;
    const std::string chunk = test::noise(20'000, 7);
    // The contents include empty files at two positions, a file exactly one block long, a repeated
    // chunk spanning three and a half blocks, and noise that overruns one block by a single byte.
    const std::vector<std::string> contents = {
        "",
        "hello",
        repeated("one block of text ", BLOCK_SIZE),
        repeated(chunk, 3 * BLOCK_SIZE + BLOCK_SIZE / 2), // matches across every block boundary
        test::noise(BLOCK_SIZE + 1, 11), // incompressible, one byte into a second block
        "",
        test::noise(1000, 13),
    };
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < contents.size(); ++i) {
        paths.push_back((tmp / ("f" + std::to_string(i))).string());
        test::write_file(paths.back(), contents[i]);
    }
    // Three levels times two job counts gives six pipelines over the same files.
    for (const int level : { 1, 6, 9 })
        for (const int jobs : { 1, 3 }) {
            SCOPED_TRACE("level " + std::to_string(level) + ", jobs " + std::to_string(jobs));
            Pipeline pipeline(paths, level, jobs);
            for (std::size_t i = 0; i < contents.size(); ++i) {
                SCOPED_TRACE(i);
                EXPECT_FALSE(pipeline.done(i));
                // The piece size differs for each file, 1000 plus its index, so read is exercised
                // with unequal buffer sizes.
                const std::string stream = read_stream(pipeline, i, 1000 + i);
                EXPECT_TRUE(pipeline.done(i));
                EXPECT_EQ(inflate_raw(stream), contents[i]);
                const auto sum = pipeline.sum(i);
                EXPECT_EQ(sum.size, contents[i].size());
                EXPECT_EQ(sum.crc, crc_of(contents[i]));
                EXPECT_EQ(sum.compressed, stream.size());
                // max_compressed must bound the stream even for incompressible noise.
                EXPECT_LE(stream.size(), parallel_deflate::max_compressed(contents[i].size()));
            }
            // Each block starts from the 32 KiB before it: the repeats compress as in one stream.
            EXPECT_LT(pipeline.sum(3).compressed, 2 * chunk.size());
        }
}

TEST(ParallelDeflate, AFileThatCannotBeOpenedFailsWhenItsTurnComes)
{
    const test::TempDir tmp;
    test::write_file(tmp / "a", "first");
    const std::string missing = (tmp / "gone").string();
    // With two jobs, the missing file sits between two readable ones, yet file 0 still reads
    // through completely before file 1 throws.
    Pipeline pipeline({ (tmp / "a").string(), missing, (tmp / "a").string() }, 6, 2);
    EXPECT_EQ(inflate_raw(read_stream(pipeline, 0, 64)), "first");
    unsigned char buf[64];
    try {
        pipeline.read(1, buf, sizeof buf);
        FAIL() << "no failure";
    } catch (const std::runtime_error& e) {
        // The message joins the path with the system's error text.
        EXPECT_EQ(std::string(e.what()), "cannot open " + missing + ": No such file or directory");
    }
}

TEST(ParallelDeflate, StopsWithUnreadFilesAndAFullWindow)
{
    const test::TempDir tmp;
    std::vector<std::string> paths;
    // Twelve files of 1 MiB noise give far more work than the single 16-byte read consumes, so the
    // pipeline is destroyed with blocks still pending.
    for (int i = 0; i < 12; ++i) {
        paths.push_back((tmp / ("big" + std::to_string(i))).string());
        test::write_file(paths.back(), test::noise(1024 * 1024, static_cast<std::uint64_t>(i) + 1));
    }
    Pipeline pipeline(paths, 6, 2);
    unsigned char buf[16];
    EXPECT_EQ(pipeline.read(0, buf, sizeof buf), sizeof buf);
    // Leaving the scope stops the reader waiting for room and the workers waiting for blocks.
}
