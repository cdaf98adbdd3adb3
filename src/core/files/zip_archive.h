#pragma once

#include <zip.h>

#include <filesystem>
#include <string>

// A ZIP item opened with libzip for reading, closed with its scope.
namespace velloran::zip_archive {

// libzip's text for one of its error codes.
std::string error_text(int code);

class Reader
{
public:
    // Throws std::runtime_error naming the archive and libzip's reason when it cannot be opened.
    explicit Reader(const std::filesystem::path& path);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    zip_t* get() const { return _za; }

private:
    zip_t* _za = nullptr;
};

} // namespace velloran::zip_archive
