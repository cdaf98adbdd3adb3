/*
 * Checks the shipped locale files under VELLORAN_SOURCE_DIR rather than the loader. Each file is
 * flattened into a map of dotted keys, with the plural forms other than "other" stored under
 * "key#category". Every text's placeholder names are extracted with the same brace rules the
 * lookup applies. The tests require a file for each menu language, two-level files with
 * well-formed texts, and translations whose keys and placeholder sets match English. They also
 * require an English key for every key the program's sources name, found by a line-by-line
 * regular-expression scan that a sample-text test pins down first.
 */
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Catalogue = std::map<std::string, std::string>;

// The only member names accepted inside a plural object; any other name is reported as a problem.
const std::set<std::string> PLURAL_CATEGORIES = { "zero", "one", "two", "few", "many", "other" };

// A text is either a string or a set of plural forms by category, of which "other" is the general one.
// The catalogue holds the general text under the key and each further form under "key#category".
void add_text(Catalogue& out, const std::string& key, const nlohmann::json& text, std::vector<std::string>& problems)
{
    // An empty string is not stored; it falls through to the object check below, fails it, and is
    // reported.
    if (text.is_string() && !text.get<std::string>().empty()) {
        out[key] = text.get<std::string>();
        return;
    }
    // An object without "other" is rejected whole, before any of its forms is stored.
    if (!text.is_object() || !text.contains("other")) {
        problems.push_back(key + " is neither a non-empty text nor plural forms with \"other\"");
        return;
    }
    // Each bad member is reported on its own while the good ones are still stored. "other" goes
    // under the bare key, so the general text is found without a suffix. Example: {"one": "a day",
    // "other": "{n} day"} at a.days stores "a.days#one" and "a.days".
    for (const auto& [category, form] : text.items()) {
        if (!PLURAL_CATEGORIES.count(category) || !form.is_string() || form.get<std::string>().empty())
            problems.push_back(key + "." + category + " is not a plural form");
        else
            out[category == "other" ? key : key + "#" + category] = form.get<std::string>();
    }
}

bool is_form(const std::string& key)
{
    return key.find('#') != std::string::npos;
}

fs::path source_dir()
{
    // An unset variable gives an empty path, so locale_dir becomes relative to the working
    // directory; the shape test asserts against that case explicitly.
    const char* dir = std::getenv("VELLORAN_SOURCE_DIR");
    return dir ? fs::path(dir) : fs::path();
}

fs::path locale_dir()
{
    return source_dir() / "src" / "core" / "i18n" / "locales";
}

// Flattens a locale file to dotted keys; every shape problem is recorded rather than stopping at the first.
Catalogue read_catalogue(const fs::path& path, std::vector<std::string>& problems)
{
    // A parse error or a non-object top level ends the read with an empty catalogue, and the
    // parser's message is kept as the problem. Below the top level each group must be an object,
    // and each member goes through add_text as "group.name". A deeper object is therefore accepted
    // only as a set of plural forms.
    Catalogue out;
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(velloran::test::read_file(path));
    } catch (const std::exception& e) {
        problems.push_back(path.filename().string() + ": " + e.what());
        return out;
    }
    if (!doc.is_object()) {
        problems.push_back(path.filename().string() + ": top level is not an object");
        return out;
    }
    for (const auto& [group, members] : doc.items()) {
        if (!members.is_object()) {
            problems.push_back(group + " is not a group object");
            continue;
        }
        for (const auto& [name, text] : members.items())
            add_text(out, group + "." + name, text, problems);
    }
    return out;
}

// Placeholder names of a text as the lookup fills them; false when a brace would leave the text unfilled.
bool placeholders(const std::string& text, std::set<std::string>& names)
{
    // Scans left to right as the lookup does. "{{" and "}}" are skipped as escaped pairs, a lone
    // "}" or an unclosed "{" fails, and "{name}" must hold an identifier that does not start with
    // a digit. Example: "Set {{x}} and }} now" passes with no names, "{{a}} {b}" yields b, and
    // "Item {0}" and "Bad { ok }" fail.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 2, "{{") == 0 || text.compare(i, 2, "}}") == 0) {
            ++i;
        } else if (text[i] == '}') {
            return false;
        } else if (text[i] == '{') {
            // The first '}' after the '{' ends the name, so "{a{b}" gives the name "a{b", which
            // fails the identifier test.
            const auto close = text.find('}', i);
            if (close == std::string::npos)
                return false;
            const std::string name = text.substr(i + 1, close - i - 1);
            const bool identifier = !name.empty() && !std::isdigit(static_cast<unsigned char>(name[0]))
                && name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_")
                    == std::string::npos;
            if (!identifier)
                return false;
            names.insert(name);
            // Moves to the closing brace; the loop's ++i then resumes just after it.
            i = close;
        }
    }
    return true;
}

// Keys built at run time from a literal prefix and a number; the prefix stands for all of them.
std::map<std::string, std::vector<std::string>> dynamic_keys()
{
    // Steps 1 to 11, each with a title and a body: 22 keys that the single prefix "guide.s" stands
    // for.
    std::vector<std::string> steps;
    for (int n = 1; n <= 11; ++n) {
        steps.push_back("guide.s" + std::to_string(n) + "_title");
        steps.push_back("guide.s" + std::to_string(n) + "_body");
    }
    return { { "guide.s", steps } };
}

// Keys a source text names: every literal passed to t(), i18n::t() or tr_key(), and every literal shaped
// like a key of one of the given groups (keys kept in tables and looked up later).
std::set<std::string> keys_in_source(const std::string& source, const std::set<std::string>& groups)
{
    // Matches t( or tr_key( followed by a literal with no quote or backslash, with blanks allowed
    // around the parenthesis. The \b rejects names ending in t such as not_a_lookup_t, since '_'
    // is a word character, but accepts i18n::t because ':' is not.
    static const std::regex call(R"re(\b(?:t|tr_key)\s*\(\s*"([^"\\]*)")re");
    // Matches a whole quoted "group.name" literal; the loop below keeps it only when the group is
    // one of the given groups. Strings like "settings.json", or text that merely contains a dotted
    // word, therefore add nothing.
    static const std::regex literal(R"re("([a-z]+)\.([a-z0-9_]+)")re");
    const auto dynamic = dynamic_keys();
    std::set<std::string> keys;
    // A key equal to a dynamic prefix is replaced by all its numbered keys, so "guide.s" itself is
    // never required in English.
    auto add = [&](const std::string& key) {
        if (const auto it = dynamic.find(key); it != dynamic.end())
            keys.insert(it->second.begin(), it->second.end());
        else
            keys.insert(key);
    };
    std::istringstream lines(source);
    std::string line;
    while (std::getline(lines, line)) {
        // Include lines are skipped, so a quoted header name shaped like "group.h" cannot be taken
        // for a key of that group.
        if (line.find("#include") != std::string::npos)
            continue;
        for (std::sregex_iterator it(line.begin(), line.end(), call), end; it != end; ++it)
            add((*it)[1]);
        for (std::sregex_iterator it(line.begin(), line.end(), literal), end; it != end; ++it)
            if (groups.count((*it)[1]))
                add((*it)[1].str() + "." + (*it)[2].str());
    }
    return keys;
}

TEST(Locales, EveryLanguageOfTheMenuShipsAFile)
{
    // A missing file would silently fall back to English for that language.
    for (const char* code :
        { "en", "de", "fr", "es", "br", "pt", "it", "nl", "pl", "sv", "cs", "ru", "uk", "tr", "ar", "zh", "ja", "ko" })
        EXPECT_TRUE(fs::exists(locale_dir() / (std::string(code) + ".json"))) << code;
}

TEST(Locales, EveryFileIsTwoLevelTextsWithWellFormedPlaceholders)
{
    // Fails loudly when the variable is missing instead of scanning a directory relative to the
    // working directory.
    ASSERT_FALSE(source_dir().empty()) << "VELLORAN_SOURCE_DIR is not set";
    ASSERT_TRUE(fs::exists(locale_dir() / "en.json"));
    for (const auto& entry : fs::directory_iterator(locale_dir())) {
        if (entry.path().extension() != ".json")
            continue;
        SCOPED_TRACE(entry.path().filename().string());
        std::vector<std::string> problems;
        const Catalogue cat = read_catalogue(entry.path(), problems);
        for (const auto& p : problems)
            ADD_FAILURE() << p;
        // Every stored text, general or plural form, must parse; the collected names are not used
        // here.
        for (const auto& [key, text] : cat) {
            std::set<std::string> names;
            EXPECT_TRUE(placeholders(text, names)) << key << ": " << text;
        }
    }
}

TEST(Locales, TranslationsHaveEnglishKeysAndPlaceholders)
{
    std::vector<std::string> problems;
    const Catalogue en = read_catalogue(locale_dir() / "en.json", problems);
    // English is the reference, so a shape problem in it stops the test before comparisons that
    // would be meaningless.
    ASSERT_TRUE(problems.empty());
    for (const auto& entry : fs::directory_iterator(locale_dir())) {
        if (entry.path().extension() != ".json" || entry.path().stem() == "en")
            continue;
        SCOPED_TRACE(entry.path().filename().string());
        const Catalogue cat = read_catalogue(entry.path(), problems);
        // Every English general text must exist in each translation with exactly the same
        // placeholder names. English plural forms are skipped, since other languages use other
        // categories.
        for (const auto& [key, text] : en) {
            if (is_form(key))
                continue;
            const auto it = cat.find(key);
            if (it == cat.end()) {
                ADD_FAILURE() << "missing " << key;
                continue;
            }
            std::set<std::string> want, got;
            placeholders(text, want);
            placeholders(it->second, got);
            EXPECT_EQ(got, want) << key << ": " << it->second;
        }
        // Reverse direction: a general key unknown to English is reported. A plural form must
        // belong to an English general key and may use only a subset of that key's names.
        for (const auto& [key, text] : cat) {
            if (!is_form(key)) {
                EXPECT_TRUE(en.count(key)) << "not in en.json: " << key;
                continue;
            }
            // A form for one count may leave the number out ("two days" in one word), nothing else.
            const auto general = en.find(key.substr(0, key.find('#')));
            if (general == en.end()) {
                ADD_FAILURE() << "not in en.json: " << key;
                continue;
            }
            std::set<std::string> allowed, got;
            placeholders(general->second, allowed);
            placeholders(text, got);
            EXPECT_TRUE(std::includes(allowed.begin(), allowed.end(), got.begin(), got.end())) << key << ": " << text;
        }
        // The About dialog shows one label per line of the feature list.
        if (cat.count("about.features")) {
            // Counts newline characters, so the translated list must have exactly as many lines as
            // the English one.
            const auto lines = [](const std::string& s) { return std::count(s.begin(), s.end(), '\n'); };
            EXPECT_EQ(lines(cat.at("about.features")), lines(en.at("about.features")));
        }
    }
}

TEST(Locales, PluralFormsNeedTheGeneralFormAndKnownCategories)
{
    std::vector<std::string> problems;
    Catalogue cat;
    // Worked example: three valid forms give the general text under the bare key plus two "#"
    // entries. The bad inputs below cover a missing "other", an unknown category, an empty general
    // form and a bare number.
    add_text(
        cat, "a.days", nlohmann::json::parse(R"({"one": "a day", "few": "{n} days", "other": "{n} day"})"), problems);
    EXPECT_TRUE(problems.empty());
    EXPECT_EQ(cat, (Catalogue { { "a.days", "{n} day" }, { "a.days#few", "{n} days" }, { "a.days#one", "a day" } }));
    for (const char* bad : { R"({"one": "a day"})", R"({"other": "x", "several": "y"})", R"({"other": ""})", "7" }) {
        problems.clear();
        add_text(cat, "b.bad", nlohmann::json::parse(bad), problems);
        EXPECT_FALSE(problems.empty()) << bad;
    }
}

TEST(Locales, SourceScanFindsLookupsTableKeysAndNumberedSteps)
{
    // Sample touching each path of the scan: an include line, calls with and without blanks, a
    // table literal, tr_key, and a computed key whose literal part is the dynamic prefix. It also
    // has a literal that only contains dotted words and a call-like name with a group outside the
    // set, neither of which may count.
    const std::string source = R"src(#include "core/header.h"
        label->setText(i18n::t("backup.done_text", {{"ok", 1}}));
        auto x = t( "email.from" , {{"from_", sender}});
        const Entry kinds[] = {{"options.sched_include_file", "file"}};
        show(tr_key("reminder.title"));
        const auto body = t(("guide.s" + std::to_string(n) + "_body").c_str());
        log("wrote settings.json and header.name");
        not_a_lookup_t("menu.nothing"); fmt("tabs.log");
    )src";
    const std::set<std::string> groups = { "backup", "email", "options", "reminder", "guide", "tabs", "header" };
    const auto keys = keys_in_source(source, groups);
    std::set<std::string> want
        = { "backup.done_text", "email.from", "options.sched_include_file", "reminder.title", "tabs.log" };
    const auto dynamic = dynamic_keys();
    want.insert(dynamic.at("guide.s").begin(), dynamic.at("guide.s").end());
    EXPECT_EQ(keys, want);
}

TEST(Locales, EnglishHoldsEveryKeyTheCodeLooksUp)
{
    std::vector<std::string> problems;
    const Catalogue en = read_catalogue(locale_dir() / "en.json", problems);
    ASSERT_TRUE(problems.empty());
    std::set<std::string> groups;
    // Groups are the first segments of English keys, so a quoted "x.y" counts as a lookup only
    // when English defines group x.
    for (const auto& [key, text] : en)
        groups.insert(key.substr(0, key.find('.')));

    // Scans main.cpp at the source root when present, plus every .cpp and .h under src; each key
    // they name must exist in English.
    std::vector<fs::path> files;
    if (fs::exists(source_dir() / "main.cpp"))
        files.push_back(source_dir() / "main.cpp");
    for (const auto& entry : fs::recursive_directory_iterator(source_dir() / "src")) {
        const auto ext = entry.path().extension();
        if (entry.is_regular_file() && (ext == ".cpp" || ext == ".h"))
            files.push_back(entry.path());
    }
    ASSERT_FALSE(files.empty());
    for (const auto& file : files)
        for (const auto& key : keys_in_source(velloran::test::read_file(file), groups))
            EXPECT_TRUE(en.count(key)) << fs::relative(file, source_dir()).string() << " looks up " << key;
}

} // namespace
