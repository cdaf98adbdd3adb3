/*
 * Tests json_util::parse. It reports through its error argument whether text is not JSON or nests
 * deeper than MAX_DEPTH, and in either case the returned value is discarded.
 */
#include "core/common/json_util.h"

#include <gtest/gtest.h>

using namespace velloran;
using json_util::ParseError;

namespace {

// Opens levels times and then closes as many; for example, nested(2) gives "[[]]".
std::string nested(int levels, const std::string& open = "[", const std::string& close = "]")
{
    std::string text;
    for (int i = 0; i < levels; ++i)
        text += open;
    for (int i = 0; i < levels; ++i)
        text += close;
    return text;
}

} // namespace

TEST(JsonUtil, DepthIsLimitedWhereverTheNestingIs)
{
    const int max = json_util::MAX_DEPTH;
    // Each "{\"k\": [" step opens an object and an array, so max steps reach 2*max levels and
    // max/2 steps reach exactly max. Deep nesting hidden inside an object or between array items
    // is caught as well.
    const std::pair<std::string, ParseError> cases[] = {
        { nested(max), ParseError::none },
        { nested(max + 1), ParseError::too_deep },
        { nested(max, "{\"k\": [", "]}"), ParseError::too_deep }, // two levels per step
        { nested(max / 2, "{\"k\": [", "]}"), ParseError::none },
        { "{\"fine\": 1, \"deep\": " + nested(70000) + "}", ParseError::too_deep },
        { "[1, " + nested(max + 1) + ", 2]", ParseError::too_deep },
        { "[1,", ParseError::not_json },
        { "\"\xff\"", ParseError::not_json },
        { "", ParseError::not_json },
    };
    for (const auto& [text, expected] : cases) {
        ParseError error = ParseError::none;
        const auto value = json_util::parse<nlohmann::ordered_json>(text, error);
        EXPECT_EQ(error, expected) << text.substr(0, 60);
        EXPECT_EQ(value.is_discarded(), expected != ParseError::none) << text.substr(0, 60);
    }
}

TEST(JsonUtil, AcceptedDocumentsAreParsedWhole)
{
    // error starts at a failure value, so the test shows that parse sets it to none on success.
    ParseError error = ParseError::too_deep;
    const auto value = json_util::parse<nlohmann::json>(R"({"a": [1, {"b": "ü"}], "c": null})", error);
    EXPECT_EQ(error, ParseError::none);
    EXPECT_EQ(value, nlohmann::json::parse(R"({"a": [1, {"b": "ü"}], "c": null})"));
}
