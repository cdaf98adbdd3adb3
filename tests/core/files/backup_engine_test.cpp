/*
 * Tests the file backup engine from the inside out: exclude patterns, the file walk, change
 * detection, full and incremental runs into ZIP archives or folder copies, the archive test,
 * retention, cleanup of leftover work folders and the disk-space check. run takes the projects,
 * the target, the mode, a ZIP flag, a compression level, the days to keep, a progress callback, a
 * cancel flag, exclude patterns, the run's time and, in some calls, a job count. Archives are read
 * back with libzip, unzip, 7-Zip and Python's zipfile. Incremental tests add dated OK lines with
 * log_at so that runs see earlier items as their own.
 */
#include "core/files/backup_engine.h"
#include "core/files/restore_engine.h"
#include "core/log/logger.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <sys/file.h>
#include <unistd.h>
#include <zip.h>

namespace fs = std::filesystem;
using namespace velloran;
using backup_engine::run;

namespace {

// Most runs use this fixed time, whose local stamp 2025-04-15_18-00 names the expected items.
const std::time_t NOW = *logger::parse_timestamp("2025-04-15 18:00:00");

std::vector<std::string> members_of(const fs::path& archive)
{
    int err = 0;
    // The EXPECT lets the test carry on and return an empty list when the archive cannot be
    // opened. zip_discard closes it without writing.
    zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &err);
    EXPECT_NE(za, nullptr) << archive;
    std::vector<std::string> out;
    if (!za)
        return out;
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i)
        out.emplace_back(zip_get_name(za, static_cast<zip_uint64_t>(i), 0));
    zip_discard(za);
    // The names are sorted so checks do not depend on the order of the archive's directory.
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> entries_of(const fs::path& dir)
{
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The log's lines without their time stamps: "[TAG] message".
std::vector<std::string> log_lines()
{
    std::vector<std::string> out;
    for (std::string line : logger::read_last(300)) {
        // pop_back drops the line's trailing newline. The substring then starts at the '[' of the
        // tag that follows the time stamp.
        line.pop_back();
        out.push_back(line.substr(line.find("] [") + 2));
    }
    return out;
}

void set_mtime(const fs::path& p, std::time_t when)
{
    // Both the access and modification times are set. AT_SYMLINK_NOFOLLOW sets a link's own times
    // rather than those of its target.
    const struct timespec times[2] = { { when, 0 }, { when, 0 } };
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

std::string stamp(std::time_t when)
{
    std::tm tm {};
    localtime_r(&when, &tm);
    char buf[32];
    // Minutes are the finest unit, so runs one minute apart get different item names.
    std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M", &tm);
    return buf;
}

int shell(const std::string& command)
{
    // Output is discarded, and the return value is the shell's status, where 0 means the command
    // succeeded.
    return std::system((command + " >/dev/null 2>&1").c_str());
}

// Member names in the order of the archive's directory.
std::vector<std::string> members_in_order(const fs::path& archive)
{
    int err = 0;
    zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &err);
    std::vector<std::string> out;
    // Unlike members_of, this keeps the directory order and returns an empty list without failing
    // when the archive cannot be opened.
    for (zip_int64_t i = 0; za && i < zip_get_num_entries(za, 0); ++i)
        out.emplace_back(zip_get_name(za, static_cast<zip_uint64_t>(i), 0));
    if (za)
        zip_discard(za);
    return out;
}

// Both trees hold the same files with the same contents.
void expect_same_tree(const fs::path& expected, const fs::path& actual)
{
    const auto files = test::files_below(expected);
    // If the path lists differ the test stops here, before any file is read from the copy.
    ASSERT_EQ(test::files_below(actual), files) << actual;
    for (const std::string& rel : files)
        EXPECT_TRUE(test::read_file(expected / rel) == test::read_file(actual / rel)) << rel;
}

// A log line with a chosen time. Files written by a test change status (ctime) now, which incremental
// selection takes as a change; runs dated an hour ahead with lines to match see them as old.
void log_at(std::time_t when, const std::string& tag, const std::string& message)
{
    // The line uses the logger's own time stamp form, so the engine reads it as a line of its own.
    std::ofstream(logger::get_log_path(), std::ios::app)
        << "[" << logger::format_timestamp(when) << "] [" << tag << "] " << message << "\n";
}

class BackupEngine : public ::testing::Test
{
protected:
    void SetUp() override { test::reset_data_dir(); }

    // A small project "webshop" below the temp folder.
    fs::path make_webshop()
    {
        // Five files, one hidden, one with a non-ASCII name and one under node_modules, plus an
        // empty folder. Later counts of members and copied files rest on this set.
        const fs::path src = tmp / "webshop";
        test::write_file(src / "index.html", "<html></html>");
        test::write_file(src / "src" / "app.js", std::string(5000, 'a'));
        test::write_file(src / "src" / "ünïcødé.txt", "utf-8 name");
        test::write_file(src / "node_modules" / "lib" / "x.js", "dep");
        test::write_file(src / ".hidden", "h");
        fs::create_directories(src / "empty");
        return src;
    }

    test::TempDir tmp;
    // Nothing creates the target here, and runs create it when it is missing.
    fs::path target = tmp / "target";
};

} // namespace

struct ExcludeCase
{
    std::vector<std::string> patterns;
    std::string rel;
    bool excluded;
};

TEST(ExcludePatterns, MatchNameRelativePathAndComponents)
{
    // The cases show the matching rules. Case is ignored, even for non-ASCII letters. A pattern
    // without a separator matches any whole name component, so "node_modules_old" does not match.
    // A pattern with a separator, '\' counting as one, matches from the project root. '?' takes
    // one character, even a multi-byte one, and "[!" negates a class. An unclosed "[a-" matches
    // literally. Blank patterns are dropped and surrounding spaces are trimmed. The project's own
    // folder name is not a component.
    const std::vector<ExcludeCase> cases = {
        { { "*.tmp" }, "A.TMP", true },
        { { "*.tmp" }, "deep/down/x.tmp", true },
        { { "*.tmp" }, "x.tmpl", false },
        { { "node_modules" }, "node_modules/lib/x.js", true },
        { { "node_modules" }, "src/node_modules/x.js", true },
        { { "node_modules" }, "node_modules_old/x.js", false },
        { { "build/*" }, "build/a/b.o", true },
        { { "build\\*" }, "build/a/b.o", true },
        { { "build/*" }, "src/build/b.o", false },
        { { "src\\lib/*.js" }, "src/lib/a.js", true },
        { { "?.txt" }, "a.txt", true },
        { { "?.txt" }, "ab.txt", false },
        { { "?.txt" }, "ü.txt", true },
        { { "[a-c]*.log" }, "B1.log", true },
        { { "[!a-c]*.log" }, "b1.log", false },
        { { "[!a-c]*.log" }, "d1.log", true },
        { { "[a-" }, "[a-", true },
        { { "README*" }, "docs/readme.md", true },
        { { "ÄPFEL.txt" }, "äpfel.txt", true },
        { { "*" }, "anything/at/all", true },
        { { "", "   " }, "a.txt", false },
        { { "  *.log  " }, "a.log", true },
        { { "webshop" }, "index.html", false },
        { {}, "a.txt", false },
    };
    for (const ExcludeCase& c : cases) {
        SCOPED_TRACE(c.rel + " / " + (c.patterns.empty() ? "" : c.patterns.front()));
        // The project root is passed so that only the part of the path below it is matched.
        EXPECT_EQ(backup_engine::_is_excluded(fs::path("/x/webshop") / c.rel, "/x/webshop", c.patterns), c.excluded);
    }
}

TEST(ExcludePatterns, FoldersAboveTheProjectNeverTakePart)
{
    // "node_modules" lies above the project root, so it cannot exclude anything.
    EXPECT_FALSE(backup_engine::_is_excluded("/x/node_modules/proj/a.js", "/x/node_modules/proj", { "node_modules" }));
}

TEST_F(BackupEngine, IterFilesTakesFileLinksAndSkipsFolderLinksAndExcludedFiles)
{
    const fs::path src = make_webshop();
    fs::create_symlink(src / "index.html", src / "link.html");
    fs::create_symlink(src / "src", src / "src_link");
    fs::create_symlink(src / "missing", src / "dangling");
    std::vector<std::string> rel;
    // The file link is taken. The folder link, the dangling link, the excluded node_modules and
    // the empty folder yield nothing.
    for (const auto& p : backup_engine::_iter_files(src, { "node_modules" }))
        rel.push_back(p.lexically_relative(src).generic_string());
    std::sort(rel.begin(), rel.end());
    EXPECT_EQ(
        rel, (std::vector<std::string> { ".hidden", "index.html", "link.html", "src/app.js", "src/ünïcødé.txt" }));
}

TEST_F(BackupEngine, ChangedFilesAreStrictlyNewerInTimeOrStatus)
{
    // Their status changed now, at the latest: since an hour ahead only the modification time counts.
    const std::time_t later = std::time(nullptr) + 3600;
    const fs::path src = tmp / "p";
    for (const char* name : { "older", "same", "newer" })
        test::write_file(src / name, name);
    // With the cut-off at later, a file exactly as new as it does not count, which leaves only
    // "newer".
    set_mtime(src / "older", later - 1);
    set_mtime(src / "same", later);
    set_mtime(src / "newer", later + 1);
    const auto changed = backup_engine::_get_changed_files(src, later, {});
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed.front().filename(), "newer");

    // Copied with its old time (cp -p): the status change gives it away.
    ASSERT_EQ(shell("cp -p '" + (src / "older").string() + "' '" + (src / "copied").string() + "'"), 0);
    set_mtime(src / "copied", NOW);
    // The copy's modification time is NOW, in the past, but its status changed just now, after the
    // cut-off a minute ago.
    const auto copied = backup_engine::_get_changed_files(src, std::time(nullptr) - 60, {});
    EXPECT_NE(std::find(copied.begin(), copied.end(), src / "copied"), copied.end());
}

TEST_F(BackupEngine, FullZipRunWritesATestedArchiveOtherToolsAccept)
{
    const fs::path src = make_webshop();
    // index.html gets a time an hour before NOW so the Python check can compare the time stored in
    // the archive.
    set_mtime(src / "index.html", NOW - 3600);
    std::vector<std::string> progress;

    const auto result = run(
        { src.string() }, target.string(), "full", true, 6, 0, [&](const std::string& t) { progress.push_back(t); }, {},
        {}, NOW);

    EXPECT_EQ(result.ok, 1);
    EXPECT_EQ(result.errors, 0);
    EXPECT_EQ(result.details, (std::vector<std::string> { "✅ webshop" }));
    EXPECT_EQ(progress, (std::vector<std::string> { "Backing up: webshop…" }));
    EXPECT_EQ(entries_of(target), (std::vector<std::string> { "webshop_2025-04-15_18-00.zip" }));
    const fs::path archive = target / "webshop_2025-04-15_18-00.zip";
    // With no patterns the full run keeps node_modules. The file list sits at the archive root,
    // and the files sit under the project's folder name.
    EXPECT_EQ(members_of(archive),
        (std::vector<std::string> { ".velloran-files.gz", "webshop/.hidden", "webshop/index.html",
            "webshop/node_modules/lib/x.js", "webshop/src/app.js", "webshop/src/ünïcødé.txt" }));
    EXPECT_EQ(shell("unzip -tqq '" + archive.string() + "'"), 0);
    // Python checks every CRC, the UTF-8 flag of the non-ASCII name and the stored modification time.
    const std::string py = "import sys, zipfile, time\n"
                           "z = zipfile.ZipFile(sys.argv[1])\n"
                           "assert z.testzip() is None\n"
                           "i = z.getinfo('webshop/src/ünïcødé.txt'); assert i.flag_bits & 0x800\n"
                           "assert z.getinfo('webshop/index.html').flag_bits & 0x800 == 0\n"
                           "t = time.mktime(z.getinfo('webshop/index.html').date_time + (0, 0, -1))\n"
                           "assert abs(t - float(sys.argv[2])) <= 2, t\n";
    test::write_file(tmp / "check.py", py);
    EXPECT_EQ(shell("/usr/bin/python3 '" + (tmp / "check.py").string() + "' '" + archive.string() + "' "
                  + std::to_string(NOW - 3600)),
        0);
    EXPECT_EQ(shell("/usr/bin/python3 -m zipfile -t '" + archive.string() + "'"), 0);
    // One project gives three lines: the start with mode and form, the item written, and the
    // totals.
    EXPECT_EQ(log_lines(),
        (std::vector<std::string> { "[START] ===== Backup started [FULL][ZIP] — 1 project(s) =====",
            "[OK] OK (ZIP) -> webshop_2025-04-15_18-00.zip", "[END] ===== Done — OK:1 SKIP:0 ERR:0 =====" }));
}

TEST_F(BackupEngine, ZipItemsOfEveryJobCountAndLevelReadBackInThreeReaders)
{
    const fs::path src = tmp / "mixed";
    test::write_file(src / "empty.txt", "");
    test::write_file(src / "small.txt", "x");
    std::string text;
    // The text repeats lines until it passes 450 KiB, so it compresses well. The 300 KiB of noise
    // compresses badly, and the forty small files make many members.
    for (int i = 0; text.size() < 450 * 1024; ++i)
        text += "line " + std::to_string(i % 977) + " of a file larger than one block\n";
    test::write_file(src / "text" / "large.txt", text);
    test::write_file(src / "bin" / "noise.bin", test::noise(300 * 1024, 5));
    test::write_file(src / "bin" / "empty.bin", "");
    for (int i = 0; i < 40; ++i)
        test::write_file(src / "many" / ("f" + std::to_string(i) + ".txt"), "small file " + std::to_string(i));
    // The script uses 7zz when the shell finds it, and 7z otherwise.
    const std::string seven_zip = shell("command -v 7zz") == 0 ? "7zz" : "7z";
    // Python reads every member back and compares it with its source; level 0 stores, the others deflate.
    test::write_file(tmp / "check.py",
        "import os, sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "for i in z.infolist():\n"
        "    if '/' not in i.filename: continue  # the item's file list\n"
        "    assert i.compress_type == int(sys.argv[3]), (i.filename, i.compress_type)\n"
        "    rel = i.filename.split('/', 1)[1]\n"
        "    assert z.read(i) == open(os.path.join(sys.argv[2], rel), 'rb').read(), i.filename\n");

    struct Case
    {
        int level;
        int jobs;
    };
    std::vector<std::string> order; // of the first case, one job as before
    // Each case writes into its own folder and starts a fresh log. Every level and job count must
    // give the same members in the same order, readable by all three tools.
    for (const Case c : { Case { 6, 1 }, Case { 6, 2 }, Case { 0, 2 }, Case { 9, 2 }, Case { 1, 3 } }) {
        const std::string label = "level" + std::to_string(c.level) + "_jobs" + std::to_string(c.jobs);
        SCOPED_TRACE(label);
        test::reset_data_dir();
        const fs::path into = tmp / label;
        const auto result = run({ src.string() }, into.string(), "full", true, c.level, 0, {}, {}, {}, NOW, c.jobs);
        ASSERT_EQ(result.ok, 1) << (result.details.empty() ? "" : result.details[0]);
        const fs::path archive = into / "mixed_2025-04-15_18-00.zip";
        const auto names = members_in_order(archive);
        EXPECT_EQ(names.size(), 46u) << "44 files, a folder and the item's file list";
        if (order.empty())
            order = names;
        EXPECT_EQ(names, order) << "the same members in the same order";
        EXPECT_EQ(shell("unzip -tqq '" + archive.string() + "'"), 0);
        EXPECT_EQ(shell("unzip -qq '" + archive.string() + "' -d '" + (into / "unzip").string() + "'"), 0);
        expect_same_tree(src, into / "unzip" / "mixed");
        EXPECT_EQ(shell(seven_zip + " x -y '-o" + (into / "7z").string() + "' '" + archive.string() + "'"), 0);
        expect_same_tree(src, into / "7z" / "mixed");
        // The last argument is the compression method Python should see: 0 for stored at level 0,
        // and 8 for deflate otherwise.
        EXPECT_EQ(shell("/usr/bin/python3 '" + (tmp / "check.py").string() + "' '" + archive.string() + "' '"
                      + src.string() + "' " + (c.level == 0 ? "0" : "8")),
            0);
    }
}

TEST_F(BackupEngine, TheZipTestNamesTheFirstBadMemberWhateverTheThreads)
{
    const fs::path src = tmp / "stored";
    for (int i = 0; i < 40; ++i)
        test::write_file(src / ("f" + std::to_string(i)), "the content of member " + std::to_string(i) + ";");
    // Level 0 stores the members, so their contents appear verbatim in the archive's bytes, where
    // the test can find and change them.
    ASSERT_EQ(run({ src.string() }, target.string(), "full", true, 0, 0, {}, {}, {}, NOW, 1).ok, 1);
    const fs::path archive = target / "stored_2025-04-15_18-00.zip";
    for (const int jobs : { 1, 4 })
        EXPECT_EQ(backup_engine::_test_zip(archive, jobs), std::nullopt) << jobs;

    // Members are stored: damage the data of the 6th and the 31st member of the directory.
    const auto names = members_in_order(archive);
    std::string bytes = test::read_file(archive);
    for (const std::size_t at : { 30u, 5u }) {
        // The member "stored/fN" holds the text with N, which is taken from the name after "/f".
        const std::string content = "the content of member " + names[at].substr(names[at].find("/f") + 2) + ";";
        const std::size_t pos = bytes.find(content);
        ASSERT_NE(pos, std::string::npos) << names[at];
        // Changing one letter keeps the size but breaks the member's CRC.
        bytes[pos] = 'T';
    }
    test::write_file(archive, bytes);
    // The 31st member is damaged first, and 64 jobs exceed the member count. Even so, the result
    // is always the 6th member, the first bad one in directory order.
    for (const int jobs : { 1, 2, 4, 64 })
        EXPECT_EQ(backup_engine::_test_zip(archive, jobs), names[5]) << jobs;
}

TEST_F(BackupEngine, IncrementalRunsFollowTheLog)
{
    // The base is an hour ahead, so the status changes the test causes now lie before every run.
    // All files get a time an hour before the base.
    const std::time_t base = std::time(nullptr) + 3600;
    const fs::path src = make_webshop();
    for (const auto& p : backup_engine::_iter_files(src, {}))
        set_mtime(p, base - 3600);
    const std::string first_item = "webshop_" + stamp(base) + ".zip";
    const std::string inc_item = "webshop_" + stamp(base + 120) + "_inc.zip";

    // No OK line names an earlier webshop item, so the first incremental run writes a full item,
    // not an _inc one.
    const auto first = run({ src.string() }, target.string(), "incremental", true, 6, 0, {}, {}, {}, base);
    EXPECT_EQ(first.ok, 1);
    EXPECT_TRUE(fs::exists(target / first_item));
    log_at(base, "OK", "OK (ZIP) -> " + first_item);

    // No file is newer than the logged item, so the project is skipped and no item is written.
    const auto unchanged = run({ src.string() }, target.string(), "incremental", true, 6, 0, {}, {}, {}, base + 60);
    EXPECT_EQ(unchanged.skipped, 1);
    EXPECT_EQ(unchanged.details, (std::vector<std::string> { "⏭ webshop — no changes" }));

    test::write_file(src / "src" / "app.js", "changed");
    // Only app.js is newer than the logged item, so the _inc archive holds it and the list. The
    // details begin with "__inc_hint__".
    set_mtime(src / "src" / "app.js", base + 5);
    const auto changed = run({ src.string() }, target.string(), "incremental", true, 6, 0, {}, {}, {}, base + 120);
    EXPECT_EQ(changed.ok, 1);
    EXPECT_EQ(changed.details, (std::vector<std::string> { "__inc_hint__", "✅ webshop" }));
    EXPECT_EQ(members_of(target / inc_item), (std::vector<std::string> { ".velloran-files.gz", "webshop/src/app.js" }));

    const std::vector<std::string> expected = { "[START] ===== Backup started [INC][ZIP] — 1 project(s) =====",
        "[INFO] Incremental: first backup (full) for webshop", "[OK] OK (ZIP) -> " + first_item,
        "[END] ===== Done — OK:1 SKIP:0 ERR:0 =====", "[OK] OK (ZIP) -> " + first_item,
        "[START] ===== Backup started [INC][ZIP] — 1 project(s) =====", "[OK] SKIP (no changes) -> webshop",
        "[END] ===== Done — OK:0 SKIP:1 ERR:0 =====", "[START] ===== Backup started [INC][ZIP] — 1 project(s) =====",
        "[INFO] Incremental: 1 changed file(s) in webshop", "[OK] OK (ZIP) -> " + inc_item,
        "[END] ===== Done — OK:1 SKIP:0 ERR:0 =====" };
    EXPECT_EQ(log_lines(), expected);
}

TEST_F(BackupEngine, IncrementalTakesFilesSavedWhileTheLastRunWasUnderWay)
{
    // The last run began ten minutes before it logged its item; a file saved five minutes before the
    // line may have been read before the change, so the next incremental item must hold it.
    const std::time_t line_time = std::time(nullptr) + 3600;
    const fs::path src = make_webshop();
    for (const auto& p : backup_engine::_iter_files(src, {}))
        set_mtime(p, line_time - 3600);
    // index.html falls between the item's stamp and the line's time. It is taken, so changes are
    // measured from no later than the stamp.
    set_mtime(src / "index.html", line_time - 300);
    log_at(line_time, "OK", "OK (ZIP) -> webshop_" + stamp(line_time - 600) + ".zip");

    const auto result = run({ src.string() }, target.string(), "incremental", true, 6, 0, {}, {}, {}, line_time);
    EXPECT_EQ(result.ok, 1);
    EXPECT_EQ(members_of(target / ("webshop_" + stamp(line_time) + "_inc.zip")),
        (std::vector<std::string> { ".velloran-files.gz", "webshop/index.html" }));
}

TEST_F(BackupEngine, FolderFormsKeepRelativePathsAndTimes)
{
    const fs::path src = make_webshop();
    set_mtime(src / "index.html", NOW - 7200);

    // The folder form keeps the empty folder and modification times, and it adds the list file.
    const auto whole = run({ src.string() }, target.string(), "full", false, 6, 0, {}, {}, {}, NOW);
    const fs::path copy = target / "webshop_2025-04-15_18-00";
    EXPECT_EQ(whole.ok, 1);
    EXPECT_TRUE(fs::is_directory(copy / "empty"));
    std::vector<std::string> with_list = test::files_below(src);
    // The list file sorts after ".hidden" and before "index.html", so it goes in second place.
    with_list.insert(with_list.begin() + 1, ".velloran-files.gz");
    EXPECT_EQ(test::files_below(copy), with_list);
    EXPECT_EQ(fs::last_write_time(copy / "index.html"), fs::last_write_time(src / "index.html"));

    const auto selected
        = run({ src.string() }, target.string(), "full", false, 6, 0, {}, {}, { "node_modules", " " }, NOW + 60);
    const fs::path filtered = target / "webshop_2025-04-15_18-01";
    EXPECT_EQ(selected.ok, 1);
    EXPECT_EQ(test::files_below(filtered),
        (std::vector<std::string> { ".hidden", ".velloran-files.gz", "index.html", "src/app.js", "src/ünïcødé.txt" }));
    EXPECT_EQ(fs::last_write_time(filtered / "index.html"), fs::last_write_time(src / "index.html"));
    EXPECT_EQ(log_lines()[3], "[INFO] Exclude patterns: node_modules");
    EXPECT_EQ(log_lines()[5], "[OK] OK (COPY) -> webshop_2025-04-15_18-01");
}

TEST_F(BackupEngine, AnExistingItemIsNeverReplaced)
{
    const fs::path src = make_webshop();
    const fs::path other = tmp / "elsewhere" / "webshop";
    test::write_file(other / "other.txt", "another project of the same folder name");
    fs::create_directories(target);
    test::write_file(target / "webshop_2025-04-15_18-00" / "precious.txt", "older item");

    // A folder item of the same name already exists. The run fails and leaves precious.txt as the
    // only content.
    const auto result = run({ src.string() }, target.string(), "full", false, 6, 0, {}, {}, {}, NOW);
    EXPECT_EQ(result.ok, 0);
    EXPECT_EQ(result.errors, 1);
    EXPECT_EQ(test::files_below(target / "webshop_2025-04-15_18-00"), (std::vector<std::string> { "precious.txt" }));

    // Two projects of one folder name in one ZIP run: the second fails, the first item stays whole.
    const auto twice = run({ src.string(), other.string() }, target.string(), "full", true, 6, 0, {}, {}, {}, NOW);
    EXPECT_EQ(twice.ok, 1);
    EXPECT_EQ(twice.errors, 1);
    EXPECT_EQ(twice.details.back(),
        "❌ webshop — a backup item named webshop_2025-04-15_18-00.zip already exists in the target");
    EXPECT_EQ(members_of(target / "webshop_2025-04-15_18-00.zip").size(), 6u); // five files and the list
    EXPECT_EQ(log_lines()[log_lines().size() - 2],
        "[ERR] ERROR: " + other.string()
            + " — a backup item named webshop_2025-04-15_18-00.zip already exists in the target");
}

TEST_F(BackupEngine, AProjectIsNamedByItsAbsoluteNormalisedPath)
{
    const fs::path src = make_webshop();
    // This folder name holds a line break followed by text shaped like a log line.
    test::write_file(tmp / "evil\n[2025-04-15 18:00:00] [OK] OK (ZIP) -> webshop_2025-04-15_18-00.zip" / "a", "a");
    const fs::path cwd = fs::current_path();
    struct Case
    {
        fs::path cwd;
        std::string project;
        std::string item; // empty: refused
    };
    // ".", "..", a trailing slash and dot segments all resolve to the webshop folder, and so to
    // the same item name. "/" has no folder name, and the name with a line break is refused.
    const std::vector<Case> cases = {
        { src, ".", "webshop_2025-04-15_18-00.zip" },
        { src / "src", "..", "webshop_2025-04-15_18-00.zip" },
        { tmp.path(), "webshop/", "webshop_2025-04-15_18-00.zip" },
        { tmp.path(), "./webshop/src/../.", "webshop_2025-04-15_18-00.zip" },
        { tmp.path(), "/", "" },
        { tmp.path(), "evil\n[2025-04-15 18:00:00] [OK] OK (ZIP) -> webshop_2025-04-15_18-00.zip", "" },
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.project);
        test::reset_data_dir();
        const fs::path into = target / std::to_string(i);
        // The working folder is restored right after the run, before any check can end the
        // iteration.
        fs::current_path(c.cwd);
        const auto result = run({ c.project }, into.string(), "full", true, 6, 0, {}, {}, {}, NOW);
        fs::current_path(cwd);
        if (c.item.empty()) {
            EXPECT_EQ(result.errors, 1);
            EXPECT_TRUE(entries_of(into).empty());
            EXPECT_TRUE(result.details[0].ends_with(" — its folder name cannot name a backup item"))
                << result.details[0];
            // The refused name must not have added a line of its own to the log.
            for (const std::string& line : log_lines())
                EXPECT_FALSE(line.starts_with("[OK]")) << "a name cannot add a line of its own to the log";
            continue;
        }
        EXPECT_EQ(result.ok, 1);
        EXPECT_EQ(entries_of(into), (std::vector<std::string> { c.item }));
        // The list is member 0 after sorting, so member 1 shows the prefix comes from the resolved
        // folder name.
        EXPECT_EQ(members_of(into / c.item)[1], "webshop/.hidden");
    }
}

TEST_F(BackupEngine, MissingAndEmptyProjects)
{
    fs::create_directories(tmp / "empty_project");
    const std::string missing = (tmp / "gone").string();
    const auto result
        = run({ missing, (tmp / "empty_project").string() }, target.string(), "full", true, 9, 0, {}, {}, {}, NOW);
    EXPECT_EQ(result.ok, 1);
    EXPECT_EQ(result.errors, 1);
    EXPECT_EQ(result.details, (std::vector<std::string> { "❌ gone — not found", "✅ empty_project" }));
    EXPECT_EQ(log_lines()[1], "[WARN] NOT FOUND: " + missing);
    const fs::path archive = target / "empty_project_2025-04-15_18-00.zip";
    // An empty project still gives an archive that Python accepts, holding only the list.
    EXPECT_EQ(members_of(archive), (std::vector<std::string> { ".velloran-files.gz" }));
    EXPECT_EQ(shell("/usr/bin/python3 -m zipfile -t '" + archive.string() + "'"), 0);
}

TEST_F(BackupEngine, AFileDatedBefore1980IsStoredWithTheEarliestZipDate)
{
    const fs::path src = tmp / "old";
    test::write_file(src / "1975.txt", "from the seventies");
    // ZIP dates cannot go below 1980, so the stored year must be 1980 while the content stays
    // intact.
    set_mtime(src / "1975.txt", *logger::parse_timestamp("1975-06-01 12:00:00"));
    const auto result = run({ src.string() }, target.string(), "full", true, 6, 0, {}, {}, {}, NOW);
    EXPECT_EQ(result.ok, 1);
    const fs::path archive = target / "old_2025-04-15_18-00.zip";
    test::write_file(tmp / "check.py",
        "import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "assert z.testzip() is None and z.getinfo('old/1975.txt').date_time[0] == 1980\n"
        "assert z.read('old/1975.txt') == b'from the seventies'\n");
    EXPECT_EQ(shell("/usr/bin/python3 '" + (tmp / "check.py").string() + "' '" + archive.string() + "'"), 0);
}

TEST_F(BackupEngine, ALinkLoopFailsTheWholeTreeCopy)
{
    const fs::path src = make_webshop();
    // The link points to the folder that holds it, so walking through it never ends.
    fs::create_directory_symlink("..", src / "src" / "up");
    const auto result = run({ src.string() }, target.string(), "full", false, 6, 0, {}, {}, {}, NOW);
    EXPECT_EQ(result.errors, 1);
    ASSERT_EQ(result.details.size(), 1u);
    EXPECT_NE(result.details[0].find("link loop"), std::string::npos) << result.details[0];
    // Neither an item nor a work folder remains in the target after the failure.
    EXPECT_TRUE(entries_of(target).empty()) << "nothing under an item name, no work folder left";
}

TEST_F(BackupEngine, AFailureLineNamesTheFirstFiveAndCountsTheRest)
{
    struct Case
    {
        int loops;
        std::string tail;
    };
    for (const Case& c :
        { Case { 1, "" }, Case { 5, "" }, Case { 6, "; … and 1 more" }, Case { 102, "; … and 97 more" } }) {
        SCOPED_TRACE(c.loops);
        test::reset_data_dir();
        const fs::path src = tmp / ("loops" + std::to_string(c.loops));
        fs::create_directories(src / "sub");
        for (int i = 0; i < c.loops; ++i)
            fs::create_directory_symlink("..", src / "sub" / ("up" + std::to_string(i)));
        const auto result = run({ src.string() }, target.string(), "full", false, 6, 0, {}, {}, {}, NOW);
        ASSERT_EQ(result.errors, 1);
        const std::string& line = result.details[0];
        EXPECT_NE(line.find(" — " + std::to_string(c.loops) + " file(s) failed: link loop at "), std::string::npos)
            << line;
        EXPECT_TRUE(line.ends_with(c.tail)) << line;
        std::size_t named = 0;
        for (std::size_t at = line.find("link loop at"); at != std::string::npos;
             at = line.find("link loop at", at + 1))
            ++named;
        EXPECT_EQ(named, std::min(c.loops, 5));
        // Even with 102 failures the log line stays under 1000 characters.
        EXPECT_LT(log_lines()[1].size(), 1000u);
    }
}

TEST_F(BackupEngine, CancelDuringTheFirstOfThreeFolderProjects)
{
    std::vector<std::string> projects;
    for (const char* name : { "one", "two", "three" }) {
        test::write_file(tmp / name / "f.txt", name);
        projects.push_back((tmp / name).string());
    }
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    const auto result = run(
        projects, target.string(), "full", false, 6, 0, [&](const std::string&) { cancel->store(true); }, cancel, {},
        NOW);
    EXPECT_EQ(result.ok, 1);
    EXPECT_EQ(result.errors + result.skipped, 0);
    EXPECT_EQ(entries_of(target), (std::vector<std::string> { "one_2025-04-15_18-00" }));
    const auto lines = log_lines();
    EXPECT_EQ(lines[lines.size() - 2], "[WARN] Backup cancelled by user.");
    EXPECT_EQ(lines.back(), "[END] ===== Done — OK:1 SKIP:0 ERR:0 =====");
}

TEST_F(BackupEngine, ACancelledZipIsRemovedAndNotLoggedAsWritten)
{
    const fs::path src = make_webshop();
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    // Here the progress call for the first project cancels a ZIP run. The unfinished archive is
    // removed, no OK line is written and all counts stay zero.
    const auto result = run(
        { src.string(), src.string() }, target.string(), "full", true, 6, 0,
        [&](const std::string&) { cancel->store(true); }, cancel, {}, NOW);
    EXPECT_EQ(result.ok + result.errors + result.skipped, 0);
    EXPECT_TRUE(entries_of(target).empty());
    EXPECT_EQ(log_lines(),
        (std::vector<std::string> { "[START] ===== Backup started [FULL][ZIP] — 2 project(s) =====",
            "[WARN] Backup cancelled by user.", "[END] ===== Done — OK:0 SKIP:0 ERR:0 =====" }));
}

TEST_F(BackupEngine, RetentionJudgesArchiveNamedItemsByAge)
{
    const fs::path src = make_webshop();
    fs::create_directories(target);
    // Items are named project_stamp, with or without _inc and .zip. mysql_backups and
    // notes_2024.txt lack that form and are kept at any age.
    const std::vector<std::pair<std::string, int>> items = {
        { "webshop_2025-03-15_18-00.zip", 31 },
        { "other_2025-03-01_10-00_inc", 45 },
        { "webshop_2025-04-01_18-00_inc.zip", 14 },
        { "mysql_backups", 365 },
        { "notes_2024.txt", 400 },
    };
    for (const auto& [name, days] : items) {
        if (name.ends_with(".zip") || name.ends_with(".txt"))
            test::write_file(target / name, "x");
        else
            test::write_file(target / name / "inner.txt", "x");
        set_mtime(target / name, NOW - days * 86400);
    }

    run({ src.string() }, target.string(), "full", true, 6, 0, {}, {}, {}, NOW);
    EXPECT_EQ(entries_of(target).size(), 6u) << "keep_days 0 deletes nothing";

    // With 30 days kept, the 31-day and 45-day items go and the 14-day item stays. The run's own
    // 18-01 item is kept as well.
    run({ src.string() }, target.string(), "full", true, 6, 30, {}, {}, {}, NOW + 60);
    EXPECT_EQ(entries_of(target),
        (std::vector<std::string> { "mysql_backups", "notes_2024.txt", "webshop_2025-04-01_18-00_inc.zip",
            "webshop_2025-04-15_18-00.zip", "webshop_2025-04-15_18-01.zip" }));
    auto lines = log_lines();
    // Dropping the end line leaves the two deletion lines last. Their order is not fixed, so they
    // are sorted.
    lines.pop_back();
    std::vector<std::string> deleted(lines.end() - 2, lines.end());
    std::sort(deleted.begin(), deleted.end());
    EXPECT_EQ(deleted,
        (std::vector<std::string> { "[DEL] Old backup deleted: other_2025-03-01_10-00_inc",
            "[DEL] Old backup deleted: webshop_2025-03-15_18-00.zip" }));
}

TEST_F(BackupEngine, RetentionAgesItemsByTheStampInTheirNameAndKeepsWhatTheRunWrote)
{
    // A project whose folder and files are 60 days old: copies take those times, retention must not.
    const fs::path src = make_webshop();
    for (const auto& e : fs::recursive_directory_iterator(src))
        set_mtime(e.path(), NOW - 60 * 86400);
    set_mtime(src, NOW - 60 * 86400);
    struct Case
    {
        std::string name;
        bool folder;
        int mtime_days;
        bool kept;
    };
    // Ages come from the stamp in the name, not from the modification time. The stamps lie just
    // before and just after the thirty-day line, with times set to contradict them. An impossible
    // date is not a stamp, and the item is kept.
    const std::vector<Case> cases = {
        { "webshop_2025-03-15_17-59.zip", false, 0, false },
        { "webshop_2025-03-16_18-01_inc.zip", false, 60, true },
        { "site_2025-03-15_17-59_inc", true, 0, false },
        { "site_2025-03-20_10-00", true, 90, true },
        { "odd_2025-13-40_10-00.zip", false, 400, true },
        { "mysql_backups", true, 365, true },
    };
    fs::create_directories(target);
    for (const Case& c : cases) {
        test::write_file(c.folder ? target / c.name / "inner.txt" : target / c.name, "x");
        set_mtime(target / c.name, NOW - c.mtime_days * 86400);
    }

    const auto copy = run({ src.string() }, target.string(), "full", false, 6, 30, {}, {}, {}, NOW);
    // The copy carries the source's 60-day-old times. Both runs' own items must still survive
    // retention, because their stamps are current.
    const auto zip = run({ src.string() }, target.string(), "full", true, 6, 30, {}, {}, {}, NOW + 60);
    EXPECT_EQ(copy.ok + zip.ok, 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fs::exists(target / c.name), c.kept);
    }
    EXPECT_TRUE(fs::is_directory(target / "webshop_2025-04-15_18-00")) << "the folder item of the first run";
    EXPECT_TRUE(fs::is_regular_file(target / "webshop_2025-04-15_18-01.zip")) << "the ZIP item of the second run";
    std::vector<std::string> deleted;
    for (const std::string& line : log_lines())
        if (line.starts_with("[DEL]"))
            deleted.push_back(line);
    std::sort(deleted.begin(), deleted.end());
    EXPECT_EQ(deleted,
        (std::vector<std::string> { "[DEL] Old backup deleted: site_2025-03-15_17-59_inc",
            "[DEL] Old backup deleted: webshop_2025-03-15_17-59.zip" }));
}

TEST(StampTime, IsTheLocalTimeOfTheStampInAnItemName)
{
    // When a name holds two stamps, the last one counts. Uppercase _INC and underscores in the
    // project name are accepted. A date without a time, or an impossible date, gives nullopt.
    const std::vector<std::pair<std::string, std::optional<std::time_t>>> cases = {
        { "webshop_2025-04-15_18-00.zip", NOW },
        { "My_App_2025-04-15_18-00_INC", NOW },
        { "a_2024-01-01_10-00_2025-04-15_18-00.zip", NOW },
        { "webshop_2025-04-15.zip", std::nullopt },
        { "odd_2025-13-40_10-00.zip", std::nullopt },
        { "mysql_backups", std::nullopt },
    };
    for (const auto& [name, when] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(backup_engine::stamp_time(name), when);
    }
}

TEST_F(BackupEngine, LeftoversOfEarlierRunsAreRemovedButLiveOnesStay)
{
    const fs::path src = make_webshop();
    // Work folders named .velloran-tmp-* are leftovers. Only the unlocked one is removed, and the
    // locked one stays.
    test::write_file(target / ".velloran-tmp-dead01" / "webshop_2025-04-15_17-00.zip", "truncated");
    test::write_file(target / ".velloran-tmp-live01" / "webshop_2025-04-15_17-59.zip", "being written");
    // The folder is opened with O_DIRECTORY so it can be locked with flock.
    const int live = ::open((target / ".velloran-tmp-live01").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(live, 0);
    ASSERT_EQ(::flock(live, LOCK_EX), 0);
    // flock locks belong to the open file description, so a second open in this process conflicts too.
    run({ src.string() }, target.string(), "full", true, 6, 0, {}, {}, {}, NOW);
    ::close(live);
    EXPECT_EQ(
        entries_of(target), (std::vector<std::string> { ".velloran-tmp-live01", "webshop_2025-04-15_18-00.zip" }));
}

TEST_F(BackupEngine, DiskSpaceCheck)
{
    const fs::path src = tmp / "big";
    test::write_file(src / "small.txt", "x");
    // The missing source is ignored, and the check creates the target folder.
    EXPECT_EQ(backup_engine::check_disk_space(target.string(), { src.string(), (tmp / "gone").string() }),
        std::make_pair(true, std::string()));
    EXPECT_TRUE(fs::is_directory(target));

    // A sparse file claims a terabyte without using the disk.
    test::write_file(src / "sparse.bin", "");
    // The required figure follows the files' apparent sizes, so the sparse terabyte counts in
    // full.
    fs::resize_file(src / "sparse.bin", std::uintmax_t(1) << 40);
    const auto [ok, message] = backup_engine::check_disk_space(target.string(), { src.string() });
    EXPECT_FALSE(ok);
    EXPECT_TRUE(message.starts_with("Not enough disk space. Available: ")) << message;
    EXPECT_TRUE(message.ends_with(" MB, Required: ~1048776 MB.")) << message;

    test::write_file(tmp / "file", "x");
    // The target path runs through a plain file, so the check reports a failure instead of a size.
    const auto failed = backup_engine::check_disk_space((tmp / "file" / "target").string(), { src.string() });
    EXPECT_FALSE(failed.first);
    EXPECT_TRUE(failed.second.starts_with("Disk check failed: ")) << failed.second;
}

TEST_F(BackupEngine, IncrementalTakesWhatThePreviousListLacksAndEverythingWhenItIsDamaged)
{
    const std::time_t base = std::time(nullptr) + 3600;
    const fs::path src = make_webshop();
    for (const auto& p : backup_engine::_iter_files(src, {}))
        set_mtime(p, base - 3600);
    const std::string first = "webshop_" + stamp(base);
    // The first incremental run writes a full folder item, and log_at dates its OK line at the
    // base.
    ASSERT_EQ(run({ src.string() }, target.string(), "incremental", false, 6, 0, {}, {}, {}, base).ok, 1);
    log_at(base, "OK", "OK (COPY) -> " + first);

    // Unpacked with its old time and its status changed before the last run: only the list tells.
    test::write_file(src / "unpacked.txt", "old");
    // The file's time is a day old, and its status changed before the base. Only its absence from
    // the previous list marks it as new.
    set_mtime(src / "unpacked.txt", base - 86400);
    ASSERT_EQ(run({ src.string() }, target.string(), "incremental", false, 6, 0, {}, {}, {}, base + 60).ok, 1);
    const fs::path second = target / ("webshop_" + stamp(base + 60) + "_inc");
    EXPECT_EQ(test::files_below(second), (std::vector<std::string> { ".velloran-files.gz", "unpacked.txt" }));
    log_at(base + 60, "OK", "OK (COPY) -> " + second.filename().string());

    // Once the previous list is damaged the next run takes every file: the six files and the list
    // make seven.
    test::write_file(second / ".velloran-files.gz", "damaged");
    ASSERT_EQ(run({ src.string() }, target.string(), "incremental", false, 6, 0, {}, {}, {}, base + 120).ok, 1);
    EXPECT_EQ(test::files_below(target / ("webshop_" + stamp(base + 120) + "_inc")).size(), 7u)
        << "all six files and the list";
}
