/*
 * Connection buffers bytes from a subclass's read_some, cuts them into lines, and times each
 * server reply. write_all starts a reply clock, and each read must end by a deadline made of a
 * base time plus time for the bytes received so far at the configured pace. The tls_stream part
 * resolves and connects a non-blocking TCP socket, wraps it in an OpenSSL client session that
 * checks the certificate against the host name or IP literal, and returns it as a TlsConnection.
 * Each blocking step loops on OpenSSL's want-read and want-write results and polls the socket
 * until a deadline, so connect, handshake, reads and writes throw timeout errors instead of
 * blocking.
 */
#include "core/mail/tls_stream.h"

#include "core/common/fs_util.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace velloran {

namespace {

constexpr std::size_t READ_CHUNK = 16 * 1024; // one TLS record

} // namespace

Connection::Connection(ReplyPace pace, std::function<Clock::time_point()> now)
    : _pace(pace)
    , _now(std::move(now))
{ }

std::string Connection::read_line(std::size_t max_bytes)
{
    // Each _fill only appends, so the search resumes past bytes already known to hold no line
    // feed.
    std::size_t scanned = 0; // bytes after _pos known to hold no line feed
    for (;;) {
        const std::size_t nl = _buffer.find('\n', _pos + scanned);
        if (nl != std::string::npos) {
            std::size_t end = nl;
            // A CR is dropped only when it directly precedes the LF inside this line; an LF alone
            // also ends a line.
            if (end > _pos && _buffer[end - 1] == '\r')
                --end;
            // The limit covers the line without its line end.
            if (end - _pos > max_bytes)
                throw std::runtime_error("server sent a line longer than " + std::to_string(max_bytes) + " bytes");
            std::string line = _buffer.substr(_pos, end - _pos);
            _pos = nl + 1;
            return line;
        }
        scanned = _buffer.size() - _pos;
        // One byte of slack for the CR of a line end that has not arrived yet.
        if (scanned > max_bytes + 1)
            throw std::runtime_error("server sent a line longer than " + std::to_string(max_bytes) + " bytes");
        _fill();
    }
}

void Connection::read_exact(std::size_t n, std::string& out)
{
    // Buffered bytes are served first; the rest is read straight into out in chunks, bypassing
    // _buffer.
    const std::size_t buffered = std::min(n, _buffer.size() - _pos);
    out.append(_buffer, _pos, buffered);
    _pos += buffered;
    n -= buffered;
    char chunk[READ_CHUNK];
    while (n > 0) {
        const std::size_t got = _receive(chunk, std::min(n, sizeof chunk));
        if (got == 0)
            throw std::runtime_error("connection closed by the server");
        out.append(chunk, got);
        n -= got;
    }
}

void Connection::write_all(std::string_view bytes)
{
    write_some(bytes);
    // The reply clock and byte count restart once a request is fully sent, so each reply gets its
    // own deadline.
    _reply_start = _now();
    _reply_bytes = 0;
}

std::string Connection::slow_reply_text() const
{
    // The allowed time grows with the bytes received, because _deadline adds time for them.
    const auto allowed = std::chrono::duration_cast<std::chrono::seconds>(_deadline() - *_reply_start);
    return "the server's reply did not complete within " + std::to_string(allowed.count()) + " s";
}

std::size_t Connection::_receive(char* buffer, std::size_t n)
{
    // A read with no prior write, such as the greeting, starts the clock at its first read.
    if (!_reply_start)
        _reply_start = _now();
    const Clock::time_point deadline = _deadline();
    if (_now() >= deadline)
        throw std::runtime_error(slow_reply_text());
    const std::size_t got = read_some(buffer, n, deadline);
    _reply_bytes += got;
    return got;
}

Connection::Clock::time_point Connection::_deadline() const
{
    // Example: a base of 30 s, 100000 bytes per second and 5000000 bytes received give 50000 ms
    // more, so the deadline falls 80 s after the start. The max with 1 keeps a pace of 0 from
    // dividing by zero.
    const auto for_size
        = std::chrono::milliseconds(_reply_bytes * 1000 / std::max<std::size_t>(_pace.bytes_per_second, 1));
    return *_reply_start + _pace.base + for_size;
}

void Connection::_fill()
{
    // The consumed prefix is dropped only once it is at least half the buffer, so bytes are moved
    // rarely and _pos is reset.
    if (_pos > 0 && _pos * 2 >= _buffer.size()) {
        _buffer.erase(0, _pos);
        _pos = 0;
    }
    char chunk[READ_CHUNK];
    const std::size_t got = _receive(chunk, sizeof chunk);
    if (got == 0)
        throw std::runtime_error("connection closed by the server");
    _buffer.append(chunk, got);
}

} // namespace velloran

namespace velloran::tls_stream {

namespace {

using Clock = std::chrono::steady_clock;

// Takes the oldest queued OpenSSL error and clears the rest, so later calls do not report stale
// ones; empty when none is queued.
std::string openssl_error_text()
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return {};
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

std::string seconds_text(std::chrono::milliseconds ms)
{
    // Rounds up: 1500 ms gives "2 s".
    return std::to_string((ms.count() + 999) / 1000) + " s";
}

// Waits until fd is ready for events; throws when the deadline passes first.
void wait_ready(int fd, short events, Clock::time_point deadline, const std::string& what)
{
    for (;;) {
        // The time left is recomputed on each pass, so EINTR retries and capped polls never extend
        // the wait past the deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            throw std::runtime_error(what);
        pollfd p { fd, events, 0 };
        // The poll timeout is capped at one hour to fit an int; after a timeout the loop re-polls
        // until left reaches zero.
        const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60 * 60 * 1000)));
        if (r > 0)
            return;
        if (r < 0 && errno != EINTR)
            throw std::runtime_error(std::string("poll failed: ") + std::strerror(errno));
    }
}

using fs_util::Fd;

// Tries each resolved address in turn and returns the first that connects. All addresses share one
// deadline, and a timeout on one throws instead of moving to the next.
Fd tcp_connect(const std::string& host, int port, Clock::time_point deadline, const std::string& peer,
    std::chrono::milliseconds connect_timeout)
{
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0)
        throw std::runtime_error("cannot resolve " + host + ": " + ::gai_strerror(rc));
    // The address list is freed on every return and throw.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);

    std::string last_error = "no address";
    for (const addrinfo* a = found; a; a = a->ai_next) {
        Fd fd(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
        if (!fd) {
            last_error = std::strerror(errno);
            continue;
        }
        if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
            if (errno != EINPROGRESS) {
                last_error = std::strerror(errno);
                continue;
            }
            wait_ready(fd.get(), POLLOUT, deadline,
                "connection to " + peer + " timed out after " + seconds_text(connect_timeout));
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) {
                last_error = std::strerror(err);
                continue;
            }
        }
        return fd;
    }
    throw std::runtime_error("cannot connect to " + peer + ": " + last_error);
}

// An IP literal is checked against the certificate's IP entries and gets no SNI, since SNI carries
// only host names.
bool is_ip_literal(const std::string& host)
{
    unsigned char buf[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

class TlsConnection final : public Connection
{
public:
    TlsConnection(Fd fd, std::string peer, std::chrono::milliseconds read_timeout, ReplyPace pace)
        : Connection(pace)
        , _fd(std::move(fd))
        , _peer(std::move(peer))
        , _read_timeout(read_timeout)
    { }

    ~TlsConnection() override
    {
        // Best effort close_notify; the socket is non-blocking, so this never waits.
        if (_ssl && _open)
            SSL_shutdown(_ssl.get());
        // Clears errors the shutdown may queue, so they are not reported by a later connection's
        // openssl_error_text.
        ERR_clear_error();
    }

    // Uses the deadline tcp_connect used, so connect_timeout bounds the TCP connect and the
    // handshake together.
    void handshake(const std::string& host, Clock::time_point deadline, std::chrono::milliseconds connect_timeout)
    {
        ERR_clear_error();
        _ctx.reset(SSL_CTX_new(TLS_client_method()));
        if (_ctx)
            _ssl.reset(SSL_new(_ctx.get()));
        // Requires at least TLS 1.2 and loads the system's default CA locations.
        bool ok = _ssl && SSL_CTX_set_min_proto_version(_ctx.get(), TLS1_2_VERSION) == 1
            && SSL_CTX_set_default_verify_paths(_ctx.get()) == 1;
        if (ok) {
            // With SSL_VERIFY_PEER and no callback, an unverifiable certificate fails the
            // handshake. SSL_OP_IGNORE_UNEXPECTED_EOF makes a close without close_notify read as
            // SSL_ERROR_ZERO_RETURN.
            SSL_set_verify(_ssl.get(), SSL_VERIFY_PEER, nullptr);
            SSL_set_options(_ssl.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
            if (is_ip_literal(host))
                ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(_ssl.get()), host.c_str()) == 1;
            else
                ok = SSL_set_tlsext_host_name(_ssl.get(), host.c_str()) == 1
                    && SSL_set1_host(_ssl.get(), host.c_str()) == 1;
            ok = ok && SSL_set_fd(_ssl.get(), _fd.get()) == 1;
        }
        if (!ok)
            throw std::runtime_error("cannot set up TLS: " + openssl_error_text());

        for (;;) {
            const int r = SSL_connect(_ssl.get());
            if (r == 1)
                return;
            const int err = SSL_get_error(_ssl.get(), r);
            if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
                wait_ready(_fd.get(), err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline,
                    "TLS handshake with " + _peer + " timed out after " + seconds_text(connect_timeout));
                continue;
            }
            _open = false;
            const long verify = SSL_get_verify_result(_ssl.get());
            // A certificate failure is reported with its verify reason in preference to the
            // OpenSSL error queue.
            std::string detail = verify != X509_V_OK
                ? std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify)
                : openssl_error_text();
            if (detail.empty())
                detail = "connection closed";
            throw std::runtime_error("TLS handshake with " + _peer + " failed: " + detail);
        }
    }

protected:
    std::size_t read_some(char* buffer, std::size_t n, Clock::time_point reply_deadline) override
    {
        // Each read gets its own idle limit. The earlier of that limit and the reply deadline
        // governs the wait and picks the error text.
        const auto read_deadline = Clock::now() + _read_timeout;
        for (;;) {
            std::size_t got = 0;
            const int r = SSL_read_ex(_ssl.get(), buffer, n, &got);
            if (r == 1)
                return got;
            const int err = SSL_get_error(_ssl.get(), r);
            // A clean close returns 0, which Connection turns into "connection closed by the
            // server".
            if (err == SSL_ERROR_ZERO_RETURN) {
                _open = false;
                return 0;
            }
            const bool reply_first = reply_deadline < read_deadline;
            _wait_for(err, reply_first ? reply_deadline : read_deadline,
                reply_first ? slow_reply_text() : "no answer from " + _peer + " within " + seconds_text(_read_timeout));
        }
    }

    void write_some(std::string_view bytes) override
    {
        // One read_timeout bounds the whole write from its start; partial writes advance bytes.
        const auto deadline = Clock::now() + _read_timeout;
        while (!bytes.empty()) {
            std::size_t written = 0;
            const int r = SSL_write_ex(_ssl.get(), bytes.data(), bytes.size(), &written);
            if (r == 1) {
                bytes.remove_prefix(written);
                continue;
            }
            _wait_for(SSL_get_error(_ssl.get(), r), deadline,
                "sending to " + _peer + " timed out after " + seconds_text(_read_timeout));
        }
    }

private:
    // Any error other than want-read or want-write marks the session closed and throws. errno is
    // consulted only for SSL_ERROR_SYSCALL with an empty error queue.
    void _wait_for(int ssl_error, Clock::time_point deadline, const std::string& timeout_text)
    {
        if (ssl_error == SSL_ERROR_WANT_READ)
            return wait_ready(_fd.get(), POLLIN, deadline, timeout_text);
        if (ssl_error == SSL_ERROR_WANT_WRITE)
            return wait_ready(_fd.get(), POLLOUT, deadline, timeout_text);
        _open = false;
        std::string detail = openssl_error_text();
        if (detail.empty())
            detail = ssl_error == SSL_ERROR_SYSCALL && errno != 0 ? std::strerror(errno) : "connection closed";
        throw std::runtime_error("connection to " + _peer + " failed: " + detail);
    }

    Fd _fd;
    std::string _peer;
    std::chrono::milliseconds _read_timeout;
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> _ctx { nullptr, &SSL_CTX_free };
    std::unique_ptr<SSL, decltype(&SSL_free)> _ssl { nullptr, &SSL_free };
    bool _open = true;
};

} // namespace

// Checks the port and host, then connects and handshakes under one deadline from timeouts.connect.
// The "host:port" peer text names the server in every error.
std::unique_ptr<Connection> connect(const std::string& host, int port, const Timeouts& timeouts)
{
    const std::string peer = host + ":" + std::to_string(port);
    if (port < 1 || port > 65535)
        throw std::runtime_error("invalid port " + std::to_string(port));
    if (host.empty())
        throw std::runtime_error("no server name");
    const auto deadline = Clock::now() + timeouts.connect;
    auto conn = std::make_unique<TlsConnection>(
        tcp_connect(host, port, deadline, peer, timeouts.connect), peer, timeouts.read, timeouts.reply);
    conn->handshake(host, deadline, timeouts.connect);
    return conn;
}

} // namespace velloran::tls_stream
