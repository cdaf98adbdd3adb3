#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace velloran {

class Connection;

// The POP3 commands a mail backup needs, over an open connection. Server replies are untrusted:
// lines and messages are bounded, and anything malformed or refused throws std::runtime_error.
class Pop3Client
{
public:
    // Reads the server's greeting.
    explicit Pop3Client(Connection& connection);

    void user(const std::string& name);
    void pass(const std::string& password);
    // STAT: the number of messages.
    std::uint32_t stat();
    // What the server lists in its CAPA reply (asked once; a server without CAPA offers neither).
    struct Offers
    {
        bool top = false;
        bool pipelining = false;
    };
    const Offers& offers();

    // Pipelined retrieval: the request_ calls send their command without waiting (callers keep one
    // outstanding unless the server offers PIPELINING); next_reply takes the reply to the oldest one:
    // its lines without their line ends and with byte-stuffing undone, joined with CR LF, no line end
    // after the last line. A refusal throws and keeps the session usable.
    // Message n with TOP n and every line where TOP is offered, since servers such as Dovecot mark a
    // message read when RETR sends it; else with RETR.
    void request_message(std::uint32_t number);
    // The header of message n and the empty line after it (TOP n 0); only where TOP is offered.
    void request_header(std::uint32_t number);
    std::string next_reply();
    std::size_t outstanding() const { return _requests.size(); }

    // Replies to outstanding requests are read and dropped first.
    void quit();

    // False once a failure has left the connection out of step; a refused command (-ERR) keeps it usable.
    bool usable() const { return _usable; }

private:
    std::string _command(std::string_view name, std::string_view argument = {});
    void _send(std::string_view name, std::string_view argument);
    std::string _status(std::string_view name);
    // The data lines of a multi-line reply, bounded by max_bytes.
    std::string _data(std::size_t max_bytes);

    Connection& _connection;
    bool _usable = true;
    std::optional<Offers> _offers;
    std::deque<std::string> _requests; // command names of the outstanding requests
};

} // namespace velloran

// The pure reply parsers behind Pop3Client (fuzzed on their own).
namespace velloran::pop3_client {

inline constexpr std::size_t MAX_STATUS_BYTES = 64 * 1024; // a status line, and a whole CAPA reply
inline constexpr std::size_t MAX_MESSAGE_BYTES = 1024u * 1024 * 1024;
// A TOP line count beyond any message within MAX_MESSAGE_BYTES, small enough for any server's integers.
inline constexpr std::uint32_t ALL_LINES = 2147483647;

// The text after "+OK" of a status line; throws with the server's words for "-ERR" and on any other line.
std::string status_text(std::string_view line, std::string_view command);

// The message count of a STAT reply's text ("n size"); throws when it does not have that form.
std::uint32_t stat_count(std::string_view text);

// Appends one line of a multi-line reply to message (CR LF before every line but the first), undoing
// byte-stuffing; returns false for the terminating "." line, which appends nothing.
bool append_data_line(std::string& message, std::string_view line, bool first);

// Reads the data lines of a multi-line reply up to its terminating line: each line bounded like an IMAP
// line (Connection::MAX_LINE_BYTES), all of them by max_bytes.
std::string read_multiline(Connection& connection, std::size_t max_bytes = MAX_MESSAGE_BYTES);

// True when a CAPA reply's data (lines joined with CR LF) lists the capability (without regard to case).
bool lists(std::string_view capa, std::string_view capability);

} // namespace velloran::pop3_client
