#pragma once

#include <cstddef>
#include <filesystem>

namespace velloran::bench {

// Writes `count` .eml files of mixed structure into `folder`: plain and HTML-only bodies, alternatives,
// attachments, forwarded messages, several charsets in headers and bodies, zoned, unzoned and missing
// dates. The same count always gives the same files.
void generate_mail_store(const std::filesystem::path& folder, std::size_t count);

} // namespace velloran::bench
