// Server bytes -> a whole POP3 session and the reply parsers on their own. Any outcome but a clean
// result or std::runtime_error (a crash, a hang, a sanitizer report) is a fault.
#include "core/mail/pop3_client.h"
#include "support/memory_connection.h"

#include <stdexcept>

using namespace velloran;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    test::MemoryConnection conn(bytes, 1 + data[0] % 16);
    try {
        Pop3Client pop3(conn);
        pop3.user("user");
        pop3.pass("pass");
        const std::uint32_t count = pop3.stat();
        // Headers and messages in flight together, the replies taken in order; the last is left
        // for QUIT to drop.
        for (std::uint32_t n = 1; n <= count && n <= 3; ++n) {
            if (pop3.offers().top)
                pop3.request_header(n);
            pop3.request_message(n);
        }
        while (pop3.outstanding() > 1) {
            try {
                pop3.next_reply();
            } catch (const std::runtime_error&) {
                if (!pop3.usable())
                    throw;
            }
        }
        pop3.quit();
    } catch (const std::runtime_error&) { }
    try {
        pop3_client::stat_count(bytes);
    } catch (const std::runtime_error&) { }
    return 0;
}
