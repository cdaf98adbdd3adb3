#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

// Drive and size utilities; every failure becomes a neutral answer.
namespace velloran::system {

// "removable", "fixed", "network", "cdrom" or "unknown".
std::string get_drive_type(const std::string& target);

// True when the drive (mount) that holds target is present now; target itself need not exist.
bool usb_connected(const std::string& target);

struct DiskInfo
{
    double free_gb;
    double total_gb;
    double used_percent;
};
std::optional<DiskInfo> disk_info(const std::string& path);

// Newest modification time of any file below path; absent when there is none or one cannot be read.
std::optional<std::time_t> dir_mtime(const std::string& path);

std::string fmt_size(std::uint64_t nbytes);

// True for a folder in one of the kernel's pseudo file systems (/proc, /sys, /dev, /run; links
// resolved as far as the path exists): no place for backups, and reading some of their files blocks
// for ever. Removable media mounted below /run/media are ordinary folders.
bool pseudo_file_system(const std::string& path);

// Where the mount table and sysfs are read (defaults /proc/self/mountinfo and /sys); tests point them
// at fixtures.
void set_platform_paths(std::filesystem::path mountinfo, std::filesystem::path sysfs);

} // namespace velloran::system
