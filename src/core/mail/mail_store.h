#pragma once

#include "core/common/fs_util.h"
#include "core/settings/config.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The mail store: one folder per account below the backup target, one ".eml" file per message.
namespace velloran::mail_store {

// The account's folder name: its user name ("unknown" without one) with "@" -> "_at_", "." -> "_",
// ":" -> "_". Path separators and NUL bytes also become "_", and an empty name "unknown", so the folder
// always lies inside the store.
std::string account_folder_name(const Settings& record);

// target / email_target_subdir ("email_backups" when absent).
std::filesystem::path store_dir(const Settings& settings);

// store_dir / account_folder_name.
std::filesystem::path account_dir(const Settings& settings, const Settings& record);

// The value of the message's first Message-ID header (name matched without regard to case); empty
// without one. Folded lines stay in the value; the line end after it does not.
std::string message_id(std::string_view message);

// The message's file name: its Message-ID without the runs of "<" and ">" at both ends, with "/", "\",
// ":" and spaces turned into "_"; the server's number when that leaves nothing; a leading "." turned
// into "_" (never a hidden or temporary name); then ".eml".
std::string message_file_name(std::string_view message, std::uint32_t number);

// The file name message_file_name gives the whole message, from header lines the server sent without the
// body (IMAP HEADER.FIELDS (MESSAGE-ID), POP3 TOP n 0); nothing when they cannot settle it. Without a
// Message-ID the name is the server's number, but a header the server split differently might still hold
// one, so only a Message-ID settles a name; a value with a NUL byte or a line break other than CR LF
// (which servers may rewrite) does not.
std::optional<std::string> known_file_name(std::string_view header_lines);

// True when the account folder holds an entry of that name (a message stored earlier).
bool has_message(const std::filesystem::path& account_dir, const std::string& file_name);

enum class Put {
    stored, // written now
    present, // a file of that name was there already; nothing written
};

// A message written and flushed to disk under a temporary name in its account folder, locked against
// the cleanup of other runs. Dropped without commit, the temporary file is removed.
class WrittenMessage
{
public:
    WrittenMessage(WrittenMessage&& other) noexcept;
    WrittenMessage& operator=(WrittenMessage&&) = delete;
    ~WrittenMessage();

    // Moves the file to its own name, never over an existing file: present when an overlapping run
    // stored one of that name meanwhile (nothing is left behind then). Throws when the rename fails.
    Put commit();

private:
    friend std::optional<WrittenMessage> write_message(
        const std::filesystem::path&, const std::string&, std::string_view);
    WrittenMessage(fs_util::Fd fd, std::filesystem::path temp, std::filesystem::path final_path);

    fs_util::Fd _fd;
    std::filesystem::path _temp;
    std::filesystem::path _final;
};

// The first step of put_message: nothing when a file of that name is there already. Throws
// std::runtime_error when the name is refused or the write fails; nothing is left behind then.
std::optional<WrittenMessage> write_message(
    const std::filesystem::path& account_dir, const std::string& file_name, std::string_view bytes);

// Writes the message under a temporary name in the account folder and moves it to file_name once
// complete, never over an existing file. Throws std::runtime_error when the name is refused or the
// write fails; nothing is left under file_name then.
Put put_message(const std::filesystem::path& account_dir, const std::string& file_name, std::string_view bytes);

// Removes temporary files (".velloran-tmp-" and six letters or digits) that an interrupted write left
// in the account folder. Files still being written by a running download are kept.
void remove_leftovers(const std::filesystem::path& account_dir);

} // namespace velloran::mail_store
