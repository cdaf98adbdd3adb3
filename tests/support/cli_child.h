#pragma once

#include <csignal>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace velloran::test {

// Runs program with args (shell words) and returns its standard output and exit status; standard error
// is dropped.
std::pair<std::string, int> run_program(const std::string& program, const std::string& args);

// A velloran-backup child whose standard error is a pipe filled up before the start, so its first line of
// progress blocks until finish() reads the pipe. That holds the run at a known point: wait_blocked()
// returns once the child is inside that write, after it has installed its signal handlers.
class BlockedCliChild
{
public:
    BlockedCliChild(const std::filesystem::path& program, const std::vector<std::string>& args);
    ~BlockedCliChild();
    BlockedCliChild(const BlockedCliChild&) = delete;
    BlockedCliChild& operator=(const BlockedCliChild&) = delete;

    // False when the child did not reach the blocked write within a minute.
    bool wait_blocked() const;
    void signal(int sig) const { ::kill(_pid, sig); }

    struct Outcome
    {
        int status; // exit status, or 128 + signal
        std::string out;
        std::string err; // without the filling
    };
    // Reads standard error to its end and waits for the child.
    Outcome finish();

private:
    pid_t _pid = -1;
    int _err = -1;
    std::size_t _filling = 0;
    std::filesystem::path _out;
};

} // namespace velloran::test
