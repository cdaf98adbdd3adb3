#pragma once

#include "core/mail/tls_stream.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velloran {

// One server response: lines[i + 1] follows literals[i].
struct ImapResponse
{
    std::vector<std::string> lines;
    std::vector<std::string> literals;
};

namespace imap_client {

inline constexpr std::size_t MAX_LITERAL_BYTES = 1024u * 1024 * 1024;
inline constexpr std::size_t MAX_LITERALS = 64;
// Untagged responses to one command: far more than the folders of a LIST or the updates a server sends
// along, and together no larger than the largest single response.
inline constexpr std::size_t MAX_UNTAGGED = 100000;
inline constexpr std::size_t MAX_UNTAGGED_BYTES = MAX_LITERAL_BYTES + Connection::MAX_LINE_BYTES;

struct Limits
{
    std::size_t untagged = MAX_UNTAGGED; // untagged responses to one command
    std::size_t untagged_bytes = MAX_UNTAGGED_BYTES; // their lines and literals together
};

} // namespace imap_client

// The IMAP commands a mail backup needs, over an open connection. The mailbox is only ever read:
// EXAMINE opens it read-only, BODY.PEEK[] leaves \Seen alone and the folder is left without CLOSE, so
// messages marked \Deleted stay. Server replies are untrusted: every line, literal and command's set
// of untagged responses is bounded, and anything malformed or refused throws std::runtime_error.
class ImapClient
{
public:
    // Reads the server's greeting.
    explicit ImapClient(Connection& connection, imap_client::Limits limits = {});

    void login(const std::string& user, const std::string& password);
    // LIST "" "*": folder names in the server's order.
    std::vector<std::string> list();
    // EXAMINE: the folder opened read-only.
    void examine(const std::string& folder);
    // SEARCH ALL: message sequence numbers in the reply's order.
    std::vector<std::uint32_t> search_all();
    // One FETCH of BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)] for all numbers: per number, in the same order,
    // the Message-ID header lines as the server sent them, or nothing when it sent none.
    std::vector<std::optional<std::string>> fetch_message_ids(std::span<const std::uint32_t> numbers);

    // Pipelined FETCH n BODY.PEEK[]: request_message sends the command without waiting; next_message
    // takes the reply to the oldest outstanding request: the message bytes exactly as sent (those of
    // RFC822), without marking it seen. A refused or empty fetch throws and keeps the session usable.
    // Every other command first reads and drops the replies to requests still outstanding.
    void request_message(std::uint32_t number);
    std::string next_message();
    std::size_t outstanding() const { return _requests.size(); }

    // Leaves the folder without expunging: UNSELECT when the server offers it (asking CAPABILITY when
    // the login reply did not list them); otherwise the LOGOUT that follows leaves it.
    void unselect();
    void logout();

    // False once a failure has left the connection out of step (a lost connection, a reply that broke
    // the framing); a refused command (NO, BAD) keeps it usable.
    bool usable() const { return _usable; }

private:
    struct Request
    {
        std::string tag;
        std::uint32_t number;
        std::optional<std::string> data;
        std::optional<std::string> refusal;
        bool done = false;
    };

    // Sends "TAG name" followed by each string as an IMAP string; returns the untagged responses once
    // the tagged OK arrives.
    std::vector<ImapResponse> _command(std::string_view name, std::initializer_list<std::string_view> strings = {});
    // An untagged response: checks its form, notes capabilities and BYE (fatal unless logging out).
    void _untagged(const std::string& line, std::string_view verb);
    // Adds a response to the bytes and count kept for one command; throws beyond the limits.
    void _bound(const ImapResponse& r, std::string_view verb, std::size_t& count, std::size_t& bytes) const;
    void _drop_requests();
    void _note_capabilities(std::string_view line);

    Connection& _connection;
    imap_client::Limits _limits;
    unsigned _next_tag = 1;
    bool _saw_bye = false;
    bool _usable = true;
    // The server's capabilities as last announced; nothing once login has made earlier ones stale.
    std::optional<std::vector<std::string>> _capabilities;
    std::deque<Request> _requests;
};

} // namespace velloran

// The pure reply parsers behind ImapClient (fuzzed on their own).
namespace velloran::imap_client {

// Reads one response with its literals.
ImapResponse read_response(Connection& connection);

// The size a line announces with a final "{n}"; nothing when it announces none. Throws when n is too large.
std::optional<std::size_t> literal_size(std::string_view line);

// "TAG OK|NO|BAD text" of the given tag: true for OK, false for NO or BAD; nothing for another line.
std::optional<bool> tagged_status(std::string_view line, std::string_view tag);

// The capability names (upper case) of "* CAPABILITY ..." or of a "[CAPABILITY ...]" code after a
// status word ("* OK [CAPABILITY ...]", "TAG OK [CAPABILITY ...]"); nothing for another line.
std::optional<std::vector<std::string>> capabilities(std::string_view line);

// The numbers of an untagged SEARCH reply; nothing for another response. Throws on a malformed list.
std::optional<std::vector<std::uint32_t>> search_numbers(const ImapResponse& response);

// The folder name of an untagged LIST reply line: the last field (text between the last two double
// quotes when the line ends with one, else the text after the last double quote), trimmed; nothing for
// a line without any double quote, an empty name or another response. A name sent as a literal is used
// as it is. Throws when the reply is not valid UTF-8.
std::optional<std::string> list_folder(const ImapResponse& response);

// The BODY[] data of an untagged FETCH reply for message number; nothing for another response or one
// without that item (a NIL item gives an empty text). Throws on a malformed FETCH reply for number.
std::optional<std::string> fetch_message_data(ImapResponse& response, std::uint32_t number);

// The same for the BODY[HEADER.FIELDS (MESSAGE-ID)] item.
std::optional<std::string> fetch_message_id_data(ImapResponse& response, std::uint32_t number);

// The message number of an untagged FETCH reply; nothing for another response.
std::optional<std::uint32_t> fetch_number(const ImapResponse& response);

// A sequence set for numbers: runs of consecutive numbers as "first:last", joined by commas.
std::string sequence_set(std::span<const std::uint32_t> numbers);

// An argument as an IMAP quoted string, escaping '"' and '\'; nothing when it needs a literal
// (line breaks, NUL or 8-bit bytes).
std::optional<std::string> quoted(std::string_view text);

} // namespace velloran::imap_client
