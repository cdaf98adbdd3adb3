/*
 * Tests the offsite queue's state file and its send lock. Items are added, then read back through
 * load as a new process would read them, and update changes the state in place. An unreadable file
 * reads as empty, and the next add replaces it. SendLock has only one holder at a time.
 */
#include "core/offsite/offsite_queue.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

namespace velloran {
namespace {

using offsite_queue::Item;

class OffsiteQueueTest : public ::testing::Test
{
protected:
    void SetUp() override { test::reset_data_dir(); }
};

TEST_F(OffsiteQueueTest, QueuedItemsSurviveARestartOnceEach)
{
    const Item zip { "/backups", "web_2025-04-15_18-00.zip" };
    const Item dump { "/backups", "mysql_backups/shop_2025-04-15_18-00.sql.gz" };
    offsite_queue::add({ zip, dump });
    // Adding zip again changes nothing: pending keeps first-added order without duplicates.
    offsite_queue::add({ zip });

    // What a new process reads back from the file.
    const auto state = offsite_queue::load();
    EXPECT_EQ(state.pending, (std::vector<Item> { zip, dump }));
    // local_path joins the target path and the item name.
    EXPECT_EQ(zip.local_path(), std::filesystem::path("/backups/web_2025-04-15_18-00.zip"));
}

TEST_F(OffsiteQueueTest, SentRecordsAndLastSendAreKept)
{
    // The sent record holds the item, remote, remote path, folder flag and send time. find_sent
    // looks a record up by item and returns null for an unknown one.
    const Item item { "/b", "web_2025-04-15_18-00" };
    offsite_queue::update([&](offsite_queue::State& s) {
        s.sent.push_back({ item, "s3", "velloran/web_2025-04-15_18-00", true, 1700000000 });
        s.last_send = 1700000000;
    });
    const auto state = offsite_queue::load();
    const auto* sent = state.find_sent(item);
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(sent->remote, "s3");
    EXPECT_EQ(sent->path, "velloran/web_2025-04-15_18-00");
    EXPECT_TRUE(sent->folder);
    EXPECT_EQ(sent->time, 1700000000);
    EXPECT_EQ(state.last_send, 1700000000);
    EXPECT_EQ(state.find_sent({ "/b", "other" }), nullptr);
}

TEST_F(OffsiteQueueTest, UnreadableStateReadsAsEmptyAndIsReplacedWhole)
{
    // Text that is not JSON, JSON of the wrong shape, and an object with wrongly typed fields all
    // read as no pending items. Each time, a later add still leaves exactly one item.
    for (const char* text : { "not json", "[1, 2]", "{\"pending\": [{\"target\": 3}], \"sent\": 7}" }) {
        test::write_file(offsite_queue::state_path(), text);
        EXPECT_TRUE(offsite_queue::load().pending.empty()) << text;
        offsite_queue::add({ { "/b", "x.zip" } });
        EXPECT_EQ(offsite_queue::load().pending.size(), 1u) << text;
    }
}

TEST_F(OffsiteQueueTest, OnlyOneSendRunHoldsTheLock)
{
    // try_take returns an empty holder while the lock is held; resetting the first holder releases
    // the lock.
    auto first = offsite_queue::SendLock::try_take();
    ASSERT_TRUE(first);
    EXPECT_FALSE(offsite_queue::SendLock::try_take());
    first.reset();
    EXPECT_TRUE(offsite_queue::SendLock::try_take());
}

} // namespace
} // namespace velloran
