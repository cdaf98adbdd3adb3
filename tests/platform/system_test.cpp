/*
 * Tests the system helpers: pseudo_file_system classifies kernel and runtime paths, fmt_size
 * formats byte counts, dir_mtime finds the newest file time below a folder, and disk_info,
 * usb_connected and get_drive_type report on a backup target. DriveKinds writes a fake mount table
 * and sysfs tree into a temp folder and redirects the module to them with set_platform_paths;
 * TearDown points it back at the live system files. The Drive tests before it read the live
 * system.
 */
#include "platform/system.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

using namespace velloran;
namespace fs = std::filesystem;

namespace {

// "/run/../proc" and a symlink to /proc both count, so the path is normalized and symlinks are
// resolved before matching. "/processes" and "/devices" do not, so a prefix must match whole
// components. Only part of /run counts: "/run/user/1000" does, a media mount under /run does not.
// Relative and empty paths are never pseudo.
TEST(PseudoFileSystem, KernelFoldersButNotMediaOrLookalikes)
{
    test::TempDir dir;
    // The link gives a path that reaches /proc only once the link is resolved.
    std::filesystem::create_directory_symlink("/proc", dir / "link_to_proc");
    const std::pair<std::string, bool> cases[] = {
        { "/proc", true },
        { "/proc/", true },
        { "/proc/self/fd", true },
        { "/sys/kernel", true },
        { "/dev/shm", true },
        { "/run/user/1000", true },
        { "/run/../proc", true },
        { (dir / "link_to_proc" / "self").string(), true },
        { "/run/media/ann/USB", false },
        { "/processes", false },
        { "/home/ann/proc", false },
        { "/devices", false },
        { dir.path().string(), false },
        { "relative/folder", false },
        { "", false },
    };
    for (const auto& [path, pseudo] : cases)
        EXPECT_EQ(system::pseudo_file_system(path), pseudo) << path;
}

TEST(FmtSize, UnitsAndRounding)
{
    // Each unit is 1024 of the one below, shown with one decimal, and the unit only changes once
    // the value reaches 1024: 1048575 bytes is 1023.999 KB, printed as "1024.0 KB" rather than
    // "1.0 MB". TB is the top unit, so 3000 TB stays in TB.
    const std::pair<std::uint64_t, const char*> cases[] = {
        { 0, "0.0 B" },
        { 512, "512.0 B" },
        { 1023, "1023.0 B" },
        { 1024, "1.0 KB" },
        { 1536, "1.5 KB" },
        { 1048575, "1024.0 KB" },
        { 1048576, "1.0 MB" },
        { 3ull * 1024 * 1024 * 1024 + 512ull * 1024 * 1024, "3.5 GB" },
        { 1024ull * 1024 * 1024 * 1024 - 1, "1024.0 GB" },
        { 5ull * 1024 * 1024 * 1024 * 1024, "5.0 TB" },
        { 3000ull * 1024 * 1024 * 1024 * 1024, "3000.0 TB" },
    };
    for (const auto& [bytes, text] : cases)
        EXPECT_EQ(system::fmt_size(bytes), text) << bytes;
}

// utime sets both the access and the modification time to when.
void set_mtime(const fs::path& file, std::time_t when)
{
    const utimbuf times { when, when };
    ASSERT_EQ(::utime(file.c_str(), &times), 0);
}

TEST(DirMtime, NewestFileAnywhereBelow)
{
    test::TempDir dir;
    test::write_file(dir / "a.txt", "a");
    test::write_file(dir / "deep" / "er" / "b.txt", "b");
    set_mtime(dir / "a.txt", 1'000'000);
    set_mtime(dir / "deep" / "er" / "b.txt", 2'000'000);
    // Folders do not count, however new.
    set_mtime(dir / "deep", 3'000'000);
    EXPECT_EQ(system::dir_mtime(dir.path().string()), std::time_t { 2'000'000 });
}

TEST(DirMtime, AbsentWithoutFiles)
{
    test::TempDir dir;
    fs::create_directories(dir / "only" / "folders");
    // A folder holding only folders, a missing path and a regular file all give nothing.
    EXPECT_EQ(system::dir_mtime(dir.path().string()), std::nullopt);
    EXPECT_EQ(system::dir_mtime((dir / "missing").string()), std::nullopt);
    test::write_file(dir / "file", "x");
    EXPECT_EQ(system::dir_mtime((dir / "file").string()), std::nullopt);
}

TEST(DirMtime, AbsentWhenAFileTimeCannotBeRead)
{
    test::TempDir dir;
    test::write_file(dir / "a.txt", "a");
    // A dangling symlink whose time cannot be read makes the whole result absent rather than being
    // skipped.
    fs::create_symlink(dir / "gone", dir / "dangling");
    EXPECT_EQ(system::dir_mtime(dir.path().string()), std::nullopt);
}

TEST(DiskInfo, PresentForAnExistingFolderAbsentOtherwise)
{
    test::TempDir dir;
    const auto info = system::disk_info(dir.path().string());
    ASSERT_TRUE(info);
    EXPECT_GT(info->total_gb, 0);
    EXPECT_GE(info->free_gb, 0);
    EXPECT_LE(info->free_gb, info->total_gb);
    // used_percent is derived from the other two fields: with 100 GB total and 25 GB free it is
    // 75.
    EXPECT_NEAR(info->used_percent, (info->total_gb - info->free_gb) / info->total_gb * 100, 1e-9);
    // A folder that does not exist yet gives no disk info, even though usb_connected accepts such
    // a folder on a present drive.
    EXPECT_FALSE(system::disk_info((dir / "not" / "yet").string()));
    EXPECT_FALSE(system::disk_info(""));
}

TEST(Drive, MissingMountFolderUnderMedia)
{
    // A missing mount folder under /media means the drive is unplugged: absent, of unknown kind
    // and without disk info.
    const std::string target = "/media/velloran-nobody/NO_SUCH_STICK/backups";
    EXPECT_FALSE(system::usb_connected(target));
    EXPECT_EQ(system::get_drive_type(target), "unknown");
    EXPECT_FALSE(system::disk_info(target));
}

TEST(Drive, FolderNotYetCreatedOnThePresentSystemDrive)
{
    test::TempDir dir;
    const std::string target = (dir / "new" / "backups").string();
    // A folder not yet created on a mounted drive still counts as present; a relative path never
    // does.
    EXPECT_TRUE(system::usb_connected(target));
    EXPECT_FALSE(system::usb_connected("relative/backups"));
    EXPECT_EQ(system::get_drive_type("relative/backups"), "unknown");
}

// A mount table and sysfs tree of a machine with a system disk, a USB stick, a card, a DVD and shares.
class DriveKinds : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Each mountinfo line holds the mount id, parent id, major:minor device, root, mount point
        // and options, then "-", the file system type and the source. "\040" is the octal escape
        // for a space, giving "/media/alice/MY DISK".
        test::write_file(_root / "mountinfo",
            "27 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
            "40 27 8:17 / /media/alice/STICK rw,nosuid shared:9 - vfat /dev/sdb1 rw\n"
            "41 27 8:33 / /media/alice/MY\\040DISK rw - exfat /dev/sdc1 rw\n"
            "42 27 179:1 / /run/media/alice/CARD rw - vfat /dev/mmcblk0p1 rw\n"
            "43 27 11:0 / /media/alice/DVD ro - iso9660 /dev/sr0 ro\n"
            "44 27 0:50 / /mnt/nas rw - nfs4 server:/export rw\n"
            "45 27 0:51 / /mnt/remote rw - fuse.sshfs alice@host:/ rw\n"
            "46 27 0:52 / /mnt/share rw - cifs //server/share rw\n"
            "47 27 0:23 / /run/user/1000 rw - tmpfs tmpfs rw\n"
            "48 27 7:0 / /opt/image ro - squashfs /dev/loop0 ro\n"
            "49 27 8:49 / /media/alice/USBHDD rw - ext4 /dev/sdd1 rw\n");
        // Every mounted block device except 8:49 gets a sysfs entry, so the USBHDD mount has no
        // device to classify.
        device("8:2", "devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda/sda2", "0");
        device("8:17", "devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/host6/block/sdb/sdb1", "1");
        device("8:33", "devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host7/block/sdc/sdc1", "0");
        device("179:1", "devices/platform/mmc0/mmc_host/mmc0/mmc0:0001/block/mmcblk0/mmcblk0p1", "1");
        device("11:0", "devices/pci0000:00/0000:00:17.0/ata2/host1/target1:0:0/1:0:0:0/block/sr0", "1");
        device("7:0", "devices/virtual/block/loop0", "0");
        system::set_platform_paths(_root / "mountinfo", _root / "sys");
    }
    void TearDown() override { system::set_platform_paths("/proc/self/mountinfo", "/sys"); }

    // sys/dev/block/<dev> links to the device folder; a partition's removable flag is on its disk.
    void device(const std::string& dev, const std::string& where, const std::string& removable)
    {
        // A folder whose parent is not "block" is taken as a partition: for .../block/sda/sda2 the
        // parent is sda, so sda2 gets a partition file and the removable flag goes on sda. sr0 and
        // loop0 sit directly under block and carry their own flag.
        const fs::path dir = _root / "sys" / where;
        fs::create_directories(dir);
        const bool partition
            = dir.filename() != dir.parent_path().filename() && dir.parent_path().filename() != "block";
        if (partition)
            test::write_file(dir / "partition", "1");
        test::write_file((partition ? dir.parent_path() : dir) / "removable", removable);
        fs::create_directories(_root / "sys" / "dev" / "block");
        // As in Linux sysfs, dev/block/<major:minor> is a symlink to the device's folder.
        fs::create_symlink(dir, _root / "sys" / "dev" / "block" / dev);
    }

    test::TempDir _root;
};

TEST_F(DriveKinds, KindsAndPresence)
{
    struct Case
    {
        const char* target;
        bool present;
        const char* kind;
    };
    // A device on the USB bus counts as removable even with its removable flag off. The nfs4,
    // fuse.sshfs and cifs mounts are network drives, tmpfs is unknown, and a squashfs loop is
    // fixed. A missing folder under /mnt counts as absent, while one under /srv falls to the root
    // mount and is present and fixed.
    const Case cases[] = {
        { "/media/alice/STICK/backups", true, "removable" },
        { "/media/alice/STICK", true, "removable" },
        { "/media/alice/MY DISK/backups", true, "removable" }, // USB bus, removable flag off
        { "/media/alice/USBHDD/x", true, "unknown" }, // mounted, but no such device in sysfs
        { "/run/media/alice/CARD/b", true, "removable" },
        { "/media/alice/DVD/b", true, "cdrom" },
        { "/media/alice/GONE/backups", false, "unknown" },
        { "/run/media/alice/GONE/b", false, "unknown" },
        { "/mnt/nas/backups", true, "network" },
        { "/mnt/remote/b", true, "network" },
        { "/mnt/share/", true, "network" },
        { "/mnt/unplugged/b", false, "unknown" },
        { "/run/user/1000/b", true, "unknown" },
        { "/opt/image/b", true, "fixed" },
        { "/srv/velloran-test-missing/backups", true, "fixed" },
        { "backups", false, "unknown" },
        { "", false, "unknown" },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(system::usb_connected(c.target), c.present) << c.target;
        EXPECT_EQ(system::get_drive_type(c.target), c.kind) << c.target;
    }
}

TEST_F(DriveKinds, UnreadableMountTableGivesNeutralAnswers)
{
    // Without a mount table every target is absent and of unknown kind.
    system::set_platform_paths(_root / "no-mountinfo", _root / "sys");
    EXPECT_FALSE(system::usb_connected("/srv/backups"));
    EXPECT_EQ(system::get_drive_type("/srv/backups"), "unknown");
}

} // namespace
