/*
 * Tests the catch-up schedule: latest_due turns parsed settings and a clock time into the most
 * recent scheduled moment at or before that time, or nothing when the time or weekday list is
 * unusable. read_record and write_record keep one last-run time in a text file in the data
 * directory. Each test starts from a freshly reset data directory, so no record exists at first.
 */
#include "core/schedule/catch_up.h"

#include "core/common/constants.h"
#include "core/log/logger.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

using namespace velloran;

namespace {

// Parses the stamp with the logger's own parser and dereferences the optional result without
// checking it, so every stamp passed here must be one the parser accepts.
std::time_t at(const char* stamp)
{
    return *logger::parse_timestamp(stamp);
}

} // namespace

class CatchUpTest : public ::testing::Test
{
protected:
    // Resetting before each test keeps a record written by one test from being read by the next.
    void SetUp() override { test::reset_data_dir(); }
};

TEST_F(CatchUpTest, LatestDueMoment)
{
    // 14 March 2025 is a Friday (weekday 4).
    struct Case
    {
        const char* name;
        const char* settings;
        const char* now;
        const char* due; // nullptr: nothing due
    };
    // The boundary is inclusive, as the case at the minute itself shows. Before today's time the
    // search steps back through earlier weekdays. For example, with days 0 and 4 and now one
    // second before 18:00 on weekday 4, the result is 18:00 on weekday 0, four days earlier. A
    // time needs two-digit hours below 24, and the days must be a non-empty list.
    const Case cases[] = {
        { "today after the time", R"({"schedule_time": "18:00", "schedule_days": [4]})", "2025-03-14 19:10:00",
            "2025-03-14 18:00:00" },
        { "at the minute itself", R"({"schedule_time": "18:00", "schedule_days": [4]})", "2025-03-14 18:00:00",
            "2025-03-14 18:00:00" },
        { "before today's time: the listed day before", R"({"schedule_time": "18:00", "schedule_days": [0, 4]})",
            "2025-03-14 17:59:59", "2025-03-10 18:00:00" },
        { "only today's weekday, before its time: a week ago", R"({"schedule_time": "18:00", "schedule_days": [4]})",
            "2025-03-14 08:00:00", "2025-03-07 18:00:00" },
        { "every day, past midnight", R"({"schedule_time": "23:30", "schedule_days": [0, 1, 2, 3, 4, 5, 6]})",
            "2025-03-15 00:10:00", "2025-03-14 23:30:00" },
        { "one-digit hour never fires", R"({"schedule_time": "9:00", "schedule_days": [4]})", "2025-03-14 19:00:00",
            nullptr },
        { "hour 24 never fires", R"({"schedule_time": "24:00", "schedule_days": [4]})", "2025-03-14 19:00:00",
            nullptr },
        { "no weekdays", R"({"schedule_time": "18:00", "schedule_days": []})", "2025-03-14 19:00:00", nullptr },
        { "weekdays not a list", R"({"schedule_time": "18:00", "schedule_days": 4})", "2025-03-14 19:00:00", nullptr },
    };
    for (const Case& c : cases) {
        // Settings::parse is fed the raw JSON of each case, so the malformed time and weekday
        // values reach latest_due exactly as written.
        const std::optional<std::time_t> due = catch_up::latest_due(Settings::parse(c.settings), at(c.now));
        if (c.due)
            EXPECT_EQ(due, at(c.due)) << c.name;
        else
            EXPECT_FALSE(due) << c.name;
    }
}

TEST_F(CatchUpTest, RecordRoundTripAndDamage)
{
    // Nothing has been written yet, so there is no record.
    EXPECT_FALSE(catch_up::read_record());
    catch_up::write_record(at("2025-03-14 18:00:00"));
    // The second write replaces the first rather than keeping the earlier time.
    catch_up::write_record(at("2025-03-15 18:00:00"));
    EXPECT_EQ(catch_up::read_record(), at("2025-03-15 18:00:00"));

    const std::filesystem::path file = get_data_dir() / "velloran_schedule_record.txt";
    // An empty file, a word, and digits with trailing junk must each read as no record rather than
    // as a partial value.
    for (const char* damaged : { "", "yesterday\n", "12x\n" }) {
        test::write_file(file, damaged);
        EXPECT_FALSE(catch_up::read_record()) << damaged;
    }
    // No temporary file is left beside the record.
    catch_up::write_record(at("2025-03-16 18:00:00"));
    // After a successful write, no file in the data directory may carry the temporary-file marker
    // in its name.
    for (const auto& entry : std::filesystem::directory_iterator(get_data_dir()))
        EXPECT_EQ(entry.path().filename().string().find(".velloran-tmp-"), std::string::npos);
}
