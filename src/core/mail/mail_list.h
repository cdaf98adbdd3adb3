#pragma once

#include "core/common/cancel.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velloran {

// The stored messages of one account folder for the mail browser: newest first, the cut texts of each
// row, the search, the selection and deleting. The fields of every file are kept in memory, keyed by its
// name, size and modification time, also for folders loaded before: a full load reads only new and
// changed files, and a search or a click reads none. A full load comes in two halves so that the reading can run on a
// worker: `load_job` and `take` on the list's thread, `LoadJob::run` on any.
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

    // What was read of one file; never changed once read, so loads share it.
    struct Entry;

    // What a full load found: the folder (nothing when the account has none) and its files in list order.
    struct Loaded
    {
        std::optional<std::filesystem::path> folder;
        std::vector<std::shared_ptr<const Entry>> files;
    };

    // The reading half of a full load. It holds its own copies, so the list may change or go while it runs.
    class LoadJob
    {
    public:
        // Lists and reads the folder; nothing when `cancel` is set before it is through.
        std::optional<Loaded> run(const CancelFlag& cancel = {}) const;

    private:
        friend class MailList;
        std::optional<std::filesystem::path> _folder;
        std::string _no_subject;
        std::vector<std::shared_ptr<const Entry>> _known; // the files of the folder read before
    };

    // `no_subject` is shown for a message without a Subject header.
    explicit MailList(std::string no_subject);

    // Full load on the calling thread: `take(*load_job(folder).run())`.
    void load(const std::optional<std::filesystem::path>& folder);
    // The job of a full load: the "*.eml" files directly in the folder, newest first (Date header, else file
    // time). Nothing, or a folder that does not exist, means the account has no folder: the list is empty.
    // Files this list read before in that folder are reused when they are unchanged.
    LoadJob load_job(const std::optional<std::filesystem::path>& folder) const;
    // Puts a load's result in place and clears the selection.
    void take(Loaded loaded);

    bool has_folder() const { return _folder.has_value(); }
    const std::optional<std::filesystem::path>& folder() const { return _folder; }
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

    // Deletes the message's file and logs it. On success the message leaves the list, the selection is
    // cleared and nothing is returned (the folder is not read again: that is the caller's full load); on
    // failure the list stays and the failure's text is returned. An index outside the list does nothing.
    std::optional<std::string> remove(std::size_t index);

private:
    std::string _no_subject;
    std::optional<std::filesystem::path> _folder;
    std::vector<std::shared_ptr<const Entry>> _files;
    // What was read of the other folders loaded before, for when one of them is loaded again.
    std::map<std::filesystem::path, std::vector<std::shared_ptr<const Entry>>> _other_folders;
    std::optional<std::size_t> _selected;
};

} // namespace velloran
