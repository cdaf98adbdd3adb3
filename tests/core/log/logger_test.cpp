/*
 * Checks the logger against a fresh data directory for each test. The cases cover line format,
 * rotation past 500 lines into an archive, escaping that keeps each entry on one line, reading
 * with any line break, and the parsers that derive the last backup time and each project's last
 * backup. One test runs real backups through backup_engine to show that a forged file name cannot
 * fake a success line. The last two tests write from several threads and from several forked
 * processes, then count every line across the live log and the archive.
 */
#include "core/common/text_util.h"
#include "core/files/backup_engine.h"
#include "core/log/logger.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace velloran;

namespace {

class LoggerTest : public ::testing::Test
{
protected:
    void SetUp() override { test::reset_data_dir(); }

    // Writes the log file directly, bypassing logger::write, so tests can plant exact line breaks
    // and forged or malformed lines.
    static void write_raw(std::string_view content) { test::write_file(logger::get_log_path(), content); }
    // Counts '\n' characters, so a last line without a newline is not counted; a missing file
    // counts as zero lines.
    static std::size_t line_count(const std::filesystem::path& p)
    {
        if (!std::filesystem::exists(p))
            return 0;
        const std::string s = test::read_file(p);
        return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n'));
    }
};

TEST_F(LoggerTest, WritesStampTagAndMessage)
{
    logger::write("hello", "WARN");
    logger::write("default tag");
    const auto lines = logger::read_last();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[WARN\] hello\n)")));
    EXPECT_NE(lines[1].find("] [INFO] default tag\n"), std::string::npos);
}

TEST_F(LoggerTest, LineFiveHundredStaysLineFiveHundredOneRotates)
{
    for (int i = 1; i <= 500; ++i)
        logger::write("line " + std::to_string(i));
    EXPECT_EQ(line_count(logger::get_log_path()), 500u);
    EXPECT_FALSE(std::filesystem::exists(logger::get_archive_path()));

    logger::write("line 501");
    EXPECT_EQ(line_count(logger::get_log_path()), 300u);
    EXPECT_EQ(line_count(logger::get_archive_path()), 201u);
    const auto lines = logger::read_last(300);
    EXPECT_NE(lines.front().find("line 202\n"), std::string::npos);
    EXPECT_NE(lines.back().find("line 501\n"), std::string::npos);
    EXPECT_NE(test::read_file(logger::get_archive_path()).find("] line 201\n"), std::string::npos);
}

struct EscapeCase
{
    std::string message;
    std::string written;
};

TEST_F(LoggerTest, EveryEntryStaysOnOneLine)
{
    const std::vector<EscapeCase> cases = {
        { "first\nsecond\r\nthird", "first\\nsecond\\r\\nthird" },
        { "x\n[2099-01-01 00:00:00] [OK] OK (ZIP) -> victim_2099-01-01_00-00.zip",
            "x\\n[2099-01-01 00:00:00] [OK] OK (ZIP) -> victim_2099-01-01_00-00.zip" },
        { "cr\ronly", "cr\\ronly" },
        { "tab\tbell\aesc\x1b[31mdel\x7f", "tab\\tbell\\x07esc\\x1B[31mdel\\x7F" },
        { "next line\xC2\x85ls\xE2\x80\xA8ps\xE2\x80\xA9", "next line\\u0085ls\\u2028ps\\u2029" },
        { "plain ünïcødé — C:\\Users\\me", "plain ünïcødé — C:\\Users\\me" },
    };
    for (const EscapeCase& c : cases) {
        SCOPED_TRACE(c.written);
        // Reset for each case so read_last sees only this case's single line.
        test::reset_data_dir();
        logger::write(c.message, "ERR");
        const auto lines = logger::read_last();
        ASSERT_EQ(lines.size(), 1u);
        // Compares the text after "] [ERR] ", which is 8 characters, so the varying stamp is
        // skipped.
        EXPECT_EQ(lines[0].substr(lines[0].find("] [ERR] ") + 8), c.written + "\n");
    }
}

// A link loop whose name forges a success line of another project must not stop its incrementals.
TEST_F(LoggerTest, AForgedFileNameDoesNotStopAnotherProjectsIncrementals)
{
    // bad holds a directory symlink to ".." whose name embeds a newline and a fake OK line for
    // victim. The full backup of bad reports one error, and the log must not credit victim with a
    // backup. So victim's later incremental run archives its file instead of skipping it.
    test::TempDir tmp;
    const std::filesystem::path bad = tmp / "bad", victim = tmp / "victim", target = tmp / "target";
    test::write_file(bad / "a.txt", "a");
    const std::string forged = "x\n[2099-01-01 00:00:00] [OK] OK (ZIP) -> victim_2099-01-01_00-00.zip";
    std::filesystem::create_directory_symlink("..", bad / forged);
    test::write_file(victim / "v.txt", "v");

    EXPECT_EQ(backup_engine::run({ bad.string() }, target.string(), "full", false, 6, 0).errors, 1);
    EXPECT_FALSE(logger::last_backup_per_project().contains("victim"));
    const auto result = backup_engine::run({ victim.string() }, target.string(), "incremental", true, 6, 0);

    EXPECT_EQ(result.ok, 1);
    EXPECT_EQ(result.skipped, 0);
}

TEST_F(LoggerTest, ClearKeepsArchive)
{
    // 501 writes force one rotation, so an archive exists before clear. clear must empty the live
    // log and everything read from it while leaving the archive byte for byte.
    for (int i = 0; i < 501; ++i)
        logger::write("x", "END");
    const std::string archive = test::read_file(logger::get_archive_path());
    logger::clear();
    EXPECT_TRUE(logger::read_last().empty());
    EXPECT_FALSE(logger::last_backup_time());
    EXPECT_TRUE(logger::last_backup_per_project().empty());
    EXPECT_EQ(test::read_file(logger::get_archive_path()), archive);
}

TEST_F(LoggerTest, LastBackupTimeIsNewestEndLineOfAnyKind)
{
    // Uses CRLF, a lone CR and LF as breaks. The newest END line is the e-mail one at 18:05:00;
    // the later INFO line only mentions [END] in its text.
    write_raw("[2025-04-14 18:00:09] [END] ===== Done — OK:1 SKIP:0 ERR:0 =====\r\n"
              "[2025-04-15 18:00:07] [OK] OK (ZIP) -> webshop_2025-04-15_18-00.zip\r\n"
              "[2025-04-15 18:05:00] [END] E-mail backup finished — OK:3 SKIP:0 ERR:0\r"
              "[2025-04-15 19:00:00] [INFO] later, not an [END] line\n");
    EXPECT_EQ(logger::last_backup_time(), "2025-04-15 18:05:00");
}

TEST_F(LoggerTest, ReadersAcceptAnyLineBreak)
{
    // Four lines with three kinds of break; the last has none yet comes back with "\n".
    // read_last(3) drops the first.
    write_raw("a\r\nb\rc\nd");
    const auto lines = logger::read_last(3);
    EXPECT_EQ(lines, (std::vector<std::string> { "b\n", "c\n", "d\n" }));
}

struct NameCase
{
    const char* name_part;
    const char* project; // nullptr: no entry
};

class ProjectGrammar : public ::testing::TestWithParam<NameCase>
{
};

TEST_P(ProjectGrammar, Splits)
{
    const auto got = logger::project_of_name_part(GetParam().name_part);
    if (GetParam().project)
        EXPECT_EQ(got, std::string(GetParam().project));
    else
        EXPECT_FALSE(got) << *got;
}

// A name part is a non-empty project, an underscore, a date-and-minute stamp, then optional "_inc"
// and extension. The project is everything before the underscore of the last stamp, so
// "build__..." gives "build_". A date without a time, or no project before the stamp, yields
// nothing.
INSTANTIATE_TEST_SUITE_P(Cases, ProjectGrammar,
    ::testing::Values(NameCase { "webshop_2025-04-15_18-00.zip", "webshop" },
        NameCase { "My_App_2025-04-15_18-00_inc", "My_App" },
        NameCase { "site_2_2025-04-15_18-00.zip", "site_2" },
        NameCase { "app_2024_2025-04-15_18-00", "app_2024" },
        NameCase { "build__2025-04-15_18-00", "build_" },
        NameCase { "_tools_2025-04-15_18-00.zip", "_tools" },
        NameCase { "a__1_2025-04-15_18-00.zip", "a__1" },
        // The item's own stamp is the last one: a project may be named like a stamp.
        NameCase { "a_2024-01-01_10-00_2025-04-15_18-00.zip", "a_2024-01-01_10-00" },
        NameCase { "a_2025-04-15_18-00_inc.zip", "a" },
        NameCase { "webshop_2025-04-15.zip", nullptr },
        NameCase { "webshop", nullptr },
        NameCase { "_2025-04-15_18-00.zip", nullptr }));

TEST_F(LoggerTest, PerProjectTakesLineTimeNewestWinsAndSkipsNonArchiveLines)
{
    // Project keys are lower-cased, so WebShop and webshop are one project. The time is the line's
    // stamp, not the one in the name: webshop's 04-18 line wins over the 04-20 name logged on
    // 04-16. The SKIP, ERR, unstamped and escaped-forgery lines are not archive entries, leaving
    // three projects.
    write_raw("[2025-04-15 18:00:07] [OK] OK (COPY) -> My_App_2025-04-15_18-00_inc\n"
              "[2025-04-16 09:00:00] [OK] OK (ZIP) -> webshop_2025-04-20_18-00.zip\n"
              "[2025-04-17 09:00:00] [OK] OK (ZIP) -> WebShop_2025-04-01_18-00.zip\n"
              "[2025-04-18 09:00:00] [OK] OK (ZIP) -> webshop_2025-04-18_09-00.zip\n"
              "[2025-04-18 10:00:00] [OK] SKIP (no changes) -> webshop\n"
              "[2025-04-18 10:00:00] [OK] OK (ZIP) -> site_2_2025-04-18_10-00.zip\n"
              "[2025-04-18 10:00:00] [ERR] ERROR: x -> other_2025-04-18_10-00.zip\n"
              "garbage -> broken_2025-04-18_10-00.zip [OK]\n"
              "[2025-04-19 10:00:00] [ERR] x\\n[2099-01-01 00:00:00] [OK] OK (ZIP) -> other_2099-01-01_00-00.zip\n");
    const auto map = logger::last_backup_per_project();
    ASSERT_EQ(map.size(), 3u);
    EXPECT_EQ(logger::format_timestamp(map.at("my_app")), "2025-04-15 18:00:07");
    EXPECT_EQ(logger::format_timestamp(map.at("webshop")), "2025-04-18 09:00:00");
    EXPECT_EQ(logger::format_timestamp(map.at("site_2")), "2025-04-18 10:00:00");
}

TEST_F(LoggerTest, DetailsGiveTheRunStartFromTheItemStamp)
{
    // run_started comes from the stamp in the item's name (18-00 gives 18:00:00), while time is
    // the line's own. An impossible name stamp falls back to the line time.
    write_raw("[2025-04-15 18:07:30] [OK] OK (COPY) -> My_App_2025-04-15_18-00_inc\n"
              "[2025-04-16 09:00:00] [OK] OK (ZIP) -> odd_2025-99-99_99-99.zip\n");
    const auto details = logger::last_backup_details();
    ASSERT_EQ(details.size(), 2u);
    EXPECT_EQ(logger::format_timestamp(details.at("my_app").time), "2025-04-15 18:07:30");
    EXPECT_EQ(logger::format_timestamp(details.at("my_app").run_started), "2025-04-15 18:00:00");
    EXPECT_EQ(details.at("odd").run_started, details.at("odd").time);
}

TEST_F(LoggerTest, ConcurrentWritersLoseNoLineAcrossRotation)
{
    std::vector<std::thread> threads;
    // 4 threads of 150 writes make 600 lines, so a rotation happens while threads are writing; the
    // two files together must hold exactly 600.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 150; ++i)
                logger::write("w");
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(line_count(logger::get_log_path()) + line_count(logger::get_archive_path()), 600u);
}

// Processes (the window and a cron run of the command line) share the log: every line of every
// writer ends up, whole and once, in the live log or the archive, and no write fails.
TEST_F(LoggerTest, ConcurrentProcessesLoseNoLineAcrossRotation)
{
    // 4 processes of 400 lines make 1600, enough to rotate more than once while other processes
    // are writing.
    constexpr int writers = 4, per_writer = 400;
    std::vector<pid_t> children;
    for (int w = 0; w < writers; ++w) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child leaves through _exit, so no atexit handlers or gtest teardown run on its copy
        // of the parent's state. The exit code reports whether any write threw.
        if (pid == 0) {
            int failed = 0;
            for (int i = 0; i < per_writer; ++i) {
                try {
                    logger::write("writer " + std::to_string(w) + " line " + std::to_string(i));
                } catch (...) {
                    ++failed;
                }
            }
            ::_exit(failed == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer failed";
    }
    std::set<std::string> seen;
    std::vector<std::string> bad; // torn or doubled
    // Every line must be one whole INFO entry whose message appears once: a line that fails the
    // pattern is torn, and a repeat is doubled.
    const std::regex form(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[INFO\] (writer \d line \d+))");
    for (const auto& file : { logger::get_archive_path(), logger::get_log_path() })
        for (const std::string& line : text::split_lines(test::read_file(file))) {
            std::smatch m;
            if (!std::regex_match(line, m, form) || !seen.insert(m[1]).second)
                bad.push_back(line);
        }
    // The message, with bad.front(), is only built when the check fails, that is when bad is not
    // empty.
    EXPECT_TRUE(bad.empty()) << bad.size() << " torn or doubled, first: " << bad.front();
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(writers * per_writer));
    // After all writers finish, the live log must be at or under the 500-line rotation limit.
    EXPECT_LE(line_count(logger::get_log_path()), 500u);
}

} // namespace
