#pragma once

#include "core/settings/config.h"

#include <string>
#include <string_view>
#include <vector>

// Mail account records (entries of "email_accounts") and the two checks the account dialog runs.
namespace velloran::mail_account {

inline constexpr int IMAP_PORT = 993;
inline constexpr int POP3_PORT = 995;

// True when the record's protocol is "imap" (or absent); every other value means POP3.
bool is_imap(const Settings& record);

// The record's text field, or fallback when it is absent or not text.
std::string text_field(const Settings& record, const char* key, const std::string& fallback = {});

// The record's check box: backup_enabled, true when it is absent or not a boolean.
bool backup_enabled(const Settings& record);

// The record's port: the number stored, else the protocol's default. Throws std::runtime_error for a
// value that is not a whole number.
int port(const Settings& record, int default_port);

// The dialog's port text as a number: surrounding white space allowed; 993 for anything else.
int port_from_text(std::string_view text);

// The port text after a protocol switch: IMAP turns "110" and "995" into "993", POP3 turns "143" and
// "993" into "995"; every other text stays.
std::string port_text_after_switch(const std::string& text, bool imap);

// Folder names by LIST "" "*" after LOGIN. Throws std::runtime_error with the failure's text.
std::vector<std::string> fetch_folders(
    const std::string& host, int port, const std::string& user, const std::string& password);

// A login test by the protocol: IMAP LOGIN + LOGOUT, POP3 USER + PASS + QUIT. Throws on failure.
void test_connection(
    bool imap, const std::string& host, int port, const std::string& user, const std::string& password);

} // namespace velloran::mail_account
