#include "core/mail/tls_stream.h"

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
    ~SilentServer() { ::close(_fd); }
    int port() const { return _port; }

private:
    int _fd = -1;
    int _port = 0;
};

TEST(TlsStream, SilentServerTimesOutInTheHandshake)
{
    SilentServer server;
    const tls_stream::Timeouts timeouts { std::chrono::milliseconds(300), std::chrono::milliseconds(300) };
    try {
        tls_stream::connect("127.0.0.1", server.port(), timeouts);
        FAIL() << "connected";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), testing::HasSubstr("timed out"));
    }
}

TEST(TlsStream, ConnectionFailuresNameTheCause)
{
    const auto failure = [](const std::string& host, int port) {
        try {
            tls_stream::connect(host, port);
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string("connected");
    };
    int closed_port = 0;
    {
        SilentServer s;
        closed_port = s.port();
    }
    EXPECT_THAT(failure("127.0.0.1", closed_port), testing::HasSubstr("Connection refused"));
    EXPECT_EQ(failure("localhost", 0), "invalid port 0");
    EXPECT_EQ(failure("localhost", 70000), "invalid port 70000");
    EXPECT_THAT(failure("no-such-host.invalid", 993), testing::HasSubstr("cannot resolve no-such-host.invalid"));
}

} // namespace
} // namespace velloran
