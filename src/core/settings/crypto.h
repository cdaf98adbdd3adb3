#pragma once

#include <filesystem>
#include <string>

// Protection of stored passwords for the current user on this machine: libsodium secretbox under a key
// derived from a per-user key file, /etc/machine-id and the user id. A value protected by another user or
// on another machine cannot be read back.
namespace velloran::crypto {

// The key file's folder: $VELLORAN_KEY_DIR when set, else $XDG_CONFIG_HOME/velloran-keys
// (default ~/.config/velloran-keys). Kept apart from the data folder, so a copied settings folder
// carries no key.
std::filesystem::path key_dir();

// Base64 (standard, padded) of nonce + ciphertext; empty in gives empty out. Creates the key file
// on first use. Throws std::runtime_error when no key can be had or protection fails.
std::string encrypt_str(const std::string& plain);

// The plain text, or empty text for empty input and for any failure (not Base64, another key,
// damaged, not UTF-8). Never throws, never creates a key.
std::string decrypt_str(const std::string& stored);

} // namespace velloran::crypto
