/*
 * Keeps the .eml files of one folder as a newest-first list, each file with a display row and a
 * sort key, and caches the entries of folders it has left. Loading comes in three steps: load_job
 * copies the entries already known for a folder, LoadJob::run scans the directory and parses only
 * the files whose size or modification time changed, and take installs the result. Entries are
 * shared pointers to const data, so a job and the list can hold the same entries at once. filter,
 * select and remove all work on indexes into the current list.
 */
#include "core/mail/mail_list.h"

#include "core/common/text_util.h"
#include "core/log/logger.h"
#include "core/mail/mail_reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <unordered_map>

namespace velloran {

struct MailList::Entry
{
    // An entry is reused only when both its size and its nanosecond modification time match the
    // file on disk.
    struct Stamp
    {
        std::uintmax_t size = 0;
        std::int64_t mtime_ns = 0;
        bool operator==(const Stamp&) const = default;
    };

    std::string name;
    Stamp stamp;
    // The parsed Date header, or else the file's modification time in microseconds.
    std::int64_t key = 0;
    Row row;
    // Lowercased copies of subject and sender, so that filter compares against a lowercased term
    // without converting on each call.
    std::string subject_lower;
    std::string sender_lower;
};

namespace {

// The first n characters of valid UTF-8 text.
std::string first_chars(std::string_view s, std::size_t n)
{
    std::size_t i = 0;
    for (std::size_t count = 0; i < s.size(); ++i) {
        // Only lead bytes are counted, not 10xxxxxx continuation bytes, and the loop stops at the
        // lead byte of character n+1; for "éa" with n = 1, i stops at byte 2 and the result is
        // "é".
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && count++ == n)
            break;
    }
    return std::string(s.substr(0, i));
}

bool is_message_file_name(std::string_view name)
{
    // Hidden files and a bare ".eml" are excluded, and the suffix match is case-sensitive, so
    // "A.EML" is not listed.
    return name.size() > 4 && name.front() != '.' && name.ends_with(".eml");
}

using Entry = MailList::Entry;

std::optional<Entry::Stamp> stamp_of(const std::filesystem::path& file)
{
    struct stat st
    {
    };
    // Files that vanished or are not regular files, such as directories, give nothing and are
    // skipped; stat follows symlinks.
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return Entry::Stamp { static_cast<std::uintmax_t>(st.st_size),
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec };
}

// One parse gives both the row and the sort key.
void read_entry(const std::filesystem::path& folder, const std::string& no_subject, Entry& entry)
{
    // Nanoseconds become microseconds; this is the key when Date is missing, empty or does not
    // parse.
    const std::int64_t file_time = entry.stamp.mtime_ns / 1000;
    entry.key = file_time;
    try {
        const auto message = mail_reader::Message::read_file(folder / entry.name, mail_reader::Message::Part::headers);
        // The key stands even when a header below cannot be decoded.
        const auto date = message.header("Date");
        if (date && !date->empty())
            entry.key = mail_reader::parse_date(*date).value_or(file_time);
        const auto subject = message.header("Subject");
        entry.row.subject
            = first_chars(subject ? mail_reader::decode_header(*subject) : no_subject, MailList::SUBJECT_CHARS);
        entry.row.sender
            = first_chars(mail_reader::decode_header(message.header("From").value_or("")), MailList::SENDER_CHARS);
        entry.row.date
            = first_chars(mail_reader::to_utf8(date.value_or(""), "utf-8").value_or(""), MailList::DATE_CHARS);
    } catch (const mail_reader::ReadError&) {
        // An unreadable file shows its name as the subject with an empty sender and date; the key
        // keeps whatever was set before the failure.
        entry.row = MailList::Row { mail_reader::to_utf8(entry.name, "utf-8").value_or(""), {}, {} };
    }
    entry.subject_lower = text::to_lower(entry.row.subject);
    entry.sender_lower = text::to_lower(entry.row.sender);
}

} // namespace

MailList::MailList(std::string no_subject)
    : _no_subject(std::move(no_subject))
{ }

std::filesystem::path MailList::path(std::size_t index) const
{
    const std::string& name = _files.at(index)->name; // a list with files has a folder
    return *_folder / name;
}

const std::string& MailList::file_name(std::size_t index) const
{
    return _files.at(index)->name;
}

std::int64_t MailList::sort_key(std::size_t index) const
{
    return _files.at(index)->key;
}

const MailList::Row& MailList::row(std::size_t index) const
{
    return _files.at(index)->row;
}

MailList::LoadJob MailList::load_job(const std::optional<std::filesystem::path>& folder) const
{
    LoadJob job;
    job._folder = folder;
    job._no_subject = _no_subject;
    // Reloading the same folder reuses its current entries, and any other folder reuses the cache
    // from when it was left; a folder met for the first time has every file parsed.
    if (folder && folder == _folder)
        job._known = _files;
    else if (const auto kept = folder ? _other_folders.find(*folder) : _other_folders.end();
             kept != _other_folders.end())
        job._known = kept->second;
    return job;
}

std::optional<MailList::Loaded> MailList::LoadJob::run(const CancelFlag& cancel) const
{
    Loaded loaded;
    std::error_code ec;
    // A missing or unreadable folder gives an empty result without a folder, which take installs
    // as no folder at all.
    if (!_folder || !std::filesystem::is_directory(*_folder, ec))
        return loaded;
    loaded.folder = _folder;
    // The keys view names owned by the entries in _known, which live for the whole run; a match
    // copies the shared pointer instead of parsing again.
    std::unordered_map<std::string_view, const std::shared_ptr<const Entry>*> known;
    for (const auto& entry : _known)
        known.emplace(entry->name, &entry);

    // An iteration error ends the loop quietly and keeps what was read, while a cancel discards
    // the whole result.
    for (std::filesystem::directory_iterator it(*_folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (is_cancelled(cancel))
            return std::nullopt;
        std::string name = it->path().filename().string();
        if (!is_message_file_name(name))
            continue;
        const auto stamp = stamp_of(*_folder / name);
        if (!stamp)
            continue;
        const auto old = known.find(name);
        // The same name with unchanged size and time reuses the old entry; any change parses the
        // headers again.
        if (old != known.end() && (*old->second)->stamp == *stamp) {
            loaded.files.push_back(*old->second);
            continue;
        }
        auto entry = std::make_shared<Entry>();
        entry->name = std::move(name);
        entry->stamp = *stamp;
        read_entry(*_folder, _no_subject, *entry);
        loaded.files.push_back(std::move(entry));
    }
    // Newest first; equal keys in name order so that the list does not shuffle between loads.
    std::sort(loaded.files.begin(), loaded.files.end(),
        [](const auto& a, const auto& b) { return a->key != b->key ? a->key > b->key : a->name < b->name; });
    return loaded;
}

void MailList::take(Loaded loaded)
{
    // Indexes change with the new list, so any selection is cleared.
    _selected.reset();
    // The folder being left keeps its entries for a later load_job, and the loaded folder's cache
    // entry is dropped because _files now holds it.
    if (_folder && _folder != loaded.folder)
        _other_folders[*_folder] = std::move(_files);
    if (loaded.folder)
        _other_folders.erase(*loaded.folder);
    _folder = std::move(loaded.folder);
    _files = std::move(loaded.files);
}

void MailList::load(const std::optional<std::filesystem::path>& folder)
{
    // Loads in the calling thread; run yields nothing only when it has been cancelled.
    take(*load_job(folder).run());
}

std::vector<std::size_t> MailList::filter(std::string_view term) const
{
    std::vector<std::size_t> shown;
    shown.reserve(_files.size());
    for (std::size_t i = 0; i < _files.size(); ++i) {
        const Entry& entry = *_files[i];
        // term must already be lowercase (see search_term); an empty term shows every file.
        if (term.empty() || entry.subject_lower.find(term) != std::string::npos
            || entry.sender_lower.find(term) != std::string::npos)
            shown.push_back(i);
    }
    return shown;
}

std::string MailList::search_term(std::string_view field_text, std::string_view placeholder)
{
    // Text equal to the placeholder means the field is empty, so every file is shown.
    if (field_text == placeholder)
        return {};
    return text::to_lower(text::trim(field_text));
}

bool MailList::select(std::size_t index)
{
    if (index >= _files.size())
        return false;
    _selected = index;
    return true;
}

std::optional<std::string> MailList::remove(std::size_t index)
{
    if (index >= _files.size())
        return std::nullopt;
    const std::string name = _files[index]->name;
    std::error_code ec;
    // remove returns false without an error when the file is already gone; that case becomes an
    // error, so the row stays and the caller gets a message.
    if (!std::filesystem::remove(*_folder / name, ec) && !ec)
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
    if (ec) {
        logger::write("Mail delete failed [" + name + "]: " + ec.message(), "ERR");
        return ec.message();
    }
    logger::write("Mail deleted: " + name, "INFO");
    // Later indexes shift down by one while the order stays newest first, so the selection is
    // cleared.
    _files.erase(_files.begin() + static_cast<std::ptrdiff_t>(index));
    _selected.reset();
    return std::nullopt;
}

} // namespace velloran
