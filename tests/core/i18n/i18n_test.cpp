/*
 * Checks the translation lookup against small catalogues written for each test. Each fixture test
 * writes English, German and Arabic JSON files into a temporary directory that VELLORAN_LOCALE_DIR
 * points at. It then switches language with i18n::load or set_lang and compares what i18n::t
 * returns. The cases cover placeholder filling, doubled braces, dotted keys into nested groups,
 * plural choice by the first whole-number argument, fallback to English for codes without a file,
 * and a failed load keeping the current catalogue. Tests without the fixture check plural
 * categories, text direction and the menu of supported languages.
 */
#include "core/i18n/i18n.h"
#include "core/settings/config.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace velloran;

namespace {

// English catalogue built around the brace grammar: "{0}", "{}", "{ok", "ok}" and "{ ok }" must
// come back unfilled, and the number, boolean and nested-object values show which JSON values a
// lookup turns into text.
const char* const EN = R"({
  "backup": {
    "done": "Done: {ok} of {total}",
    "braces": "Set {{x}} and }} now",
    "mixed": "{{a}} {b}",
    "count": 42,
    "from": "From {from_}",
    "numbered": "Item {0}",
    "empty": "Item {}",
    "open": "Broken {ok",
    "close": "Broken ok}",
    "spaced": "Bad { ok }",
    "flag": true,
    "group": { "deep": "Deep text" }
  },
  "status": { "ready": "Ready" }
})";

// A single key, so a lookup returning "Bereit" proves the German catalogue is active rather than
// English.
const char* const DE = R"({"status": {"ready": "Bereit"}})";

// Plural texts are objects keyed by category; "not_plural" has no "other" member, and the cases
// expect such an entry to act as a missing key.
const char* const AR = R"({"status": {
  "age_days": {"zero": "Z {d}", "one": "One day", "two": "Two days", "few": "F {d}", "many": "M {d}", "other": "O {d}"},
  "partial": {"one": "A single {n}", "other": "{n} of {total}"},
  "not_plural": {"one": "no other form"}
}})";

class I18nTest : public ::testing::Test
{
protected:
    // Resets the data directory so the settings one test saves, such as the chosen language, do
    // not reach the next test.
    void SetUp() override
    {
        test::reset_data_dir();
        test::write_file(_locales / "en.json", EN);
        test::write_file(_locales / "de.json", DE);
        test::write_file(_locales / "ar.json", AR);
    }

    // Declared before _locale_dir because members are built in declaration order: the directory
    // must exist before its path goes into the variable. They are destroyed in reverse, so the
    // variable is restored before the directory is removed.
    test::TempDir _locales;
    test::ScopedEnv _locale_dir { "VELLORAN_LOCALE_DIR", _locales.path().string() };
};

// With no catalogue loaded, the language reads as "en" and every key comes back unchanged, even
// when arguments are passed.
TEST_F(I18nTest, EveryLookupReturnsItsKeyBeforeAnyLoad)
{
    EXPECT_EQ(i18n::get_lang(), "en");
    EXPECT_EQ(i18n::t("status.ready"), "status.ready");
    EXPECT_EQ(i18n::t("backup.done", { { "ok", 1 } }), "backup.done");
}

TEST_F(I18nTest, LookupAndPlaceholders)
{
    ASSERT_TRUE(i18n::load("en"));
    struct Case
    {
        std::string key;
        std::vector<i18n::Arg> values;
        std::string expected;
    };
    // Argument order does not matter and unused names are ignored, while a missing argument leaves
    // its placeholder as written. The int64 case shows a value past 32 bits printed in full, and
    // shows that a substituted "{ok}" is not filled again. Doubled braces collapse only when some
    // argument is given; with none the text is returned raw. A group key, a boolean, or a path
    // below a string falls back to the key, while a number comes back as its text.
    const Case cases[] = {
        { "backup.done", { { "ok", 3 }, { "total", 5 } }, "Done: 3 of 5" },
        { "backup.done", { { "total", "five" }, { "ok", 3 }, { "unused", "x" } }, "Done: 3 of five" },
        { "backup.done", { { "ok", 3 } }, "Done: {ok} of {total}" },
        { "backup.done", {}, "Done: {ok} of {total}" },
        { "backup.done", { { "ok", std::int64_t { -5'000'000'000 } }, { "total", "{ok}" } },
            "Done: -5000000000 of {ok}" },
        { "backup.braces", {}, "Set {{x}} and }} now" },
        { "backup.braces", { { "any", 1 } }, "Set {x} and } now" },
        { "backup.mixed", { { "b", "B" } }, "{a} B" },
        { "backup.from", { { "from_", "Ada" } }, "From Ada" },
        { "backup.numbered", { { "ok", 1 } }, "Item {0}" },
        { "backup.empty", { { "ok", 1 } }, "Item {}" },
        { "backup.open", { { "ok", 1 } }, "Broken {ok" },
        { "backup.close", { { "ok", 1 } }, "Broken ok}" },
        { "backup.spaced", { { "ok", 1 } }, "Bad { ok }" },
        { "backup.count", {}, "42" },
        { "backup.group.deep", {}, "Deep text" },
        { "backup.done_title", {}, "backup.done_title" },
        { "backup.done.more", {}, "backup.done.more" },
        { "backup", {}, "backup" },
        { "backup.flag", {}, "backup.flag" },
        { "nosuch", { { "ok", 1 } }, "nosuch" },
        { "", {}, "" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(i18n::t(c.key, c.values), c.expected) << c.key;
}

TEST_F(I18nTest, PluralFormsFollowTheFirstWholeNumber)
{
    ASSERT_TRUE(i18n::load("ar"));
    struct Case
    {
        std::string key;
        std::vector<i18n::Arg> values;
        std::string expected;
    };
    // For Arabic the value modulo 100 decides above 99: 103 leaves 3 (few), 111 leaves 11 (many),
    // and 100 or 102 leave 0 or 2, which give other. The empty-argument case falls to the general
    // form with its placeholder unfilled.
    const Case cases[] = {
        { "status.age_days", { { "d", 0 } }, "Z 0" },
        { "status.age_days", { { "d", 1 } }, "One day" },
        { "status.age_days", { { "d", 2 } }, "Two days" },
        { "status.age_days", { { "d", 3 } }, "F 3" },
        { "status.age_days", { { "d", 10 } }, "F 10" },
        { "status.age_days", { { "d", 11 } }, "M 11" },
        { "status.age_days", { { "d", 99 } }, "M 99" },
        { "status.age_days", { { "d", 100 } }, "O 100" },
        { "status.age_days", { { "d", 102 } }, "O 102" },
        { "status.age_days", { { "d", 103 } }, "F 103" },
        { "status.age_days", { { "d", 111 } }, "M 111" },
        // A text value does not count; without a number the general form is used.
        { "status.age_days", { { "x", "1" }, { "d", 2 } }, "Two days" },
        { "status.age_days", {}, "O {d}" },
        // A form the language's category lacks falls back to "other", still filled.
        { "status.partial", { { "n", 5 }, { "total", 9 } }, "5 of 9" },
        { "status.partial", { { "n", 1 } }, "A single 1" },
        { "status.not_plural", { { "n", 1 } }, "status.not_plural" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(i18n::t(c.key, c.values), c.expected) << c.key;
}

// Calls plural_category directly, with no catalogue, so it needs no fixture. French puts 0 in
// "one" where English puts it in "other". Russian 21 is "one" but 11 and 13 are "many". Polish 21
// is "many" while 22 is "few".
TEST(I18nPlural, CategoriesOfTheLanguages)
{
    struct Case
    {
        const char* code;
        std::int64_t n;
        const char* category;
    };
    const Case cases[] = {
        { "ar", 0, "zero" },
        { "ar", 1, "one" },
        { "ar", 2, "two" },
        { "ar", 7, "few" },
        { "ar", 1011, "many" },
        { "ar", 200, "other" },
        { "en", 1, "one" },
        { "en", 0, "other" },
        { "de", 21, "other" },
        { "fr", 0, "one" },
        { "br", 1, "one" },
        { "fr", 2, "other" },
        { "ru", 21, "one" },
        { "ru", 11, "many" },
        { "uk", 3, "few" },
        { "ru", 13, "many" },
        { "pl", 1, "one" },
        { "pl", 21, "many" },
        { "pl", 22, "few" },
        { "cs", 4, "few" },
        { "cs", 5, "other" },
        { "ja", 1, "other" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(i18n::plural_category(c.code, c.n), c.category) << c.code << " " << c.n;
    EXPECT_TRUE(i18n::right_to_left("ar"));
    EXPECT_FALSE(i18n::right_to_left("en"));
}

TEST_F(I18nTest, CodesWithoutAFileFallBackToEnglish)
{
    // A code with no file, a supported code this fixture wrote no file for, a path-like code and
    // the empty code each load successfully by falling back to English. German is loaded first in
    // every round, so "Ready" proves a switch actually happened.
    for (const char* code : { "xx", "fr", "../en", "" }) {
        ASSERT_TRUE(i18n::load("de"));
        EXPECT_TRUE(i18n::load(code)) << code;
        EXPECT_EQ(i18n::get_lang(), "en") << code;
        EXPECT_EQ(i18n::t("status.ready"), "Ready") << code;
    }
}

// Three broken files fail in different ways: invalid JSON, a top level that is a list, and 70000
// nested arrays. load must reject each one. Removing en.json makes the English fallback for "es"
// fail too. After all five failures, German must still be the active language and still answer
// lookups.
TEST_F(I18nTest, FailedLoadKeepsTheCurrentCatalogue)
{
    ASSERT_TRUE(i18n::load("de"));
    test::write_file(_locales / "fr.json", "{ not json");
    test::write_file(_locales / "it.json", "[\"a list\"]");
    test::write_file(_locales / "ru.json", "{\"deep\": " + std::string(70000, '[') + std::string(70000, ']') + "}");
    EXPECT_FALSE(i18n::load("fr"));
    EXPECT_FALSE(i18n::load("it"));
    EXPECT_FALSE(i18n::load("ru"));
    std::filesystem::remove(_locales / "en.json");
    EXPECT_FALSE(i18n::load("es"));
    EXPECT_EQ(i18n::get_lang(), "de");
    EXPECT_EQ(i18n::t("status.ready"), "Bereit");
}

TEST_F(I18nTest, LoadWithoutCodeUsesTheSettings)
{
    // The language is saved through the settings, and load() is called with no code, so the German
    // result shows the code was taken from the saved settings.
    Settings settings = config::load();
    settings["language"] = "de";
    config::save(settings);
    ASSERT_TRUE(i18n::load());
    EXPECT_EQ(i18n::get_lang(), "de");
}

TEST_F(I18nTest, SetLangWritesTheFileReadAfresh)
{
    // in_memory is read before keep_days is saved. If set_lang wrote back a stale copy instead of
    // re-reading the file, keep_days 12 would be lost; in_memory itself must stay untouched.
    Settings in_memory = config::load();
    Settings on_disk = in_memory;
    on_disk["keep_days"] = 12;
    config::save(on_disk);

    ASSERT_TRUE(i18n::set_lang("de"));

    EXPECT_EQ(in_memory["language"], "en");
    const Settings now = config::load();
    EXPECT_EQ(now["language"], "de");
    EXPECT_EQ(now["keep_days"], 12) << "changes saved by others are kept";
    EXPECT_EQ(i18n::get_lang(), "de");
    EXPECT_EQ(i18n::t("status.ready"), "Bereit");
}

// A reader thread looks up one key while the main thread alternates 200 loads of English and
// German. Any text other than the two whole translations, such as the bare key, counts as a
// catalogue seen half-swapped.
TEST_F(I18nTest, LookupsDuringSwapsSeeOneWholeCatalogue)
{
    ASSERT_TRUE(i18n::load("en"));
    std::atomic<bool> stop { false };
    std::atomic<int> bad { 0 };
    std::thread reader([&] {
        while (!stop) {
            const std::string text = i18n::t("status.ready");
            if (text != "Ready" && text != "Bereit")
                ++bad;
        }
    });
    for (int i = 0; i < 200; ++i)
        ASSERT_TRUE(i18n::load(i % 2 ? "en" : "de"));
    stop = true;
    reader.join();
    EXPECT_EQ(bad, 0);
}

TEST(I18nSupported, OrderAndNames)
{
    std::string joined;
    // Joins each code and display name in declaration order, so one comparison pins both the menu
    // order and every name.
    for (const auto& lang : i18n::SUPPORTED)
        joined += std::string(lang.code) + "=" + std::string(lang.name) + ";";
    EXPECT_EQ(joined,
        "en=English;de=Deutsch;fr=Français;es=Español;br=Português (BR);pt=Português;it=Italiano;nl=Nederlands;"
        "pl=Polski;sv=Svenska;cs=Čeština;ru=Русский;uk=Українська;tr=Türkçe;ar=العربية;zh=中文;ja=日本語;ko=한국어;");
}

} // namespace
