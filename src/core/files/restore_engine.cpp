#include "core/files/restore_engine.h"

#include "core/common/fs_util.h"
#include "core/common/text_util.h"
#include "core/files/file_list.h"
#include "core/files/zip_archive.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <tuple>
#include <unistd.h>
#include <zip.h>

namespace fs = std::filesystem;

namespace velloran::restore_engine {

namespace {

constexpr std::size_t READ_CHUNK = 256 * 1024;

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool is_stamp(std::string_view s)
{
    static constexpr std::string_view shape = "DDDD-DD-DD_DD-DD";
    if (s.size() != shape.size())
        return false;
    for (std::size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == 'D' ? !is_digit(s[i]) : s[i] != shape[i])
            return false;
    return true;
}

// Where a member goes below the destination: its path components, or the reason it is left out.
// Names are split at "/" only: on Linux "back\slash.txt" and "c:notes.txt" are ordinary file names.
struct MemberPath
{
    std::vector<std::string> parts;
    const char* skip = nullptr;
};

// Why a member was left out, as the result lists it.
constexpr const char* ABSOLUTE_PATH = "absolute path";
constexpr const char* LEAVES_DESTINATION = "leaves the destination";
constexpr const char* NO_FILE_NAME = "no file name";
constexpr const char* THROUGH_LINK = "passes through a link in the destination";
constexpr const char* NOT_IN_CHAIN = "in the file list but in no item of the chain";

// Which files of the chain are restored: those of the tree as of the chosen item (every file when its
// item has no list), below one of `parts` (all of them when there are none). Remembers what it let through.
struct Wanted
{
    const file_list::Tree* tree;
    const std::vector<std::string>* parts;
    std::set<std::string> restored;

    bool below(std::string_view rel) const
    {
        return parts->empty() || std::any_of(parts->begin(), parts->end(), [rel](const std::string& p) {
            return file_list::within(rel, p);
        });
    }

    bool take(const std::string& rel)
    {
        if (!below(rel) || (tree->listed && !tree->files.contains(rel)))
            return false;
        restored.insert(rel);
        return true;
    }
};

MemberPath member_path(std::string_view name)
{
    if (name.empty())
        return { {}, NO_FILE_NAME };
    if (name.front() == '/')
        return { {}, ABSOLUTE_PATH };
    std::vector<std::string_view> raw;
    for (std::size_t start = 0, i = 0; i <= name.size(); ++i)
        if (i == name.size() || name[i] == '/') {
            raw.push_back(name.substr(start, i - start));
            start = i + 1;
        }
    if (std::find(raw.begin(), raw.end(), "..") != raw.end())
        return { {}, LEAVES_DESTINATION };
    // The project folder name goes; a member of one component is kept whole.
    if (raw.size() >= 2)
        raw.erase(raw.begin());
    MemberPath path;
    for (std::string_view part : raw)
        if (!part.empty() && part != ".")
            path.parts.emplace_back(part);
    return path;
}

std::string join(const std::vector<std::string>& parts, std::size_t count)
{
    std::string out;
    for (std::size_t i = 0; i < count; ++i)
        out.append(i ? "/" : "").append(parts[i]);
    return out;
}

mode_t process_umask()
{
    static const mode_t mask = [] {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("Umask:", 0) == 0)
                return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
        return static_cast<mode_t>(022);
    }();
    return mask;
}

// A new temporary file being written in a folder of the destination. It stays locked for as long as
// it exists, so that a later restore's clean-up can tell a live restore's file from a killed one's.
class TempFile
{
public:
    TempFile(int dir, const fs::path& shown)
        : _dir(dir)
    {
        std::tie(_fd, _name) = fs_util::create_locked_temp_file(dir, shown);
        // The lock belongs to the open file: a duplicate keeps it while the writer closes its copy.
        _lock = fs_util::Fd(::fcntl(_fd.get(), F_DUPFD_CLOEXEC, 0));
        if (!_lock) {
            const int err = errno;
            ::unlinkat(dir, _name.c_str(), 0);
            fs_util::throw_errno("cannot write", shown, err);
        }
    }
    ~TempFile()
    {
        if (!_done)
            ::unlinkat(_dir, _name.c_str(), 0);
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    fs_util::Fd& fd() { return _fd; }
    // Puts the written (and closed) file in place of `name`, replacing a file or link of that name.
    void commit(const std::string& name, const fs::path& shown)
    {
        if (::renameat(_dir, _name.c_str(), _dir, name.c_str()) != 0)
            fs_util::throw_errno("cannot write", shown);
        _done = true;
    }

private:
    int _dir;
    std::string _name;
    fs_util::Fd _fd;
    fs_util::Fd _lock;
    bool _done = false;
};

// The destination folder, entered one component at a time without following links, so that a link
// already in the destination never leads a member outside it. The last folder opened is kept, as
// members of one folder usually follow each other.
class Destination
{
public:
    explicit Destination(const fs::path& root)
        : _root(root)
        , _root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        if (!_root_fd)
            fs_util::throw_errno("cannot open", root);
    }

    const fs::path& root() const { return _root; }

    // The folder made of the first `count` parts (created as needed), or -1 when one of them is a link.
    int folder(const std::vector<std::string>& parts, std::size_t count)
    {
        if (count == 0)
            return _root_fd.get();
        if (_cached && _cached_parts.size() == count
            && std::equal(_cached_parts.begin(), _cached_parts.end(), parts.begin()))
            return _cached.get();
        fs_util::Fd current;
        for (std::size_t i = 0; i < count; ++i) {
            const int at = i == 0 ? _root_fd.get() : current.get();
            const char* name = parts[i].c_str();
            fs_util::Fd next(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!next && errno == ENOENT) {
                if (::mkdirat(at, name, 0777) != 0 && errno != EEXIST)
                    fs_util::throw_errno("cannot create", _root / join(parts, i + 1));
                next = fs_util::Fd(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            }
            if (!next) {
                const int err = errno;
                struct stat st
                {
                };
                if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                    return -1;
                fs_util::throw_errno("cannot create", _root / join(parts, i + 1), err);
            }
            current = std::move(next);
        }
        _cached_parts.assign(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(count));
        _cached = std::move(current);
        return _cached.get();
    }

private:
    fs::path _root;
    fs_util::Fd _root_fd;
    std::vector<std::string> _cached_parts;
    fs_util::Fd _cached;
};

// Removes the temporary files that restores left anywhere in dest: those whose lock is free.
void remove_leftovers(const fs::path& dest)
{
    std::vector<fs::path> folders { dest };
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dest, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec))
        if (it->symlink_status(ec).type() == fs::file_type::directory)
            folders.push_back(it->path());
    for (const fs::path& folder : folders)
        fs_util::remove_stale_temps(folder);
}

// Streams one member into a temporary file beside its destination and renames it into place once
// the data passed its CRC check, so a damaged member never replaces a good older file.
void extract_member(zip_t* za, zip_uint64_t index, const std::string& member, int dir, const std::string& name,
    const fs::path& shown, std::vector<char>& buf)
{
    zip_file_t* zf = zip_fopen_index(za, index, 0);
    if (!zf)
        throw std::runtime_error(member + ": " + zip_strerror(za));
    const std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> closer(zf, zip_fclose);
    TempFile tmp(dir, shown);
    for (;;) {
        const zip_int64_t n = zip_fread(zf, buf.data(), buf.size());
        if (n < 0)
            throw std::runtime_error(member + ": " + zip_file_strerror(zf));
        if (n == 0)
            break;
        fs_util::write_all(tmp.fd().get(), buf.data(), static_cast<std::size_t>(n), shown);
    }
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    mode_t mode = 0666;
    if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) == 0 && opsys == ZIP_OPSYS_UNIX
        && ((attributes >> 16) & 0777) != 0)
        mode = (attributes >> 16) & 0777;
    if (::fchmod(tmp.fd().get(), mode & ~process_umask()) != 0)
        fs_util::throw_errno("cannot write", shown);
    if (const auto mtime = file_list::zip_member_mtime(za, index)) {
        const struct timespec times[2] = { { *mtime, 0 }, { *mtime, 0 } };
        if (::futimens(tmp.fd().get(), times) != 0)
            fs_util::throw_errno("cannot set the times of", shown);
    }
    tmp.fd().close(shown);
    tmp.commit(name, shown);
}

// Adds the skipped member to the result; reason is one of the fixed texts above.
void skip(RestoreResult& result, const std::string& item, const std::string& member, const char* reason)
{
    result.details.push_back("⚠️ " + item + " — skipped " + text::one_line(member) + ": " + reason);
    result.skipped.push_back({ item, member, reason });
}

// False when the cancel flag stopped the item between two members.
bool restore_zip(
    const fs::path& item, Destination& dest, Wanted& wanted, RestoreResult& result, const CancelFlag& cancel)
{
    const std::string item_name = item.filename().string();
    zip_archive::Reader archive(item);
    zip_t* za = archive.get();
    std::vector<char> buf(READ_CHUNK);
    const zip_int64_t count = zip_get_num_entries(za, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        if (is_cancelled(cancel))
            return false;
        const auto index = static_cast<zip_uint64_t>(i);
        const char* raw = zip_get_name(za, index, ZIP_FL_ENC_RAW);
        if (!raw)
            throw std::runtime_error(zip_strerror(za));
        const std::string member = raw;
        if (member == file_list::RESERVED_NAME)
            continue;
        const bool is_folder = member.ends_with('/');
        const MemberPath path = member_path(member);
        if (path.skip) {
            skip(result, item_name, member, path.skip);
            continue;
        }
        if (path.parts.empty()) {
            if (!is_folder)
                skip(result, item_name, member, NO_FILE_NAME);
            continue;
        }
        const std::string rel = join(path.parts, path.parts.size());
        // A list names files only: the folders of a listed tree come with the files in them.
        if (is_folder ? wanted.tree->listed || !wanted.below(rel) : !wanted.take(rel))
            continue;
        const std::size_t folder_parts = is_folder ? path.parts.size() : path.parts.size() - 1;
        const int dir = dest.folder(path.parts, folder_parts);
        if (dir < 0)
            skip(result, item_name, member, THROUGH_LINK);
        else if (!is_folder)
            extract_member(
                za, index, member, dir, path.parts.back(), dest.root() / join(path.parts, path.parts.size()), buf);
    }
    return true;
}

bool restore_folder(
    const fs::path& item, Destination& dest, Wanted& wanted, RestoreResult& result, const CancelFlag& cancel)
{
    if (!fs::is_directory(item))
        throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), item.string());
    for (auto it = fs::recursive_directory_iterator(item); it != fs::recursive_directory_iterator(); ++it) {
        if (is_cancelled(cancel))
            return false;
        if (!it->is_regular_file())
            continue;
        const fs::path rel = fs::relative(it->path(), item);
        if (rel == file_list::RESERVED_NAME || !wanted.take(rel.generic_string()))
            continue;
        std::vector<std::string> parts;
        for (const fs::path& part : rel)
            parts.push_back(part.string());
        const int dir = dest.folder(parts, parts.size() - 1);
        if (dir < 0) {
            skip(result, item.filename().string(), rel.string(), THROUGH_LINK);
            continue;
        }
        const fs::path shown = dest.root() / rel;
        TempFile tmp(dir, shown);
        fs_util::copy_into(it->path(), std::move(tmp.fd()), shown);
        tmp.commit(parts.back(), shown);
    }
    return true;
}

} // namespace

std::optional<ArchiveInfo> parse_archive_info(std::string_view name)
{
    ArchiveInfo info;
    if (text::ends_with_icase(name, ".zip")) {
        info.is_zip = true;
        name.remove_suffix(4);
    }
    if (text::ends_with_icase(name, "_inc")) {
        info.is_inc = true;
        name.remove_suffix(4);
    }
    constexpr std::size_t stamp_len = 16;
    if (name.size() < stamp_len + 2 || name[name.size() - stamp_len - 1] != '_')
        return std::nullopt;
    const std::string_view stamp = name.substr(name.size() - stamp_len);
    if (!is_stamp(stamp))
        return std::nullopt;
    info.project = std::string(name.substr(0, name.size() - stamp_len - 1));
    info.date_str = std::string(stamp);
    info.sort_key = info.date_str;
    return info;
}

std::vector<fs::path> chain_among(const std::vector<fs::path>& paths, std::string_view name)
{
    const auto chosen = parse_archive_info(name);
    if (!chosen)
        return {};
    const std::string project = text::to_lower(chosen->project);
    struct Item
    {
        fs::path path;
        std::string name;
        ArchiveInfo info;
    };
    std::vector<Item> items;
    for (const fs::path& path : paths) {
        std::string item_name = path.filename().string();
        auto info = parse_archive_info(item_name);
        if (info && text::to_lower(info->project) == project)
            items.push_back({ path, std::move(item_name), std::move(*info) });
    }
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
        if (a.info.sort_key != b.info.sort_key)
            return a.info.sort_key < b.info.sort_key;
        return !a.info.is_inc && b.info.is_inc;
    });
    const auto exact = std::find_if(items.begin(), items.end(), [&](const Item& i) { return i.name == name; });
    const auto stop = exact == items.end() ? items.end() : exact + 1;
    std::vector<fs::path> chain;
    for (auto it = items.begin(); it != stop; ++it)
        chain.push_back(it->path);
    return chain;
}

std::vector<fs::path> find_restore_chain(const fs::path& target_dir, std::string_view name)
{
    if (!parse_archive_info(name))
        return {};
    std::vector<fs::path> paths;
    std::error_code ec;
    for (fs::directory_iterator it(target_dir, ec), end; !ec && it != end; it.increment(ec))
        paths.push_back(it->path());
    if (ec)
        return {};
    return chain_among(paths, name);
}

std::vector<fs::path> project_items(const fs::path& target_dir, std::string_view project)
{
    // The greatest stamp the grammar allows: every item of the project sorts before it.
    return find_restore_chain(target_dir, std::string(project) + "_9999-99-99_99-99");
}

RestoreResult restore(const std::vector<fs::path>& chain, const fs::path& dest, const ProgressFn& on_progress,
    const CancelFlag& cancel, std::string_view only)
{
    return restore_parts(chain, dest, on_progress, cancel,
        only.empty() ? std::vector<std::string> {} : std::vector { std::string(only) });
}

RestoreResult restore_parts(const std::vector<fs::path>& chain, const fs::path& dest, const ProgressFn& on_progress,
    const CancelFlag& cancel, const std::vector<std::string>& parts)
{
    fs::create_directories(dest);
    if (!fs::is_directory(dest))
        throw std::system_error(std::make_error_code(std::errc::not_a_directory), "cannot create " + dest.string());
    remove_leftovers(dest);
    Destination destination(dest);
    RestoreResult result;
    file_list::Tree tree;
    if (!chain.empty()) {
        try {
            if (auto listed = file_list::read(chain.back()))
                tree = { std::move(*listed), true };
        } catch (const std::exception& e) {
            skip(result, chain.back().filename().string(), std::string(file_list::RESERVED_NAME), e.what());
        }
    }
    result.exact = tree.listed;
    Wanted wanted { &tree, &parts, {} };
    bool stopped = false;
    for (const fs::path& item : chain) {
        if ((stopped = is_cancelled(cancel)))
            break;
        const std::string item_name = item.filename().string();
        if (on_progress)
            on_progress(item_name);
        // The item's skip lines follow its own line.
        RestoreResult item_result;
        bool whole = true;
        try {
            whole = text::ends_with_icase(item_name, ".zip")
                ? restore_zip(item, destination, wanted, item_result, cancel)
                : restore_folder(item, destination, wanted, item_result, cancel);
            if (whole) {
                ++result.ok;
                result.details.push_back("✅ " + item_name);
            }
        } catch (const std::exception& e) {
            ++result.errors;
            result.details.push_back("❌ " + item_name + " — " + e.what());
        }
        result.details.insert(result.details.end(), item_result.details.begin(), item_result.details.end());
        result.skipped.insert(result.skipped.end(), item_result.skipped.begin(), item_result.skipped.end());
        if ((stopped = !whole))
            break;
    }
    result.restored = wanted.restored.size();
    // A listed file that no item holds: its item was deleted (retention, by hand) or never written.
    if (tree.listed && !stopped && result.errors == 0)
        for (const auto& [path, entry] : tree.files)
            if (wanted.below(path) && !wanted.restored.contains(path))
                skip(result, chain.back().filename().string(), path, NOT_IN_CHAIN);
    return result;
}

} // namespace velloran::restore_engine
