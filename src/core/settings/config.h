#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace velloran {

// The settings record: key -> JSON value, in file order. Protected fields hold plain text in memory.
using Settings = nlohmann::ordered_json;

} // namespace velloran

namespace velloran::config {

// The default record in key-table order (without exclude_patterns).
const Settings& DEFAULTS();

std::filesystem::path config_path();

// A new, independent record: the file's content with missing keys filled in and protected fields in
// plain text. On a first run or an unusable file: the defaults with the detected language, saved at once.
Settings load();

// Setting readers: the fallback when the key is absent or holds another type (for setting_int also a
// whole number that an int cannot hold).
std::string setting_text(const Settings& s, const char* key, const std::string& fallback);
int setting_int(const Settings& s, const char* key, int fallback);
bool setting_bool(const Settings& s, const char* key, bool fallback);
// The text items of a list setting in order; empty when the key is absent or holds no list.
std::vector<std::string> setting_texts(const Settings& s, const char* key);

// Writes the whole record atomically, protected fields in protected form. Throws std::runtime_error
// (file untouched) when protection or writing fails.
void save(const Settings& settings);

} // namespace velloran::config
