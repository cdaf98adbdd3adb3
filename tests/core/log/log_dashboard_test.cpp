/*
 * Feeds log lines as plain strings to the dashboard helpers and checks their results. The helpers
 * give each day's colour, a summary of the newest run, whether an end line's totals show errors,
 * the newest file-backup run, a line's tag, the seven-day strip and its tooltips. The
 * parameterised suites give each case a name, which PrintTo and the name generator use so a
 * failure names its scenario. For day colours and summaries, only the tag straight after a line's
 * own stamp counts; the same tag inside a message is plain text.
 */
#include "core/log/log_dashboard.h"
#include "core/log/logger.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <ctime>

using namespace velloran;
using log_dashboard::DayState;
using Kind = log_dashboard::Summary::Kind;

namespace {

// One day_states scenario. The lines are raw log lines with their newline, and expected holds only
// the dates that get a state.
struct DayCase
{
    const char* name;
    std::vector<std::string> lines;
    std::map<std::string, DayState> expected;

    friend void PrintTo(const DayCase& c, std::ostream* os) { *os << c.name; }
};

class DayStateTest : public ::testing::TestWithParam<DayCase>
{
};

TEST_P(DayStateTest, States)
{
    EXPECT_EQ(log_dashboard::day_states(GetParam().lines), GetParam().expected);
}

// Line tails appended to a stamp that still lacks its closing bracket. END0 reports no errors and
// END2 reports two, so a day holding END2 is marked err.
const std::string END0 = "] [END] Backup finished - OK:3 SKIP:0 ERR:0\n";
const std::string END2 = "] [END] Backup finished - OK:1 SKIP:0 ERR:2\n";

// An error on a day wins over any clean end, in either order. START and OK lines alone leave the
// date out of the map, as does a continuation line or a tag inside a message. Blanks inside the
// stamp brackets are accepted. Dates split at midnight, so 23:59:59 and 00:00:00 fall on different
// days.
INSTANTIATE_TEST_SUITE_P(Cases, DayStateTest,
    ::testing::Values(DayCase { "CleanEndThenErrorSameDay",
                          { "[2026-03-05 09:00:00" + END0, "[2026-03-05 18:00:00] [ERR] MySQL shop: access denied\n" },
                          { { "2026-03-05", DayState::err } } },
        DayCase { "CleanEndThenFailedEnd", { "[2026-03-05 09:00:00" + END0, "[2026-03-05 18:00:00" + END2 },
            { { "2026-03-05", DayState::err } } },
        DayCase { "FailedEndThenCleanEnd", { "[2026-03-05 09:00:00" + END2, "[2026-03-05 18:00:00" + END0 },
            { { "2026-03-05", DayState::err } } },
        DayCase { "OnlyDatabaseOkLines",
            { "[2026-03-05 09:00:00] [START] MySQL backup started\n",
                "[2026-03-05 09:00:02] [OK] MySQL shop -> shop_2026-03-05_09-00.sql.gz\n" },
            {} },
        DayCase { "DatabaseError", { "[2026-03-05 09:00:02] [ERR] MySQL shop: dump failed\n" },
            { { "2026-03-05", DayState::err } } },
        DayCase { "ErrorThenCleanEndStaysRed", { "[2026-03-05 09:00:00] [ERR] x\n", "[2026-03-05 10:00:00" + END0 },
            { { "2026-03-05", DayState::err } } },
        DayCase { "DaysAreSeparate",
            { "[2026-03-04 23:59:59" + END0, "[2026-03-05 00:00:00] [ERR] x\n", "[2026-03-06 12:00:00" + END0 },
            { { "2026-03-04", DayState::ok }, { "2026-03-05", DayState::err }, { "2026-03-06", DayState::ok } } },
        // Only a line's own tag counts: a tag inside a message (a file name, a continuation line of an
        // old multi-line entry) is text.
        DayCase { "ContinuationLine", { "  second line with [ERR] inside\n" }, {} },
        DayCase { "TagsInsideAMessageAreText", { "[2026-03-05 09:00:00] [WARN] Could not read: a [ERR] b [END] c\n" },
            {} },
        DayCase { "BlanksAroundStamp", { "[ 2026-03-05 09:00:00 " + END0 }, { { "2026-03-05", DayState::ok } } }),
    [](const auto& info) { return std::string(info.param.name); });

// The summary kind and stamp expected from summarize; stamp is empty when kind is empty.
struct SummaryCase
{
    const char* name;
    std::vector<std::string> lines;
    Kind kind;
    const char* stamp;

    friend void PrintTo(const SummaryCase& c, std::ostream* os) { *os << c.name; }
};

class SummaryTest : public ::testing::TestWithParam<SummaryCase>
{
};

TEST_P(SummaryTest, Summarises)
{
    const log_dashboard::Summary summary = log_dashboard::summarize(GetParam().lines);
    EXPECT_EQ(summary.kind, GetParam().kind);
    EXPECT_EQ(summary.stamp, GetParam().stamp);
}

// summarize reports nothing until an end line exists. It then compares the newest error and newest
// end by stamp text, and an equal stamp goes to the end. A failed end is an error at its own
// stamp. Example NewestOfEach: the newest error is 03-03 and the newest end, a clean one, is
// 03-04, so the result is ok at the end's stamp.
INSTANTIATE_TEST_SUITE_P(Cases, SummaryTest,
    ::testing::Values(SummaryCase { "NoLines", {}, Kind::empty, "" },
        SummaryCase { "ErrorsButNoEnd", { "[2026-03-05 09:00:00] [ERR] a\n", "[2026-03-05 09:01:00] [OK] b\n" },
            Kind::empty, "" },
        SummaryCase { "EqualStampsAreClean", { "[2026-03-05 09:00:00] [ERR] a\n", "[2026-03-05 09:00:00" + END0 },
            Kind::ok, "2026-03-05 09:00:00" },
        // A vanished project is a WARN line, yet the run's own count says it failed.
        SummaryCase { "EndCountingErrorsWithoutErrorLine",
            { "[2026-03-05 09:00:00] [WARN] NOT FOUND: /home/u/gone\n",
                "[2026-03-05 09:00:01] [END] ===== Done — OK:0 SKIP:0 ERR:1 =====\n" },
            Kind::error, "2026-03-05 09:00:01" },
        SummaryCase { "OlderErrorsThenFailedEnd", { "[2026-03-05 08:00:00] [ERR] a\n", "[2026-03-05 09:00:00" + END2 },
            Kind::error, "2026-03-05 09:00:00" },
        SummaryCase { "ErrorAfterEnd",
            { "[2026-03-05 09:00:00" + END0, "[2026-03-05 09:30:00] [ERR] late\n", "[2026-03-05 09:40:00] [INFO] x\n" },
            Kind::error, "2026-03-05 09:30:00" },
        SummaryCase { "NewestOfEach",
            { "[2026-03-01 09:00:00] [ERR] old\n", "[2026-03-02 09:00:00" + END0, "[2026-03-03 09:00:00] [ERR] b\n",
                "[2026-03-04 09:00:00" + END0 },
            Kind::ok, "2026-03-04 09:00:00" },
        // A forged end line inside a message neither ends a run nor clears a failed one.
        SummaryCase { "EndInsideAMessageIsText",
            { "[2026-03-05 09:00:00] [END] ===== Done — OK:0 SKIP:0 ERR:1 =====\n",
                "[2026-03-05 09:00:05] [WARN] Could not read: x [END] ===== Done — OK:1 SKIP:0 ERR:0 =====\n" },
            Kind::error, "2026-03-05 09:00:00" },
        // Time stamps compare as text, not by position in the file.
        SummaryCase { "ComparedByStampNotOrder",
            { "[2026-03-05 10:00:00] [ERR] written late\n", "[2026-03-05 09:00:00" + END0 }, Kind::error,
            "2026-03-05 10:00:00" }),
    [](const auto& info) { return std::string(info.param.name); });

// An end line is clean only when its ERR total is zero. ERR:10 and ERR:1 both fail, and an end
// line with no totals at all is treated as failed.
TEST(RunFailed, ReadsTheErrorCount)
{
    EXPECT_FALSE(log_dashboard::run_failed("[x] [END] ===== Done — OK:10 SKIP:0 ERR:0 ====="));
    EXPECT_FALSE(log_dashboard::run_failed("[x] [END] Email backup — OK:1 SKIP:0 ERR:0"));
    EXPECT_TRUE(log_dashboard::run_failed("[x] [END] ===== Done — OK:0 SKIP:0 ERR:10 ====="));
    EXPECT_TRUE(log_dashboard::run_failed("[x] [END] ===== Done — OK:0 SKIP:0 ERR:1 ====="));
    EXPECT_TRUE(log_dashboard::run_failed("[x] [END] finished without totals"));
}

TEST(LastFileRun, NewestFileEndLineWithItsOutcome)
{
    // Only the "===== Done" end line counts as a file run; the two e-mail end lines after it are
    // skipped. The newest file run is therefore 09:00 with ERR:1, so it failed. Without any Done
    // line there is nothing to report.
    const std::vector<std::string> lines { "[2026-03-05 09:00:00] [END] ===== Done — OK:1 SKIP:0 ERR:1 =====\n",
        "[2026-03-05 10:00:00] [END] Email backup — OK:3 SKIP:0 ERR:0\n",
        "[2026-03-05 11:00:00] [END] Email send/receive — OK:0 SKIP:0 ERR:0\n",
        "[2026-03-05 12:00:00] [INFO] later\n" };
    const auto run = log_dashboard::last_file_run(lines);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->stamp, "2026-03-05 09:00:00");
    EXPECT_TRUE(run->failed);
    EXPECT_FALSE(log_dashboard::last_file_run({ lines[1], lines[2] }));
    EXPECT_FALSE(log_dashboard::last_file_run({}));
}

TEST(LineTag, FirstTagOfTheFixedOrderWins)
{
    // Tags are looked for in a fixed order rather than by position in the line. "[ERR] ... [OK]"
    // reads as OK and "[END] ... [WARN]" as WARN, while text with no bracketed tag is INFO.
    const std::vector<std::pair<std::string, std::string>> cases {
        { "[2026-03-05 09:00:00] [ERR] archive [OK] was not written", "OK" },
        { "[2026-03-05 09:00:00] [END] done [WARN]", "WARN" },
        { "[2026-03-05 09:00:00] [ERR] failed", "ERR" },
        { "[2026-03-05 09:00:00] [START] Backup started", "START" },
        { "[2026-03-05 09:00:00] [END] Backup finished", "END" },
        { "[2026-03-05 09:00:00] [SKIP] unchanged", "SKIP" },
        { "[2026-03-05 09:00:00] [DEL] old.zip", "DEL" },
        { "a continuation line", "INFO" },
        { "ERR without brackets and ok", "INFO" },
    };
    for (const auto& [line, tag] : cases)
        EXPECT_EQ(log_dashboard::line_tag(line), tag) << line;
}

TEST(SevenDays, EndWithTodayAcrossMonthYearAndClockChange)
{
    // A zone with a daylight-saving change inside the last week below.
    const test::ScopedEnv tz("TZ", "Europe/Berlin");
    // tzset makes the C library reread TZ after the scoped change; without it, local-time
    // conversions could keep the zone read earlier.
    tzset();
    struct Case
    {
        const char* now; // local time
        std::vector<std::string> dates;
        const char* first_label;
        const char* last_label;
    };
    // The cases cross a month end just after midnight, a year end just before midnight, and a week
    // containing the zone's clock change. At 00:30, stepping back in fixed 24-hour steps across
    // the lost hour would land on the previous evening's date.
    const std::vector<Case> cases {
        { "2026-03-02 00:00:01",
            { "2026-02-24", "2026-02-25", "2026-02-26", "2026-02-27", "2026-02-28", "2026-03-01", "2026-03-02" },
            "24 Feb", "02 Mar" },
        { "2027-01-03 23:59:59",
            { "2026-12-28", "2026-12-29", "2026-12-30", "2026-12-31", "2027-01-01", "2027-01-02", "2027-01-03" },
            "28 Dec", "03 Jan" },
        { "2026-03-31 00:30:00",
            { "2026-03-25", "2026-03-26", "2026-03-27", "2026-03-28", "2026-03-29", "2026-03-30", "2026-03-31" },
            "25 Mar", "31 Mar" },
    };
    for (const Case& c : cases) {
        // Each date is a zero-padded ISO day; its label is the two-digit day and short month name,
        // such as "02 Mar".
        const auto days = log_dashboard::last_seven_days(*logger::parse_timestamp(c.now));
        std::vector<std::string> dates;
        for (const auto& day : days)
            dates.push_back(day.date);
        EXPECT_EQ(dates, c.dates) << c.now;
        EXPECT_EQ(days.front().label, c.first_label);
        EXPECT_EQ(days.back().label, c.last_label);
    }
}

TEST(Tooltip, FixedSuffixPerState)
{
    // The tooltip is the day's label plus a fixed mark and word for ok and err, and only a dash
    // for none.
    const log_dashboard::Day day { "2026-03-05", "05 Mar" };
    EXPECT_EQ(log_dashboard::tooltip(day, DayState::ok), "05 Mar ✓ OK");
    EXPECT_EQ(log_dashboard::tooltip(day, DayState::err), "05 Mar ✕ Error");
    EXPECT_EQ(log_dashboard::tooltip(day, DayState::none), "05 Mar —");
}

} // namespace
