/*
 * Runs the backup command-line program as a child process and checks its exit codes, standard
 * output, standard error, log and the items it leaves in a target folder. start spawns the binary
 * (optionally behind a wrapper such as env or setpriv) with stdout and stderr sent to numbered
 * files in the test's temp folder. Child::wait turns the wait status into a single code, and
 * run_cli joins both steps to give (code, stdout). archive_named_entries picks out the entries of
 * a folder that parse as backup items. The base fixture resets the data folder before each test;
 * AsNobody adds a run as an unprivileged user, and ConfiguredBackup adds saved settings.
 */
#include "core/common/text_util.h"
#include "core/files/restore_engine.h"
#include "core/log/logger.h"
#include "core/settings/config.h"
#include "support/cli_child.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace velloran;

// Passed to posix_spawn so the child inherits the test's current environment, including variables
// set by test::ScopedEnv at the moment of the spawn.
extern char** environ;

namespace {

// Needs VELLORAN_BINARY_DIR in the environment; the binary is looked up below its cli subfolder.
fs::path program()
{
    return fs::path(std::getenv("VELLORAN_BINARY_DIR")) / "cli" / "velloran-backup";
}

// A spawned run plus the files holding its output; the files outlive the process, so they are read
// after wait returns.
struct Child
{
    // Stays -1 until posix_spawn fills it in.
    pid_t pid = -1;
    fs::path out, err;

    // Exit status, or 128 + signal.
    int wait()
    {
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A normal exit gives its own code; a run ended by a signal gives 128 plus the signal
        // number, so SIGKILL (9) yields 137, which is what the SIGKILL test compares against.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Meant to be called after wait, when the child has finished writing.
    std::string stdout_text() const { return test::read_file(out); }
};

// prefix: a program that runs velloran-backup (setpriv, to run it as another user).
Child start(const test::TempDir& tmp, const std::vector<std::string>& args, const std::vector<std::string>& prefix = {})
{
    // The counter keeps output file names unique within the test process; both files share the
    // number, so the third spawn writes out3 and err3.
    static int serial = 0;
    Child child;
    child.out = tmp / ("out" + std::to_string(++serial));
    child.err = tmp / ("err" + std::to_string(serial));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // These opens happen in the child before exec, so only its descriptors 1 and 2 point at the
    // files; O_TRUNC empties any file left from an earlier run.
    posix_spawn_file_actions_addopen(&actions, 1, child.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, child.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Prefix words go first, so argv[0] is the wrapper when one is given; posix_spawn does not
    // search PATH, so a prefix must start with an absolute path.
    std::vector<std::string> argv_text = prefix;
    argv_text.push_back(program().string());
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer into argv_text, which stays alive until posix_spawn has returned.
    for (auto& a : argv_text)
        argv.push_back(a.data());
    // exec-style argument vectors must end with a null pointer.
    argv.push_back(nullptr);
    // A failed spawn is recorded as a test failure without stopping the test.
    EXPECT_EQ(posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    return child;
}

// Blocking form of start: waits for the exit and returns the code with everything written to
// stdout.
std::pair<int, std::string> run_cli(const test::TempDir& tmp, const std::vector<std::string>& args)
{
    Child child = start(tmp, args);
    const int code = child.wait();
    return { code, child.stdout_text() };
}

// Looks only at the folder's direct entries and keeps the names that parse as items; the SIGKILL
// test relies on this leaving a killed run's work folder out of the result.
std::vector<std::string> archive_named_entries(const fs::path& dir)
{
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (restore_engine::parse_archive_info(e.path().filename().string()))
            out.push_back(e.path().filename().string());
    return out;
}

// About 160 MB of incompressible files: long enough to catch a ZIP run in the middle.
fs::path make_large_project(const fs::path& root)
{
    // 640 files of 256 KiB each come to 163,840 KiB, that is 160 MiB.
    const fs::path src = root / "bigproject";
    fs::create_directories(src);
    // Fixed seed, so the data is the same on every run; the generator state carries from one file
    // to the next, so no two blobs are equal.
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    std::string data(256 * 1024, '\0');
    for (int f = 0; f < 640; ++f) {
        // Fills whole 8-byte words; 256 KiB is a multiple of 8, so every byte of the buffer is
        // overwritten for each file.
        for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            std::memcpy(&data[i], &x, 8);
        }
        test::write_file(src / ("blob" + std::to_string(f) + ".bin"), data);
    }
    return src;
}

// Waits until the run has written a few megabytes into its work folder in the target.
bool wait_for_zip_in_progress(const fs::path& target)
{
    // Gives up after 60 seconds and returns false, so the calling ASSERT fails instead of the test
    // hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code ec;
        // The error_code overloads are used because the run creates and removes files during the
        // walk; an error ends this pass and a new one starts after 10 ms.
        for (fs::recursive_directory_iterator it(target, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().string().find(".velloran-tmp-") != std::string::npos && it->is_regular_file(ec)
                && it->file_size(ec) > 4 * 1024 * 1024)
                return true;
        // The 4 MiB threshold (4,194,304 bytes) shows the archive is already being written, not
        // just opened.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The members are built in order, so tmp exists before target is derived from it; target itself is
// not created.
class VelloranBackupCli : public ::testing::Test
{
protected:
    // Clears the data folder so settings and log lines of earlier tests do not leak into this one.
    void SetUp() override { test::reset_data_dir(); }
    test::TempDir tmp;
    fs::path target = tmp / "target";
};

} // namespace

TEST_F(VelloranBackupCli, BackupChainAndRestoreRoundTrip)
{
    const fs::path src = tmp / "webshop";
    test::write_file(src / "src" / "index.html", "<html>");
    test::write_file(src / "README", "read me");

    // One project backed up gives exactly one summary line with OK:1.
    EXPECT_EQ(run_cli(tmp, { "backup", "--target", target.string(), "--level", "9", src.string() }),
        std::make_pair(0, std::string("OK:1 SKIP:0 ERR:0\n")));
    const auto items = archive_named_entries(target);
    ASSERT_EQ(items.size(), 1u);

    // The chain of a single full item is just that item, printed as its full path in the target.
    const auto [chain_code, chain_out] = run_cli(tmp, { "chain", "--target", target.string(), items[0] });
    EXPECT_EQ(chain_code, 0);
    EXPECT_EQ(chain_out, (target / items[0]).string() + "\n");

    Child restore = start(tmp, { "restore", "--target", target.string(), "--to", (tmp / "back").string(), items[0] });
    EXPECT_EQ(restore.wait(), 0);
    // The result line goes to standard output while the progress line naming the item goes to
    // standard error.
    EXPECT_EQ(restore.stdout_text(), "✅ " + items[0] + "\n");
    EXPECT_EQ(test::read_file(restore.err), items[0] + "\n") << "progress goes to standard error";
    EXPECT_EQ(test::read_file(tmp / "back" / "src" / "index.html"), "<html>");
    EXPECT_EQ(test::read_file(tmp / "back" / "README"), "read me");
}

TEST_F(VelloranBackupCli, ExitCodes)
{
    test::write_file(tmp / "a_file", "x");
    const std::string t = target.string();
    struct Case
    {
        std::vector<std::string> args;
        int code;
    };
    // Code 1 marks a run that started but failed on a project or found no such item; code 2 marks
    // unusable arguments or an unusable target, such as level 12, 65 or -1 jobs, both --full and
    // --incremental, no project, or a target below a regular file.
    const std::vector<Case> cases = {
        { { "backup", "--target", t, (tmp / "missing").string() }, 1 },
        { { "backup", "--target", t, "--level", "12", (tmp / "x").string() }, 2 },
        { { "backup", "--target", t, "--jobs", "65", (tmp / "x").string() }, 2 },
        { { "backup", "--target", t, "--jobs", "-1", (tmp / "x").string() }, 2 },
        { { "backup", "--target", t, "--full", "--incremental", (tmp / "x").string() }, 2 },
        { { "backup", "--target", t }, 2 },
        { { "backup", "--target", (tmp / "a_file" / "t").string(), tmp.path().string() }, 2 },
        { { "backup", "--bogus" }, 2 },
        { { "chain", "--target", t, "nothing_2025-04-15_18-00.zip" }, 1 },
        { { "chain", "--target", (tmp / "nowhere").string(), "nothing_2025-04-15_18-00.zip" }, 2 },
        { { "restore", "--target", t, "--to", (tmp / "d").string(), "nothing_2025-04-15_18-00.zip" }, 1 },
        { { "frobnicate" }, 2 },
        { { "--help" }, 0 },
    };
    for (const Case& c : cases) {
        // Labels each case by its command and last argument, so a failure names the case.
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args.back() : ""));
        Child child = start(tmp, c.args);
        EXPECT_EQ(child.wait(), c.code);
        if (c.code != 0) {
            EXPECT_NE(test::read_file(child.err), "") << "a failing command says why";
        }
    }
    // The missing source counts as one error in the summary, not as a skipped project.
    EXPECT_EQ(run_cli(tmp, cases[0].args).second, "OK:0 SKIP:0 ERR:1\n");
}

TEST_F(VelloranBackupCli, RetentionKeepsTheItemsOfAnOldProjectAndDeletesByTheStamp)
{
    const std::time_t now = std::time(nullptr);
    const fs::path src = tmp / "webshop";
    test::write_file(src / "src" / "index.html", "<html>");
    // Ageing the source by 60 days puts every file time beyond the 30-day limit; both new items
    // surviving shows deletion is decided by the stamp in the item name.
    for (const auto& e : fs::recursive_directory_iterator(src))
        fs::last_write_time(e.path(), fs::last_write_time(e.path()) - std::chrono::hours(24 * 60));
    fs::last_write_time(src, fs::last_write_time(src) - std::chrono::hours(24 * 60));
    // Stamped 31 days back, one day past --keep-days 30; the same name is planted both as a zip
    // and as a folder item.
    const std::string old_item = "webshop_" + text::format_local(now - 31 * 86400, "%Y-%m-%d_%H-%M");
    test::write_file(target / (old_item + ".zip"), "old");
    test::write_file(target / old_item / "index.html", "old");

    // Runs once in zip form and once with --folder, so each form applies retention.
    for (const std::vector<std::string>& form :
        { std::vector<std::string> {}, std::vector<std::string> { "--folder" } }) {
        std::vector<std::string> args = { "backup", "--full", "--keep-days", "30", "--target", target.string() };
        args.insert(args.end(), form.begin(), form.end());
        args.push_back(src.string());
        EXPECT_EQ(run_cli(tmp, args), std::make_pair(0, std::string("OK:1 SKIP:0 ERR:0\n")));
    }
    const auto items = archive_named_entries(target);
    // The two new items remain and both planted old items are gone.
    ASSERT_EQ(items.size(), 2u) << "the two new items, the old ones gone";
    for (const std::string& item : items) {
        EXPECT_NE(item, old_item + ".zip");
        EXPECT_NE(item, old_item);
    }
}

TEST_F(VelloranBackupCli, ATargetOnADriveThatIsNotPluggedInIsRefused)
{
    test::write_file(tmp / "p" / "a.txt", "a");
    // Paths under /mnt and /media stand for mount points of drives that are absent.
    for (const std::string absent : { "/mnt/velloran-absent-drive", "/media/velloran-nobody/STICK" }) {
        SCOPED_TRACE(absent);
        Child child = start(tmp, { "backup", "--target", absent + "/backups", (tmp / "p").string() });
        EXPECT_EQ(child.wait(), 2);
        EXPECT_EQ(child.stdout_text(), "");
        EXPECT_NE(test::read_file(child.err).find("is not present"), std::string::npos) << test::read_file(child.err);
        // The run must not create the mount point itself, so nothing lands on the disk underneath
        // it.
        EXPECT_FALSE(fs::exists(absent)) << "nothing written onto the disk the drive would be mounted on";
    }
}

TEST_F(VelloranBackupCli, AStoppedRunExits130AfterTheWorkItHadBegun)
{
    for (const char* name : { "one", "two" })
        test::write_file(tmp / name / "f.txt", name);
    // A full folder item and an incremental folder item form a chain for the restore case; the
    // incremental one has no file list, which triggers the note in the expected output.
    test::write_file(target / "p_2025-04-15_18-00" / "a.txt", "a");
    test::write_file(target / "p_2025-04-15_19-00_inc" / "b.txt", "b");
    struct Case
    {
        std::vector<std::string> args;
        int sig;
        std::string out;
        std::string err_start; // the progress line the run was held at
    };
    // The expected summaries show the folder backup counts the first project, held in progress, as
    // OK:1 and never reaches the second, while the zip backup reports OK:0.
    const std::vector<Case> cases = {
        { { "backup", "--folder", "--target", target.string(), (tmp / "one").string(), (tmp / "two").string() }, SIGINT,
            "OK:1 SKIP:0 ERR:0\n", "Backing up: one…\n" },
        { { "backup", "--target", target.string(), (tmp / "one").string() }, SIGTERM, "OK:0 SKIP:0 ERR:0\n",
            "Backing up: one…\n" },
        // A restore stops between the files of an item: held before its first file, it applies nothing.
        { { "restore", "--target", target.string(), "--to", (tmp / "back").string(), "p_2025-04-15_19-00_inc" }, SIGINT,
            "Note: p_2025-04-15_19-00_inc has no file list (made by an older version): files deleted between the "
            "items of its chain were restored too.\n",
            "p_2025-04-15_18-00\n" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + std::to_string(c.sig));
        // test::BlockedCliChild holds the run at the progress line given in err_start before the
        // signal is sent.
        test::BlockedCliChild child(program(), c.args);
        ASSERT_TRUE(child.wait_blocked());
        child.signal(c.sig);
        const auto outcome = child.finish();
        // SIGINT and SIGTERM both end the run with 130.
        EXPECT_EQ(outcome.status, 130);
        EXPECT_EQ(outcome.out, c.out);
        EXPECT_TRUE(outcome.err.starts_with(c.err_start)) << outcome.err;
    }
    // The restore was held before the first item of the chain, so neither item's file may appear.
    EXPECT_FALSE(fs::exists(tmp / "back" / "a.txt")) << "no file after the stop";
    EXPECT_FALSE(fs::exists(tmp / "back" / "b.txt")) << "the item after the stop is not applied";
}

TEST_F(VelloranBackupCli, SigintCancelsTheZipAndStillEndsTheRun)
{
    const fs::path src = make_large_project(tmp.path());
    // Level 1 with incompressible data keeps the archive writing long enough to be interrupted in
    // the middle.
    Child child = start(tmp, { "backup", "--target", target.string(), "--level", "1", src.string() });
    ASSERT_TRUE(wait_for_zip_in_progress(target));
    ::kill(child.pid, SIGINT);
    EXPECT_EQ(child.wait(), 130);
    EXPECT_EQ(child.stdout_text(), "OK:0 SKIP:0 ERR:0\n");
    // The cancelled run removes its work folder, so the target ends up empty.
    EXPECT_TRUE(fs::is_empty(target));
    // Reads from the data folder cleared in SetUp, so the last two lines belong to this run.
    const auto lines = logger::read_last(2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("[WARN] Backup cancelled by user."), std::string::npos);
    EXPECT_NE(lines[1].find("[END] ===== Done — OK:0 SKIP:0 ERR:0 ====="), std::string::npos);
}

TEST_F(VelloranBackupCli, SigkillLeavesNoArchiveAndTheNextRunCleansUp)
{
    const fs::path src = make_large_project(tmp.path());
    const fs::path small = tmp / "small";
    test::write_file(small / "a.txt", "a");
    // Compressed on the calling thread, and on workers reading ahead while libzip writes.
    for (const char* jobs : { "1", "2" }) {
        SCOPED_TRACE(std::string("--jobs ") + jobs);
        const fs::path into = target / jobs;
        Child child = start(tmp, { "backup", "--target", into.string(), "--level", "1", "--jobs", jobs, src.string() });
        ASSERT_TRUE(wait_for_zip_in_progress(into));
        ::kill(child.pid, SIGKILL);
        EXPECT_EQ(child.wait(), 128 + SIGKILL);
        EXPECT_TRUE(archive_named_entries(into).empty());
        EXPECT_FALSE(fs::is_empty(into)) << "the killed run's work folder is still there";

        EXPECT_EQ(run_cli(tmp, { "backup", "--target", into.string(), "--jobs", jobs, small.string() }).first, 0);
        const auto items = archive_named_entries(into);
        ASSERT_EQ(items.size(), 1u);
        EXPECT_TRUE(items[0].starts_with("small_"));
        // A single entry after the second run shows the new run removed the killed run's work
        // folder and kept only its own item.
        EXPECT_EQ(std::distance(fs::directory_iterator(into), fs::directory_iterator()), 1);
    }
}

TEST_F(VelloranBackupCli, ARelativeTargetIsBelowTheWorkingDirectory)
{
    test::write_file(tmp / "p" / "a.txt", "a");
    // env -C starts the program in tmp, so relative/backups resolves below tmp.
    Child child = start(tmp, { "backup", "--target", "relative/backups", (tmp / "p").string() },
        { "/usr/bin/env", "-C", tmp.path().string() });
    EXPECT_EQ(child.wait(), 0) << test::read_file(child.err);
    EXPECT_EQ(archive_named_entries(tmp / "relative" / "backups").size(), 1u);
}

// Runs velloran-backup as the user nobody, with a data folder of its own (permissions do not stop root).
class AsNobody : public VelloranBackupCli
{
protected:
    // Used as both user id and group id for the unprivileged runs.
    static constexpr int NOBODY = 65534;

    void SetUp() override
    {
        VelloranBackupCli::SetUp();
        // Lets the unprivileged user enter tmp and reach the folders handed to it.
        fs::permissions(tmp.path(), fs::perms(0755));
        fs::create_directories(data);
        // Chowning needs root; the data folder is given to the unprivileged user so the run can
        // write its settings and log there.
        ASSERT_EQ(::chown(data.c_str(), NOBODY, NOBODY), 0);
    }

    // A folder nobody may write to.
    fs::path owned_folder(const fs::path& dir)
    {
        fs::create_directories(dir);
        // Items written by the unprivileged run need a target it owns.
        EXPECT_EQ(::chown(dir.c_str(), NOBODY, NOBODY), 0);
        return dir;
    }

    Child run_as_nobody(const std::vector<std::string>& args)
    {
        // The environment is copied into the child at spawn time, so the child keeps APPDATA after
        // the guard restores it at the end of this scope.
        const test::ScopedEnv appdata("APPDATA", data.string());
        // setpriv switches real and effective user and group ids and drops supplementary groups
        // before running the binary.
        return start(tmp, args,
            { "/usr/bin/setpriv", "--reuid=" + std::to_string(NOBODY), "--regid=" + std::to_string(NOBODY),
                "--clear-groups" });
    }

    // The log written by the unprivileged run lies in its own data folder, not the one
    // reset_data_dir prepares.
    std::string log() const { return test::read_file(data / "Velloran" / "velloran_log.txt"); }

    fs::path data = tmp / "data";
};

TEST_F(AsNobody, WhatCannotBeReadIsNamedAndLeftOutOfAnItemThatHoldsTheRest)
{
    const fs::path src = tmp / "proj";
    test::write_file(src / "open" / "a.txt", "readable");
    test::write_file(src / "secret" / "b.txt", "root only");
    test::write_file(src / "locked.txt", "root only");
    // The files were written by the test as root, so these modes shut the unprivileged run out of
    // the secret folder and locked.txt.
    fs::permissions(src / "secret", fs::perms(0700));
    fs::permissions(src / "locked.txt", fs::perms(0600));
    struct Case
    {
        const char* form;
        std::vector<std::string> options;
    };
    // Each case stores the same project in a different form, and each form must leave out the same
    // two unreadable entries.
    const std::vector<Case> cases = {
        { "zip", {} },
        { "whole-tree copy", { "--folder" } },
        { "selected-files copy", { "--folder", "--exclude", "*.tmp" } },
        { "first incremental", { "--incremental" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.form);
        const fs::path into = owned_folder(tmp / "targets" / c.form);
        std::vector<std::string> args = { "backup", "--target", into.string() };
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(src.string());
        Child child = run_as_nobody(args);
        // Leaving something out is an error: exit 1 and ERR:1, even though an item is written.
        EXPECT_EQ(child.wait(), 1) << test::read_file(child.err);
        EXPECT_EQ(child.stdout_text(), "OK:0 SKIP:0 ERR:1\n");
        const auto items = archive_named_entries(into);
        ASSERT_EQ(items.size(), 1u) << "everything readable is backed up";
        const fs::path restored = tmp / "restored" / c.form;
        // Restored in-process by the test, so the check does not depend on the command-line
        // restore.
        restore_engine::restore({ into / items[0] }, restored);
        EXPECT_EQ(test::files_below(restored), (std::vector<std::string> { "open/a.txt" }));

        const std::string text = log();
        // The log grows over the loop, so rfind takes the warning of the case just run.
        const std::size_t warn = text.rfind("[WARN] Could not read: ");
        ASSERT_NE(warn, std::string::npos) << text;
        const std::string line = text.substr(warn, text.find('\n', warn) - warn);
        EXPECT_NE(line.find((src / "secret").string()), std::string::npos) << line;
        EXPECT_NE(line.find((src / "locked.txt").string()), std::string::npos) << line;
        // The count of 2 covers the unreadable folder and the unreadable file, and the message
        // names the item that left them out.
        EXPECT_NE(
            text.find("[ERR] ERROR: " + src.string() + " — 2 unreadable file(s) or folder(s) left out of " + items[0]),
            std::string::npos)
            << text;
        // Searches the whole accumulated log, so no case may have logged an [OK].
        EXPECT_EQ(text.find("[OK]"), std::string::npos) << "the project is not taken as backed up";
    }
}

TEST_F(AsNobody, RetentionNeverLeavesAHalfDeletedItemUnderItsName)
{
    const fs::path src = tmp / "proj";
    test::write_file(src / "a.txt", "a");
    const fs::path into = owned_folder(tmp / "target");
    const std::time_t now = std::time(nullptr);
    // Builds an item name stamped a number of days before now; 40 days is past the 30-day limit
    // used below.
    const auto old_name = [&](const std::string& project, int days) {
        return project + "_" + text::format_local(now - days * 86400, "%Y-%m-%d_%H-%M");
    };
    // An old folder item that holds a read-only folder: its files cannot be unlinked by its owner.
    const std::string read_only = old_name("ro", 40);
    test::write_file(into / read_only / "sub" / "f.txt", "f");
    // The walk does not include its starting folder, so the top folder is chowned separately.
    for (const auto& e : fs::recursive_directory_iterator(into / read_only))
        ASSERT_EQ(::lchown(e.path().c_str(), NOBODY, NOBODY), 0);
    ASSERT_EQ(::chown((into / read_only).c_str(), NOBODY, NOBODY), 0);
    // Set after the files exist: a read-only folder blocks unlinking its entries even for their
    // owner.
    fs::permissions(into / read_only / "sub", fs::perms(0555));
    // An old item of another user, which nobody may neither move nor empty.
    const std::string foreign = old_name("foreign", 40);
    // Left owned by root, so the unprivileged run can neither move nor empty it.
    test::write_file(into / foreign / "g.txt", "g");
    const std::string deletable = old_name("plain", 40) + ".zip";
    test::write_file(into / deletable, "zip");
    ASSERT_EQ(::chown((into / deletable).c_str(), NOBODY, NOBODY), 0);

    Child child = run_as_nobody({ "backup", "--keep-days", "30", "--target", into.string(), src.string() });
    EXPECT_EQ(child.wait(), 0) << test::read_file(child.err);
    const auto items = archive_named_entries(into);
    // The read-only item may be partly removed, but it must no longer appear under a name that
    // parses as an item.
    EXPECT_EQ(std::count(items.begin(), items.end(), read_only), 0) << "a partial item keeps no trusted name";
    EXPECT_EQ(std::count(items.begin(), items.end(), deletable), 0);
    ASSERT_EQ(std::count(items.begin(), items.end(), foreign), 1) << "an item that cannot be moved stays whole";
    EXPECT_EQ(test::read_file(into / foreign / "g.txt"), "g");

    const std::string text = log();
    for (const std::string& expected : { "[WARN] Old backup could not be deleted: " + read_only + " — ",
             "[WARN] Old backup could not be deleted: " + foreign + " — ", "[DEL] Old backup deleted: " + deletable })
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
}

// Three projects in the settings, a and c ticked, with an incremental strategy and an exclude pattern.
class ConfiguredBackup : public VelloranBackupCli
{
protected:
    // Saves settings with three projects, each with one source file, alpha and gamma ticked,
    // incremental strategy, level 9 and *.log excluded.
    void SetUp() override
    {
        VelloranBackupCli::SetUp();
        Settings settings = config::load();
        settings["target"] = target.string();
        settings["projects"] = Settings::array();
        for (const char* name : { "alpha", "beta", "gamma" }) {
            test::write_file(tmp / name / "main.c", "int main;");
            settings["projects"].push_back((tmp / name).string());
        }
        settings["projects_selected"] = { (tmp / "alpha").string(), (tmp / "gamma").string() };
        settings["strategy"] = "incremental";
        settings["zip_level"] = 9;
        settings["exclude_patterns"] = { "*.log" };
        config::save(settings);
    }

    // Joins the log lines as returned, without adding separators.
    static std::string log_text()
    {
        std::string text;
        for (const std::string& line : logger::read_last())
            text += line;
        return text;
    }
    // Sorted so the alpha item comes before the gamma item in the checks.
    static std::vector<std::string> items_in(const fs::path& dir)
    {
        std::vector<std::string> items = archive_named_entries(dir);
        std::sort(items.begin(), items.end());
        return items;
    }
};

TEST_F(ConfiguredBackup, WithoutProjectsRunsTheTickedProjectsWithTheSettings)
{
    // With no project named on the command line, only the two ticked projects run.
    EXPECT_EQ(run_cli(tmp, { "backup" }), std::make_pair(0, std::string("OK:2 SKIP:0 ERR:0\n")));

    const auto items = items_in(target);
    ASSERT_EQ(items.size(), 2u);
    // A first incremental run of a project still produces a plain .zip name.
    EXPECT_TRUE(items[0].starts_with("alpha_") && items[0].ends_with(".zip")) << items[0];
    EXPECT_TRUE(items[1].starts_with("gamma_") && items[1].ends_with(".zip")) << items[1];
    const std::string log = log_text();
    EXPECT_NE(log.find("[INFO] Exclude patterns: *.log\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[START] ===== Backup started [INC][ZIP] — 2 project(s) ====="), std::string::npos) << log;
}

TEST_F(ConfiguredBackup, CommandLineOptionsReplaceTheSettings)
{
    Settings settings = config::load();
    // Clearing the ticks means every configured project runs.
    settings["projects_selected"] = Settings::array();
    config::save(settings);
    const fs::path other = tmp / "other-target";

    EXPECT_EQ(run_cli(tmp, { "backup", "--full", "--folder", "--exclude", "*.tmp", "--target", other.string() }),
        std::make_pair(0, std::string("OK:3 SKIP:0 ERR:0\n")));

    const auto items = items_in(other);
    ASSERT_EQ(items.size(), 3u) << "no project ticked means every project";
    for (const auto& item : items)
        EXPECT_TRUE(fs::is_directory(other / item)) << item;
    // The saved target is replaced by --target, so it is never created.
    EXPECT_FALSE(fs::exists(target));
    const std::string log = log_text();
    EXPECT_NE(log.find("[INFO] Exclude patterns: *.tmp\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[START] ===== Backup started [FULL][COPY] — 3 project(s) ====="), std::string::npos) << log;
}

TEST_F(ConfiguredBackup, NothingToRunExitsTwoAndSaysWhy)
{
    struct Case
    {
        const char* what;
        std::function<void(Settings&)> change;
        const char* message;
    };
    // Each case breaks one setting; the message must name what is wrong, such as the zip_level or
    // zip_jobs key.
    const Case cases[] = {
        { "no projects", [](Settings& s) { s["projects"] = Settings::array(); }, "no project configured" },
        { "ticks of removed projects", [](Settings& s) { s["projects_selected"] = { "/gone" }; }, "is ticked" },
        { "drive not plugged in", [](Settings& s) { s["target"] = "/media/velloran-nobody/STICK/backups"; },
            "is not present" },
        { "unusable level", [](Settings& s) { s["zip_level"] = "high"; }, "zip_level" },
        { "unusable jobs", [](Settings& s) { s["zip_jobs"] = 65; }, "zip_jobs" },
    };
    const Settings good = config::load();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts each case from the good settings, so only one thing is broken at a time.
        Settings settings = good;
        c.change(settings);
        config::save(settings);
        Child child = start(tmp, { "backup" });
        EXPECT_EQ(child.wait(), 2);
        EXPECT_EQ(child.stdout_text(), "");
        EXPECT_NE(test::read_file(child.err).find(c.message), std::string::npos) << test::read_file(child.err);
    }
    // No case may get far enough to create the configured target.
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(VelloranBackupCli, ARestoreThatLeftFilesOutIsNotASuccess)
{
    const fs::path item = target / "w_2025-04-15_18-00.zip";
    fs::create_directories(target);
    // Python's zipfile builds an item with one normal entry and one whose path climbs above the
    // destination.
    ASSERT_EQ(std::system(("/usr/bin/python3 -c \"import sys, zipfile; z = zipfile.ZipFile(sys.argv[1], 'w'); "
                           "z.writestr('w/a.txt', 'a'); z.writestr('../escape.txt', 'x'); z.close()\" '"
                  + item.string() + "'")
                              .c_str()),
        0);

    const auto [code, out]
        = run_cli(tmp, { "restore", "--target", target.string(), "--to", (tmp / "back").string(), item.filename() });

    // A restore that skipped an entry exits 1 even though the item itself was applied.
    EXPECT_EQ(code, 1);
    EXPECT_NE(
        out.find("✅ w_2025-04-15_18-00.zip\n⚠️ w_2025-04-15_18-00.zip — skipped ../escape.txt: leaves the "
                 "destination\n"),
        std::string::npos)
        << out;
    // The w/ prefix inside the archive is not kept, so a.txt lands directly in the destination.
    EXPECT_EQ(test::read_file(tmp / "back" / "a.txt"), "a");
    EXPECT_FALSE(fs::exists(tmp / "escape.txt"));
}

TEST_F(VelloranBackupCli, LsVersionsAndRestoreOfOnePathGiveTheTreeOfAnItem)
{
    const fs::path src = tmp / "p";
    test::write_file(src / "a.txt", "a0");
    test::write_file(src / "gone.txt", "deleted before the second item");
    test::write_file(src / "docs" / "d.txt", "d");
    const std::string t = target.string();
    ASSERT_EQ(run_cli(tmp, { "backup", "--target", t, src.string() }).first, 0);
    // The first item an hour older, so the second gets a name of its own within the same minute.
    const std::string first = "p_2025-04-15_18-00.zip";
    fs::rename(target / archive_named_entries(target).at(0), target / first);
    fs::remove(src / "gone.txt");
    test::write_file(src / "a.txt", "a1 longer");
    ASSERT_EQ(run_cli(tmp, { "backup", "--target", t, "--incremental", src.string() }).first, 0);
    const auto items = archive_named_entries(target);
    ASSERT_EQ(items.size(), 2u);
    const std::string second = items[0] == first ? items[1] : items[0];
    ASSERT_TRUE(second.ends_with("_inc.zip")) << second;

    const auto [old_code, old_tree] = run_cli(tmp, { "ls", "--target", t, first });
    EXPECT_EQ(old_code, 0);
    EXPECT_NE(old_tree.find("  gone.txt\n"), std::string::npos) << old_tree;
    const auto [code, tree] = run_cli(tmp, { "ls", "--target", t, second });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(tree.find("gone.txt"), std::string::npos) << tree;
    // a.txt now holds a1 longer, 9 bytes, which the tree lists as a file line with size 9.
    EXPECT_NE(tree.find("f            9  "), std::string::npos) << tree;
    // Folders are listed with dashes for size and time and a trailing slash.
    EXPECT_NE(tree.find("d            -  -                    docs/\n"), std::string::npos) << tree;
    const auto [sub_code, sub_tree] = run_cli(tmp, { "ls", "--target", t, second, "docs" });
    EXPECT_EQ(sub_code, 0);
    EXPECT_EQ(sub_tree.find("a.txt"), std::string::npos) << sub_tree;

    const auto [versions_code, versions] = run_cli(tmp, { "versions", "--target", t, "p", "a.txt" });
    EXPECT_EQ(versions_code, 0);
    // Both items hold a.txt, so there is one line per item, newest first.
    ASSERT_EQ(std::count(versions.begin(), versions.end(), '\n'), 2) << versions;
    EXPECT_TRUE(versions.starts_with(second)) << "newest first: " << versions;
    EXPECT_NE(versions.find("\n" + first), std::string::npos);

    const auto [restore_code, restore_out]
        = run_cli(tmp, { "restore", "--target", t, "--to", (tmp / "back").string(), "--path", "docs/", second });
    EXPECT_EQ(restore_code, 0) << restore_out;
    // --path docs/ restores only the files below that folder.
    EXPECT_EQ(test::files_below(tmp / "back"), (std::vector<std::string> { "docs/d.txt" }));
    const auto [whole_code, whole_out]
        = run_cli(tmp, { "restore", "--target", t, "--to", (tmp / "all").string(), second });
    EXPECT_EQ(whole_code, 0);
    // The second item's file list drops gone.txt from the whole restore, and no note is printed.
    EXPECT_EQ(test::files_below(tmp / "all"), (std::vector<std::string> { "a.txt", "docs/d.txt" }));
    EXPECT_EQ(whole_out.find("Note:"), std::string::npos);

    struct Case
    {
        std::vector<std::string> args;
        int code;
    };
    // Code 1 for a path or item that is not found, code 2 for an unusable target, missing
    // arguments, or a path that climbs out or is absolute.
    const std::vector<Case> cases = {
        { { "ls", "--target", t, second, "gone.txt" }, 1 },
        { { "ls", "--target", t, "q_2025-04-15_18-00.zip" }, 1 },
        { { "ls", "--target", (tmp / "nowhere").string(), second }, 2 },
        { { "ls", "--target", t }, 2 },
        { { "versions", "--target", t, "p", "gone-forever.txt" }, 1 },
        { { "versions", "--target", t, "p", "../a.txt" }, 2 },
        { { "versions", "--target", (tmp / "nowhere").string(), "p", "a.txt" }, 2 },
        { { "restore", "--target", t, "--to", (tmp / "x").string(), "--path", "gone.txt", second }, 1 },
        { { "restore", "--target", t, "--to", (tmp / "x").string(), "--path", "/etc", second }, 2 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        Child child = start(tmp, c.args);
        EXPECT_EQ(child.wait(), c.code);
        // Every case here fails, so each must explain itself on standard error.
        EXPECT_NE(test::read_file(child.err), "") << "a failing command says why";
    }
}

TEST_F(VelloranBackupCli, ARestoreOfAnItemWithoutAListSaysSo)
{
    // Needs VELLORAN_SOURCE_DIR; the fixtures hold items made without a file list.
    const fs::path fixtures = fs::path(std::getenv("VELLORAN_SOURCE_DIR")) / "tests" / "fixtures" / "legacy_items";
    const auto [code, out] = run_cli(tmp,
        { "restore", "--target", fixtures.string(), "--to", (tmp / "back").string(),
            "legacy_2024-03-02_10-00_inc.zip" });
    EXPECT_EQ(code, 0);
    EXPECT_NE(out.find("Note: legacy_2024-03-02_10-00_inc.zip has no file list"), std::string::npos) << out;
    // The restore still applies the chain and succeeds, only adding the note.
    EXPECT_EQ(test::files_below(tmp / "back"), (std::vector<std::string> { "a.txt", "sub/b.txt" }));
}

TEST_F(VelloranBackupCli, ARelativeTargetIsTakenFromTheWorkingFolder)
{
    test::write_file(tmp / "p" / "a.txt", "a");
    // The child inherits the test's working folder, so a path relative to it must land in the same
    // target.
    const fs::path relative = fs::relative(target, fs::current_path());
    ASSERT_TRUE(relative.is_relative());
    EXPECT_EQ(run_cli(tmp, { "backup", "--target", relative.string(), (tmp / "p").string() }).first, 0);
    EXPECT_EQ(archive_named_entries(target).size(), 1u);
}
