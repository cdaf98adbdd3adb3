// Feeds arbitrary bytes through the stored-message reading path: MIME parsing, header decoding,
// dates, body extraction with charset conversion and HTML to text.
#include "core/mail/mail_reader.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace velloran;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        const auto message = mail_reader::Message::parse(bytes);
        for (const char* name : { "Subject", "From", "Date" }) {
            const auto value = message.header(name);
            if (!value)
                continue;
            try {
                mail_reader::decode_header(*value);
            } catch (const mail_reader::ReadError&) { }
            mail_reader::parse_date(*value);
        }
        message.extract_body("-");
    } catch (const mail_reader::ReadError&) { }
    mail_reader::html_to_text(bytes);
    return 0;
}
