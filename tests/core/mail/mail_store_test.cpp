/*
 * Checks how the mail store names and stores messages. Account folder names and message file names
 * are built from header text, so they never leave their folder and never start with a dot. Message
 * files are written once, through a temporary file that is renamed into place. The naming tests
 * run tables of inputs through account_folder_name, message_file_name and known_file_name, and the
 * storage tests drive has_message, put_message, write_message with commit, and remove_leftovers in
 * a temporary folder. The known_file_name cases also check message_file_name on the whole message,
 * so the two must agree whenever a name comes from the header alone.
 */
#include "core/mail/mail_store.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace velloran {
namespace {

namespace fs = std::filesystem;

// Each case pairs a settings record with the folder expected for its user value. In these cases an
// at-sign becomes _at_, dots, colons, slashes, backslashes and NUL each become one underscore,
// letters, case and spaces stay, and a missing or empty user gives unknown. For example, ../../etc
// has six such characters, giving ______etc.
TEST(MailStore, AccountFolderNameStaysInsideTheStore)
{
    const struct
    {
        Settings record;
        const char* folder;
    } cases[] = {
        { { { "user", "x.y@z" } }, "x_y_at_z" },
        { { { "user", "a:b" } }, "a_b" },
        { Settings::object(), "unknown" },
        { { { "user", "" } }, "unknown" },
        { { { "user", "../../etc" } }, "______etc" },
        { { { "user", "..\\x" } }, "___x" },
        { { { "user", std::string("a\0b", 3) } }, "a_b" },
        { { { "user", "Ab Cd" } }, "Ab Cd" },
    };
    // The record's dump is attached to a failure so the failing case can be told apart.
    for (const auto& c : cases)
        EXPECT_EQ(mail_store::account_folder_name(c.record), c.folder) << c.record.dump();

    const Settings settings { { "target", "/backups" } };
    EXPECT_EQ(mail_store::account_dir(settings, { { "user", "a@b.c" } }), fs::path("/backups/email_backups/a_at_b_c"));
}

// The name comes from the first Message-ID header in the header block, matched without regard to
// case, with its angle brackets stripped and .eml appended. Where there is no usable id, the
// number passed in (here 17) is used. Slashes, colons, spaces and backslashes become underscores,
// and so does a leading dot, while inner dots, at-signs and tabs stay. For example, ../../x gives
// _._.._x: only the first dot and each slash change.
TEST(MailStore, MessageFileNameFromMessageId)
{
    const struct
    {
        const char* message;
        const char* name;
    } cases[] = {
        { "Message-ID: <a/b:c d>\r\n\r\nbody", "a_b_c_d.eml" },
        { "Message-ID: <<x>>\r\n\r\n", "x.eml" },
        { "Message-ID: <<>>\r\n\r\n", "17.eml" },
        { "Subject: none\r\n\r\nMessage-ID: <in-body>\r\n", "17.eml" },
        { "", "17.eml" },
        { "message-id:   <lower@x>\nSubject: s\n\n", "lower@x.eml" },
        { "Message-Id: <a\\b@x>\r\nMessage-ID: <second>\r\n\r\n", "a_b@x.eml" },
        { "Message-ID:\r\n <folded@x>\r\n\r\n", "\r\n_<folded@x.eml" },
        { "X-Message-ID: <no>\r\n\r\n", "17.eml" },
        { "Message-ID: <tab\there>\r\n", "tab\there.eml" },
        // Never a hidden name, and so never one of the temporary files a run cleans up.
        { "Message-ID: <.velloran-tmp-Ab12Cd>\r\n\r\n", "_velloran-tmp-Ab12Cd.eml" },
        { "Message-ID: <../../x>\r\n\r\n", "_._.._x.eml" },
        { "Message-ID: .\r\n\r\n", "_.eml" },
        { "Message-ID: <a.b@x>\r\n\r\n", "a.b@x.eml" },
    };
    // The message text is attached to a failure because many cases share the fallback name 17.
    for (const auto& c : cases)
        EXPECT_EQ(mail_store::message_file_name(c.message, 17), c.name) << c.message;
}

// A name from header lines alone is given only where it is the name of the whole message.
TEST(MailStore, KnownFileNameFromHeaderLines)
{
    const struct
    {
        std::string header; // what the server sent of the header
        std::string rest; // the remainder of the whole message
        bool known;
    } cases[] = {
        { "Message-ID: <a/b:c d>\r\n\r\n", "body", true },
        { "message-id:\t<<x>>\r\n\r\n", "", true },
        { "Message-Id: <first@x>\r\nMessage-ID: <second@x>\r\n\r\n", "b", true },
        { "Message-ID:\r\n <folded@x>\r\n\r\n", "b", true },
        { "Message-ID: <.dot@x>\r\n\r\n", "", true },
        { "Message-ID : <spaced@x>\r\nMessage-ID: <real@x>\r\n\r\n", "", true },
        // The name would be the server's number.
        { "\r\n", "Message-ID: <in-body@x>\r\n", false },
        { "Message-ID: <<>>\r\n\r\n", "", false },
        { "Message-ID : <spaced@x>\r\n\r\n", "", false },
        { "", "", false },
        // Line ends and NUL bytes a server may rewrite.
        { "Message-ID:\n <lf@x>\n\n", "", false },
        { std::string("Message-ID: <n\0ul@x>\r\n\r\n", 24), "", false },
        { "Message-ID: <cr\r@x>\r\n\r\n", "", false },
    };
    // The whole-message name is taken with the same fallback number 17, so a header-only name is
    // accepted only where it matches the full message's name.
    for (const auto& c : cases) {
        const auto name = mail_store::known_file_name(c.header);
        EXPECT_EQ(name.has_value(), c.known) << c.header;
        if (name) {
            EXPECT_EQ(*name, mail_store::message_file_name(c.header + c.rest, 17)) << c.header;
        }
    }
}

// Any directory entry of the name counts, even a symbolic link to a missing target. A
// 300-character name, which put_message refuses below, simply reads as absent.
TEST(MailStore, HasMessageSeesAnyEntryOfTheName)
{
    test::TempDir dir;
    test::write_file(dir / "m.eml", "x");
    fs::create_symlink(dir / "missing", dir / "dangling.eml");
    EXPECT_TRUE(mail_store::has_message(dir.path(), "m.eml"));
    EXPECT_TRUE(mail_store::has_message(dir.path(), "dangling.eml"));
    EXPECT_FALSE(mail_store::has_message(dir.path(), "other.eml"));
    EXPECT_FALSE(mail_store::has_message(dir.path(), std::string(300, 'n') + ".eml"));
}

// A second put of an existing name returns present. The first content stays, and the folder holds
// one entry, so no temporary file is left over.
TEST(MailStore, PutWritesOnceAndNeverReplaces)
{
    test::TempDir dir;
    EXPECT_EQ(mail_store::put_message(dir.path(), "m.eml", "first"), mail_store::Put::stored);
    EXPECT_EQ(mail_store::put_message(dir.path(), "m.eml", "second"), mail_store::Put::present);
    EXPECT_EQ(test::read_file(dir / "m.eml"), "first");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// write_message gives an object that puts the file under its name only on commit. A commit that
// finds the name already taken reports present.
TEST(MailStore, WrittenMessageCountsOnlyOnceRenamed)
{
    test::TempDir dir;
    {
        // Dropped without commit (a cancelled run): nothing is left.
        auto dropped = mail_store::write_message(dir.path(), "m.eml", "dropped");
        ASSERT_TRUE(dropped);
        EXPECT_FALSE(mail_store::has_message(dir.path(), "m.eml"));
    }
    // Dropping the uncommitted object removed its temporary file as well.
    EXPECT_TRUE(fs::is_empty(dir.path()));

    auto first = mail_store::write_message(dir.path(), "m.eml", "first");
    auto second = mail_store::write_message(dir.path(), "m.eml", "second");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->commit(), mail_store::Put::stored);
    // Another writer stored the name meanwhile: present, and its temporary file is gone.
    EXPECT_EQ(second->commit(), mail_store::Put::present);
    // Once m.eml is stored, write_message returns nothing to commit at all.
    EXPECT_FALSE(mail_store::write_message(dir.path(), "m.eml", "third"));
    EXPECT_EQ(test::read_file(dir / "m.eml"), "first");
    // Only m.eml remains: the second writer's temporary file went when its commit found the name
    // taken.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// A name too long to create and a folder that does not exist both throw runtime_error. The empty
// folder afterwards shows that neither attempt left a temporary file.
TEST(MailStore, RefusedNameLeavesNothingBehind)
{
    test::TempDir dir;
    EXPECT_THROW(mail_store::put_message(dir.path(), std::string(300, 'n') + ".eml", "x"), std::runtime_error);
    EXPECT_THROW(mail_store::put_message(dir / "missing", "m.eml", "x"), std::runtime_error);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// remove_leftovers deletes files with the temporary prefix, but keeps one whose exclusive flock is
// held elsewhere and one that carries the prefix but ends in .eml.
TEST(MailStore, LeftoversGoUnlessStillBeingWritten)
{
    test::TempDir dir;
    test::write_file(dir / ".velloran-tmp-a1b2c3", "interrupted");
    test::write_file(dir / ".velloran-tmp-d4e5f6", "being written");
    test::write_file(dir / "kept.eml", "stored");
    // A message stored under such a name by an earlier version is a message, not a temporary file.
    test::write_file(dir / ".velloran-tmp-Ab12Cd.eml", "stored earlier");
    // Holding an exclusive flock on one leftover stands for a writer still at work; the lock is
    // released only after the cleanup has run.
    const int busy = ::open((dir / ".velloran-tmp-d4e5f6").c_str(), O_RDONLY);
    ASSERT_GE(busy, 0);
    ASSERT_EQ(::flock(busy, LOCK_EX), 0);

    mail_store::remove_leftovers(dir.path());
    ::close(busy);

    EXPECT_FALSE(fs::exists(dir / ".velloran-tmp-a1b2c3"));
    EXPECT_TRUE(fs::exists(dir / ".velloran-tmp-d4e5f6"));
    EXPECT_TRUE(fs::exists(dir / "kept.eml"));
    EXPECT_TRUE(fs::exists(dir / ".velloran-tmp-Ab12Cd.eml"));
}

TEST(MailStore, AMessageNamedLikeATemporaryFileOutlivesTheCleanup)
{
    test::TempDir dir;
    // The id looks like a temporary file's name, but message_file_name turns its leading dot into
    // an underscore, so the cleanup cannot take the stored message for a leftover.
    const std::string name = mail_store::message_file_name("Message-ID: <.velloran-tmp-Ab12Cd>\r\n\r\n", 1);
    ASSERT_EQ(mail_store::put_message(dir.path(), name, "the only copy"), mail_store::Put::stored);
    mail_store::remove_leftovers(dir.path());
    EXPECT_EQ(test::read_file(dir / name), "the only copy");
}

} // namespace
} // namespace velloran
