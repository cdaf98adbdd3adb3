/*
 * Speaks POP3 over a Connection: the pop3_client parsers check status lines, STAT text and
 * dot-terminated multi-line data, and Pop3Client sends commands and reads replies through them.
 * request_message and request_header queue command names in _requests, and next_reply pairs each
 * status-plus-data reply with the oldest of them. _command drains that queue first, so a plain
 * command's reply is never mistaken for a pending one. _usable is cleared around every write and
 * read and restored only on completion, so a connection failure or a line that is neither "+" nor
 * "-" leaves the client refusing further commands.
 */
#include "core/mail/pop3_client.h"

#include "core/common/text_util.h"
#include "core/mail/tls_stream.h"

#include <charconv>
#include <stdexcept>

namespace velloran::pop3_client {

std::string status_text(std::string_view line, std::string_view command)
{
    // Accepts "+OK" alone or followed by a space, so "+OKAY" is rejected; "+OK 2 320" yields "2
    // 320".
    if (line.substr(0, 3) == "+OK" && (line.size() == 3 || line[3] == ' '))
        return std::string(line.substr(line.size() > 3 ? 4 : 3));
    if (line.substr(0, 4) == "-ERR")
        throw std::runtime_error(std::string(command) + " failed: " + std::string(line.substr(0, 300)));
    throw std::runtime_error(
        "unexpected server reply to " + std::string(command) + ": " + std::string(line.substr(0, 200)));
}

// Example: "2 320" gives 2, and "2 320 more" is also accepted. "2", " 2 320", "-2 320" or a count
// above UINT32_MAX throw.
std::uint32_t stat_count(std::string_view text)
{
    const auto number = [](std::string_view& s) {
        std::uint64_t n = 0;
        const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
        if (ec != std::errc() || end == s.data())
            throw std::runtime_error("malformed STAT reply");
        s.remove_prefix(static_cast<std::size_t>(end - s.data()));
        return n;
    };
    std::string_view s = text;
    const std::uint64_t count = number(s);
    if (s.empty() || s[0] != ' ')
        throw std::runtime_error("malformed STAT reply");
    s.remove_prefix(1);
    // The size is only checked for form and its value is dropped; a size beyond 64 bits still
    // throws through from_chars.
    number(s);
    if (!s.empty() && s[0] != ' ')
        throw std::runtime_error("malformed STAT reply");
    if (count > UINT32_MAX)
        throw std::runtime_error("malformed STAT reply");
    return static_cast<std::uint32_t>(count);
}

bool append_data_line(std::string& message, std::string_view line, bool first)
{
    if (line == ".")
        return false;
    // Undoes byte-stuffing: "..x" becomes ".x" and ".." becomes ".".
    if (line.substr(0, 2) == "..")
        line.remove_prefix(1);
    if (!first)
        message += "\r\n";
    message += line;
    return true;
}

std::string read_multiline(Connection& connection, std::size_t max_bytes)
{
    std::string message;
    for (bool first = true;; first = false) {
        const std::string line = connection.read_line(Connection::MAX_LINE_BYTES);
        // The CR LF is counted even for the first and terminating lines. Example: with max_bytes
        // 10, a 6-byte message and a 3-byte line give 11 and throw.
        if (message.size() + 2 + line.size() > max_bytes)
            throw std::runtime_error("reply is larger than " + std::to_string(max_bytes) + " bytes");
        if (!append_data_line(message, line, first))
            return message;
    }
}

bool lists(std::string_view capa, std::string_view capability)
{
    for (const std::string& line : text::split_lines(capa)) {
        // The name is the text before the first space; the equal-size check lets "top" match "TOP"
        // but not "TOPX".
        const std::string_view name = std::string_view(line).substr(0, line.find(' '));
        if (name.size() == capability.size() && text::starts_with_icase(name, capability))
            return true;
    }
    return false;
}

} // namespace velloran::pop3_client

namespace velloran {

using namespace pop3_client;

Pop3Client::Pop3Client(Connection& connection)
    : _connection(connection)
{
    // A greeting other than "+OK" throws out of the constructor.
    status_text(_connection.read_line(MAX_STATUS_BYTES), "greeting");
}

void Pop3Client::_send(std::string_view name, std::string_view argument)
{
    // A line break inside an argument would end the command early and start another one.
    if (argument.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        throw std::runtime_error(std::string(name) + " argument holds a line break or NUL byte");
    std::string line(name);
    // USER and PASS keep the space even with an empty argument, so the line is "USER " rather than
    // a bare command.
    if (!argument.empty() || name == "USER" || name == "PASS") {
        line += ' ';
        line += argument;
    }
    line += "\r\n";
    if (!_usable)
        throw std::runtime_error("the connection is unusable after an earlier failure");
    // If write_all throws, _usable stays false.
    _usable = false;
    _connection.write_all(line);
    _usable = true;
}

std::string Pop3Client::_status(std::string_view name)
{
    if (!_usable)
        throw std::runtime_error("the connection is unusable after an earlier failure");
    _usable = false;
    const std::string reply = _connection.read_line(MAX_STATUS_BYTES);
    // A "-ERR" line restores usability before status_text throws, so a refusal keeps the session
    // in step; a failed read_line leaves it false.
    _usable = !reply.empty() && (reply[0] == '+' || reply[0] == '-');
    return status_text(reply, name);
}

std::string Pop3Client::_command(std::string_view name, std::string_view argument)
{
    // Pending replies are read and dropped. A refusal (thrown while still usable) is swallowed;
    // any failure that breaks the session is rethrown.
    while (!_requests.empty()) {
        try {
            next_reply();
        } catch (const std::runtime_error&) {
            if (!_usable)
                throw;
        }
    }
    _send(name, argument);
    return _status(name);
}

void Pop3Client::user(const std::string& name)
{
    _command("USER", name);
}

void Pop3Client::pass(const std::string& password)
{
    _command("PASS", password);
}

std::uint32_t Pop3Client::stat()
{
    return stat_count(_command("STAT"));
}

std::string Pop3Client::_data(std::size_t max_bytes)
{
    _usable = false;
    std::string data = read_multiline(_connection, max_bytes);
    _usable = true;
    return data;
}

const Pop3Client::Offers& Pop3Client::offers()
{
    if (!_offers) {
        try {
            // A "-ERR" to CAPA is caught below and caches empty offers, so CAPA is asked once. A
            // failure while reading the data leaves _usable false and is rethrown.
            _command("CAPA");
            const std::string capa = _data(MAX_STATUS_BYTES);
            _offers = Offers { lists(capa, "TOP"), lists(capa, "PIPELINING") };
        } catch (const std::runtime_error&) {
            if (!_usable)
                throw;
            _offers = Offers {}; // a server without CAPA
        }
    }
    return *_offers;
}

void Pop3Client::request_message(std::uint32_t number)
{
    if (offers().top) {
        // TOP with ALL_LINES fetches the whole message in place of RETR.
        _send("TOP", std::to_string(number) + " " + std::to_string(ALL_LINES));
        _requests.emplace_back("TOP");
    } else {
        _send("RETR", std::to_string(number));
        _requests.emplace_back("RETR");
    }
}

void Pop3Client::request_header(std::uint32_t number)
{
    if (!offers().top)
        throw std::logic_error("the server does not offer TOP");
    _send("TOP", std::to_string(number) + " 0");
    _requests.emplace_back("TOP");
}

std::string Pop3Client::next_reply()
{
    if (_requests.empty())
        throw std::logic_error("nothing was requested");
    // The request is popped before its reply is read, so a refused one is consumed and the next
    // call moves on to the following request.
    const std::string name = std::move(_requests.front());
    _requests.pop_front();
    // A refusal throws here, before _data, because a "-ERR" reply carries no data lines.
    _status(name);
    return _data(MAX_MESSAGE_BYTES);
}

void Pop3Client::quit()
{
    // Outstanding replies are drained by _command before QUIT goes out.
    _command("QUIT");
}

} // namespace velloran
