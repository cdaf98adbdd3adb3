#pragma once

#include <cstddef>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// File-system steps shared by the backup and restore engines. Failures throw std::system_error
// whose text names the path.
namespace velloran::fs_util {

// An open file descriptor that closes itself.
class Fd
{
public:
    Fd() = default;
    explicit Fd(int fd)
        : _fd(fd)
    { }
    ~Fd();
    Fd(Fd&& other) noexcept
        : _fd(other.release())
    { }
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return _fd; }
    int release()
    {
        const int fd = _fd;
        _fd = -1;
        return fd;
    }
    explicit operator bool() const { return _fd >= 0; }
    // Closes now and reports a failed close (delayed write errors show up here).
    void close(const std::filesystem::path& what);

private:
    int _fd = -1;
};

// Throws std::system_error for errno with "what: path" as its text.
[[noreturn]] void throw_errno(std::string_view what, const std::filesystem::path& path, int err = 0);

Fd open_read(const std::filesystem::path& path);

// Writes all of data to fd.
void write_all(int fd, const char* data, std::size_t size, const std::filesystem::path& path);

// Copies the contents of from into the open file out (positioned at its start).
void copy_contents(int in, int out, const std::filesystem::path& from, const std::filesystem::path& to);

// Copies one file's contents, permission bits and access/modification times into the new, empty file
// open as out (named `to` in messages). Links are followed.
void copy_into(const std::filesystem::path& from, Fd out, const std::filesystem::path& to);

// The same into a new file `to`, which must not exist yet.
void copy_file_with_times(const std::filesystem::path& from, const std::filesystem::path& to);

// A new empty file next to `final_path`, named ".velloran-tmp-XXXXXX", open for writing.
std::pair<Fd, std::filesystem::path> create_temp_beside(const std::filesystem::path& final_path);

// A new folder in parent named ".velloran-tmp-XXXXXX" with an exclusive flock held through the returned
// descriptor: while it is open, remove_stale_temps of any process leaves the folder alone. before_lock
// runs between the creation and the lock (tests use it to play a cleanup that comes in between).
std::pair<Fd, std::filesystem::path> create_locked_temp_dir(
    const std::filesystem::path& parent, const std::function<void()>& before_lock = {});

// A new empty file ".velloran-tmp-XXXXXX" in the folder open as dir, open for writing, with an exclusive
// flock held through the returned descriptor as for create_locked_temp_dir. Returns it and its name;
// `shown` names the file it stands for in messages.
std::pair<Fd, std::string> create_locked_temp_file(int dir, const std::filesystem::path& shown);

// Removes the ".velloran-tmp-" entries of dir, files and folders, whose lock is free: leftovers of a
// run that crashed or was killed.
void remove_stale_temps(const std::filesystem::path& dir);

// Renames from -> to, failing with EEXIST instead of replacing an existing `to`.
void rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Flushes the file or folder at path to stable storage.
void sync_path(const std::filesystem::path& path);

// When the item was created: its birth time where the file system keeps one, but never later than its
// modification time (a copied backup target keeps modification times while its birth times are new).
// The link itself is judged, not what it points to. Nothing when the item cannot be read.
std::optional<std::time_t> creation_time(const std::filesystem::path& path);

} // namespace velloran::fs_util
