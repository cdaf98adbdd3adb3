#include "core/files/backup_engine.h"

#include "core/common/fs_util.h"
#include "core/common/text_util.h"
#include "core/files/parallel_deflate.h"
#include "core/files/zip_archive.h"
#include "core/files/file_list.h"
#include "core/files/restore_engine.h"
#include "core/log/logger.h"
#include "platform/cpu.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <future>
#include <limits>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <system_error>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <zip.h>

namespace fs = std::filesystem;

namespace velloran::backup_engine {

struct FoundFile
{
    std::string full; // full path
    std::string rel; // below the project folder, "/" between components
    file_list::Entry entry;
    struct timespec changed; // status-change time
};

struct ProjectTree
{
    std::vector<FoundFile> files; // in listing order
    std::vector<std::pair<std::string, std::string>> unreadable; // (full, rel)
};

namespace {

constexpr std::uint64_t MIB = 1'048'576;
constexpr std::size_t READ_CHUNK = 256 * 1024;

// A path for a log line: control characters (a line break would start a line of its own) become "?".
std::string printable(std::string text)
{
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return text;
}

// The first entries of a long list and how many more there are, so that one log line stays readable.
std::string first_few(const std::vector<std::string>& items)
{
    constexpr std::size_t SHOWN = 5;
    std::string text;
    for (std::size_t i = 0; i < items.size() && i < SHOWN; ++i)
        text += (i ? "; " : "") + items[i];
    if (items.size() > SHOWN)
        text += "; … and " + std::to_string(items.size() - SHOWN) + " more";
    return printable(text);
}

// ---- exclude patterns -------------------------------------------------------------------------

std::u32string fold(std::string_view text)
{
    std::u32string s = text::to_utf32(text::to_lower(text));
    for (char32_t& c : s)
        if (c == U'\\')
            c = U'/';
    return s;
}

// A bracket set at p[at] ("[" ... "]"); false when it is not closed (then "[" is an ordinary character).
bool match_set(const std::u32string& p, std::size_t at, char32_t c, std::size_t& end, bool& matched)
{
    std::size_t i = at + 1;
    const bool negate = i < p.size() && p[i] == U'!';
    if (negate)
        ++i;
    const std::size_t first = i;
    matched = false;
    for (; i < p.size(); ++i) {
        if (p[i] == U']' && i > first)
            break;
        if (i + 2 < p.size() && p[i + 1] == U'-' && p[i + 2] != U']') {
            matched |= p[i] <= c && c <= p[i + 2];
            i += 2;
        } else {
            matched |= p[i] == c;
        }
    }
    if (i >= p.size())
        return false;
    end = i + 1;
    matched = matched != negate;
    return true;
}

// Whole-text shell wildcard match: "*" any run (across "/" too), "?" one character, [set], [!set].
bool wildcard_match(const std::u32string& p, const std::u32string& s)
{
    std::size_t pi = 0, si = 0, star = std::u32string::npos, mark = 0;
    while (si < s.size()) {
        if (pi < p.size()) {
            if (p[pi] == U'*') {
                star = pi++;
                mark = si;
                continue;
            }
            std::size_t end = 0;
            bool matched = false;
            if (p[pi] == U'[' && match_set(p, pi, s[si], end, matched)) {
                if (matched) {
                    pi = end;
                    ++si;
                    continue;
                }
            } else if (p[pi] == U'?' || p[pi] == s[si]) {
                ++pi;
                ++si;
                continue;
            }
        }
        if (star == std::u32string::npos)
            return false;
        pi = star + 1;
        si = ++mark;
    }
    while (pi < p.size() && p[pi] == U'*')
        ++pi;
    return pi == p.size();
}

std::vector<std::string> clean_patterns(const std::vector<std::string>& patterns)
{
    std::vector<std::string> out;
    for (const std::string& p : patterns)
        if (const std::string_view t = text::trim(p); !t.empty())
            out.emplace_back(t);
    return out;
}

class Excluder
{
public:
    explicit Excluder(const std::vector<std::string>& patterns)
    {
        for (const std::string& p : clean_patterns(patterns))
            _patterns.push_back(fold(p));
    }

    // rel: the path below the project folder with "/" between components.
    bool excluded(std::string_view rel) const
    {
        if (_patterns.empty())
            return false;
        const std::u32string path = fold(rel);
        std::vector<std::u32string> parts;
        std::size_t start = 0;
        for (std::size_t i = 0; i <= path.size(); ++i)
            if (i == path.size() || path[i] == U'/') {
                parts.push_back(path.substr(start, i - start));
                start = i + 1;
            }
        for (const std::u32string& p : _patterns) {
            if (wildcard_match(p, path))
                return true;
            for (const std::u32string& part : parts)
                if (wildcard_match(p, part))
                    return true;
        }
        return false;
    }

private:
    std::vector<std::u32string> _patterns;
};

// ---- file enumeration ---------------------------------------------------------------------------

struct SourceFile
{
    std::string path; // full path
    std::string rel; // below the project folder, "/" between components
    file_list::Entry entry;
};

bool denied(int err)
{
    return err == EACCES || err == EPERM;
}

// Whether the file exists but this user may not read it.
bool unreadable_file(const std::string& path)
{
    return ::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) != 0 && denied(errno);
}

// Calls on_file(full, rel, status) for every regular file below dir, in listing order. Links to files count as
// files; links to folders are not entered. A folder that cannot be listed, or an entry whose type cannot
// be read, goes to on_unreadable(full, rel) and is passed over (unless it has just gone).
template <typename OnFile, typename OnUnreadable>
void walk(const std::string& dir, const std::string& rel_prefix, OnFile&& on_file, OnUnreadable&& on_unreadable)
{
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        if (errno != ENOENT)
            on_unreadable(dir, rel_prefix);
        return;
    }
    while (const dirent* de = ::readdir(d)) {
        const char* name = de->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        std::string full = dir + "/" + name;
        std::string rel = rel_prefix.empty() ? std::string(name) : rel_prefix + "/" + name;
        unsigned char type = de->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st
            {
            };
            if (::lstat(full.c_str(), &st) != 0) {
                if (errno != ENOENT)
                    on_unreadable(full, rel);
                continue;
            }
            type = S_ISLNK(st.st_mode) ? DT_LNK
                : S_ISDIR(st.st_mode)  ? DT_DIR
                : S_ISREG(st.st_mode)  ? DT_REG
                                       : DT_UNKNOWN;
        }
        if (type == DT_LNK || type == DT_REG) {
            // Relative to the open folder: no walk down the whole path for each file.
            struct stat st
            {
            };
            if (::fstatat(::dirfd(d), name, &st, 0) == 0 && S_ISREG(st.st_mode))
                on_file(std::move(full), std::move(rel), st);
        } else if (type == DT_DIR) {
            walk(full, rel, on_file, on_unreadable);
        }
    }
    ::closedir(d);
}

struct Selection
{
    std::vector<SourceFile> files;
    std::vector<std::string> unreadable; // full paths of what is not excluded and could not be read
    file_list::FileList list; // every readable file, chosen or not
};

bool after(const struct timespec& t, std::time_t since)
{
    return t.tv_sec > since || (t.tv_sec == since && t.tv_nsec > 0);
}

// Whether the previous list has the file as it is now. Besides new paths this catches what a file
// system without trustworthy status times hides: an older file copied over it, a changed mode.
bool listed_as(const file_list::FileList& list, const std::string& rel, const file_list::Entry& now)
{
    const auto it = list.find(rel);
    return it != list.end() && it->second.size == now.size && it->second.mtime == now.mtime
        && it->second.mtime_nsec == now.mtime_nsec && it->second.mode == now.mode;
}

// What an incremental run takes: files modified or changed in status (renamed, moved in, copied with
// their old times, unpacked, chmod) strictly after `since`, and files the previous item's list lacks
// or lists otherwise.
struct Since
{
    std::time_t time;
    std::optional<file_list::FileList> previous;
};

// Everything below src: files with their status, and what could not be read.
template <typename OnFound, typename OnUnreadable>
void find_files(const fs::path& src, OnFound&& on_found, OnUnreadable&& on_unreadable)
{
    walk(
        src.string(), "",
        [&](std::string full, std::string rel, const struct stat& st) {
            on_found(FoundFile { std::move(full), std::move(rel), file_list::entry_of(st), st.st_ctim });
        },
        on_unreadable);
}

// Every file, or with `since` the files an incremental run takes; from `found` when the tree was
// walked already.
Selection collect(const fs::path& src, const Excluder& excluder, const std::optional<Since>& since,
    ProjectTree* found = nullptr)
{
    Selection selection;
    const auto on_unreadable = [&](const std::string& full, const std::string& rel) {
        if (rel.empty() || !excluder.excluded(rel))
            selection.unreadable.push_back(full);
    };
    const auto on_found = [&](FoundFile&& file) {
        if (excluder.excluded(file.rel))
            return;
        const struct timespec modified { file.entry.mtime, file.entry.mtime_nsec };
        // A file left alone since the last run could be read then: its mode and owner are as they were.
        const bool take = !since || after(modified, since->time) || after(file.changed, since->time)
            || (since->previous && !listed_as(*since->previous, file.rel, file.entry));
        if (take && unreadable_file(file.full)) {
            selection.unreadable.push_back(std::move(file.full));
            return;
        }
        selection.list.emplace(file.rel, file.entry);
        if (take)
            selection.files.push_back({ std::move(file.full), std::move(file.rel), file.entry });
    };
    if (!found) {
        find_files(src, on_found, on_unreadable);
        return selection;
    }
    for (FoundFile& file : found->files)
        on_found(std::move(file));
    for (const auto& [full, rel] : found->unreadable)
        on_unreadable(full, rel);
    return selection;
}

// The list of the project's newest item in the target; an empty list when it is damaged, so that every
// file counts as new; nothing when the item has no list or there is no item.
std::optional<file_list::FileList> previous_list(const fs::path& target, const std::string& name)
{
    const auto items = restore_engine::project_items(target, name);
    if (items.empty())
        return std::nullopt;
    try {
        return file_list::read(items.back());
    } catch (const std::exception&) {
        return file_list::FileList {};
    }
}

std::vector<fs::path> paths_of(const std::vector<SourceFile>& files)
{
    std::vector<fs::path> out;
    out.reserve(files.size());
    for (const SourceFile& f : files)
        out.emplace_back(f.path);
    return out;
}

// ---- the work folder in the target ------------------------------------------------------------

// A folder in the target, locked while this run lives, that items are written into before they are
// renamed into place. Folders of earlier runs whose lock is free are leftovers and are removed.
class WorkArea
{
public:
    explicit WorkArea(const fs::path& target)
    {
        fs_util::remove_stale_temps(target);
        std::tie(_lock, _dir) = fs_util::create_locked_temp_dir(target);
    }
    ~WorkArea()
    {
        std::error_code ec;
        fs::remove_all(_dir, ec);
    }
    WorkArea(const WorkArea&) = delete;
    WorkArea& operator=(const WorkArea&) = delete;

    const fs::path& path() const { return _dir; }

private:
    fs_util::Fd _lock;
    fs::path _dir;
};

// ---- ZIP writing ------------------------------------------------------------------------------

struct ZipWrite
{
    const CancelFlag* cancel = nullptr;
    bool cancelled = false;
    std::string failure; // the first source failure, with its path
    parallel_deflate::Pipeline* deflated = nullptr; // members compressed ahead on workers, else by libzip
};

// A libzip source over one file. Without a pipeline libzip opens the file when it reaches it during
// zip_close and compresses it; with one the source hands over the file's Deflate stream, which libzip
// writes as it is. Opening is where the cancel flag is looked at "before each file".
struct FileSource
{
    ZipWrite* write;
    std::size_t index;
    std::string path;
    fs_util::Fd fd;
    zip_error_t error {};
    std::optional<struct stat> info;

    zip_int64_t fail(int zip_code, int sys_err, const std::string& text)
    {
        zip_error_set(&error, zip_code, sys_err);
        if (write->failure.empty())
            write->failure = text;
        return -1;
    }

    bool cancelled()
    {
        if (!is_cancelled(*write->cancel))
            return false;
        write->cancelled = true;
        zip_error_set(&error, ZIP_ER_CANCELLED, 0);
        return true;
    }

    const struct stat* stat_file()
    {
        struct stat sb
        {
        };
        if (!info && ::stat(path.c_str(), &sb) == 0)
            info = sb;
        return info ? &*info : nullptr;
    }

    zip_int64_t read(void* data, zip_uint64_t len)
    {
        if (write->deflated) {
            if (cancelled())
                return -1;
            try {
                return static_cast<zip_int64_t>(write->deflated->read(index, static_cast<unsigned char*>(data), len));
            } catch (const std::exception& e) {
                return fail(ZIP_ER_READ, 0, e.what());
            }
        }
        for (;;) {
            const ssize_t n = ::read(fd.get(), data, len);
            if (n >= 0)
                return n;
            if (errno != EINTR)
                return fail(ZIP_ER_READ, errno, "cannot read " + path + ": " + std::strerror(errno));
        }
    }

    // Before the data: size and time, and for a stream compressed ahead its method; after it, what
    // the stream held. libzip writes ZIP64 fields when the first answer says the member may need them.
    void fill_stat(zip_stat_t& st, const struct stat& sb) const
    {
        zip_stat_init(&st);
        st.valid = ZIP_STAT_SIZE | ZIP_STAT_MTIME;
        st.size = static_cast<zip_uint64_t>(sb.st_size);
        st.mtime = sb.st_mtim.tv_sec;
        if (!write->deflated)
            return;
        st.valid |= ZIP_STAT_COMP_METHOD;
        st.comp_method = ZIP_CM_DEFLATE;
        if (write->deflated->done(index)) {
            const parallel_deflate::FileSum sum = write->deflated->sum(index);
            st.valid |= ZIP_STAT_CRC | ZIP_STAT_COMP_SIZE;
            st.size = sum.size;
            st.crc = sum.crc;
            st.comp_size = sum.compressed;
        } else if (parallel_deflate::max_compressed(st.size) > 0xFFFFFFFFu) {
            st.valid &= ~ZIP_STAT_SIZE;
        }
    }
};

zip_int64_t file_source_callback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd)
{
    auto* src = static_cast<FileSource*>(user);
    switch (cmd) {
    case ZIP_SOURCE_OPEN:
        if (src->cancelled())
            return -1;
        if (src->write->deflated)
            return 0;
        src->fd = fs_util::Fd(::open(src->path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (!src->fd)
            return src->fail(ZIP_ER_OPEN, errno, "cannot open " + src->path + ": " + std::strerror(errno));
        ::posix_fadvise(src->fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        return 0;
    case ZIP_SOURCE_READ:
        return src->read(data, len);
    case ZIP_SOURCE_CLOSE:
        src->fd = fs_util::Fd();
        return 0;
    case ZIP_SOURCE_STAT: {
        auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &src->error);
        if (!st)
            return -1;
        const struct stat* sb = src->stat_file();
        if (!sb)
            return src->fail(ZIP_ER_READ, errno, "cannot read " + src->path + ": " + std::strerror(errno));
        src->fill_stat(*st, *sb);
        return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_GET_FILE_ATTRIBUTES: {
        auto* attributes = ZIP_SOURCE_GET_ARGS(zip_file_attributes_t, data, len, &src->error);
        if (!attributes)
            return -1;
        if (const struct stat* sb = src->stat_file()) {
            attributes->valid |= ZIP_FILE_ATTRIBUTES_HOST_SYSTEM | ZIP_FILE_ATTRIBUTES_EXTERNAL_FILE_ATTRIBUTES;
            attributes->host_system = ZIP_OPSYS_UNIX;
            attributes->external_file_attributes = static_cast<zip_uint32_t>(sb->st_mode & 0xFFFF) << 16;
        }
        return sizeof(zip_file_attributes_t);
    }
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&src->error, data, len);
    case ZIP_SOURCE_FREE:
        zip_error_fini(&src->error);
        delete src;
        return 0;
    case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SUPPORTS, ZIP_SOURCE_GET_FILE_ATTRIBUTES, -1);
    default:
        zip_error_set(&src->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
}

// The member's time as unzip and the restore read it back: the DOS field holds local time to two seconds
// from 1980 to 2107 (libzip fills it in from the source's stat), the extended-timestamp field ("UT") the
// exact time in UTC from 1901 to 2038. A time beyond 2107 is clamped there instead of wrapping.
void set_member_time(zip_t* za, zip_uint64_t idx, const std::string& path)
{
    struct stat sb
    {
    };
    if (::stat(path.c_str(), &sb) != 0)
        return; // the source reports it when the file is read
    const std::time_t mtime = sb.st_mtim.tv_sec;
    if (mtime >= INT32_MIN && mtime <= INT32_MAX) {
        const auto t = static_cast<std::uint32_t>(static_cast<std::int32_t>(mtime));
        const zip_uint8_t ut[5] = { 1, static_cast<zip_uint8_t>(t), static_cast<zip_uint8_t>(t >> 8),
            static_cast<zip_uint8_t>(t >> 16), static_cast<zip_uint8_t>(t >> 24) };
        if (zip_file_extra_field_set(za, idx, 0x5455, ZIP_EXTRA_FIELD_NEW, ut, sizeof ut, ZIP_FL_LOCAL | ZIP_FL_CENTRAL)
            != 0)
            throw std::runtime_error(zip_strerror(za));
    }
    static const std::time_t dos_max = [] {
        std::tm last {};
        last.tm_year = 2107 - 1900;
        last.tm_mon = 11;
        last.tm_mday = 31;
        last.tm_hour = 23;
        last.tm_min = 59;
        last.tm_sec = 58;
        last.tm_isdst = -1;
        return std::mktime(&last);
    }();
    if (mtime > dos_max && zip_file_set_mtime(za, idx, dos_max, 0) != 0)
        throw std::runtime_error(zip_strerror(za));
}

enum class ZipOutcome { written, cancelled };

// The file list goes in last, stored (it is gzip already), under its reserved top-level name.
void add_file_list(zip_t* za, const std::string& list)
{
    zip_source_t* src = zip_source_buffer(za, list.data(), list.size(), 0);
    if (!src)
        throw std::runtime_error(zip_strerror(za));
    const zip_int64_t idx = zip_file_add(za, std::string(file_list::RESERVED_NAME).c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
        zip_source_free(src);
        throw std::runtime_error(zip_strerror(za));
    }
    if (zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0) != 0)
        throw std::runtime_error(zip_strerror(za));
}

// Writes the archive; throws with the failing file's text on any failure. With more than one job the
// members are compressed ahead on that many workers while libzip writes them in order. list: the encoded
// file list, which must outlive the call.
ZipOutcome write_zip(const fs::path& archive, const std::string& project, const std::vector<SourceFile>& files,
    const std::string& list, int level, int jobs, const CancelFlag& cancel)
{
    int err = 0;
    zip_t* za = zip_open(archive.c_str(), ZIP_CREATE | ZIP_EXCL, &err);
    if (!za)
        throw std::runtime_error("cannot create " + archive.string() + ": " + zip_archive::error_text(err));
    ZipWrite state;
    state.cancel = &cancel;
    std::optional<parallel_deflate::Pipeline> pipeline;
    try {
        if (jobs > 1 && level > 0) {
            std::vector<std::string> paths;
            paths.reserve(files.size());
            for (const SourceFile& file : files)
                paths.push_back(file.path);
            state.deflated = &pipeline.emplace(std::move(paths), level, jobs);
        }
        for (std::size_t i = 0; i < files.size(); ++i) {
            const SourceFile& file = files[i];
            auto* ctx = new FileSource { &state, i, file.path, {}, {}, {} };
            zip_error_init(&ctx->error);
            zip_source_t* src = zip_source_function(za, file_source_callback, ctx);
            if (!src) {
                zip_error_fini(&ctx->error);
                delete ctx;
                throw std::runtime_error(zip_strerror(za));
            }
            const std::string member = project + "/" + file.rel;
            const zip_int64_t idx = zip_file_add(za, member.c_str(), src, ZIP_FL_ENC_UTF_8);
            if (idx < 0) {
                zip_source_free(src);
                throw std::runtime_error(member + ": " + zip_strerror(za));
            }
            set_member_time(za, static_cast<zip_uint64_t>(idx), file.path);
            // Level 0 stores the data: libzip reads a Deflate level of 0 as "default".
            if (zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), level == 0 ? ZIP_CM_STORE : ZIP_CM_DEFLATE,
                    static_cast<zip_uint32_t>(level))
                != 0)
                throw std::runtime_error(zip_strerror(za));
        }
        add_file_list(za, list);
        if (zip_close(za) != 0) {
            if (state.cancelled)
                throw ZipOutcome::cancelled;
            throw std::runtime_error(state.failure.empty() ? zip_strerror(za) : state.failure);
        }
    } catch (ZipOutcome outcome) {
        zip_discard(za);
        return outcome;
    } catch (...) {
        zip_discard(za);
        throw;
    }
    return ZipOutcome::written;
}

// Threads for the CRC test of an archive of `members` members: every thread holds its own copy of the
// archive's directory (a few hundred bytes a member), so many members leave fewer threads.
int test_jobs(int workers, std::size_t members)
{
    constexpr std::size_t HANDLES_BUDGET = 32 * 1024 * 1024;
    constexpr std::size_t BYTES_PER_MEMBER = 512;
    const std::size_t extra = HANDLES_BUDGET / (std::max<std::size_t>(members, 1) * BYTES_PER_MEMBER);
    return static_cast<int>(
        std::clamp<std::size_t>(std::min(extra + 1, members), 1, static_cast<std::size_t>(workers)));
}

// Whether member i reads in full and matches its CRC-32.
bool member_reads(zip_t* za, zip_int64_t i, std::vector<char>& buf)
{
    zip_file_t* zf = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    zip_int64_t n = zf ? 1 : -1;
    while (n > 0)
        n = zip_fread(zf, buf.data(), buf.size());
    if (zf && zip_fclose(zf) != 0)
        n = -1;
    return n == 0;
}

// ---- folder copies ----------------------------------------------------------------------------

struct TreeCopy
{
    std::set<std::pair<dev_t, ino_t>> ancestors; // the folders being copied, to stop at link loops
    std::vector<std::string> failures; // what makes the item unusable
    std::vector<std::string> unreadable; // what this user may not read: left out of an item that stays
};

// Recursive copy following links; failures are gathered and the copy goes on.
void copy_tree(const std::string& src, const std::string& dst, TreeCopy& copy)
{
    auto& ancestors = copy.ancestors;
    auto& failures = copy.failures;
    struct stat dir_st
    {
    };
    if (::stat(src.c_str(), &dir_st) != 0) {
        if (denied(errno))
            copy.unreadable.push_back(src);
        else
            failures.push_back("cannot read " + src + ": " + std::strerror(errno));
        return;
    }
    if (!ancestors.insert({ dir_st.st_dev, dir_st.st_ino }).second) {
        failures.push_back("link loop at " + src);
        return;
    }
    if (::mkdir(dst.c_str(), 0700) != 0) {
        failures.push_back("cannot create " + dst + ": " + std::strerror(errno));
        ancestors.erase({ dir_st.st_dev, dir_st.st_ino });
        return;
    }
    if (DIR* d = ::opendir(src.c_str())) {
        while (const dirent* de = ::readdir(d)) {
            if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0)
                continue;
            const std::string from = src + "/" + de->d_name;
            const std::string to = dst + "/" + de->d_name;
            struct stat st
            {
            };
            if (::stat(from.c_str(), &st) != 0) {
                // A dangling link has nothing to copy; the ZIP form leaves it out as well.
                const int err = errno;
                if (denied(err))
                    copy.unreadable.push_back(from);
                else if (::lstat(from.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
                    failures.push_back("cannot read " + from + ": " + std::strerror(err));
            } else if (S_ISDIR(st.st_mode)) {
                copy_tree(from, to, copy);
            } else if (S_ISREG(st.st_mode) && unreadable_file(from)) {
                copy.unreadable.push_back(from);
            } else if (S_ISREG(st.st_mode)) {
                try {
                    fs_util::copy_file_with_times(from, to);
                } catch (const std::system_error& e) {
                    failures.push_back(e.what());
                }
            }
        }
        ::closedir(d);
    } else if (denied(errno)) {
        copy.unreadable.push_back(src);
    } else {
        failures.push_back("cannot list " + src + ": " + std::strerror(errno));
    }
    const struct timespec times[2] = { dir_st.st_atim, dir_st.st_mtim };
    ::chmod(dst.c_str(), dir_st.st_mode & 07777);
    ::utimensat(AT_FDCWD, dst.c_str(), times, 0);
    ancestors.erase({ dir_st.st_dev, dir_st.st_ino });
}

// Copies what can be read; returns what could not. Throws when anything else failed.
std::vector<std::string> copy_whole_tree(const fs::path& src, const fs::path& dst)
{
    TreeCopy copy;
    copy_tree(src.string(), dst.string(), copy);
    if (!copy.failures.empty())
        throw std::runtime_error(std::to_string(copy.failures.size()) + " file(s) failed: " + first_few(copy.failures));
    return std::move(copy.unreadable);
}

void copy_selected(const std::vector<SourceFile>& files, const fs::path& dst)
{
    fs::create_directory(dst);
    for (const SourceFile& file : files) {
        const fs::path to = dst / fs::path(file.rel);
        fs::create_directories(to.parent_path());
        fs_util::copy_file_with_times(file.path, to);
    }
}

// Flushes everything written below the item (one call for the whole file system) before its rename.
void flush_file_system(const fs::path& path)
{
    const fs_util::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd || ::syncfs(fd.get()) != 0)
        fs_util::throw_errno("cannot flush", path);
}

// ---- one run ----------------------------------------------------------------------------------

// The project's folder as an absolute, normalised path: "." and ".." name the folder they stand for.
fs::path resolve_project(const std::string& project)
{
    std::error_code ec;
    fs::path p = fs::absolute(project, ec).lexically_normal();
    if (ec)
        p = fs::path(project).lexically_normal();
    while (!p.empty() && !p.has_filename() && p.has_relative_path())
        p = p.parent_path();
    return p;
}

// Whether the folder name makes an item name that is read back as the same project and a log line that
// stays one line.
bool fits_item_name(const std::string& name, const std::string& item_name)
{
    if (name.empty() || name == "." || name == "..")
        return false;
    for (const unsigned char c : name)
        if (c < 0x20 || c == 0x7f)
            return false;
    const auto info = restore_engine::parse_archive_info(item_name);
    return info && info->project == name;
}

std::string join(const std::vector<std::string>& items, const char* sep)
{
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i)
        out += (i ? sep : "") + items[i];
    return out;
}

std::string stamp_of(std::time_t when)
{
    return text::format_local(when, "%Y-%m-%d_%H-%M");
}

// Deletes the archive-named items whose stamp lies before the cutoff, except the items this run wrote.
// Each item is first moved into the run's locked work folder, so that a deletion that fails half-way
// never leaves a partial item under a name that restores trust.
void apply_retention(
    const fs::path& target, const fs::path& work, int keep_days, std::time_t now, const std::set<std::string>& written)
{
    const std::time_t cutoff = now - static_cast<std::time_t>(keep_days) * 24 * 3600;
    std::vector<std::string> old;
    for (const auto& entry : fs::directory_iterator(target)) {
        const std::string name = entry.path().filename().string();
        const auto made = stamp_time(name);
        if (made && *made < cutoff && !written.contains(name))
            old.push_back(name);
    }
    for (const std::string& name : old) {
        try {
            fs_util::rename_no_replace(target / name, work / name);
            fs::remove_all(work / name);
            logger::write("Old backup deleted: " + name, "DEL");
        } catch (const std::system_error& e) {
            logger::write("Old backup could not be deleted: " + name + " — " + e.code().message(), "WARN");
        }
    }
}

} // namespace

ProjectScan::ProjectScan(const std::vector<std::string>& projects)
{
    for (const std::string& project : projects) {
        auto tree = std::make_unique<ProjectTree>();
        find_files(
            resolve_project(project), [&](FoundFile&& file) { tree->files.push_back(std::move(file)); },
            [&](const std::string& full, const std::string& rel) { tree->unreadable.emplace_back(full, rel); });
        _trees.emplace_back(project, std::move(tree));
    }
}

ProjectScan::~ProjectScan() = default;
ProjectScan::ProjectScan(ProjectScan&&) noexcept = default;
ProjectScan& ProjectScan::operator=(ProjectScan&&) noexcept = default;

std::uint64_t ProjectScan::total_size() const
{
    std::uint64_t total = 0;
    for (const auto& [project, tree] : _trees)
        if (tree)
            for (const FoundFile& file : tree->files)
                total += file.entry.size;
    return total;
}

std::unique_ptr<ProjectTree> ProjectScan::take(const std::string& project)
{
    for (auto& [name, tree] : _trees)
        if (name == project && tree)
            return std::move(tree);
    return nullptr;
}

std::pair<bool, std::string> check_disk_space(const std::string& target_dir, const std::vector<std::string>& projects)
{
    return check_disk_space(target_dir, ProjectScan(projects));
}

std::pair<bool, std::string> check_disk_space(const std::string& target_dir, const ProjectScan& scan)
{
    try {
        fs::create_directories(target_dir);
        struct statvfs vfs
        {
        };
        if (::statvfs(target_dir.c_str(), &vfs) != 0)
            fs_util::throw_errno("cannot read the free space of", target_dir);
        const std::uint64_t free = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
        const std::uint64_t needed = scan.total_size() + _MIN_FREE_BYTES;
        if (free < needed)
            return { false,
                "Not enough disk space. Available: " + std::to_string(free / MIB) + " MB, Required: ~"
                    + std::to_string(needed / MIB) + " MB." };
        return { true, "" };
    } catch (const std::exception& e) {
        return { false, std::string("Disk check failed: ") + e.what() };
    }
}

BackupResult run(const std::vector<std::string>& projects, const std::string& target_dir, const std::string& strategy,
    bool use_zip, int zip_level, int keep_days, const ProgressFn& on_progress, const CancelFlag& cancel_event,
    const std::vector<std::string>& exclude, std::optional<std::time_t> now, int zip_jobs, ProjectScan* scan)
{
    const std::vector<std::string> patterns = clean_patterns(exclude);
    const Excluder excluder(patterns);
    const fs::path target(target_dir);
    fs::create_directories(target);
    const std::time_t started = now.value_or(std::time(nullptr));
    const std::string stamp = stamp_of(started);
    const bool incremental = strategy == "incremental";
    const int level = std::clamp(zip_level, 0, 9);
    const int workers = std::clamp(zip_jobs > 0 ? zip_jobs : cpu::usable_cores(), 1, MAX_ZIP_JOBS);
    const auto last_backups = logger::last_backup_details();
    const WorkArea work(target);
    const auto progress = [&](const std::string& text) {
        if (on_progress)
            on_progress(text);
    };

    if (!patterns.empty())
        logger::write("Exclude patterns: " + join(patterns, ", "), "INFO");
    logger::write(std::string("===== Backup started [") + (incremental ? "INC" : "FULL") + "]["
            + (use_zip ? "ZIP" : "COPY") + "] — " + std::to_string(projects.size()) + " project(s) =====",
        "START");

    BackupResult result;
    std::set<std::string> written;
    for (const std::string& project : projects) {
        if (is_cancelled(cancel_event)) {
            logger::write("Backup cancelled by user.", "WARN");
            break;
        }
        const fs::path source = resolve_project(project);
        const std::string name = source.filename().string();
        std::error_code ec;
        if (!fs::is_directory(source, ec)) {
            logger::write("NOT FOUND: " + project, "WARN");
            ++result.errors;
            result.details.push_back("❌ " + name + " — not found");
            continue;
        }
        if (!fits_item_name(name, name + "_" + stamp)) {
            const std::string error = "its folder name cannot name a backup item";
            logger::write("ERROR: " + printable(project) + " — " + error, "ERR");
            ++result.errors;
            result.details.push_back("❌ " + printable(name) + " — " + error);
            continue;
        }
        progress("Backing up: " + name + "…");
        // Whatever this user may not read is left out of an item that still holds everything else; the
        // project counts as failed and gets no OK line, so that the log never takes it as backed up.
        const auto report_unreadable = [&](const std::vector<std::string>& unreadable, const std::string& item) {
            const std::string error = std::to_string(unreadable.size()) + " unreadable file(s) or folder(s) left out"
                + (item.empty() ? "" : " of " + item);
            logger::write("Could not read: " + first_few(unreadable), "WARN");
            logger::write("ERROR: " + project + " — " + error, "ERR");
            ++result.errors;
            result.details.push_back("❌ " + name + " — " + error);
        };

        const std::unique_ptr<ProjectTree> found = scan ? scan->take(project) : nullptr;
        std::string suffix;
        Selection selection;
        const std::vector<SourceFile>& files = selection.files;
        const bool whole_tree = !use_zip && !incremental && patterns.empty();
        if (incremental) {
            const auto last = last_backups.find(text::to_lower(name));
            if (last != last_backups.end()) {
                // From the start of the last run rather than the moment it logged its item: a file saved
                // while that run was under way may be missing from its item although it is older than
                // the line.
                selection = collect(source, excluder,
                    Since { std::min(last->second.time, last->second.run_started), previous_list(target, name) },
                    found.get());
                if (files.empty() && !selection.unreadable.empty()) {
                    report_unreadable(selection.unreadable, "");
                    continue;
                }
                if (files.empty()) {
                    logger::write("SKIP (no changes) -> " + name, "OK");
                    ++result.skipped;
                    result.details.push_back("⏭ " + name + " — no changes");
                    progress("No changes: " + name);
                    continue;
                }
                suffix = "_inc";
                result.details.push_back("__inc_hint__");
                logger::write("Incremental: " + std::to_string(files.size()) + " changed file(s) in " + name, "INFO");
            } else {
                logger::write("Incremental: first backup (full) for " + name, "INFO");
                selection = collect(source, excluder, std::nullopt, found.get());
            }
        } else {
            selection = collect(source, excluder, std::nullopt, found.get());
        }

        const std::string item_name = name + "_" + stamp + suffix + (use_zip ? ".zip" : "");
        const fs::path final_path = target / item_name;
        const fs::path work_path = work.path() / item_name;
        std::optional<std::string> bad_member;
        bool cancelled = false;
        try {
            if (fs::exists(fs::symlink_status(final_path)))
                throw std::runtime_error("a backup item named " + item_name + " already exists in the target");
            const std::string list = file_list::encode(selection.list);
            if (use_zip) {
                cancelled = write_zip(work_path, name, files, list, level, workers, cancel_event) == ZipOutcome::cancelled;
                if (!cancelled) {
                    // The archive goes to the disk while it is read back.
                    auto synced = std::async(std::launch::async, [&] { fs_util::sync_path(work_path); });
                    bad_member = _test_zip(work_path, test_jobs(workers, files.size()));
                    synced.get();
                }
            } else {
                if (whole_tree)
                    selection.unreadable = copy_whole_tree(source, work_path);
                else
                    copy_selected(files, work_path);
                file_list::write_to_folder(work_path, list);
                flush_file_system(work_path);
            }
            if (!cancelled && !bad_member) {
                fs_util::rename_no_replace(work_path, final_path);
                fs_util::sync_path(target);
            }
        } catch (const std::exception& e) {
            fs::remove_all(work_path, ec);
            logger::write("ERROR: " + project + " — " + e.what(), "ERR");
            ++result.errors;
            result.details.push_back("❌ " + name + " — " + e.what());
            continue;
        }
        if (cancelled) {
            logger::write("Backup cancelled by user.", "WARN");
            break;
        }
        if (bad_member) {
            fs::remove_all(work_path, ec);
            logger::write("ZIP CORRUPT: " + item_name + " — bad file: " + *bad_member, "ERR");
            ++result.errors;
            result.details.push_back("❌ " + name + " — ZIP corrupt (" + *bad_member + ")");
            continue;
        }
        written.insert(item_name);
        if (!selection.unreadable.empty()) {
            report_unreadable(selection.unreadable, item_name);
            continue;
        }
        logger::write((use_zip ? "OK (ZIP) -> " : "OK (COPY) -> ") + item_name, "OK");
        ++result.ok;
        result.details.push_back("✅ " + name);
    }

    if (keep_days > 0)
        apply_retention(target, work.path(), keep_days, started, written);
    logger::write("===== Done — OK:" + std::to_string(result.ok) + " SKIP:" + std::to_string(result.skipped)
            + " ERR:" + std::to_string(result.errors) + " =====",
        "END");
    return result;
}

std::optional<std::time_t> stamp_time(std::string_view name)
{
    const auto info = restore_engine::parse_archive_info(name);
    if (!info)
        return std::nullopt;
    std::string when = info->date_str + ":00";
    when[10] = ' ';
    when[13] = ':';
    return logger::parse_timestamp(when);
}

bool _is_excluded(const fs::path& path, const fs::path& src_root, const std::vector<std::string>& patterns)
{
    return Excluder(patterns).excluded(path.lexically_relative(src_root).generic_string());
}

std::vector<fs::path> _iter_files(const fs::path& src, const std::vector<std::string>& patterns)
{
    return paths_of(collect(src, Excluder(patterns), std::nullopt).files);
}

std::vector<fs::path> _get_changed_files(
    const fs::path& src, std::time_t since, const std::vector<std::string>& patterns)
{
    return paths_of(collect(src, Excluder(patterns), Since { since, std::nullopt }).files);
}

// Every thread has a handle of its own (a libzip archive is not shared between threads) and takes the
// next member. The consistency check of the whole directory runs while the helpers read members.
std::optional<std::string> _test_zip(const fs::path& archive, int jobs)
{
    std::atomic<zip_int64_t> next = 0;
    std::atomic<zip_int64_t> first_bad = std::numeric_limits<zip_int64_t>::max(); // -1: not an archive
    const auto check = [&](zip_t* handle) {
        const zip_int64_t count = zip_get_num_entries(handle, 0);
        std::vector<char> buf(READ_CHUNK);
        for (zip_int64_t i = next++; i < count && i < first_bad; i = next++)
            if (!member_reads(handle, i, buf))
                for (zip_int64_t bad = first_bad; i < bad && !first_bad.compare_exchange_weak(bad, i);)
                    ;
    };
    int err = 0;
    zip_t* za = nullptr;
    {
        std::vector<std::jthread> helpers;
        try {
            for (int t = 1; t < jobs; ++t)
                helpers.emplace_back([&] {
                    int own_err = 0;
                    if (zip_t* own = zip_open(archive.c_str(), ZIP_RDONLY, &own_err)) {
                        check(own);
                        zip_discard(own);
                    }
                });
        } catch (const std::system_error&) {
            // Fewer threads than asked for: the ones there are share the members.
        }
        za = zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
        if (za)
            check(za);
        else
            first_bad = -1;
    }
    if (!za)
        return archive.filename().string();
    std::optional<std::string> bad;
    if (const zip_int64_t i = first_bad; i < zip_get_num_entries(za, 0)) {
        const char* name = zip_get_name(za, static_cast<zip_uint64_t>(i), 0);
        bad = name ? name : "#" + std::to_string(i);
    }
    zip_discard(za);
    return bad;
}

} // namespace velloran::backup_engine
