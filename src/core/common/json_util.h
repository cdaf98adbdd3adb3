#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

// JSON read from files and the network (settings, locale files, the update manifest).
namespace velloran::json_util {

// Copies, comparisons and dumps of a value recurse once per level of nesting, so a document nested deep
// enough (two bytes a level) would overflow the stack of whoever touches it; no file of ours comes near.
inline constexpr int MAX_DEPTH = 64;

enum class ParseError {
    none,
    not_json, // not JSON, or not UTF-8
    too_deep, // objects and arrays nested more than MAX_DEPTH levels
};

// The value of text, or a discarded value and the reason in error.
template <typename Json> Json parse(std::string_view text, ParseError& error);

} // namespace velloran::json_util
