#pragma once

#include "core/common/cancel.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

// One `rclone rcd` that serves several rclone operations over one process and one connection per
// remote: an upload under a temporary name and its rename cost no second rclone start or login. The
// server listens on a free loopback port and asks every call for a user and password that are made up
// for it and reach rclone through its environment only (never its arguments, which other users can
// read); calls go through libcurl without any proxy.
namespace velloran::rclone_rc {

// What a call answered: ok with rclone's reply, or the reason it failed.
struct Reply
{
    bool ok = false;
    bool cancelled = false;
    std::string reason;
    nlohmann::json body;
};

class Server
{
public:
    // Starts program as `rcd` with the extra flags (e.g. --bwlimit) and waits until it listens. Throws
    // std::runtime_error with rclone's reason when it does not.
    Server(const std::filesystem::path& program, const std::vector<std::string>& flags, CancelFlag cancel);
    // Stops the server and waits for it.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Runs an rc method ("operations/copyfile", ...) with its JSON input and waits for its answer. A raised
    // cancel flag stops the call and the server.
    Reply call(const std::string& method, const nlohmann::json& input) const;

private:
    CancelFlag _cancel; // the caller's
    CancelFlag _stop; // ends the server process
    std::string _user;
    std::string _password;
    std::string _url; // "http://127.0.0.1:PORT/"
    std::future<std::string> _ended; // the server process's last words
    std::thread _thread;
};

} // namespace velloran::rclone_rc
