#include "platform/startup.h"

#include "core/common/constants.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace velloran::startup {

namespace {

fs::path entry_path()
{
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    fs::path base = xdg ? fs::path(xdg) : fs::path();
    if (base.empty() || base.is_relative()) {
        const char* home = std::getenv("HOME");
        base = fs::path(home ? home : "") / ".config";
    }
    return base / "autostart" / "velloran.desktop";
}

// The program path as one quoted Exec argument, then escaped as a desktop-entry string value.
std::string exec_value(const std::string& program)
{
    std::string quoted = "\"";
    for (char c : program) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        if (c == '%')
            quoted += '%';
        quoted += c;
    }
    quoted += '"';
    std::string value;
    for (char c : quoted) {
        if (c == '\\')
            value += "\\\\";
        else if (c == '\n')
            value += "\\n";
        else if (c == '\t')
            value += "\\t";
        else if (c == '\r')
            value += "\\r";
        else
            value += c;
    }
    return value;
}

} // namespace

bool is_enabled()
{
    std::error_code ec;
    return fs::exists(entry_path(), ec);
}

bool enable()
{
    std::error_code ec;
    const fs::path program = program_path();
    if (program.empty())
        return false;
    const fs::path entry = entry_path();
    fs::create_directories(entry.parent_path(), ec);
    const std::string content = "[Desktop Entry]\nType=Application\nName=Velloran\nExec=" + exec_value(program.string())
        + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
    // Written beside the entry and renamed, so a session never starts from half an entry.
    const fs::path tmp = entry.string() + ".tmp-" + std::to_string(::getpid());
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << content;
        out.close();
        if (!out) {
            fs::remove(tmp, ec);
            return false;
        }
    }
    fs::rename(tmp, entry, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        return false;
    }
    return true;
}

bool disable()
{
    // Nothing to report: an entry that is already gone, or cannot be removed, leaves the caller
    // nothing to do.
    std::error_code ec;
    fs::remove(entry_path(), ec);
    return true;
}

} // namespace velloran::startup
