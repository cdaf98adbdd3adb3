/*
 * Tests how opening a TLS connection fails and how Connection puts deadlines on replies. A
 * loopback listener that never answers shows a handshake that times out. A closed port, invalid
 * port numbers and an unresolvable host show the error texts. The deadline tests drive an
 * in-memory connection with a test clock that a hook moves forward before each read, so a slow
 * reply can be replayed without waiting.
 */
#include "core/mail/tls_stream.h"

#include "support/memory_connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velloran {
namespace {

// A server that accepts TCP connections (through the kernel's backlog) and never says a word.
class SilentServer
{
public:
    // Binds to port 0 on the loopback address so the kernel picks a free port, then reads that
    // port back with getsockname. Connections wait in the backlog of 4 and are never served.
    SilentServer()
    {
        _fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(_fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(_fd, 4) != 0
            || ::getsockname(_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("cannot listen");
        _port = ntohs(a.sin_port);
    }
    // Closing the socket frees the port, which the refused-connection test relies on.
    ~SilentServer() { ::close(_fd); }
    int port() const { return _port; }

private:
    int _fd = -1;
    int _port = 0;
};

TEST(TlsStream, SilentServerTimesOutInTheHandshake)
{
    SilentServer server;
    tls_stream::Timeouts timeouts;
    // Connect and read limits of 300 ms end the test soon after the handshake stalls, and the
    // error must mention timed out.
    timeouts.connect = timeouts.read = std::chrono::milliseconds(300);
    try {
        tls_stream::connect("127.0.0.1", server.port(), timeouts);
        FAIL() << "connected";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), testing::HasSubstr("timed out"));
    }
}

TEST(TlsStream, ConnectionFailuresNameTheCause)
{
    // Returns the error text of a failed connect, or connected if the connect succeeded.
    const auto failure = [](const std::string& host, int port) {
        try {
            tls_stream::connect(host, port);
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string("connected");
    };
    // The listener is destroyed at the end of the block, leaving a port that is now closed, so a
    // connect there must be refused.
    int closed_port = 0;
    {
        SilentServer s;
        closed_port = s.port();
    }
    EXPECT_THAT(failure("127.0.0.1", closed_port), testing::HasSubstr("Connection refused"));
    // Port 0 and port 70000 are refused by value, with the number quoted in the message.
    EXPECT_EQ(failure("localhost", 0), "invalid port 0");
    EXPECT_EQ(failure("localhost", 70000), "invalid port 70000");
    // .invalid is a reserved top-level name that never resolves.
    EXPECT_THAT(failure("no-such-host.invalid", 993), testing::HasSubstr("cannot resolve no-such-host.invalid"));
}

using std::chrono::milliseconds;

// Reads a reply that the server sends `chunk` bytes at a time, `every` apart by a test clock: what
// arrived, or the failure.
std::string read_paced(std::string reply, std::size_t chunk, milliseconds every, bool as_line)
{
    // The test clock starts at its epoch and moves forward by every before each read, so a reply
    // served in n chunks takes n times every of test time.
    Connection::Clock::time_point now {};
    test::MemoryConnection conn(reply, chunk, {}, [&] { return now; });
    conn.before_read = [&] { now += every; };
    try {
        if (as_line)
            return conn.read_line(Connection::MAX_LINE_BYTES);
        std::string block;
        conn.read_exact(reply.size(), block);
        return block;
    } catch (const std::runtime_error& e) {
        return e.what();
    }
}

// Each case reads a greeting line or an 8 MiB block at a set pace; a steady but slow stream must
// still fail once the whole reply runs past its deadline. The greeting is 12 bytes: at 10 s per
// byte it takes 120 s and arrives, at 50 s per byte it fails. The block is 512 chunks of 16 KiB:
// 128 s at 250 ms each arrives, 512 s at 1000 ms each fails at 240 s.
TEST(Connection, EachReplyHasADeadlineThatGrowsWithItsSize)
{
    const std::string greeting = "* OK ready\r\n";
    const std::string message(8 * 1024 * 1024, 'm');
    const struct
    {
        const std::string& reply;
        std::size_t chunk;
        milliseconds every;
        bool as_line;
        std::string outcome;
    } cases[] = {
        { greeting, 1, milliseconds(10000), true, "* OK ready" },
        // A byte every 50 s never trips the read time-out, but the reply as a whole takes too long.
        { greeting, 1, milliseconds(50000), true, "the server's reply did not complete within 120 s" },
        // Message data: 8 MiB at 64 KiB/s is in time, at 16 KiB/s it is not (the pace is 32 KiB/s).
        { message, 16 * 1024, milliseconds(250), false, message },
        { message, 16 * 1024, milliseconds(1000), false, "the server's reply did not complete within 240 s" },
    };
    for (const auto& c : cases) {
        const std::string got = read_paced(c.reply, c.chunk, c.every, c.as_line);
        // The comparison uses == and prints only the first 80 characters, so a failure does not
        // dump 8 MiB.
        EXPECT_TRUE(got == c.outcome) << c.chunk << " bytes every " << c.every.count() << " ms: " << got.substr(0, 80);
    }
}

// Each read moves the test clock 100 s forward; the test checks that a write between two replies
// still lets the next line be read.
TEST(Connection, AWriteStartsTheNextReply)
{
    Connection::Clock::time_point now {};
    test::MemoryConnection conn("+OK ready\r\n+OK\r\n", 64, {}, [&] { return now; });
    conn.before_read = [&] { now += std::chrono::seconds(100); };
    EXPECT_EQ(conn.read_line(100), "+OK ready");
    conn.write_all("NOOP\r\n");
    EXPECT_EQ(conn.read_line(100), "+OK");
}

} // namespace
} // namespace velloran
