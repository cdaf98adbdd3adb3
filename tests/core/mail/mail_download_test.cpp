/*
 * Runs mail_download and mail_account end to end against a real IMAPS and POP3S server started by
 * a fixture script, whose ports, CA files and directories come from a key=value file. Each test
 * resets the data directory, points SSL_CERT_FILE at the fixture's CA and downloads into a
 * temporary target. It then compares the stored .eml files with the seed messages and checks the
 * log lines and counts. Some tests also read the server's raw logs of client input to prove which
 * commands were and were not sent.
 */
#include "core/mail/mail_download.h"

#include "core/log/logger.h"
#include "core/mail/imap_client.h"
#include "core/mail/mail_account.h"
#include "core/mail/mail_store.h"
#include "core/mail/tls_stream.h"
#include "support/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

namespace velloran {
namespace {

namespace fs = std::filesystem;
using mail_download::Counts;
using mail_download::RunKind;
using testing::HasSubstr;

// What tests/fixtures/dovecot.sh wrote about the server it started.
const std::map<std::string, std::string>& server()
{
    // Parsed once, on first use. A missing file leaves the map empty, which SetUp reports, and
    // only the first '=' splits a line, so values may hold '='.
    static const auto values = [] {
        std::map<std::string, std::string> v;
        std::ifstream in(VELLORAN_DOVECOT_ENV);
        for (std::string line; std::getline(in, line);) {
            const auto eq = line.find('=');
            if (eq != std::string::npos)
                v[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return v;
    }();
    return values;
}

int port(const char* key)
{
    // at() throws for a missing key and stoi for a non-numeric value, failing the test loudly.
    return std::stoi(server().at(key));
}

Settings account(const std::string& user, const std::string& protocol, const std::string& password = {})
{
    // The protocol picks the IMAPS or POP3S port. The password defaults to secret-<user>, which
    // the fixture accounts use, so pass one only to make it wrong.
    return { { "name", user }, { "protocol", protocol }, { "host", "localhost" },
        { "port", port(protocol == "imap" ? "IMAPS_PORT" : "POP3S_PORT") }, { "user", user },
        { "password", password.empty() ? "secret-" + user : password }, { "folder", "INBOX" },
        { "backup_enabled", true } };
}

std::vector<std::string> log_lines()
{
    std::vector<std::string> lines;
    for (const std::string& l : logger::read_last(500))
        lines.push_back(l.substr(l.find("] [") + 2, l.size() - l.find("] [") - 3));
    return lines;
}

std::vector<std::string> files_in(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    // Sorted because directory order is unspecified.
    std::sort(names.begin(), names.end());
    return names;
}

class MailDownload : public testing::Test
{
protected:
    void SetUp() override
    {
        // ASSERT in SetUp ends the test when the fixture file was missing or empty.
        ASSERT_FALSE(server().empty()) << "the Dovecot fixture did not start";
        test::reset_data_dir();
        // The overwrite flag 1 also undoes a test that pointed SSL_CERT_FILE at another CA.
        setenv("SSL_CERT_FILE", server().at("CA_FILE").c_str(), 1);
        settings = { { "target", target.path().string() }, { "email_target_subdir", "email_backups" },
            { "email_accounts", Settings::array() } };
    }

    fs::path account_dir(const std::string& user) const { return target / "email_backups" / user; }
    fs::path seed(const std::string& name) const { return fs::path(server().at("SEED_DIR")) / name; }

    Counts run(RunKind kind, std::vector<Settings> accounts, mail_download::Callbacks callbacks = {})
    {
        // wait() blocks until the run ends and returns its sums.
        return mail_download::start(kind, settings, std::move(accounts), std::move(callbacks)).wait();
    }

    test::TempDir target;
    Settings settings;
};

void expect_counts(const Counts& c, long stored, long skipped, long errors)
{
    EXPECT_EQ(c.stored, stored);
    EXPECT_EQ(c.skipped, skipped);
    EXPECT_EQ(c.errors, errors);
}

TEST_F(MailDownload, ImapStoresEveryMessageByteExactOnceAndSkipsItLater)
{
    std::mutex mutex;
    std::vector<std::pair<long, long>> progress;
    int finished = 0;
    mail_download::Callbacks callbacks;
    // The mutex guards the vector, since the callback is kept apart from the test body.
    callbacks.progress = [&](const Settings&, long handled, long total) {
        std::lock_guard lock(mutex);
        progress.emplace_back(handled, total);
    };
    callbacks.finished = [&](const Counts&) { ++finished; };

    expect_counts(run(RunKind::backup, { account("alice", "imap") }, callbacks), 25, 0, 0);
    // Progress is reported at every tenth message and not at the end: 25 messages give calls at 10
    // and 20 only.
    EXPECT_EQ(progress, (std::vector<std::pair<long, long>> { { 10, 25 }, { 20, 25 } }));
    EXPECT_EQ(finished, 1);
    ASSERT_EQ(files_in(account_dir("alice")).size(), 25u);
    for (int i = 1; i <= 25; ++i) {
        // Seed messages carry Message-IDs of the form seed-<i>@velloran.test, and the file takes
        // that name.
        const fs::path file = account_dir("alice") / ("seed-" + std::to_string(i) + "@velloran.test.eml");
        EXPECT_EQ(test::read_file(file), test::read_file(seed("alice-" + std::to_string(i) + ".eml"))) << i;
    }

    // A second run finds every file already stored, counts all 25 as skipped and adds no files.
    expect_counts(run(RunKind::backup, { account("alice", "imap") }), 0, 25, 0);
    EXPECT_EQ(files_in(account_dir("alice")).size(), 25u);
    EXPECT_THAT(log_lines(),
        testing::ElementsAre(
            "[END] Email backup \u2014 OK:25 SKIP:0 ERR:0", "[END] Email backup \u2014 OK:0 SKIP:25 ERR:0"));
}

TEST_F(MailDownload, FileNamesFromMessageIdOrNumberOverBothProtocols)
{
    expect_counts(run(RunKind::send_receive, { account("bob", "imap") }), 3, 0, 0);
    // Message 3 is named by its number; the others take names from their Message-IDs.
    EXPECT_EQ(files_in(account_dir("bob")), (std::vector<std::string> { "3.eml", "a_b_c_d.eml", "x.eml" }));
    EXPECT_EQ(test::read_file(account_dir("bob") / "3.eml"), test::read_file(seed("bob-3.eml")));
    EXPECT_THAT(log_lines(), testing::ElementsAre("[END] Email send/receive \u2014 OK:3 SKIP:0 ERR:0"));

    // The same mailbox over POP3 (into another store): lines joined with CR LF, no dot-stuffing left,
    // no line end after the last line.
    settings["email_target_subdir"] = "pop3";
    expect_counts(run(RunKind::backup, { account("bob", "pop3") }), 3, 0, 0);
    const fs::path pop3_dir = target / "pop3" / "bob";
    EXPECT_EQ(files_in(pop3_dir), (std::vector<std::string> { "3.eml", "a_b_c_d.eml", "x.eml" }));
    std::string expected = test::read_file(seed("bob-3.eml"));
    ASSERT_TRUE(expected.ends_with("\r\n"));
    // Drop the final CR LF, since POP3 delivers none after the last line.
    expected.resize(expected.size() - 2);
    const std::string stored = test::read_file(pop3_dir / "3.eml");
    EXPECT_EQ(stored, expected);
    EXPECT_THAT(stored, HasSubstr("\r\n.leading dot\r\n..two dots\r\n.\r\nLast line."));
}

TEST_F(MailDownload, WrongPasswordFailsOnlyItsAccount)
{
    Settings unticked = account("carol", "imap");
    // An account with backup_enabled false is left out of the scheduled run.
    unticked["backup_enabled"] = false;
    settings["email_accounts"]
        = { account("alice", "imap"), account("bob", "pop3"), account("carol", "imap", "wrong"), unticked };
    const auto started = mail_download::start_scheduled(settings);
    ASSERT_TRUE(started);
    // 25 messages plus 3 messages make 28 stored. The one failed login counts as a single error
    // and does not stop the other accounts.
    expect_counts(started->wait(), 28, 0, 1);
    const auto lines = log_lines();
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("[ERR]"); }), 1);
    EXPECT_THAT(lines, testing::Contains(HasSubstr("[ERR] Email backup error [carol]: LOGIN failed: NO")));
    EXPECT_EQ(lines.back(), "[END] Email backup \u2014 OK:28 SKIP:0 ERR:1");
}

TEST_F(MailDownload, ScheduledRunChecksItsPreconditions)
{
    // No accounts, then only a disabled account, then a missing target each refuse to start, and
    // three refusals log only two warnings.
    EXPECT_FALSE(mail_download::start_scheduled(settings));
    settings["email_accounts"] = { account("alice", "imap") };
    settings["email_accounts"][0]["backup_enabled"] = false;
    EXPECT_FALSE(mail_download::start_scheduled(settings));
    settings["target"] = (target / "missing").string();
    EXPECT_FALSE(mail_download::start_scheduled(settings));
    EXPECT_THAT(log_lines(),
        testing::ElementsAre("[WARN] Email scheduled backup skipped: no accounts configured.",
            "[WARN] Email scheduled backup skipped: target not found (" + (target / "missing").string() + ")."));
    // A refused scheduled run creates no store directory.
    EXPECT_FALSE(fs::exists(target / "email_backups"));
}

TEST_F(MailDownload, CommandBeforeTheRunCanStopItAndTheCommandAfterFollowsTheEndLine)
{
    // The before command "false" exits non-zero, which refuses the run. The result is zero counts,
    // a refusal reason, no finished callback and no account directory.
    settings["run_command_before"] = "false";
    std::optional<std::string> refused;
    bool finished = false;
    mail_download::Callbacks callbacks;
    callbacks.refused = [&](const std::string& reason) { refused = reason; };
    callbacks.finished = [&](const Counts&) { finished = true; };
    const mail_download::Run stopped
        = mail_download::start(RunKind::scheduled, settings, { account("alice", "imap") }, callbacks);
    expect_counts(stopped.wait(), 0, 0, 0);
    ASSERT_TRUE(stopped.refused());
    EXPECT_EQ(refused, stopped.refused());
    EXPECT_FALSE(finished);
    EXPECT_FALSE(fs::exists(account_dir("alice")));

    test::reset_data_dir();
    settings["run_command_before"] = "true";
    // The after command sees the run kind and summary in its environment. Its output, with line
    // breaks shown as \n, is logged in the line after END.
    settings["run_command_after"] = R"(sh -c 'echo "$VELLORAN_KIND $VELLORAN_SUMMARY"')";
    const mail_download::Run ran
        = mail_download::start(RunKind::scheduled, settings, { account("carol", "imap", "wrong") });
    expect_counts(ran.wait(), 0, 0, 1);
    EXPECT_FALSE(ran.refused());
    const auto lines = log_lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "[END] Email backup \u2014 OK:0 SKIP:0 ERR:1");
    EXPECT_THAT(lines.back(), HasSubstr("exited with 0.\\nemail OK:0 SKIP:0 ERR:1"));
}

TEST_F(MailDownload, CancelStopsBeforeTheNextMessageAndLeavesOnlyWholeFiles)
{
    // Each protocol downloads into its own subdirectory of a fresh data directory.
    for (const std::string protocol : { "IMAP", "POP3" }) {
        SCOPED_TRACE(protocol);
        test::reset_data_dir();
        settings["email_target_subdir"] = protocol;
        std::optional<mail_download::Run> run;
        std::mutex mutex;
        mail_download::Callbacks callbacks;
        // The cancel comes from inside the progress callback at ten messages. The test body
        // assigns run while holding the mutex, so an early callback waits for the assignment.
        callbacks.progress = [&](const Settings&, long handled, long) {
            std::lock_guard lock(mutex);
            if (handled == 10)
                run->cancel();
        };
        {
            std::lock_guard lock(mutex);
            run = mail_download::start(
                RunKind::backup, settings, { account("alice", protocol == "IMAP" ? "imap" : "pop3") }, callbacks);
        }
        const Counts sums = run->wait();
        // Cancelling at ten leaves exactly ten stored and sets stopped.
        expect_counts(sums, 10, 0, 0);
        EXPECT_TRUE(sums.stopped);
        EXPECT_THAT(log_lines(),
            testing::ElementsAre("[WARN] Email backup cancel requested by user.",
                "[WARN] " + protocol + " backup cancelled by user.", "[END] Email backup \u2014 OK:10 SKIP:0 ERR:0"));
        // Requests still in flight were read and dropped: every file is a whole message of the first ten.
        const fs::path dir = target / protocol / "alice";
        ASSERT_EQ(files_in(dir).size(), 10u);
        for (int i = 1; i <= 10; ++i) {
            std::string expected = test::read_file(seed("alice-" + std::to_string(i) + ".eml"));
            if (protocol == "POP3")
                expected.resize(expected.size() - 2);
            EXPECT_EQ(test::read_file(dir / ("seed-" + std::to_string(i) + "@velloran.test.eml")), expected) << i;
        }
    }
}

TEST_F(MailDownload, OnlyACancelThatLeftMessagesBehindStopsTheRun)
{
    // carol's mailbox is empty: a cancel before the run leaves nothing undone.
    const struct
    {
        const char* user;
        bool stopped;
    } cases[] = { { "alice", true }, { "carol", false } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        // The shared cancel flag is already set when the run starts.
        const auto cancel = std::make_shared<std::atomic<bool>>(true);
        const Counts sums
            = mail_download::start(RunKind::backup, settings, { account(c.user, "imap") }, {}, cancel).wait();
        expect_counts(sums, 0, 0, 0);
        // stopped is true only when messages were left undone; an empty mailbox ends with nothing
        // to do and is not stopped.
        EXPECT_EQ(sums.stopped, c.stopped);
    }
    // A run with no cancel is not stopped.
    EXPECT_FALSE(run(RunKind::backup, { account("bob", "imap") }).stopped);
}

// Everything the server received in the user's sessions that began after `before`.
std::string sent_since(const std::string& user, const std::set<std::string>& before, const char* extension)
{
    std::string sent;
    // Each session is a file in the user's rawlog directory. Only files with the given extension
    // are read, and .in holds what the client sent; sessions listed in before are skipped.
    for (const auto& e : fs::directory_iterator(fs::path(server().at("DOVECOT_DIR")) / "mail" / user / "rawlog")) {
        if (e.path().extension() == extension && !before.contains(e.path().filename().string()))
            sent += test::read_file(e.path());
    }
    return sent;
}

std::set<std::string> sessions(const std::string& user)
{
    std::set<std::string> names;
    // The session files present now, for passing to sent_since as before.
    for (const auto& e : fs::directory_iterator(fs::path(server().at("DOVECOT_DIR")) / "mail" / user / "rawlog"))
        names.insert(e.path().filename().string());
    return names;
}

// erin's INBOX holds headers a name read from the header alone could get wrong. What one FETCH per
// message gives, by number.
std::map<std::uint32_t, std::string> erin_messages_one_by_one(std::map<std::uint32_t, std::optional<std::string>>& ids)
{
    // A session of its own, outside mail_download: one header FETCH for all numbers, then one
    // whole-message FETCH per number.
    const auto connection = tls_stream::connect("localhost", port("IMAPS_PORT"));
    ImapClient imap(*connection);
    imap.login("erin", "secret-erin");
    imap.examine("INBOX");
    const std::vector<std::uint32_t> numbers = imap.search_all();
    // Entries line up with numbers by index, and each is nullopt where no header came back.
    const auto lines = imap.fetch_message_ids(numbers);
    std::map<std::uint32_t, std::string> messages;
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        imap.request_message(numbers[i]);
        messages[numbers[i]] = imap.next_message();
        ids[numbers[i]] = lines[i];
    }
    imap.logout();
    return messages;
}

TEST_F(MailDownload, NamesFromHeadersAloneMatchTheNamesOfWholeMessages)
{
    std::map<std::uint32_t, std::optional<std::string>> ids;
    const auto messages = erin_messages_one_by_one(ids);
    // 18 messages in the mailbox.
    ASSERT_EQ(messages.size(), 18u);
    // What the store held when every message was fetched whole, one at a time: the first message of a
    // name wins.
    std::map<std::string, std::string> expected;
    std::set<std::uint32_t> unknown;
    for (const auto& [number, message] : messages) {
        const std::string name = mail_store::message_file_name(message, number);
        // emplace keeps the first message for each name, matching the store's rule that the first
        // wins.
        expected.emplace(name, message);
        // known_file_name works from the header lines alone and gives nullopt when they yield no
        // name. Where it does give one, it must agree with the name from the whole message.
        const auto known = ids.at(number) ? mail_store::known_file_name(*ids.at(number)) : std::nullopt;
        if (known)
            EXPECT_EQ(*known, name) << number;
        else
            unknown.insert(number);
    }
    // Without a Message-ID the name is the number: such messages are fetched in every run.
    EXPECT_EQ(unknown, (std::set<std::uint32_t> { 4, 6, 10 }));

    // Message 17 holds a NUL byte in its Message-ID: the IMAP server sends it as another byte, the POP3
    // server as it is, and a file name cannot hold it. It fails in every POP3 run.
    const std::string nul_name = mail_store::message_file_name(messages.at(17), 17);
    for (const bool imap : { true, false }) {
        const std::string protocol = imap ? "imap" : "pop3";
        SCOPED_TRACE(protocol);
        settings["email_target_subdir"] = protocol;
        const fs::path dir = target / protocol / "erin";
        const long failing = imap ? 0 : 1;
        const long names = static_cast<long>(expected.size()) - failing;
        // Over POP3 only message 17 fails. Every distinct name is stored once, so each message
        // sharing a name with an earlier one is counted as skipped: 18 - names - failing.
        expect_counts(run(RunKind::backup, { account("erin", protocol) }), names, 18 - names - failing, failing);
        std::map<std::string, std::string> stored;
        for (const std::string& name : files_in(dir))
            stored[name] = test::read_file(dir / name);
        if (imap) {
            EXPECT_EQ(stored, expected);
        } else {
            // POP3 leaves out the line end after the last line; the names are the same.
            ASSERT_EQ(stored.size(), expected.size() - 1);
            for (const auto& [name, bytes] : expected)
                EXPECT_EQ(stored.contains(name), name != nul_name) << name;
        }

        // A second run fetches only the messages without a name of their own, and skips the rest.
        const auto before = sessions("erin");
        // The second run stores nothing and skips every message that did not fail.
        expect_counts(run(RunKind::backup, { account("erin", protocol) }), 0, 18 - failing, failing);
        const std::string sent = sent_since("erin", before, ".in");
        std::set<std::uint32_t> fetched;
        // Finds each FETCH or TOP command and moves past the keyword's space to the message
        // number. It records the number only for a whole-body command: BODY.PEEK[] over IMAP, or
        // TOP with 2147483647 lines over POP3. stoul reads the leading number and ignores the
        // rest.
        for (std::size_t at = 0; (at = sent.find(imap ? " FETCH " : "TOP ", at)) != std::string::npos;) {
            at = sent.find(' ', at + 1) + 1;
            const std::string command = sent.substr(at, sent.find('\n', at) - at);
            if (command.find("BODY.PEEK[]") != std::string::npos || command.find(" 2147483647") != std::string::npos)
                fetched.insert(static_cast<std::uint32_t>(std::stoul(command)));
        }
        // Only messages with no name from their headers are fetched whole again, plus message 17
        // over POP3, where it fails each time.
        std::set<std::uint32_t> refetched = unknown;
        if (!imap)
            refetched.insert(17);
        EXPECT_EQ(fetched, refetched);
    }
}

TEST_F(MailDownload, SecondRunOverAnUnchangedMailboxFetchesNoBodies)
{
    for (const char* protocol : { "imap", "pop3" }) {
        SCOPED_TRACE(protocol);
        settings["email_target_subdir"] = protocol;
        expect_counts(run(RunKind::backup, { account("dave", protocol) }), 3, 0, 0);
        const auto before = sessions("dave");
        // The second run over unchanged mail asks for headers only, so no whole-body command
        // appears.
        expect_counts(run(RunKind::backup, { account("dave", protocol) }), 0, 3, 0);
        const std::string sent = sent_since("dave", before, ".in");
        EXPECT_THAT(sent, testing::Not(HasSubstr("BODY.PEEK[]")));
        EXPECT_THAT(sent, testing::Not(HasSubstr(" 2147483647")));
    }
}

TEST_F(MailDownload, OverlappingRunsKeepTheirOwnSums)
{
    std::atomic<int> finished { 0 };
    mail_download::Callbacks callbacks;
    callbacks.finished = [&](const Counts&) { ++finished; };
    // Two runs over one account at once. Between them every message is stored once, and each run's
    // own stored and skipped still add up to 25.
    auto first = mail_download::start(RunKind::backup, settings, { account("alice", "imap") }, callbacks);
    auto second = mail_download::start(RunKind::scheduled, settings, { account("alice", "imap") }, callbacks);
    const Counts a = first.wait();
    const Counts b = second.wait();
    EXPECT_EQ(a.stored + a.skipped, 25);
    EXPECT_EQ(b.stored + b.skipped, 25);
    EXPECT_EQ(a.stored + b.stored, 25);
    EXPECT_EQ(a.errors + b.errors, 0);
    EXPECT_EQ(finished, 2);
    EXPECT_EQ(files_in(account_dir("alice")).size(), 25u);
}

TEST_F(MailDownload, UnusableAccountFolderCountsOneError)
{
    // A plain file where the store directory belongs makes the account folder unusable. That costs
    // one error, reported through folder_error.
    test::write_file(target / "email_backups", "a file where the store should be");
    std::string folder_error;
    mail_download::Callbacks callbacks;
    callbacks.folder_error = [&](const std::string& e) { folder_error = e; };
    expect_counts(run(RunKind::backup, { account("alice", "imap") }, callbacks), 0, 0, 1);
    EXPECT_FALSE(folder_error.empty());
    EXPECT_THAT(log_lines(), testing::ElementsAre("[END] Email backup \u2014 OK:0 SKIP:0 ERR:1"));
}

TEST_F(MailDownload, FolderFetchAndConnectionTest)
{
    // The folders come from a real LIST, including a name with a space.
    const auto folders = mail_account::fetch_folders("localhost", port("IMAPS_PORT"), "alice", "secret-alice");
    EXPECT_THAT(folders, testing::UnorderedElementsAre("INBOX", "Sent Items"));
    EXPECT_NO_THROW(mail_account::test_connection(false, "localhost", port("POP3S_PORT"), "bob", "secret-bob"));
    EXPECT_THROW(
        mail_account::test_connection(false, "localhost", port("POP3S_PORT"), "bob", "wrong"), std::runtime_error);
}

TEST_F(MailDownload, CertificateFromAnotherCaOrForAnotherNameFails)
{
    // Returns the error text, or "connected" when no exception was thrown.
    const auto failure = [](const std::string& host) {
        try {
            mail_account::test_connection(true, host, port("IMAPS_PORT"), "alice", "secret-alice");
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string("connected");
    };
    // Connecting by IP address fails the certificate's name check.
    EXPECT_THAT(failure("127.0.0.1"), HasSubstr("certificate verify failed: IP address mismatch"));
    // With another CA as the only trust anchor, the server's chain cannot be verified.
    setenv("SSL_CERT_FILE", server().at("OTHER_CA_FILE").c_str(), 1);
    EXPECT_THAT(failure("localhost"), HasSubstr("certificate verify failed: unable to get local issuer certificate"));
}

// Every message file of a user's Maildir with its content; the flags are part of the file names.
std::map<std::string, std::string> maildir_files(const std::string& user)
{
    // Keys hold the subdirectory and file name, so a changed flag or a move from new to cur shows
    // up as a different key.
    std::map<std::string, std::string> files;
    const fs::path maildir = fs::path(server().at("DOVECOT_DIR")) / "mail" / user / "Maildir";
    for (const char* sub : { "cur", "new" }) {
        for (const auto& e : fs::directory_iterator(maildir / sub))
            files[std::string(sub) + "/" + e.path().filename().string()] = test::read_file(e.path());
    }
    return files;
}

TEST_F(MailDownload, BackupLeavesTheMailboxAsItFoundIt)
{
    // dave's INBOX: three unread messages, the second marked \Deleted and not expunged.
    const auto before = maildir_files("dave");
    ASSERT_EQ(before.size(), 3u);
    for (const char* protocol : { "imap", "pop3" }) {
        SCOPED_TRACE(protocol);
        settings["email_target_subdir"] = protocol;
        expect_counts(run(RunKind::backup, { account("dave", protocol) }), 3, 0, 0);
        // Neither protocol changed the Maildir, so no flag was set, no file moved and the \Deleted
        // message was not expunged.
        EXPECT_EQ(maildir_files("dave"), before);
        const std::string first = test::read_file(target / protocol / "dave" / "keep-1@velloran.test.eml");
        // starts_with covers both protocols, since the POP3 copy lacks the final line end.
        EXPECT_TRUE(test::read_file(seed("dave-1.eml")).starts_with(first));
    }
}

TEST_F(MailDownload, NeverSendsCommandsThatChangeTheMailbox)
{
    run(RunKind::backup, { account("alice", "imap"), account("bob", "pop3") });
    std::string sent;
    for (const char* user : { "alice", "bob" }) {
        for (const auto& e : fs::directory_iterator(fs::path(server().at("DOVECOT_DIR")) / "mail" / user / "rawlog")) {
            if (e.path().extension() == ".in")
                sent += test::read_file(e.path());
        }
    }
    // The positive checks prove the raw logs really captured these sessions.
    EXPECT_THAT(sent, HasSubstr(" EXAMINE \"INBOX\""));
    EXPECT_THAT(sent, HasSubstr(" FETCH 25 BODY.PEEK[]"));
    EXPECT_THAT(sent, HasSubstr(" UNSELECT"));
    EXPECT_THAT(sent, HasSubstr("TOP 3 "));
    // Each of these words marks a command that opens the folder read-write, changes flags, copies,
    // moves, deletes or expunges, or a fetch form that can mark a message read. Any of them in the
    // client's input fails the test.
    for (const char* word :
        { " SELECT ", " STORE ", " COPY ", " UID ", " EXPUNGE", " CLOSE", " MOVE ", "RFC822", "DELE ", "RETR " })
        EXPECT_THAT(sent, testing::Not(HasSubstr(word)));
}

} // namespace
} // namespace velloran
