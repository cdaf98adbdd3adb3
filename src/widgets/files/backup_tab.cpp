/*
 * Runs file backups from a page holding a project list, an options panel and a start button, one
 * run at a time. run_backup checks in order: no run is going, the target drive is connected, a
 * project is selected, and there is enough space. It then asks for confirmation unless a strategy
 * override marks the run as unattended. A detached worker runs the before-hooks, the backup engine
 * and the after-hooks, and posts progress, the result or the error back through UiPost to
 * _progress, _finish or _fail. The last two return the page to idle through _to_idle. Per-run
 * state is kept in _run and the cancel flag in _cancel.
 */
#include "widgets/files/backup_tab.h"

#include "core/common/run_hooks.h"
#include "core/common/text_util.h"
#include "core/i18n/i18n.h"
#include "core/log/logger.h"
#include "platform/cpu.h"
#include "platform/system.h"
#include "widgets/dialogs.h"
#include "widgets/files/options_panel.h"
#include "widgets/files/project_list.h"
#include "widgets/ui_post.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <memory>
#include <thread>
#include <utility>

namespace velloran {

namespace {

// When this marker appears among a result's details, the done dialog adds the incremental restore
// hint.
constexpr const char* INC_HINT_MARKER = "__inc_hint__";

std::string now_text()
{
    // Local time to the minute, as year-month-day hour:minute.
    return text::format_local(std::time(nullptr), "%Y-%m-%d %H:%M");
}

} // namespace

BackupTab::BackupTab(QWidget* parent, Settings& settings, DoneCallback on_backup_done)
    : Page(parent)
    , _settings(settings)
    , _on_backup_done(std::move(on_backup_done))
    , _post(UiPost::attach(this))
{
    setObjectName(QStringLiteral("backup_tab"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(14, 10, 14, 10);
    column->setSpacing(10);

    auto* panels = new QHBoxLayout;
    panels->setSpacing(14);
    _projects = new ProjectList(this, _settings, [](Settings& s) { OptionsPanel::save_settings(s); });
    panels->addWidget(_projects, 1);
    _options = new OptionsPanel(this, _settings);
    panels->addWidget(_options);
    column->addLayout(panels, 1);

    const base::ButtonStyle style = base::accent_button_style(16, 8);
    _start = base::button(
        this, QStringLiteral("▶  ") + base::tr_key("backup.start_btn"), [this] { run_backup(_footer); }, style);
    _start->setObjectName(QStringLiteral("backup_start"));
    _start->setFont(Fonts::BOLD());
    column->addWidget(_start, 0, Qt::AlignLeft);
}

void BackupTab::set_footer_callbacks(StatusCallback status_callback, ProgressCallback progress_start,
    ProgressCallback progress_stop, SetCancelCallback set_cancel_cb)
{
    // Stored for button starts. run_backup copies the footer into _run, so a later call does not
    // affect a run already going.
    _footer
        = { std::move(status_callback), std::move(progress_start), std::move(progress_stop), std::move(set_cancel_cb) };
}

bool BackupTab::run_backup(
    const FooterCallbacks& footer, const std::optional<std::string>& override_strategy, bool silent)
{
    // Busy from the first check on: the warnings and the question wait in their own event loop, where a
    // scheduled start could otherwise slip in.
    if (running() || _starting) {
        logger::try_write("File backup request ignored: a file backup is already running.", "WARN");
        if (footer.set_status)
            footer.set_status(base::tr_key("backup.already_running"), Colors::ORANGE);
        return false;
    }
    _starting = true;
    // The tab may be gone when a dialog's or the check's event loop returns (the window closed).
    const QPointer<BackupTab> self(this);
    // The destructor clears _starting on every return path below, but only if the tab still
    // exists.
    const struct Reset
    {
        const QPointer<BackupTab>& tab;
        ~Reset()
        {
            if (tab)
                tab->_starting = false;
        }
    } reset { self };

    // A strategy override marks a scheduled or tray start. Such runs skip the question, and their
    // refusals are logged and reported.
    const bool unattended = override_strategy.has_value();
    const std::string target = config::setting_text(_settings, "target", "");
    if (!system::usb_connected(target)) {
        _not_started(unattended, "the target drive is not connected (" + target + ")");
        dialogs::show_warning(
            this, base::tr_key("backup.err_usb_title"), base::tr_key("backup.err_usb_text", { { "target", target } }));
        return false;
    }
    const std::vector<std::string> projects = _projects->get_selected();
    if (projects.empty()) {
        _not_started(unattended, "no project is selected");
        dialogs::show_warning(
            this, base::tr_key("backup.err_no_project_title"), base::tr_key("backup.err_no_project_text"));
        return false;
    }
    // The check walks every project, tens of thousands of files maybe: a worker does it.
    std::pair<bool, std::string> space;
    run_on_worker_and_wait([&] { space = backup_engine::check_disk_space(target, projects); });
    // The tab may have been destroyed while the space check ran, so nothing past here may touch
    // it.
    if (!self)
        return false;
    const auto& [enough, message] = space;
    if (!enough) {
        _not_started(unattended, message);
        dialogs::show_warning(this, base::tr_key("backup.err_disk_title"), QString::fromStdString(message));
        return false;
    }

    const bool use_zip = _options->use_zip();
    const std::string strategy
        = override_strategy ? *override_strategy : config::setting_text(_settings, "strategy", "full");
    if (!override_strategy) {
        const bool go = dialogs::ask_yes_no(this, base::tr_key("backup.confirm_title"),
            base::tr_key("backup.confirm_text",
                { { "fmt", i18n::t(use_zip ? "backup.fmt_zip" : "backup.fmt_folder") },
                    { "strategy",
                        i18n::t(
                            strategy == "incremental" ? "backup.strategy_incremental" : "backup.strategy_snapshot") },
                    { "count", static_cast<std::int64_t>(projects.size()) }, { "target", target } }));
        if (!go)
            return false;
    }

    // Each run gets a fresh flag, so a cancel left over from an earlier run cannot stop this one.
    _cancel = std::make_shared<std::atomic<bool>>(false);
    _run = { footer, silent, unattended, projects.size(), std::time(nullptr) };
    const QPointer<QObject> guard(this);
    if (footer.set_cancel_callback)
        footer.set_cancel_callback([guard] {
            if (guard)
                static_cast<BackupTab*>(guard.data())->_cancel_run();
        });
    _start->setEnabled(false);
    if (footer.start_progress)
        footer.start_progress();
    if (footer.set_status)
        footer.set_status(base::tr_key("backup.status_backing_up"), Colors::ACCENT2);

    // Everything the worker needs is copied now; later changes to the settings count from the next run.
    std::thread([this, post = _post, projects, target, strategy, use_zip,
                    zip_level = config::setting_int(_settings, "zip_level", 6),
                    zip_jobs = config::setting_int(_settings, "zip_jobs", 0),
                    keep_days = config::setting_int(_settings, "keep_days", 0),
                    exclude = config::setting_texts(_settings, "exclude_patterns"), cancel = _cancel,
                    settings = _settings] {
        // The run and the workers it starts give way to the interface thread.
        cpu::lower_thread_priority();
        const ProgressFn progress
            = [this, post](const std::string& text) { post->post([this, text] { _progress(text); }); };
        try {
            if (const std::optional<std::string> refused = run_hooks::run_before(settings, run_hooks::KIND_FILE)) {
                // A refusal from a before-hook ends the run before the engine starts, and _fail
                // marks it as refused.
                post->post([this, why = *refused] { _fail(why, true); });
                return;
            }
            backup_engine::BackupResult result = backup_engine::run(
                projects, target, strategy, use_zip, zip_level, keep_days, progress, cancel, exclude, std::nullopt, zip_jobs);
            run_hooks::run_after(settings, run_hooks::KIND_FILE, result.ok, result.skipped, result.errors);
            // The result is moved into the posted closure, so _finish reads it on the interface
            // thread.
            post->post([this, result = std::move(result)] { _finish(result); });
        } catch (const std::exception& e) {
            post->post([this, error = std::string(e.what())] { _fail(error); });
        } catch (...) {
            post->post([this] { _fail("unknown error"); });
        }
    }).detach();
    return true;
}

void BackupTab::_progress(const std::string& text)
{
    if (_run.footer.set_status)
        _run.footer.set_status(QString::fromStdString(text), Colors::ACCENT2);
}

void BackupTab::_cancel_run()
{
    // Between runs _cancel is null, so a late cancel request does nothing.
    if (!_cancel)
        return;
    _cancel->store(true);
    logger::try_write("File backup cancel requested by user.", "WARN");
}

void BackupTab::_to_idle()
{
    _start->setEnabled(true);
    // Clearing _cancel makes any later call of the footer's cancel callback a no-op.
    _cancel.reset();
    if (_run.footer.stop_progress)
        _run.footer.stop_progress();
}

void BackupTab::_finish(const backup_engine::BackupResult& result)
{
    // Stopped: the cancel took effect before every project was counted.
    const bool stopped = _cancel && _cancel->load()
        && static_cast<std::size_t>(result.ok + result.skipped + result.errors) < _run.projects;
    _to_idle();
    const std::string ts = now_text();
    if (_run.footer.set_status)
        _run.footer.set_status(
            base::tr_key(stopped ? "backup.status_stopped" : "backup.status_done",
                { { "ok", result.ok }, { "skip", result.skipped }, { "err", result.errors }, { "ts", ts } }),
            stopped ? Colors::ORANGE : Colors::GREEN);
    _options->update_last_backup(QString::fromStdString(ts));
    _projects->rebuild();
    if (_on_backup_done)
        _on_backup_done(result);
    // Reports the run's kind, whether it was unattended, its counts and the time it began.
    _report({ std::string(run_hooks::KIND_FILE), _run.unattended, true, {}, result.ok, result.skipped, result.errors,
        _run.began });
    // A silent run skips only the closing dialog; the status, the callback and the report above
    // still happen.
    if (_run.silent)
        return;
    QString text = base::tr_key(stopped ? "backup.stopped_text" : "backup.done_text",
        { { "ok", result.ok }, { "skip", result.skipped }, { "err", result.errors } });
    if (std::find(result.details.begin(), result.details.end(), INC_HINT_MARKER) != result.details.end())
        text += QStringLiteral("\n\nℹ️  ") + base::tr_key("backup.inc_restore_hint");
    dialogs::show_info(this, base::tr_key(stopped ? "backup.stopped_title" : "backup.done_title"), text);
}

void BackupTab::_fail(const std::string& error, bool refused)
{
    _to_idle();
    if (_run.footer.set_status)
        _run.footer.set_status(base::tr_key("backup.err_run_title"), Colors::ACCENT);
    // Items written before the failure count in the statuses.
    _projects->rebuild();
    // Only a start refused by a hook is reported here. Other errors end with the error dialog
    // alone.
    if (refused)
        _report({ std::string(run_hooks::KIND_FILE), _run.unattended, false, error, 0, 0, 0, _run.began });
    // Nobody may be there to answer a run started by the schedule or the tray; the ERR line, the tray
    // and the alert tell of a refused start instead.
    if (refused && _run.unattended)
        return;
    dialogs::show_error(
        this, base::tr_key("backup.err_run_title"), base::tr_key("backup.err_run_text", { { "err", error } }));
}

void BackupTab::_not_started(bool unattended, const std::string& reason)
{
    // An interactive start is told by the warning its caller shows next, so only unattended starts
    // are logged and reported.
    if (!unattended)
        return;
    logger::try_write("File backup not started: " + reason + ".", "WARN");
    // The time is taken now, because a run that never started has no begin time in _run.
    _report({ std::string(run_hooks::KIND_FILE), true, false, reason, 0, 0, 0, std::time(nullptr) });
}

} // namespace velloran
