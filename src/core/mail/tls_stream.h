#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace velloran {

// A byte connection to a mail server with the bounded reads the mail protocols need. Every failure
// (closed connection, time-out, a line or block over its limit) throws std::runtime_error with a
// message fit for the activity log.
class Connection
{
public:
    virtual ~Connection() = default;

    // One line without its line end (CR LF, or a bare LF). A line longer than max_bytes is an error.
    std::string read_line(std::size_t max_bytes);

    // Appends exactly n bytes to out.
    void read_exact(std::size_t n, std::string& out);

    void write_all(std::string_view bytes);

protected:
    // Up to n bytes, at least one; 0 only when the peer has closed the connection.
    virtual std::size_t read_some(char* buffer, std::size_t n) = 0;
    virtual void write_some(std::string_view bytes) = 0;

private:
    void _fill();

    std::string _buffer;
    std::size_t _pos = 0;
};

} // namespace velloran

namespace velloran::tls_stream {

struct Timeouts
{
    std::chrono::milliseconds connect { 20000 }; // name look-up excluded, TCP connect and TLS handshake included
    std::chrono::milliseconds read { 60000 }; // longest wait for the next bytes from the server
};

// Opens TLS at once on host:port (TLS 1.2 or newer), verifies the server's certificate against the
// system's trusted certificates (SSL_CERT_FILE and SSL_CERT_DIR are honoured) and that it names host.
// Throws std::runtime_error when any step fails; a certificate that fails verification says why.
std::unique_ptr<Connection> connect(const std::string& host, int port, const Timeouts& timeouts = {});

} // namespace velloran::tls_stream
