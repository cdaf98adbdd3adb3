/*
 * Exercises the POP3 client against a scripted in-memory connection: each test supplies the
 * server's bytes in advance and then compares what the client sent. The client asks CAPA once,
 * before the first retrieval. It uses TOP with the largest line count where TOP is offered, and
 * RETR otherwise. Requests can be queued, and their replies are read back in order through
 * next_reply. An -ERR reply throws runtime_error and leaves the session usable, while a reply that
 * is cut off or exceeds its size bound makes the session unusable, even for QUIT.
 */
#include "core/mail/pop3_client.h"

#include "support/memory_connection.h"

#include <gtest/gtest.h>

namespace velloran {
namespace {

using test::MemoryConnection;

// Queues one full-message request and reads its reply; with nothing else outstanding, that reply
// belongs to this request.
std::string retrieve(Pop3Client& pop3, std::uint32_t number)
{
    pop3.request_message(number);
    return pop3.next_reply();
}

TEST(Pop3Client, RetrieveUndoesStuffingAndLeavesNoFinalLineEnd)
{
    // The script answers USER, PASS and STAT, then the CAPA that is sent before the first
    // retrieval (it offers TOP), then two TOP replies. A dot-stuffed line loses one leading dot,
    // so ..leading dot becomes .leading dot and ... becomes .., and the line end before the
    // terminating dot is dropped. A body of one empty line therefore comes back as an empty
    // string.
    MemoryConnection conn("+OK ready\r\n+OK\r\n+OK logged in\r\n+OK 2 120\r\n"
                          "+OK\r\nUSER\r\nTOP\r\n.\r\n"
                          "+OK 40 octets\r\nSubject: x\r\n\r\n..leading dot\r\n...\r\n.\r\n"
                          "+OK\r\n\r\n.\r\n"
                          "+OK bye\r\n");
    Pop3Client pop3(conn);
    pop3.user("bob");
    // The password is sent exactly as given: PASS, one separating space, then the value with its
    // own spaces.
    pop3.pass(" spaced ");
    EXPECT_EQ(pop3.stat(), 2u);
    EXPECT_EQ(retrieve(pop3, 1), "Subject: x\r\n\r\n.leading dot\r\n..");
    EXPECT_EQ(retrieve(pop3, 2), "");
    pop3.quit();
    EXPECT_EQ(
        conn.sent(), "USER bob\r\nPASS  spaced \r\nSTAT\r\nCAPA\r\nTOP 1 2147483647\r\nTOP 2 2147483647\r\nQUIT\r\n");
}

// RETR makes servers such as Dovecot mark the message read; TOP with every line does not.
TEST(Pop3Client, RetrievesWithTopWhereTheServerOffersIt)
{
    // TOP is matched as a whole capability without regard to case: top counts and TOPS does not. A
    // CAPA reply without TOP, or a refused CAPA, falls back to RETR.
    const struct
    {
        const char* capa; // reply to CAPA
        const char* command;
    } cases[] = {
        { "+OK\r\nUSER\r\ntop\r\n.\r\n", "TOP 1 2147483647" },
        { "+OK\r\nUSER\r\nTOPS\r\nUIDL\r\n.\r\n", "RETR 1" },
        { "+OK\r\nPIPELINING\r\n.\r\n", "RETR 1" },
        { "-ERR unknown command\r\n", "RETR 1" },
    };
    for (const auto& c : cases) {
        MemoryConnection conn(std::string("+OK ready\r\n") + c.capa + "+OK\r\nbody\r\n.\r\n");
        Pop3Client pop3(conn);
        EXPECT_EQ(retrieve(pop3, 1), "body");
        EXPECT_EQ(conn.sent(), std::string("CAPA\r\n") + c.command + "\r\n") << c.capa;
    }
}

TEST(Pop3Client, PipelinedRepliesComeInRequestOrder)
{
    // The capability list offers PIPELINING, so all four requests go out before any reply is read.
    // The header-only requests use TOP n 0.
    MemoryConnection conn("+OK ready\r\n+OK\r\nTOP\r\nPIPELINING\r\n.\r\n"
                          "+OK\r\nMessage-ID: <a@x>\r\n\r\n.\r\n"
                          "-ERR no such message\r\n"
                          "+OK\r\nMessage-ID: <a@x>\r\n\r\n..body\r\n.\r\n"
                          "+OK\r\nnot read\r\n.\r\n"
                          "+OK bye\r\n");
    Pop3Client pop3(conn);
    EXPECT_TRUE(pop3.offers().pipelining);
    pop3.request_header(1);
    pop3.request_header(2);
    pop3.request_message(1);
    pop3.request_message(3);
    EXPECT_EQ(pop3.outstanding(), 4u);
    // The header reply loses its final line end, leaving a single CRLF after the id.
    EXPECT_EQ(pop3.next_reply(), "Message-ID: <a@x>\r\n");
    // The -ERR for message 2 throws, yet the replies after it stay in order and the session stays
    // usable.
    EXPECT_THROW(pop3.next_reply(), std::runtime_error);
    EXPECT_TRUE(pop3.usable());
    EXPECT_EQ(pop3.next_reply(), "Message-ID: <a@x>\r\n\r\n.body");
    // QUIT reads and drops what is still outstanding.
    pop3.quit();
    EXPECT_EQ(pop3.outstanding(), 0u);
    EXPECT_EQ(conn.sent(), "CAPA\r\nTOP 1 0\r\nTOP 2 0\r\nTOP 1 2147483647\r\nTOP 3 2147483647\r\nQUIT\r\n");
}

// After the CAPA answer, the server repeats its bytes for ever. The client must stop with the
// named limit, having been served at most that limit plus one 1 MiB chunk, and the session must
// turn unusable. The first case is a message line that never ends (16777216-byte line limit); the
// second is a CAPA reply whose lines never end (65536-byte limit on the whole status reply).
TEST(Pop3Client, BoundsEndlessReplies)
{
    const struct
    {
        const char* reply; // to CAPA, then the repeated bytes for ever
        const char* endless;
        std::string error;
        std::size_t max_served;
    } cases[] = {
        // A message line is bounded like an IMAP line, not only by the message size.
        { "+OK\r\nTOP\r\n.\r\n+OK\r\n", "aaaaaaaa", "server sent a line longer than 16777216 bytes",
            Connection::MAX_LINE_BYTES + (1 << 20) },
        { "+OK\r\n", "SASL PLAIN\r\n", "reply is larger than 65536 bytes", pop3_client::MAX_STATUS_BYTES + (1 << 20) },
    };
    for (const auto& c : cases) {
        MemoryConnection conn(std::string("+OK ready\r\n") + c.reply, 1 << 20);
        conn.repeat_forever(c.endless);
        Pop3Client pop3(conn);
        try {
            retrieve(pop3, 1);
            ADD_FAILURE() << "no failure";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.error);
        }
        EXPECT_LE(conn.served(), c.max_served) << c.error;
        EXPECT_FALSE(pop3.usable());
    }
}

// The server's -ERR line is quoted whole after the command name. A refused PASS is an ordinary
// error, so the session stays usable.
TEST(Pop3Client, ErrorsCarryTheServersWords)
{
    MemoryConnection conn("+OK ready\r\n+OK\r\n-ERR [AUTH] Authentication failed.\r\n");
    Pop3Client pop3(conn);
    pop3.user("bob");
    try {
        pop3.pass("wrong");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "PASS failed: -ERR [AUTH] Authentication failed.");
    }
    EXPECT_TRUE(pop3.usable());
}

// An argument containing CR LF is refused before anything is written, so no second command such as
// DELE can reach the server.
TEST(Pop3Client, RefusesArgumentsThatWouldStartAnotherCommand)
{
    MemoryConnection conn("+OK ready\r\n");
    Pop3Client pop3(conn);
    EXPECT_THROW(pop3.user("bob\r\nDELE 1"), std::runtime_error);
    EXPECT_EQ(conn.sent(), "");
}

// CAPA is refused, so RETR is used. The message then ends without its terminating line: the
// retrieval throws, the session turns unusable, and QUIT throws too.
TEST(Pop3Client, MessageCutOffMakesTheSessionUnusable)
{
    MemoryConnection conn("+OK ready\r\n-ERR no CAPA\r\n+OK\r\nSubject: x\r\n");
    Pop3Client pop3(conn);
    EXPECT_THROW(retrieve(pop3, 1), std::runtime_error);
    EXPECT_FALSE(pop3.usable());
    EXPECT_THROW(pop3.quit(), std::runtime_error);
}

// status_text accepts +OK alone, or +OK and a space, and returns what follows. stat_count needs
// two numeric fields, the first an unsigned count within 32 bits (4294967296 is one too many), and
// ignores anything after the second.
TEST(Pop3Replies, StatusAndStat)
{
    EXPECT_EQ(pop3_client::status_text("+OK 3 300", "STAT"), "3 300");
    EXPECT_EQ(pop3_client::status_text("+OK", "QUIT"), "");
    EXPECT_THROW(pop3_client::status_text("+OKAY", "STAT"), std::runtime_error);
    EXPECT_THROW(pop3_client::status_text("* OK imap", "greeting"), std::runtime_error);
    EXPECT_EQ(pop3_client::stat_count("3 300"), 3u);
    EXPECT_EQ(pop3_client::stat_count("0 0 extra"), 0u);
    for (const char* bad : { "", "3", "x 3", "3x 1", "-1 3", "4294967296 1", "3 y" })
        EXPECT_THROW(pop3_client::stat_count(bad), std::runtime_error) << bad;
}

} // namespace
} // namespace velloran
