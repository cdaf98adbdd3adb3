#pragma once

#include "core/common/cancel.h"
#include "core/common/process.h"
#include "core/settings/config.h"

#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the MySQL and SQL Server backups share: the connection test around their client tool, the run over
// a list of databases with its log lines and cancel check, and the reading of their settings.
namespace velloran::db_backup {

// The settings as they are at the moment of the call; a run calls it before each database, so that a
// change made in the form during a run applies to the databases that follow.
using SettingsSource = std::function<Settings()>;

// A client tool found at start-up and the label of where it was found.
struct FoundTool
{
    std::filesystem::path path;
    std::string source;
};

// The tool on the executable search path (source "PATH"), or absent.
std::optional<FoundTool> find_tool(std::string_view name);

using config::setting_bool;
using config::setting_text;

// The names of list_key whose boxes are ticked by selected_key, in list order; an empty selection means all.
std::vector<std::string> selected_databases(const Settings& s, const char* list_key, const char* selected_key);

// "target" joined with the subfolder setting (empty: the target itself; absolute: as it stands).
std::filesystem::path backup_folder(const Settings& s, const char* subdir_key, const char* default_subdir);

// The port setting key, or fallback when absent. Throws std::runtime_error when the value is not a port
// (a whole number from 1 to 65535): a hand-edited value never turns into another port.
int setting_port(const Settings& s, const char* key, int fallback);

// Local time as "%Y-%m-%d_%H-%M", the stamp in the names of a run's files.
std::string make_stamp(std::time_t when);

// "{db}_{stamp}{extension}", with "/", "\" and NUL in the name turned into "_" as the mail store does for
// account folders: every database gets a file, and the file lies in the backup folder.
std::string file_name(const std::string& db, const std::string& stamp, std::string_view extension);

// A tool's output as UTF-8 (undecodable bytes replaced), with trailing white space removed.
std::string output_text(std::string_view bytes);

// Why a tool run failed: what the tool wrote (error output, then standard output when fallback_to_out),
// or its exit status when it wrote nothing.
std::string failure_reason(const std::string& tool, const process::Result& result, bool fallback_to_out);

enum class TestOutcome {
    login_ok,
    port_only, // no client tool to check the login with
    failed,
};

struct TestResult
{
    TestOutcome outcome;
    std::string reason; // for failed
};

// One invocation of a client tool: arguments and the variables added to its environment.
struct ToolCall
{
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
};

// Probes host:port (5 s), then, with a tool, runs it under an 8 s limit: exit 0 is a working login;
// otherwise the last line of its error output is the reason ("Auth failed" when it wrote none).
TestResult test_connection(
    const std::string& host, int port, const std::optional<FoundTool>& tool, const ToolCall& call);

struct RunEvents
{
    std::function<void(const std::string& db)> on_database; // before each database
    std::function<void(const std::string& error)> on_folder_error; // the run ends without totals
    std::function<void(int ok, int failed)> on_finish;
};

// Backs up one database into folder under the run's stamp; throws with the reason on failure.
using BackUpOne
    = std::function<void(const std::string& db, const std::filesystem::path& folder, const std::string& stamp)>;

// The run over databases: creates folder, takes one stamp, then per database checks the cancel flag,
// backs it up and logs "{label} OK: {db}" or "{label} ERR: {db} — {reason}". No error leaves it.
void run(std::string_view label, const std::filesystem::path& folder, const std::vector<std::string>& databases,
    const CancelFlag& cancel, const BackUpOne& back_up_one, const RunEvents& events);

// The WARN line of a scheduled start that cannot run, checked in order: tool, selection, target folder.
std::optional<std::string> scheduled_skip(std::string_view label, std::string_view tool_name, bool tool_found,
    const std::vector<std::string>& selection, const std::string& target);

} // namespace velloran::db_backup
