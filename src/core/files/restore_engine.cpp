#include "core/files/restore_engine.h"

#include "core/common/fs_util.h"
#include "core/common/text_util.h"

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <system_error>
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

bool is_drive(std::string_view component)
{
    const char c = component.empty() ? '\0' : component[0];
    return component.size() >= 2 && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) && component[1] == ':';
}

// The path below the destination that a member is restored to, or nothing when the member must be
// skipped: a ".." component, an absolute name, a drive, or nothing left after the project folder.
std::optional<std::string> member_destination(std::string_view name)
{
    if (name.empty() || name.front() == '/' || name.front() == '\\')
        return std::nullopt;
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '/' || name[i] == '\\') {
            parts.push_back(name.substr(start, i - start));
            start = i + 1;
        }
    }
    if (std::find(parts.begin(), parts.end(), "..") != parts.end() || is_drive(parts.front()))
        return std::nullopt;
    if (parts.size() >= 2)
        parts.erase(parts.begin());
    std::string rel;
    for (std::string_view part : parts) {
        if (part.empty() || part == ".")
            continue;
        if (rel.empty() && is_drive(part))
            return std::nullopt;
        if (!rel.empty())
            rel += '/';
        rel += part;
    }
    if (rel.empty())
        return std::nullopt;
    return rel;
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

class Archive
{
public:
    explicit Archive(const fs::path& path)
    {
        int err = 0;
        _za = zip_open(path.c_str(), ZIP_RDONLY, &err);
        if (!_za) {
            zip_error_t error;
            zip_error_init_with_code(&error, err);
            const std::string text = zip_error_strerror(&error);
            zip_error_fini(&error);
            throw std::runtime_error("cannot open the archive: " + text);
        }
    }
    ~Archive() { zip_discard(_za); }
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;
    zip_t* get() const { return _za; }

private:
    zip_t* _za = nullptr;
};

// Streams one member into a temporary file beside its destination and renames it into place once
// the data passed its CRC check, so a damaged member never replaces a good older file.
void extract_member(
    zip_t* za, zip_uint64_t index, const std::string& member, const fs::path& target, std::vector<char>& buf)
{
    fs::create_directories(target.parent_path());
    zip_file_t* zf = zip_fopen_index(za, index, 0);
    if (!zf)
        throw std::runtime_error(member + ": " + zip_strerror(za));
    auto [out, tmp] = fs_util::create_temp_beside(target);
    try {
        for (;;) {
            const zip_int64_t n = zip_fread(zf, buf.data(), buf.size());
            if (n < 0)
                throw std::runtime_error(member + ": " + zip_file_strerror(zf));
            if (n == 0)
                break;
            fs_util::write_all(out.get(), buf.data(), static_cast<std::size_t>(n), target);
        }
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        mode_t mode = 0666;
        if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) == 0 && opsys == ZIP_OPSYS_UNIX
            && ((attributes >> 16) & 0777) != 0)
            mode = (attributes >> 16) & 0777;
        if (::fchmod(out.get(), mode & ~process_umask()) != 0)
            fs_util::throw_errno("cannot write", target);
        out.close(target);
        zip_fclose(zf);
        zf = nullptr;
        fs::rename(tmp, target);
    } catch (...) {
        if (zf)
            zip_fclose(zf);
        std::error_code ec;
        fs::remove(tmp, ec);
        throw;
    }
}

void restore_zip(const fs::path& item, const fs::path& dest)
{
    Archive archive(item);
    zip_t* za = archive.get();
    std::vector<char> buf(READ_CHUNK);
    const zip_int64_t count = zip_get_num_entries(za, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        const char* raw = zip_get_name(za, index, 0);
        if (!raw)
            throw std::runtime_error(zip_strerror(za));
        const std::string member = raw;
        const auto rel = member_destination(member);
        if (!rel)
            continue;
        const fs::path target = dest / fs::path(*rel);
        if (member.back() == '/' || member.back() == '\\')
            fs::create_directories(target);
        else
            extract_member(za, index, member, target, buf);
    }
}

void restore_folder(const fs::path& item, const fs::path& dest)
{
    if (!fs::is_directory(item))
        throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), item.string());
    for (auto it = fs::recursive_directory_iterator(item); it != fs::recursive_directory_iterator(); ++it) {
        if (!it->is_regular_file())
            continue;
        const fs::path target = dest / fs::relative(it->path(), item);
        fs::create_directories(target.parent_path());
        auto [out, tmp] = fs_util::create_temp_beside(target);
        try {
            fs_util::copy_into(it->path(), std::move(out), target);
            fs::rename(tmp, target);
        } catch (...) {
            std::error_code ec;
            fs::remove(tmp, ec);
            throw;
        }
    }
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

std::vector<fs::path> find_restore_chain(const fs::path& target_dir, std::string_view name)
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
    std::error_code ec;
    for (fs::directory_iterator it(target_dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string item_name = it->path().filename().string();
        auto info = parse_archive_info(item_name);
        if (info && text::to_lower(info->project) == project)
            items.push_back({ it->path(), std::move(item_name), std::move(*info) });
    }
    if (ec)
        return {};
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

RestoreResult restore(
    const std::vector<fs::path>& chain, const fs::path& dest, const ProgressFn& on_progress, const CancelFlag& cancel)
{
    fs::create_directories(dest);
    if (!fs::is_directory(dest))
        throw std::system_error(std::make_error_code(std::errc::not_a_directory), "cannot create " + dest.string());
    RestoreResult result;
    for (const fs::path& item : chain) {
        if (is_cancelled(cancel))
            break;
        const std::string item_name = item.filename().string();
        if (on_progress)
            on_progress(item_name);
        try {
            if (text::ends_with_icase(item_name, ".zip"))
                restore_zip(item, dest);
            else
                restore_folder(item, dest);
            ++result.ok;
            result.details.push_back("✅ " + item_name);
        } catch (const std::exception& e) {
            ++result.errors;
            result.details.push_back("❌ " + item_name + " — " + e.what());
        }
    }
    return result;
}

} // namespace velloran::restore_engine
