#include "support/stand_in_client.h"

#include <cstdlib>
#include <stdexcept>

namespace velloran::test {

namespace {

std::vector<std::string> split_nul(const std::string& data)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    // Fields are cut at each NUL, and empty fields between adjacent NULs are kept; text after the
    // last NUL is not returned, so "a\0b\0" gives {"a","b"} while "a\0b" gives {"a"}.
    for (std::size_t end; (end = data.find('\0', start)) != std::string::npos; start = end + 1)
        out.push_back(data.substr(start, end - start));
    return out;
}

} // namespace

StandInClient::StandInClient(const std::string& mode)
{
    const char* path = std::getenv("PATH");
    _saved_path = path ? path : "";
    setenv("STAND_IN_RECORD", _record.path().c_str(), 1);
    set_mode(mode);
}

StandInClient::~StandInClient()
{
    setenv("PATH", _saved_path.c_str(), 1);
    unsetenv("STAND_IN_RECORD");
    unsetenv("STAND_IN_MODE");
}

std::filesystem::path StandInClient::script()
{
    const char* src = std::getenv("VELLORAN_SOURCE_DIR");
    if (!src)
        throw std::runtime_error("VELLORAN_SOURCE_DIR is not set");
    return std::filesystem::path(src) / "tests" / "fixtures" / "stand_in_client.sh";
}

void StandInClient::set_mode(const std::string& mode)
{
    setenv("STAND_IN_MODE", mode.c_str(), 1);
}

void StandInClient::install_on_path(const std::string& name)
{
    // create_symlink throws if the name already exists in the bin folder, so each name can be
    // installed once per object.
    std::filesystem::create_symlink(script(), _bin / name);
    // The new PATH is built from the saved value, not the current one, so a second install still
    // leaves only one bin entry in front.
    setenv("PATH", (_bin.path().string() + ":" + _saved_path).c_str(), 1);
}

int StandInClient::calls() const
{
    int n = 0;
    // Counts consecutive files from call-1 upward and stops at the first gap.
    while (std::filesystem::exists(_record / ("call-" + std::to_string(n + 1) + ".args")))
        ++n;
    return n;
}

std::vector<std::string> StandInClient::args(int call) const
{
    return split_nul(read_file(_record / ("call-" + std::to_string(call) + ".args")));
}

std::map<std::string, std::string> StandInClient::env(int call) const
{
    std::map<std::string, std::string> out;
    for (const std::string& entry : split_nul(read_file(_record / ("call-" + std::to_string(call) + ".env")))) {
        const std::size_t eq = entry.find('=');
        // Entries without '=' are skipped, a value keeps any later '=', and a repeated name keeps
        // its last value.
        if (eq != std::string::npos)
            out[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    return out;
}

} // namespace velloran::test
