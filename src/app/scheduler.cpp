#include "app/scheduler.h"

#include "core/common/text_util.h"
#include "core/log/logger.h"
#include "core/schedule/catch_up.h"
#include "widgets/base.h"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace velloran {

namespace {

constexpr std::int64_t DAY_SECONDS = 86'400;

bool has_weekday(const Settings& settings, int weekday)
{
    const auto it = settings.find("schedule_days");
    if (it == settings.end() || !it->is_array())
        return false;
    return std::any_of(it->begin(), it->end(),
        [weekday](const Settings& day) { return day.is_number_integer() && day.get<std::int64_t>() == weekday; });
}

// Seconds since the newest end-of-run line; nothing when there is none or its time cannot be read.
std::optional<std::int64_t> seconds_since_last_backup(std::time_t now)
{
    const std::optional<std::string> stamp = logger::last_backup_time();
    const std::optional<std::time_t> when = stamp ? logger::parse_timestamp(*stamp) : std::nullopt;
    if (!when)
        return std::nullopt;
    return static_cast<std::int64_t>(now) - static_cast<std::int64_t>(*when);
}

} // namespace

Scheduler::Scheduler(Hooks hooks)
    : _hooks(std::move(hooks))
{ }

void Scheduler::start(const Settings& settings)
{
    _settings = settings;
    _last_trigger_key.clear();
    _missed_warning_given = false;
    _record = catch_up::read_record();
    _catch_up_pending = false;
    _tick();
}

Scheduler::Plan Scheduler::plan() const
{
    const std::vector<std::string> included = config::setting_texts(_settings, "schedule_include");
    Plan plan;
    for (std::string_view kind : KINDS)
        if (std::find(included.begin(), included.end(), kind) != included.end())
            plan.kinds.emplace_back(kind);
    plan.strategy = config::setting_text(_settings, "schedule_strategy", "full");
    return plan;
}

void Scheduler::run(const Plan& plan, bool silent) const
{
    // Each start is an event of its own, in order: a start that waits in a dialog (a failed check of the
    // file backup shows a warning) does not hold back the kinds after it, nor the next tick.
    for (const std::string& kind : plan.kinds)
        _hooks.delay(0, [run = _hooks.run, kind, strategy = plan.strategy, silent] { run(kind, strategy, silent); });
}

void Scheduler::_tick()
{
    _check(_hooks.now());
    _settings = config::load();
    _hooks.delay(TICK_MS, [this] { _tick(); });
}

void Scheduler::wake()
{
    _check(_hooks.now());
}

void Scheduler::_check(std::time_t now)
{
    const bool enabled = config::setting_bool(_settings, "schedule_enabled", false);
    bool fired = false;
    if (enabled) {
        std::tm local {};
        localtime_r(&now, &local);
        const int weekday = (local.tm_wday + 6) % 7; // Monday = 0
        const std::string clock = text::format_local(now, "%H:%M");
        // Compared as text: "9:00" never matches the two-digit clock.
        const std::string scheduled = config::setting_text(_settings, "schedule_time", "");
        const std::string key = text::format_local(now, "%Y-%m-%d") + "-" + scheduled;
        if (clock == scheduled && has_weekday(_settings, weekday) && key != _last_trigger_key) {
            _last_trigger_key = key;
            fired = true;
            logger::try_write("Scheduled backup triggered at " + clock + ".", "INFO");
            _hooks.set_status(base::tr_key("footer.scheduled_status", { { "time", clock } }), Colors::ACCENT2);
            run(plan(), true);
        }
    }
    _catch_up(now, fired);
    if (enabled)
        _check_missed(now);
}

void Scheduler::_catch_up(std::time_t now, bool fired)
{
    const std::optional<std::time_t> due = catch_up::latest_due(_settings, now);
    if (!due || (_record && *due <= *_record) || _catch_up_pending)
        return;
    // Nothing is owed for a moment that just fired, that passed while the schedule was off with the
    // program running, or that came before there was any record (first start). With catch-up off a
    // missed moment is only reported.
    const bool missed = _record && !fired && config::setting_bool(_settings, "schedule_enabled", false);
    if (!missed || !config::setting_bool(_settings, "schedule_catch_up", true)) {
        _record = due;
        catch_up::write_record(*due);
        if (missed) {
            logger::try_write(
                "The scheduled backup of " + text::format_local(*due, "%Y-%m-%d %H:%M") + " did not run.", "WARN");
            _hooks.alert(alerts::missed_report(*due, now));
        }
        return;
    }
    _catch_up_pending = true;
    _hooks.delay(CATCH_UP_DELAY_MS, [this, when = *due] { _make_up(when); });
}

void Scheduler::_make_up(std::time_t due)
{
    _catch_up_pending = false;
    _record = due;
    catch_up::write_record(due);
    const std::string clock = text::format_local(_hooks.now(), "%H:%M");
    logger::try_write("Making up the scheduled backup of " + text::format_local(due, "%Y-%m-%d %H:%M") + ".", "INFO");
    _hooks.set_status(base::tr_key("footer.scheduled_status", { { "time", clock } }), Colors::ACCENT2);
    run(plan(), true);
}

void Scheduler::_check_missed(std::time_t now)
{
    if (_missed_warning_given)
        return;
    const std::optional<std::int64_t> age = seconds_since_last_backup(now);
    if (!age || *age < DAY_SECONDS)
        return;
    _missed_warning_given = true;
    _hooks.delay(MISSED_WARNING_DELAY_MS, [this] { _warn_missed(); });
}

void Scheduler::_warn_missed()
{
    const std::optional<std::int64_t> age = seconds_since_last_backup(_hooks.now());
    if (!age)
        return;
    const std::int64_t days = *age / DAY_SECONDS;
    if (days < 1)
        return;
    _hooks.set_status(base::tr_key("scheduler.missed_status", { { "days", days } }), Colors::ORANGE);
    _hooks.notify(base::tr_key("scheduler.missed_title"), base::tr_key("scheduler.missed_text", { { "days", days } }));
}

} // namespace velloran
