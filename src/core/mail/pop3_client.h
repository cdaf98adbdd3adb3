#pragma once

#include <cstddef>
#include <cstdint>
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
    // Message n: its lines without their line ends and with byte-stuffing undone, joined with CR LF; no
    // line end after the last line. Taken with TOP n and every line when the server lists TOP in its CAPA
    // reply (asked once), since servers such as Dovecot mark a message read when RETR sends it; else
    // with RETR.
    std::string retrieve(std::uint32_t number);
    void quit();

    // False once a failure has left the connection out of step; a refused command (-ERR) keeps it usable.
    bool usable() const { return _usable; }

private:
    std::string _command(std::string_view name, std::string_view argument = {});
    // The data lines of a multi-line reply, bounded by max_bytes.
    std::string _data(std::size_t max_bytes);

    Connection& _connection;
    bool _usable = true;
    std::optional<bool> _offers_top;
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

// True when a CAPA reply's data (lines joined with CR LF) lists TOP.
bool lists_top(std::string_view capa);

} // namespace velloran::pop3_client
