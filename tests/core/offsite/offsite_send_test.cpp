/*
 * Runs offsite_send against rclone remotes named sftp, s3 and crypt, and checks the results
 * through the offsite queue, the log and rclone itself. A Target writes a ZIP, a folder item and a
 * database dump, and queues all three. run sends the pending items, records each in the sent list,
 * logs each outcome and applies retention to copies already sent. Further tests cover retention by
 * days, a target that is gone, dry runs, a stop request, a vanished local item, failed uploads, a
 * server stopped mid-upload, and the checks that refuse to start a run.
 */
#include "core/log/logger.h"
#include "core/offsite/offsite_send.h"
#include "support/offsite_support.h"
#include "support/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <unistd.h>

namespace velloran {
namespace {

using offsite_queue::Item;
using ::testing::HasSubstr;
using ::testing::Not;

// Joins the last 100000 log lines into one string for substring checks.
std::string log_text()
{
    std::string all;
    for (const auto& line : logger::read_last(100000))
        all += line;
    return all;
}

// Starts from the default settings and turns offsite copies on with the given remote and folder.
Settings offsite_settings(const std::string& remote, const std::string& folder)
{
    Settings s = config::DEFAULTS();
    s["offsite_enabled"] = true;
    s["offsite_remote"] = remote;
    s["offsite_folder"] = folder;
    return s;
}

// A backup target with a ZIP item, a folder item and a database dump, all queued.
struct Target
{
    test::TempDir dir;
    std::vector<Item> items;

    // The web ZIP is queued first and is the one the first progress line names. The folder item
    // holds two files, and the dump lies in the mysql_backups subfolder.
    Target()
    {
        test::write_file(dir / "web_2025-04-15_18-00.zip", std::string(300000, 'z') + "end");
        test::write_file(dir / "app_2025-04-15_18-00_inc" / "src" / "main.cpp", "int main() {}\n");
        test::write_file(dir / "app_2025-04-15_18-00_inc" / "README", "read me\n");
        test::write_file(dir / "mysql_backups" / "shop_2025-04-15_18-00.sql.gz", "dump");
        for (const char* name :
            { "web_2025-04-15_18-00.zip", "app_2025-04-15_18-00_inc", "mysql_backups/shop_2025-04-15_18-00.sql.gz" })
            items.push_back({ dir.path().string(), name });
        offsite_queue::add(items);
    }
};

// rclone check, byte for byte, of one local item against its remote copy.
bool arrived_whole(const Item& item, const std::string& remote, const std::string& path)
{
    // A folder item is compared with its remote path. A file is compared through its parent
    // folder, with --include limiting the check to that one file. --download compares the remote
    // bytes instead of hashes, and --one-way only requires the local files to be present remotely.
    const bool folder = std::filesystem::is_directory(item.local_path());
    const std::filesystem::path local = folder ? item.local_path() : item.local_path().parent_path();
    // Cutting at the last slash gives the remote folder that holds the file.
    const std::string dest = folder ? path : path.substr(0, path.rfind('/'));
    std::vector<std::string> args = { "check", "--download", "--one-way", local.string(), remote + ":" + dest };
    if (!folder) {
        args.push_back("--include");
        args.push_back("/" + item.local_path().filename().string());
    }
    const auto r = test::rclone(args);
    return r.exit_code == 0;
}

std::vector<std::string> remote_files(const std::string& remote, const std::string& folder)
{
    // Lists every file below the remote folder recursively, one relative path per line.
    const auto r = test::rclone({ "lsf", "-R", "--files-only", remote + ":" + folder });
    std::vector<std::string> names;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
        names.push_back(line);
    return names;
}

class OffsiteSendTest : public ::testing::TestWithParam<const char*>
{
protected:
    void SetUp() override { test::reset_data_dir(); }
    test::OffsiteRemotes remotes;
};

TEST_P(OffsiteSendTest, ItemsArriveWholeAndLeaveTheQueue)
{
    const std::string remote = GetParam();
    const std::string folder = remotes.folder(remote, "whole");
    const Target target;
    std::vector<std::string> progress;
    offsite_send::Callbacks callbacks;
    // Progress reports the item's index and the total along with its name.
    callbacks.progress = [&](const std::string& name, int index, int total) {
        progress.push_back(std::to_string(index) + "/" + std::to_string(total) + " " + name);
    };

    const auto counts = offsite_send::run(offsite_settings(remote, folder), callbacks, nullptr);

    EXPECT_EQ(counts.sent, 3);
    EXPECT_EQ(counts.failed, 0);
    EXPECT_EQ(progress.front(), "1/3 web_2025-04-15_18-00.zip");
    const auto state = offsite_queue::load();
    EXPECT_TRUE(state.pending.empty());
    EXPECT_TRUE(state.last_send);
    for (const Item& item : target.items) {
        const auto* sent = state.find_sent(item);
        ASSERT_NE(sent, nullptr) << item.name;
        // Each item lands at folder/name, so the dump keeps its mysql_backups subfolder on the
        // remote.
        EXPECT_EQ(sent->path, folder + "/" + item.name);
        EXPECT_TRUE(arrived_whole(item, remote, sent->path)) << item.name;
        EXPECT_THAT(
            log_text(), HasSubstr("[OK] Offsite OK: " + item.name + " \xE2\x80\x94 " + remote + ":" + sent->path));
    }
    // Uploads go through a file ending in .velloran-part, and none may remain after a successful
    // run.
    EXPECT_THAT(remote_files(remote, folder), Not(::testing::Contains(HasSubstr(".velloran-part"))));
    // An offsite line is not a backup: the incremental selection still sees only the archive lines.
    EXPECT_TRUE(logger::last_backup_per_project().count("web") == 0);
}

TEST_P(OffsiteSendTest, RetentionFollowsTheLocalItems)
{
    const std::string remote = GetParam();
    const std::string folder = remotes.folder(remote, "mirror");
    const Target target;
    const Settings settings = offsite_settings(remote, folder);
    ASSERT_EQ(offsite_send::run(settings, {}, nullptr).sent, 3);

    // items[1] is the folder item, removed whole, and items[2] is the dump. The next run deletes
    // their remote copies, leaving the ZIP and a single sent record.
    std::filesystem::remove_all(target.items[1].local_path());
    std::filesystem::remove(target.items[2].local_path());
    const auto counts = offsite_send::run(settings, {}, nullptr);

    EXPECT_EQ(counts.deleted, 2);
    EXPECT_EQ(remote_files(remote, folder), (std::vector<std::string> { "web_2025-04-15_18-00.zip" }));
    EXPECT_THAT(log_text(), HasSubstr("[DEL] Offsite DEL: app_2025-04-15_18-00_inc"));
    EXPECT_EQ(offsite_queue::load().sent.size(), 1u);
}

// Each TEST_P test runs once for each remote name.
INSTANTIATE_TEST_SUITE_P(Remotes, OffsiteSendTest, ::testing::Values("sftp", "s3", "crypt"));

class OffsiteSftpTest : public ::testing::Test
{
protected:
    void SetUp() override { test::reset_data_dir(); }
    test::OffsiteRemotes remotes;
};

TEST_F(OffsiteSftpTest, DaysRetentionDeletesOldRemoteCopiesOnly)
{
    const std::string folder = remotes.folder("sftp", "days");
    const Target target;
    Settings settings = offsite_settings("sftp", folder);
    settings["offsite_retention"] = "days";
    settings["offsite_keep_days"] = 10;
    ASSERT_EQ(offsite_send::run(settings, {}, nullptr).sent, 3);
    // Backdating the first sent record by 11 days puts it past the 10-day limit. Only the ZIP's
    // remote copy goes, and the local ZIP stays.
    offsite_queue::update([](offsite_queue::State& s) { s.sent[0].time -= 11 * 86400; });

    EXPECT_EQ(offsite_send::run(settings, {}, nullptr).deleted, 1);
    EXPECT_FALSE(std::filesystem::exists(remotes.sftp_root() + "/days/web_2025-04-15_18-00.zip"));
    EXPECT_TRUE(std::filesystem::exists(target.items[0].local_path()));
    EXPECT_TRUE(std::filesystem::exists(remotes.sftp_root() + "/days/app_2025-04-15_18-00_inc/README"));
}

TEST_F(OffsiteSftpTest, AnUnpluggedTargetDeletesNothingRemote)
{
    const std::string folder = remotes.folder("sftp", "unplugged");
    auto target = std::make_unique<Target>();
    const Settings settings = offsite_settings("sftp", folder);
    ASSERT_EQ(offsite_send::run(settings, {}, nullptr).sent, 3);
    // With the whole target gone the run deletes nothing. The remote keeps its four files: the
    // ZIP, the two files of the folder item, and the dump.
    target.reset(); // the whole target folder is gone, as with a drive that is not plugged in

    EXPECT_EQ(offsite_send::run(settings, {}, nullptr).deleted, 0);
    EXPECT_EQ(remote_files("sftp", folder).size(), 4u);
}

TEST_F(OffsiteSftpTest, DryRunPlansAndChangesNothing)
{
    const std::string folder = remotes.folder("sftp", "dry");
    const Target target;
    std::vector<std::string> plan;
    offsite_send::Callbacks callbacks;
    callbacks.planned = [&](const std::string& line) { plan.push_back(line); };

    // A dry run reports one send line per pending item through planned and sends nothing. The
    // queue stays as it was, no remote folder is created, and no log line is written.
    const auto counts = offsite_send::run(offsite_settings("sftp", folder), callbacks, nullptr, true);

    EXPECT_EQ(counts.sent, 0);
    ASSERT_EQ(plan.size(), 3u);
    EXPECT_EQ(plan[0], "send web_2025-04-15_18-00.zip -> sftp:" + folder + "/web_2025-04-15_18-00.zip");
    EXPECT_EQ(offsite_queue::load().pending.size(), 3u);
    EXPECT_FALSE(std::filesystem::exists(remotes.sftp_root() + "/dry"));
    EXPECT_EQ(log_text(), "");
}

TEST_F(OffsiteSftpTest, StopLeavesTheItemQueued)
{
    const Target target;
    Settings settings = offsite_settings("sftp", remotes.folder("sftp", "stop"));
    // The 100K limit keeps the first upload running while the first progress callback sets the
    // cancel flag. run then reports cancelled, counts nothing as sent, and leaves all three items
    // queued with a warning naming the count.
    settings["offsite_bwlimit"] = "100K"; // the upload is still under way when the stop arrives
    const CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
    offsite_send::Callbacks callbacks;
    callbacks.progress = [&](const std::string&, int, int) { cancel->store(true); };

    const auto counts = offsite_send::run(settings, callbacks, cancel);

    EXPECT_TRUE(counts.cancelled);
    EXPECT_EQ(counts.sent, 0);
    EXPECT_EQ(offsite_queue::load().pending.size(), 3u);
    EXPECT_THAT(log_text(), HasSubstr("[WARN] Offsite WARN: stopped; 3 items still pending"));
}

// The children of this process that are rclone, as /proc tells them.
int rclone_children()
{
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line) || line.find("(rclone)") == std::string::npos)
            continue;
        // pid (comm) state ppid ...
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        char state = 0;
        long ppid = 0;
        if (rest >> state >> ppid && ppid == static_cast<long>(getpid()))
            ++count;
    }
    return count;
}

TEST_F(OffsiteSftpTest, TheRcloneServerOfARunEndsWithIt)
{
    const Target target;
    ASSERT_EQ(offsite_send::run(offsite_settings("sftp", remotes.folder("sftp", "server-ends")), {}, nullptr).sent, 3);
    // Once the run has returned, no rclone child of this process may remain.
    EXPECT_EQ(rclone_children(), 0);
}

// A queued item that is missing locally is dropped from the queue with a warning, and counts as
// neither sent nor failed.
TEST_F(OffsiteSftpTest, AVanishedLocalItemIsDroppedWithAWarning)
{
    const Target target;
    std::filesystem::remove(target.items[0].local_path());
    const auto counts = offsite_send::run(offsite_settings("sftp", remotes.folder("sftp", "vanished")), {}, nullptr);
    EXPECT_EQ(counts.sent, 2);
    EXPECT_EQ(counts.failed, 0);
    EXPECT_TRUE(offsite_queue::load().pending.empty());
    EXPECT_THAT(log_text(), HasSubstr("[WARN] Offsite WARN: web_2025-04-15_18-00.zip \xE2\x80\x94 no longer"));
}

TEST_F(OffsiteSftpTest, AFailedUploadKeepsTheItemForTheNextRun)
{
    const Target target;
    // A folder the server cannot create: every upload fails.
    Settings settings = offsite_settings("sftp", "/proc/velloran-cannot-write");
    // All three uploads fail, and the items stay queued with their local files kept. A later run
    // to a writable folder sends all three.
    auto counts = offsite_send::run(settings, {}, nullptr);
    EXPECT_EQ(counts.failed, 3);
    EXPECT_EQ(offsite_queue::load().pending.size(), 3u);
    EXPECT_THAT(log_text(), HasSubstr("[ERR] Offsite ERR: web_2025-04-15_18-00.zip \xE2\x80\x94 "));
    EXPECT_TRUE(std::filesystem::exists(target.items[0].local_path()));

    settings["offsite_folder"] = remotes.folder("sftp", "retry");
    counts = offsite_send::run(settings, {}, nullptr);
    EXPECT_EQ(counts.sent, 3);
    EXPECT_TRUE(offsite_queue::load().pending.empty());
}

// A private server, stopped while an item is on its way.
TEST(OffsiteServerStop, TheItemIsSentAtTheNextRun)
{
    test::reset_data_dir();
    test::TempDir dir;
    // The fixture script starts a private SFTP server and leaves its facts, an rclone config and a
    // root, in its state folder. Retries are cut to one so the stopped server fails the upload
    // quickly.
    const auto start = [&] {
        ASSERT_EQ(std::system((std::string(VELLORAN_SFTP_FIXTURE) + " start " + (dir / "state").string()).c_str()), 0);
    };
    const auto stop
        = [&] { std::system((std::string(VELLORAN_SFTP_FIXTURE) + " stop " + (dir / "state").string()).c_str()); };
    const test::ScopedEnv retries("RCLONE_RETRIES", "1");
    const test::ScopedEnv low_level("RCLONE_LOW_LEVEL_RETRIES", "1");
    start();
    auto facts = test::fixture_facts_at(dir / "state");
    const test::ScopedEnv config("RCLONE_CONFIG", facts.at("RCLONE_CONF"));

    const test::TempDir target;
    test::write_file(target / "big_2025-04-15_18-00.zip", std::string(4 << 20, 'b'));
    const Item item { target.path().string(), "big_2025-04-15_18-00.zip" };
    offsite_queue::add({ item });
    Settings settings = offsite_settings("sftp", facts.at("ROOT") + "/stop");
    settings["offsite_bwlimit"] = "1M";

    // The stopper waits up to 30 s for the partial upload file to appear, then stops the server
    // mid-upload. The 1M limit keeps the 4 MiB upload running long enough for that.
    const std::filesystem::path part = facts.at("ROOT") + "/stop/big_2025-04-15_18-00.zip.velloran-part";
    std::thread stopper([&] {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!std::filesystem::exists(part) && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        stop();
    });
    const auto counts = offsite_send::run(settings, {}, nullptr);
    stopper.join();
    EXPECT_EQ(counts.failed, 1);
    EXPECT_THAT(log_text(), HasSubstr("[ERR] Offsite ERR: big_2025-04-15_18-00.zip"));
    EXPECT_EQ(offsite_queue::load().pending.size(), 1u);

    // After the restart the config and root are read again, and with no bandwidth limit the queued
    // item is sent whole.
    start();
    facts = test::fixture_facts_at(dir / "state");
    const test::ScopedEnv config2("RCLONE_CONFIG", facts.at("RCLONE_CONF"));
    settings["offsite_folder"] = facts.at("ROOT") + "/stop";
    settings["offsite_bwlimit"] = "";
    EXPECT_EQ(offsite_send::run(settings, {}, nullptr).sent, 1);
    EXPECT_EQ(test::read_file(facts.at("ROOT") + "/stop/big_2025-04-15_18-00.zip"), std::string(4 << 20, 'b'));
    stop();
}

// Each bad setting makes run throw StartError with the exact problem text before anything is sent.
// The bad settings include remote names that look like options or contain a slash, a folder with
// .., and a limit with extra words.
TEST(OffsiteStart, ProblemsStopTheRunBeforeItStarts)
{
    test::reset_data_dir();
    struct Case
    {
        const char* key;
        Settings value;
        const char* problem;
    };
    const Case cases[] = {
        { "offsite_enabled", false, "offsite copies are off" },
        { "offsite_remote", "", "no remote chosen" },
        { "offsite_remote", "--config=/tmp/x", "not a remote name: --config=/tmp/x" },
        { "offsite_remote", "a/b", "not a remote name: a/b" },
        { "offsite_folder", "backups/../../etc", "the remote folder may not contain \"..\": backups/../../etc" },
        { "offsite_bwlimit", "1M --dump", "not a bandwidth limit: 1M --dump" },
    };
    for (const Case& c : cases) {
        Settings settings = offsite_settings("sftp", "f");
        settings[c.key] = c.value;
        try {
            offsite_send::run(settings, {}, nullptr);
            ADD_FAILURE() << c.problem;
        } catch (const offsite_send::StartError& e) {
            EXPECT_STREQ(e.what(), c.problem);
        }
    }
    {
        // With PATH pointing nowhere, config_problem reports that rclone was not found.
        const test::ScopedEnv path("PATH", "/nonexistent");
        EXPECT_EQ(
            offsite_send::config_problem(offsite_send::config_of(offsite_settings("sftp", "f"))), "rclone not found");
    }
    // While the test holds the send lock, run refuses to start.
    const auto held = offsite_queue::SendLock::try_take();
    EXPECT_THROW(offsite_send::run(offsite_settings("sftp", "f"), {}, nullptr), offsite_send::StartError);
}

} // namespace
} // namespace velloran
