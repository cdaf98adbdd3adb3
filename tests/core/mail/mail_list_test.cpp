/*
 * Tests for MailList, which loads a folder's message files into rows of cut subject, sender and
 * date, orders them newest first, filters them by a search term, tracks one selection and deletes
 * files. The fixture writes messages into a temporary folder with chosen modification times, so
 * order depends on the Date header where it parses and on file time otherwise. Several tests check
 * the fields kept per folder: a full load rereads only files whose size or time changed, while
 * filter and remove work from what the last load kept. Background loading goes through a LoadJob
 * whose result only reaches the list when passed to take.
 */
#include "core/log/logger.h"
#include "core/mail/mail_list.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace velloran;
namespace fs = std::filesystem;

namespace {

// Passed to the list at construction; a message with no Subject header shows this text, as the
// third row of the character-cut test expects.
constexpr const char* NO_SUBJECT = "(no subject)";
// Text the search field shows when empty; search_term treats field text equal to it as no search.
constexpr const char* PLACEHOLDER = "Search…";

// The headers passed in already end each line in CRLF, so the extra CRLF here forms the blank line
// that ends the header block; the body follows with its own CRLF.
std::string message(const std::string& headers, const std::string& body = "text")
{
    return headers + "\r\n" + body + "\r\n";
}

class MailListTest : public ::testing::Test
{
protected:
    // The delete tests expect exactly one line from logger::read_last, so they depend on this
    // reset leaving no lines from earlier tests.
    void SetUp() override { test::reset_data_dir(); }

    // Writes a message with a fixed modification time (seconds after an arbitrary base).
    void put(const std::string& name, const std::string& content, int age_seconds = 0)
    {
        test::write_file(dir / name, content);
        // Setting the time explicitly makes order independent of write speed; age 0 is base_time
        // and larger ages are older, for example age 60 is one minute before base_time.
        fs::last_write_time(dir / name, base_time - std::chrono::seconds(age_seconds));
    }

    // Returns file names in the list's current order, which is the sort order of the last load or
    // take, minus removed rows.
    std::vector<std::string> names()
    {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < list.size(); ++i)
            out.push_back(list.file_name(i));
        return out;
    }

    std::vector<std::string> shown_subjects(std::string_view field_text)
    {
        std::vector<std::string> out;
        // Builds the term the way the search field would, placeholder check included, and collects
        // subjects of the matching row indices in list order.
        for (const std::size_t i : list.filter(MailList::search_term(field_text, PLACEHOLDER)))
            out.push_back(list.row(i).subject);
        return out;
    }

    test::TempDir dir;
    // One hour back, so every age in these tests gives a file time before now.
    fs::file_time_type base_time = fs::file_time_type::clock::now() - std::chrono::hours(1);
    MailList list { NO_SUBJECT };
};

TEST_F(MailListTest, NewestFirstByDateElseFileTime)
{
    put("a.eml", message("Subject: 2020\r\nDate: Wed, 01 Jan 2020 10:00:00 +0000\r\n"));
    put("b.eml", message("Subject: 2024\r\nDate: 1 Jan 2024 10:00:00 -0500\r\n"));
    put("c.eml", message("Subject: no date\r\n"), 60); // file time: an hour ago, newer than both dates
    put("d.eml", message("Subject: bad date\r\nDate: someday\r\n"), 30);
    put("e.eml", message("Subject: empty date\r\nDate:\r\n"), 90);
    // Not a message by content, yet still listed and ordered by its file time.
    put("f.eml", "\x01\x02 not a message", 10);
    list.load(dir.path());
    EXPECT_TRUE(list.has_folder());
    // Ages give file times base minus 10 (f), 30 (d), 60 (c) and 90 (e) seconds; the missing,
    // unparsable and empty Date headers and the non-message file all fall back to those, and each
    // is newer than the 2024 and 2020 dates, which sort last.
    EXPECT_EQ(names(), (std::vector<std::string> { "f.eml", "d.eml", "c.eml", "e.eml", "b.eml", "a.eml" }));
}

TEST_F(MailListTest, ListsOnlyMessageFilesOfTheFolderItself)
{
    put("m.eml", message("Subject: m\r\n"));
    put("upper.EML", message("Subject: u\r\n"));
    put(".hidden.eml", message("Subject: h\r\n"));
    put("m.eml.tmp", message("Subject: t\r\n"));
    put("sub/inner.eml", message("Subject: i\r\n"));
    fs::create_directory(dir / "folder.eml");
    list.load(dir.path());
    // Only regular files directly in the folder, ending in lower-case .eml and not starting with a
    // dot, are listed: the upper-case suffix, hidden file, .tmp name, file in a subfolder and
    // directory named folder.eml are all left out.
    EXPECT_EQ(names(), std::vector<std::string> { "m.eml" });
}

TEST_F(MailListTest, NoFolderGivesAnEmptyListAndSearchFindsNothing)
{
    put("m.eml", message("Subject: m\r\n"));
    list.load(dir.path());
    list.select(0);
    // Loading a folder that does not exist drops the rows and the selection made just before.
    list.load(dir / "missing");
    EXPECT_FALSE(list.has_folder());
    EXPECT_EQ(list.size(), 0u);
    EXPECT_EQ(list.selected(), std::nullopt);
    // With no folder, filter returns nothing even for a term that matched before.
    EXPECT_TRUE(list.filter("m").empty());
    // An absent path is also accepted and leaves the list without a folder.
    list.load(std::nullopt);
    EXPECT_FALSE(list.has_folder());
}

TEST_F(MailListTest, RowTextsAreCutByCharacters)
{
    // Seventy characters, so the cut to sixty drops the space and tailword.
    const std::string subject70 = std::string(60, 'x') + " tailword!";
    std::string turkish;
    for (int i = 0; i < 40; ++i)
        turkish += "ş";
    put("a.eml",
        message("Subject: " + subject70 + "\r\nFrom: =?utf-8?b?" + std::string("xZ8=") + "?= " + turkish
            + "\r\nDate: Tue, 01 Apr 2025 10:00:00 +0200\r\n"),
        2);
    put("b.eml", message("Subject:\r\nDate: 1 Apr 2025 10:00:00 +0200\r\n"), 1);
    put("c.eml", message("From: x@y\r\nDate: Mon, 01 Jan 2001 00:00:00 +0000\r\n"));
    list.load(dir.path());
    ASSERT_EQ(list.size(), 3u);
    const auto& a = list.row(0);
    EXPECT_EQ(a.subject, subject70.substr(0, 60));
    // The sender is cut to 35 characters, counted as characters not bytes: "ş " plus 33 more "ş"
    // is 35 characters but 69 bytes, since each ş takes two bytes in UTF-8.
    std::string sender35 = "ş ";
    for (int i = 0; i < 33; ++i)
        sender35 += "ş";
    EXPECT_EQ(a.sender, sender35);
    // The date keeps its first 16 characters: the weekday form ends after the year, and the form
    // without weekday keeps hours and minutes within the same 16.
    EXPECT_EQ(a.date, "Tue, 01 Apr 2025");
    EXPECT_EQ(list.row(1).subject, ""); // an empty header stays empty
    EXPECT_EQ(list.row(1).date, "1 Apr 2025 10:00");
    // The missing header gets NO_SUBJECT, unlike the empty one above.
    EXPECT_EQ(list.row(2).subject, NO_SUBJECT);
    EXPECT_EQ(list.row(2).date, "Mon, 01 Jan 2001");
}

TEST_F(MailListTest, RowsReadTheWholeHeaderBlockWithAnyLineEnds)
{
    // A header block longer than one read, and a file with bare LF line ends.
    std::string references = "References:";
    // Each reference adds about twenty bytes; the loop stops once the block passes 40000 bytes, so
    // Subject comes far past the start of the file.
    while (references.size() < 40000)
        references += " <" + std::to_string(references.size()) + "@example.org>\r\n";
    put("long.eml", message(references + "Subject: after a long block\r\n"), 1);
    // The Subject after the blank line is body text; only the one in the header block is shown.
    put("lf.eml", "From: lf@example.org\nSubject: bare LF\n\nSubject: not a header\n", 2);
    list.load(dir.path());
    // long.eml is younger (age 1), so it comes first.
    EXPECT_EQ(shown_subjects(""), (std::vector<std::string> { "after a long block", "bare LF" }));
}

TEST_F(MailListTest, UnreadableOrUndecodableFallsBackToFileName)
{
    put("undecodable.eml",
        message("Subject: =?x-no-such-charset?q?abc?=\r\nFrom: a@b\r\nDate: Tue, 01 Apr 2025 "
                "10:00:00 +0200\r\n"),
        0);
    put("empty.eml", "", 10);
    list.load(dir.path());
    ASSERT_EQ(list.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        // When a header cannot be decoded the whole row falls back: subject becomes the file name,
        // sender and date are empty; the empty file, which is not a message, gets the same row.
        EXPECT_EQ(list.row(i).subject, list.file_name(i));
        EXPECT_EQ(list.row(i).sender, "");
        EXPECT_EQ(list.row(i).date, "");
    }
    // The Date header still orders the undecodable message (2025, older than the empty file's time).
    EXPECT_EQ(list.file_name(0), "empty.eml");

    put("bad\xff.eml", "", 20); // a file name that is not UTF-8 shows with a replacement character
    list.load(dir.path());
    // After the reload the files order as empty.eml (age 10), the bad name (age 20), then the
    // undecodable one by its Date, so the bad name is row 1.
    EXPECT_EQ(list.row(1).subject, "bad\uFFFD.eml");
}

TEST_F(MailListTest, SearchesShownCutSubjectAndSender)
{
    put("a.eml", message("Subject: " + std::string(60, 'x') + " tailword\r\nFrom: Alice <a@example.org>\r\n"), 1);
    put("b.eml", message("Subject: Quarterly REPORT\r\nFrom: Bob\r\nDate: Tue, 01 Apr 2025 10:00:00 +0200\r\n"), 2);
    put("c.eml", message("Subject: =?utf-8?q?=C3=87ay_saati?=\r\n"), 3);
    list.load(dir.path());
    const std::string a_subject = std::string(60, 'x');
    // The term is trimmed and lower-cased, and the match ignores case on both sides.
    EXPECT_EQ(shown_subjects("  report "), std::vector<std::string> { "Quarterly REPORT" });
    EXPECT_EQ(shown_subjects("ALICE"), std::vector<std::string> { a_subject });
    // Case folding covers non-ASCII letters too: lower-case ç finds the decoded Ç.
    EXPECT_EQ(shown_subjects("çay"), std::vector<std::string> { "Çay saati" });
    EXPECT_TRUE(shown_subjects("tailword").empty()); // beyond the 60 shown characters
    EXPECT_TRUE(shown_subjects("2025").empty()); // the date is not searched
    // Field text equal to the placeholder, or blanks only, yields an empty term that matches every
    // row.
    EXPECT_EQ(shown_subjects(PLACEHOLDER).size(), 3u);
    EXPECT_EQ(shown_subjects("   ").size(), 3u);
    // The placeholder check compares the raw field text, so with blanks around it the text is
    // trimmed and lower-cased like any other term.
    EXPECT_EQ(MailList::search_term(" Search… ", PLACEHOLDER), "search…"); // not the placeholder exactly
}

TEST_F(MailListTest, KeptFieldsAreReusedUntilAFullLoadFindsAChange)
{
    put("a.eml", message("Subject: alpha\r\n"), 1);
    put("b.eml", message("Subject: beta\r\n"), 2);
    put("c.eml", message("Subject: gamma\r\n"), 3);
    list.load(dir.path());
    // A search reads no file.
    put("a.eml", message("Subject: changed\r\n"), 1);
    fs::remove(dir / "b.eml");
    // b.eml is gone and a.eml changed on disk, yet the rows still come from the last load.
    EXPECT_EQ(shown_subjects(""), (std::vector<std::string> { "alpha", "beta", "gamma" }));
    // A full load reads new and changed files and drops deleted ones; an unchanged file (same size and
    // time) keeps its fields even when its bytes differ.
    put("c.eml", message("Subject: GAMMA\r\n"), 3);
    put("d.eml", message("Subject: new\r\n"), 0);
    // Size decides here: "changed" is longer than "alpha", so a.eml is reread, while "GAMMA"
    // matches "gamma" in size and c.eml keeps age 3, so its old subject stays.
    list.load(dir.path());
    // The new d.eml at age 0 is newest; b.eml no longer appears.
    EXPECT_EQ(names(), (std::vector<std::string> { "d.eml", "a.eml", "c.eml" }));
    EXPECT_EQ(shown_subjects(""), (std::vector<std::string> { "new", "changed", "gamma" }));
}

TEST_F(MailListTest, KeptFieldsOfAFolderOutliveLoadsOfOthers)
{
    put("a.eml", message("Subject: alpha\r\n"), 1);
    list.load(dir.path());
    const test::TempDir other;
    test::write_file(other / "b.eml", message("Subject: beta\r\n"));
    list.load(other.path());
    // Loading another folder and then no folder empties the list but does not discard what was
    // kept for the first folder.
    list.load(std::nullopt);
    EXPECT_EQ(list.size(), 0u);
    // Same size and time, other bytes: only the kept fields still say alpha.
    put("a.eml", message("Subject: ALPHA\r\n"), 1);
    list.load(dir.path());
    EXPECT_EQ(shown_subjects(""), std::vector<std::string> { "alpha" });
    // A changed file time alone is enough for a reread: age 2 instead of 1, same size, and the new
    // subject appears.
    put("a.eml", message("Subject: ALPHA\r\n"), 2);
    list.load(dir.path());
    EXPECT_EQ(shown_subjects(""), std::vector<std::string> { "ALPHA" });
}

TEST_F(MailListTest, SelectionLivesUntilTheNextFullLoad)
{
    put("a.eml", message("Subject: a\r\n"));
    list.load(dir.path());
    // Selecting past the end returns false and leaves no selection.
    EXPECT_FALSE(list.select(1));
    EXPECT_EQ(list.selected(), std::nullopt);
    EXPECT_TRUE(list.select(0));
    // Filtering does not touch the selection, even when no row matches.
    list.filter("zzz");
    EXPECT_EQ(list.selected(), 0u);
    // Reloading the same folder clears it.
    list.load(dir.path());
    EXPECT_EQ(list.selected(), std::nullopt);
}

TEST_F(MailListTest, DeleteRemovesLogsAndDropsTheEntryWithoutReadingTheFolder)
{
    put("a.eml", message("Subject: a\r\n"), 1);
    put("b.eml", message("Subject: b\r\n"), 2);
    list.load(dir.path());
    list.select(0);
    put("new.eml", message("Subject: new\r\n")); // listed only by the next full load
    // Success returns no error text; the file is deleted and only its row is dropped, the others
    // keeping their order.
    EXPECT_EQ(list.remove(0), std::nullopt);
    EXPECT_FALSE(fs::exists(dir / "a.eml"));
    EXPECT_EQ(names(), std::vector<std::string> { "b.eml" });
    // path joins the folder with the row's file name, so after the removal index 0 names b.eml.
    EXPECT_EQ(list.path(0), dir / "b.eml");
    // Removing the selected row clears the selection.
    EXPECT_EQ(list.selected(), std::nullopt);
    auto lines = logger::read_last();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("] [INFO] Mail deleted: a.eml\n"), std::string::npos);

    EXPECT_EQ(list.remove(5), std::nullopt); // outside the list: nothing happens
    // No log line is added for an index outside the list.
    EXPECT_EQ(logger::read_last().size(), 1u);
}

TEST_F(MailListTest, LoadJobReadsWhenItRunsAndStopsWhenCancelled)
{
    put("a.eml", message("Subject: a\r\n"), 1);
    list.load(dir.path());
    list.select(0);
    // The job captures the folder but reads nothing yet: b.eml, written after the job is made,
    // still shows up in its result.
    const MailList::LoadJob job = list.load_job(dir.path());
    put("b.eml", message("Subject: b\r\n"));
    // A cancel flag already set makes run return no result.
    EXPECT_FALSE(job.run(std::make_shared<std::atomic<bool>>(true)).has_value());
    // With no flag passed the run completes.
    auto loaded = job.run();
    ASSERT_TRUE(loaded.has_value());
    // The list keeps its rows and selection until the result is taken.
    EXPECT_EQ(names(), std::vector<std::string> { "a.eml" });
    EXPECT_EQ(list.selected(), 0u);
    // take replaces the rows with the job's and clears the selection, like a full load.
    list.take(std::move(*loaded));
    EXPECT_EQ(names(), (std::vector<std::string> { "b.eml", "a.eml" }));
    EXPECT_EQ(list.selected(), std::nullopt);
}

TEST_F(MailListTest, FailedDeleteLogsAndKeepsTheList)
{
    put("a.eml", message("Subject: a\r\n"));
    list.load(dir.path());
    // The file disappears without the list knowing, so the delete fails.
    fs::remove(dir / "a.eml");
    // The error text is returned, the row stays, and the failure is logged at ERR level with file
    // name and text.
    EXPECT_EQ(list.remove(0), "No such file or directory");
    EXPECT_EQ(list.size(), 1u);
    const auto lines = logger::read_last();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("] [ERR] Mail delete failed [a.eml]: No such file or directory\n"), std::string::npos);
}

} // namespace
