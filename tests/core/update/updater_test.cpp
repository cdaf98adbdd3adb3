/*
 * Checks updater's version handling: is_newer decides whether a candidate version beats the
 * current one, and parse_version splits a version into numeric parts kept as strings.
 */
#include "core/update/updater.h"

#include <gtest/gtest.h>

using namespace velloran;

namespace {

struct VersionCase
{
    const char* candidate;
    const char* current;
    bool newer;
};

class VersionTest : public ::testing::TestWithParam<VersionCase>
{
};

TEST_P(VersionTest, Compares)
{
    EXPECT_EQ(updater::is_newer(GetParam().candidate, GetParam().current), GetParam().newer)
        << GetParam().candidate << " vs " << GetParam().current;
}

// Numeric parts compare as numbers, not text, so 1.10 beats 1.9 and 1.05 equals 1.5. An extra part
// makes a version newer, and parts longer than 64 bits still compare correctly. Leading lowercase
// v's and surrounding spaces are accepted, while a suffix, an empty part, an uppercase V or a
// space before the v yields false.
INSTANTIATE_TEST_SUITE_P(Cases, VersionTest,
    ::testing::Values(VersionCase { "v1.6", "1.5.0", true }, VersionCase { "1.5", "1.5.0", false },
        VersionCase { "1.5.0", "1.5", true }, VersionCase { "1.5.0", "1.5.0", false },
        VersionCase { "1.5.0.1", "1.5.0", true }, VersionCase { "vv2.0", "1.5.0", true },
        VersionCase { " v2.0", "1.5.0", false }, VersionCase { "1.6.0-beta", "1.5.0", false },
        VersionCase { " 1.6 ", "1.5.0", true }, VersionCase { "1.10", "1.9", true },
        VersionCase { "1.05", "1.5", false }, VersionCase { "1..6", "1.5.0", false },
        VersionCase { "", "1.5.0", false }, VersionCase { "V2.0", "1.5.0", false },
        VersionCase { "99999999999999999999999.0", "18446744073709551616.0", true }));

TEST(ParseVersion, UnreadableVersionsAreZero)
{
    // Leading zeros are dropped, and an unreadable version becomes the single part "0".
    EXPECT_EQ(updater::parse_version("v001.20.3"), (std::vector<std::string> { "1", "20", "3" }));
    EXPECT_EQ(updater::parse_version("1.x"), std::vector<std::string> { "0" });
    EXPECT_EQ(updater::parse_version("-1"), std::vector<std::string> { "0" });
}

} // namespace
