/*
 * Helpers for the database backup tests: RunRecorder turns a run's events into plain fields,
 * Listener opens a loopback port for connection tests, and the rest read the activity log, the
 * MariaDB fixture's facts and a folder's names.
 */
#include "support/db_support.h"

#include "core/log/logger.h"
#include "support/test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace velloran::test {

db_backup::RunEvents RunRecorder::events(const CancelFlag& cancel_on_first)
{
    db_backup::RunEvents events;
    // The callbacks capture this, so the recorder must outlive any run given these events;
    // cancel_on_first is copied into the callback.
    events.on_database = [this, cancel_on_first](const std::string& db) {
        started.push_back(db);
        if (cancel_on_first)
            cancel_on_first->store(true);
    };
    events.on_folder_error = [this](const std::string& error) { folder_error = error; };
    events.on_finish = [this](int ok_count, int failed_count) {
        finished = true;
        ok = ok_count;
        failed = failed_count;
    };
    return events;
}

Listener::Listener()
{
    // The zeroed port asks the kernel for a free one, and getsockname reads back which port it
    // chose.
    _fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(_fd, 8);
    socklen_t len = sizeof addr;
    getsockname(_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    _port = ntohs(addr.sin_port);
}

Listener::~Listener()
{
    close(_fd);
}

std::string log_text()
{
    std::string all;
    // Joins the lines logger::read_last returns for a count of 100000 into one string.
    for (const auto& line : logger::read_last(100000))
        all += line;
    return all;
}

std::map<std::string, std::string> mariadb_facts()
{
    return fixture_facts("mariadb.state");
}

std::vector<std::string> files_in(const std::filesystem::path& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    // Sorted so that tests do not depend on the order the folder is listed in.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace velloran::test
