#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct stat;
struct zip; // libzip's zip_t

// The file list of a backup item: every file of the project at that run (not only the item's own
// members), so that a restore can give the tree exactly as it was and an incremental run can tell
// which files are new. Stored gzip-compressed inside the item under a reserved name.
namespace velloran::file_list {

// The reserved name: a top-level ZIP member (project members always sit below the project's folder
// name) or a file at the top of a folder item.
inline constexpr std::string_view RESERVED_NAME = ".velloran-files.gz";

struct Entry
{
    std::uint64_t size = 0;
    std::int64_t mtime = 0; // seconds since the epoch
    std::uint32_t mtime_nsec = 0;
    std::uint32_t mode = 0; // permission bits
};

// The entry of a file from its status.
Entry entry_of(const struct ::stat& st);

// Relative path ("/" between components) -> entry; ordered, so listings come sorted.
using FileList = std::map<std::string, Entry>;

// The list as stored: gzip over one header line and one line per file.
std::string encode(const FileList& list);

// Throws std::runtime_error when the data is not a file list. Paths that are absolute, empty or have
// a "." or ".." component are refused the same way: the list comes from outside.
FileList decode(std::string_view data);

// The list stored in a ZIP or folder item; nothing when the item has none (made by an older version).
// Throws when the item cannot be read or its list is damaged.
std::optional<FileList> read(const std::filesystem::path& item);

// Writes the encoded list into a folder item.
void write_to_folder(const std::filesystem::path& folder, std::string_view encoded);

// The files an item holds itself, as a list (ZIP: member sizes, times and modes; folder: its files),
// without the project folder component of ZIP member names and without the reserved list.
FileList members(const std::filesystem::path& item);

// The tree a restore of the chain gives: the list of its last item, else (an item made before lists)
// every member of every item. `listed` tells which.
struct Tree
{
    FileList files;
    bool listed = false;
};
Tree tree_of(const std::vector<std::filesystem::path>& chain);

// A ZIP member's modification time as unzip takes it: the extended-timestamp extra field (UTC, whole
// seconds, 1901 to 2038) when the member has one, else the DOS date and time (local, two seconds).
std::optional<std::int64_t> zip_member_mtime(::zip* za, std::uint64_t index);

// Whether rel is path itself or lies below it; an empty path takes everything.
bool within(std::string_view rel, std::string_view path);

} // namespace velloran::file_list
