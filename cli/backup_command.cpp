/*
 * Runs the file backup subcommand. parse_backup_options builds a BackupOptions, either from the
 * saved settings when no PROJECT is given or from the arguments, and then lays the command-line
 * options over it. backup_command then checks disk space, runs the command before the run, calls
 * backup_engine::run, queues the run for offsite, prints the tally, and runs the command after the
 * run and the alerts. Only runs built from the settings carry options.settings, so only those runs
 * fire hooks and alerts. Bad arguments leave as UsageError; any other setup failure is printed and
 * returns 2.
 */
#include "cli/cli_common.h"
#include "cli/commands.h"
#include "cli/run_extras.h"
#include "core/common/run_hooks.h"
#include "core/common/text_util.h"
#include "core/files/backup_engine.h"
#include "core/offsite/offsite_items.h"
#include "core/settings/config.h"
#include "platform/system.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <optional>

namespace velloran::cli {

namespace {

// The defaults apply to command-line runs. configured_options replaces target, strategy, level,
// jobs, keep_days, exclude and projects with the saved values, and the command-line options are
// laid over either set.
struct BackupOptions
{
    std::string target;
    // Only "full" or "incremental" ever reaches backup_engine::run: both the settings and the
    // flags map to one of the two.
    std::string strategy = "full";
    bool use_zip = true;
    int level = 6;
    int jobs = 0;
    // Accepted from 0 to 36500, whether it comes from keep_days or from --keep-days.
    int keep_days = 0;
    std::vector<std::string> exclude;
    std::vector<std::string> projects;
    // Read from the settings: the run honours their commands before and after and their alerts.
    std::optional<Settings> settings;
};

// Only --target, --level, --jobs, --keep-days and --exclude take a value; --exclude may be
// repeated, and every occurrence is kept.
const std::vector<OptionSpec> BACKUP_OPTIONS = {
    { "--target", true },
    { "--full", false },
    { "--incremental", false },
    { "--folder", false },
    { "--level", true },
    { "--jobs", true },
    { "--keep-days", true },
    { "--exclude", true },
};

// Puts the key and the config file's path into the message, so the text printed with status 2
// shows what to edit.
[[noreturn]] void bad_setting(const std::string& key, const std::string& what)
{
    throw std::runtime_error("the setting " + key + " in " + config::config_path().string() + " " + what);
}

int int_setting(const Settings& settings, const std::string& key, int lo, int hi)
{
    const auto& value = settings.at(key);
    // The range is checked on the long long before narrowing to int, so a value such as 5000000000
    // for zip_level fails the check instead of wrapping.
    if (!value.is_number_integer() || value.get<long long>() < lo || value.get<long long>() > hi)
        bad_setting(key, "must be a whole number from " + std::to_string(lo) + " to " + std::to_string(hi));
    return value.get<int>();
}

std::vector<std::string> list_setting(const Settings& settings, const std::string& key)
{
    // A missing key gives an empty list. A present key must be an array that holds only strings.
    const auto it = settings.find(key);
    if (it == settings.end())
        return {};
    std::vector<std::string> out;
    if (it->is_array())
        for (const auto& item : *it)
            if (item.is_string())
                out.push_back(item.get<std::string>());
    // One non-string item, such as ["a", 3], leaves out one entry shorter than the array and
    // fails; a non-array fails as well.
    if (!it->is_array() || out.size() != it->size())
        bad_setting(key, "must be a list of texts");
    return out;
}

// The file backup the window would run: the ticked projects (all when none is ticked) into target,
// with the saved strategy, level, jobs, retention and exclude patterns.
BackupOptions configured_options()
{
    const Settings settings = config::load();
    BackupOptions options;
    // This copy is what the hooks and alerts read later, so they see the settings as they were
    // when parsed.
    options.settings = settings;
    const auto& target = settings.at("target");
    if (!target.is_string())
        bad_setting("target", "must be a folder path");
    options.target = target.get<std::string>();
    const auto& strategy = settings.at("strategy");
    // Any value other than the text "incremental" falls back to "full". That includes a non-string
    // and a misspelling.
    options.strategy = strategy.is_string() && strategy.get<std::string>() == "incremental" ? "incremental" : "full";
    options.level = int_setting(settings, "zip_level", 0, 9);
    options.jobs = int_setting(settings, "zip_jobs", 0, backup_engine::MAX_ZIP_JOBS);
    options.keep_days = int_setting(settings, "keep_days", 0, 36500);
    options.exclude = list_setting(settings, "exclude_patterns");
    const std::vector<std::string> projects = list_setting(settings, "projects");
    const std::vector<std::string> ticked = list_setting(settings, "projects_selected");
    // With projects [a, b, c] and projects_selected [b], only b runs; an empty selection runs all
    // three. The order follows projects, and ticked names that are not in projects are ignored.
    for (const std::string& project : projects)
        if (ticked.empty() || std::find(ticked.begin(), ticked.end(), project) != ticked.end())
            options.projects.push_back(project);
    // The message distinguishes a config with no projects from one whose ticks match none of them.
    if (options.projects.empty())
        throw std::runtime_error(projects.empty()
                ? "no PROJECT given and no project configured in " + config::config_path().string()
                : "no PROJECT given and none of the configured projects is ticked");
    return options;
}

// Without PROJECT arguments the settings supply the run; options given on the command line win.
BackupOptions parse_backup_options(const std::vector<std::string>& args)
{
    const ParsedArgs parsed = parse_args(args, BACKUP_OPTIONS);
    if (parsed.has("--full") && parsed.has("--incremental"))
        throw UsageError("--full and --incremental exclude each other");
    // PROJECT arguments bypass the settings entirely: such a run gets no target, hooks or alerts
    // from them, so --target becomes required.
    const bool from_settings = parsed.positionals.empty();
    BackupOptions options;
    if (from_settings)
        options = configured_options();
    else
        options.projects = parsed.positionals;
    // Without either flag, a settings run keeps its saved strategy and a command-line run stays
    // "full".
    if (parsed.has("--incremental"))
        options.strategy = "incremental";
    else if (parsed.has("--full"))
        options.strategy = "full";
    options.use_zip = !parsed.has("--folder");
    // The current value is the fallback, so an absent flag keeps the saved or default value, and a
    // given one must still fall in range.
    options.level = parsed.int_value("--level", options.level, 0, 9);
    options.jobs = parsed.int_value("--jobs", options.jobs, 0, backup_engine::MAX_ZIP_JOBS);
    options.keep_days = parsed.int_value("--keep-days", options.keep_days, 0, 36500);
    if (parsed.has("--exclude"))
        options.exclude = parsed.values("--exclude");
    // Absolute, so that the drive check finds the mount of a relative target.
    if (const auto target = parsed.value("--target"))
        options.target = std::filesystem::absolute(*target).string();
    if (options.target.empty())
        throw UsageError(from_settings ? "the settings name no target; give --target" : "--target is required");
    // As in the window: a run never writes beside a drive that is not plugged in (it would fill the
    // folder that the drive is mounted on instead).
    // A relative DIR names the folder below the working directory.
    std::error_code ec;
    // The error_code overload keeps a failing absolute() from throwing; in that case the drive
    // check gets the target as written.
    const std::filesystem::path absolute = std::filesystem::absolute(options.target, ec);
    if (!system::usb_connected(ec ? options.target : absolute.string()))
        throw std::runtime_error("the drive of the target " + options.target + " is not present");
    return options;
}

} // namespace

int backup_command(const std::vector<std::string>& args)
{
    BackupOptions options;
    // Only UsageError is passed on to the caller. Any other setup failure, such as unusable
    // settings or a missing drive, is printed here and returns 2.
    try {
        options = parse_backup_options(args);
    } catch (const UsageError&) {
        throw;
    } catch (const std::exception& e) {
        // Settings that name nothing to do, or cannot be used: not a usage error, but no run either.
        std::cerr << "velloran-backup backup: " << e.what() << "\n";
        return 2;
    }
    // From here on, SIGINT or SIGTERM set cancel, which backup_engine::run receives; run_status
    // then turns a stop into EXIT_STOPPED.
    const CancelFlag cancel = install_cancel_signals();

    // One scan serves both the space check and the run, so the projects are walked once, unless a
    // command before the run may have changed them.
    backup_engine::ProjectScan scan(options.projects);
    const auto [enough, message] = backup_engine::check_disk_space(options.target, scan);
    if (!enough) {
        std::cerr << "velloran-backup backup: " << message << "\n";
        return 2;
    }
    // A command before the run may write into the projects: then the run walks them again.
    const bool changes_projects
        = options.settings && !text::trim(config::setting_text(*options.settings, "run_command_before", "")).empty();
    // began is taken before the command before the run and dates the alert. started is taken after
    // that command and is what the offsite queue records.
    const std::time_t began = std::time(nullptr);
    if (options.settings)
        if (const std::optional<std::string> refused = run_hooks::run_before(*options.settings, run_hooks::KIND_FILE)) {
            std::cerr << "velloran-backup backup: the command before the run failed; the activity log says why\n";
            alert_not_started(*options.settings, run_hooks::KIND_FILE, *refused);
            return 2;
        }
    backup_engine::BackupResult result;
    const std::time_t started = std::time(nullptr);
    try {
        result = backup_engine::run(
            options.projects, options.target, options.strategy, options.use_zip, options.level, options.keep_days,
            [](const std::string& text) { std::cerr << text << std::endl; }, cancel, options.exclude, std::nullopt,
            options.jobs, changes_projects ? nullptr : &scan);
    } catch (const std::exception& e) {
        std::cerr << "velloran-backup backup: " << e.what() << "\n";
        return 2;
    }
    // The settings are loaded fresh because a command-line run has no options.settings. target is
    // overwritten so the offsite queue sees the folder this run wrote to.
    Settings run_settings = config::load();
    run_settings["target"] = options.target;
    offsite_items::queue_run(run_settings, "file", started);
    for (const std::string& line : result.details)
        if (line != "__inc_hint__")
            std::cerr << line << "\n";
    // The tally goes to standard output and everything else to standard error, so a script can
    // read this line alone.
    std::cout << "OK:" << result.ok << " SKIP:" << result.skipped << " ERR:" << result.errors << std::endl;
    if (options.settings) {
        run_hooks::run_after(*options.settings, run_hooks::KIND_FILE, result.ok, result.skipped, result.errors);
        alert_after_run(*options.settings, run_hooks::KIND_FILE, began, result.ok, result.skipped, result.errors);
    }
    // A stopped run returns EXIT_STOPPED even when items failed; otherwise the status is 1 when
    // any item had an error.
    return run_status(cancel, result.errors > 0);
}

} // namespace velloran::cli
