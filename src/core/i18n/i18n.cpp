/*
 * Loads one locale JSON file into an immutable catalogue and answers text lookups against it from
 * any thread. load picks the language from its argument or the settings, falls back to English,
 * parses the file and publishes the result through an atomic shared pointer. t takes one snapshot
 * of that pointer, walks the dotted key through nested objects, resolves a plural set by the
 * language's category rules and fills {name} placeholders with format. Every failure in a lookup
 * yields the key or the unfilled text rather than an error.
 */
#include "core/i18n/i18n.h"

#include "core/common/constants.h"
#include "core/common/json_util.h"
#include "core/settings/config.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

namespace velloran::i18n {

// Only these codes are accepted by load; any other code is replaced by "en" before a file is
// looked for.
const std::array<Language, 18> SUPPORTED = { {
    { "en", "English" },
    { "de", "Deutsch" },
    { "fr", "Français" },
    { "es", "Español" },
    { "br", "Português (BR)" },
    { "pt", "Português" },
    { "it", "Italiano" },
    { "nl", "Nederlands" },
    { "pl", "Polski" },
    { "sv", "Svenska" },
    { "cs", "Čeština" },
    { "ru", "Русский" },
    { "uk", "Українська" },
    { "tr", "Türkçe" },
    { "ar", "العربية" },
    { "zh", "中文" },
    { "ja", "日本語" },
    { "ko", "한국어" },
} };

namespace {

// Never changed once published; a load publishes a new one, so lookups on other threads see either
// the old catalogue with its code or the new pair.
struct Catalogue
{
    nlohmann::json texts = nlohmann::json::object();
    std::string code = "en";
};

// Starts as an empty English catalogue, so t before any successful load returns each key
// unchanged.
std::atomic<std::shared_ptr<const Catalogue>> current { std::make_shared<const Catalogue>() };

bool is_supported(std::string_view code)
{
    for (const auto& lang : SUPPORTED)
        if (lang.code == code)
            return true;
    return false;
}

// Placeholder names look like identifiers: letters, digits and "_", never a leading digit, so
// "{1}" or "{ n }" makes the whole format fail.
bool is_name(std::string_view name)
{
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name.front())))
        return false;
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_')
            return false;
    return true;
}

std::string to_text(const Value& value)
{
    if (const auto* s = std::get_if<std::string>(&value))
        return *s;
    return std::to_string(std::get<std::int64_t>(value));
}

// {name} filled, {{ and }} as single braces; nothing when any placeholder cannot be filled.
std::optional<std::string> format(std::string_view text, const std::vector<Arg>& values)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // A lone "}" is malformed; only "}}" stands for a literal brace.
        if (c == '}') {
            if (i + 1 >= text.size() || text[i + 1] != '}')
                return std::nullopt;
            out += '}';
            ++i;
        } else if (c == '{') {
            if (i + 1 < text.size() && text[i + 1] == '{') {
                out += '{';
                ++i;
                continue;
            }
            const std::size_t close = text.find('}', i + 1);
            if (close == std::string_view::npos)
                return std::nullopt;
            // Example: "{n} of {{all}}" with n=3 gives "3 of {all}".
            const std::string_view name = text.substr(i + 1, close - i - 1);
            if (!is_name(name))
                return std::nullopt;
            const Arg* found = nullptr;
            // No break: when a name is passed twice, the last Arg with it wins.
            for (const auto& arg : values)
                if (arg.name == name)
                    found = &arg;
            if (!found)
                return std::nullopt;
            out += to_text(found->value);
            i = close;
        } else {
            out += c;
        }
    }
    return out;
}

std::string env(const char* name)
{
    const char* value = std::getenv(name);
    // An unset variable and an empty one both give "", which locale_dir treats as not set.
    return value ? value : "";
}

} // namespace

std::filesystem::path locale_dir()
{
    if (const std::string dir = env("VELLORAN_LOCALE_DIR"); !dir.empty())
        return dir;
    std::error_code ec;
    if (const std::filesystem::path dir = resource_dir() / "locales"; std::filesystem::is_directory(dir, ec))
        return dir;
    return VELLORAN_SOURCE_LOCALE_DIR;
}

bool load(std::optional<std::string> lang)
{
    std::string code;
    if (lang) {
        code = *lang;
    } else {
        const Settings settings = config::load();
        const auto it = settings.find("language");
        // A missing or non-string "language" setting counts as English.
        code = (it != settings.end() && it->is_string()) ? it->get<std::string>() : "en";
    }
    if (!is_supported(code))
        code = "en";
    const std::filesystem::path dir = locale_dir();
    std::filesystem::path file = dir / (code + ".json");
    std::error_code ec;
    // A missing language file falls back to en.json; if that is missing too, the read below fails
    // and the old catalogue stays.
    if (!std::filesystem::exists(file, ec)) {
        code = "en";
        file = dir / "en.json";
    }

    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    if (!in || !(content << in.rdbuf()))
        return false;
    auto next = std::make_shared<Catalogue>();
    json_util::ParseError error = json_util::ParseError::none;
    next->texts = json_util::parse<nlohmann::json>(content.str(), error);
    if (error != json_util::ParseError::none || !next->texts.is_object())
        return false;
    next->code = code;
    // Readers still holding the previous shared pointer keep that catalogue alive until they
    // finish.
    current.store(std::move(next));
    return true;
}

bool set_lang(const std::string& lang)
{
    try {
        Settings settings = config::load();
        settings["language"] = lang;
        // The setting is saved before loading, so it stays changed even when the load then returns
        // false.
        config::save(settings);
    } catch (const std::exception&) {
        return false;
    }
    return load(lang);
}

std::string get_lang()
{
    return current.load()->code;
}

bool right_to_left(std::string_view code)
{
    return code == "ar";
}

std::string_view plural_category(std::string_view code, std::int64_t n)
{
    // Categories use only the last one and two digits of the absolute value.
    const std::int64_t abs = n < 0 ? -n : n, mod10 = abs % 10, mod100 = abs % 100;
    const bool teen = mod100 >= 12 && mod100 <= 14;
    if (code == "ar") {
        if (abs <= 2)
            return abs == 0 ? "zero" : abs == 1 ? "one" : "two";
        if (mod100 >= 3 && mod100 <= 10)
            return "few";
        return mod100 >= 11 ? "many" : "other";
    }
    if (code == "ru" || code == "uk" || code == "pl") {
        if (mod10 == 1 && mod100 != 11)
            return code == "pl" && abs != 1 ? "many" : "one";
        // Example: 22 is "few", but 12 to 14 (teen) and 25 are "many".
        return mod10 >= 2 && mod10 <= 4 && !teen ? "few" : "many";
    }
    if (code == "cs")
        return abs == 1 ? "one" : abs >= 2 && abs <= 4 ? "few" : "other";
    if (code == "fr" || code == "br")
        return abs <= 1 ? "one" : "other";
    if (code == "zh" || code == "ja" || code == "ko")
        return "other";
    return abs == 1 ? "one" : "other";
}

namespace {

// The form a whole-number value picks from a set of plural forms; null when the object is not one (a set
// always has an "other" text).
const nlohmann::json* plural_form(const nlohmann::json& forms, std::string_view code, const std::vector<Arg>& values)
{
    const auto other = forms.find("other");
    if (other == forms.end() || !other->is_string())
        return nullptr;
    std::string_view category = "other";
    for (const auto& arg : values)
        if (const auto* n = std::get_if<std::int64_t>(&arg.value)) {
            category = plural_category(code, *n);
            break;
        }
    const auto it = forms.find(category);
    // A missing or non-string form for the category falls back to "other".
    return it != forms.end() && it->is_string() ? &*it : &*other;
}

} // namespace

std::string t(std::string_view key, const std::vector<Arg>& values)
{
    const std::shared_ptr<const Catalogue> catalogue = current.load();
    const nlohmann::json* node = &catalogue->texts;
    // Each dot-separated part descends one level; reaching a non-object or a missing part before
    // the last part returns the key.
    for (std::size_t start = 0;;) {
        const std::size_t dot = key.find('.', start);
        const std::string part(key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (!node->is_object())
            return std::string(key);
        const auto it = node->find(part);
        if (it == node->end())
            return std::string(key);
        node = &*it;
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }

    // An object at the end of the key is a plural set; an object without a string "other" is not a
    // text.
    if (node->is_object()) {
        node = plural_form(*node, catalogue->code, values);
        if (!node)
            return std::string(key);
    }
    std::string text;
    if (node->is_string())
        text = node->get<std::string>();
    else if (node->is_number())
        text = node->dump();
    else
        return std::string(key);
    // Without values the text is returned unformatted, so "{{" stays doubled.
    if (values.empty())
        return text;
    // A text whose placeholders cannot all be filled is shown unformatted rather than lost.
    return format(text, values).value_or(text);
}

} // namespace velloran::i18n
