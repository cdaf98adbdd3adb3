#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

// Interface texts by dotted key from the locale files; safe to call from any thread.
namespace velloran::i18n {

struct Language
{
    std::string_view code;
    std::string_view name;
};

extern const std::array<Language, 18> SUPPORTED;

// $VELLORAN_LOCALE_DIR when set; else "locales" in resource_dir() (beside the executable in a build tree,
// share/velloran/locales when installed), else the source tree's locale folder.
std::filesystem::path locale_dir();

using Value = std::variant<std::string, std::int64_t>;

struct Arg
{
    std::string name;
    Value value;
    Arg(std::string n, std::string v) : name(std::move(n)), value(std::move(v)) {}
    Arg(std::string n, const char* v) : name(std::move(n)), value(std::string(v)) {}
    Arg(std::string n, std::int64_t v) : name(std::move(n)), value(v) {}
    Arg(std::string n, int v) : name(std::move(n)), value(std::int64_t { v }) {}
};

// Loads <code>.json (the settings' language when absent); unknown or missing codes give English.
// Returns false (catalogue unchanged) when the file cannot be read or parsed.
bool load(std::optional<std::string> lang = std::nullopt);

// Stores the code in the settings file (read afresh) and loads it; false when either step fails.
bool set_lang(const std::string& lang);

std::string get_lang();

// True for the languages written right to left (Arabic).
bool right_to_left(std::string_view code);

// The CLDR plural category of a whole number in a language: "zero", "one", "two", "few", "many" or
// "other".
std::string_view plural_category(std::string_view code, std::int64_t n);

// Text for a dotted key with {name} placeholders filled; the key itself when missing. A text may be an
// object of plural forms by category ("one", "few", ..., "other" required): the first whole-number value
// passed picks the form, "other" when the language has no form for its category or none was passed.
std::string t(std::string_view key, const std::vector<Arg>& values = {});

} // namespace velloran::i18n
