/*
 * Answers questions about drives and space: what kind of drive holds a path, whether that drive is
 * mounted, free space, newest file time and human-readable sizes. drive_of reads the mount table
 * through read_mounts and parse_mount and picks the mount that holds a target. It matches a
 * removable folder exactly, and otherwise takes the deepest mount point above the resolved path.
 * kind_of then classifies that mount from its file system type and the block device's sysfs
 * entries. The two source paths are shared state behind one mutex, replaceable through
 * set_platform_paths.
 */
#include "platform/system.h"

#include <array>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <vector>

namespace fs = std::filesystem;

namespace velloran::system {

namespace {

// Shared by every reader. platform_paths copies both members under the lock so a caller never sees
// one old and one new path.
struct PlatformPaths
{
    std::mutex lock;
    fs::path mountinfo = "/proc/self/mountinfo";
    fs::path sysfs = "/sys";
};

PlatformPaths& platform()
{
    static PlatformPaths paths;
    return paths;
}

struct Mount
{
    unsigned major = 0;
    unsigned minor = 0;
    fs::path point;
    std::string fstype;
    std::string source;
};

bool is_octal(char c)
{
    return c >= '0' && c <= '7';
}

// Mount table fields escape space, tab, line feed and backslash as \ooo.
std::string unescape(std::string_view field)
{
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // Only a first digit of 0 to 3 is taken, which keeps the value within one byte. For
        // example, "\040" becomes 0*64 + 4*8 + 0 = 32, a space.
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] <= '3' && is_octal(field[i + 1])
            && is_octal(field[i + 2]) && is_octal(field[i + 3])) {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// One line of mountinfo: id parent major:minor root point options [optional...] - fstype source superopts
std::optional<Mount> parse_mount(const std::string& line)
{
    std::istringstream in(line);
    std::string id, parent, dev, root, point, options, field;
    if (!(in >> id >> parent >> dev >> root >> point >> options))
        return std::nullopt;
    // Skips the optional fields up to the "-" separator. A line without one ends with field not
    // equal to "-" and is rejected below.
    while (in >> field && field != "-") { }
    Mount m;
    if (field != "-" || !(in >> m.fstype >> m.source))
        return std::nullopt;
    // The device field looks like "8:1". A line whose numbers do not parse is dropped rather than
    // given a zero device.
    if (std::sscanf(dev.c_str(), "%u:%u", &m.major, &m.minor) != 2)
        return std::nullopt;
    m.point = unescape(point);
    m.source = unescape(m.source);
    return m;
}

std::vector<Mount> read_mounts(const fs::path& mountinfo)
{
    std::vector<Mount> mounts;
    std::ifstream in(mountinfo);
    for (std::string line; std::getline(in, line);)
        if (auto m = parse_mount(line))
            mounts.push_back(std::move(*m));
    return mounts;
}

// A path below /media/USER/X, /run/media/USER/X or /mnt/X: that folder, the mount point of a
// plugged-in drive.
std::optional<fs::path> removable_root(const fs::path& path)
{
    // Parts of "/media/u/X/y" are "/", "media", "u", "X", "y", so root_of(4) is "/media/u/X".
    // "/run/media/u/X" needs 5 parts and "/mnt/X" needs 3.
    std::vector<fs::path> parts(path.begin(), path.end());
    auto root_of = [&](std::size_t depth) {
        fs::path root;
        for (std::size_t i = 0; i < depth; ++i)
            root /= parts[i];
        return root;
    };
    if (parts.size() >= 4 && parts[1] == "media")
        return root_of(4);
    if (parts.size() >= 5 && parts[1] == "run" && parts[2] == "media")
        return root_of(5);
    if (parts.size() >= 3 && parts[1] == "mnt")
        return root_of(3);
    return std::nullopt;
}

bool is_below(const fs::path& path, const fs::path& point)
{
    auto p = path.begin();
    // Empty components, such as the one a trailing slash adds, are skipped. Matching is by whole
    // component, so "/mnt/ab" is not below "/mnt/a".
    for (auto q = point.begin(); q != point.end(); ++q, ++p) {
        if (q->empty())
            continue;
        if (p == path.end() || *p != *q)
            return false;
    }
    return true;
}

// The mount that is the drive root of target; nothing for a relative path or an absent drive.
std::optional<Mount> drive_of(const std::string& target, const fs::path& mountinfo)
{
    if (target.empty() || fs::path(target).is_relative())
        return std::nullopt;
    fs::path path = fs::path(target).lexically_normal();
    // A trailing slash leaves an empty filename. Dropping it makes "/media/u/X/" compare equal to
    // the mount point "/media/u/X".
    if (!path.has_filename() && path != path.root_path())
        path = path.parent_path();
    const std::vector<Mount> mounts = read_mounts(mountinfo);

    if (const auto root = removable_root(path)) {
        // Later entries mount over earlier ones.
        for (auto it = mounts.rbegin(); it != mounts.rend(); ++it)
            if (it->point == *root)
                return *it;
        // A removable folder with no mount on it means the drive is absent. That path never falls
        // through to the root mount, which is what lets usb_connected answer false.
        return std::nullopt;
    }

    std::error_code ec;
    // Links are resolved as far as the path exists, so a link into another mount is judged by
    // where it leads. On error the lexical path is used.
    fs::path resolved = fs::weakly_canonical(path, ec);
    if (ec)
        resolved = path;
    const Mount* best = nullptr;
    std::size_t best_depth = 0;
    for (const Mount& m : mounts) {
        const auto depth = static_cast<std::size_t>(std::distance(m.point.begin(), m.point.end()));
        // The deepest mount point that contains the path wins. With >=, a later entry of the same
        // depth replaces an earlier one, matching the over-mount rule above.
        if (is_below(resolved, m.point) && (!best || depth >= best_depth)) {
            best = &m;
            best_depth = depth;
        }
    }
    return best ? std::optional<Mount>(*best) : std::nullopt;
}

bool is_network_fs(std::string_view type)
{
    // FUSE mounts report "fuse.<name>", so "fuse.sshfs" is checked as "sshfs".
    if (type.starts_with("fuse."))
        type.remove_prefix(5);
    static constexpr std::array<std::string_view, 17> network = { "nfs", "nfs4", "cifs", "smb3", "smbfs", "ncpfs",
        "afs", "ceph", "9p", "glusterfs", "lustre", "davfs", "davfs2", "sshfs", "rclone", "s3fs", "gvfsd-fuse" };
    for (std::string_view n : network)
        if (type == n)
            return true;
    return false;
}

std::string kind_of(const Mount& m, const fs::path& sysfs)
{
    if (is_network_fs(m.fstype))
        return "network";
    unsigned major = m.major;
    unsigned minor = m.minor;
    // btrfs and some others report an anonymous device; the source names the real one.
    struct stat st
    {
    };
    // Only a source under /dev that is a block device is used. Other sources, such as a label or a
    // network share, keep major 0 and end as "unknown".
    if (major == 0 && m.source.starts_with("/dev/") && ::stat(m.source.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
        major = ::major(st.st_rdev);
        minor = ::minor(st.st_rdev);
    }
    if (major == 0)
        return "unknown";

    std::error_code ec;
    const fs::path device
        = fs::canonical(sysfs / "dev" / "block" / (std::to_string(major) + ":" + std::to_string(minor)), ec);
    if (ec)
        return "unknown";
    // A partition's sysfs directory has a "partition" file and sits inside its disk's directory.
    // The removable flag and the disk name are read from the whole disk.
    const fs::path disk = fs::exists(device / "partition", ec) ? device.parent_path() : device;
    const std::string name = disk.filename().string();
    // Major 11 is the block major for SCSI CD-ROM drives on Linux. Disc file systems on other
    // devices fall through to the removable and fixed checks.
    if ((m.fstype == "iso9660" || m.fstype == "udf") && (major == 11 || name.starts_with("sr")))
        return "cdrom";
    std::ifstream flag(disk / "removable");
    std::string removable;
    flag >> removable;
    if (removable == "1")
        return "removable";
    // The canonical sysfs path lists the buses the device hangs from, so a disk attached through a
    // USB node counts as removable even when its removable flag is 0.
    for (const auto& part : device)
        if (part.string().starts_with("usb"))
            return "removable";
    return "fixed";
}

std::pair<fs::path, fs::path> platform_paths()
{
    std::lock_guard guard(platform().lock);
    return { platform().mountinfo, platform().sysfs };
}

} // namespace

void set_platform_paths(fs::path mountinfo, fs::path sysfs)
{
    std::lock_guard guard(platform().lock);
    platform().mountinfo = std::move(mountinfo);
    platform().sysfs = std::move(sysfs);
}

std::string get_drive_type(const std::string& target)
{
    const auto [mountinfo, sysfs] = platform_paths();
    const auto mount = drive_of(target, mountinfo);
    return mount ? kind_of(*mount, sysfs) : "unknown";
}

bool usb_connected(const std::string& target)
{
    return drive_of(target, platform_paths().first).has_value();
}

std::optional<DiskInfo> disk_info(const std::string& path)
{
    struct statvfs vfs
    {
    };
    if (path.empty() || ::statvfs(path.c_str(), &vfs) != 0)
        return std::nullopt;
    // f_bavail counts the blocks an unprivileged user may still write, so free excludes reserved
    // blocks, and used_percent counts them as used. With a total of 100 GiB and 25 GiB available,
    // used_percent is 75.
    const double total = static_cast<double>(vfs.f_blocks) * static_cast<double>(vfs.f_frsize);
    const double free = static_cast<double>(vfs.f_bavail) * static_cast<double>(vfs.f_frsize);
    if (total <= 0)
        return std::nullopt;
    constexpr double GIB = 1024.0 * 1024.0 * 1024.0;
    return DiskInfo { free / GIB, total / GIB, (total - free) / total * 100.0 };
}

std::optional<std::time_t> dir_mtime(const std::string& path)
{
    std::error_code ec;
    if (path.empty() || !fs::is_directory(path, ec))
        return std::nullopt;
    std::optional<std::time_t> newest;
    fs::recursive_directory_iterator it(path, ec), end;
    // Errors from the iterator end the loop with ec set and turn into an absent result below.
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code kind_ec;
        if (it->is_directory(kind_ec))
            continue;
        struct stat st
        {
        };
        // stat follows links, so a link whose target cannot be read also makes the whole answer
        // absent. A directory with no files leaves newest empty.
        if (::stat(it->path().c_str(), &st) != 0)
            return std::nullopt;
        if (!newest || st.st_mtime > *newest)
            newest = st.st_mtime;
    }
    if (ec)
        return std::nullopt;
    return newest;
}

bool pseudo_file_system(const std::string& path)
{
    if (path.empty())
        return false;
    std::error_code ec;
    // On failure the absolute, lexically normal path is used, so ".." still cannot carry a path
    // out of or into a pseudo root.
    std::filesystem::path resolved = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
    if (ec)
        resolved = std::filesystem::absolute(path, ec).lexically_normal();
    // Compares whole components, so "/procfs" is not below "/proc".
    const auto below = [&resolved](std::string_view root) {
        auto part = resolved.begin();
        for (const auto& wanted : std::filesystem::path(root)) {
            if (part == resolved.end() || *part != wanted)
                return false;
            ++part;
        }
        return true;
    };
    // Checked before "/run", which would otherwise claim removable media mounted under /run/media.
    if (below("/run/media"))
        return false;
    for (std::string_view root : { "/proc", "/sys", "/dev", "/run" })
        if (below(root))
            return true;
    return false;
}

std::string fmt_size(std::uint64_t nbytes)
{
    double value = static_cast<double>(nbytes);
    char buf[64];
    // Each pass divides by 1024. 1536 bytes prints "1.5 KB" and 1023 prints "1023.0 B". A value
    // still at least 1024 GB after four divisions is printed in TB.
    for (const char* unit : { "B", "KB", "MB", "GB" }) {
        if (value < 1024) {
            std::snprintf(buf, sizeof buf, "%.1f %s", value, unit);
            return buf;
        }
        value /= 1024;
    }
    std::snprintf(buf, sizeof buf, "%.1f TB", value);
    return buf;
}

} // namespace velloran::system
