/*
 * Starts child programs with posix_spawn and collects their output. The child's standard output
 * and error go to two pipes, which run() drains with a poll loop. That loop also watches a
 * deadline and a cancel flag, and on either it kills the child's whole process group before
 * reaping it and decoding its exit status. find_executable searches PATH the way a shell would,
 * and tcp_probe tries each resolved address with a non-blocking connect under one shared deadline.
 */
#include "core/common/process.h"

#include "core/common/fs_util.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// The inherited environment, read by child_environment.
extern char** environ;

namespace velloran::process {

namespace {

using Clock = std::chrono::steady_clock;
// Upper bound on how long a raised cancel flag can go unnoticed while poll waits.
constexpr int CANCEL_POLL_MS = 100;

using fs_util::Fd;

std::system_error sys_error(int err, const std::string& what)
{
    return { err, std::generic_category(), what };
}

std::pair<Fd, Fd> make_pipe()
{
    int fds[2];
    // O_CLOEXEC keeps these descriptors out of the child and out of any other program started
    // meanwhile; the dup2 file actions still give the child its own standard output and error.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw sys_error(errno, "pipe");
    return { Fd(fds[0]), Fd(fds[1]) };
}

// The inherited environment with the added variables in place of same-named entries.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& added)
{
    // An entry without '=' counts as a name in full. Example: with added {PATH, /x}, the inherited
    // "PATH=/usr/bin" is dropped and "PATH=/x" is appended at the end.
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        const std::string_view name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& [key, value] : added)
            replaced = replaced || key == name;
        if (!replaced)
            env.emplace_back(entry);
    }
    for (const auto& [key, value] : added)
        env.push_back(key + "=" + value);
    return env;
}

// The pointers point into items, so items must outlive the result and must not change size
// meanwhile. The trailing null ends the argv or envp array.
std::vector<char*> c_strings(std::vector<std::string>& items)
{
    std::vector<char*> ptrs;
    ptrs.reserve(items.size() + 1);
    for (auto& s : items)
        ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
    return ptrs;
}

pid_t spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& added_env, int out_fd, int err_fd)
{
    std::vector<std::string> argv_store;
    // The program path is both argv[0] and the file posix_spawn runs; posix_spawn does no PATH
    // search, so callers pass a full or relative path.
    argv_store.push_back(program.string());
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<std::string> env_store = child_environment(added_env);
    std::vector<char*> argv = c_strings(argv_store);
    std::vector<char*> envp = c_strings(env_store);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Gives the child an empty standard input, so it can never wait for input from the terminal.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);

    // Own process group, so that a time-out stops whatever the child started as well; a clean signal
    // state, since the caller may be a worker thread with signals blocked or SIGPIPE ignored.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // Only SIGPIPE is reset to its default, so a child writing to a closed pipe ends instead of
    // inheriting an ignored SIGPIPE.
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Process group 0 makes the child the leader of a new group whose id is its pid, which is what
    // stop_group's kill(-pid) reaches.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    // posix_spawn returns the error number itself rather than setting errno.
    const int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    // The attribute objects are destroyed before a possible throw so they are released on both
    // paths.
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0)
        throw sys_error(rc, "cannot start " + program.string());
    return pid;
}

int wait_for(pid_t pid)
{
    int status = 0;
    // Retries only on EINTR; on any other failure status stays 0.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    return status;
}

// SIGKILL to the whole group also stops anything the child started that stayed in its group.
void stop_group(pid_t pid)
{
    ::kill(-pid, SIGKILL);
}

// Waits for the child after its pipes closed; false when the deadline passed first.
bool wait_until(pid_t pid, std::optional<Clock::time_point> deadline, int& status)
{
    if (!deadline) {
        status = wait_for(pid);
        return true;
    }
    while (true) {
        // WNOHANG checks without blocking, and the loop sleeps 10 ms between checks until the
        // deadline.
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR))
            return true;
        if (Clock::now() >= *deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace

// Read loop first, then the wait: the child's end is judged only after both pipes closed, been
// given up on, or an error cut the loop short.
Result run(const std::filesystem::path& program, const std::vector<std::string>& args, const Options& options)
{
    auto [out_r, out_w] = make_pipe();
    auto [err_r, err_w] = make_pipe();
    const pid_t pid = spawn(program, args, options.env, out_w.get(), err_w.get());
    // The parent's copies of the write ends must be closed, or read would never see end of file
    // while the child lives.
    out_w = Fd();
    err_w = Fd();
    ::fcntl(out_r.get(), F_SETFL, O_NONBLOCK);
    ::fcntl(err_r.get(), F_SETFL, O_NONBLOCK);

    // No time_limit means no deadline: poll may block for good and the final wait blocks until the
    // child ends.
    std::optional<Clock::time_point> deadline;
    if (options.time_limit)
        deadline = Clock::now() + *options.time_limit;

    Result result;
    // One 64 KiB buffer is reused for every read from either pipe.
    std::string chunk(64 * 1024, '\0');
    Fd* const sources[2] = { &out_r, &err_r };
    try {
        // Runs until both pipes hit end of file; a child that closes its outputs but keeps running
        // is handled by wait_until afterwards.
        while (out_r.get() >= 0 || err_r.get() >= 0) {
            pollfd fds[2];
            nfds_t n = 0;
            Fd* polled[2];
            for (Fd* src : sources)
                if (src->get() >= 0) {
                    fds[n] = { src->get(), POLLIN, 0 };
                    polled[n++] = src;
                }
            // -1 tells poll to wait without limit.
            int wait_ms = -1;
            if (deadline) {
                // Rounding up keeps 0.4 ms left from becoming a 0 ms poll that spins; at 0 or
                // below the deadline has passed.
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
                if (left.count() <= 0) {
                    result.timed_out = true;
                    break;
                }
                wait_ms = static_cast<int>(left.count());
            }
            if (options.cancel) {
                if (is_cancelled(options.cancel)) {
                    result.cancelled = true;
                    break;
                }
                // Example: 250 ms to the deadline with a cancel flag gives a 100 ms wait, after
                // which the flag is checked again.
                wait_ms = wait_ms < 0 ? CANCEL_POLL_MS : std::min(wait_ms, CANCEL_POLL_MS);
            }
            const int ready = ::poll(fds, n, wait_ms);
            if (ready < 0) {
                if (errno == EINTR)
                    continue;
                throw sys_error(errno, "poll");
            }
            for (nfds_t i = 0; i < n; ++i) {
                // revents also reports POLLHUP and POLLERR, whose read then returns 0 or fails,
                // ending that source.
                if (fds[i].revents == 0)
                    continue;
                const ssize_t got = ::read(fds[i].fd, chunk.data(), chunk.size());
                // EAGAIN after a readiness report that no longer holds, or an interrupted read,
                // just waits for the next poll.
                if (got < 0 && (errno == EAGAIN || errno == EINTR))
                    continue;
                // End of file or a read error: resetting the Fd closes it, and the next round
                // leaves that source out of poll.
                if (got <= 0) {
                    *polled[i] = Fd();
                    continue;
                }
                const std::string_view piece(chunk.data(), static_cast<std::size_t>(got));
                // A given sink takes each piece as it arrives; without one the piece is collected
                // in the Result.
                if (polled[i] == &err_r && options.stderr_sink)
                    options.stderr_sink(piece);
                else if (polled[i] == &err_r)
                    result.err.append(piece);
                else if (options.stdout_sink)
                    options.stdout_sink(piece);
                else
                    result.out.append(piece);
            }
        }
    } catch (...) {
        // A throwing sink or a failing poll: the group is killed, the pipes closed and the child
        // reaped before the exception goes on, so no zombie is left.
        stop_group(pid);
        out_r = Fd();
        err_r = Fd();
        wait_for(pid);
        throw;
    }
    out_r = Fd();
    err_r = Fd();

    int status = 0;
    // A cancelled child is killed at once; the time-out path below kills one that ran past the
    // deadline during reading or after closing its pipes.
    if (result.cancelled) {
        stop_group(pid);
        status = wait_for(pid);
    } else if (result.timed_out || !wait_until(pid, deadline, status)) {
        result.timed_out = true;
        stop_group(pid);
        status = wait_for(pid);
    }
    // When the status shows neither exit nor signal, exit_code stays -1 and signal 0.
    if (WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    return result;
}

// A name with '/' is checked as given; any other name is looked up in each PATH folder in order.
// Only a regular file the process may execute counts.
std::optional<std::filesystem::path> find_executable(std::string_view name)
{
    const auto usable = [](const std::filesystem::path& p) {
        struct stat st
        {
        };
        return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
    };
    if (name.empty())
        return std::nullopt;
    if (name.find('/') != std::string_view::npos) {
        const std::filesystem::path p(name);
        return usable(p) ? std::optional(std::filesystem::absolute(p)) : std::nullopt;
    }
    const char* env = std::getenv("PATH");
    // With PATH unset, a fixed list of the usual system folders is searched.
    const std::string_view path = env ? env : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    // Using <= lets a trailing ':' yield a last, empty entry; empty entries mean the current
    // folder. Example: "a::b" searches a, ., b.
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string_view::npos)
            end = path.size();
        const std::string_view dir = path.substr(start, end - start);
        const std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : dir) / name;
        if (usable(candidate)) {
            std::error_code ec;
            const std::filesystem::path full = std::filesystem::absolute(candidate, ec);
            // If absolute() fails, the relative candidate is returned as it is.
            return ec ? candidate : full;
        }
        start = end + 1;
    }
    return std::nullopt;
}

// Tries each resolved address until one connects, keeping the last error for the message.
void tcp_probe(const std::string& host, int port, std::chrono::milliseconds timeout)
{
    // One deadline for all addresses: timeout bounds the whole probe, not each try.
    const auto deadline = Clock::now() + timeout;
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0)
        throw std::runtime_error(rc == EAI_SYSTEM ? std::generic_category().message(errno) : ::gai_strerror(rc));
    // The address list is freed on every way out, including the throws below.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);

    int last_error = EHOSTUNREACH;
    for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
        // Non-blocking, so connect returns EINPROGRESS and poll can bound the wait. The Fd closes
        // the socket at the end of each round and on return, which is the "closes it at once" of
        // the probe.
        const Fd sock(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
        if (sock.get() < 0) {
            last_error = errno;
            continue;
        }
        if (::connect(sock.get(), ai->ai_addr, ai->ai_addrlen) == 0)
            return;
        if (errno != EINPROGRESS) {
            last_error = errno;
            continue;
        }
        pollfd pfd { sock.get(), POLLOUT, 0 };
        int ready = 0;
        do {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            // With no time left, poll is skipped and the try counts as timed out.
            ready = left.count() > 0 ? ::poll(&pfd, 1, static_cast<int>(left.count())) : 0;
        } while (ready < 0 && errno == EINTR);
        if (ready <= 0) {
            last_error = ready == 0 ? ETIMEDOUT : errno;
            // A time-out ends the search: the shared deadline is spent, so later addresses would
            // get no time.
            if (ready == 0)
                break;
            continue;
        }
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len);
        if (err == 0)
            return;
        last_error = err;
    }
    throw std::runtime_error(std::generic_category().message(last_error));
}

} // namespace velloran::process
