#pragma once

#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace velloran {

// Writes one gzip member (RFC 1952) to a file as data arrives, so nothing larger than a buffer is held.
class GzipWriter
{
public:
    // Creates or truncates path. name_field and mtime go into the gzip header; level is zlib's 0-9.
    // Throws std::system_error when the file cannot be created.
    GzipWriter(const std::filesystem::path& path, const std::string& name_field, std::time_t mtime, int level = 9);
    // Closes the file; without finish() it holds an incomplete stream.
    ~GzipWriter();
    GzipWriter(const GzipWriter&) = delete;
    GzipWriter& operator=(const GzipWriter&) = delete;

    // Throws std::system_error when the file cannot be written.
    void write(std::string_view data);
    // Writes the trailer, flushes the file to the disk and closes it. Throws std::system_error.
    void finish();

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

} // namespace velloran
