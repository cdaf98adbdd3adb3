/*
 * Tests the CLI's offsite command and how backup, restore and ls work with the offsite queue.
 * SetUp resets the data directory and queues one zip file written into target, so every case
 * starts with one pending entry. save() switches offsite on or off and points the sftp remote at a
 * folder made by test::OffsiteRemotes. sent_then_gone sends a fresh backup and then deletes the
 * local copy, so later commands must fetch the item from the remote. Queue state is read back
 * through offsite_queue::load, whose pending and sent lists show what moved.
 */
#include "core/offsite/offsite_queue.h"
#include "core/settings/config.h"
#include "support/cli_child.h"
#include "support/offsite_support.h"
#include "support/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velloran {
namespace {

// Runs velloran-backup with args; its standard output and exit status.
std::pair<std::string, int> run_cli(const std::string& args)
{
    return test::run_program(VELLORAN_CLI, args);
}

class OffsiteCommandTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        test::reset_data_dir();
        test::write_file(target / "web_2025-04-15_18-00.zip", "zip bytes");
        // A queue entry pairs the target folder with the item name inside it.
        offsite_queue::add({ { target.path().string(), "web_2025-04-15_18-00.zip" } });
    }
    void save(bool enabled, const std::string& folder)
    {
        Settings s = config::load();
        s["offsite_enabled"] = enabled;
        s["offsite_remote"] = "sftp";
        s["offsite_folder"] = folder;
        config::save(s);
    }
    // Backs up the project "site" of parent into backups, sends the item to the remote folder of name and
    // empties backups: the item is then on the remote alone. Its name.
    std::string sent_then_gone(const std::string& name, const test::TempDir& parent, const test::TempDir& backups)
    {
        save(true, remotes.folder("sftp", name));
        test::write_file(parent / "site" / "index.html", "<p>hi</p>");
        test::write_file(parent / "site" / "css" / "main.css", "body {}");
        // Besides writing the item, the backup run adds it to the pending queue behind the zip
        // from SetUp.
        EXPECT_EQ(run_cli("backup --target " + backups.path().string() + " " + (parent / "site").string()).second, 0);
        // Sends both pending items, the zip from SetUp and the project item.
        EXPECT_EQ(run_cli("offsite").second, 0);
        // Empties the backups folder but keeps the folder itself, so the item exists only on the
        // remote.
        for (const auto& entry : std::filesystem::directory_iterator(backups.path()))
            std::filesystem::remove_all(entry.path());
        // The last sent entry is the project item, because it was queued after the zip.
        return offsite_queue::load().sent.back().item.name;
    }

    test::OffsiteRemotes remotes;
    test::TempDir target;
};

TEST_F(OffsiteCommandTest, DryRunThenSend)
{
    const std::string folder = remotes.folder("sftp", "cli");
    save(true, folder);
    // --dry-run prints each planned transfer as "send NAME -> sftp:FOLDER/NAME" and leaves the
    // queue untouched.
    EXPECT_EQ(run_cli("offsite --dry-run"),
        std::make_pair("send web_2025-04-15_18-00.zip -> sftp:" + folder + "/web_2025-04-15_18-00.zip\n", 0));
    EXPECT_EQ(offsite_queue::load().pending.size(), 1u);

    // The summary counts items sent, deleted and failed.
    EXPECT_EQ(run_cli("offsite"), std::make_pair(std::string("OK:1 DEL:0 ERR:0\n"), 0));
    EXPECT_EQ(test::read_file(folder + "/web_2025-04-15_18-00.zip"), "zip bytes");
    EXPECT_TRUE(offsite_queue::load().pending.empty());
}

TEST_F(OffsiteCommandTest, ExitStatusTellsFailureFromNotStarting)
{
    // An unwritable remote folder makes the send fail with exit 1. Offsite switched off, or an
    // extra argument, refuses the run with exit 2. In all three cases the item stays pending.
    save(true, "/proc/velloran-cannot-write");
    EXPECT_EQ(run_cli("offsite"), std::make_pair(std::string("OK:0 DEL:0 ERR:1\n"), 1));
    save(false, remotes.folder("sftp", "cli-off"));
    EXPECT_EQ(run_cli("offsite").second, 2);
    EXPECT_EQ(run_cli("offsite extra").second, 2);
    EXPECT_EQ(offsite_queue::load().pending.size(), 1u);
}

TEST_F(OffsiteCommandTest, ABackupRunQueuesItsItemsAndTheNextSendCarriesThem)
{
    const std::string folder = remotes.folder("sftp", "cli-backup");
    save(true, folder);
    test::TempDir project_parent;
    test::write_file(project_parent / "site" / "index.html", "<p>hi</p>");
    test::TempDir backups;

    EXPECT_EQ(
        run_cli("backup --target " + backups.path().string() + " " + (project_parent / "site").string()).second, 0);
    const auto pending = offsite_queue::load().pending;
    // pending[0] is the zip from SetUp; pending[1] is the backup item, named after the project
    // folder.
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[1].target, backups.path().string());
    EXPECT_TRUE(pending[1].name.starts_with("site_"));

    EXPECT_EQ(run_cli("offsite"), std::make_pair(std::string("OK:2 DEL:0 ERR:0\n"), 0));
    EXPECT_TRUE(std::filesystem::exists(folder + "/" + pending[1].name));
}

TEST_F(OffsiteCommandTest, ARestoreFromTheRemoteAloneReproducesTheProject)
{
    test::TempDir parent;
    test::TempDir backups;
    const std::string target = backups.path().string();
    const std::string item = sent_then_gone("cli-restore", parent, backups);

    test::TempDir dest;
    // Only the target and the item name are given; the item is missing locally and has to come
    // from the remote.
    EXPECT_EQ(run_cli("restore --target " + target + " --to " + (dest / "site").string() + " " + item).second, 0);
    EXPECT_EQ(test::files_below(dest / "site"), test::files_below(parent / "site"));
    EXPECT_EQ(test::read_file(dest / "site" / "css" / "main.css"), "body {}");
    // The fetched item is left in the backups folder after the restore.
    EXPECT_TRUE(std::filesystem::exists(backups / item));
}

TEST_F(OffsiteCommandTest, LsOfAnItemOnlyTheRemoteHasListsItsWholeTree)
{
    test::TempDir parent;
    test::TempDir backups;
    const std::string target = backups.path().string();
    const std::string item = sent_then_gone("cli-ls", parent, backups);

    const auto [out, status] = run_cli("ls --target " + target + " " + item);
    EXPECT_EQ(status, 0);
    // ls lists each file by its path inside the item, indented by two spaces.
    EXPECT_THAT(out, ::testing::HasSubstr("  css/main.css\n"));
    EXPECT_THAT(out, ::testing::HasSubstr("  index.html\n"));
    EXPECT_TRUE(std::filesystem::exists(backups / item));
}

// No listing and no restore from half a chain: the part that cannot be fetched is named.
TEST_F(OffsiteCommandTest, APartThatCannotBeFetchedFailsRestoreAndLs)
{
    const std::string lost = remotes.folder("sftp", "cli-lost");
    test::TempDir backups;
    // An incremental item exists locally, but the full item it builds on is recorded only as sent
    // to a remote folder that holds nothing.
    test::write_file(backups / "site_2025-04-16_18-00_inc" / "site" / "b.txt", "b");
    // The full item was sent, then lost both here and on the server.
    offsite_queue::update([&](offsite_queue::State& s) {
        s.sent.push_back(
            { { backups.path().string(), "site_2025-04-15_18-00" }, "sftp", lost + "/site_2025-04-15_18-00", true, 0 });
    });

    test::TempDir dest;
    // Both commands go through the same check, each run with the same target and item.
    for (const std::string& command : { "restore --to " + (dest / "site").string(), std::string("ls") }) {
        SCOPED_TRACE(command);
        const auto [out, status]
            = run_cli(command + " --target " + backups.path().string() + " site_2025-04-16_18-00_inc");
        EXPECT_EQ(status, 1);
        // The output names the full item that could not be fetched.
        EXPECT_THAT(out, ::testing::StartsWith("❌ site_2025-04-15_18-00 — "));
    }
    // The failed restore leaves no partial destination folder behind.
    EXPECT_FALSE(std::filesystem::exists(dest / "site"));
}

} // namespace
} // namespace velloran
