/*
 * Tests create_locked_temp_dir and remove_stale_temps. The folder handed back is held under an
 * flock, and a cleanup removes .velloran-tmp- files and folders that nobody holds. Held folders
 * and entries with other names survive a cleanup.
 */
#include "core/common/fs_util.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace velloran;

namespace {

// Whether some other open file description could take the lock of path now.
bool lock_is_free(const fs::path& path)
{
    // A fresh open gives a new open file description, and flock locks belong to open file
    // descriptions, so this attempt competes with the holder. LOCK_NB makes it return at once
    // instead of waiting.
    const fs_util::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

} // namespace

TEST(LockedTempDir, ACleanupBetweenCreationAndLockNeverTakesTheFolderThatIsReturned)
{
    test::TempDir parent;
    struct Case
    {
        const char* what;
        int cleanups; // how many creations another run's cleanup comes between
    };
    for (const Case c : { Case { "no cleanup", 0 }, Case { "one cleanup", 1 }, Case { "three cleanups", 3 } }) {
        SCOPED_TRACE(c.what);
        int seen = 0;
        // The callback runs between creating a folder and locking it. A cleanup there removes the
        // still unlocked folder, so the function must create another one; c.cleanups sets how many
        // attempts are disturbed this way.
        auto [fd, dir] = fs_util::create_locked_temp_dir(parent.path(), [&] {
            if (seen++ < c.cleanups)
                fs_util::remove_stale_temps(parent.path());
        });
        EXPECT_TRUE(fs::is_directory(dir));
        EXPECT_TRUE(dir.filename().string().starts_with(".velloran-tmp-")) << dir;
        EXPECT_FALSE(lock_is_free(dir));
        fs_util::remove_stale_temps(parent.path());
        EXPECT_TRUE(fs::is_directory(dir)) << "a held folder survives a cleanup";
        // After fd is replaced by a default value, the folder counts as a leftover, as the next
        // check shows.
        fd = fs_util::Fd();
        fs_util::remove_stale_temps(parent.path());
        EXPECT_FALSE(fs::exists(dir)) << "once released it is a leftover";
    }
}

TEST(LockedTempDir, StaleFilesAndFoldersGoOtherEntriesStay)
{
    test::TempDir dir;
    // A file and a folder with the prefix are left as if by a crash. The zip file and the
    // mysql_backups folder have other names and must stay.
    test::write_file(dir / ".velloran-tmp-file01", "left by a crash");
    test::write_file(dir / ".velloran-tmp-dir001" / "item.zip", "left by a crash");
    test::write_file(dir / "webshop_2025-04-15_18-00.zip", "an item");
    fs::create_directory(dir / "mysql_backups");
    fs_util::remove_stale_temps(dir.path());
    EXPECT_EQ(test::files_below(dir.path()), (std::vector<std::string> { "webshop_2025-04-15_18-00.zip" }));
    EXPECT_TRUE(fs::is_directory(dir / "mysql_backups"));
}
