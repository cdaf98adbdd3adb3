/*
 * Reads the fields of a mail account record held in a Settings object, with defaults for absent or
 * mistyped values, and parses or adjusts the port text typed in the account dialog. The two
 * network checks open a TLS stream to the host and port, then log in and out with the IMAP or POP3
 * client. Declared after the stream, that client is destroyed before it.
 */
#include "core/mail/mail_account.h"

#include "core/mail/imap_client.h"
#include "core/mail/pop3_client.h"
#include "core/common/text_util.h"
#include "core/mail/tls_stream.h"

#include <charconv>
#include <cmath>
#include <stdexcept>

namespace velloran::mail_account {

bool is_imap(const Settings& record)
{
    // Any text other than "imap", such as "pop3" or a misspelling, makes this false; a value that
    // is not text falls back to "imap" and so counts as IMAP.
    return text_field(record, "protocol", "imap") == "imap";
}

std::string text_field(const Settings& record, const char* key, const std::string& fallback)
{
    const auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : fallback;
}

bool backup_enabled(const Settings& record)
{
    const auto it = record.find("backup_enabled");
    // Only an explicit false turns backup off; a missing key, or a string such as "no", leaves it
    // on.
    return it == record.end() || !it->is_boolean() || it->get<bool>();
}

int port(const Settings& record, int default_port)
{
    const auto it = record.find("port");
    if (it == record.end() || it->is_null())
        return default_port;
    if (it->is_number_integer()) {
        const auto n = it->get<long long>();
        // Integers within ±1000000 are returned as they are, so 0 and negative ports pass; the
        // bound keeps the cast to int in range.
        if (n >= -1000000 && n <= 1000000)
            return static_cast<int>(n);
    } else if (it->is_number_float()) {
        const double d = it->get<double>();
        // A float counts only when it is whole: 993.0 gives 993, while 993.5 falls through to the
        // throw.
        if (std::trunc(d) == d && std::abs(d) <= 1000000)
            return static_cast<int>(d);
    } else if (it->is_string()) {
        const std::string s = it->get<std::string>();
        int n = 0;
        const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
        // The whole text must parse: " 993" and "993x" throw, and from_chars takes a leading '-'
        // but no '+'.
        if (ec == std::errc() && end == s.data() + s.size() && !s.empty())
            return n;
    }
    // Booleans, arrays, objects and every rejected number or text end here, with the value's
    // serialized form in the message.
    throw std::runtime_error("invalid port " + it->dump());
}

int port_from_text(std::string_view text)
{
    const std::string_view t = text::trim(text);
    std::string_view digits = t;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-'))
        digits.remove_prefix(1);
    // After one optional sign, anything but digits, such as "", "abc" or "12 3", gives IMAP_PORT
    // (993).
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return IMAP_PORT;
    long long n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // The magnitude is checked before the sign is applied, so "2147483648" and also "-2147483648"
    // fall back to 993.
    if (ec != std::errc() || n > 2147483647LL)
        return IMAP_PORT;
    // t still holds the sign that trim kept, so "-5" yields -5 and "+5" yields 5.
    return static_cast<int>(t[0] == '-' ? -n : n);
}

std::string port_text_after_switch(const std::string& text, bool imap)
{
    // Only the other protocol's usual ports are swapped, so "110" becomes the TLS port "993", not
    // "143".
    if (imap && (text == "110" || text == "995"))
        return "993";
    if (!imap && (text == "143" || text == "993"))
        return "995";
    return text;
}

std::vector<std::string> fetch_folders(
    const std::string& host, int port, const std::string& user, const std::string& password)
{
    const auto connection = tls_stream::connect(host, port);
    ImapClient imap(*connection);
    imap.login(user, password);
    // If connect, login or list throws, logout is skipped and the stream is closed only by
    // destruction.
    std::vector<std::string> folders = imap.list();
    imap.logout();
    return folders;
}

void test_connection(bool imap, const std::string& host, int port, const std::string& user, const std::string& password)
{
    const auto connection = tls_stream::connect(host, port);
    if (imap) {
        ImapClient client(*connection);
        client.login(user, password);
        client.logout();
    } else {
        // After USER and PASS, QUIT is the only step that ends the session.
        Pop3Client client(*connection);
        client.user(user);
        client.pass(password);
        client.quit();
    }
}

} // namespace velloran::mail_account
