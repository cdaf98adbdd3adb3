/*
 * Tests the IMAP client at two levels. The first is the pure parsers in imap_client: LIST folder
 * names, SEARCH numbers, FETCH message data, capability lists, quoting and sequence sets, each fed
 * a hand-built ImapResponse. The second is whole ImapClient sessions over a MemoryConnection,
 * which replays a scripted server byte stream and records every byte the client writes. The
 * session tests check the exact commands, with tags V1, V2 and so on counting up per command, how
 * pipelined FETCH replies are matched to their requests, and when a failure leaves the session
 * usable. The last tests bound how much a server that never stops talking can make the client
 * read.
 */
#include "core/mail/imap_client.h"

#include "support/memory_connection.h"

#include <gtest/gtest.h>

namespace velloran {
namespace {

using test::MemoryConnection;

// Wraps one text line as a response with no literal payloads; the second brace list holds
// literals, which the tests with {n} markers fill in by hand.
ImapResponse line(std::string text)
{
    return ImapResponse { { std::move(text) }, {} };
}

// Sends one FETCH and waits for its reply, so each call takes the next tag; a failure from
// next_message reaches the caller unchanged.
std::string fetch(ImapClient& imap, std::uint32_t number)
{
    imap.request_message(number);
    return imap.next_message();
}

TEST(ImapListFolder, TakesTheLastFieldOfTheLine)
{
    // Each case pairs a LIST line with the expected name, or nullopt when list_folder gives none.
    // A NIL delimiter, an empty name and a non-LIST response all give none. Spaces inside the
    // quotes are trimmed, names with & and - and valid multi-byte UTF-8 pass through unchanged,
    // and the LIST keyword matches in lower case.
    const struct
    {
        const char* line;
        std::optional<std::string> name;
    } cases[] = {
        { R"(* LIST (\HasNoChildren) "." INBOX)", "INBOX" },
        { R"(* LIST (\HasNoChildren) "/" "Sent Items")", "Sent Items" },
        { R"(* LIST (\HasNoChildren) NIL INBOX)", std::nullopt },
        { R"(* LIST () "/" "")", std::nullopt },
        { R"(* LIST () "/" "  Archiv 2024 ")", "Archiv 2024" },
        { R"(* LIST () "/" "Entw&APw-rfe")", "Entw&APw-rfe" },
        { R"(* LIST () "/" "Caf)"
          "\xc3\xa9"
          R"(")",
            "Caf\xc3\xa9" },
        { R"(* FLAGS (\Seen "x"))", std::nullopt },
        { R"(* list () "/" Lower)", "Lower" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(imap_client::list_folder(line(c.line)), c.name) << c.line;
}

TEST(ImapListFolder, NameSentAsLiteralAndBadUtf8)
{
    // A {10} marker means the name follows as a literal: the line ends at the marker, its empty
    // continuation is the second text line, and the ten bytes of "Sent Items" sit in the literal
    // list.
    EXPECT_EQ(
        imap_client::list_folder(ImapResponse { { R"(* LIST () "/" {10})", "" }, { "Sent Items" } }), "Sent Items");
    // A lone high byte that is not valid UTF-8 throws rather than being passed on as a name.
    EXPECT_THROW(imap_client::list_folder(line("* LIST () \"/\" \"Caf\xe9\"")), std::runtime_error);
}

TEST(ImapSearch, NumbersInReplyOrder)
{
    // Numbers keep the server's order and are not sorted.
    EXPECT_EQ(imap_client::search_numbers(line("* SEARCH 3 1 17")), (std::vector<std::uint32_t> { 3, 1, 17 }));
    // A bare SEARCH gives an empty list, which is distinct from the nullopt given for a response
    // that is not SEARCH at all.
    EXPECT_EQ(imap_client::search_numbers(line("* SEARCH")), std::vector<std::uint32_t> {});
    EXPECT_EQ(imap_client::search_numbers(line("* 3 EXISTS")), std::nullopt);
    // Non-digits, zero, a value past the 32-bit range and a sign all throw, since message numbers
    // start at 1.
    for (const char* bad : { "* SEARCH 1 x", "* SEARCH 0", "* SEARCH 99999999999", "* SEARCH -1" })
        EXPECT_THROW(imap_client::search_numbers(line(bad)), std::runtime_error) << bad;
}

TEST(ImapFetch, FindsTheItemAmongOthers)
{
    // BODY[] comes after FLAGS, a HEADER.FIELDS item and its quoted value, so the parser must step
    // over nested parentheses and strings to reach it. The five literal bytes hold ')', '{' and a
    // line break that must not be read as syntax; the closing ')' arrives as the second text line.
    ImapResponse r { { R"(* 7 FETCH (FLAGS (\Seen \Recent) BODY[HEADER.FIELDS (A B)] "x" BODY[] {5})", ")" },
        { "a)\r\n{" } };
    EXPECT_EQ(imap_client::fetch_message_data(r, 7), "a)\r\n{");

    // Data for message 8 is not returned when message 7 was asked for.
    ImapResponse other { { "* 8 FETCH (BODY[] {1}", ")" }, { "z" } };
    EXPECT_EQ(imap_client::fetch_message_data(other, 7), std::nullopt);
    ImapResponse flags_only = line(R"(* 7 FETCH (FLAGS (\Seen)))");
    EXPECT_EQ(imap_client::fetch_message_data(flags_only, 7), std::nullopt);
    // Item names match in any case, and NIL gives an empty message rather than nullopt.
    ImapResponse nil = line("* 7 FETCH (body[] NIL)");
    EXPECT_EQ(imap_client::fetch_message_data(nil, 7), "");
    // A quoted body has its backslash escapes removed.
    ImapResponse quoted = line(R"(* 7 FETCH (BODY[] "a\"b"))");
    EXPECT_EQ(imap_client::fetch_message_data(quoted, 7), "a\"b");
    // A part of the message is not the message.
    ImapResponse part = line(R"(* 7 FETCH (BODY[1] "x"))");
    EXPECT_EQ(imap_client::fetch_message_data(part, 7), std::nullopt);
    // A parenthesis left open throws instead of returning nullopt.
    ImapResponse broken = line("* 7 FETCH (FLAGS (\\Seen)");
    EXPECT_THROW(imap_client::fetch_message_data(broken, 7), std::runtime_error);
}

TEST(ImapQuoted, EscapesOrAsksForALiteral)
{
    // Each double quote and backslash gets a backslash in front, and the whole is wrapped in
    // quotes.
    EXPECT_EQ(imap_client::quoted(R"(Sent "Items\)"), R"("Sent \"Items\\")");
    // Text with CR or LF cannot go in a quoted string, because the line break would end the
    // command line early; nullopt tells the caller to send a literal.
    EXPECT_EQ(imap_client::quoted("a\r\nV9 DELETE INBOX"), std::nullopt);
    // Bytes above 127 also need a literal.
    EXPECT_EQ(imap_client::quoted("Caf\xc3\xa9"), std::nullopt);
}

TEST(ImapClient, SessionReadsWithoutChangingTheMailbox)
{
    // The body holds "{3}" and a line of ')', so the client must read the literal by its byte
    // count, not by scanning for syntax.
    const std::string message = "Subject: x\r\n\r\nbody with {3}\r\n)\r\n";
    // The greeting is untagged, then one tagged completion follows per command, V1 to V6. The
    // FLAGS-only FETCH for message 2 is an update the client must pass over. UNSELECT in the
    // login's capability code lets unselect() send the command.
    MemoryConnection conn("* OK ready\r\n"
                          "V1 OK [CAPABILITY IMAP4rev1 UNSELECT] Logged in\r\n"
                          "* 2 EXISTS\r\n* OK [UIDVALIDITY 1] x\r\nV2 OK [READ-ONLY] Examine completed\r\n"
                          "* SEARCH 1 2\r\nV3 OK done\r\n"
                          "* 1 FETCH (FLAGS () BODY[] {"
        + std::to_string(message.size()) + "}\r\n" + message
        + ")\r\n* 2 FETCH (FLAGS (\\Seen))\r\nV4 OK done\r\n"
          "V5 OK unselected\r\n* BYE bye\r\nV6 OK done\r\n");
    ImapClient imap(conn);
    // The quote and backslash in the password come out escaped in the LOGIN line below.
    imap.login("alice", "pa\"ss\\");
    imap.examine("Sent \"Items\"");
    EXPECT_EQ(imap.search_all(), (std::vector<std::uint32_t> { 1, 2 }));
    imap.request_message(1);
    EXPECT_EQ(imap.next_message(), message);
    imap.unselect();
    imap.logout();
    // EXAMINE opens the folder read-only, and BODY.PEEK[] reads without setting \Seen, so the
    // session leaves the mailbox as it was.
    EXPECT_EQ(conn.sent(),
        "V1 LOGIN \"alice\" \"pa\\\"ss\\\\\"\r\n"
        "V2 EXAMINE \"Sent \\\"Items\\\"\"\r\n"
        "V3 SEARCH ALL\r\n"
        "V4 FETCH 1 BODY.PEEK[]\r\n"
        "V5 UNSELECT\r\n"
        "V6 LOGOUT\r\n");
}

TEST(ImapClient, UnselectsOnlyWhereTheServerOffersIt)
{
    // The greeting in every case advertises UNSELECT, so only what follows LOGIN decides.
    // IMAP4rev2 counts as offering UNSELECT, and a lower-case "unselect" from a CAPABILITY command
    // is accepted. Where UNSELECT is not offered, unselect() sends nothing at all.
    const struct
    {
        const char* replies; // to LOGIN and what follows
        const char* sent; // after LOGIN
    } cases[] = {
        { "V1 OK [CAPABILITY IMAP4rev1 UNSELECT] in\r\nV2 OK\r\n", "V2 UNSELECT\r\n" },
        { "V1 OK [CAPABILITY IMAP4rev2] in\r\nV2 OK\r\n", "V2 UNSELECT\r\n" },
        { "V1 OK [CAPABILITY IMAP4rev1 IDLE] in\r\n", "" },
        // No list with the login: the one from before login no longer counts; the client asks.
        { "V1 OK in\r\n* CAPABILITY IMAP4rev1 unselect\r\nV2 OK\r\nV3 OK\r\n", "V2 CAPABILITY\r\nV3 UNSELECT\r\n" },
        { "V1 OK in\r\n* CAPABILITY IMAP4rev1\r\nV2 OK\r\n", "V2 CAPABILITY\r\n" },
    };
    for (const auto& c : cases) {
        MemoryConnection conn(std::string("* OK [CAPABILITY IMAP4rev1 UNSELECT] ready\r\n") + c.replies);
        ImapClient imap(conn);
        imap.login("a", "b");
        imap.unselect();
        EXPECT_EQ(conn.sent(), std::string("V1 LOGIN \"a\" \"b\"\r\n") + c.sent) << c.replies;
    }
}

TEST(ImapCapabilities, FromTheCommandOrAResponseCode)
{
    using Names = std::vector<std::string>;
    // Names are upper-cased and split on runs of spaces, from an untagged CAPABILITY line or a
    // [CAPABILITY ...] code in any status response. A missing ']', a longer keyword, a lone '*' or
    // a status without the code give nullopt, while an empty list stays an empty vector.
    const struct
    {
        const char* line;
        std::optional<Names> names;
    } cases[] = {
        { "* CAPABILITY IMAP4rev1 unselect  IDLE", Names { "IMAP4REV1", "UNSELECT", "IDLE" } },
        { "* OK [CAPABILITY IMAP4rev1 UNSELECT] Dovecot ready.", Names { "IMAP4REV1", "UNSELECT" } },
        { "V1 OK [CAPABILITY IMAP4rev2] Logged in", Names { "IMAP4REV2" } },
        { "* CAPABILITY", Names {} },
        { "V1 OK Logged in", std::nullopt },
        { "* OK [CAPABILITY IMAP4rev1 no end", std::nullopt },
        { "* CAPABILITYX A", std::nullopt },
        { "*", std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(imap_client::capabilities(c.line), c.names) << c.line;
}

TEST(ImapClient, SendsLineBreaksAndEightBitTextAsLiterals)
{
    // Each "+ go" answers one literal: the client sends {n}, waits for the continuation, then
    // sends the bytes.
    MemoryConnection conn("* OK ready\r\n+ go\r\n+ go\r\nV1 OK Logged in\r\n");
    ImapClient imap(conn);
    imap.login("b\xc3\xb6"
               "b",
        "x\r\nV9 DELETE INBOX");
    // The username needs a literal for its high bytes (4 bytes) and the password for its CR LF (18
    // bytes). The second literal's marker follows the first literal's bytes on the same command
    // line, and the line ends only after the second literal.
    EXPECT_EQ(conn.sent(),
        "V1 LOGIN {4}\r\nb\xc3\xb6"
        "b {18}\r\nx\r\nV9 DELETE INBOX\r\n");
}

TEST(ImapClient, RefusalsAndBrokenReplies)
{
    {
        // A NO completion becomes an exception naming the command, followed by the server's text
        // after the tag.
        MemoryConnection conn("* OK ready\r\nV1 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n");
        ImapClient imap(conn);
        try {
            imap.login("alice", "wrong");
            FAIL();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "LOGIN failed: NO [AUTHENTICATIONFAILED] Authentication failed.");
        }
        // A refusal is a whole reply, so the session stays in step and usable.
        EXPECT_TRUE(imap.usable());
    }
    {
        // A FETCH refused for one message leaves the session usable; a reply cut off does not.
        MemoryConnection conn("* OK ready\r\nV1 NO expunged\r\n* 2 FETCH (BODY[] {100}\r\nshort");
        ImapClient imap(conn);
        EXPECT_THROW(fetch(imap, 1), std::runtime_error);
        EXPECT_TRUE(imap.usable());
        EXPECT_THROW(fetch(imap, 2), std::runtime_error);
        // Input that ends inside a literal leaves the stream out of step, so the client marks
        // itself unusable and refuses further commands.
        EXPECT_FALSE(imap.usable());
        EXPECT_THROW(imap.unselect(), std::runtime_error);
    }
    {
        // A literal length too large to accept throws.
        MemoryConnection conn("* OK ready\r\n* 1 FETCH (BODY[] {99999999999}\r\n");
        ImapClient imap(conn);
        EXPECT_THROW(fetch(imap, 1), std::runtime_error);
    }
    {
        MemoryConnection conn("* OK ready\r\nV1 OK done\r\n");
        ImapClient imap(conn);
        // An OK completion with no BODY[] data for the requested number still fails.
        EXPECT_THROW(fetch(imap, 1), std::runtime_error); // no message data
    }
    {
        MemoryConnection conn("* BYE too busy\r\n");
        // A BYE greeting makes the constructor itself throw.
        EXPECT_THROW(ImapClient { conn }, std::runtime_error);
    }
    {
        MemoryConnection conn("* OK ready\r\n* BYE shutting down\r\n");
        ImapClient imap(conn);
        // An untagged BYE in reply to an ordinary command throws, unlike during logout.
        EXPECT_THROW(imap.examine("INBOX"), std::runtime_error);
    }
    {
        // A server that hangs up after its BYE has still logged us out.
        MemoryConnection conn("* OK ready\r\n* BYE bye\r\n");
        ImapClient imap(conn);
        EXPECT_NO_THROW(imap.logout());
    }
}

TEST(ImapClient, PipelinedRepliesGoToTheirRequests)
{
    // Data for message 2 before message 1's, an update the server sends along, tags completing out of
    // order and message 3 refused while others are in flight.
    MemoryConnection conn("* OK ready\r\n"
                          "* 2 FETCH (BODY[] {2}\r\nm2)\r\n"
                          "* 1 FETCH (FLAGS (\\Seen))\r\n"
                          "* 9 EXISTS\r\n"
                          "* 1 FETCH (BODY[] {2}\r\nm1)\r\n"
                          "V2 OK done\r\n"
                          "V3 NO [EXPUNGEISSUED] gone\r\n"
                          "V1 OK done\r\n"
                          "V4 OK done\r\n"
                          "* 5 FETCH (BODY[] NIL)\r\nV5 OK done\r\n");
    ImapClient imap(conn);
    // All four requests go out before any reply is read, and outstanding() counts them.
    for (std::uint32_t n : { 1, 2, 3, 4 })
        imap.request_message(n);
    EXPECT_EQ(imap.outstanding(), 4u);
    // Reading toward V1 passes message 2's data, an update and V2's and V3's completions; these
    // are held for their own requests while unrelated lines are dropped. Replies are then handed
    // back in request order.
    EXPECT_EQ(imap.next_message(), "m1");
    EXPECT_EQ(imap.next_message(), "m2");
    try {
        imap.next_message();
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
        // The error for request 3 carries the server's text, and being a whole reply it leaves the
        // session usable.
        EXPECT_STREQ(e.what(), "FETCH failed: NO [EXPUNGEISSUED] gone");
    }
    EXPECT_TRUE(imap.usable());
    // A new request can join while request 4 still waits its turn.
    imap.request_message(5);
    try {
        imap.next_message();
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
        // V4 completed OK with no data for message 4; this error surfaces only when request 4's
        // turn comes.
        EXPECT_STREQ(e.what(), "FETCH 4 returned no message data");
    }
    // NIL data for message 5 gives an empty message.
    EXPECT_EQ(imap.next_message(), "");
    EXPECT_EQ(imap.outstanding(), 0u);
    EXPECT_EQ(conn.sent(),
        "V1 FETCH 1 BODY.PEEK[]\r\nV2 FETCH 2 BODY.PEEK[]\r\nV3 FETCH 3 BODY.PEEK[]\r\nV4 FETCH 4 BODY.PEEK[]\r\n"
        "V5 FETCH 5 BODY.PEEK[]\r\n");
}

TEST(ImapClient, OutstandingRepliesAreDroppedBeforeTheNextCommand)
{
    MemoryConnection conn("* OK ready\r\n"
                          "* 1 FETCH (BODY[] {2}\r\nm1)\r\nV1 OK\r\nV2 NO gone\r\n"
                          "* 3 FETCH (BODY[] {2}\r\nm3)\r\nV3 OK\r\n"
                          "* BYE bye\r\nV4 OK\r\n");
    ImapClient imap(conn);
    for (std::uint32_t n : { 1, 2, 3 })
        imap.request_message(n);
    // logout first reads and drops the three pending replies, the NO among them, so the BYE and V4
    // OK are taken as LOGOUT's own.
    imap.logout();
    EXPECT_EQ(imap.outstanding(), 0u);
    EXPECT_TRUE(conn.sent().ends_with("V4 LOGOUT\r\n"));
}

TEST(ImapClient, ReplyOutOfStepWithTheRequests)
{
    // Each reply breaks the pairing of replies to requests: a tag the client never sent, a
    // continuation no literal asked for, and a literal cut short. Each must throw and leave the
    // session unusable, so logout throws too instead of writing into a stream out of step.
    const char* replies[] = {
        "V7 OK not ours\r\n",
        "+ go ahead\r\n",
        "* 1 FETCH (BODY[] {5}\r\nab",
    };
    for (const char* reply : replies) {
        MemoryConnection conn(std::string("* OK ready\r\n") + reply);
        ImapClient imap(conn);
        imap.request_message(1);
        imap.request_message(2);
        EXPECT_THROW(imap.next_message(), std::runtime_error) << reply;
        EXPECT_FALSE(imap.usable()) << reply;
        EXPECT_THROW(imap.logout(), std::runtime_error) << reply;
    }
}

TEST(ImapClient, MessageIdsOfManyMessagesInOneFetch)
{
    // One FETCH over the set 1:3 returns headers for 1 and 3, only FLAGS for 2, and an EXISTS in
    // between. The second call's NO fails that whole call, but as a whole reply it keeps the
    // session usable.
    MemoryConnection conn("* OK ready\r\n"
                          "* 1 FETCH (BODY[HEADER.FIELDS (MESSAGE-ID)] {21}\r\nMessage-ID: <a@x>\r\n\r\n)\r\n"
                          "* 3 EXISTS\r\n"
                          "* 3 FETCH (body[header.fields (message-id)] {2}\r\n\r\n)\r\n"
                          "* 2 FETCH (FLAGS ())\r\n"
                          "V1 OK done\r\n"
                          "V2 NO [SERVERBUG] failed\r\n");
    ImapClient imap(conn);
    const std::vector<std::uint32_t> numbers { 1, 2, 3 };
    // Results follow the order of the numbers passed in, with nullopt where a reply held no header
    // item. The 21-byte literal is returned as sent, and lower-case item names still match.
    EXPECT_EQ(imap.fetch_message_ids(numbers),
        (std::vector<std::optional<std::string>> { "Message-ID: <a@x>\r\n\r\n", std::nullopt, "\r\n" }));
    EXPECT_THROW(imap.fetch_message_ids(numbers), std::runtime_error);
    EXPECT_TRUE(imap.usable());
    EXPECT_EQ(conn.sent(),
        "V1 FETCH 1:3 (BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])\r\nV2 FETCH 1:3 (BODY.PEEK[HEADER.FIELDS "
        "(MESSAGE-ID)])\r\n");
}

TEST(ImapSequenceSet, RunsOfConsecutiveNumbers)
{
    using Numbers = std::vector<std::uint32_t>;
    // Ascending consecutive numbers merge into a:b runs while the input order is kept, so {3,1,2}
    // gives "3,1:2" rather than a sorted set. The top of the 32-bit range still forms a run, and
    // an empty list gives an empty string.
    const struct
    {
        Numbers numbers;
        const char* set;
    } cases[] = {
        { { 1, 2, 3, 5, 7, 8 }, "1:3,5,7:8" },
        { { 4 }, "4" },
        { { 3, 1, 2 }, "3,1:2" },
        { { 4294967294u, 4294967295u }, "4294967294:4294967295" },
        { {}, "" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(imap_client::sequence_set(c.numbers), c.set);
}

TEST(ImapReadResponse, BoundsLineLength)
{
    // A line ten bytes past Connection::MAX_LINE_BYTES must throw instead of being buffered
    // without bound.
    MemoryConnection conn(std::string(Connection::MAX_LINE_BYTES + 10, 'a') + "\r\n", 1 << 20);
    EXPECT_THROW(imap_client::read_response(conn), std::runtime_error);
}

TEST(ImapClient, BoundsTheResponsesKeptForOneCommand)
{
    const std::string list_line = "* LIST () \"/\" \"" + std::string(100, 'f') + "\"\r\n";
    // Each case ends an endless stream on one limit, as the error texts show. The default allows
    // 100000 responses, so at most 100001 twelve-byte EXISTS lines are read. {1000, 10000} ends on
    // 10000 bytes of long LIST lines, well before 1000 responses. The third case shows that a
    // FETCH's 40 literal bytes count toward the byte limit, about 67 bytes per response.
    const struct
    {
        std::string endless; // what the server sends after the greeting, for ever
        imap_client::Limits limits;
        std::string error;
        std::size_t max_served; // the bytes read before the client gives up
    } cases[] = {
        { "* 1 EXISTS\r\n", {}, "server sent more than 100000 responses to LIST", 100001 * 12 },
        { list_line, { 1000, 10000 }, "server sent more than 10000 bytes of responses to LIST",
            10000 + 2 * list_line.size() },
        { "* 1 FETCH (BODY[] {40}\r\n" + std::string(40, 'm') + ")\r\n", { 1000, 1000 },
            "server sent more than 1000 bytes of responses to LIST", 1200 },
    };
    for (const auto& c : cases) {
        MemoryConnection conn("* OK ready\r\n", 4096);
        conn.repeat_forever(c.endless);
        ImapClient imap(conn, c.limits);
        try {
            imap.list();
            ADD_FAILURE() << "no failure";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.error);
        }
        // served() counts bytes the connection handed out, so this bounds what the client read,
        // with slack of 4096 bytes, the figure given to the connection.
        EXPECT_LE(conn.served(), c.max_served + 4096) << c.error;
    }
}

} // namespace
} // namespace velloran
