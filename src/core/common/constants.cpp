/*
 * Locates the program's folders: its data folder from environment variables, its own file through
 * /proc/self/exe, and its resource folder beside or relative to that file.
 */
#include "core/common/constants.h"

#include <cstdlib>

namespace velloran {

// All three texts come from macros defined at build time.
const char* const APP_WEBSITE = VELLORAN_WEBSITE;
const char* const APP_PRODUCT_URL = VELLORAN_PRODUCT_URL;
const char* const UPDATES_URL = VELLORAN_UPDATES_URL;

namespace {

std::filesystem::path env_path(const char* name)
{
    const char* value = std::getenv(name);
    // Unset and empty both give an empty path, so the caller moves to the next fallback; without
    // HOME, the current folder takes its place.
    return (value && *value) ? std::filesystem::path(value) : std::filesystem::path();
}

} // namespace

std::filesystem::path get_data_dir()
{
    std::filesystem::path base = env_path("APPDATA");
    if (base.empty()) {
        base = env_path("XDG_DATA_HOME");
        if (base.empty()) {
            std::filesystem::path home = env_path("HOME");
            base = (home.empty() ? std::filesystem::current_path() : home) / ".local" / "share";
        }
    }
    std::filesystem::path dir = base / APP_NAME;
    std::error_code ec;
    // A failure to create is ignored, and the path is returned anyway.
    std::filesystem::create_directories(dir, ec);
    return dir;
}

std::filesystem::path program_path()
{
    std::error_code ec;
    // On error the path is empty. Linux appends " (deleted)" to this link's target once the file
    // is unlinked, and the next lines strip it.
    std::string path = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    constexpr std::string_view deleted = " (deleted)";
    if (path.ends_with(deleted))
        path.erase(path.size() - deleted.size());
    return path;
}

std::filesystem::path resource_dir()
{
    const std::filesystem::path bin = program_path().parent_path();
    std::error_code ec;
    if (std::filesystem::is_directory(bin / "locales", ec))
        return bin;
    return (bin / VELLORAN_RESOURCES_FROM_BIN).lexically_normal();
}

} // namespace velloran
