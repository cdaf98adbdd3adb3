/*
 * File primitives on POSIX descriptors. Fd owns one descriptor, and failures throw
 * std::system_error carrying errno and the path. copy_into copies contents, mode and times into a
 * given descriptor and then closes it. Temporary files and folders share one name prefix and are
 * held under an exclusive flock. remove_stale_temps deletes only those whose lock it gets at once,
 * so a temporary whose holder still runs is kept.
 */
#include "core/common/fs_util.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace velloran::fs_util {

namespace {

constexpr std::size_t COPY_CHUNK = 1 << 20;
constexpr const char* TEMP_PREFIX = ".velloran-tmp-";

} // namespace

Fd::~Fd()
{
    if (_fd >= 0)
        ::close(_fd);
}

// Closes the descriptor held before taking over other's; self-assignment leaves it open.
Fd& Fd::operator=(Fd&& other) noexcept
{
    if (this != &other) {
        if (_fd >= 0)
            ::close(_fd);
        _fd = other.release();
    }
    return *this;
}

void Fd::close(const std::filesystem::path& what)
{
    // release comes first, so the Fd is empty whatever close returns. EINTR is not reported, and
    // other errors throw.
    const int fd = release();
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR)
        throw_errno("cannot write", what);
}

void throw_errno(std::string_view what, const std::filesystem::path& path, int err)
{
    // err of 0 means use errno; callers pass a code when errno may no longer hold the right one.
    const int code = err ? err : errno;
    throw std::system_error(code, std::generic_category(), std::string(what) + " " + path.string());
}

Fd open_read(const std::filesystem::path& path)
{
    // O_NONBLOCK keeps open from waiting on a FIFO; copy_into then refuses anything but a regular
    // file.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        throw_errno("cannot open", path);
    return fd;
}

void write_all(int fd, const char* data, std::size_t size, const std::filesystem::path& path)
{
    while (size > 0) {
        // write may take fewer bytes than asked, so the loop continues with the rest and retries
        // after a signal.
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw_errno("cannot write", path);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void copy_contents(int in, int out, const std::filesystem::path& from, const std::filesystem::path& to)
{
    // copy_file_range lets the kernel (or the file system, by reflink) do the work; fall back to
    // plain reads and writes where it is not offered.
    for (;;) {
        // With null offsets both file positions advance, so the read loop below resumes where the
        // kernel copy stopped. A return of 0 means end of input.
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, COPY_CHUNK, 0);
        if (n == 0)
            return;
        if (n > 0)
            continue;
        if (errno == EINTR)
            continue;
        // These codes mean copy_file_range cannot handle this pair of files, for example across
        // file systems, not that the data failed.
        if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EBADF)
            break;
        throw_errno("cannot copy", from);
    }
    std::vector<char> buf(COPY_CHUNK);
    for (;;) {
        const ssize_t n = ::read(in, buf.data(), buf.size());
        if (n == 0)
            return;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw_errno("cannot read", from);
        }
        write_all(out, buf.data(), static_cast<std::size_t>(n), to);
    }
}

void copy_file_with_times(const std::filesystem::path& from, const std::filesystem::path& to)
{
    // O_EXCL fails when to already exists. Mode 0600 holds until copy_into sets the source's mode.
    Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!out)
        throw_errno("cannot create", to);
    copy_into(from, std::move(out), to);
}

void copy_into(const std::filesystem::path& from, Fd out, const std::filesystem::path& to)
{
    Fd in = open_read(from);
    struct stat st
    {
    };
    if (::fstat(in.get(), &st) != 0)
        throw_errno("cannot read", from);
    if (!S_ISREG(st.st_mode))
        throw_errno("cannot read", from, EISDIR);
    copy_contents(in.get(), out.get(), from, to);
    // Mode and times are set after the last write, which would otherwise move the modification
    // time again.
    const struct timespec times[2] = { st.st_atim, st.st_mtim };
    if (::fchmod(out.get(), st.st_mode & 07777) != 0 || ::futimens(out.get(), times) != 0)
        throw_errno("cannot set the times of", to);
    out.close(to);
}

std::pair<Fd, std::filesystem::path> create_temp_beside(const std::filesystem::path& final_path)
{
    // mkostemp replaces XXXXXX with a unique suffix. The file sits in final_path's folder, so the
    // later rename stays on one file system.
    std::string tmpl = (final_path.parent_path() / (std::string(TEMP_PREFIX) + "XXXXXX")).string();
    Fd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
    if (!fd)
        throw_errno("cannot create", final_path);
    return { std::move(fd), std::filesystem::path(tmpl) };
}

std::pair<Fd, std::filesystem::path> create_locked_temp_dir(
    const std::filesystem::path& parent, const std::function<void()>& before_lock)
{
    // Another process's cleanup may take the folder between its creation and our lock; then it is gone
    // (or has no name any more once we hold the lock) and we make another.
    for (int attempt = 0;; ++attempt) {
        std::string tmpl = (parent / (std::string(TEMP_PREFIX) + "XXXXXX")).string();
        if (!::mkdtemp(tmpl.data()))
            throw_errno("cannot create a work folder in", parent);
        if (before_lock)
            before_lock();
        Fd fd(::open(tmpl.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st
        {
        };
        // flock waits until granted. st_nlink of 0 means a cleanup removed the folder before the
        // lock, so another is made.
        const bool held = fd && ::flock(fd.get(), LOCK_EX) == 0 && ::fstat(fd.get(), &st) == 0 && st.st_nlink > 0;
        if (held)
            return { std::move(fd), std::filesystem::path(tmpl) };
        // After four attempts the failure is reported.
        if (attempt == 3)
            throw_errno("cannot lock", tmpl);
    }
}

std::pair<Fd, std::string> create_locked_temp_file(int dir, const std::filesystem::path& shown)
{
    // Each thread has one generator, seeded once, so threads need no lock to draw names.
    static thread_local std::mt19937_64 random(std::random_device {}());
    static constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0;; ++attempt) {
        std::string name = TEMP_PREFIX;
        for (int i = 0; i < 6; ++i)
            name += letters[random() % (sizeof letters - 1)];
        Fd fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        // A name already taken simply draws another.
        if (!fd && errno == EEXIST)
            continue;
        if (!fd)
            throw_errno("cannot create", shown);
        // As for the work folders: a cleanup that took the file before our lock leaves it without a name.
        struct stat st
        {
        };
        if (::flock(fd.get(), LOCK_EX) == 0 && ::fstat(fd.get(), &st) == 0 && st.st_nlink > 0)
            return { std::move(fd), std::move(name) };
        // errno is saved before unlinkat can change it; when it is 0, EBUSY is reported.
        const int err = errno ? errno : EBUSY;
        ::unlinkat(dir, name.c_str(), 0);
        if (attempt == 3)
            throw_errno("cannot lock", shown, err);
    }
}

void remove_stale_temps(const std::filesystem::path& dir)
{
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->path().filename().string().starts_with(TEMP_PREFIX))
            continue;
        const Fd fd(::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        // With LOCK_NB, a temporary whose lock is held is skipped, not waited for. Removal errors
        // are ignored, and an iteration error ends the walk.
        if (fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
            std::error_code rm_ec;
            std::filesystem::remove_all(it->path(), rm_ec);
        }
    }
}

void rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return;
    // EINVAL or ENOSYS means the no-replace rename is not supported; any other error is reported.
    if (errno != EINVAL && errno != ENOSYS)
        throw_errno("cannot rename to", to);
    // A file system without the no-replace flag: check first, then rename (a small race remains).
    struct stat st
    {
    };
    if (::lstat(to.c_str(), &st) == 0)
        throw_errno("cannot rename to", to, EEXIST);
    if (::rename(from.c_str(), to.c_str()) != 0)
        throw_errno("cannot rename to", to);
}

void sync_path(const std::filesystem::path& path)
{
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // Opening read-only is enough for fsync, so a folder can be flushed as well.
    if (!fd || ::fsync(fd.get()) != 0)
        throw_errno("cannot flush", path);
}

std::optional<std::time_t> creation_time(const std::filesystem::path& path)
{
    struct statx stx
    {
    };
    // AT_SYMLINK_NOFOLLOW reads a link's own times; any failure gives nullopt.
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &stx) != 0)
        return std::nullopt;
    const auto mtime = static_cast<std::time_t>(stx.stx_mtime.tv_sec);
    if (!(stx.stx_mask & STATX_BTIME))
        return mtime;
    const auto btime = static_cast<std::time_t>(stx.stx_btime.tv_sec);
    // Returns the earlier of birth and modification time. A copy that kept an old modification
    // time is born later, so mtime wins.
    return btime < mtime ? btime : mtime;
}

} // namespace velloran::fs_util
