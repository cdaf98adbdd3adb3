/*
 * Runs a private rclone remote-control server and sends it JSON calls over HTTP. The constructor
 * starts `rclone rcd` on a worker thread with made-up credentials in its environment. It reads the
 * server's stderr until the loopback URL is announced, giving up after 30 seconds. call posts each
 * method to that URL with basic auth through a fresh libcurl handle. _cancel is the caller's flag
 * and aborts a call in progress. _stop ends the server process; a cancelled call and the
 * destructor raise it, and the destructor joins the thread.
 */
#include "core/offsite/rclone_rc.h"

#include "core/common/process.h"

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <stdexcept>

namespace velloran::rclone_rc {

namespace {

constexpr auto START_LIMIT = std::chrono::seconds(30);

std::string random_text(std::size_t length)
{
    static constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device device;
    // sizeof letters is 63, the 62 characters plus the terminating NUL, so the top index 61 never
    // picks the NUL.
    std::uniform_int_distribution<std::size_t> pick(0, sizeof letters - 2);
    std::string out;
    for (std::size_t i = 0; i < length; ++i)
        out += letters[pick(device)];
    return out;
}

struct CurlDeleter
{
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListDeleter
{
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out)
{
    static_cast<std::string*>(out)->append(data, size * count);
    // Returning the full byte count tells libcurl everything was taken; any other count would
    // abort the transfer.
    return size * count;
}

// A non-zero answer aborts the transfer: the caller's cancel was raised.
int watch_cancel(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return is_cancelled(*static_cast<const CancelFlag*>(flag)) ? 1 : 0;
}

} // namespace

Server::Server(const std::filesystem::path& program, const std::vector<std::string>& flags, CancelFlag cancel)
    : _cancel(std::move(cancel))
    , _stop(std::make_shared<std::atomic<bool>>(false))
    , _user(random_text(16))
    , _password(random_text(32))
{
    // Port 0 lets the system pick a free loopback port; the real URL comes from rcd's stderr.
    std::vector<std::string> args = { "rcd", "--rc-addr", "127.0.0.1:0" };
    args.insert(args.end(), flags.begin(), flags.end());
    auto listening = std::make_shared<std::promise<std::string>>();
    std::promise<std::string> ended;
    _ended = ended.get_future();
    _thread = std::thread([=, this, ended = std::move(ended)]() mutable {
        static const std::regex serving(R"(Serving remote control on (http://127\.0\.0\.1:\d+/))");
        std::string err;
        bool told = false;
        process::Options options;
        options.env = { { "RCLONE_RC_USER", _user }, { "RCLONE_RC_PASS", _password } };
        options.cancel = _stop;
        // stderr arrives in pieces, so the announcement is searched in everything collected so far
        // and reported once.
        options.stderr_sink = [&](std::string_view piece) {
            err.append(piece);
            std::smatch m;
            if (!told && std::regex_search(err, m, serving)) {
                told = true;
                listening->set_value(m[1]);
            }
        };
        std::string last;
        try {
            const process::Result r = process::run(program, args, options);
            last = err.empty() ? "rclone rcd exited with " + std::to_string(r.exit_code) : err;
        } catch (const std::exception& e) {
            last = e.what();
        }
        // A process that ended without announcing a URL still releases the constructor's wait,
        // with an empty URL.
        if (!told)
            listening->set_value("");
        ended.set_value(last);
    });
    std::future<std::string> url = listening->get_future();
    if (url.wait_for(START_LIMIT) == std::future_status::ready)
        _url = url.get();
    // An empty URL means a timeout or an early end; the error thrown is the process's last stderr
    // or exit code.
    if (_url.empty()) {
        _stop->store(true);
        _thread.join();
        throw std::runtime_error(_ended.get());
    }
}

Server::~Server()
{
    // Every call has had its answer, so nothing is under way: the server is stopped at once (core/quit
    // would wait one and a half seconds before it ends).
    _stop->store(true);
    _thread.join();
}

Reply Server::call(const std::string& method, const nlohmann::json& input) const
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    Reply reply;
    const std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) {
        reply.reason = "cannot start an HTTP call";
        return reply;
    }
    const std::string url = _url + method;
    const std::string body = input.dump();
    const std::unique_ptr<curl_slist, ListDeleter> headers(
        curl_slist_append(nullptr, "Content-Type: application/json"));
    std::string answer;
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    // Only plain HTTP, and no proxy, so the credentials go straight to the loopback server.
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl.get(), CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(curl.get(), CURLOPT_USERNAME, _user.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_PASSWORD, _password.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer);
    // The progress callback runs only when the caller gave a flag; it receives the address of this
    // object's copy of that flag.
    if (_cancel) {
        curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, watch_cancel);
        curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &_cancel);
    }
    const CURLcode code = curl_easy_perform(curl.get());
    // watch_cancel returned non-zero: the server is told to stop too, and the reply carries no
    // reason.
    if (code == CURLE_ABORTED_BY_CALLBACK) {
        // What the server was doing goes with it.
        _stop->store(true);
        reply.cancelled = true;
        return reply;
    }
    if (code != CURLE_OK) {
        reply.reason = curl_easy_strerror(code);
        return reply;
    }
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    // Parsed without exceptions: an unreadable answer becomes a discarded value, which is not an
    // object, so the reply fails.
    reply.body = nlohmann::json::parse(answer, nullptr, false);
    reply.ok = status == 200 && reply.body.is_object();
    if (!reply.ok) {
        // Prefers the "error" text in rclone's JSON answer; otherwise the HTTP status, such as
        // "rclone answered 500".
        const auto error = reply.body.is_object() ? reply.body.find("error") : reply.body.end();
        reply.reason = reply.body.is_object() && error != reply.body.end() && error->is_string()
            ? error->get<std::string>()
            : "rclone answered " + std::to_string(status);
    }
    return reply;
}

} // namespace velloran::rclone_rc
