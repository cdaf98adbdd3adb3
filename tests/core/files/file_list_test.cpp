/*
 * Tests the file-list codec, which turns a path-to-entry map into bytes and back. It checks that
 * every field comes back unchanged, and that decode throws std::runtime_error on damaged input,
 * unknown headers or paths that leave the project root. It also checks the prefix rule of within.
 * The local gzip helper compresses hand-written list bodies, so that decode's line checks can be
 * reached through the compression layer.
 */
#include "core/files/file_list.h"

#include <gtest/gtest.h>

#include <zlib.h>

using namespace velloran;

namespace {

std::string gzip(const std::string& text)
{
    return [&] {
        // compressBound plus 32 bytes leaves room for the gzip header and trailer, so that one
        // deflate call with Z_FINISH can finish the stream.
        std::string out(compressBound(text.size()) + 32, '\0');
        z_stream z {};
        // A windowBits of 31 is 15 plus 16, which makes zlib write a gzip wrapper rather than a
        // zlib one.
        deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
        z.avail_in = static_cast<uInt>(text.size());
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        deflate(&z, Z_FINISH);
        out.resize(z.total_out);
        deflateEnd(&z);
        return out;
    }();
}

} // namespace

TEST(FileList, EveryPathAndFieldSurvivesTheRoundTrip)
{
    // The entries cover a non-ASCII path, a negative mtime, a path holding a newline, backslashes,
    // a tab and a DEL byte, a size beyond 32 bits, and setuid mode bits.
    const file_list::FileList list = {
        { "plain.txt", { 12, 1713196800, 123456789, 0644 } },
        { "dir/with space/ünïcødé.txt", { 0, -1, 0, 0755 } },
        { "line\nbreak\\and\\x41 back\tslash\x7f", { 1ull << 40, 4102444800, 999999999, 04755 } },
    };
    const file_list::FileList back = file_list::decode(file_list::encode(list));
    ASSERT_EQ(back.size(), list.size());
    for (const auto& [path, e] : list) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(back.contains(path));
        const auto& b = back.at(path);
        EXPECT_EQ(b.size, e.size);
        EXPECT_EQ(b.mtime, e.mtime);
        EXPECT_EQ(b.mtime_nsec, e.mtime_nsec);
        EXPECT_EQ(b.mode, e.mode);
    }
}

TEST(FileList, ListsThatAreDamagedOrLeaveTheProjectAreRefused)
{
    const std::string header = "velloran-files 1\n";
    // Each body follows a valid header with a single bad line: parent steps, an absolute path, an
    // empty segment, a dot segment, an empty path, an escaped NUL, an unknown escape and a
    // non-numeric field.
    const char* const refused[] = {
        "644 1 0.000000000 ../evil\n",
        "644 1 0.000000000 a/../../evil\n",
        "644 1 0.000000000 /etc/passwd\n",
        "644 1 0.000000000 a//b\n",
        "644 1 0.000000000 ./a\n",
        "644 1 0.000000000 \n",
        "644 1 0.000000000 a\\x00b\n",
        "644 1 0.000000000 bad\\escape\n",
        "644 one 0.000000000 a\n",
    };
    for (const char* body : refused) {
        SCOPED_TRACE(body);
        EXPECT_THROW(file_list::decode(gzip(header + body)), std::runtime_error);
    }
    EXPECT_THROW(file_list::decode(gzip("something else\n")), std::runtime_error);
    EXPECT_THROW(file_list::decode("not gzip at all"), std::runtime_error);
    const std::string whole = file_list::encode({ { "a", {} } });
    // Dropping the last four bytes of a valid encoding must make decode throw rather than accept a
    // truncated list.
    EXPECT_THROW(file_list::decode(whole.substr(0, whole.size() - 4)), std::runtime_error);
}

TEST(FileList, WithinTakesThePathAndWhatLiesBelowIt)
{
    // An empty prefix takes every path. A trailing slash changes nothing. Matching is by whole
    // segments, so docsx.txt is not under docs, and a path is not within its own descendant.
    EXPECT_TRUE(file_list::within("docs/a.txt", ""));
    EXPECT_TRUE(file_list::within("docs/a.txt", "docs"));
    EXPECT_TRUE(file_list::within("docs/a.txt", "docs/"));
    EXPECT_TRUE(file_list::within("docs/a.txt", "docs/a.txt"));
    EXPECT_FALSE(file_list::within("docsx.txt", "docs"));
    EXPECT_FALSE(file_list::within("docs", "docs/a.txt"));
}
