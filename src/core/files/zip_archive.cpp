/*
 * Opens a ZIP file read-only through libzip and turns libzip error codes into text; a Reader owns
 * its handle until destroyed.
 */
#include "core/files/zip_archive.h"

#include <stdexcept>

namespace velloran::zip_archive {

std::string error_text(int code)
{
    zip_error_t error;
    // The error struct is filled from the bare code only, then released once its message has been
    // copied into a std::string.
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

Reader::Reader(const std::filesystem::path& path)
{
    int err = 0;
    _za = zip_open(path.c_str(), ZIP_RDONLY, &err);
    if (!_za)
        throw std::runtime_error("cannot open the archive " + path.filename().string() + ": " + error_text(err));
}

Reader::~Reader()
{
    // Discarding closes the handle without writing anything back, which suits an archive opened
    // read-only.
    zip_discard(_za);
}

} // namespace velloran::zip_archive
