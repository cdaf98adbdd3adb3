/*
 * Shared helpers for the MySQL and SQL Server backups. They read the database list, target folder
 * and port from the settings, name each backup file, and turn a client tool's output into a
 * one-line reason. test_connection checks that the TCP port answers and then, when a tool was
 * found, runs it once with a short time limit. run creates the folder and takes one stamp, then
 * calls a caller-supplied function for each database in order, logging each result, checking the
 * cancel flag between databases and reporting through optional callbacks. scheduled_skip gives the
 * reason a scheduled start should not run.
 */
#include "core/databases/db_backup.h"

#include "core/common/text_util.h"
#include "core/log/logger.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <system_error>

namespace velloran::db_backup {

namespace {

// Limit for the TCP probe in test_connection; a host that does not answer within it fails the test
// before any tool is started.
constexpr std::chrono::seconds PROBE_TIMEOUT { 5 };
// Limit for the tool run in test_connection; its count also appears in the timeout reason ("no
// answer within 8 seconds").
constexpr std::chrono::seconds TOOL_TIMEOUT { 8 };

} // namespace

// Only the executable search path is consulted, so every tool found here carries the source label
// "PATH".
std::optional<FoundTool> find_tool(std::string_view name)
{
    if (auto path = process::find_executable(name))
        return FoundTool { std::move(*path), "PATH" };
    return std::nullopt;
}

std::vector<std::string> selected_databases(const Settings& s, const char* list_key, const char* selected_key)
{
    // Collects the string entries of an array setting; a missing key, a non-array value or
    // non-string entries contribute nothing.
    const auto names = [&](const char* key) {
        std::vector<std::string> out;
        const auto it = s.find(key);
        if (it != s.end() && it->is_array())
            for (const auto& v : *it)
                if (v.is_string())
                    out.push_back(v.get<std::string>());
        return out;
    };
    const std::vector<std::string> all = names(list_key);
    const std::vector<std::string> ticked = names(selected_key);
    // With nothing ticked the whole list is the selection. Otherwise list order wins: with all {a,
    // b, c} and ticked {c, a, x} the result is {a, c}, and x is dropped because it is not in the
    // list.
    if (ticked.empty())
        return all;
    std::vector<std::string> out;
    for (const auto& name : all)
        if (std::find(ticked.begin(), ticked.end(), name) != ticked.end())
            out.push_back(name);
    return out;
}

std::filesystem::path backup_folder(const Settings& s, const char* subdir_key, const char* default_subdir)
{
    // A missing "target" yields an empty path, so the result is just the subfolder, a path
    // relative to the working directory.
    const std::filesystem::path target = setting_text(s, "target", "");
    const std::string subdir = setting_text(s, subdir_key, default_subdir);
    // operator/ with an absolute subdir discards target, which is why an absolute subfolder
    // setting is used as it stands.
    return subdir.empty() ? target : target / subdir;
}

int setting_port(const Settings& s, const char* key, int fallback)
{
    const auto it = s.find(key);
    if (it == s.end())
        return fallback;
    // Unsigned when read from the file, signed when the form set it.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() >= 1 && it->get<std::uint64_t>() <= 65535)
        return static_cast<int>(it->get<std::uint64_t>());
    // Negative numbers also land here and fail the range test, so -1 throws instead of being cast
    // into a port.
    if (it->is_number_integer() && !it->is_number_unsigned() && it->get<std::int64_t>() >= 1
        && it->get<std::int64_t>() <= 65535)
        return static_cast<int>(it->get<std::int64_t>());
    throw std::runtime_error(
        "the port setting " + std::string(key) + " is " + it->dump() + "; a port is a whole number from 1 to 65535");
}

std::string make_stamp(std::time_t when)
{
    // Minute resolution with '-' and '_' as separators keeps the stamp free of ':' in file names.
    // Two runs started in the same minute get the same stamp.
    return text::format_local(when, "%Y-%m-%d_%H-%M");
}

std::string file_name(const std::string& db, const std::string& stamp, std::string_view extension)
{
    std::string name = db;
    // Only these three bytes are replaced. A database "a/b" with stamp S and ".sql" becomes
    // "a_b_S.sql", so the name cannot reach into another folder.
    for (char& c : name)
        if (c == '/' || c == '\\' || c == '\0')
            c = '_';
    return name + "_" + stamp + std::string(extension);
}

std::string output_text(std::string_view bytes)
{
    std::string text = text::valid_utf8(bytes);
    // Only trailing white space is removed, leaving leading indentation in place. Output made only
    // of spaces and line breaks becomes empty, and failure_reason treats it as unwritten.
    while (!text.empty() && std::string_view(" \t\r\n\f\v").find(text.back()) != std::string_view::npos)
        text.pop_back();
    return text;
}

// Order: error output, then standard output when allowed, then the signal, then the exit status.
// With no output and exit code 2 the reason is "mysqldump exited with status 2".
std::string failure_reason(const std::string& tool, const process::Result& result, bool fallback_to_out)
{
    std::string reason = output_text(result.err);
    if (reason.empty() && fallback_to_out)
        reason = output_text(result.out);
    if (!reason.empty())
        return reason;
    if (result.signal != 0)
        return tool + " was stopped by signal " + std::to_string(result.signal);
    return tool + " exited with status " + std::to_string(result.exit_code);
}

TestResult test_connection(
    const std::string& host, int port, const std::optional<FoundTool>& tool, const ToolCall& call)
{
    try {
        process::tcp_probe(host, port, PROBE_TIMEOUT);
    } catch (const std::exception& e) {
        return { TestOutcome::failed, e.what() };
    }
    // Without a tool the open port is all that can be shown. The reason stays empty because only
    // failed carries one.
    if (!tool)
        return { TestOutcome::port_only, {} };

    process::Options options;
    options.env = call.env;
    options.time_limit = TOOL_TIMEOUT;
    process::Result result;
    // An exception from process::run, for example when the tool cannot be started, becomes a
    // failed outcome and never leaves the function.
    try {
        result = process::run(tool->path, call.args, options);
    } catch (const std::exception& e) {
        return { TestOutcome::failed, e.what() };
    }
    const std::string name = tool->path.filename().string();
    // A timeout is checked before the exit code, whose value is not taken as the answer after the
    // run was cut off.
    if (result.timed_out)
        return { TestOutcome::failed,
            name + " timed out: no answer within " + std::to_string(TOOL_TIMEOUT.count()) + " seconds" };
    if (result.exit_code == 0)
        return { TestOutcome::login_ok, {} };
    // Only error output is read. It is trimmed and split, and its last line is kept: "ERROR 1045
    // ... denied\n" gives that one line. Empty or blank output yields no lines and the generic
    // "Auth failed".
    const std::vector<std::string> lines = text::split_lines(text::trim(text::valid_utf8(result.err)));
    return { TestOutcome::failed, lines.empty() ? "Auth failed" : lines.back() };
}

void run(std::string_view label, const std::filesystem::path& folder, const std::vector<std::string>& databases,
    const CancelFlag& cancel, const BackUpOne& back_up_one, const RunEvents& events)
{
    std::error_code ec;
    // create_directories reports no error for a folder that already exists. The next check catches
    // a path that exists but is not a directory, and an error from is_directory itself is reported
    // too.
    std::filesystem::create_directories(folder, ec);
    if (!ec && !std::filesystem::is_directory(folder, ec) && !ec)
        ec = std::make_error_code(std::errc::not_a_directory);
    // A folder failure only calls on_folder_error. Nothing is logged, no database is tried and
    // on_finish is not called.
    if (ec) {
        if (events.on_folder_error)
            events.on_folder_error(ec.message());
        return;
    }

    // One stamp for the whole run, so every file of the run carries the same time even when the
    // run crosses a minute.
    const std::string stamp = make_stamp(std::time(nullptr));
    const std::string prefix(label);
    int ok = 0;
    int failed = 0;
    for (const std::string& db : databases) {
        // Cancellation is checked only between databases; a backup already started runs to its
        // end. After the break on_finish still reports the counts so far, so ok + failed can be
        // below databases.size().
        if (is_cancelled(cancel)) {
            logger::try_write(prefix + " backup cancelled by user.", "WARN");
            break;
        }
        if (events.on_database)
            events.on_database(db);
        std::optional<std::string> failure;
        // Every exception, including those not derived from std::exception, is caught here, so one
        // failing database never stops the others or leaves run.
        try {
            back_up_one(db, folder, stamp);
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "unknown error";
        }
        if (!failure) {
            ++ok;
            logger::try_write(prefix + " OK: " + db, "OK");
        } else {
            ++failed;
            logger::try_write(prefix + " ERR: " + db + " \u2014 " + *failure, "ERR");
        }
    }
    if (events.on_finish)
        events.on_finish(ok, failed);
}

std::optional<std::string> scheduled_skip(std::string_view label, std::string_view tool_name, bool tool_found,
    const std::vector<std::string>& selection, const std::string& target)
{
    const std::string prefix = std::string(label) + " scheduled backup skipped: ";
    // The checks run in order and the first one that fails gives the message. A missing tool is
    // reported even when the selection is empty too.
    if (!tool_found)
        return prefix + std::string(tool_name) + " not found.";
    if (selection.empty())
        return prefix + "no databases selected.";
    std::error_code ec;
    // An is_directory error counts as "not found" because the error_code overload returns false
    // then. The message quotes target as given, empty or not.
    if (target.empty() || !std::filesystem::is_directory(target, ec))
        return prefix + "target not found (" + target + ").";
    return std::nullopt;
}

} // namespace velloran::db_backup
