/*
 * Encrypts and decrypts stored settings passwords with libsodium secretbox. A random key file is
 * read from a private folder, or created there on the first encryption. derive mixes that key with
 * the machine id and the user id to give the key actually used. encrypt_str emits Base64 of a
 * fresh nonce followed by the sealed text. decrypt_str reverses this and returns empty text on any
 * failure instead of throwing. Two processes creating the key at once are handled by linking a
 * complete temporary file into place.
 */
#include "core/settings/crypto.h"

#include "core/common/text_util.h"

#include <sodium.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace velloran::crypto {

namespace {

using Key = std::array<unsigned char, crypto_secretbox_KEYBYTES>;

const char* const KEY_FILE_NAME = "settings.key";

// Every failure goes through here, so callers of encrypt_str see one runtime_error with a common
// prefix, plus the strerror text when err is set.
[[noreturn]] void fail(const std::string& what, int err = 0)
{
    std::string text = "password protection failed: " + what;
    if (err)
        text += ": " + std::string(std::strerror(err));
    throw std::runtime_error(text);
}

void init_sodium()
{
    // sodium_init returns 1 when libsodium is already started, so only a negative result is an
    // error; calling it before each encryption is allowed.
    if (sodium_init() < 0)
        fail("libsodium cannot start");
}

std::string env(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Binds the key to this machine; the host name stands in where no machine id exists.
std::string machine_id()
{
    // The first non-blank line of the first readable file wins, trimmed. A change to it, or to the
    // host name when neither file exists, changes the derived key and makes stored values
    // unreadable.
    for (const char* file : { "/etc/machine-id", "/var/lib/dbus/machine-id" }) {
        std::ifstream in(file);
        std::string id;
        if (in && std::getline(in, id) && !text::trim(id).empty())
            return std::string(text::trim(id));
    }
    // The buffer is zeroed and one byte is withheld from gethostname, so the name always ends with
    // a terminator.
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) == 0)
        return host;
    return {};
}

// Owns one descriptor and closes it when it leaves scope; copying is deleted, so the descriptor is
// closed only once. A negative value holds nothing.
class Fd
{
public:
    explicit Fd(int fd)
        : _fd(fd)
    { }
    ~Fd()
    {
        if (_fd >= 0)
            ::close(_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return _fd; }

private:
    int _fd;
};

// The key file's 32 bytes; nothing when the file is missing, not ours, not a plain file or damaged.
std::optional<Key> read_key_file(const std::filesystem::path& file)
{
    // O_NOFOLLOW makes opening fail when the final name is a symbolic link. The checks below run
    // on the opened descriptor, so they describe the file that is actually read.
    Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st
    {
    };
    // The file must be a regular file owned by the effective user and exactly one key long; any
    // other size, such as a truncated write, reads as no key.
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()
        || st.st_size != static_cast<off_t>(sizeof(Key)))
        return std::nullopt;
    Key key {};
    if (::read(fd.get(), key.data(), key.size()) != static_cast<ssize_t>(key.size()))
        return std::nullopt;
    return key;
}

void ensure_private_dir(const std::filesystem::path& dir)
{
    std::error_code ec;
    // Errors from creating the parent folders are ignored here, because mkdir below reports a real
    // failure. An existing folder is accepted but then checked.
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        fail("cannot create " + dir.string(), errno);
    struct stat st
    {
    };
    // lstat is used instead of stat, so a symbolic link in place of the folder fails the directory
    // test.
    if (::lstat(dir.c_str(), &st) != 0)
        fail("cannot read " + dir.string(), errno);
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        fail(dir.string() + " is not a folder of this user");
    // Every group and other permission bit is removed; for example, 0755 becomes 0700.
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
        fail("cannot restrict " + dir.string(), errno);
}

// Writes a new key beside the final name and links it into place, so a reader never sees half a key
// and two processes starting at once end up with the same key.
Key create_key_file(const std::filesystem::path& dir, const std::filesystem::path& file)
{
    ensure_private_dir(dir);
    Key key {};
    // The new key is random bytes from libsodium. It reaches the final name only through the
    // temporary file below.
    randombytes_buf(key.data(), key.size());
    std::string tmp = (dir / "settings.key.tmp-XXXXXX").string();
    {
        // The inner scope closes the descriptor before the file is linked.
        Fd fd(::mkstemp(tmp.data()));
        if (fd.get() < 0)
            fail("cannot create a key file in " + dir.string(), errno);
        // A partial write or a failed fsync removes the temporary file; errno is saved first
        // because unlink may change it.
        if (::write(fd.get(), key.data(), key.size()) != static_cast<ssize_t>(key.size()) || ::fsync(fd.get()) != 0) {
            const int err = errno;
            ::unlink(tmp.c_str());
            fail("cannot write " + tmp, err);
        }
    }
    // Unlike rename, link fails with EEXIST when the name already exists, so the first process to
    // link wins. The temporary name is dropped afterwards.
    if (::link(tmp.c_str(), file.c_str()) == 0) {
        ::unlink(tmp.c_str());
        return key;
    }
    // Another process got there first. Its key is used when readable, so both processes encrypt
    // with the same key.
    if (errno == EEXIST) {
        if (auto existing = read_key_file(file)) {
            ::unlink(tmp.c_str());
            return *existing;
        }
        // A damaged key protects nothing readable any more: replace it.
        if (::rename(tmp.c_str(), file.c_str()) == 0)
            return key;
    }
    // errno still holds the error from link or rename here.
    const int err = errno;
    ::unlink(tmp.c_str());
    fail("cannot store the key file " + file.string(), err);
}

// The secretbox key: the file key mixed with the machine id and the user id.
Key derive(const Key& file_key)
{
    // The binding text holds the machine id and the real user id, so the same key file yields a
    // different key on another machine or for another user.
    const std::string binding = "velloran settings\n" + machine_id() + "\n" + std::to_string(::getuid());
    Key key {};
    // crypto_generichash, keyed with the file key, produces exactly one key's length of output.
    crypto_generichash(key.data(), key.size(), reinterpret_cast<const unsigned char*>(binding.data()), binding.size(),
        file_key.data(), file_key.size());
    return key;
}

} // namespace

std::filesystem::path key_dir()
{
    // Any non-empty VELLORAN_KEY_DIR wins. A relative or unset XDG_CONFIG_HOME falls back to
    // HOME/.config.
    if (const std::string dir = env("VELLORAN_KEY_DIR"); !dir.empty())
        return dir;
    std::filesystem::path base = env("XDG_CONFIG_HOME");
    if (base.empty() || base.is_relative())
        base = std::filesystem::path(env("HOME")) / ".config";
    return base / "velloran-keys";
}

std::string encrypt_str(const std::string& plain)
{
    // Empty text never needs a key, so an empty password never causes a key file to be created.
    if (plain.empty())
        return {};
    init_sodium();
    const std::filesystem::path dir = key_dir();
    const std::filesystem::path file = dir / KEY_FILE_NAME;
    std::optional<Key> file_key = read_key_file(file);
    // A key file is created only when reading fails, which includes a damaged file;
    // create_key_file then decides whether to keep the file or replace it.
    if (!file_key)
        file_key = create_key_file(dir, file);
    const Key key = derive(*file_key);

    // The layout is the nonce, then the MAC, then ciphertext as long as the plain text, so a
    // 10-byte password gives nonce size + MAC size + 10 bytes.
    std::string blob(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
    auto* out = reinterpret_cast<unsigned char*>(blob.data());
    // A fresh random nonce is drawn on each call, so saving the same password twice gives
    // different text.
    randombytes_buf(out, crypto_secretbox_NONCEBYTES);
    if (crypto_secretbox_easy(out + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(plain.data()),
            plain.size(), out, key.data())
        != 0)
        fail("encryption refused");

    // The encoded length counts the terminating NUL, so the string is shrunk to the actual text
    // afterwards.
    std::string b64(sodium_base64_ENCODED_LEN(blob.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(b64.data(), b64.size(), out, blob.size(), sodium_base64_VARIANT_ORIGINAL);
    b64.resize(std::strlen(b64.c_str()));
    return b64;
}

std::string decrypt_str(const std::string& stored)
{
    // Unlike encrypt_str, a failed sodium_init gives empty text instead of an exception.
    if (stored.empty() || sodium_init() < 0)
        return {};
    // Characters outside the Base64 alphabet (line breaks, spaces) are skipped.
    std::string b64;
    for (char c : stored)
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=')
            b64 += c;
    // Decoding never yields more bytes than there are Base64 characters, so b64.size() is enough
    // room.
    std::string blob(b64.size(), '\0');
    std::size_t blob_len = 0;
    // Data shorter than a nonce plus a MAC cannot hold a sealed value, so it is rejected before
    // any key is read.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(blob.data()), blob.size(), b64.data(), b64.size(), nullptr,
            &blob_len, nullptr, sodium_base64_VARIANT_ORIGINAL)
            != 0
        || blob_len < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
        return {};
    // The key file is only read here; without it, no value can be decrypted.
    const std::optional<Key> file_key = read_key_file(key_dir() / KEY_FILE_NAME);
    if (!file_key)
        return {};
    const Key key = derive(*file_key);
    const auto* in = reinterpret_cast<const unsigned char*>(blob.data());
    const std::size_t cipher_len = blob_len - crypto_secretbox_NONCEBYTES;
    // The plain text is the ciphertext minus its MAC. blob_len was checked above, so this
    // subtraction cannot underflow.
    std::string plain(cipher_len - crypto_secretbox_MACBYTES, '\0');
    // open_easy checks the MAC before it writes any output, so a wrong key or damaged data fails
    // here. The UTF-8 check keeps the result storable as JSON text, which the dump in save
    // requires.
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), in + crypto_secretbox_NONCEBYTES,
            cipher_len, in, key.data())
            != 0
        || !text::is_valid_utf8(plain))
        return {};
    return plain;
}

} // namespace velloran::crypto
