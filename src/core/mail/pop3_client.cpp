#include "core/mail/pop3_client.h"

#include "core/mail/tls_stream.h"

#include <charconv>
#include <stdexcept>

namespace velloran::pop3_client {

std::string status_text(std::string_view line, std::string_view command)
{
    if (line.substr(0, 3) == "+OK" && (line.size() == 3 || line[3] == ' '))
        return std::string(line.substr(line.size() > 3 ? 4 : 3));
    if (line.substr(0, 4) == "-ERR")
        throw std::runtime_error(std::string(command) + " failed: " + std::string(line.substr(0, 300)));
    throw std::runtime_error(
        "unexpected server reply to " + std::string(command) + ": " + std::string(line.substr(0, 200)));
}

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
    if (line.substr(0, 2) == "..")
        line.remove_prefix(1);
    if (!first)
        message += "\r\n";
    message += line;
    return true;
}

std::string read_multiline(Connection& connection)
{
    std::string message;
    for (bool first = true;; first = false) {
        const std::size_t left = MAX_MESSAGE_BYTES - message.size();
        if (left < 2)
            throw std::runtime_error("message is larger than " + std::to_string(MAX_MESSAGE_BYTES) + " bytes");
        if (!append_data_line(message, connection.read_line(left - 2), first))
            return message;
    }
}

} // namespace velloran::pop3_client

namespace velloran {

using namespace pop3_client;

Pop3Client::Pop3Client(Connection& connection)
    : _connection(connection)
{
    status_text(_connection.read_line(MAX_STATUS_BYTES), "greeting");
}

std::string Pop3Client::_command(std::string_view name, std::string_view argument)
{
    // A line break inside an argument would end the command early and start another one.
    if (argument.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        throw std::runtime_error(std::string(name) + " argument holds a line break or NUL byte");
    std::string line(name);
    if (!argument.empty() || name == "USER" || name == "PASS") {
        line += ' ';
        line += argument;
    }
    line += "\r\n";
    if (!_usable)
        throw std::runtime_error("the connection is unusable after an earlier failure");
    _usable = false;
    _connection.write_all(line);
    const std::string reply = _connection.read_line(MAX_STATUS_BYTES);
    _usable = !reply.empty() && (reply[0] == '+' || reply[0] == '-');
    return status_text(reply, name);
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

std::string Pop3Client::retr(std::uint32_t number)
{
    _command("RETR", std::to_string(number));
    _usable = false;
    std::string message = read_multiline(_connection);
    _usable = true;
    return message;
}

void Pop3Client::quit()
{
    _command("QUIT");
}

} // namespace velloran
