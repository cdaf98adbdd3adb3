/*
 * Builds the texts of an alert from a Report and the activity log: the last run's ERR lines, a
 * localized title, a JSON body for the webhook and a complete mail message. run_report,
 * missed_report and test_report fill only the fields their event uses. title, counts, json_body
 * and mail_message then read that Report, and each calls host_name anew. Nothing is sent here, and
 * only err_lines_of_last_run reads the log.
 */
#include "core/alerts/alert_report.h"

#include "core/common/constants.h"
#include "core/common/text_util.h"
#include "core/i18n/i18n.h"
#include "core/log/logger.h"

#include <nlohmann/json.hpp>
#include <sodium.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace velloran::alerts {

namespace {

// An entry starts with "[" followed by 19 characters that logger::parse_timestamp accepts; any
// other line continues the entry above it. The length test keeps substr inside the line.
bool is_entry(const std::string& line)
{
    return line.size() > 22 && line[0] == '[' && logger::parse_timestamp(std::string_view(line).substr(1, 19));
}

std::string base64(std::string_view bytes)
{
    // sodium_base64_ENCODED_LEN counts the terminating NUL as well, so the buffer is one byte
    // longer than the text. Every 3 input bytes give 4 characters, so 45 bytes give 60.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
        sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1); // the terminating NUL
    return out;
}

// RFC 5322 date; English names whatever the process locale is.
std::string mail_date(std::time_t when)
{
    static constexpr std::array<const char*, 7> DAYS { "Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat" };
    static constexpr std::array<const char*, 12> MONTHS { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep",
        "Oct", "Nov", "Dec" };
    std::tm local {};
    localtime_r(&when, &local);
    // tm_gmtoff is in seconds east of UTC. In minutes, -18000 becomes -300, printed as "-0500",
    // and 19800 becomes 330, printed as "+0530".
    const long offset = local.tm_gmtoff / 60;
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", DAYS[local.tm_wday], local.tm_mday,
        MONTHS[local.tm_mon], local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec, offset < 0 ? '-' : '+',
        std::labs(offset) / 60, std::labs(offset) % 60);
    return text;
}

// RFC 2047 encoded words of at most 45 bytes of text each (75 characters encoded), cut between characters.
std::string encoded_words(std::string_view text)
{
    std::string out;
    while (!text.empty()) {
        std::size_t cut = std::min<std::size_t>(45, text.size());
        // Moves the cut back off UTF-8 continuation bytes (10xxxxxx) so no character is split. For
        // a two-byte character at bytes 44 and 45, cut goes from 45 to 44, and that character
        // opens the next word.
        while (cut < text.size() && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
            --cut;
        // Each word after the first goes on a folded header line: CR LF, then a blank.
        out += (out.empty() ? "" : "\r\n ") + std::string("=?UTF-8?B?") + base64(text.substr(0, cut)) + "?=";
        text.remove_prefix(cut);
    }
    return out;
}

std::string event_name(Event event)
{
    switch (event) {
    case Event::run_errors:
        return "run_errors";
    case Event::missed_run:
        return "missed_run";
    case Event::test:
        break;
    }
    return "test";
}

} // namespace

std::vector<std::string> err_lines_of_last_run()
{
    const std::vector<std::string> lines = logger::read_last(500);
    std::size_t from = 0;
    // Walks back from the newest of the last 500 lines to the newest START entry. Without one,
    // from stays 0 and every line read is considered.
    for (std::size_t i = lines.size(); i-- > 0;)
        if (is_entry(lines[i]) && lines[i].find("] [START] ") != std::string::npos) {
            from = i + 1;
            break;
        }
    std::vector<std::string> out;
    bool in_err = false;
    for (std::size_t i = from; i < lines.size() && out.size() < MAX_ERR_LINES; ++i) {
        std::string line = lines[i];
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        // Only entry lines switch in_err. The continuation lines of an ERR message are kept, and
        // those of other entries are dropped.
        if (is_entry(line))
            in_err = line.find("] [ERR] ") != std::string::npos;
        if (!in_err)
            continue;
        // A cut at a byte count may split a character, so the cut text goes through
        // text::valid_utf8.
        if (line.size() > MAX_LINE_BYTES)
            line = text::valid_utf8(line.substr(0, MAX_LINE_BYTES));
        out.push_back(std::move(line));
    }
    return out;
}

Report run_report(int ok, int skipped, int errors, std::time_t now)
{
    Report report;
    report.event = Event::run_errors;
    report.ok = ok;
    report.skipped = skipped;
    report.errors = errors;
    report.err_lines = err_lines_of_last_run();
    report.when = now;
    return report;
}

Report missed_report(std::time_t missed, std::time_t now)
{
    Report report;
    report.event = Event::missed_run;
    report.missed = missed;
    report.when = now;
    return report;
}

Report test_report(std::time_t now)
{
    // event keeps its default, Event::test, and all counts stay zero.
    Report report;
    report.when = now;
    return report;
}

std::string host_name()
{
    char name[HOST_NAME_MAX + 1] = {};
    // Passing one byte less than the zeroed buffer keeps a final NUL even for a name that fills
    // it. A failing call or an empty name gives "localhost".
    if (::gethostname(name, sizeof name - 1) != 0 || !*name)
        return "localhost";
    return text::valid_utf8(name);
}

std::string title(const Report& report)
{
    switch (report.event) {
    case Event::run_errors:
        return i18n::t("alerts.title_errors", { { "host", host_name() }, { "err", report.errors } });
    case Event::missed_run:
        return i18n::t("alerts.title_missed",
            { { "host", host_name() }, { "when", text::format_local(report.missed, "%Y-%m-%d %H:%M") } });
    // Event::test, and any value the switch does not match, reaches the test title below.
    case Event::test:
        break;
    }
    return i18n::t("alerts.title_test", { { "host", host_name() } });
}

std::string counts(const Report& report)
{
    return "OK:" + std::to_string(report.ok) + " SKIP:" + std::to_string(report.skipped)
        + " ERR:" + std::to_string(report.errors);
}

std::string json_body(const Report& report)
{
    // ordered_json keeps the keys in the order written here instead of sorting them.
    nlohmann::ordered_json body = {
        { "program", APP_NAME },
        { "version", APP_VERSION },
        { "host", host_name() },
        { "event", event_name(report.event) },
        { "title", title(report) },
        { "time", logger::format_timestamp(report.when) },
    };
    if (report.event == Event::missed_run)
        body["missed"] = text::format_local(report.missed, "%Y-%m-%d %H:%M");
    if (report.event == Event::run_errors) {
        body["summary"] = counts(report);
        body["ok"] = report.ok;
        body["skipped"] = report.skipped;
        body["errors"] = report.errors;
        body["err_lines"] = report.err_lines;
    }
    // With error_handler_t::replace, invalid UTF-8 in any string is replaced instead of making
    // dump throw.
    return body.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string mail_message(const Report& report, const std::string& from, const std::vector<std::string>& to)
{
    std::string body = title(report) + "\n";
    if (report.event == Event::run_errors) {
        body += "\n" + counts(report) + "\n\n";
        for (const std::string& line : report.err_lines)
            body += line + "\n";
    }
    body += "\n-- \n" + std::string(APP_NAME) + " " + APP_VERSION + ", " + host_name() + "\n";

    std::string to_line;
    for (const std::string& address : to)
        to_line += (to_line.empty() ? "" : ", ") + address;
    unsigned char random[12];
    // A failure here throws; send catches it and records it as the mail channel's error.
    if (sodium_init() < 0)
        throw std::runtime_error("libsodium could not start");
    randombytes_buf(random, sizeof random);
    std::string id;
    for (unsigned char byte : random)
        id += "0123456789abcdef"[byte >> 4], id += "0123456789abcdef"[byte & 15];

    // The headers end with an empty line. The body follows in Base64, so its UTF-8 text needs no
    // further escaping.
    std::string message = "From: " + from + "\r\nTo: " + to_line + "\r\nSubject: " + encoded_words(title(report))
        + "\r\nDate: " + mail_date(report.when) + "\r\nMessage-ID: <" + id + ".velloran@" + host_name()
        + ">\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n"
          "Content-Transfer-Encoding: base64\r\n\r\n";
    const std::string encoded = base64(body);
    // Each Base64 body line holds at most 76 characters and ends with CR LF.
    for (std::size_t at = 0; at < encoded.size(); at += 76)
        message += encoded.substr(at, 76) + "\r\n";
    return message;
}

} // namespace velloran::alerts
