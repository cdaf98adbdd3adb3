/*
 * Holds the argument, signal and lookup helpers the subcommands share. parse_args fills a
 * ParsedArgs, whose accessors read the last value or every value of an option.
 * install_cancel_signals points the handler at one process-wide flag. find_chain and
 * find_project_items first check that the target can be listed, so an unreadable target fails with
 * 2 and an empty result fails with 1.
 */
#include "cli/cli_common.h"

#include "core/files/restore_engine.h"
#include "core/offsite/offsite_fetch.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <iostream>

namespace velloran::cli {

namespace {

// Set by install_cancel_signals and read by the handler; while it is null, a signal takes its
// default action.
std::atomic<bool>* g_cancel = nullptr;

extern "C" void on_signal(int sig)
{
    // exchange returns the old value. The first signal flips false to true and returns, so the run
    // can wind down. A second signal finds the flag already set, restores the default action and
    // re-raises, ending the process.
    if (g_cancel && !g_cancel->exchange(true))
        return;
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

} // namespace

std::optional<std::string> ParsedArgs::value(const std::string& name) const
{
    const auto it = options.find(name);
    // A flag given without a value has an empty vector, so value() treats it as absent.
    if (it == options.end() || it->second.empty())
        return std::nullopt;
    return it->second.back();
}

std::vector<std::string> ParsedArgs::values(const std::string& name) const
{
    const auto it = options.find(name);
    return it == options.end() ? std::vector<std::string> {} : it->second;
}

int ParsedArgs::int_value(const std::string& name, int fallback, int lo, int hi) const
{
    const auto text = value(name);
    if (!text)
        return fallback;
    try {
        std::size_t used = 0;
        // stoi throws invalid_argument or out_of_range, both logic_errors, which fall through to
        // the UsageError. The used == size test rejects trailing text such as "5x".
        const int v = std::stoi(*text, &used);
        if (used == text->size() && v >= lo && v <= hi)
            return v;
    } catch (const std::logic_error&) { }
    throw UsageError(name + " needs a whole number from " + std::to_string(lo) + " to " + std::to_string(hi));
}

ParsedArgs parse_args(const std::vector<std::string>& args, const std::vector<OptionSpec>& specs)
{
    ParsedArgs parsed;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") {
            parsed.positionals.insert(parsed.positionals.end(), args.begin() + static_cast<long>(i) + 1, args.end());
            break;
        }
        // A lone "-" and every word that does not start with a dash are positionals.
        if (arg.size() < 2 || arg[0] != '-') {
            parsed.positionals.push_back(arg);
            continue;
        }
        // "--level=7" splits into the name "--level" and the value "7". Without '=', substr(0,
        // npos) keeps the whole word as the name.
        const std::size_t eq = arg.find('=');
        const std::string name = arg.substr(0, eq);
        const auto spec = std::find_if(specs.begin(), specs.end(), [&](const OptionSpec& s) { return s.name == name; });
        if (spec == specs.end())
            throw UsageError("unknown option " + name);
        if (!spec->takes_value) {
            if (eq != std::string::npos)
                throw UsageError(name + " takes no value");
            // Creates an empty entry so that has() sees the flag.
            parsed.options[name];
        } else if (eq != std::string::npos) {
            parsed.options[name].push_back(arg.substr(eq + 1));
        } else if (i + 1 < args.size()) {
            // Takes the next word even when it starts with a dash, so "--target --full" sets the
            // target to "--full".
            parsed.options[name].push_back(args[++i]);
        } else {
            throw UsageError(name + " needs a value");
        }
    }
    return parsed;
}

CancelFlag install_cancel_signals()
{
    // Created once per process: later calls return the same flag, so a cancel already received
    // stays set.
    static CancelFlag flag = std::make_shared<std::atomic<bool>>(false);
    g_cancel = flag.get();
    struct sigaction sa
    {
    };
    sa.sa_handler = on_signal;
    // Restarted, not failed: a write to a slow terminal or pipe that a stop interrupts would otherwise
    // leave the stream in error and lose every later line.
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    return flag;
}

namespace {

void check_target(const std::string& target)
{
    std::error_code ec;
    // Only opening the listing is attempted; nothing is read from it.
    std::filesystem::directory_iterator listing(target, ec);
    if (ec)
        throw CommandFailure("cannot read the backup target " + target + ": " + ec.message(), 2);
}

} // namespace

std::vector<std::filesystem::path> find_chain(const std::string& target, const std::string& name)
{
    check_target(target);
    auto chain = restore_engine::find_restore_chain(target, name);
    if (chain.empty())
        throw CommandFailure(restore_engine::parse_archive_info(name) ? "no backup item of that project in " + target
                                                                      : name + " is not the name of a backup item",
            1);
    return chain;
}

std::vector<std::filesystem::path> find_project_items(const std::string& target, const std::string& project)
{
    check_target(target);
    auto items = restore_engine::project_items(target, project);
    if (items.empty())
        throw CommandFailure("no backup item of " + project + " in " + target, 1);
    return items;
}

std::string project_path(const std::string& path)
{
    std::string out;
    // lexically_normal first folds "a/./b" and "a/b/..", so the only ".." left is one that climbs
    // out of the project, and it is refused. For example, "./docs/" yields "docs".
    for (const auto& part : std::filesystem::path(path).lexically_normal()) {
        const std::string text = part.string();
        if (text == ".." || part.has_root_directory())
            throw UsageError("PATH must lie inside the project: " + path);
        if (!text.empty() && text != ".")
            out += (out.empty() ? "" : "/") + text;
    }
    return out;
}

int run_status(const CancelFlag& cancel, bool failed)
{
    if (is_cancelled(cancel))
        return EXIT_STOPPED;
    return failed ? 1 : 0;
}

std::optional<int> make_chain_local(const std::string& target, const std::string& name, const CancelFlag& cancel)
{
    const offsite_fetch::Result fetched = offsite_fetch::make_chain_local(
        target, name, cancel, [](const std::string& item) { std::cerr << "fetching " << item << std::endl; });
    if (!fetched.error.empty())
        std::cout << "❌ " << fetched.error << "\n";
    // The error has already been printed, so an incomplete chain only passes its status back to
    // the caller.
    if (fetched.complete())
        return std::nullopt;
    return run_status(cancel, true);
}

} // namespace velloran::cli
