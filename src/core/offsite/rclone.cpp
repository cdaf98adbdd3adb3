/*
 * Wraps the rclone program for the offsite copies. Folder uploads, downloads and deletions each
 * start one rclone command through _run. Single-file uploads go through _call to an
 * rclone_rc::Server that the Rclone object starts on first use and keeps for its lifetime. Each
 * result becomes an Outcome, and reason_of turns a failed run's stderr into one line. The
 * validators vet remote names and bandwidth limits before they reach rclone's command line, and
 * the constructor refuses a missing rclone or a bad limit up front.
 */
#include "core/offsite/rclone.h"

#include "core/common/json_util.h"
#include "core/common/process.h"
#include "core/common/text_util.h"

#include <cctype>
#include <regex>
#include <stdexcept>
#include <system_error>

namespace velloran::rclone {

namespace {

const char* const PART_SUFFIX = ".velloran-part";

// rclone's last error line without its time stamp and level, else its exit code.
std::string reason_of(const process::Result& r)
{
    static const std::regex prefix(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (ERROR|NOTICE|CRITICAL) ?: )");
    std::string last;
    // Keeps the last stderr line naming ERROR, Failed or CRITICAL, minus its time stamp and level;
    // only when there is none do the timeout, signal or exit code speak.
    for (const std::string& line : text::split_lines(r.err)) {
        const std::string_view t = text::trim(line);
        if (t.find("ERROR") != std::string_view::npos || t.find("Failed") != std::string_view::npos
            || t.find("CRITICAL") != std::string_view::npos)
            last = std::regex_replace(std::string(t), prefix, "");
    }
    if (!last.empty())
        return last;
    if (r.timed_out)
        return "rclone did not finish in time";
    return r.signal ? "rclone ended by signal " + std::to_string(r.signal)
                    : "rclone exited with " + std::to_string(r.exit_code);
}

} // namespace

std::optional<std::filesystem::path> find_rclone()
{
    return process::find_executable("rclone");
}

bool valid_remote_name(const std::string& name)
{
    // The first character may not be a space or dash, so "-x" cannot pass as an option; "/" and
    // ":" never match, which rules out "a/b".
    static const std::regex form(R"([A-Za-z0-9_.+@][A-Za-z0-9_.+@ -]*)");
    return !name.empty() && name.size() <= 200 && name.back() != ' ' && std::regex_match(name, form);
}

bool valid_bwlimit(const std::string& text)
{
    // 1 to 9 digits, up to 3 decimals and one unit letter in either case: "1.5m" passes, "10MB"
    // and "2 M" do not.
    static const std::regex form(R"(\d{1,9}(\.\d{1,3})?[KMGkmg]?)");
    return text.empty() || std::regex_match(text, form);
}

std::string spec(const std::string& remote, const std::string& path)
{
    return remote + ":" + path;
}

Rclone::Rclone(std::string bwlimit, CancelFlag cancel)
    : _bwlimit(std::move(bwlimit))
    , _cancel(std::move(cancel))
{
    const auto program = find_rclone();
    if (!program)
        throw std::runtime_error("rclone not found");
    if (!valid_bwlimit(_bwlimit))
        throw std::runtime_error("not a bandwidth limit: " + _bwlimit);
    _program = *program;
}

Outcome Rclone::_run(const std::string& command, const std::vector<std::string>& operands) const
{
    // Operands after "--": a path that begins with a dash stays a path.
    std::vector<std::string> all = { command };
    if (!_bwlimit.empty()) {
        all.push_back("--bwlimit");
        all.push_back(_bwlimit);
    }
    all.push_back("--");
    all.insert(all.end(), operands.begin(), operands.end());
    process::Options options;
    options.cancel = _cancel;
    Outcome outcome;
    try {
        const process::Result r = process::run(_program, all, options);
        outcome.cancelled = r.cancelled;
        outcome.ok = !r.cancelled && r.exit_code == 0;
        if (!outcome.ok && !outcome.cancelled)
            outcome.reason = reason_of(r);
    } catch (const std::system_error& e) {
        outcome.reason = e.what();
    }
    return outcome;
}

std::vector<std::string> Rclone::list_remotes() const
{
    // Runs without the cancel flag or bandwidth limit; a non-zero exit throws with rclone's
    // reason.
    const process::Result r = process::run(_program, { "listremotes" });
    if (r.exit_code != 0)
        throw std::runtime_error(reason_of(r));
    std::vector<std::string> names;
    for (const std::string& line : text::split_lines(r.out)) {
        std::string name(text::trim(line));
        if (!name.empty() && name.back() == ':')
            name.pop_back();
        if (valid_remote_name(name))
            names.push_back(name);
    }
    return names;
}

std::string Rclone::config_file() const
{
    const process::Result r = process::run(_program, { "config", "file" });
    std::string path;
    // The exit code is not checked: the result is the last non-empty line not ending in ":",
    // trimmed, or empty when there is none.
    for (const std::string& line : text::split_lines(r.out))
        if (!line.empty() && line.back() != ':')
            path = std::string(text::trim(line));
    return path;
}

rclone_rc::Reply Rclone::_call(const std::string& method, const nlohmann::json& input) const
{
    // The server starts on the first call, with the same bandwidth limit the one-shot commands
    // get.
    if (!_server) {
        std::vector<std::string> flags;
        if (!_bwlimit.empty())
            flags = { "--bwlimit", _bwlimit };
        try {
            _server = std::make_unique<rclone_rc::Server>(_program, flags, _cancel);
        } catch (const std::exception& e) {
            // A server that cannot start becomes a failed reply; cancelled only mirrors the flag
            // at that moment.
            return { false, is_cancelled(_cancel), e.what(), {} };
        }
    }
    rclone_rc::Reply reply = _server->call(method, input);
    // Server::call has already told a cancelled server to stop, so it is dropped and the next call
    // starts a new one.
    if (reply.cancelled)
        _server.reset();
    return reply;
}

Outcome Rclone::upload(const std::filesystem::path& local, const std::string& remote, const std::string& path) const
{
    std::error_code ec;
    if (std::filesystem::is_directory(local, ec))
        // A folder goes up file by file; rclone re-sends at the next run whatever did not arrive whole.
        return _run("copy", { local.string(), spec(remote, path) });
    const auto outcome = [](const rclone_rc::Reply& r) { return Outcome { r.ok, r.cancelled, r.reason }; };
    // Example: path "backups/web.zip" gives dir "remote:backups" and leaf "web.zip"; a path
    // without "/" gives dir "remote:" and the whole path as leaf.
    const std::size_t slash = path.rfind('/');
    const std::string dir = spec(remote, slash == std::string::npos ? "" : path.substr(0, slash));
    const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::filesystem::path source = std::filesystem::absolute(local, ec);
    nlohmann::json copy = { { "srcFs", source.parent_path().string() }, { "srcRemote", source.filename().string() },
        { "dstFs", dir }, { "dstRemote", leaf } };
    // fsinfo is asked once per remote name for this object's lifetime; later files reuse the
    // cached answer.
    auto known = _renames.find(remote);
    if (known == _renames.end()) {
        // Asked of the folder the file goes to: the server keeps that connection for the upload.
        const rclone_rc::Reply info = _call("operations/fsinfo", { { "fs", dir } });
        if (!info.ok)
            return outcome(info);
        const nlohmann::json features = info.body.value("Features", nlohmann::json::object());
        known = _renames.emplace(remote, features.value("Move", false) || features.value("Copy", false)).first;
    }
    if (!known->second)
        // A rename would download and upload again here: the file goes up under its name.
        return outcome(_call("operations/copyfile", copy));
    // The file goes up as leaf plus PART_SUFFIX and is moved to leaf only after copyfile
    // succeeded, so the final name appears once the copy has finished.
    copy["dstRemote"] = leaf + PART_SUFFIX;
    const rclone_rc::Reply sent = _call("operations/copyfile", copy);
    if (!sent.ok)
        return outcome(sent);
    return outcome(_call("operations/movefile",
        { { "srcFs", dir }, { "srcRemote", leaf + PART_SUFFIX }, { "dstFs", dir }, { "dstRemote", leaf } }));
}

Outcome Rclone::download(
    const std::string& remote, const std::string& path, bool folder, const std::filesystem::path& local) const
{
    // copyto writes the file under the exact local name; copy fills the local folder with the
    // remote folder's contents.
    return _run(folder ? "copy" : "copyto", { spec(remote, path), local.string() });
}

Outcome Rclone::remove(const std::string& remote, const std::string& path, bool folder) const
{
    // purge removes a folder with everything in it; deletefile removes a single file.
    return _run(folder ? "purge" : "deletefile", { spec(remote, path) });
}

} // namespace velloran::rclone
