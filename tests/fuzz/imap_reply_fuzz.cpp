// Server bytes -> a whole IMAP session and the reply parsers on their own. Any outcome but a clean
// result or std::runtime_error (a crash, a hang, a sanitizer report) is a fault.
#include "core/mail/imap_client.h"
#include "support/memory_connection.h"

#include <stdexcept>

using namespace velloran;

namespace {

void session(const std::string& bytes, std::size_t chunk)
{
    test::MemoryConnection conn(bytes, chunk);
    try {
        ImapClient imap(conn);
        imap.login("user", "pass\"word");
        imap.list();
        imap.examine("INBOX");
        const auto numbers = imap.search_all();
        try {
            imap.fetch_message_ids(numbers);
        } catch (const std::runtime_error&) {
            if (!imap.usable())
                throw;
        }
        // Three requests in flight, the replies taken in order.
        for (std::size_t i = 0; i < numbers.size() && i < 3; ++i)
            imap.request_message(numbers[i]);
        while (imap.outstanding() > 1) {
            try {
                imap.next_message();
            } catch (const std::runtime_error&) {
                if (!imap.usable())
                    throw;
            }
        }
        imap.unselect();
        imap.logout();
    } catch (const std::runtime_error&) { }
}

void parsers(const std::string& bytes)
{
    test::MemoryConnection conn(bytes, 4096);
    for (int i = 0; i < 64; ++i) {
        try {
            ImapResponse r = imap_client::read_response(conn);
            imap_client::list_folder(r);
            imap_client::search_numbers(r);
            imap_client::tagged_status(r.lines[0], "V1");
            imap_client::fetch_message_data(r, 1);
            imap_client::fetch_message_id_data(r, 1);
            imap_client::capabilities(r.lines[0]);
        } catch (const std::runtime_error& e) {
            if (std::string_view(e.what()) == "connection closed by the server")
                return;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::size_t chunk = 1 + data[0] % 16;
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    session(bytes, chunk);
    parsers(bytes);
    return 0;
}
