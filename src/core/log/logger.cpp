#include "core/log/logger.h"

#include "core/common/constants.h"
#include "core/common/fs_util.h"
#include "core/common/text_util.h"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/file.h>
#include <system_error>
#include <unistd.h>

namespace velloran::logger {

namespace {

constexpr std::size_t MAX_LINES = 500;
constexpr std::size_t KEEP_LINES = 300;

std::mutex& log_mutex()
{
    static std::mutex m;
    return m;
}

// The log is shared by every process of the user (the window's scheduled run and a cron run of the
// command line): writes with their rotation hold an exclusive lock on a file beside it, readers a shared
// one. The mutex keeps the threads of one process in line without a file open each.
class LogLock
{
public:
    explicit LogLock(int operation)
        : _guard(log_mutex())
    {
        const std::filesystem::path path = get_log_path().parent_path() / "velloran_log.lock";
        _fd = fs_util::Fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!_fd) {
            // Without a lock file (a read-only data folder) a reader still reads; a write would fail anyway.
            if (operation == LOCK_SH)
                return;
            fs_util::throw_errno("cannot open", path);
        }
        while (::flock(_fd.get(), operation) != 0)
            if (errno != EINTR)
                fs_util::throw_errno("cannot lock", path);
    }

private:
    std::lock_guard<std::mutex> _guard;
    fs_util::Fd _fd;
};

std::string read_file(const std::filesystem::path& path, bool& exists)
{
    std::ifstream in(path, std::ios::binary);
    exists = static_cast<bool>(in);
    if (!in)
        return {};
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad())
        throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
    return std::move(buf).str();
}

std::vector<std::string> read_lines_locked()
{
    bool exists = false;
    return text::split_lines(read_file(get_log_path(), exists));
}

void write_all(const std::filesystem::path& path, const std::string& data, std::ios::openmode mode)
{
    std::ofstream out(path, std::ios::binary | mode);
    out << data;
    out.close();
    if (!out)
        throw std::system_error(errno ? errno : EIO, std::generic_category(), "cannot write " + path.string());
}

void rotate_locked()
{
    const std::vector<std::string> lines = read_lines_locked();
    if (lines.size() <= MAX_LINES)
        return;
    const std::size_t cut = lines.size() - KEEP_LINES;
    std::string old_part, kept;
    for (std::size_t i = 0; i < lines.size(); ++i)
        (i < cut ? old_part : kept).append(lines[i]).append("\n");
    try {
        write_all(get_archive_path(), old_part, std::ios::app);
    } catch (const std::system_error&) {
        // The live log is cut regardless; losing the archive copy beats an ever-growing log.
    }
    // Replace the live log in one step so a crash never leaves it half-written.
    const std::filesystem::path live = get_log_path();
    std::filesystem::path tmp = live;
    tmp += ".tmp";
    write_all(tmp, kept, std::ios::trunc);
    std::filesystem::rename(tmp, live);
}

// The text before the first "]", without leading "[" and surrounding blanks.
std::string_view stamp_of(std::string_view line)
{
    const std::size_t end = line.find(']');
    std::string_view head = line.substr(0, end);
    while (!head.empty() && (head.front() == '[' || head.front() == ' ' || head.front() == '\t'))
        head.remove_prefix(1);
    return text::trim(head);
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// "DDDD-DD-DD_DD-DD" at the start of s.
bool starts_with_stamp(std::string_view s)
{
    static constexpr std::string_view shape = "DDDD-DD-DD_DD-DD";
    if (s.size() < shape.size())
        return false;
    for (std::size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == 'D' ? !is_digit(s[i]) : s[i] != shape[i])
            return false;
    return true;
}

} // namespace

bool has_tag(std::string_view line, std::string_view tag)
{
    const std::size_t end = line.find(']');
    return end != std::string_view::npos && line.substr(end + 1).starts_with(" [")
        && line.substr(end + 3).starts_with(tag) && line.substr(end + 3 + tag.size()).starts_with("]");
}

std::filesystem::path get_log_path()
{
    static const std::filesystem::path path = get_data_dir() / "velloran_log.txt";
    return path;
}

std::filesystem::path get_archive_path()
{
    return get_log_path().parent_path() / "velloran_log.archive.txt";
}

std::string format_timestamp(std::time_t when)
{
    return text::format_local(when, "%Y-%m-%d %H:%M:%S");
}

std::optional<std::time_t> parse_timestamp(std::string_view text)
{
    static constexpr std::string_view shape = "DDDD-DD-DD DD:DD:DD";
    if (text.size() != shape.size())
        return std::nullopt;
    for (std::size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == 'D' ? !is_digit(text[i]) : text[i] != shape[i])
            return std::nullopt;
    const auto num = [&](std::size_t at, std::size_t len) {
        int v = 0;
        for (std::size_t i = at; i < at + len; ++i)
            v = v * 10 + (text[i] - '0');
        return v;
    };
    std::tm tm {};
    tm.tm_year = num(0, 4) - 1900;
    tm.tm_mon = num(5, 2) - 1;
    tm.tm_mday = num(8, 2);
    tm.tm_hour = num(11, 2);
    tm.tm_min = num(14, 2);
    tm.tm_sec = num(17, 2);
    tm.tm_isdst = -1;
    if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60)
        return std::nullopt;
    return std::mktime(&tm);
}

void write(std::string_view message, std::string_view tag)
{
    // Names, server replies and error texts come from outside: one entry stays one line whatever they hold.
    std::string line;
    line.reserve(message.size() + 32);
    line.append("[").append(format_timestamp(std::time(nullptr))).append("] [").append(text::one_line(tag));
    line.append("] ").append(text::one_line(message)).append("\n");

    get_data_dir();
    LogLock lock(LOCK_EX);
    write_all(get_log_path(), line, std::ios::app);
    rotate_locked();
}

void try_write(std::string_view message, std::string_view tag) noexcept
{
    try {
        write(message, tag);
    } catch (...) {
        // The line is lost; the caller reports what happened in its own way.
    }
}

std::vector<std::string> read_last(std::size_t n)
{
    LogLock lock(LOCK_SH);
    std::vector<std::string> lines = read_lines_locked();
    if (lines.size() > n)
        lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
    for (auto& line : lines)
        line += '\n';
    return lines;
}

void clear()
{
    LogLock lock(LOCK_EX);
    std::error_code ec;
    std::filesystem::remove(get_log_path(), ec);
    if (ec)
        throw std::system_error(ec, "cannot delete " + get_log_path().string());
}

std::optional<std::string> last_backup_time()
{
    std::vector<std::string> lines;
    {
        LogLock lock(LOCK_SH);
        lines = read_lines_locked();
    }
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        if (has_tag(*it, "END"))
            return std::string(stamp_of(*it));
    return std::nullopt;
}

std::optional<std::string> project_of_name_part(std::string_view name_part)
{
    // An item is named project + "_" + stamp + suffix, and no suffix holds a stamp: the last stamp is the
    // item's own, and everything before it is the project name exactly, whatever it looks like.
    for (std::size_t i = name_part.size(); i-- > 0;)
        if (name_part[i] == '_' && starts_with_stamp(name_part.substr(i + 1)))
            return i == 0 ? std::nullopt : std::optional<std::string>(name_part.substr(0, i));
    return std::nullopt;
}

std::map<std::string, LastBackup> last_backup_details()
{
    std::vector<std::string> lines;
    {
        LogLock lock(LOCK_SH);
        lines = read_lines_locked();
    }
    std::map<std::string, LastBackup> result;
    for (const std::string& line : lines) {
        if (!has_tag(line, "OK"))
            continue;
        const auto when = parse_timestamp(stamp_of(line));
        if (!when)
            continue;
        const std::size_t arrow = line.rfind("->");
        const std::string_view name_part = text::trim(
            arrow == std::string::npos ? std::string_view(line) : std::string_view(line).substr(arrow + 2));
        const auto project = project_of_name_part(name_part);
        if (!project)
            continue;
        // "YYYY-MM-DD_HH-MM" follows the project name and its "_".
        std::string started(name_part.substr(project->size() + 1, 16));
        started[10] = ' ';
        started[13] = ':';
        const LastBackup entry { *when, parse_timestamp(started + ":00").value_or(*when) };
        const std::string key = text::to_lower(*project);
        auto [it, inserted] = result.emplace(key, entry);
        if (!inserted && *when > it->second.time)
            it->second = entry;
    }
    return result;
}

std::map<std::string, std::time_t> last_backup_per_project()
{
    std::map<std::string, std::time_t> result;
    for (const auto& [key, entry] : last_backup_details())
        result.emplace(key, entry.time);
    return result;
}

} // namespace velloran::logger
