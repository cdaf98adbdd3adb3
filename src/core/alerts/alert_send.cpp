/*
 * Delivers an alert Report over the channels switched on in settings: mail over SMTP and a POST to
 * an HTTPS webhook, both through libcurl easy handles. start_curl gives each handle the shared
 * timeouts and certificate checks. send_mail and post_webhook read their own settings and reject
 * unusable values before any connection. Each returns an error text, or an empty string on
 * success. send walks the channel table, turns exceptions into error texts and logs every result.
 */
#include "core/alerts/alert_send.h"

#include "core/common/constants.h"
#include "core/common/text_util.h"
#include "core/log/logger.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace velloran::alerts {

namespace {

// In milliseconds: 20 s to connect, 60 s for the whole transfer.
constexpr long CONNECT_TIMEOUT_MS = 20'000;
constexpr long TOTAL_TIMEOUT_MS = 60'000;

struct CurlDeleter
{
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListDeleter
{
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Curl = std::unique_ptr<CURL, CurlDeleter>;
using List = std::unique_ptr<curl_slist, ListDeleter>;

Curl start_curl()
{
    // curl_global_init is not thread-safe, so call_once runs it a single time for the process,
    // before the first handle on any thread.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    Curl curl(curl_easy_init());
    if (!curl)
        return curl;
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L); // runs on a worker thread
    curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT_MS, CONNECT_TIMEOUT_MS);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, TOTAL_TIMEOUT_MS);
    // Both the peer certificate and the host name are checked; TLS 1.2 is the lowest version
    // accepted.
    curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl.get(), CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    // A non-empty SSL_CERT_FILE replaces libcurl's default CA bundle.
    if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca)
        curl_easy_setopt(curl.get(), CURLOPT_CAINFO, ca);
    return curl;
}

std::string failure(CURLcode code, const char* detail)
{
    // Uses libcurl's detailed error buffer when it holds text, otherwise the generic text for the
    // code.
    return *detail ? std::string(detail) : std::string(curl_easy_strerror(code));
}

// A host name or address literal: nothing that could change what the URL names.
bool plain_host(const std::string& host)
{
    // Letters, digits, dots and hyphens cover names, and colons and brackets cover IPv6 literals.
    // Characters such as "/", "@" or "?" would change what the URL built from it names.
    return !host.empty() && std::all_of(host.begin(), host.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
    });
}

// An address for the envelope and the header: one "@", no blanks, brackets, commas or line breaks.
bool plain_address(const std::string& address)
{
    // Refuses "a@b@c", "@x" and "x@", and any character that could close the angle brackets or add
    // another recipient or header.
    return std::count(address.begin(), address.end(), '@') == 1 && address.front() != '@' && address.back() != '@'
        && address.find_first_of(" \t\r\n<>,;\"()") == std::string::npos;
}

std::vector<std::string> recipients(const std::string& list)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= list.size()) {
        // Splits at commas and semicolons, so "a@x; b@y," gives "a@x" and "b@y", and the empty
        // piece at the end is dropped. The last piece ends at list.size(); start then passes the
        // end and the loop stops. An empty list gives no addresses.
        const std::size_t end = std::min(list.find_first_of(",;", start), list.size());
        const std::string_view one = text::trim(std::string_view(list).substr(start, end - start));
        if (!one.empty())
            out.emplace_back(one);
        start = end + 1;
    }
    return out;
}

struct Upload
{
    std::string data;
    std::size_t at = 0;
};

std::size_t read_upload(char* buffer, std::size_t size, std::size_t count, void* user)
{
    auto* upload = static_cast<Upload*>(user);
    // libcurl asks for up to size * count bytes. The copy resumes at at, and returning 0 once all
    // is sent ends the upload.
    const std::size_t n = std::min(size * count, upload->data.size() - upload->at);
    std::memcpy(buffer, upload->data.data() + upload->at, n);
    upload->at += n;
    return n;
}

std::size_t discard(char*, std::size_t size, std::size_t count, void*)
{
    // Claims every byte as handled, so the webhook's answer is dropped instead of going to
    // libcurl's default output.
    return size * count;
}

} // namespace

std::string send_mail(const Settings& settings, const Report& report)
{
    const std::string host = config::setting_text(settings, "alert_smtp_host", "");
    const int port = config::setting_int(settings, "alert_smtp_port", 465);
    const std::string security = config::setting_text(settings, "alert_smtp_security", "tls");
    const std::string user = config::setting_text(settings, "alert_smtp_user", "");
    const std::string password = config::setting_text(settings, "alert_smtp_password", "");
    const std::vector<std::string> to = recipients(config::setting_text(settings, "alert_email_to", ""));
    if (!plain_host(host))
        return "No usable SMTP server name";
    if (port < 1 || port > 65535)
        return "The SMTP port must lie between 1 and 65535";
    if (to.empty() || !std::all_of(to.begin(), to.end(), plain_address))
        return "No usable recipient address";
    // Servers commonly accept only their account's own address as the sender.
    const std::string from = plain_address(user) ? user : to.front();

    Curl curl = start_curl();
    if (!curl)
        return "Could not start the mail transfer";
    // "starttls" connects in plain SMTP and then upgrades; any other value, including the default
    // "tls", uses implicit TLS.
    const std::string url = (security == "starttls" ? "smtp://" : "smtps://") + host + ":" + std::to_string(port);
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    // STARTTLS is required, never optional: no password or mail goes out in the clear.
    curl_easy_setopt(curl.get(), CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    // Without a user name, no login is attempted and the password is not passed on.
    if (!user.empty()) {
        curl_easy_setopt(curl.get(), CURLOPT_USERNAME, user.c_str());
        curl_easy_setopt(curl.get(), CURLOPT_PASSWORD, password.c_str());
    }
    const std::string envelope_from = "<" + from + ">";
    curl_easy_setopt(curl.get(), CURLOPT_MAIL_FROM, envelope_from.c_str());
    List rcpt;
    for (const std::string& address : to)
        rcpt.reset(curl_slist_append(rcpt.release(), ("<" + address + ">").c_str()));
    curl_easy_setopt(curl.get(), CURLOPT_MAIL_RCPT, rcpt.get());
    // libcurl reads upload, detail, url, envelope_from and rcpt during curl_easy_perform, so these
    // locals must live until it returns.
    Upload upload { mail_message(report, from, to) };
    curl_easy_setopt(curl.get(), CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_READFUNCTION, read_upload);
    curl_easy_setopt(curl.get(), CURLOPT_READDATA, &upload);
    char detail[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, detail);
    const CURLcode code = curl_easy_perform(curl.get());
    return code == CURLE_OK ? std::string() : failure(code, detail);
}

std::string post_webhook(const Settings& settings, const Report& report)
{
    const std::string url = config::setting_text(settings, "alert_webhook_url", "");
    if (!text::starts_with_icase(url, "https://") || url.find_first_of(" \t\r\n") != std::string::npos)
        return "The webhook address must be an https:// URL";
    Curl curl = start_curl();
    if (!curl)
        return "Could not start the web request";
    const std::string body = json_body(report);
    const std::string agent = std::string(APP_NAME) + "/" + APP_VERSION;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, agent.c_str());
    List headers(curl_slist_append(nullptr, "Content-Type: application/json"));
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
    // CURLOPT_POSTFIELDS does not copy the body, so body has to outlive curl_easy_perform; the
    // size is given explicitly.
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, discard);
    char detail[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, detail);
    const CURLcode code = curl_easy_perform(curl.get());
    if (code != CURLE_OK)
        return failure(code, detail);
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    // A status outside 200 to 299 fails even though the transfer worked. This includes 0, when no
    // HTTP answer was read.
    if (status < 200 || status > 299)
        return "The webhook answered with HTTP status " + std::to_string(status);
    return {};
}

Outcome send(const Settings& settings, const Report& report)
{
    struct Channel
    {
        const char* enabled_key;
        std::string (*deliver)(const Settings&, const Report&);
        const char* sent_line;
        const char* failed_line;
    };
    static constexpr Channel CHANNELS[] = {
        { "alert_email_enabled", send_mail, "Alert e-mail sent.", "Alert e-mail could not be sent: " },
        { "alert_webhook_enabled", post_webhook, "Alert posted to the webhook.", "Alert webhook failed: " },
    };
    Outcome outcome;
    for (const Channel& channel : CHANNELS) {
        if (!config::setting_bool(settings, channel.enabled_key, false))
            continue;
        std::string error;
        try {
            // Exceptions from building or sending, such as mail_message's libsodium start failure,
            // become this channel's error text. The other channel is still tried.
            error = channel.deliver(settings, report);
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (error.empty()) {
            ++outcome.sent;
            logger::try_write(channel.sent_line, "INFO");
        } else {
            logger::try_write(channel.failed_line + error, "WARN");
            outcome.failures.push_back(std::move(error));
        }
    }
    return outcome;
}

} // namespace velloran::alerts
