/*
 * Writes and reads the file list kept inside a backup item, and lists the files that items hold
 * themselves. encode writes a header line, then one line per file with octal mode, size,
 * seconds.nanoseconds and an escaped path, and gzips the text. decode reverses this and refuses
 * damaged lines and paths that would leave the project. read finds the list as a reserved ZIP
 * member or as a file at the top of a folder item. tree_of prefers the last item's list and
 * otherwise merges the members of every item in the chain, while versions scans items from last to
 * first.
 */
#include "core/files/file_list.h"

#include "core/common/fs_util.h"
#include "core/common/text_util.h"
#include "core/files/zip_archive.h"

#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <zip.h>
#include <zlib.h>

namespace fs = std::filesystem;

namespace velloran::file_list {

namespace {

// decode refuses any data whose first line differs from this, including another version number.
constexpr std::string_view HEADER = "velloran-files 1";
// The field starts with a flag byte; bit 0 set means a four-byte little-endian modification time
// follows.
constexpr zip_uint16_t EXTENDED_TIMESTAMP = 0x5455; // "UT", Info-ZIP's Unix times

// Line breaks, control characters and "\" as escapes, so that every path stays one line.
void escape_into(std::string& out, std::string_view path)
{
    // Only bytes below 0x20, DEL and the backslash change. For example, a newline becomes "\x0a"
    // and "\" becomes "\\", while bytes from 0x80 up pass through so UTF-8 names stay as they are.
    static constexpr char hex[] = "0123456789abcdef";
    for (const char c : path) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\\')
            out += "\\\\";
        else if (u < 0x20 || u == 0x7f)
            out.append("\\x").append(1, hex[u >> 4]).append(1, hex[u & 15]);
        else
            out += c;
    }
}

// Only lowercase digits are accepted, as escape_into writes them, so "\x0A" makes unescape throw.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Reverses escape_into. Any other backslash sequence throws, including a lone backslash at the
// end: "a\x0ab" gives 'a', a newline and 'b'.
std::string unescape(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
        } else if (i + 1 < text.size() && text[i + 1] == '\\') {
            out += '\\';
            ++i;
        } else if (i + 3 < text.size() && text[i + 1] == 'x' && hex_value(text[i + 2]) >= 0
            && hex_value(text[i + 3]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 2]) * 16 + hex_value(text[i + 3]));
            // Skips the 'x' and both digits; the loop's own ++i then moves past the last digit.
            i += 3;
        } else {
            throw std::runtime_error("bad escape in the file list");
        }
    }
    return out;
}

// A relative path that stays inside the folder it is taken below.
bool safe_path(std::string_view path)
{
    if (path.empty() || path.front() == '/' || path.back() == '/')
        return false;
    // Splits at '/'; i == size closes the last component. "a//b" yields an empty part and "a/../b"
    // a ".." part, so both are refused.
    for (std::size_t start = 0, i = 0; i <= path.size(); ++i)
        if (i == path.size() || path[i] == '/') {
            const std::string_view part = path.substr(start, i - start);
            // A NUL byte would end the path early in any call that takes a C string.
            if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos)
                return false;
            start = i + 1;
        }
    return true;
}

// windowBits 15 + 16 makes zlib write a gzip header and trailer instead of a zlib wrapper.
std::string gzip(const std::string& data)
{
    z_stream z {};
    // The fastest level: a list is a small part of its item at any level, and every run writes one.
    if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("cannot compress the file list");
    // The buffer is sized from deflateBound so that one deflate call with Z_FINISH can write
    // everything; any other outcome throws below.
    std::string out(deflateBound(&z, data.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    // total_out counts the bytes actually written, so the unused tail of the buffer is cut off.
    out.resize(z.total_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END)
        throw std::runtime_error("cannot compress the file list");
    return out;
}

// Inflates in 64 KiB chunks while inflate returns Z_OK. A truncated or corrupt stream ends with
// another code and throws; bytes after the end of the first gzip member are ignored.
std::string gunzip(std::string_view data)
{
    z_stream z {};
    if (inflateInit2(&z, 15 + 16) != Z_OK)
        throw std::runtime_error("cannot read the file list");
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char buf[64 * 1024];
    int rc = Z_OK;
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
    }
    inflateEnd(&z);
    if (rc != Z_STREAM_END)
        throw std::runtime_error("the file list is damaged");
    return out;
}

std::string read_member(zip_t* za, zip_uint64_t index)
{
    zip_file_t* zf = zip_fopen_index(za, index, 0);
    if (!zf)
        throw std::runtime_error(std::string("cannot read the file list: ") + zip_strerror(za));
    // The member is closed on every exit, including the throws below.
    const std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> closer(zf, zip_fclose);
    std::string out;
    char buf[64 * 1024];
    // zip_fread returns 0 at the end and a negative count on an error.
    for (zip_int64_t n; (n = zip_fread(zf, buf, sizeof buf)) != 0;) {
        if (n < 0)
            throw std::runtime_error(std::string("cannot read the file list: ") + zip_file_strerror(zf));
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

bool is_zip(const fs::path& item)
{
    // The letter case is ignored, so "A.ZIP" counts as a ZIP; any other name is treated as a
    // folder item.
    return text::ends_with_icase(item.filename().string(), ".zip");
}

} // namespace

Entry entry_of(const struct ::stat& st)
{
    // Mode keeps only the low twelve bits (permissions, setuid, setgid, sticky) and drops the file
    // type.
    return { static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec),
        static_cast<std::uint32_t>(st.st_mode & 07777) };
}

std::string encode(const FileList& list)
{
    std::string text(HEADER);
    text += '\n';
    // Room for the widest fields: a 20-digit size, a signed 64-bit second count, nine nanosecond
    // digits and the separators.
    char numbers[96];
    for (const auto& [path, e] : list) {
        // For example, mode 0644, size 12, mtime 1700000000 and nsec 5 give "644 12
        // 1700000000.000000005 ". The path comes last, so spaces in it need no escape.
        std::snprintf(numbers, sizeof numbers, "%o %llu %lld.%09u ", e.mode, static_cast<unsigned long long>(e.size),
            static_cast<long long>(e.mtime), e.mtime_nsec);
        text += numbers;
        escape_into(text, path);
        text += '\n';
    }
    return gzip(text);
}

FileList decode(std::string_view data)
{
    const std::string text = gunzip(data);
    std::string_view rest(text);
    // Gives nothing once no '\n' is left. encode ends every line with one, so leftover text after
    // the last newline means truncation and is refused at the end.
    const auto next_line = [&rest]() -> std::optional<std::string_view> {
        const std::size_t end = rest.find('\n');
        if (end == std::string_view::npos)
            return std::nullopt;
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end + 1);
        return line;
    };
    // Empty text gives no line, which never equals the header.
    if (next_line() != HEADER)
        throw std::runtime_error("not a file list");
    FileList list;
    while (const auto line = next_line()) {
        const char* p = line->data();
        const char* const end = p + line->size();
        // Each number must be followed directly by its stop character. from_chars takes a leading
        // '-' but no '+' or spaces, so negative mtimes round-trip.
        const auto number = [&](auto& value, int base, char stop) {
            const auto [at, ec] = std::from_chars(p, end, value, base);
            if (ec != std::errc() || at == end || *at != stop)
                throw std::runtime_error("the file list is damaged");
            p = at + 1;
        };
        Entry e;
        number(e.mode, 8, ' ');
        number(e.size, 10, ' ');
        number(e.mtime, 10, '.');
        number(e.mtime_nsec, 10, ' ');
        // A nanosecond field must stay below one second.
        if (e.mtime_nsec > 999'999'999)
            throw std::runtime_error("the file list is damaged");
        std::string path = unescape(std::string_view(p, static_cast<std::size_t>(end - p)));
        if (!safe_path(path))
            throw std::runtime_error("the file list names a path outside the project: " + text::one_line(path));
        // The hint at the end is cheap for sorted input. With a duplicate path, the first entry
        // stays.
        list.emplace_hint(list.end(), std::move(path), e); // written sorted
    }
    if (!rest.empty())
        throw std::runtime_error("the file list is damaged");
    return list;
}

std::optional<FileList> read(const fs::path& item)
{
    if (is_zip(item)) {
        const zip_archive::Reader archive(item);
        // ZIP_FL_ENC_RAW compares the stored name bytes without converting their encoding.
        const zip_int64_t index = zip_name_locate(archive.get(), std::string(RESERVED_NAME).c_str(), ZIP_FL_ENC_RAW);
        if (index < 0)
            return std::nullopt;
        return decode(read_member(archive.get(), static_cast<zip_uint64_t>(index)));
    }
    const fs::path path = item / RESERVED_NAME;
    struct stat st
    {
    };
    // Only a missing file means "no list". Any other lstat failure falls through to the read,
    // which then throws.
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT)
        return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream data;
    data << in.rdbuf();
    if (!in)
        throw std::runtime_error("cannot read the file list of " + item.filename().string());
    return decode(data.str());
}

void write_to_folder(const fs::path& folder, std::string_view data)
{
    const fs::path path = folder / RESERVED_NAME;
    // O_EXCL makes the open fail when any entry, including a link, already has that name, so
    // nothing is overwritten.
    fs_util::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd)
        fs_util::throw_errno("cannot create", path);
    fs_util::write_all(fd.get(), data.data(), data.size(), path);
    fd.close(path);
}

std::optional<std::int64_t> zip_member_mtime(zip_t* za, std::uint64_t index)
{
    // The local header is tried before the central directory; the first field that carries a
    // modification time wins.
    for (const zip_flags_t where : { ZIP_FL_LOCAL, ZIP_FL_CENTRAL }) {
        zip_uint16_t len = 0;
        const zip_uint8_t* data = zip_file_extra_field_get_by_id(za, index, EXTENDED_TIMESTAMP, 0, &len, where);
        // Five bytes are the flag plus the time. The value is read as signed, so the bytes 01 00
        // 00 00 80 give -2147483648.
        if (data && len >= 5 && (data[0] & 1) != 0)
            return static_cast<std::int32_t>(static_cast<std::uint32_t>(data[1])
                | (static_cast<std::uint32_t>(data[2]) << 8) | (static_cast<std::uint32_t>(data[3]) << 16)
                | (static_cast<std::uint32_t>(data[4]) << 24));
    }
    zip_stat_t st;
    // Falls back to libzip's time, which it takes from the DOS date fields.
    if (zip_stat_index(za, index, 0, &st) == 0 && (st.valid & ZIP_STAT_MTIME) != 0)
        return st.mtime;
    return std::nullopt;
}

FileList members(const fs::path& item)
{
    FileList list;
    if (is_zip(item)) {
        const zip_archive::Reader archive(item);
        zip_t* za = archive.get();
        const zip_int64_t count = zip_get_num_entries(za, 0);
        for (zip_int64_t i = 0; i < count; ++i) {
            const auto index = static_cast<zip_uint64_t>(i);
            const char* raw = zip_get_name(za, index, ZIP_FL_ENC_RAW);
            zip_stat_t st;
            // The comparison is by content because RESERVED_NAME is a string_view, so only the
            // top-level list member is skipped.
            if (!raw || raw == RESERVED_NAME || zip_stat_index(za, index, 0, &st) != 0)
                continue;
            std::string_view name(raw);
            // Drops the project folder: "proj/src/a.c" becomes "src/a.c". A folder member such as
            // "proj/" becomes empty and is skipped below.
            if (const auto slash = name.find('/'); slash != std::string_view::npos)
                name.remove_prefix(slash + 1);
            if (!safe_path(name))
                continue; // folder members and names the restore leaves out
            Entry e;
            e.size = st.size;
            // A member with no readable time gets 0.
            e.mtime = zip_member_mtime(za, index).value_or(0);
            zip_uint8_t opsys = 0;
            zip_uint32_t attributes = 0;
            // Unix-made members keep st_mode in the high 16 bits; members from other systems keep
            // mode 0.
            if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) == 0 && opsys == ZIP_OPSYS_UNIX)
                e.mode = (attributes >> 16) & 07777;
            list.emplace(name, e);
        }
        return list;
    }
    // The iterator does not enter linked folders, and it throws on a folder it cannot read. ::stat
    // follows links, so a link to a file is listed with its target's size and times, and broken
    // links are skipped.
    for (auto it = fs::recursive_directory_iterator(item); it != fs::recursive_directory_iterator(); ++it) {
        struct stat st
        {
        };
        if (::stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        std::string rel = it->path().lexically_relative(item).generic_string();
        // Only the list at the top is left out; "sub/.velloran-files.gz" is listed.
        if (rel != RESERVED_NAME)
            list.emplace(std::move(rel), entry_of(st));
    }
    return list;
}

Tree tree_of(const std::vector<fs::path>& chain)
{
    if (chain.empty())
        return {};
    // A list names the whole project at that run, so the earlier items are not needed.
    if (auto listed = read(chain.back()))
        return { std::move(*listed), true };
    Tree tree;
    for (const fs::path& item : chain)
        for (auto& [path, e] : members(item))
            tree.files.insert_or_assign(path, e);
    return tree;
}

Versions versions(
    const std::vector<fs::path>& items, const std::function<bool(const std::string&)>& match, const CancelFlag& cancel)
{
    Versions out;
    // Walks from the last item back, so later items' matches come first. Cancelling stops before
    // the next item and returns what was found so far.
    for (auto item = items.rbegin(); item != items.rend() && !is_cancelled(cancel); ++item) {
        try {
            for (const auto& [path, e] : members(*item))
                if (match(path))
                    out.found.push_back({ *item, path, e });
        } catch (const std::exception& e) {
            // A failing item is recorded with its message and the scan goes on.
            out.failed.emplace_back(*item, e.what());
        }
    }
    return out;
}

bool within(std::string_view rel, std::string_view path)
{
    // Trailing slashes are ignored, so "src/" acts as "src". The '/' check keeps "srcx/a" out of
    // "src".
    while (path.ends_with('/'))
        path.remove_suffix(1);
    return path.empty() || rel == path
        || (rel.starts_with(path) && rel.size() > path.size() && rel[path.size()] == '/');
}

} // namespace velloran::file_list
