#pragma once

#include "core/databases/db_backup.h"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace velloran::test {

// Records what a database run reports through its events.
struct RunRecorder
{
    int ok = -1;
    int failed = -1;
    bool finished = false;
    std::string folder_error;
    std::vector<std::string> started;

    // cancel_on_first, when given, is set as the first database starts: a press of the stop button
    // while that database runs.
    db_backup::RunEvents events(const CancelFlag& cancel_on_first = nullptr);
};

// A port on 127.0.0.1 that accepts connections, standing in for a server's port in a connection test.
class Listener
{
public:
    Listener();
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    int port() const { return _port; }

private:
    int _fd;
    int _port;
};

// The whole live activity log.
std::string log_text();

// Connection facts (PORT, SOCKET, USER, PASSWORD, ...) of the server that tests/fixtures/mariadb.sh
// started for this build. Throws when it is not running.
std::map<std::string, std::string> mariadb_facts();

// The names in a folder, sorted.
std::vector<std::string> files_in(const std::filesystem::path& dir);

} // namespace velloran::test
