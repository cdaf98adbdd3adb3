/*
 * Stores fetched mail messages as .eml files in per-account folders below the store directory,
 * named after each message's Message-ID header or, lacking one, its number. put_message writes
 * each message into a locked temporary file beside its final name, syncs it, and only then gives
 * it the final name without ever replacing an existing file, so a name in the folder always points
 * at a whole message. remove_leftovers deletes temporary files that no writer still holds locked.
 * The lock is what lets both run at once, in this process or in another run.
 */
#include "core/mail_store.h"

#include "core/text_util.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velloran::mail_store {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view TEMP_PREFIX = ".velloran-";
constexpr std::string_view TEMP_SUFFIX = ".part";

void replace_all(std::string& s, std::string_view from, std::string_view to)
{
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

// The random part differs across processes and threads, and the counter keeps names from one
// process distinct even when two random draws repeat.
std::string temp_name()
{
    static std::atomic<unsigned> counter { 0 };
    thread_local std::mt19937_64 random(std::random_device {}() ^ static_cast<std::uint64_t>(::getpid()));
    char name[64];
    std::snprintf(name, sizeof name, "%.*s%016llx-%u%.*s", static_cast<int>(TEMP_PREFIX.size()), TEMP_PREFIX.data(),
        static_cast<unsigned long long>(random()), counter.fetch_add(1), static_cast<int>(TEMP_SUFFIX.size()),
        TEMP_SUFFIX.data());
    return name;
}

// Owns one descriptor and closes it when destroyed; a negative value means none. It cannot be
// copied, so it is closed exactly once.
class File
{
public:
    explicit File(int fd)
        : _fd(fd)
    { }
    ~File()
    {
        if (_fd >= 0)
            ::close(_fd);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    int get() const { return _fd; }

private:
    int _fd;
};

// The error text holds the message's file name and the system's description of err.
[[noreturn]] void fail(const std::string& file_name, int err)
{
    throw std::runtime_error("cannot store " + file_name + ": " + std::strerror(err));
}

// Any directory entry counts, also a dangling link; a name the file system refuses is an error.
bool exists(const fs::path& path, const std::string& file_name)
{
    struct stat st
    {
    };
    // lstat does not follow links, so a link whose target is gone still counts as present.
    if (::lstat(path.c_str(), &st) == 0)
        return true;
    if (errno != ENOENT)
        fail(file_name, errno);
    return false;
}

// Moves temp to final without replacing an existing file; false when final exists.
bool move_into_place(const fs::path& temp, const fs::path& final_path, const std::string& file_name)
{
    // A hard link fails with EEXIST when final_path exists, so this refuses to replace in one
    // step; the temporary name is then dropped.
    if (::link(temp.c_str(), final_path.c_str()) == 0) {
        ::unlink(temp.c_str());
        return true;
    }
    int err = errno;
    if (err == EEXIST)
        return false;
    // Only the errors of a file system without hard links fall through to the rename; any other
    // link error is reported.
    if (err != EPERM && err != EOPNOTSUPP && err != ENOSYS && err != EMLINK)
        fail(file_name, err);
    // File systems without hard links (FAT on USB sticks): a rename that refuses to replace.
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, final_path.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    err = errno;
    if (err == EEXIST)
        return false;
    // EINVAL or ENOSYS means the no-replace rename is unsupported; the last resort checks for the
    // final name itself and then renames.
    if (err != EINVAL && err != ENOSYS)
        fail(file_name, err);
    if (exists(final_path, file_name))
        return false;
    if (::rename(temp.c_str(), final_path.c_str()) != 0)
        fail(file_name, errno);
    return true;
}

} // namespace

std::string account_folder_name(const Settings& record)
{
    const auto user = record.find("user");
    std::string name = user != record.end() && user->is_string() ? user->get<std::string>() : "unknown";
    replace_all(name, "@", "_at_");
    for (char& c : name) {
        if (c == '.' || c == ':' || c == '/' || c == '\\' || c == '\0')
            c = '_';
    }
    return name.empty() ? "unknown" : name;
}

// Joins the target and the mail subfolder; without a target setting the result is the relative
// path "email_backups".
fs::path store_dir(const Settings& settings)
{
    const auto text = [&](const char* key, const char* fallback) {
        const auto it = settings.find(key);
        return it != settings.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
    };
    return fs::path(text("target", "")) / text("email_target_subdir", "email_backups");
}

fs::path account_dir(const Settings& settings, const Settings& record)
{
    return store_dir(settings) / account_folder_name(record);
}

// Scans header lines up to the first empty line. A match needs a line that does not start with
// space or tab and whose first colon is at index 10, right after the ten letters of the name, in
// any case. Example: "Message-ID: <a@b>\r\n" gives start after the blanks and end at the LF, and
// the trailing CR is cut, so the result is "<a@b>". Without the header the result is empty.
std::string message_id(std::string_view message)
{
    std::size_t pos = 0;
    while (pos < message.size()) {
        std::size_t eol = message.find('\n', pos);
        if (eol == std::string_view::npos)
            eol = message.size();
        std::string_view line = message.substr(pos, eol - pos);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty())
            return {}; // end of the header section
        const std::size_t colon = line.find(':');
        if (line[0] != ' ' && line[0] != '\t' && colon == 10 && text::starts_with_icase(line, "message-id")) {
            std::size_t start = pos + colon + 1;
            while (start < message.size() && (message[start] == ' ' || message[start] == '\t'))
                ++start;
            // Continuation lines belong to the value with their line ends.
            std::size_t end = eol;
            // A following line that starts with space or tab continues the value, so end moves to
            // that line's LF.
            while (end + 1 < message.size() && (message[end + 1] == ' ' || message[end + 1] == '\t')) {
                end = message.find('\n', end + 1);
                if (end == std::string_view::npos)
                    end = message.size();
            }
            std::string_view value = start < end ? message.substr(start, end - start) : std::string_view();
            while (!value.empty() && (value.back() == '\r' || value.back() == '\n'))
                value.remove_suffix(1);
            return std::string(value);
        }
        pos = eol + 1;
    }
    return {};
}

std::string message_file_name(std::string_view message, std::uint32_t number)
{
    std::string id = message_id(message);
    const std::size_t first = id.find_first_not_of("<>");
    if (first == std::string::npos) {
        id.clear();
    } else {
        id.erase(id.find_last_not_of("<>") + 1);
        id.erase(0, first);
    }
    for (char& c : id) {
        if (c == '/' || c == '\\' || c == ':' || c == ' ')
            c = '_';
    }
    if (id.empty())
        id = std::to_string(number);
    return id + ".eml";
}

// Returns present without writing when the final name already exists, also when another writer
// claims it first.
Put put_message(const fs::path& account_dir, const std::string& file_name, std::string_view bytes)
{
    // A path is passed to the system as a C string, so a NUL byte would cut the name short.
    if (file_name.find('\0') != std::string::npos)
        throw std::runtime_error("cannot store a message whose name holds a NUL byte");
    const fs::path final_path = account_dir / file_name;
    if (exists(final_path, file_name))
        return Put::present;

    fs::path temp;
    int raw_fd = -1;
    // The lock tells remove_leftovers of another run that the file is still being written. That run may
    // remove the file between our open and our lock: then the file has no name any more, and we retry.
    for (int attempt = 0; raw_fd < 0; ++attempt) {
        temp = account_dir / temp_name();
        raw_fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (raw_fd < 0)
            fail(file_name, errno);
        struct stat st
        {
        };
        // A link count of zero means remove_leftovers unlinked the file before the lock was taken;
        // after three retries the open file is used anyway.
        if (::flock(raw_fd, LOCK_EX) == 0 && ::fstat(raw_fd, &st) == 0 && st.st_nlink == 0 && attempt < 3) {
            ::close(raw_fd);
            raw_fd = -1;
        }
    }
    File fd(raw_fd);
    try {
        for (std::string_view left = bytes; !left.empty();) {
            const ssize_t n = ::write(fd.get(), left.data(), left.size());
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                fail(file_name, errno);
            }
            left.remove_prefix(static_cast<std::size_t>(n));
        }
        // The bytes reach the disk before the file gets its final name, so that name never shows a
        // partial message.
        if (::fsync(fd.get()) != 0)
            fail(file_name, errno);
        if (!move_into_place(temp, final_path, file_name)) {
            ::unlink(temp.c_str());
            return Put::present;
        }
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
    return Put::stored;
}

void remove_leftovers(const fs::path& account_dir)
{
    std::error_code ec;
    for (fs::directory_iterator it(account_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() < TEMP_PREFIX.size() + TEMP_SUFFIX.size() || !name.starts_with(TEMP_PREFIX)
            || !name.ends_with(TEMP_SUFFIX))
            continue;
        // O_NOFOLLOW keeps a link with a temporary name from opening its target. The non-blocking
        // lock succeeds only when no writer holds the file; it is released when fd closes at the
        // end of the step.
        File fd(::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (fd.get() >= 0 && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0)
            ::unlink(it->path().c_str());
    }
}

} // namespace velloran::mail_store
