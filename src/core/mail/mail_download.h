#pragma once

#include "core/common/cancel.h"
#include "core/settings/config.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Mail download runs: every message of an IMAP folder or POP3 mailbox into the mail store, one worker
// thread per account. A run keeps its own state, so runs that overlap (a scheduled run during an
// interactive one) never mix their sums and each ends once.
namespace velloran::mail_download {

enum class RunKind {
    backup, // the tab's backup button
    send_receive, // the tab's send/receive button (downloads only)
    scheduled, // the scheduler, the tray and velloran-backup mail: silent and not cancellable
};

struct Counts
{
    long stored = 0;
    long skipped = 0;
    long errors = 0;
    // The cancel ended an account before its last message was counted.
    bool stopped = false;
};

// How a run reports. Every callback runs on a worker thread; an empty one is skipped.
struct Callbacks
{
    // After every 10 handled messages of an account: handled so far and the account's total.
    std::function<void(const Settings& account, long handled, long total)> progress;
    // An account folder could not be created (the account counts one error).
    std::function<void(const std::string& error)> folder_error;
    // Once, when the last account has reported, after the END log line and the command after the run.
    std::function<void(const Counts& sums)> finished;
    // Instead of everything above, when the command before the run failed: its ERR line's text.
    std::function<void(const std::string& reason)> refused;
};

// A started run. Copies share the run.
class Run
{
public:
    struct State;
    explicit Run(std::shared_ptr<State> state);

    // Runs with a cancel flag (every interactive run): logs the request and makes each worker stop
    // before its next message. Does nothing for a run without one.
    void cancel();
    bool finished() const;
    // Why the command before the run stopped it; nothing when it ran (or has not finished).
    std::optional<std::string> refused() const;
    // Blocks until the run has finished; the run's sums.
    Counts wait() const;

private:
    std::shared_ptr<State> _state;
};

// Backup and scheduled runs: the records with backup_enabled (true when absent), a host and a user.
std::vector<Settings> accounts_for_backup(const Settings& settings);

// Send/receive: the selected record alone when it has a host, else the accounts of a backup run.
std::vector<Settings> accounts_for_send_receive(const Settings& settings, const Settings* selected);

// True when the backup target folder exists.
bool target_exists(const Settings& settings);

// Runs the command before the run (run_hooks), then one worker per account, and returns at once;
// accounts must not be empty. The command after the run follows the last account. The store folder is
// taken from settings now. An interactive run gets a new cancel flag when none is given; a scheduled
// run has none unless one is given (velloran-backup passes its signal flag).
Run start(RunKind kind, const Settings& settings, std::vector<Settings> accounts, Callbacks callbacks = {},
    CancelFlag cancel = {});

// Why a scheduled run cannot start (its WARN line's text): no account records, or no target folder.
std::optional<std::string> scheduled_skip(const Settings& settings);

// The scheduled run: a WARN line (scheduled_skip) and nothing started, nothing at all when no account is
// ticked.
std::optional<Run> start_scheduled(const Settings& settings, Callbacks callbacks = {}, CancelFlag cancel = {});

} // namespace velloran::mail_download
