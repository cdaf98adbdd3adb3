/*
 * Tests the restore side of the backup tool. parse_archive_info reads an item name into its
 * project, stamp, and incremental and ZIP flags. find_restore_chain picks one project's items from
 * a target folder in stamp order, up to the chosen item. restore applies a list of items, either
 * ZIP archives or plain folders, to a destination in order, and reports counts, skipped members
 * and one detail line per event. Items are built with libzip, with the zip, python3 and unzip
 * tools, or with backup_engine::run. The point-in-time tests also write log lines and reset the
 * data folder first, so each backup sequence sees only its own runs.
 */
#include "core/files/backup_engine.h"
#include "core/files/file_list.h"
#include "core/files/restore_engine.h"
#include "core/log/logger.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

namespace fs = std::filesystem;
using namespace velloran;
using restore_engine::parse_archive_info;

namespace {

// Members are stored uncompressed so that a test can damage their bytes in place.
void make_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& members)
{
    // ZIP_CREATE with ZIP_TRUNCATE replaces any file already at the path. The ASSERT macros here
    // return only from this helper, not from the calling test.
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(za, nullptr);
    for (const auto& [name, data] : members) {
        // A freep of 0 leaves the buffer owned by the caller, and libzip reads sources when
        // zip_close runs, so the members vector must outlive this call.
        zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
        // ZIP_FL_ENC_RAW stores the name bytes as given, so hostile names such as ones with a
        // newline reach the archive unchanged.
        const zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_RAW);
        ASSERT_GE(idx, 0) << name;
        zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
    }
    ASSERT_EQ(zip_close(za), 0);
}

// Turns a stamp written as the tests write it, such as "2001-02-03 04:05:07", into a time_t
// through the logger's parser; the stamp must parse.
std::time_t at(const char* stamp)
{
    return *logger::parse_timestamp(stamp);
}

std::time_t fs_time(const fs::path& p)
{
    struct stat st
    {
    };
    // EXPECT rather than ASSERT, because the helper returns a value; a failed stat returns the
    // zeroed field, 0.
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mtime;
}

void set_mtime(const fs::path& p, std::time_t when)
{
    // Access and modification times are both set to the whole second; a flags value of 0 follows a
    // link at the path.
    const struct timespec times[2] = { { when, 0 }, { when, 0 } };
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

int shell(const std::string& command)
{
    // Output is thrown away, and the raw std::system status is returned, so 0 means the command
    // ran and exited 0.
    return std::system((command + " >/dev/null 2>&1").c_str());
}

// Keeps only the file names, so a chain of full paths can be compared with the bare names the
// cases list.
std::vector<std::string> names_of(const std::vector<fs::path>& chain)
{
    std::vector<std::string> out;
    for (const auto& p : chain)
        out.push_back(p.filename().string());
    return out;
}

} // namespace

// Invalid rows give only name and valid; the defaults fill the other fields, which the loop never
// reads for them.
struct NameCase
{
    const char* name;
    bool valid;
    const char* project = "";
    const char* stamp = "";
    bool is_inc = false;
    bool is_zip = false;
};

TEST(ParseArchiveInfo, ReadsTheNameGrammar)
{
    // The project is everything before the last "_YYYY-MM-DD_HH-MM", so
    // "a_2024-01-01_10-00_2025-04-15_18-00.zip" keeps the earlier stamp in the project. Digits are
    // checked by shape only, so 99-99 passes. "_inc" and ".zip" are matched in either letter case,
    // but only in that order. An empty project, a dash separator or a one-digit month is refused.
    const NameCase cases[] = {
        { "webshop_2025-04-15_18-00.zip", true, "webshop", "2025-04-15_18-00", false, true },
        { "webshop_2025-04-16_18-00_inc.zip", true, "webshop", "2025-04-16_18-00", true, true },
        { "WebShop_2025-04-16_18-00_INC.ZIP", true, "WebShop", "2025-04-16_18-00", true, true },
        { "my_app_2025-04-15_18-00", true, "my_app", "2025-04-15_18-00", false, false },
        { "my_app_2025-04-15_18-00_inc", true, "my_app", "2025-04-15_18-00", true, false },
        { "a_2024-01-01_10-00_2025-04-15_18-00.zip", true, "a_2024-01-01_10-00", "2025-04-15_18-00", false, true },
        { "site_2_2025-99-99_99-99.zip", true, "site_2", "2025-99-99_99-99", false, true },
        { "webshop_2025-04-15.zip", false },
        { "webshop_2025-04-15_18-00.tar", false },
        { "_2025-04-15_18-00.zip", false },
        { "webshop_2025-04-15_18-00.zip_inc", false },
        { "webshop_2025-04-15_18-00.zip.zip", false },
        { "webshop-2025-04-15_18-00.zip", false },
        { "webshop_2025-4-15_18-00", false },
        { "", false },
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto info = parse_archive_info(c.name);
        ASSERT_EQ(info.has_value(), c.valid);
        if (!info)
            continue;
        EXPECT_EQ(info->project, c.project);
        EXPECT_EQ(info->date_str, c.stamp);
        // The sort key is the stamp text itself; its fields are zero-padded, so text order is time
        // order.
        EXPECT_EQ(info->sort_key, c.stamp);
        EXPECT_EQ(info->is_inc, c.is_inc);
        EXPECT_EQ(info->is_zip, c.is_zip);
    }
}

struct ChainCase
{
    const char* what;
    // Names ending in ".zip" or ".txt" become files, all other names become folders, so folder
    // items and a non-archive file can be mixed in.
    std::vector<std::string> items; // created in the target; names without ".zip" are folders
    std::string chosen;
    std::vector<std::string> expected;
};

TEST(FindRestoreChain, OrdersAndCutsTheChain)
{
    const std::string f13 = "webshop_2025-04-13_09-00.zip", i14 = "webshop_2025-04-14_09-00_inc.zip",
                      i15 = "webshop_2025-04-15_09-00_inc.zip", i16 = "webshop_2025-04-16_09-00_inc.zip";
    // Cases show a chain that runs from oldest to newest and stops at the chosen item. A chosen
    // name that is missing yields the whole project. At one stamp the full item sorts before the
    // incremental, and choosing the full item drops that incremental. Projects match regardless of
    // letter case. A chain may start with an incremental item when the full one is gone. Other
    // projects, such as "shop" and "web_shop", and non-archive names are left out. A chosen name
    // that is not an item name yields nothing.
    const std::vector<ChainCase> cases = {
        { "third of four", { i16, i14, f13, i15 }, i15, { f13, i14, i15 } },
        { "chosen name gone: whole project", { f13, i14, i16 }, i15, { f13, i14, i16 } },
        { "full before incremental at one stamp", { "webshop_2025-04-15_09-00_inc", "webshop_2025-04-15_09-00.zip" },
            "webshop_2025-04-15_09-00_inc", { "webshop_2025-04-15_09-00.zip", "webshop_2025-04-15_09-00_inc" } },
        { "the full item alone at one stamp", { "webshop_2025-04-15_09-00_inc.zip", "webshop_2025-04-15_09-00.zip" },
            "webshop_2025-04-15_09-00.zip", { "webshop_2025-04-15_09-00.zip" } },
        { "letter case joins projects, exact name cuts", { "Webshop_2025-04-13_09-00", i14, i15 }, i14,
            { "Webshop_2025-04-13_09-00", i14 } },
        { "oldest full item deleted", { i14, i15, i16 }, i16, { i14, i15, i16 } },
        { "other projects and other files left out",
            { "shop_2025-04-12_09-00.zip", "web_shop_2025-04-12_09-00.zip", "webshop_notes.txt", "mysql_backups", f13,
                i14 },
            i14, { f13, i14 } },
        { "not an archive name", { f13 }, "webshop.zip", {} },
    };
    for (const ChainCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh folder for each case, so items from one case never join the next case's chain.
        test::TempDir target;
        for (const std::string& item : c.items) {
            if (item.ends_with(".zip") || item.ends_with(".txt"))
                test::write_file(target / item, "x");
            else
                fs::create_directory(target / item);
        }
        EXPECT_EQ(names_of(restore_engine::find_restore_chain(target.path(), c.chosen)), c.expected);
    }
}

TEST(FindRestoreChain, MissingTargetGivesNothing)
{
    test::TempDir dir;
    // A target folder that does not exist gives an empty chain rather than an error.
    EXPECT_TRUE(restore_engine::find_restore_chain(dir / "absent", "webshop_2025-04-13_09-00.zip").empty());
}

struct MemberCase
{
    std::string member;
    // Empty means the member is skipped; reason is then compared with the skip's reason.
    std::string restored_as; // below the destination; empty when skipped
    std::string reason = "";
};

// Names that are legal on Linux are restored as they are; only what would leave the destination is
// skipped, and every skip is named and counted, so the restore is not clean.
TEST(Restore, MembersAreRestoredAsNamedOrSkippedAndListed)
{
    // The first component, the project folder, is dropped when a name has more than one component,
    // so "C:/drive.txt" becomes "drive.txt", while "readme.txt" keeps its only component.
    // Backslashes and colons are ordinary name characters, so "webshop\\..\\y.txt" is one file
    // name. "." and empty components collapse. Any ".." that climbs above the destination after
    // the project folder is dropped, an absolute name, or a name with no file part is skipped.
    const std::vector<MemberCase> cases = {
        { "webshop/src/ok.txt", "src/ok.txt" },
        { "readme.txt", "readme.txt" },
        { "webshop/c:notes.txt", "c:notes.txt" },
        { "webshop/C:/x.txt", "C:/x.txt" },
        { "C:/drive.txt", "drive.txt" },
        { "webshop/back\\slash.txt", "back\\slash.txt" },
        { "webshop\\..\\y.txt", "webshop\\..\\y.txt" },
        { "webshop/./a//b.txt", "a/b.txt" },
        { "../outside.txt", "", "leaves the destination" },
        { "webshop/../../x.txt", "", "leaves the destination" },
        { "webshop/src/../../x.txt", "", "leaves the destination" },
        { "/abs.txt", "", "absolute path" },
        { "webshop/.", "", "no file name" },
    };
    for (const MemberCase& c : cases) {
        SCOPED_TRACE(c.member);
        test::TempDir root;
        const fs::path item = root / "webshop_2025-04-15_18-00.zip";
        make_zip(item, { { c.member, "data" } });

        const auto result = restore_engine::restore({ item }, root / "dest");

        // ok counts items, not members: an item with a skipped member still counts once as ok and
        // adds no error.
        EXPECT_EQ(result.ok, 1);
        EXPECT_EQ(result.errors, 0);
        std::vector<std::string> expected_files = { "webshop_2025-04-15_18-00.zip" };
        if (c.restored_as.empty()) {
            ASSERT_EQ(result.skipped.size(), 1u);
            EXPECT_EQ(result.skipped[0].member, c.member);
            EXPECT_EQ(result.skipped[0].reason, c.reason);
            EXPECT_FALSE(result.clean());
            // One line per item, then one warning line per skip, built from the item's file name,
            // the member as stored and the reason.
            EXPECT_EQ(result.details,
                (std::vector<std::string> { "✅ webshop_2025-04-15_18-00.zip",
                    "⚠️ webshop_2025-04-15_18-00.zip — skipped " + c.member + ": " + c.reason }));
        } else {
            EXPECT_TRUE(result.clean());
            expected_files.insert(expected_files.begin(), "dest/" + c.restored_as);
        }
        // Listing the whole root also checks that nothing was written beside the destination; the
        // item itself is the only other file.
        EXPECT_EQ(test::files_below(root.path()), expected_files);
    }
}

TEST(Restore, FolderMembersAndAHostileNameInTheDetails)
{
    test::TempDir root;
    const fs::path item = root / "webshop_2025-04-15_18-00.zip";
    // Folder members create folders, even empty ones. The third name climbs out of the destination
    // and carries a newline followed by a forged success line.
    make_zip(item, { { "webshop/", "" }, { "webshop/empty/", "" }, { "../x\n✅ forged", "" } });

    const auto result = restore_engine::restore({ item }, root / "dest");

    EXPECT_TRUE(fs::is_directory(root / "dest" / "empty"));
    ASSERT_EQ(result.skipped.size(), 1u);
    // The newline is written as the two characters backslash and n, so a member name cannot add a
    // line of its own to the details.
    EXPECT_EQ(result.details.back(),
        "⚠️ webshop_2025-04-15_18-00.zip — skipped ../x\\n✅ forged: leaves the destination");
}

struct LinkCase
{
    const char* what;
    // In a ZIP case the project folder "webshop/" is put before it.
    std::string member; // ZIP members start with the project folder; folder items hold the path as it is
    bool zip;
    std::string link; // a link to the outside folder, below the destination
};

// A link that is already in the destination never leads a member outside it: such members are skipped
// and listed.
TEST(Restore, MembersThroughALinkInTheDestinationAreSkipped)
{
    // Each case has exactly one member that lies under the linked folder, and one ordinary member,
    // fine.txt.
    const std::vector<LinkCase> cases = {
        { "zip file below a linked folder", "src/evil.txt", true, "src" },
        { "zip file two folders below", "a/b/evil.txt", true, "a/b" },
        { "zip folder member that is a link", "src/", true, "src" },
        { "folder item file below a linked folder", "src/evil.txt", false, "src" },
    };
    for (const LinkCase& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir root;
        const fs::path outside = root / "outside", dest = root / "dest";
        fs::create_directories(outside);
        // The link's parent folders are made first, so a link two levels down, "a/b", can be
        // created.
        fs::create_directories((dest / c.link).parent_path());
        fs::create_directory_symlink(outside, dest / c.link);
        fs::path item;
        if (c.zip) {
            item = root / "webshop_2025-04-15_18-00.zip";
            make_zip(item, { { "webshop/" + c.member, "evil" }, { "webshop/fine.txt", "fine" } });
        } else {
            item = root / "webshop_2025-04-15_18-00";
            test::write_file(item / c.member, "evil");
            test::write_file(item / "fine.txt", "fine");
        }

        const auto result = restore_engine::restore({ item }, dest);

        // Nothing may be written through the link into outside, while the unrelated member is
        // still restored.
        EXPECT_TRUE(fs::is_empty(outside));
        EXPECT_EQ(test::read_file(dest / "fine.txt"), "fine");
        ASSERT_EQ(result.skipped.size(), 1u);
        // The skip names the member as the item holds it: with the project folder for a ZIP, and
        // relative to the folder item otherwise.
        EXPECT_EQ(result.skipped[0].member, c.zip ? "webshop/" + c.member : c.member);
        EXPECT_EQ(result.skipped[0].reason, "passes through a link in the destination");
        EXPECT_EQ(result.ok, 1);
        EXPECT_FALSE(result.clean());
    }
}

TEST(Restore, AFileLinkInTheDestinationIsReplacedNotFollowed)
{
    test::TempDir root;
    test::write_file(root / "outside.txt", "keep me");
    fs::create_directories(root / "dest");
    // readme.txt in the destination is a link to a file outside the destination.
    fs::create_symlink(root / "outside.txt", root / "dest" / "readme.txt");
    make_zip(root / "w_2025-04-15_18-00.zip", { { "w/readme.txt", "restored" } });

    const auto result = restore_engine::restore({ root / "w_2025-04-15_18-00.zip" }, root / "dest");

    EXPECT_TRUE(result.clean());
    // The link's target keeps its contents, and the link itself gives way to a regular file
    // holding the member's data.
    EXPECT_EQ(test::read_file(root / "outside.txt"), "keep me");
    EXPECT_FALSE(fs::is_symlink(root / "dest" / "readme.txt"));
    EXPECT_EQ(test::read_file(root / "dest" / "readme.txt"), "restored");
}

TEST(Restore, LaterItemsOverwriteAndADamagedItemIsCounted)
{
    test::TempDir root;
    const fs::path first = root / "webshop_2025-04-13_09-00.zip";
    const fs::path second = root / "webshop_2025-04-14_09-00_inc.zip";
    const fs::path third = root / "webshop_2025-04-15_09-00_inc";
    make_zip(first, { { "webshop/a.txt", "version one" }, { "webshop/keep.txt", "kept" } });
    // The second item holds one member only, so the damage below falls on it and nowhere else.
    make_zip(second, { { "webshop/a.txt", "version TWO, damaged" } });
    test::write_file(third / "b" / "c.txt", "three");
    {
        // Damage the stored bytes of the second item's member: its CRC no longer matches.
        std::string bytes = test::read_file(second);
        // Members are stored uncompressed, so the text lies in the archive as is. Replacing three
        // bytes with three keeps every offset, so the archive still opens and only the member's
        // CRC check fails.
        const std::size_t at = bytes.find("TWO");
        ASSERT_NE(at, std::string::npos);
        bytes.replace(at, 3, "two");
        std::ofstream(second, std::ios::binary | std::ios::trunc) << bytes;
    }
    // A file of the user's that is already in place at a member's path is overwritten by the first
    // item.
    test::write_file(root / "dest" / "a.txt", "user's own file");
    std::vector<std::string> progress;

    const auto result = restore_engine::restore(
        { first, second, third }, root / "dest", [&](const std::string& t) { progress.push_back(t); });

    // The damaged item counts as one error, and the items after it are still applied.
    EXPECT_EQ(result.ok, 2);
    EXPECT_EQ(result.errors, 1);
    // Progress gets each item's file name once, in chain order, the failed one included.
    EXPECT_EQ(progress, names_of({ first, second, third }));
    ASSERT_EQ(result.details.size(), 3u);
    EXPECT_EQ(result.details[0], "✅ webshop_2025-04-13_09-00.zip");
    // A failed item's line names the member that failed, followed by the error text, which is not
    // fixed here.
    EXPECT_TRUE(result.details[1].starts_with("❌ webshop_2025-04-14_09-00_inc.zip — webshop/a.txt: "))
        << result.details[1];
    EXPECT_EQ(result.details[2], "✅ webshop_2025-04-15_09-00_inc");
    // The damaged member never replaced the good file the first item wrote.
    EXPECT_EQ(test::read_file(root / "dest" / "a.txt"), "version one");
    EXPECT_EQ(test::read_file(root / "dest" / "keep.txt"), "kept");
    EXPECT_EQ(test::read_file(root / "dest" / "b" / "c.txt"), "three");
    // No temporary file is left behind by the failed member.
    EXPECT_EQ(test::files_below(root / "dest"), (std::vector<std::string> { "a.txt", "b/c.txt", "keep.txt" }));
}

TEST(Restore, FolderItemWinsOverOlderZipAndKeepsTimes)
{
    test::TempDir root;
    const fs::path full = root / "webshop_2025-04-13_09-00.zip";
    const fs::path inc = root / "webshop_2025-04-14_09-00_inc";
    make_zip(full, { { "webshop/src/x.txt", "old" }, { "webshop/gone.txt", "only in full" } });
    test::write_file(inc / "src" / "x.txt", "new");
    // The folder item's file gets a time two days in the past, so a copied time can be told apart
    // from the time of the restore.
    const fs::file_time_type when = fs::last_write_time(inc / "src" / "x.txt") - std::chrono::hours(48);
    fs::last_write_time(inc / "src" / "x.txt", when);

    // The chain for the folder item is the full ZIP followed by the folder, so the folder is
    // applied last.
    const auto result = restore_engine::restore(
        restore_engine::find_restore_chain(root.path(), inc.filename().string()), root / "dest");

    EXPECT_EQ(result.ok, 2);
    EXPECT_EQ(test::read_file(root / "dest/src/x.txt"), "new");
    // These items carry no file list, so a file found only in the older item stays.
    EXPECT_EQ(test::read_file(root / "dest/gone.txt"), "only in full");
    // The time comparison is exact at file_time_type resolution, not just to the second.
    EXPECT_EQ(fs::last_write_time(root / "dest/src/x.txt"), when);
}

TEST(Restore, FailuresOfWholeItems)
{
    test::TempDir root;
    test::write_file(root / "webshop_2025-04-13_09-00.zip", "not a zip at all");
    // A file that is not a ZIP, and a folder item that does not exist, each count as one error;
    // restore returns rather than throws.
    const auto result = restore_engine::restore(
        { root / "webshop_2025-04-13_09-00.zip", root / "webshop_2025-04-14_09-00" }, root / "dest");
    EXPECT_EQ(result.ok, 0);
    EXPECT_EQ(result.errors, 2);
}

TEST(Restore, CancelStopsBeforeTheNextItem)
{
    test::TempDir root;
    make_zip(root / "w_2025-04-13_09-00.zip", { { "w/a.txt", "a" } });
    // The flag is already set before restore starts.
    auto cancel = std::make_shared<std::atomic<bool>>(true);
    const auto result = restore_engine::restore({ root / "w_2025-04-13_09-00.zip" }, root / "dest", {}, cancel);
    // A cancelled item counts neither as ok nor as an error.
    EXPECT_EQ(result.ok + result.errors, 0);
    EXPECT_FALSE(fs::exists(root / "dest/a.txt"));
}

TEST(Restore, DestinationThatCannotBeCreatedThrows)
{
    test::TempDir root;
    test::write_file(root / "blocker", "a file where a folder should go");
    // Even with no items the destination is created; when a file stands where a parent folder
    // should go, restore throws std::system_error.
    EXPECT_THROW(restore_engine::restore({}, root / "blocker" / "dest"), std::system_error);
}

struct TimeCase
{
    // Which tool writes the item.
    const char* writer; // "zip" (Info-ZIP), "python" (zipfile) or "backup" (the backup engine)
    const char* mtime;
    const char* restored; // what the archive can hold of it
};

// A ZIP restore gives each file the time of its member, as unzip does: the exact time from the
// extended-timestamp field where the writer stored one, else the DOS time (two seconds, from 1980).
TEST(Restore, ZipMembersKeepTheirTimes)
{
    // zip keeps odd seconds and years before 1980. Python's zipfile writes only the DOS time,
    // which has a two-second grain: 07 comes back as 06, while 12 stays 12. Items from the backup
    // engine keep exact times, but a time of 2200 comes back as 2107-12-31 23:59:58.
    const TimeCase cases[] = {
        { "zip", "2001-02-03 04:05:07", "2001-02-03 04:05:07" },
        { "zip", "1975-06-01 12:00:03", "1975-06-01 12:00:03" },
        { "python", "2001-02-03 04:05:07", "2001-02-03 04:05:06" },
        { "python", "2030-03-03 10:11:12", "2030-03-03 10:11:12" },
        { "backup", "2001-02-03 04:05:07", "2001-02-03 04:05:07" },
        { "backup", "1975-06-01 12:00:03", "1975-06-01 12:00:03" },
        { "backup", "2030-03-03 10:11:13", "2030-03-03 10:11:13" },
        { "backup", "2200-01-01 00:00:00", "2107-12-31 23:59:58" },
    };
    for (const TimeCase& c : cases) {
        SCOPED_TRACE(std::string(c.writer) + " " + c.mtime);
        test::TempDir root;
        const fs::path project = root / "webshop", file = project / "src" / "a.txt";
        test::write_file(file, "dated");
        set_mtime(file, at(c.mtime));
        const fs::path item = root / "target" / "webshop_2025-04-15_18-00.zip";
        fs::create_directories(item.parent_path());
        // Running from root stores the members as "webshop/src/a.txt", with the project folder
        // first, as the restore expects.
        const std::string cd = "cd '" + root.path().string() + "' && ";
        if (std::string(c.writer) == "zip") {
            ASSERT_EQ(shell(cd + "zip -q -r '" + item.string() + "' webshop"), 0);
        } else if (std::string(c.writer) == "python") {
            ASSERT_EQ(shell(cd
                          + "/usr/bin/python3 -c \"import zipfile, sys; z = zipfile.ZipFile(sys.argv[1], 'w'); "
                            "z.write('webshop/src/a.txt'); z.close()\" '"
                          + item.string() + "'"),
                0);
        } else {
            // A full ZIP backup of the project into target, dated 2025-04-15 18:00, so its name
            // matches item.
            const auto run = backup_engine::run({ project.string() }, (root / "target").string(), "full", true, 6, 0,
                {}, {}, {}, at("2025-04-15 18:00:00"));
            ASSERT_EQ(run.ok, 1);
        }

        const auto result = restore_engine::restore({ item }, root / "dest");

        EXPECT_TRUE(result.clean());
        EXPECT_EQ(logger::format_timestamp(fs_time(root / "dest" / "src" / "a.txt")), c.restored);
        // The stamp text starts with a four-digit year, so comparing it as text with "2100"
        // compares years.
        if (std::string(c.writer) == "backup" && std::string(c.mtime) < "2100") {
            // unzip reads the same time from the item the backup wrote (it counts 2100 as a leap year, so
            // its DOS dates after that are a day off).
            ASSERT_EQ(shell("unzip -q -d '" + (root / "unzipped").string() + "' '" + item.string() + "'"), 0);
            EXPECT_EQ(logger::format_timestamp(fs_time(root / "unzipped" / "webshop" / "src" / "a.txt")), c.restored);
        }
    }
}

// A killed restore leaves its temporary file unlocked; the next restore into that destination removes
// it, while a file that a running restore holds stays.
TEST(Restore, LeftoversOfKilledRestoresGoButLiveOnesStay)
{
    test::TempDir root;
    make_zip(root / "w_2025-04-15_18-00.zip", { { "w/a.txt", "a" } });
    // The dead leftover lies in a subfolder and nothing locks it.
    const fs::path dead = root / "dest" / "deep" / ".velloran-tmp-dead0001";
    const fs::path live = root / "dest" / ".velloran-tmp-live0001";
    test::write_file(dead, std::string(100000, 'x'));
    test::write_file(live, "being written");
    // The live leftover is opened and held under an exclusive flock, as a running restore holds
    // its temporary file.
    const int held = ::open(live.c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    const auto result = restore_engine::restore({ root / "w_2025-04-15_18-00.zip" }, root / "dest");
    ::close(held);

    EXPECT_TRUE(result.clean());
    // The dead leftover and its now empty folder are gone, and the locked file stays beside the
    // restored member.
    EXPECT_EQ(test::files_below(root / "dest"), (std::vector<std::string> { ".velloran-tmp-live0001", "a.txt" }));
}

// Another process killed while it restored a large member: its partial file is gone after the next restore.
TEST(Restore, ARestoreKilledMidMemberIsCleanedUpByTheNext)
{
    test::TempDir root;
    const fs::path item = root / "w_2025-04-15_18-00.zip", dest = root / "dest";
    {
        // 64 MB, stored uncompressed; each 4 KB block starts with its own index byte.
        std::string big(64 * 1024 * 1024, '\0');
        for (std::size_t i = 0; i < big.size(); i += 4096)
            big[i] = static_cast<char>(i / 4096);
        make_zip(item, { { "w/big.bin", big } });
    }
    fs::create_directories(dest);
    // The child may write 8 MB: the write that passes the limit kills it (SIGXFSZ) in the middle of the
    // member, whatever the speed of the machine.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // An 8 MB RLIMIT_FSIZE cap. Writing past it raises SIGXFSZ, whose default action ends the
        // child partway through the member.
        const struct rlimit limit = { 8 * 1024 * 1024, 8 * 1024 * 1024 };
        ::setrlimit(RLIMIT_FSIZE, &limit);
        restore_engine::restore({ item }, dest);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The child must have died from the file-size signal, not finished or failed some other way.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ);
    const auto left = test::files_below(dest);
    ASSERT_EQ(left.size(), 1u);
    // Only the partial temporary file is left; the member never reached its own name.
    EXPECT_TRUE(left[0].starts_with(".velloran-tmp-")) << left[0];

    make_zip(root / "w_2025-04-16_18-00_inc.zip", { { "w/small.txt", "s" } });
    const auto result = restore_engine::restore({ root / "w_2025-04-16_18-00_inc.zip" }, dest);

    EXPECT_TRUE(result.clean());
    // The next restore removes the orphaned temporary file, so only the new member remains.
    EXPECT_EQ(test::files_below(dest), (std::vector<std::string> { "small.txt" }));
}

TEST(Restore, CancelStopsBetweenMembers)
{
    test::TempDir root;
    make_zip(root / "w_2025-04-13_09-00.zip", { { "w/a.txt", "a" }, { "w/b.txt", "b" } });
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    // The flag is set once the item has begun.
    const auto result = restore_engine::restore(
        { root / "w_2025-04-13_09-00.zip" }, root / "dest", [&](const std::string&) { cancel->store(true); }, cancel);
    EXPECT_EQ(result.ok + result.errors, 0);
    EXPECT_TRUE(test::files_below(root / "dest").empty());
}

namespace {

// A file as the tree holds it: contents, permission bits, modification time to the second.
struct FileState
{
    std::string contents;
    // Masked with 07777: permission bits and the setuid, setgid and sticky bits, without the file
    // type.
    mode_t mode;
    std::time_t mtime;
    bool operator==(const FileState&) const = default;
};

// Keyed by each path files_below reports under root, relative to root; stat follows links.
std::map<std::string, FileState> tree_state(const fs::path& root)
{
    std::map<std::string, FileState> out;
    for (const auto& rel : test::files_below(root)) {
        struct stat st
        {
        };
        EXPECT_EQ(::stat((root / rel).c_str(), &st), 0);
        out[rel] = { test::read_file(root / rel), st.st_mode & 07777, st.st_mtime };
    }
    return out;
}

void log_at(std::time_t when, const std::string& message)
{
    // Appends a line in the "[stamp] [OK] message" form to the logger's log file, so the log holds
    // an entry for the backup run made just before.
    std::ofstream(logger::get_log_path(), std::ios::app)
        << "[" << logger::format_timestamp(when) << "] [OK] " << message << "\n";
}

} // namespace

// Each run changes the project in one of the ways that used to slip past incremental selection or come
// back on restore; restoring any item must give the tree exactly as that run saw it.
TEST(PointInTimeRestore, EachItemOfAChainRestoresTheTreeOfItsRun)
{
    for (const bool zip : { true, false }) {
        SCOPED_TRACE(zip ? "zip" : "folder");
        // Starts the log over, so the ZIP pass and the folder pass each see only their own runs.
        test::reset_data_dir();
        test::TempDir tmp;
        const fs::path src = tmp / "proj";
        const fs::path outside = tmp / "outside";
        const fs::path target = tmp / "target";
        // The runs are dated an hour ahead, so that only what the steps below change looks new: files
        // written now change status before the last run, as far as the log can tell.
        const std::time_t base = (std::time(nullptr) / 60 + 60) * 60;
        const auto write = [&](const fs::path& p, const std::string& text, std::time_t mtime) {
            test::write_file(p, text);
            set_mtime(p, mtime);
        };
        write(src / "a.txt", "a0", base - 7200);
        write(src / "gone.txt", "deleted in run 1", base - 7200);
        write(src / "b.txt", "renamed in run 1", base - 7200);
        write(src / "keep.txt", "chmod in run 2", base - 7200);
        write(src / "d" / "x.txt", "folder d goes in run 3", base - 7200);
        write(src / "d" / "y" / "z.txt", "deep", base - 7200);
        // copied.txt is 400 days old and moved.txt is 30 days old, both older than any run.
        write(outside / "copied.txt", "cp -p with an old time", base - 86400 * 400);
        write(outside / "moved.txt", "mv from outside", base - 86400 * 30);

        // Run 0 is the first backup, with no changes. Run 1 creates, edits, deletes and renames
        // files. Run 2 brings in files that keep their old times through cp -p and mv, and changes
        // a file's mode. Run 3 replaces the folder d with a file of the same name.
        const std::vector<std::function<void(std::time_t)>> steps = {
            [&](std::time_t) {},
            [&](std::time_t t) {
                write(src / "new.txt", "created", t);
                write(src / "a.txt", "a1", t);
                fs::remove(src / "gone.txt");
                fs::rename(src / "b.txt", src / "b2.txt");
            },
            [&](std::time_t) {
                ASSERT_EQ(shell("cp -p '" + (outside / "copied.txt").string() + "' '" + src.string() + "/'"), 0);
                ASSERT_EQ(shell("mv '" + (outside / "moved.txt").string() + "' '" + src.string() + "/'"), 0);
                fs::permissions(src / "keep.txt", fs::perms(0600));
            },
            [&](std::time_t t) {
                fs::remove_all(src / "d");
                write(src / "d", "now a file", t);
                write(src / "a.txt", "a3", t);
            },
        };
        std::vector<std::map<std::string, FileState>> states;
        std::vector<std::string> items;
        for (std::size_t run = 0; run < steps.size(); ++run) {
            // Runs are 60 seconds apart, so each item gets its own minute in its name.
            const std::time_t when = base + static_cast<std::time_t>(run) * 60;
            // Changes are dated 30 seconds before their run; the expected tree is captured before
            // each backup.
            steps[run](when - 30);
            states.push_back(tree_state(src));
            const auto result
                = backup_engine::run({ src.string() }, target.string(), "incremental", zip, 6, 0, {}, {}, {}, when);
            ASSERT_EQ(result.ok, 1) << run;
            // format_timestamp gives "YYYY-MM-DD HH:MM:SS"; the first 16 characters keep up to the
            // minute. Run 0 is the full item, later runs are "_inc".
            items.push_back(std::string("proj_") + logger::format_timestamp(when).substr(0, 16) + (run ? "_inc" : "")
                + (zip ? ".zip" : ""));
            // Index 15 is the space after "proj_" and the date, and index 18 is the colon, so
            // "proj_2025-04-15 18:00" becomes "proj_2025-04-15_18-00".
            items.back()[15] = '_';
            items.back()[18] = '-';
            ASSERT_TRUE(fs::exists(target / items.back())) << items.back();
            // One second after the run, in the form the log uses for a successful backup.
            log_at(when + 1, std::string(zip ? "OK (ZIP) -> " : "OK (COPY) -> ") + items.back());
        }
        // Only the changes went into the incremental items.
        const std::vector<std::vector<std::string>> changed
            = { {}, { "a.txt", "b2.txt", "new.txt" }, { "copied.txt", "keep.txt", "moved.txt" }, { "a.txt", "d" } };
        for (std::size_t run = 1; run < items.size(); ++run) {
            std::vector<std::string> held;
            // members reads the file list stored with an item; only its paths are compared.
            for (const auto& [path, entry] : file_list::members(target / items[run]))
                held.push_back(path);
            EXPECT_EQ(held, changed[run]) << items[run];
        }
        for (std::size_t run = 0; run < items.size(); ++run) {
            SCOPED_TRACE(items[run]);
            const fs::path dest = tmp / ("restore" + std::to_string(run));
            // Each item's chain goes to its own destination, so the restores cannot mix.
            const auto result = restore_engine::restore(restore_engine::find_restore_chain(target, items[run]), dest);
            EXPECT_TRUE(result.clean());
            // exact means the chain's file lists shaped the result, so deleted and renamed-away
            // files are left out.
            EXPECT_TRUE(result.exact);
            // Contents, modes and times must match the tree as captured just before that item's
            // run.
            EXPECT_EQ(tree_state(dest), states[run]);
        }
    }
}

// Items made before file lists: restored as before, deleted files included, and the result says so.
TEST(PointInTimeRestore, ItemsWithoutAListRestoreAsBefore)
{
    test::TempDir tmp;
    // Items from the source tree's fixtures, made without file lists.
    const fs::path fixtures = fs::path(std::getenv("VELLORAN_SOURCE_DIR")) / "tests" / "fixtures" / "legacy_items";
    const auto chain = restore_engine::find_restore_chain(fixtures, "legacy_2024-03-02_10-00_inc.zip");
    ASSERT_EQ(chain.size(), 2u);
    const auto result = restore_engine::restore(chain, tmp / "dest");
    EXPECT_TRUE(result.clean());
    // Without lists, the restore is not exact: files deleted between the items come back.
    EXPECT_FALSE(result.exact);
    EXPECT_EQ(test::files_below(tmp / "dest"), (std::vector<std::string> { "a.txt", "sub/b.txt" }));
    // The incremental item's version of b.txt wins over the full item's.
    EXPECT_EQ(test::read_file(tmp / "dest" / "sub" / "b.txt"), "beta two\n");
}

TEST(PointInTimeRestore, OnePathAloneAndListedFilesNoItemHolds)
{
    test::reset_data_dir();
    test::TempDir tmp;
    const fs::path src = tmp / "proj";
    test::write_file(src / "top.txt", "t");
    test::write_file(src / "docs" / "a.txt", "a");
    test::write_file(src / "docs" / "sub" / "b.txt", "b");
    test::write_file(src / "docsx.txt", "not below docs");
    // A full ZIP backup with no date argument.
    const auto made = backup_engine::run({ src.string() }, (tmp / "target").string(), "full", true, 6, 0);
    ASSERT_EQ(made.ok, 1);
    const auto chain = restore_engine::find_restore_chain(tmp / "target", "proj_2000-01-01_00-00.zip");
    ASSERT_EQ(chain.size(), 1u);

    // The last argument limits the restore to one path. "docs" takes what lies below that folder
    // but not "docsx.txt", so the match is by whole component.
    const auto folder = restore_engine::restore(chain, tmp / "folder", {}, {}, "docs");
    EXPECT_TRUE(folder.clean());
    EXPECT_EQ(test::files_below(tmp / "folder"), (std::vector<std::string> { "docs/a.txt", "docs/sub/b.txt" }));
    // A single file path restores that file alone, inside its folders.
    restore_engine::restore(chain, tmp / "file", {}, {}, "docs/sub/b.txt");
    EXPECT_EQ(test::files_below(tmp / "file"), (std::vector<std::string> { "docs/sub/b.txt" }));

    // The list of a later item names a file that no item of the chain holds (its item was deleted).
    const fs::path later = tmp / "target" / "proj_2999-01-01_00-00_inc";
    fs::create_directories(later);
    // The full item's list, plus an entry that no item of the chain holds.
    file_list::FileList list = file_list::members(chain.front());
    list["lost.txt"] = {};
    {
        std::ofstream out(later / ".velloran-files.gz", std::ios::binary);
        out << file_list::encode(list);
    }
    const auto missing = restore_engine::restore(
        restore_engine::find_restore_chain(tmp / "target", later.filename().string()), tmp / "missing");
    // The path no item holds is skipped and named, and all the other listed files are restored
    // from the full item.
    ASSERT_EQ(missing.skipped.size(), 1u);
    EXPECT_EQ(missing.skipped[0].member, "lost.txt");
    EXPECT_EQ(test::files_below(tmp / "missing"),
        (std::vector<std::string> { "docs/a.txt", "docs/sub/b.txt", "docsx.txt", "top.txt" }));
}

TEST(PointInTimeRestore, AListNamingAPathOutsideIsRefusedAndTheChainRestoredAsItStands)
{
    test::TempDir tmp;
    const fs::path item = tmp / "target" / "proj_2025-04-15_18-00";
    test::write_file(item / "a.txt", "a");
    // encode does not check what it is given; decode does.
    test::write_file(item / ".velloran-files.gz", file_list::encode({ { "../../evil", {} }, { "a.txt", {} } }));
    const auto result = restore_engine::restore({ item }, tmp / "dest");
    // Because the list is refused, the restore is not exact.
    EXPECT_FALSE(result.exact);
    ASSERT_EQ(result.skipped.size(), 1u);
    // The whole list is skipped under its own file name, and the chain is restored without it.
    EXPECT_EQ(result.skipped[0].member, ".velloran-files.gz");
    // Nothing is written outside the destination, and the list file itself is not copied into the
    // destination.
    EXPECT_EQ(test::files_below(tmp.path()),
        (std::vector<std::string> {
            "dest/a.txt", "target/proj_2025-04-15_18-00/.velloran-files.gz", "target/proj_2025-04-15_18-00/a.txt" }));
}
