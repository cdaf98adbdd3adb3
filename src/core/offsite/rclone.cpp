#include "core/offsite/rclone.h"

#include "core/common/json_util.h"
#include "core/common/process.h"
#include "core/common/text_util.h"

#include <cctype>
#include <future>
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
    static const std::regex form(R"([A-Za-z0-9_.+@][A-Za-z0-9_.+@ -]*)");
    return !name.empty() && name.size() <= 200 && name.back() != ' ' && std::regex_match(name, form);
}

bool valid_bwlimit(const std::string& text)
{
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
    for (const std::string& line : text::split_lines(r.out))
        if (!line.empty() && line.back() != ':')
            path = std::string(text::trim(line));
    return path;
}

std::optional<bool> Rclone::_can_rename(const std::string& remote) const
{
    const process::Result r = process::run(_program, { "backend", "features", spec(remote, "") });
    json_util::ParseError error = json_util::ParseError::none;
    const auto doc = json_util::parse<nlohmann::json>(r.out, error);
    if (r.exit_code != 0 || error != json_util::ParseError::none || !doc.is_object())
        return std::nullopt;
    const auto features = doc.find("Features");
    if (features == doc.end() || !features->is_object())
        return std::nullopt;
    const auto has = [&](const char* name) {
        const auto it = features->find(name);
        return it != features->end() && it->is_boolean() && it->get<bool>();
    };
    return has("Move") || has("Copy");
}

Outcome Rclone::upload(const std::filesystem::path& local, const std::string& remote, const std::string& path) const
{
    std::error_code ec;
    if (std::filesystem::is_directory(local, ec))
        // A folder goes up file by file; rclone re-sends at the next run whatever did not arrive whole.
        return _run("copy", { local.string(), spec(remote, path) });
    const auto known = _renames.find(remote);
    if (known != _renames.end() && !known->second)
        return _run("copyto", { local.string(), spec(remote, path) });
    // The question costs a connection of its own; it is asked while the upload runs.
    std::future<std::optional<bool>> asked;
    if (known == _renames.end())
        asked = std::async(std::launch::async, [this, remote] { return _can_rename(remote); });
    const std::string part = path + PART_SUFFIX;
    const Outcome sent = _run("copyto", { local.string(), spec(remote, part) });
    bool can_rename = known != _renames.end() && known->second;
    if (asked.valid()) {
        // An answer is kept; no answer (the remote did not respond) is asked again for the next file.
        const std::optional<bool> answer = asked.get();
        if (answer)
            _renames[remote] = *answer;
        can_rename = answer.value_or(false);
    }
    if (!sent.ok)
        return sent;
    if (can_rename)
        return _run("moveto", { spec(remote, part), spec(remote, path) });
    // A rename would download and upload again here: send it under its name and drop the part.
    const Outcome direct = _run("copyto", { local.string(), spec(remote, path) });
    if (direct.ok)
        _run("deletefile", { spec(remote, part) });
    return direct;
}

Outcome Rclone::download(
    const std::string& remote, const std::string& path, bool folder, const std::filesystem::path& local) const
{
    return _run(folder ? "copy" : "copyto", { spec(remote, path), local.string() });
}

Outcome Rclone::remove(const std::string& remote, const std::string& path, bool folder) const
{
    return _run(folder ? "purge" : "deletefile", { spec(remote, path) });
}

} // namespace velloran::rclone
