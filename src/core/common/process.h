#pragma once

#include "core/common/cancel.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Child processes started from an argument vector (never through a shell), plus the two look-ups the
// database tools need before they start one: the executable search and a TCP reachability probe.
namespace velloran::process {

struct Options
{
    // Added to (or replacing same-named entries of) the inherited environment, for the child only.
    std::vector<std::pair<std::string, std::string>> env;
    // Stops the child (and anything it started) when it has not ended by then.
    std::optional<std::chrono::milliseconds> time_limit;
    // When set, standard output is handed over in pieces as it arrives instead of being collected.
    // An exception thrown here stops the child and is passed on to the caller of run().
    std::function<void(std::string_view)> stdout_sink;
    // The same for standard error.
    std::function<void(std::string_view)> stderr_sink;
    // When raised, stops the child (and anything it started) within a tenth of a second.
    CancelFlag cancel;
};

struct Result
{
    int exit_code = -1; // -1 when the child ended by a signal
    int signal = 0; // the signal that ended it, else 0
    bool timed_out = false;
    bool cancelled = false;
    std::string out; // empty when a stdout_sink was given
    std::string err; // empty when a stderr_sink was given
};

// Runs program with args (args[0] is the first argument, not the program name) and waits for it.
// Both outputs are read concurrently, so neither pipe can block the child; standard input is /dev/null.
// Throws std::system_error when the child cannot be started.
Result run(const std::filesystem::path& program, const std::vector<std::string>& args, const Options& options = {});

// Full path of the first regular, executable file called name in the folders of PATH; absent when none.
std::optional<std::filesystem::path> find_executable(std::string_view name);

// Opens a TCP connection to host:port and closes it at once. Throws std::runtime_error with the system's
// reason (refused, timed out, unknown host, ...) when no address of host answers within timeout.
void tcp_probe(const std::string& host, int port, std::chrono::milliseconds timeout);

} // namespace velloran::process
