#include "cli/cli_common.h"

#include <algorithm>
#include <csignal>
#include <cstring>

namespace velloran::cli {

namespace {

std::atomic<bool>* g_cancel = nullptr;

extern "C" void on_signal(int sig)
{
    if (g_cancel && !g_cancel->exchange(true))
        return;
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

} // namespace

std::optional<std::string> ParsedArgs::value(const std::string& name) const
{
    const auto it = options.find(name);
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
        if (arg.size() < 2 || arg[0] != '-') {
            parsed.positionals.push_back(arg);
            continue;
        }
        const std::size_t eq = arg.find('=');
        const std::string name = arg.substr(0, eq);
        const auto spec = std::find_if(specs.begin(), specs.end(), [&](const OptionSpec& s) { return s.name == name; });
        if (spec == specs.end())
            throw UsageError("unknown option " + name);
        if (!spec->takes_value) {
            if (eq != std::string::npos)
                throw UsageError(name + " takes no value");
            parsed.options[name];
        } else if (eq != std::string::npos) {
            parsed.options[name].push_back(arg.substr(eq + 1));
        } else if (i + 1 < args.size()) {
            parsed.options[name].push_back(args[++i]);
        } else {
            throw UsageError(name + " needs a value");
        }
    }
    return parsed;
}

CancelFlag install_cancel_signals()
{
    static CancelFlag flag = std::make_shared<std::atomic<bool>>(false);
    g_cancel = flag.get();
    struct sigaction sa
    {
    };
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    return flag;
}

} // namespace velloran::cli
