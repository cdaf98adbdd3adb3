#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velloran {

// The stored messages of one account folder for the mail browser: newest first, the cut texts of each
// row, the search, the selection and deleting. The fields of every file are kept in memory, keyed by its
// name, size and modification time: a full load reads only new and changed files, and a search or a
// click reads none.
class MailList
{
public:
    // The texts of one row; every text valid UTF-8.
    struct Row
    {
        std::string subject; // decoded Subject, first 60 characters (the no-subject text when absent)
        std::string sender; // decoded From, first 35 characters
        std::string date; // Date as stored, first 16 characters
    };

    static constexpr std::size_t SUBJECT_CHARS = 60;
    static constexpr std::size_t SENDER_CHARS = 35;
    static constexpr std::size_t DATE_CHARS = 16;

    // `no_subject` is shown for a message without a Subject header.
    explicit MailList(std::string no_subject);

    // Full load: the "*.eml" files directly in the folder, newest first (Date header, else file time).
    // Nothing, or a folder that does not exist, means the account has no folder: the list is empty.
    // Clears the selection.
    void load(const std::optional<std::filesystem::path>& folder);

    bool has_folder() const { return _has_folder; }
    std::size_t size() const { return _files.size(); }
    std::filesystem::path path(std::size_t index) const;
    const std::string& file_name(std::size_t index) const;
    // Microseconds since the epoch by which the list is sorted.
    std::int64_t sort_key(std::size_t index) const;

    // The row of a message as of the last full load.
    const Row& row(std::size_t index) const;

    // The indices of the messages to list, in list order, for a search term (empty: every message).
    // A message matches when the term is in its lower-cased shown subject or sender.
    std::vector<std::size_t> filter(std::string_view term) const;

    // The term of the search field: empty when the field shows the placeholder, else trimmed and lower-cased.
    static std::string search_term(std::string_view field_text, std::string_view placeholder);

    std::optional<std::size_t> selected() const { return _selected; }
    // Makes the message the selected one; false (nothing changed) for an index outside the list.
    bool select(std::size_t index);

    // Deletes the message's file and logs it. On success the list is loaded again and nothing is returned;
    // on failure the list stays and the failure's text is returned. An index outside the list does nothing.
    std::optional<std::string> remove(std::size_t index);

private:
    struct Stamp
    {
        std::uintmax_t size = 0;
        std::int64_t mtime_ns = 0;
        bool operator==(const Stamp&) const = default;
    };
    struct Entry
    {
        std::string name;
        Stamp stamp;
        std::int64_t key = 0;
        Row row;
        std::string subject_lower;
        std::string sender_lower;
    };

    void _read(Entry& entry) const;
    std::optional<Stamp> _stamp_of(const std::string& name) const;

    std::string _no_subject;
    bool _has_folder = false;
    std::filesystem::path _folder;
    std::vector<Entry> _files;
    std::optional<std::size_t> _selected;
};

} // namespace velloran
