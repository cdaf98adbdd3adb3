/*
 * Tests GzipWriter, which takes data through write calls and then finish, and writes a gzip file
 * with a stored file name and modification time. The result is checked by the system gzip, which
 * tests and unpacks it, and by reading the fixed header fields byte by byte.
 */
#include "core/databases/gzip_writer.h"

#include "core/common/process.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <random>

using namespace velloran;
namespace fs = std::filesystem;

TEST(GzipWriter, WritesAStreamThatGzipReadsBackWithNameAndTime)
{
    test::TempDir dir;
    std::string data;
    std::mt19937 rng(7);
    for (int i = 0; i < 200000; ++i)
        data += "INSERT INTO t VALUES (" + std::to_string(rng()) + ", '\xC3\xA9\0x');\n";
    data.push_back('\0');

    const fs::path path = dir / "shop_2025-04-15_18-00.sql.gz";
    GzipWriter gz(path, "shop_2025-04-15_18-00.sql", 1744740000);
    // Pieces of 70001 bytes do not line up with the lines or with any power of two.
    for (std::size_t at = 0; at < data.size(); at += 70001)
        gz.write(std::string_view(data).substr(at, 70001));
    gz.finish();

    EXPECT_EQ(process::run("/bin/gzip", { "-t", path.string() }).exit_code, 0);
    const auto unpacked = process::run("/bin/gzip", { "-dc", path.string() });
    EXPECT_EQ(unpacked.exit_code, 0);
    EXPECT_TRUE(unpacked.out == data);

    const std::string raw = test::read_file(path);
    ASSERT_GT(raw.size(), 40u);
    EXPECT_EQ(raw.substr(0, 3), "\x1f\x8b\x08");
    // Per the gzip format, bit 0x08 of the flag byte marks a stored name. Bytes 4 to 7 hold the
    // time, little-endian, byte 8 holds the extra flags, and the NUL-ended name starts at byte 10.
    EXPECT_EQ(raw[3] & 0x08, 0x08) << "name field present";
    const auto byte = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(raw[i])); };
    EXPECT_EQ(byte(4) | byte(5) << 8 | byte(6) << 16 | byte(7) << 24, 1744740000u);
    EXPECT_EQ(byte(8), 2u) << "extra flags say: maximum compression";
    EXPECT_EQ(std::string(raw.c_str() + 10), "shop_2025-04-15_18-00.sql");
    // The repetitive SQL must shrink below a third of its size.
    EXPECT_LT(raw.size(), data.size() / 3);
}

TEST(GzipWriter, EmptyInputIsAValidStream)
{
    test::TempDir dir;
    GzipWriter gz(dir / "e.gz", "e", 0);
    gz.finish();
    const auto unpacked = process::run("/bin/gzip", { "-dc", (dir / "e.gz").string() });
    EXPECT_EQ(unpacked.exit_code, 0);
    EXPECT_EQ(unpacked.out, "");
}

TEST(GzipWriter, FailsWhenTheFileCannotBeCreated)
{
    test::TempDir dir;
    EXPECT_THROW(GzipWriter(dir / "missing" / "x.gz", "x", 0), std::system_error);
}

TEST(GzipWriter, WriteErrorsAreReported)
{
    if (!fs::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    // Every write to /dev/full fails with no space left. 4 MiB is enough for the error to reach
    // the writer by write or by finish.
    GzipWriter gz("/dev/full", "x", 0);
    EXPECT_THROW(
        {
            gz.write(std::string(4 << 20, 'x'));
            gz.finish();
        },
        std::system_error);
}
