#pragma once

#include <cstddef>
#include <cstdint>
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
    // RETR n: the message's lines without their line ends and with byte-stuffing undone, joined with
    // CR LF; no line end after the last line.
    std::string retr(std::uint32_t number);
    void quit();

    // False once a failure has left the connection out of step; a refused command (-ERR) keeps it usable.
    bool usable() const { return _usable; }

private:
    std::string _command(std::string_view name, std::string_view argument = {});

    Connection& _connection;
    bool _usable = true;
};

} // namespace velloran

// The pure reply parsers behind Pop3Client (fuzzed on their own).
namespace velloran::pop3_client {

inline constexpr std::size_t MAX_STATUS_BYTES = 64 * 1024;
inline constexpr std::size_t MAX_MESSAGE_BYTES = 1024u * 1024 * 1024;

// The text after "+OK" of a status line; throws with the server's words for "-ERR" and on any other line.
std::string status_text(std::string_view line, std::string_view command);

// The message count of a STAT reply's text ("n size"); throws when it does not have that form.
std::uint32_t stat_count(std::string_view text);

// Appends one line of a multi-line reply to message (CR LF before every line but the first), undoing
// byte-stuffing; returns false for the terminating "." line, which appends nothing.
bool append_data_line(std::string& message, std::string_view line, bool first);

// Reads the data lines of a multi-line reply up to its terminating line, bounded by MAX_MESSAGE_BYTES.
std::string read_multiline(Connection& connection);

} // namespace velloran::pop3_client
