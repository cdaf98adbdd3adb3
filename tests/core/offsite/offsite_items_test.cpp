/*
 * Tests how offsite_items finds the items a backup run made and queues them. The fixture points
 * the settings at a temporary target with offsite copies on, and writes files with chosen ages.
 * made_since then picks, for each kind of run, the items made since a start time. queue_run adds
 * those items to the offsite queue only while offsite copies are enabled.
 */
#include "core/offsite/offsite_items.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <ctime>

namespace velloran {
namespace {

using offsite_queue::Item;
namespace fs = std::filesystem;

class OffsiteItemsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        test::reset_data_dir();
        settings = config::DEFAULTS();
        settings["target"] = target.path().string();
        settings["offsite_enabled"] = true;
    }
    // A file whose modification time is `age` seconds before now.
    void write_aged(const fs::path& path, int age)
    {
        test::write_file(path, "x");
        // Setting the modification time back places a file before or after the run's start.
        fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(age));
    }
    test::TempDir target;
    Settings settings;
    const std::time_t now = std::time(nullptr);
};

// Formats a time in local time the way item names carry it, as year-month-day_hour-minute.
std::string stamp(std::time_t when)
{
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d_%H-%M", std::localtime(&when));
    return text;
}

// The run started 5 s before now. File runs match top-level items stamped with the current minute,
// so the earlier day's ZIP and the temporary file are left out even though both are new. Database
// kinds pick files in their folder changed since the start, and email picks whole account folders
// holding a new message.
TEST_F(OffsiteItemsTest, EachKindFindsWhatItsRunMade)
{
    const std::string t = target.path().string();
    write_aged(target / ("web_" + stamp(now) + ".zip"), 0);
    test::write_file(target / ("app_" + stamp(now) + "_inc") / "a.txt", "a");
    write_aged(target / ("web_" + stamp(now - 86400) + ".zip"), 0); // an earlier run's item
    write_aged(target / ".velloran-tmp-abc", 0);
    write_aged(target / "mysql_backups" / "shop_new.sql.gz", 0);
    write_aged(target / "mysql_backups" / "shop_old.sql.gz", 3600);
    write_aged(target / "sqlserver_backups" / "erp_new.bak", 0);
    write_aged(target / "email_backups" / "me_at_example_com" / "new.eml", 0);
    write_aged(target / "email_backups" / "old_at_example_com" / "old.eml", 3600);

    const std::time_t started = now - 5;
    auto files = offsite_items::made_since(settings, "file", started);
    // The test sorts file items by name before comparing, leaving their order free.
    std::sort(files.begin(), files.end(), [](const Item& a, const Item& b) { return a.name < b.name; });
    EXPECT_EQ(files, (std::vector<Item> { { t, "app_" + stamp(now) + "_inc" }, { t, "web_" + stamp(now) + ".zip" } }));
    EXPECT_EQ(offsite_items::made_since(settings, "mysql", started),
        (std::vector<Item> { { t, "mysql_backups/shop_new.sql.gz" } }));
    EXPECT_EQ(offsite_items::made_since(settings, "sqlserver", started),
        (std::vector<Item> { { t, "sqlserver_backups/erp_new.bak" } }));
    EXPECT_EQ(offsite_items::made_since(settings, "email", started),
        (std::vector<Item> { { t, "email_backups/me_at_example_com" } }));
}

// A dump folder given as an absolute path outside the target becomes the item's own base: the base
// is the folder's parent, and the name starts with dumps.
TEST_F(OffsiteItemsTest, ADatabaseFolderOutsideTheTargetKeepsItsOwnName)
{
    test::TempDir elsewhere;
    settings["mysql_target_subdir"] = (elsewhere / "dumps").string();
    write_aged(elsewhere / "dumps" / "shop.sql.gz", 0);
    EXPECT_EQ(offsite_items::made_since(settings, "mysql", now - 5),
        (std::vector<Item> { { elsewhere.path().string(), "dumps/shop.sql.gz" } }));
}

// With offsite_enabled false, queue_run adds nothing; once it is switched on, the same run queues
// its one ZIP.
TEST_F(OffsiteItemsTest, QueuesOnlyWhileOffsiteCopiesAreOn)
{
    write_aged(target / ("web_" + stamp(now) + ".zip"), 0);
    settings["offsite_enabled"] = false;
    offsite_items::queue_run(settings, "file", now - 5);
    EXPECT_TRUE(offsite_queue::load().pending.empty());
    settings["offsite_enabled"] = true;
    offsite_items::queue_run(settings, "file", now - 5);
    EXPECT_EQ(offsite_queue::load().pending.size(), 1u);
}

} // namespace
} // namespace velloran
