#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velloran {

// How long a server may take over one reply: `base` plus the reply's size at `bytes_per_second`. A reply
// is everything the server sends after the connection opens or after a write, so a server that trickles
// bytes (each one inside the read time-out) still cannot hold a reply open beyond the size bounds of
// the protocols at that rate.
struct ReplyPace
{
    std::chrono::milliseconds base { 120000 };
    std::size_t bytes_per_second = 32 * 1024;
};

// A byte connection to a mail server with the bounded reads the mail protocols need. Every failure
// (closed connection, time-out, a line or block over its limit) throws std::runtime_error with a
// message fit for the activity log.
class Connection
{
public:
    using Clock = std::chrono::steady_clock;

    // The longest line the mail protocols accept: an IMAP SEARCH reply of a million messages fits.
    static constexpr std::size_t MAX_LINE_BYTES = 16 * 1024 * 1024;

    explicit Connection(ReplyPace pace = {}, std::function<Clock::time_point()> now = Clock::now);
    virtual ~Connection() = default;

    // One line without its line end (CR LF, or a bare LF). A line longer than max_bytes is an error.
    std::string read_line(std::size_t max_bytes);

    // Appends exactly n bytes to out.
    void read_exact(std::size_t n, std::string& out);

    // Sends bytes; what the server sends next is a new reply with a deadline of its own.
    void write_all(std::string_view bytes);

protected:
    // Up to n bytes, at least one; 0 only when the peer has closed the connection. Waits no longer than
    // until deadline, the time by which the current reply must be complete.
    virtual std::size_t read_some(char* buffer, std::size_t n, Clock::time_point deadline) = 0;
    virtual void write_some(std::string_view bytes) = 0;

    // The failure text for a reply that missed its deadline.
    std::string slow_reply_text() const;

private:
    std::size_t _receive(char* buffer, std::size_t n);
    Clock::time_point _deadline() const;
    void _fill();

    ReplyPace _pace;
    std::function<Clock::time_point()> _now;
    std::optional<Clock::time_point> _reply_start;
    std::size_t _reply_bytes = 0;
    std::string _buffer;
    std::size_t _pos = 0;
};

} // namespace velloran

namespace velloran::tls_stream {

struct Timeouts
{
    std::chrono::milliseconds connect { 20000 }; // name look-up excluded, TCP connect and TLS handshake included
    std::chrono::milliseconds read { 60000 }; // longest wait for the next bytes from the server
    ReplyPace reply; // longest wait for a whole reply
};

// Opens TLS at once on host:port (TLS 1.2 or newer), verifies the server's certificate against the
// system's trusted certificates (SSL_CERT_FILE and SSL_CERT_DIR are honoured) and that it names host.
// Throws std::runtime_error when any step fails; a certificate that fails verification says why.
std::unique_ptr<Connection> connect(const std::string& host, int port, const Timeouts& timeouts = {});

} // namespace velloran::tls_stream
