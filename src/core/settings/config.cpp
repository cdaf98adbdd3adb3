/*
 * Loads, checks and saves the settings record as a JSON file in the data folder. load fills in
 * missing keys from DEFAULTS and decrypts the password fields through for_each_protected. save
 * encrypts a copy the same way and replaces the file by writing a temporary file and renaming it.
 * A file that cannot be read or parsed is renamed aside by keep_aside and replaced by the
 * defaults, with a language taken from the locale environment. The setting_* readers return typed
 * values, with a fallback for absent or mistyped keys.
 */
#include "core/settings/config.h"

#include "core/common/constants.h"
#include "core/common/json_util.h"
#include "core/common/text_util.h"
#include "core/log/logger.h"
#include "core/settings/crypto.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace velloran::config {

namespace {

// Temporary save files are named from this, which lets remove_stale_temps find them by prefix.
const char* const FILE_NAME = "velloran_config.json";
// Top-level keys whose text is stored encrypted; email account passwords are handled separately in
// for_each_protected.
const char* const PROTECTED_KEYS[] = { "mysql_password", "sqlserver_password", "alert_smtp_password" };

// An unset variable reads as empty text, so callers treat unset and empty alike.
std::string env(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Falls back to the working folder when HOME is unset or empty; with HOME=/home/a the result is
// /home/a/Velloran/backups.
std::string default_target()
{
    std::filesystem::path home = env("HOME");
    if (home.empty())
        home = std::filesystem::current_path();
    return (home / "Velloran" / "backups").string();
}

// "de_DE.UTF-8", "pt-BR", "fr@euro" -> the language part; nothing for "C", "POSIX" or a malformed value.
std::optional<std::string> language_of(std::string_view value)
{
    // Cuts the encoding and modifier first, then the territory: "de_DE.UTF-8" becomes "de_DE",
    // then "de". Only two or three letters pass, and they are lowercased.
    value = value.substr(0, value.find_first_of(".@"));
    if (value == "C" || value == "POSIX")
        return std::nullopt;
    value = value.substr(0, value.find_first_of("_-"));
    if (value.size() < 2 || value.size() > 3)
        return std::nullopt;
    std::string lang;
    for (char c : value) {
        if (!std::isalpha(static_cast<unsigned char>(c)))
            return std::nullopt;
        lang += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return lang;
}

// Tries LANGUAGE, LC_ALL, LC_MESSAGES and LANG in that order, and each colon-separated item in
// turn. The first well-formed language ends the search, even when it is not one of the languages
// returned below. Anything outside that list gives "en".
std::string detect_language()
{
    std::optional<std::string> lang;
    for (const char* var : { "LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG" }) {
        const std::string value = env(var);
        // LANGUAGE is a priority list ("de:en").
        std::istringstream items(value);
        for (std::string item; !lang && std::getline(items, item, ':');)
            lang = language_of(item);
        if (lang)
            break;
    }
    if (!lang)
        return "en";
    if (*lang == "pt")
        return "br";
    for (const char* code :
        { "tr", "de", "fr", "es", "ru", "ar", "it", "nl", "pl", "sv", "cs", "uk", "zh", "ja", "ko" })
        if (*lang == code)
            return *lang;
    return "en";
}

// Applies fn to every protected text that is not empty.
template <typename Fn> void for_each_protected(Settings& settings, Fn fn)
{
    for (const char* key : PROTECTED_KEYS) {
        auto it = settings.find(key);
        // Empty or non-text values are left as they are, so an empty password stays empty both
        // when saving and when loading.
        if (it != settings.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
            *it = fn(it->get<std::string>());
    }
    auto accounts = settings.find("email_accounts");
    if (accounts == settings.end() || !accounts->is_array())
        return;
    // Entries of the list that are not objects are skipped rather than treated as errors.
    for (auto& account : *accounts) {
        if (!account.is_object())
            continue;
        auto it = account.find("password");
        if (it != account.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
            *it = fn(it->get<std::string>());
    }
}

std::string stamp_now()
{
    return text::format_local(std::time(nullptr), "%Y-%m-%d_%H-%M-%S");
}

// Renames an unusable settings file beside itself so that writing the defaults loses nothing.
bool keep_aside(const std::filesystem::path& file, const std::string& reason)
{
    // The stamp is local time to the second. A name that is already taken gets -1, -2 and so on
    // appended until a free one is found.
    const std::string base = file.string() + ".unusable-" + stamp_now();
    std::filesystem::path aside = base;
    for (int n = 1; std::filesystem::exists(aside); ++n)
        aside = base + "-" + std::to_string(n);
    std::error_code ec;
    std::filesystem::rename(file, aside, ec);
    if (ec) {
        logger::try_write("Settings file " + file.string() + " is unusable (" + reason
                + ") and could not be kept aside (" + ec.message() + "); using the defaults without saving.",
            "WARN");
        return false;
    }
    logger::try_write("Settings file was unusable (" + reason + "); kept it as " + aside.filename().string()
            + " and started from the defaults.",
        "WARN");
    return true;
}

// Drops temporary files of saves that died more than a minute ago.
void remove_stale_temps(const std::filesystem::path& dir)
{
    std::error_code ec;
    const std::string prefix = std::string(FILE_NAME) + ".tmp-";
    // A temporary file younger than a minute may belong to a save still running in another
    // process, so it is left alone.
    const auto cutoff = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1);
    // A folder that cannot be listed yields no entries, and removal errors are ignored, so this
    // step never stops the save.
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        std::error_code time_ec;
        // When the time cannot be read, last_write_time returns its minimum, which is below the
        // cutoff; testing time_ec keeps such an entry.
        if (name.starts_with(prefix) && entry.last_write_time(time_ec) < cutoff && !time_ec)
            std::filesystem::remove(entry.path(), time_ec);
    }
}

Settings first_run_record()
{
    Settings settings = DEFAULTS();
    settings["language"] = detect_language();
    return settings;
}

// A failed save is only logged, so load still returns the defaults for this run, and the next load
// finds no file and tries again.
void save_first_run(const Settings& settings)
{
    try {
        save(settings);
    } catch (const std::exception& e) {
        logger::try_write(std::string("Could not write the default settings: ") + e.what(), "WARN");
    }
}

} // namespace

const Settings& DEFAULTS()
{
    // Built once on the first call; C++ runs this initialisation only once even with concurrent
    // callers. Because Settings keeps insertion order, the order here is the key order of a new
    // settings file.
    static const Settings defaults = [] {
        Settings d = Settings::object();
        d["target"] = default_target();
        d["keep_days"] = 0;
        d["zip_level"] = 6;
        d["zip_jobs"] = 0;
        d["strategy"] = "full";
        d["projects"] = Settings::array();
        d["projects_selected"] = Settings::array();
        d["mysql_host"] = "localhost";
        d["mysql_port"] = 3306;
        d["mysql_user"] = "";
        d["mysql_password"] = "";
        d["mysql_databases"] = Settings::array();
        d["mysql_databases_selected"] = Settings::array();
        d["mysql_target_subdir"] = "mysql_backups";
        d["sqlserver_host"] = "localhost";
        d["sqlserver_port"] = 1433;
        d["sqlserver_user"] = "";
        d["sqlserver_password"] = "";
        d["sqlserver_databases"] = Settings::array();
        d["sqlserver_databases_selected"] = Settings::array();
        d["sqlserver_target_subdir"] = "sqlserver_backups";
        d["sqlserver_win_auth"] = false;
        d["email_accounts"] = Settings::array();
        d["email_target_subdir"] = "email_backups";
        d["schedule_enabled"] = false;
        d["schedule_time"] = "18:00";
        // All seven weekday numbers are listed, so an enabled default schedule covers every day.
        d["schedule_days"] = { 0, 1, 2, 3, 4, 5, 6 };
        d["schedule_include"] = { "file", "mysql", "sqlserver", "email" };
        d["schedule_strategy"] = "full";
        d["offsite_enabled"] = false;
        d["offsite_remote"] = "";
        d["offsite_folder"] = "velloran";
        d["offsite_bwlimit"] = "";
        d["offsite_retention"] = "mirror";
        d["offsite_keep_days"] = 30;
        d["schedule_catch_up"] = true;
        d["drive_plug_action"] = "offer";
        d["alert_email_enabled"] = false;
        d["alert_smtp_host"] = "";
        d["alert_smtp_port"] = 465;
        d["alert_smtp_security"] = "tls";
        d["alert_smtp_user"] = "";
        d["alert_smtp_password"] = "";
        d["alert_email_to"] = "";
        d["alert_webhook_enabled"] = false;
        d["alert_webhook_url"] = "";
        d["run_command_before"] = "";
        d["run_command_after"] = "";
        d["run_command_timeout"] = 300;
        d["language"] = "en";
        return d;
    }();
    return defaults;
}

std::filesystem::path config_path()
{
    return get_data_dir() / FILE_NAME;
}

Settings load()
{
    const std::filesystem::path file = config_path();
    std::error_code ec;
    // Only a file known to be absent counts as a first run. When the existence check itself fails,
    // the read below decides.
    if (!std::filesystem::exists(file, ec) && !ec) {
        Settings settings = first_run_record();
        save_first_run(settings);
        return settings;
    }

    // reason stays empty only when the file was read completely and parsed into a JSON object.
    std::string reason;
    Settings settings;
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    if (!in || !(content << in.rdbuf()) || in.bad()) {
        // An empty file fails the stream copy too; it is simply not JSON.
        reason = in ? "not JSON" : "cannot be read";
    } else {
        json_util::ParseError error = json_util::ParseError::none;
        settings = json_util::parse<Settings>(content.str(), error);
        if (error == json_util::ParseError::too_deep)
            reason = "nested more than " + std::to_string(json_util::MAX_DEPTH) + " levels deep";
        else if (error != json_util::ParseError::none)
            reason = "not JSON";
        else if (!settings.is_object())
            reason = "not a JSON object";
    }
    // Any reason gives the defaults. They are saved only if the unusable file was moved aside;
    // otherwise the original file stays as it is.
    if (!reason.empty()) {
        settings = first_run_record();
        if (keep_aside(file, reason))
            save_first_run(settings);
        return settings;
    }

    // Only missing keys are filled in. A present key keeps its stored value even when its type
    // differs from the default, and the setting_* readers then return their fallback for it.
    for (const auto& [key, value] : DEFAULTS().items())
        if (!settings.contains(key))
            settings[key] = value;
    // A value that cannot be decrypted (another user, another machine, damaged) becomes empty
    // text, so load never fails because of a password.
    for_each_protected(settings, [](const std::string& stored) { return crypto::decrypt_str(stored); });
    return settings;
}

std::string setting_text(const Settings& s, const char* key, const std::string& fallback)
{
    const auto it = s.find(key);
    return it != s.end() && it->is_string() ? it->get<std::string>() : fallback;
}

int setting_int(const Settings& s, const char* key, int fallback)
{
    const auto it = s.find(key);
    // is_number_integer holds for both signed and unsigned JSON integers; floats and all other
    // types give the fallback.
    if (it == s.end() || !it->is_number_integer())
        return fallback;
    // get<int> would wrap a hand-edited 4294970602 to 3306.
    constexpr int low = std::numeric_limits<int>::min();
    constexpr int high = std::numeric_limits<int>::max();
    // A number parsed as unsigned is compared against INT_MAX in 64 bits before narrowing; a
    // signed one is range-checked on both sides below.
    if (it->is_number_unsigned())
        return it->get<std::uint64_t>() <= std::uint64_t(high) ? it->get<int>() : fallback;
    const std::int64_t value = it->get<std::int64_t>();
    return value >= low && value <= high ? static_cast<int>(value) : fallback;
}

bool setting_bool(const Settings& s, const char* key, bool fallback)
{
    const auto it = s.find(key);
    return it != s.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// Items that are not text are skipped, so ["a", 1, "b"] gives {"a", "b"}.
std::vector<std::string> setting_texts(const Settings& s, const char* key)
{
    std::vector<std::string> out;
    const auto it = s.find(key);
    if (it != s.end() && it->is_array())
        for (const auto& item : *it)
            if (item.is_string())
                out.push_back(item.get<std::string>());
    return out;
}

void save(const Settings& settings)
{
    // Encryption works on a copy, so the caller's record keeps plain text. An exception from
    // encrypt_str leaves the file untouched because nothing has been written yet.
    Settings copy = settings;
    for_each_protected(copy, [](const std::string& plain) { return crypto::encrypt_str(plain); });
    std::string text;
    try {
        // ensure_ascii is off and the default strict error handler applies, so text that is not
        // valid UTF-8 throws here; the exception is rethrown as runtime_error.
        text = copy.dump(2, ' ', false);
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error(std::string("settings cannot be written as JSON: ") + e.what());
    }

    const std::filesystem::path file = config_path();
    const std::filesystem::path dir = file.parent_path();
    remove_stale_temps(dir);
    // Written beside the file and renamed into place: a crash leaves the old settings or the new ones.
    std::string tmp = (dir / (std::string(FILE_NAME) + ".tmp-XXXXXX")).string();
    // mkstemp replaces the XXXXXX, then creates and opens the file; tmp then holds the real name
    // used by rename and unlink.
    const int fd = ::mkstemp(tmp.data());
    if (fd < 0)
        throw std::runtime_error("cannot write " + file.string() + ": " + std::strerror(errno));
    int err = 0;
    // Loops until every byte is written. A short write continues from done, EINTR retries, and a
    // zero return is reported as EIO so the loop cannot spin.
    for (std::size_t done = 0; done < text.size() && !err;) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n > 0)
            done += static_cast<std::size_t>(n);
        else if (n == 0 || errno != EINTR)
            err = n == 0 ? EIO : errno;
    }
    // fsync runs before rename, so after a crash the renamed file holds the full content rather
    // than an empty one.
    if (!err && ::fsync(fd) != 0)
        err = errno;
    ::close(fd);
    // rename replaces the old file in one step, and it runs only when writing and syncing
    // succeeded.
    if (!err && ::rename(tmp.c_str(), file.c_str()) != 0)
        err = errno;
    // On any error the temporary file is removed and the existing settings file stays as it was.
    if (err) {
        ::unlink(tmp.c_str());
        throw std::runtime_error("cannot write " + file.string() + ": " + std::strerror(err));
    }
}

} // namespace velloran::config
