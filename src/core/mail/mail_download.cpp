#include "core/mail/mail_download.h"

#include "core/common/run_hooks.h"
#include "core/log/logger.h"
#include "core/mail/imap_client.h"
#include "core/mail/mail_account.h"
#include "core/mail/mail_store.h"
#include "core/mail/pop3_client.h"
#include "core/mail/tls_stream.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <span>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace velloran::mail_download {

namespace fs = std::filesystem;

struct Run::State
{
    RunKind kind;
    Callbacks callbacks;
    std::size_t in_run;
    CancelFlag cancel;
    // The commands before and after the run with their time limit.
    Settings commands;

    mutable std::mutex mutex;
    mutable std::condition_variable done_cv;
    std::size_t done = 0;
    Counts sums;
    bool finished = false;
    std::optional<std::string> refused;
};

namespace {

template <typename F, typename... A> void call(const F& callback, A&&... args)
{
    if (!callback)
        return;
    try {
        callback(std::forward<A>(args)...);
    } catch (const std::exception&) { }
}

// Messages whose names are asked for in one go, and message requests kept in flight on a session.
constexpr std::size_t NAMES_AT_ONCE = 1000;
constexpr std::size_t WINDOW = 16;

// Sends the requests of the positions from *sent on that want one, keeping up to window outstanding;
// never stops before position through.
template <typename Wanted, typename Send, typename Outstanding>
void fill_window(std::size_t& sent, std::size_t through, std::size_t end, std::size_t window, const Wanted& wanted,
    const Send& send, const Outstanding& outstanding)
{
    for (; sent < end && (sent <= through || outstanding() < window); ++sent) {
        if (wanted(sent))
            send(sent);
    }
}

// Messages fetched and not yet counted: up to WRITES_AT_ONCE of them are written and flushed to disk at
// once, so that their flushes overlap each other and the download, holding together at most
// WRITE_BYTES_AT_ONCE (always at least one message).
constexpr std::size_t WRITES_AT_ONCE = 32;
constexpr std::size_t WRITE_BYTES_AT_ONCE = 24 * 1024 * 1024;

// One message between its fetch and its count: skipped (a file of its name is there), failed, or being
// written on a thread of its own.
struct InFlight
{
    std::optional<std::string> error;
    std::future<std::optional<mail_store::WrittenMessage>> written;
    std::size_t bytes = 0;
};

InFlight start_write(const fs::path& dir, std::string name, std::string message)
{
    InFlight in_flight;
    in_flight.bytes = message.size();
    // Shared, so that handing the task to std::async copies no message bytes and a failed start keeps them.
    const auto bytes = std::make_shared<const std::string>(std::move(message));
    const auto write = [dir, name = std::move(name), bytes] { return mail_store::write_message(dir, name, *bytes); };
    try {
        in_flight.written = std::async(std::launch::async, write);
    } catch (const std::system_error&) {
        // No thread to spare: written here and now.
        std::promise<std::optional<mail_store::WrittenMessage>> now;
        try {
            now.set_value(write());
        } catch (const std::exception&) {
            now.set_exception(std::current_exception());
        }
        in_flight.written = now.get_future();
    }
    return in_flight;
}

// The message loop shared by both protocols. A Source numbers the messages, names them from their
// headers where it can (names), and fetches them pipelined (request, next, outstanding, window).
// Messages whose file is already there are counted as skipped without their bodies being fetched.
// Messages are counted in order, each once its file has its name; on cancel, those fetched but not
// yet counted are dropped, so the counts and files are those of a loop that stopped there.
template <typename Source>
Counts message_loop(Run::State& run, const Settings& record, const fs::path& dir, Source& source, const char* protocol)
{
    Counts counts;
    const std::size_t total = source.size();
    std::deque<InFlight> in_flight;
    std::size_t in_flight_bytes = 0;
    const auto count_oldest = [&] {
        InFlight oldest = std::move(in_flight.front());
        in_flight.pop_front();
        in_flight_bytes -= oldest.bytes;
        if (!oldest.error && !oldest.written.valid()) {
            ++counts.skipped;
        } else if (!oldest.error) {
            try {
                std::optional<mail_store::WrittenMessage> written = oldest.written.get();
                if (written && written->commit() == mail_store::Put::stored)
                    ++counts.stored;
                else
                    ++counts.skipped;
            } catch (const std::exception& e) {
                oldest.error = e.what();
            }
        }
        if (oldest.error) {
            logger::try_write(std::string(protocol) + " fetch: " + *oldest.error, "ERR");
            ++counts.errors;
        }
        const long handled = counts.stored + counts.skipped + counts.errors;
        if (handled % 10 == 0)
            call(run.callbacks.progress, record, handled, static_cast<long>(total));
    };

    const auto stop_if_cancelled = [&] {
        if (!is_cancelled(run.cancel))
            return false;
        logger::try_write(std::string(protocol) + " backup cancelled by user.", "WARN");
        counts.stopped = true;
        return true;
    };

    for (std::size_t first = 0; first < total; first += NAMES_AT_ONCE) {
        const std::size_t count = std::min(NAMES_AT_ONCE, total - first);
        std::vector<bool> wanted(count, true);
        const std::vector<std::optional<std::string>> names = source.names(first, count);
        for (std::size_t k = 0; k < count; ++k)
            wanted[k] = !names[k] || !mail_store::has_message(dir, *names[k]);

        std::size_t sent = 0;
        for (std::size_t k = 0; k < count; ++k) {
            if (stop_if_cancelled())
                return counts;
            const std::uint32_t number = source.number(first + k);
            InFlight next;
            try {
                fill_window(
                    sent, k, count, source.window(), [&](std::size_t j) { return wanted[j]; },
                    [&](std::size_t j) { source.request(source.number(first + j)); },
                    [&] { return source.outstanding(); });
                if (wanted[k]) {
                    std::string message = source.next();
                    std::string name = mail_store::message_file_name(message, number);
                    next = start_write(dir, std::move(name), std::move(message));
                }
            } catch (const std::exception& e) {
                next.error = e.what();
            }
            in_flight_bytes += next.bytes;
            in_flight.push_back(std::move(next));
            while (!in_flight.empty() && !is_cancelled(run.cancel)
                && (in_flight.size() > WRITES_AT_ONCE || in_flight_bytes > WRITE_BYTES_AT_ONCE || !source.usable()))
                count_oldest();
            // The remaining messages cannot come over a connection that is out of step; the closing
            // command then fails the account, as it would after one failed fetch per remaining message.
            if (!source.usable())
                return counts;
        }
    }
    while (!in_flight.empty()) {
        if (stop_if_cancelled())
            return counts;
        count_oldest();
    }
    return counts;
}

// Runs step; a refusal that leaves the session usable only loses what step would have given.
template <typename Session, typename Step> void unless_refused(const Session& session, const Step& step)
{
    try {
        step();
    } catch (const std::runtime_error&) {
        if (!session.usable())
            throw;
    }
}

struct ImapSource
{
    ImapClient& imap;
    const std::vector<std::uint32_t>& numbers;

    std::size_t size() const { return numbers.size(); }
    std::uint32_t number(std::size_t i) const { return numbers[i]; }
    std::vector<std::optional<std::string>> names(std::size_t first, std::size_t n)
    {
        std::vector<std::optional<std::string>> found(n);
        // Refused: every message of the range is fetched whole, as it would be without names.
        unless_refused(imap, [&] {
            const auto ids = imap.fetch_message_ids(std::span(numbers).subspan(first, n));
            for (std::size_t k = 0; k < n; ++k) {
                if (ids[k])
                    found[k] = mail_store::known_file_name(*ids[k]);
            }
        });
        return found;
    }
    void request(std::uint32_t n) { imap.request_message(n); }
    std::string next() { return imap.next_message(); }
    std::size_t outstanding() const { return imap.outstanding(); }
    std::size_t window() const { return WINDOW; }
    bool usable() const { return imap.usable(); }
};

struct Pop3Source
{
    Pop3Client& pop3;
    std::uint32_t count;

    std::size_t size() const { return count; }
    std::uint32_t number(std::size_t i) const { return static_cast<std::uint32_t>(i + 1); }
    std::vector<std::optional<std::string>> names(std::size_t first, std::size_t n)
    {
        std::vector<std::optional<std::string>> found(n);
        if (!pop3.offers().top)
            return found;
        std::size_t sent = 0;
        for (std::size_t k = 0; k < n; ++k) {
            fill_window(
                sent, k, n, window(), [](std::size_t) { return true; },
                [&](std::size_t j) { pop3.request_header(number(first + j)); }, [&] { return pop3.outstanding(); });
            // Refused: the message is fetched whole and its failure, if any, reported then.
            unless_refused(pop3, [&] { found[k] = mail_store::known_file_name(pop3.next_reply()); });
        }
        return found;
    }
    void request(std::uint32_t n) { pop3.request_message(n); }
    std::string next() { return pop3.next_reply(); }
    std::size_t outstanding() const { return pop3.outstanding(); }
    // One command at a time unless the server takes several.
    std::size_t window() { return pop3.offers().pipelining ? WINDOW : 1; }
    bool usable() const { return pop3.usable(); }
};

Counts imap_backup(Run::State& run, const Settings& record, const fs::path& dir)
{
    const auto connection = tls_stream::connect(
        mail_account::text_field(record, "host"), mail_account::port(record, mail_account::IMAP_PORT));
    ImapClient imap(*connection);
    imap.login(mail_account::text_field(record, "user"), mail_account::text_field(record, "password"));
    imap.examine(mail_account::text_field(record, "folder", "INBOX"));
    const std::vector<std::uint32_t> numbers = imap.search_all();
    ImapSource source { imap, numbers };
    const Counts counts = message_loop(run, record, dir, source, "IMAP");
    imap.unselect();
    imap.logout();
    return counts;
}

Counts pop3_backup(Run::State& run, const Settings& record, const fs::path& dir)
{
    const auto connection = tls_stream::connect(
        mail_account::text_field(record, "host"), mail_account::port(record, mail_account::POP3_PORT));
    Pop3Client pop3(*connection);
    pop3.user(mail_account::text_field(record, "user"));
    pop3.pass(mail_account::text_field(record, "password"));
    Pop3Source source { pop3, pop3.stat() };
    const Counts counts = message_loop(run, record, dir, source, "POP3");
    pop3.quit();
    return counts;
}

void mark_finished(Run::State& run);

void account_done(const std::shared_ptr<Run::State>& run, const Counts& counts)
{
    Counts sums;
    {
        std::lock_guard lock(run->mutex);
        run->sums.stored += counts.stored;
        run->sums.skipped += counts.skipped;
        run->sums.errors += counts.errors;
        run->sums.stopped = run->sums.stopped || counts.stopped;
        if (++run->done < run->in_run)
            return;
        sums = run->sums;
    }
    const std::string what = run->kind == RunKind::send_receive ? "Email send/receive" : "Email backup";
    logger::try_write(what + " \u2014 OK:" + std::to_string(sums.stored) + " SKIP:" + std::to_string(sums.skipped)
            + " ERR:" + std::to_string(sums.errors),
        "END");
    run_hooks::run_after(run->commands, run_hooks::KIND_EMAIL, sums.stored, sums.skipped, sums.errors);
    call(run->callbacks.finished, sums);
    mark_finished(*run);
}

void mark_finished(Run::State& run)
{
    {
        std::lock_guard lock(run.mutex);
        run.finished = true;
    }
    run.done_cv.notify_all();
}

void account_worker(std::shared_ptr<Run::State> run, Settings record, fs::path dir)
{
    Counts counts { 0, 0, 1 };
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec || !fs::is_directory(dir)) {
        call(run->callbacks.folder_error, ec ? ec.message() : dir.string() + " is not a folder");
        return account_done(run, counts);
    }
    mail_store::remove_leftovers(dir);
    try {
        counts = mail_account::is_imap(record) ? imap_backup(*run, record, dir) : pop3_backup(*run, record, dir);
    } catch (const std::exception& e) {
        const char* what = run->kind == RunKind::send_receive ? "Send/Receive error [" : "Email backup error [";
        logger::try_write(what + mail_account::text_field(record, "user") + "]: " + e.what(), "ERR");
        counts = { 0, 0, 1 };
    }
    account_done(run, counts);
}

bool has_text(const Settings& record, const char* key)
{
    return !mail_account::text_field(record, key).empty();
}

} // namespace

Run::Run(std::shared_ptr<State> state)
    : _state(std::move(state))
{ }

void Run::cancel()
{
    if (!_state->cancel)
        return;
    logger::try_write("Email backup cancel requested by user.", "WARN");
    _state->cancel->store(true);
}

bool Run::finished() const
{
    std::lock_guard lock(_state->mutex);
    return _state->finished;
}

std::optional<std::string> Run::refused() const
{
    std::lock_guard lock(_state->mutex);
    return _state->refused;
}

Counts Run::wait() const
{
    std::unique_lock lock(_state->mutex);
    _state->done_cv.wait(lock, [&] { return _state->finished; });
    return _state->sums;
}

std::vector<Settings> accounts_for_backup(const Settings& settings)
{
    std::vector<Settings> accounts;
    const auto list = settings.find("email_accounts");
    if (list == settings.end() || !list->is_array())
        return accounts;
    for (const Settings& record : *list) {
        if (!record.is_object())
            continue;
        if (mail_account::backup_enabled(record) && has_text(record, "host") && has_text(record, "user"))
            accounts.push_back(record);
    }
    return accounts;
}

std::vector<Settings> accounts_for_send_receive(const Settings& settings, const Settings* selected)
{
    if (selected && selected->is_object() && has_text(*selected, "host"))
        return { *selected };
    return accounts_for_backup(settings);
}

bool target_exists(const Settings& settings)
{
    const std::string target = mail_account::text_field(settings, "target");
    std::error_code ec;
    return !target.empty() && fs::is_directory(target, ec);
}

Run start(
    RunKind kind, const Settings& settings, std::vector<Settings> accounts, Callbacks callbacks, CancelFlag cancel)
{
    if (accounts.empty())
        throw std::invalid_argument("a mail download run needs at least one account");
    auto state = std::make_shared<Run::State>();
    state->kind = kind;
    state->callbacks = std::move(callbacks);
    state->in_run = accounts.size();
    state->cancel
        = cancel || kind == RunKind::scheduled ? std::move(cancel) : std::make_shared<std::atomic<bool>>(false);
    for (const char* key : { "run_command_before", "run_command_after", "run_command_timeout" })
        if (const auto it = settings.find(key); it != settings.end())
            state->commands[key] = *it;
    std::vector<std::pair<Settings, fs::path>> work;
    for (Settings& record : accounts) {
        fs::path dir = mail_store::account_dir(settings, record);
        work.emplace_back(std::move(record), std::move(dir));
    }
    // The command before the run may take its time: it runs on a thread of its own, which then starts
    // the account workers, or ends the run when the command failed.
    const auto begin = [state, work = std::move(work)] {
        if (const std::optional<std::string> refused = run_hooks::run_before(state->commands, run_hooks::KIND_EMAIL)) {
            {
                std::lock_guard lock(state->mutex);
                state->refused = refused;
            }
            call(state->callbacks.refused, *refused);
            return mark_finished(*state);
        }
        for (const auto& [record, dir] : work) {
            try {
                std::thread(account_worker, state, record, dir).detach();
            } catch (const std::system_error& e) {
                const char* what
                    = state->kind == RunKind::send_receive ? "Send/Receive error [" : "Email backup error [";
                logger::try_write(
                    what + mail_account::text_field(record, "user") + "]: cannot start a worker: " + e.what(), "ERR");
                account_done(state, { 0, 0, 1 });
            }
        }
    };
    try {
        std::thread(begin).detach();
    } catch (const std::system_error&) {
        begin();
    }
    return Run(state);
}

std::optional<std::string> scheduled_skip(const Settings& settings)
{
    const auto list = settings.find("email_accounts");
    if (list == settings.end() || !list->is_array() || list->empty())
        return "Email scheduled backup skipped: no accounts configured.";
    if (!target_exists(settings))
        return "Email scheduled backup skipped: target not found (" + mail_account::text_field(settings, "target")
            + ").";
    return std::nullopt;
}

std::optional<Run> start_scheduled(const Settings& settings, Callbacks callbacks, CancelFlag cancel)
{
    if (const std::optional<std::string> skip = scheduled_skip(settings)) {
        logger::try_write(*skip, "WARN");
        return std::nullopt;
    }
    std::vector<Settings> accounts = accounts_for_backup(settings);
    if (accounts.empty())
        return std::nullopt;
    return start(RunKind::scheduled, settings, std::move(accounts), std::move(callbacks), std::move(cancel));
}

} // namespace velloran::mail_download
