#pragma once

#include "core/alerts/alert_report.h"
#include "core/settings/config.h"

#include <QColor>
#include <QString>

#include <array>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velloran {

// The daily schedule. A tick on the interface thread, at start and then 30 s after each tick's work,
// starts the included kinds of backup at the configured minute of the listed weekdays, makes up a run
// missed while the program was not running or the computer slept (one minute later, once however many
// were missed), and warns once per program run when the last backup is a day old or more. All state
// lives on the interface thread.
class Scheduler
{
public:
    using Clock = std::function<std::time_t()>;
    // Runs fn once, ms milliseconds from now, on the interface thread.
    using Delay = std::function<void(int ms, std::function<void()> fn)>;
    // Starts one kind of backup on its worker and returns; strategy and silent apply to "file" only.
    using Runner = std::function<void(const std::string& kind, const std::string& strategy, bool silent)>;
    using Status = std::function<void(const QString& text, const QColor& colour)>;
    // A tray notification; does nothing while there is no tray icon.
    using Notify = std::function<void(const QString& title, const QString& text)>;
    // Sends an alert through the channels the settings switch on; returns at once.
    using Alert = std::function<void(const alerts::Report& report)>;

    struct Hooks
    {
        Clock now;
        Delay delay;
        Runner run;
        Status set_status;
        Notify notify;
        Alert alert;
    };

    // What a run starts: the included kinds in starting order and the file backup's strategy.
    struct Plan
    {
        std::vector<std::string> kinds;
        std::string strategy;
    };

    // The kinds in the order a run starts them.
    static constexpr std::array<std::string_view, 4> KINDS { "file", "mysql", "sqlserver", "email" };
    static constexpr int TICK_MS = 30'000;
    static constexpr int MISSED_WARNING_DELAY_MS = 2'000;
    static constexpr int CATCH_UP_DELAY_MS = 60'000;

    explicit Scheduler(Hooks hooks);

    // Clears the state, takes settings as the first copy and runs the first tick at once.
    void start(const Settings& settings);

    // The included kinds and the strategy of the scheduler's settings copy.
    Plan plan() const;
    // Starts the plan's kinds in order, each as soon as the event loop is free.
    void run(const Plan& plan, bool silent) const;

    // The computer woke up: looks for a missed run now instead of at the next tick.
    void wake();

    // The copy read back from the settings file after every tick; the tabs use the shared record instead.
    const Settings& settings() const { return _settings; }

private:
    void _tick();
    void _check(std::time_t now);
    void _catch_up(std::time_t now, bool fired);
    void _make_up(std::time_t due);
    void _check_missed(std::time_t now);
    void _warn_missed();

    Hooks _hooks;
    Settings _settings;
    std::string _last_trigger_key;
    bool _missed_warning_given = false;
    // The newest scheduled moment that ran or needed no run (kept across program runs).
    std::optional<std::time_t> _record;
    bool _catch_up_pending = false;
};

} // namespace velloran
