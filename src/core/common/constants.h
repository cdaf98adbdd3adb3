#pragma once

#include <filesystem>
#include <string>

namespace velloran {

inline constexpr const char* APP_NAME = "Velloran";
inline constexpr const char* APP_VERSION = "1.5.0";

// Set at build time (CMake cache settings of the same names without the prefix).
extern const char* const APP_WEBSITE;
extern const char* const APP_PRODUCT_URL;
extern const char* const UPDATES_URL;

// $APPDATA/Velloran when APPDATA is set, else $XDG_DATA_HOME/Velloran (default ~/.local/share/Velloran).
// Created with its parents on every call.
std::filesystem::path get_data_dir();

// The running program's file. A program replaced on disk while it runs (a package upgrade) still gives
// the path it was started from.
std::filesystem::path program_path();

// The folder of the program's own files (locales/, icon images): beside the program in a build tree,
// else share/velloran under the installation prefix, found from the program's path.
std::filesystem::path resource_dir();

} // namespace velloran
