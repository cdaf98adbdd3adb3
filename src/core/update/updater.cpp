/*
 * Checks the update server for a newer version. check_for_updates fetches a JSON manifest over
 * HTTPS with libcurl, capping its size through collect, and turns every failure into a message in
 * UpdateInfo::error. The version members are then compared with parse_version and
 * compare_versions. check_async runs the same check on a detached thread. init_curl performs
 * libcurl's global setup once per process, before any handle is made.
 */
#include "core/update/updater.h"

#include "core/common/constants.h"
#include "core/common/json_util.h"
#include "core/common/text_util.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace velloran::updater {

namespace {

void init_curl()
{
    // call_once ensures that concurrent first checks from several check_async threads run
    // curl_global_init only once.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A manifest is a few hundred bytes; the limit keeps a broken or hostile server from filling memory.
constexpr std::size_t MAX_MANIFEST_BYTES = 1 << 20;
constexpr const char* TOO_LARGE = "Update manifest too large (more than 1 MiB)";

// The write target for collect: the received text, plus a flag that tells an oversize stop apart
// from other write errors.
struct Body
{
    std::string text;
    bool too_large = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* body = static_cast<Body*>(user);
    const std::size_t n = size * count;
    // Written as a subtraction so the sum cannot overflow, since text never exceeds the limit. For
    // example, with 1,048,500 bytes stored only 76 more fit, so a 100-byte chunk is refused.
    if (n > MAX_MANIFEST_BYTES - body->text.size()) {
        // Returning fewer bytes than given makes libcurl abort with a write error; too_large tells
        // check_for_updates the reason.
        body->too_large = true;
        return 0; // ends the transfer
    }
    body->text.append(data, n);
    return n;
}

// Lexicographic over the numbers; a prefix is older.
int compare_versions(const std::vector<std::string>& a, const std::vector<std::string>& b)
{
    // Digit strings carry no leading zeros, so the longer one is the larger number. Equal lengths
    // compare as text: "10" beats "9" by length, and "12" is less than "13" by text.
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (a[i].size() != b[i].size())
            return a[i].size() < b[i].size() ? -1 : 1;
        if (const int c = a[i].compare(b[i]); c != 0)
            return c < 0 ? -1 : 1;
    }
    // When all shared positions are equal, the shorter list is older, so "1.2" is older than
    // "1.2.0".
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

std::string failure_text(CURLcode code, const char* detail, double timeout_seconds)
{
    // Text in the libcurl error buffer is preferred; otherwise the generic text for the code is
    // used.
    const std::string why = detail && *detail ? detail : curl_easy_strerror(code);
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT: {
        char seconds[32];
        // %g prints the timeout without trailing zeros, for example 8 as "8" and 2.5 as "2.5".
        std::snprintf(seconds, sizeof seconds, "%g", timeout_seconds);
        return std::string("No answer from the update server within ") + seconds + " seconds";
    }
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
        return "The update server's certificate could not be verified: " + why;
    case CURLE_UNSUPPORTED_PROTOCOL:
        return "The update address is not an HTTPS address";
    default:
        return "Could not reach the update server: " + why;
    }
}

// Reads one text member into `field`; a member that is present but not text is a failure.
bool read_text(const nlohmann::json& manifest, const char* member, std::string& field, std::string& error)
{
    const auto it = manifest.find(member);
    // An absent member is not an error and leaves field unchanged.
    if (it == manifest.end())
        return true;
    if (!it->is_string()) {
        error = std::string("The update manifest is invalid: \"") + member + "\" is not text";
        return false;
    }
    field = it->get<std::string>();
    return true;
}

} // namespace

std::string updates_url()
{
    const char* env = std::getenv("VELLORAN_UPDATES_URL");
    // An empty variable counts as unset.
    return env && *env ? env : UPDATES_URL;
}

std::vector<std::string> parse_version(std::string_view text)
{
    // Only "v" characters at the very start are stripped, and this happens before blanks are
    // trimmed.
    while (!text.empty() && text.front() == 'v')
        text.remove_prefix(1);
    text = text::trim(text);
    std::vector<std::string> numbers;
    while (true) {
        const std::size_t dot = text.find('.');
        std::string_view piece = text.substr(0, dot);
        // Any empty or non-digit piece makes the whole version read as (0), as with "1..2", "1."
        // or "1.2-beta".
        if (piece.empty() || piece.find_first_not_of("0123456789") != std::string_view::npos)
            return { "0" };
        const std::size_t first = piece.find_first_not_of('0');
        // Leading zeros are cut and an all-zero piece stays "0", so "v01.00.3" gives {"1", "0",
        // "3"}.
        numbers.emplace_back(first == std::string_view::npos ? "0" : piece.substr(first));
        if (dot == std::string_view::npos)
            return numbers;
        text.remove_prefix(dot + 1);
    }
}

bool is_newer(std::string_view candidate, std::string_view current)
{
    return compare_versions(parse_version(candidate), parse_version(current)) > 0;
}

UpdateInfo check_for_updates(double timeout_seconds)
{
    UpdateInfo info;
    info.current_version = APP_VERSION;
    init_curl();
    // Each check uses its own easy handle, cleaned up before the result is examined, so concurrent
    // checks share no handle.
    CURL* curl = curl_easy_init();
    if (!curl) {
        info.error = "Could not start the update check";
        return info;
    }
    Body body;
    char detail[CURL_ERROR_SIZE] = {};
    const std::string url = updates_url();
    const std::string agent = std::string(APP_NAME) + "/" + APP_VERSION;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
    // Both the first request and every redirect are limited to HTTPS; a refused scheme surfaces as
    // CURLE_UNSUPPORTED_PROTOCOL in failure_text.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    // Seconds become whole milliseconds: 8 becomes 8000, and 0.0005 rounds to 1.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::lround(timeout_seconds * 1000)));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L); // runs on a worker thread
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 makes libcurl require the certificate to match the host name.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // libcurl does not read SSL_CERT_FILE itself; honour it like every other TLS client of the program.
    if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca)
        curl_easy_setopt(curl, CURLOPT_CAINFO, ca);
    // Refused at once when the announced size is over the limit; collect stops any other body there.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(MAX_MANIFEST_BYTES));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    // detail receives libcurl's own error text for failure_text.
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);

    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    // The status is read before cleanup; it stays 0 when no HTTP answer arrived.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);

    // An HTTP error status wins over every other outcome, even when the transfer itself completed.
    if (status >= 400) {
        info.error = "The update server answered with HTTP error " + std::to_string(status);
        return info;
    }
    // The size cap appears either as the flag set by collect or as CURLE_FILESIZE_EXCEEDED for an
    // announced length; both give the same message.
    if (body.too_large || code == CURLE_FILESIZE_EXCEEDED) {
        info.error = TOO_LARGE;
        return info;
    }
    if (code != CURLE_OK) {
        info.error = failure_text(code, detail, timeout_seconds);
        return info;
    }
    json_util::ParseError parse_error = json_util::ParseError::none;
    const nlohmann::json manifest = json_util::parse<nlohmann::json>(body.text, parse_error);
    if (parse_error == json_util::ParseError::too_deep) {
        info.error = "The update manifest is nested more than " + std::to_string(json_util::MAX_DEPTH) + " levels deep";
        return info;
    }
    if (parse_error != json_util::ParseError::none) {
        info.error = "The update manifest is not valid JSON";
        return info;
    }
    if (!manifest.is_object()) {
        info.error = "The update manifest is not a JSON object";
        return info;
    }
    // Members are read in order, and the first one that is not text ends the check with its error;
    // members read before it stay filled.
    if (!read_text(manifest, "version", info.latest_version, info.error)
        || !read_text(manifest, "release_date", info.release_date, info.error)
        || !read_text(manifest, "release_notes", info.release_notes, info.error))
        return info;
    info.release_notes = std::string(text::trim(info.release_notes));
    if (!read_text(manifest, "download_url", info.download_url, info.error))
        return info;
    // A manifest without a version leaves latest_version empty, which reads as (0), and (0) is
    // never newer than any version.
    info.available = is_newer(info.latest_version, info.current_version);
    return info;
}

void check_async(std::function<void(UpdateInfo)> callback)
{
    // The callback is moved into the thread and runs there with the default timeout. The caller
    // returns at once and receives the call on another thread.
    std::thread([callback = std::move(callback)] { callback(check_for_updates()); }).detach();
}

} // namespace velloran::updater
