/*
 * Stores each downloaded message as one ".eml" file in a per-account folder below the backup
 * target, named from its Message-ID header or, without one, the server's number. write_message
 * creates a locked temporary file beside the final name, writes and flushes the bytes, and returns
 * a WrittenMessage whose commit renames it without replacing an existing entry; dropping it
 * unlinks the temporary file. remove_leftovers deletes temporary files that no process holds a
 * lock on, so the flock taken in write_message is what keeps another run's cleanup off a file
 * still being written. has_message and known_file_name let callers skip messages that are already
 * stored.
 */
#include "core/mail/mail_store.h"

#include "core/common/fs_util.h"
#include "core/common/text_util.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace velloran::mail_store {

namespace {

namespace fs = std::filesystem;

// fs_util::create_temp_beside's names: this prefix and six letters or digits (mkstemp).
constexpr std::string_view TEMP_PREFIX = ".velloran-tmp-";

// Only the prefix plus exactly six ASCII letters or digits match, so ".velloran-tmp-a1B2c3" (20
// characters) qualifies and ".velloran-tmp-a1B2c3.eml" does not.
bool is_temp_name(std::string_view name)
{
    if (name.size() != TEMP_PREFIX.size() + 6 || !name.starts_with(TEMP_PREFIX))
        return false;
    return std::all_of(name.begin() + TEMP_PREFIX.size(), name.end(),
        [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

void replace_all(std::string& s, std::string_view from, std::string_view to)
{
    // Searching resumes after the inserted text, so text that was just inserted is never scanned
    // again.
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

} // namespace

std::string account_folder_name(const Settings& record)
{
    const auto user = record.find("user");
    std::string name = user != record.end() && user->is_string() ? user->get<std::string>() : "unknown";
    replace_all(name, "@", "_at_");
    for (char& c : name) {
        if (c == '.' || c == ':' || c == '/' || c == '\\' || c == '\0')
            c = '_';
    }
    // An empty "user" string would otherwise name the store folder itself.
    return name.empty() ? "unknown" : name;
}

fs::path store_dir(const Settings& settings)
{
    const auto text = [&](const char* key, const char* fallback) {
        const auto it = settings.find(key);
        return it != settings.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
    };
    // A missing or non-string "target" gives an empty path, so the result is the relative
    // "email_backups" (or the configured subdir).
    return fs::path(text("target", "")) / text("email_target_subdir", "email_backups");
}

fs::path account_dir(const Settings& settings, const Settings& record)
{
    return store_dir(settings) / account_folder_name(record);
}

// Scans header lines only as far as the first empty line. The colon must sit at index 10, the
// length of "message-id", so "Message-ID :" or "Message-IDs:" never match. Lines starting with a
// space or tab are continuations and cannot begin a header.
std::string message_id(std::string_view message)
{
    std::size_t pos = 0;
    while (pos < message.size()) {
        std::size_t eol = message.find('\n', pos);
        if (eol == std::string_view::npos)
            eol = message.size();
        std::string_view line = message.substr(pos, eol - pos);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty())
            return {}; // end of the header section
        const std::size_t colon = line.find(':');
        if (line[0] != ' ' && line[0] != '\t' && colon == 10 && text::starts_with_icase(line, "message-id")) {
            // start indexes the whole message, not the line, because the value may run on into
            // folded lines.
            std::size_t start = pos + colon + 1;
            while (start < message.size() && (message[start] == ' ' || message[start] == '\t'))
                ++start;
            // Continuation lines belong to the value with their line ends.
            std::size_t end = eol;
            // Example: for "Message-ID:\r\n <a@b>\r\nSubject: x", eol is the first "\n" and the
            // next byte is a space, so end moves to the "\n" after "<a@b>\r". After trimming, the
            // value is "\r\n <a@b>". Only spaces and tabs are skipped after the colon, so the
            // leading CR stays.
            while (end + 1 < message.size() && (message[end + 1] == ' ' || message[end + 1] == '\t')) {
                end = message.find('\n', end + 1);
                if (end == std::string_view::npos)
                    end = message.size();
            }
            std::string_view value = start < end ? message.substr(start, end - start) : std::string_view();
            // Only the trailing line end goes; line breaks inside a folded value stay.
            while (!value.empty() && (value.back() == '\r' || value.back() == '\n'))
                value.remove_suffix(1);
            return std::string(value);
        }
        // On a last line without "\n", eol equals the size, so pos passes the end and the loop
        // stops.
        pos = eol + 1;
    }
    return {};
}

namespace {

// The name of a message with this Message-ID value.
std::string file_name_for(std::string id, std::uint32_t number)
{
    // Strips whole runs at both ends, so "<<a@b>>" gives "a@b". An id made only of brackets
    // becomes empty and then the number.
    const std::size_t first = id.find_first_not_of("<>");
    if (first == std::string::npos) {
        id.clear();
    } else {
        id.erase(id.find_last_not_of("<>") + 1);
        id.erase(0, first);
    }
    for (char& c : id) {
        if (c == '/' || c == '\\' || c == ':' || c == ' ')
            c = '_';
    }
    if (id.empty())
        id = std::to_string(number);
    // A hidden name would not be listed, and one in the temporary-name space would be cleaned up.
    if (id[0] == '.')
        id[0] = '_';
    return id + ".eml";
}

// Accepts "a\r\n b" but not "a\n b", a lone "\r", or any NUL byte.
bool only_crlf_breaks(std::string_view value)
{
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\0')
            return false;
        if (value[i] == '\r' && (i + 1 == value.size() || value[i + 1] != '\n'))
            return false;
        if (value[i] == '\n' && (i == 0 || value[i - 1] != '\r'))
            return false;
    }
    return true;
}

} // namespace

std::string message_file_name(std::string_view message, std::uint32_t number)
{
    return file_name_for(message_id(message), number);
}

std::optional<std::string> known_file_name(std::string_view header_lines)
{
    std::string id = message_id(header_lines);
    // A bracket-only id would make message_file_name fall back to the number, so it is refused
    // just like a missing one.
    if (id.find_first_not_of("<>") == std::string::npos || !only_crlf_breaks(id))
        return std::nullopt;
    return file_name_for(std::move(id), 0);
}

bool has_message(const fs::path& account_dir, const std::string& file_name)
{
    struct stat st
    {
    };
    // lstat does not follow links, so any entry, including a dangling symlink, counts as present.
    return ::lstat((account_dir / file_name).c_str(), &st) == 0;
}

WrittenMessage::WrittenMessage(fs_util::Fd fd, fs::path temp, fs::path final_path)
    : _fd(std::move(fd))
    , _temp(std::move(temp))
    , _final(std::move(final_path))
{ }

// Emptying the source's _temp leaves only the new object's destructor to unlink the file.
WrittenMessage::WrittenMessage(WrittenMessage&& other) noexcept
    : _fd(std::move(other._fd))
    , _temp(std::exchange(other._temp, {}))
    , _final(std::move(other._final))
{ }

WrittenMessage::~WrittenMessage()
{
    // A non-empty _temp means the message was neither committed nor moved from.
    if (!_temp.empty())
        ::unlink(_temp.c_str());
}

Put WrittenMessage::commit()
{
    // Clearing _temp before the rename keeps the destructor from unlinking that name later,
    // whatever the rename does. On failure, the catch below unlinks it.
    const fs::path temp = std::exchange(_temp, {});
    try {
        fs_util::rename_no_replace(temp, _final);
    } catch (const std::system_error& e) {
        ::unlink(temp.c_str());
        if (e.code().value() == EEXIST)
            return Put::present; // an overlapping run stored it meanwhile
        // Any other failure is rethrown after the temporary file is gone, so nothing is left
        // behind.
        throw;
    }
    return Put::stored;
}

std::optional<WrittenMessage> write_message(
    const fs::path& account_dir, const std::string& file_name, std::string_view bytes)
{
    // A NUL would cut the C path string short and store the file under a different name.
    if (file_name.find('\0') != std::string::npos)
        throw std::runtime_error("cannot store a message whose name holds a NUL byte");
    fs::path final_path = account_dir / file_name;
    struct stat st
    {
    };
    // errno is read only after lstat fails. ENOENT means the name is free; any other error, such
    // as an unreadable folder, throws.
    if (::lstat(final_path.c_str(), &st) == 0)
        return std::nullopt;
    if (errno != ENOENT)
        fs_util::throw_errno("cannot store", final_path);

    // The lock tells remove_leftovers of another run that the file is still being written. That run may
    // remove the file between its creation and our lock: then it has no name any more, and we retry.
    for (int attempt = 0;; ++attempt) {
        auto [fd, temp] = fs_util::create_temp_beside(final_path);
        // After locking, a link count of 0 means another run's remove_leftovers unlinked the file
        // first, so a fresh one is made. Attempts 0 to 2 may retry; attempt 3 goes on regardless.
        if (::flock(fd.get(), LOCK_EX) == 0 && ::fstat(fd.get(), &st) == 0 && st.st_nlink == 0 && attempt < 3)
            continue;
        // Building the owner before writing means a throw from write_all or fsync unlinks the
        // temporary file through the destructor.
        WrittenMessage written(std::move(fd), std::move(temp), std::move(final_path));
        fs_util::write_all(written._fd.get(), bytes.data(), bytes.size(), written._final);
        // Flushing here means commit only ever renames bytes that are already on disk.
        if (::fsync(written._fd.get()) != 0)
            fs_util::throw_errno("cannot flush", written._final);
        return written;
    }
}

Put put_message(const fs::path& account_dir, const std::string& file_name, std::string_view bytes)
{
    std::optional<WrittenMessage> written = write_message(account_dir, file_name, bytes);
    // No WrittenMessage means an entry of that name already existed, so nothing was written.
    return written ? written->commit() : Put::present;
}

void remove_leftovers(const fs::path& account_dir)
{
    std::error_code ec;
    // The error_code form makes a missing or unreadable folder end the loop quietly instead of
    // throwing.
    for (fs::directory_iterator it(account_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!is_temp_name(name))
            continue;
        // O_NOFOLLOW leaves a symlink with a temporary name unopened. LOCK_NB fails at once on a
        // file a running write_message holds locked, so that file is kept.
        fs_util::Fd fd(::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0)
            ::unlink(it->path().c_str());
    }
}

} // namespace velloran::mail_store
