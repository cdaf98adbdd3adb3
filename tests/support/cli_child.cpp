/*
 * Runs command-line children for tests. BlockedCliChild fills a pipe to capacity before the child
 * starts and makes it the child's standard error, so the child's first write there blocks.
 * Standard output goes to a temp file. wait_blocked polls /proc until a thread sits in that write;
 * finish drains the pipe, which releases the child, waits for its exit and returns the status, the
 * output file and the error text without the filling. run_program is a popen wrapper for simple
 * runs.
 */
#include "support/cli_child.h"

#include "support/test_support.h"

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <stdexcept>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace velloran::test {

BlockedCliChild::BlockedCliChild(const std::filesystem::path& program, const std::vector<std::string>& args)
{
    int fds[2];
    // O_CLOEXEC keeps the read end out of the child; dup2 in the spawn actions gives the child its
    // fd 2 without that flag.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    _err = fds[0];
    // Fill the pipe without blocking the test itself.
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    const std::string block(4096, '#');
    // Writes continue until the non-blocking pipe is full and write returns -1. _filling counts
    // every byte written, partial writes included, so finish can strip exactly that much.
    for (ssize_t n; (n = ::write(fds[1], block.data(), block.size())) > 0;)
        _filling += static_cast<std::size_t>(n);
    ::fcntl(fds[1], F_SETFL, 0);

    std::string tmpl = (std::filesystem::temp_directory_path() / "velloran-cli-out-XXXXXX").string();
    // mkostemp replaces the XXXXXX in place, which is why tmpl is a mutable string and is stored
    // only after the call.
    const int out = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (out < 0)
        throw std::runtime_error("cannot create " + tmpl);
    _out = tmpl;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    std::vector<std::string> text = { program.string() };
    text.insert(text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : text)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn returns an error number instead of setting errno, and uses argv[0] as a path
    // without a PATH search. The strings in text back argv and must outlive this call.
    const int rc = ::posix_spawn(&_pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out);
    ::close(fds[1]);
    if (rc != 0)
        throw std::runtime_error("cannot start " + program.string());
}

BlockedCliChild::~BlockedCliChild()
{
    // A child that finish never collected is killed and reaped, so no process outlives the object.
    if (_pid > 0) {
        ::kill(_pid, SIGKILL);
        ::waitpid(_pid, nullptr, 0);
    }
    if (_err >= 0)
        ::close(_err);
    std::error_code ec;
    std::filesystem::remove(_out, ec);
}

bool BlockedCliChild::wait_blocked() const
{
    // The syscall file of each thread starts with the number of the call it waits in and its first
    // argument: write(2) on fd 2.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    // Each folder under /proc/<pid>/task is one thread of the child.
    const std::filesystem::path tasks = "/proc/" + std::to_string(_pid) + "/task";
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code ec;
        for (std::filesystem::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec)) {
            std::ifstream in(it->path() / "syscall");
            std::string call, fd;
            if (in >> call >> fd && call == std::to_string(SYS_write) && fd == "0x2")
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

BlockedCliChild::Outcome BlockedCliChild::finish()
{
    std::string err;
    char buf[4096];
    // read returns 0 only once every write end is closed, that is, when the child has exited; a
    // negative return is read again.
    for (ssize_t n; (n = ::read(_err, buf, sizeof buf)) != 0;)
        if (n > 0)
            err.append(buf, static_cast<std::size_t>(n));
    int status = 0;
    ::waitpid(_pid, &status, 0);
    _pid = -1;
    // A child killed by signal 9 reports 137, as shells do. The first _filling bytes are the '#'
    // blocks written before the start.
    return { WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), read_file(_out),
        err.substr(std::min(_filling, err.size())) };
}

std::pair<std::string, int> run_program(const std::string& program, const std::string& args)
{
    // args are handed to the shell unchanged, and its redirection drops standard error.
    FILE* pipe = ::popen((program + " " + args + " 2>/dev/null").c_str(), "r");
    std::string out;
    char buf[256];
    while (const std::size_t n = std::fread(buf, 1, sizeof buf, pipe))
        out.append(buf, n);
    const int status = ::pclose(pipe);
    return { out, WIFEXITED(status) ? WEXITSTATUS(status) : -1 };
}

} // namespace velloran::test
