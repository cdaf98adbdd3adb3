#include "core/mail/pop3_client.h"

#include "support/memory_connection.h"

#include <gtest/gtest.h>

namespace velloran {
namespace {

using test::MemoryConnection;

TEST(Pop3Client, RetrUndoesStuffingAndLeavesNoFinalLineEnd)
{
    MemoryConnection conn("+OK ready\r\n+OK\r\n+OK logged in\r\n+OK 2 120\r\n"
                          "+OK 40 octets\r\nSubject: x\r\n\r\n..leading dot\r\n...\r\n.\r\n"
                          "+OK\r\n\r\n.\r\n"
                          "+OK bye\r\n");
    Pop3Client pop3(conn);
    pop3.user("bob");
    pop3.pass(" spaced ");
    EXPECT_EQ(pop3.stat(), 2u);
    EXPECT_EQ(pop3.retr(1), "Subject: x\r\n\r\n.leading dot\r\n..");
    EXPECT_EQ(pop3.retr(2), "");
    pop3.quit();
    EXPECT_EQ(conn.sent(), "USER bob\r\nPASS  spaced \r\nSTAT\r\nRETR 1\r\nRETR 2\r\nQUIT\r\n");
}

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

TEST(Pop3Client, RefusesArgumentsThatWouldStartAnotherCommand)
{
    MemoryConnection conn("+OK ready\r\n");
    Pop3Client pop3(conn);
    EXPECT_THROW(pop3.user("bob\r\nDELE 1"), std::runtime_error);
    EXPECT_EQ(conn.sent(), "");
}

TEST(Pop3Client, MessageCutOffMakesTheSessionUnusable)
{
    MemoryConnection conn("+OK ready\r\n+OK\r\nSubject: x\r\n");
    Pop3Client pop3(conn);
    EXPECT_THROW(pop3.retr(1), std::runtime_error);
    EXPECT_FALSE(pop3.usable());
    EXPECT_THROW(pop3.quit(), std::runtime_error);
}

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
