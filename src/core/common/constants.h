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

} // namespace velloran
