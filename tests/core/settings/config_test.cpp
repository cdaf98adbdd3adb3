/*
 * Tests loading and saving the settings file. config::load writes a file of defaults on first run,
 * choosing the language from the locale environment. It fills in missing keys only in memory, and
 * it moves an unusable file aside before writing defaults. config::save keeps unknown keys and
 * their order, and it stores passwords in protected form through crypto, whose key lives under
 * VELLORAN_KEY_DIR. Each fixture test resets the data directory and leaves only LANG set among the
 * locale variables.
 */
#include "core/log/logger.h"
#include "core/settings/config.h"
#include "core/settings/crypto.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <limits>
#include <regex>
#include <sys/stat.h>

using namespace velloran;

namespace {

class ConfigTest : public ::testing::Test
{
protected:
    void SetUp() override { test::reset_data_dir(); }

    // Only LANG speaks unless a test says otherwise.
    test::ScopedEnv _language { "LANGUAGE", std::nullopt };
    test::ScopedEnv _lc_all { "LC_ALL", std::nullopt };
    test::ScopedEnv _lc_messages { "LC_MESSAGES", std::nullopt };
    // LANG is German here, so a first run writes language "de". A ScopedEnv given std::nullopt
    // leaves its variable unset while the fixture lives.
    test::ScopedEnv _lang { "LANG", "de_DE.UTF-8" };

    // Returns the raw file text so tests can compare exact bytes, not just parsed values.
    static std::string file_text() { return test::read_file(config::config_path()); }
    static Settings file_json() { return Settings::parse(file_text()); }
};

// Collects the keys in the record's iteration order, which the tests use to check that order is
// preserved.
std::vector<std::string> keys_of(const Settings& s)
{
    std::vector<std::string> keys;
    for (const auto& [key, value] : s.items())
        keys.push_back(key);
    return keys;
}

TEST_F(ConfigTest, FreshFileHasExactBytes)
{
    // No settings file exists yet, so this load is a first run and writes the defaults.
    const Settings loaded = config::load();
    const std::string home = std::getenv("HOME");
    // The expected text is two-space indented JSON with the target under the home directory, and
    // it ends with the language taken from LANG.
    const std::string expected = R"({
  "target": ")"
        + home + R"(/Velloran/backups",
  "keep_days": 0,
  "zip_level": 6,
  "zip_jobs": 0,
  "strategy": "full",
  "projects": [],
  "projects_selected": [],
  "mysql_host": "localhost",
  "mysql_port": 3306,
  "mysql_user": "",
  "mysql_password": "",
  "mysql_databases": [],
  "mysql_databases_selected": [],
  "mysql_target_subdir": "mysql_backups",
  "sqlserver_host": "localhost",
  "sqlserver_port": 1433,
  "sqlserver_user": "",
  "sqlserver_password": "",
  "sqlserver_databases": [],
  "sqlserver_databases_selected": [],
  "sqlserver_target_subdir": "sqlserver_backups",
  "sqlserver_win_auth": false,
  "email_accounts": [],
  "email_target_subdir": "email_backups",
  "schedule_enabled": false,
  "schedule_time": "18:00",
  "schedule_days": [
    0,
    1,
    2,
    3,
    4,
    5,
    6
  ],
  "schedule_include": [
    "file",
    "mysql",
    "sqlserver",
    "email"
  ],
  "schedule_strategy": "full",
  "offsite_enabled": false,
  "offsite_remote": "",
  "offsite_folder": "velloran",
  "offsite_bwlimit": "",
  "offsite_retention": "mirror",
  "offsite_keep_days": 30,
  "schedule_catch_up": true,
  "drive_plug_action": "offer",
  "alert_email_enabled": false,
  "alert_smtp_host": "",
  "alert_smtp_port": 465,
  "alert_smtp_security": "tls",
  "alert_smtp_user": "",
  "alert_smtp_password": "",
  "alert_email_to": "",
  "alert_webhook_enabled": false,
  "alert_webhook_url": "",
  "run_command_before": "",
  "run_command_after": "",
  "run_command_timeout": 300,
  "language": "de"
})";
    EXPECT_EQ(file_text(), expected);
    EXPECT_EQ(loaded, file_json());
    // The count pins the number of default keys, so adding or removing a default must update this
    // test.
    EXPECT_EQ(loaded.size(), 50u);
    // exclude_patterns is not a default, so a fresh file never gains it.
    EXPECT_FALSE(loaded.contains("exclude_patterns"));
}

TEST_F(ConfigTest, FirstRunLanguageFollowsTheEnvironment)
{
    struct Case
    {
        const char* language;
        const char* lc_all;
        const char* lc_messages;
        const char* lang;
        const char* expected;
    };
    // LANGUAGE outranks LC_ALL, which outranks LC_MESSAGES, which outranks LANG. An empty LANGUAGE
    // is skipped, and C or POSIX count as no choice. In a colon list the first entry wins. Any
    // Portuguese locale maps to br, and unsupported or absent locales fall back to en.
    const Case cases[] = {
        { nullptr, nullptr, nullptr, "de_DE.UTF-8", "de" },
        { nullptr, nullptr, nullptr, "pt_PT.UTF-8", "br" },
        { nullptr, nullptr, nullptr, "pt_BR", "br" },
        { nullptr, nullptr, nullptr, "en_US.UTF-8", "en" },
        { nullptr, nullptr, nullptr, "fi_FI.UTF-8", "en" },
        { nullptr, nullptr, nullptr, "C.UTF-8", "en" },
        { nullptr, nullptr, nullptr, nullptr, "en" },
        { "uk:ru", "de_DE.UTF-8", nullptr, "fr_FR", "uk" },
        { "", "tr_TR.UTF-8", "ja_JP", "fr_FR", "tr" },
        { nullptr, "C", "POSIX", "zh_CN.GB18030", "zh" },
        { nullptr, nullptr, "ko_KR", "fr_FR", "ko" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.expected) + " from LANG=" + (c.lang ? c.lang : "(unset)"));
        // Each case needs its own empty data directory; otherwise the file written by the previous
        // case would be loaded, and the first-run language would not be chosen again.
        test::reset_data_dir();
        // A null entry becomes std::nullopt, which leaves that variable unset for this case.
        auto opt = [](const char* v) { return v ? std::optional<std::string>(v) : std::nullopt; };
        test::ScopedEnv language("LANGUAGE", opt(c.language));
        test::ScopedEnv lc_all("LC_ALL", opt(c.lc_all));
        test::ScopedEnv lc_messages("LC_MESSAGES", opt(c.lc_messages));
        test::ScopedEnv lang("LANG", opt(c.lang));
        EXPECT_EQ(config::load()["language"], c.expected);
        // The chosen language must reach the file, not only the returned record.
        EXPECT_EQ(file_json()["language"], c.expected);
    }
}

TEST_F(ConfigTest, FileWithOnlyTargetGetsDefaultsAfterItAndStaysUnchanged)
{
    const std::string original = "{\"target\": \"/srv/backups\"}";
    test::write_file(config::config_path(), original);

    const Settings loaded = config::load();

    // The expected record is the defaults with the file's target put in, so the loaded keys follow
    // the default order.
    Settings expected = config::DEFAULTS();
    expected["target"] = "/srv/backups";
    EXPECT_EQ(keys_of(loaded), keys_of(expected));
    EXPECT_EQ(loaded, expected);
    EXPECT_EQ(loaded["language"], "en") << "a usable file is no first run";
    // The file keeps its one-key text, because a usable file is not rewritten on load.
    EXPECT_EQ(file_text(), original);
}

TEST_F(ConfigTest, UnknownKeysSurviveLoadAndSave)
{
    // future_option is not a known setting. Its nested value must come back unchanged, and the
    // three file keys must stay first, in their file order.
    test::write_file(config::config_path(), R"({"language": "fr", "future_option": {"a": [1, "x"]}, "keep_days": 3})");
    Settings settings = config::load();
    settings["keep_days"] = 7;
    config::save(settings);

    const Settings on_disk = file_json();
    const std::vector<std::string> keys = keys_of(on_disk);
    ASSERT_GE(keys.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 3),
        (std::vector<std::string> { "language", "future_option", "keep_days" }));
    EXPECT_EQ(on_disk["future_option"], Settings::parse(R"({"a": [1, "x"]})"));
    EXPECT_EQ(on_disk["keep_days"], 7);
}

TEST(SettingReaders, WholeNumbersOutsideIntGiveTheFallbackNeverAnotherNumber)
{
    // setting_int returns the stored value only when it is a JSON integer that fits in int. Values
    // too large, too small, fractional or stored as a string give the fallback 7, never a
    // truncated or wrapped number.
    const std::pair<const char*, int> cases[] = {
        { "3307", 3307 },
        { "-2147483648", std::numeric_limits<int>::min() },
        { "4294970602", 7 }, // 2^32 + 3306: read as an int it would wrap to 3306
        { "2147483648", 7 },
        { "-2147483649", 7 },
        { "18446744073709551615", 7 },
        { "3306.0", 7 },
        { "\"3306\"", 7 },
    };
    for (const auto& [stored, expected] : cases) {
        const Settings s = Settings::parse(std::string("{\"n\": ") + stored + "}");
        EXPECT_EQ(config::setting_int(s, "n", 7), expected) << stored;
    }
}

TEST_F(ConfigTest, PasswordsAreStoredProtectedAndReadBack)
{
    Settings settings = config::load();
    settings["mysql_password"] = "s3cret-ü";
    settings["alert_smtp_password"] = "smtp-pass";
    settings["email_accounts"] = Settings::parse(R"([{"name": "work", "password": "mail-pass"}, {"name": "x"}])");
    // A copy is taken so the test can show that save does not alter the caller's record.
    const Settings before = settings;

    config::save(settings);

    EXPECT_EQ(settings, before) << "the caller's record keeps its plain passwords";
    const std::string text = file_text();
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    EXPECT_EQ(text.find("mail-pass"), std::string::npos);
    EXPECT_EQ(text.find("smtp-pass"), std::string::npos);
    const Settings on_disk = file_json();
    // The test only checks that stored passwords look like Base64 text; it does not decode them.
    const std::regex base64("[A-Za-z0-9+/]+={0,2}");
    EXPECT_TRUE(std::regex_match(on_disk["mysql_password"].get<std::string>(), base64));
    EXPECT_TRUE(std::regex_match(on_disk["email_accounts"][0]["password"].get<std::string>(), base64));
    EXPECT_EQ(on_disk["sqlserver_password"], "") << "an empty password is stored empty";
    // The second account had no password key, and save does not add one.
    EXPECT_FALSE(on_disk["email_accounts"][1].contains("password"));

    // Loading with the same key gives back the plain text, including the non-ASCII character.
    const Settings loaded = config::load();
    EXPECT_EQ(loaded["mysql_password"], "s3cret-ü");
    EXPECT_EQ(loaded["email_accounts"][0]["password"], "mail-pass");
    EXPECT_EQ(loaded["alert_smtp_password"], "smtp-pass");
    EXPECT_EQ(loaded["sqlserver_password"], "");
}

TEST_F(ConfigTest, PasswordsFromAnotherKeyReadBackEmpty)
{
    Settings settings = config::load();
    settings["mysql_password"] = "pw1";
    settings["email_accounts"] = Settings::parse(R"([{"password": "pw2"}])");
    config::save(settings);

    test::TempDir other_user;
    // Pointing VELLORAN_KEY_DIR at a fresh folder makes crypto use a different key. The stored
    // passwords then cannot be read back and load as empty strings, while load itself does not
    // fail.
    test::ScopedEnv other_key("VELLORAN_KEY_DIR", (other_user / "keys").string());
    const Settings loaded = config::load();
    EXPECT_EQ(loaded["mysql_password"], "");
    EXPECT_EQ(loaded["email_accounts"][0]["password"], "");
}

TEST_F(ConfigTest, NonAsciiIsWrittenAsItself)
{
    Settings settings = config::load();
    settings["target"] = "/home/çağrı/Yedekler/İş";
    config::save(settings);
    const std::string text = file_text();
    EXPECT_NE(text.find("\"target\": \"/home/çağrı/Yedekler/İş\""), std::string::npos);
    EXPECT_EQ(text.find("\\u"), std::string::npos);
}

TEST_F(ConfigTest, UnusableFileIsKeptAsideAndDefaultsWritten)
{
    // 70,000 levels would overflow the stack of any recursive copy of the record.
    const std::string deep = "{\"deep\": " + std::string(70000, '[') + std::string(70000, ']') + "}";
    // The cases cover text that is not JSON, an array instead of an object, invalid UTF-8 bytes,
    // an empty file, a truncated object and extreme nesting.
    const std::string cases[] = { "not json", "[1, 2]", "{\"target\": \"\xff\xfe\"}", "", "{\"a\": 1", deep };
    for (const std::string& content : cases) {
        SCOPED_TRACE(content.substr(0, 40));
        test::reset_data_dir();
        test::write_file(config::config_path(), content);

        const Settings loaded = config::load();

        // An unusable file counts as a first run, so the language again comes from LANG.
        EXPECT_EQ(loaded["language"], "de");
        EXPECT_EQ(file_json(), loaded);
        std::vector<std::filesystem::path> kept;
        // Exactly one copy with the unusable- name prefix must exist, and it must hold the
        // original bytes unchanged.
        for (const auto& entry : std::filesystem::directory_iterator(config::config_path().parent_path()))
            if (entry.path().filename().string().starts_with("velloran_config.json.unusable-"))
                kept.push_back(entry.path());
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(test::read_file(kept[0]), content);
        // The newest log line must be the warning, and it must name the kept copy.
        const auto log = logger::read_last();
        ASSERT_FALSE(log.empty());
        EXPECT_NE(log.back().find("] [WARN] Settings file was unusable"), std::string::npos) << log.back();
        EXPECT_NE(log.back().find(kept[0].filename().string()), std::string::npos);
    }
}

TEST_F(ConfigTest, FailedProtectionLeavesTheFileUntouched)
{
    // This first load writes the default file, which is the baseline checked after the failed
    // save.
    config::load();
    const std::string before = file_text();
    test::TempDir dir;
    test::write_file(dir / "plain-file", "x");
    // The key directory lies under a regular file, so it can never be created and protecting the
    // password throws. save must throw before writing, so the keep_days change is lost as well.
    test::ScopedEnv bad_key("VELLORAN_KEY_DIR", (dir / "plain-file" / "keys").string());

    Settings settings = config::load();
    settings["keep_days"] = 9;
    settings["mysql_password"] = "pw";
    EXPECT_THROW(config::save(settings), std::runtime_error);
    EXPECT_EQ(file_text(), before);
}

TEST_F(ConfigTest, FailedWriteThrowsAndLeavesNoTemporaryFile)
{
    // A directory now stands at the config file's own path, so writing the settings file fails.
    std::filesystem::create_directories(config::config_path() / "in-the-way");
    EXPECT_THROW(config::save(config::DEFAULTS()), std::runtime_error);
    // Only that directory may remain; a leftover temporary file beside it would fail this check.
    for (const auto& entry : std::filesystem::directory_iterator(config::config_path().parent_path()))
        EXPECT_EQ(entry.path().filename(), "velloran_config.json");
}

TEST(CryptoTest, KeyFileIsPrivate)
{
    test::TempDir dir;
    test::ScopedEnv key_dir("VELLORAN_KEY_DIR", (dir / "keys").string());
    const std::string stored = crypto::encrypt_str("hello");
    EXPECT_EQ(crypto::decrypt_str(stored), "hello");
    EXPECT_NE(crypto::encrypt_str("hello"), stored) << "each protection uses a fresh nonce";

    struct stat st
    {
    };
    // The key directory must be private to its owner, and the key file readable and writable only
    // by its owner, holding 32 bytes.
    ASSERT_EQ(::stat((dir / "keys").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((dir / "keys" / "settings.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
}

TEST(CryptoTest, BadStoredFormsReadAsEmpty)
{
    test::TempDir dir;
    test::ScopedEnv key_dir("VELLORAN_KEY_DIR", (dir / "keys").string());
    EXPECT_EQ(crypto::encrypt_str(""), "");
    EXPECT_FALSE(std::filesystem::exists(dir / "keys")) << "empty text needs no key";

    std::string good = crypto::encrypt_str("secret");
    std::string tampered = good;
    // The character is swapped between A and B so it always changes; one altered character of a
    // valid stored form must make it unreadable.
    tampered[40] = tampered[40] == 'A' ? 'B' : 'A';
    std::string wrapped = good.substr(0, 20) + "\n" + good.substr(20);
    const std::pair<std::string, std::string> cases[] = {
        { "", "" },
        { "not base64 at all!", "" },
        { "c2VjcmV0", "" }, // Base64, but far too short
        { tampered, "" },
        { good.substr(0, good.size() - 4), "" },
        { wrapped, "secret" }, // characters outside the alphabet are skipped
        { good, "secret" },
    };
    for (const auto& [stored, plain] : cases)
        EXPECT_EQ(crypto::decrypt_str(stored), plain) << stored;
}

} // namespace
