#pragma once

#include "core/common/cancel.h"
#include "core/offsite/rclone_rc.h"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// rclone as a child process: the few commands the offsite copies need. Remotes and their secrets live
// in rclone's own configuration (RCLONE_CONFIG or its default file); nothing here stores or passes them.
namespace velloran::rclone {

std::optional<std::filesystem::path> find_rclone();

// A remote name as `rclone listremotes` prints it, without the colon; false for anything that rclone
// could read as an option or a path ("-x", "a/b", "").
bool valid_remote_name(const std::string& name);
// A bandwidth limit rclone accepts: empty (none), or digits with an optional K, M or G ("512K", "2M").
bool valid_bwlimit(const std::string& text);

// Outcome of one rclone command: ok, stopped by the cancel flag, or failed with rclone's reason.
struct Outcome
{
    bool ok = false;
    bool cancelled = false;
    std::string reason;
};

class Rclone
{
public:
    // Throws std::runtime_error when rclone is not installed.
    Rclone(std::string bwlimit = "", CancelFlag cancel = nullptr);

    std::vector<std::string> list_remotes() const;
    // The configuration file in use ("rclone config file").
    std::string config_file() const;

    // Copies a local file or folder to remote:path. A file goes up under a temporary name first and is
    // renamed when the remote can move or copy on the server side (else it goes up under its name), both
    // through one rclone server that this object keeps for its later files. rclone checks sizes and,
    // where both sides have one, hashes after each transfer.
    Outcome upload(const std::filesystem::path& local, const std::string& remote, const std::string& path) const;
    // Fetches remote:path (a file or folder) to local.
    Outcome download(
        const std::string& remote, const std::string& path, bool folder, const std::filesystem::path& local) const;
    // Deletes remote:path, a file or a whole folder.
    Outcome remove(const std::string& remote, const std::string& path, bool folder) const;

private:
    Outcome _run(const std::string& command, const std::vector<std::string>& operands) const;
    rclone_rc::Reply _call(const std::string& method, const nlohmann::json& input) const;

    std::filesystem::path _program;
    // Per remote: whether it can move or copy on the server side, once asked.
    mutable std::map<std::string, bool> _renames;
    std::string _bwlimit;
    CancelFlag _cancel;
    // Started by the first file upload and kept for the next ones.
    mutable std::unique_ptr<rclone_rc::Server> _server;
};

// "remote:path"; remote without its colon.
std::string spec(const std::string& remote, const std::string& path);

} // namespace velloran::rclone
