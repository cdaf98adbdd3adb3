/*
 * Drives the main window's scheduler with a fake clock and a fake timer queue, so no case waits on
 * real time except where it uses real timers. fake_hooks routes every requested delay into
 * _pending, records each start as "kind strategy silent|summary", and records tray notes, alerts
 * and drive-offer clicks. fire() then runs the delays of one length by hand. Each case saves its
 * settings, and sometimes a log or catch-up record, before its first tick_at; that tick builds the
 * window and later ticks fire the re-armed 30 s timer. Data-driven cases spell their steps as
 * strings ("tick <time>", "skip", "set <json>", "tray", "wake <time>", "minute"), which the test
 * functions run in order.
 */
#include "app/main_window.h"

#include "core/i18n/i18n.h"
#include "core/log/logger.h"
#include "core/schedule/catch_up.h"
#include "core/settings/config.h"
#include "support/test_support.h"
#include "widgets/base.h"
#include "widgets/dialogs.h"
#include "widgets/files/backup_tab.h"
#include "widgets/footer.h"
#include "widgets/gui_support.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QTest>

#include <filesystem>
#include <memory>

using namespace velloran;
namespace fs = std::filesystem;

namespace {

struct Pending
{
    // The requested delay in ms, and the only key fire() matches on.
    int ms;
    std::function<void()> fn;
};

struct Note
{
    QString title;
    QString text;
};

// A page of a kind the scheduler starts; counts the starts.
class CountingScheduledPage : public Page, public ScheduledBackup
{
public:
    using Page::Page;
    // Only counts the start, so a case can replace the real MySQL page and see whether the tray
    // path reached it, without a database.
    void run_backup_scheduled() override { ++starts; }
    int starts = 0;
};

// "key" or "key name=value": the interface text it names.
QString text_for(const QString& spec)
{
    // For example, "backup.done_text ok=1 skip=0 err=0" looks up backup.done_text with three
    // integer arguments, while "footer.scheduled_status time=18:00" passes "18:00" as a string
    // because it does not parse as an integer. A value cannot contain a space, since the spec is
    // split on spaces.
    const QStringList parts = spec.split(' ');
    std::vector<i18n::Arg> values;
    for (const QString& pair : parts.mid(1)) {
        const QString value = pair.section('=', 1);
        bool number = false;
        const int n = value.toInt(&number);
        if (number)
            values.emplace_back(pair.section('=', 0, 0).toStdString(), n);
        else
            values.emplace_back(pair.section('=', 0, 0).toStdString(), value.toStdString());
    }
    return QString::fromStdString(i18n::t(parts[0].toStdString(), values));
}

int count_lines(const std::string& needle)
{
    // A line counts once however often it contains the needle.
    int n = 0;
    for (const std::string& line : logger::read_last())
        n += line.find(needle) != std::string::npos;
    return n;
}

void save_settings(const QString& json)
{
    // The JSON is merged into what is stored, so a "set" step changes only the keys it names.
    Settings settings = config::load();
    settings.update(Settings::parse(json.toStdString()));
    config::save(settings);
}

} // namespace

class SchedulerTest : public QObject
{
    Q_OBJECT

private:
    // The fake clock the time hook returns. tick_at and the wake step set it before the window can
    // read it.
    std::time_t _now = 0;
    std::vector<Pending> _pending;
    // Each start as "kind strategy" followed by "silent" or "summary", in the order the window
    // requested them.
    QStringList _runs;
    std::vector<Note> _notes;
    std::vector<alerts::Report> _alerts;
    bool _drive = false;
    // The on_click of the latest drive offer; calling it stands in for a click on the
    // notification.
    std::function<void()> _offer_click;
    std::unique_ptr<VelloranApp> _window;

    // Every delay goes into _pending instead of a timer; the runners and the tray only record.
    VelloranApp::Hooks fake_hooks(bool real_runs = false)
    {
        // The callbacks are matched by position, so their order must follow the order
        // VelloranApp::Hooks takes them in.
        VelloranApp::Hooks hooks {
            [this] { return _now; },
            [this](int ms, std::function<void()> fn) {
                _pending.push_back({ ms, std::move(fn) });
            },
            [this](const std::string& kind, const std::string& strategy, bool silent) {
                _runs << QString::fromStdString(kind + " " + strategy + (silent ? " silent" : " summary"));
            },
            [this](const QString& title, const QString& text) {
                _notes.push_back({ title, text });
            },
            [this](const alerts::Report& report) { _alerts.push_back(report); },
            [this](const std::string&) { return _drive; },
            [this](const QString& title, const QString& text, std::function<void()> on_click) {
                _notes.push_back({ title, text });
                _offer_click = std::move(on_click);
            },
        };
        // With real_runs the run hook is left empty, and the case that passes it expects the real
        // pages to start.
        if (real_runs)
            hooks.run = {};
        return hooks;
    }

    // Runs the delays of ms armed so far; returns how many there were.
    int fire(int ms)
    {
        // Matching delays are taken out of _pending before any of them runs, so a callback that
        // arms a new delay, such as the re-armed 30 s timer, waits for the next fire() instead of
        // running now.
        std::vector<Pending> due;
        std::erase_if(_pending, [&](Pending& p) {
            if (p.ms != ms)
                return false;
            due.push_back(std::move(p));
            return true;
        });
        for (Pending& p : due)
            p.fn();
        return int(due.size());
    }

    // The first tick is the window's construction; later ones are the armed 30 s timer.
    void tick_at(const QString& stamp, bool real_runs = false)
    {
        // The first call builds the window with _now already set, so construction acts as a tick
        // at that moment. Each later call requires exactly one pending 30 s delay, the one the
        // previous tick re-armed. Work the tick deferred by 0 and 2 000 ms is then run.
        _now = *logger::parse_timestamp(stamp.toStdString());
        if (!_window) {
            _window = std::make_unique<VelloranApp>(fake_hooks(real_runs));
            _window->show();
        } else {
            QCOMPARE(fire(30'000), 1);
        }
        fire(0);
        fire(2'000);
    }

    QString footer_text() const { return _window->findChild<QLabel*>("footer_status")->text(); }

private Q_SLOTS:
    void initTestCase() { base::apply_theme(*qApp); }

    // _now is not reset here, since every case sets it before the window is built.
    void init()
    {
        test::reset_data_dir();
        _pending.clear();
        _runs.clear();
        _notes.clear();
        _alerts.clear();
        _drive = false;
        _offer_click = {};
    }

    void cleanup() { _window.reset(); }

    void schedule_data()
    {
        QTest::addColumn<QString>("settings");
        // end_line is the timestamp of a fake END log line, or empty for none. warnings is the day
        // count expected in the missed-run note, 0 for none. An empty footer means the footer must
        // still read as it did after the first tick.
        QTest::addColumn<QString>("end_line");
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QStringList>("runs");
        QTest::addColumn<int>("warnings");
        QTest::addColumn<QString>("footer");

        // 14 March 2025 is a Friday (weekday 4).
        const QString on_friday = R"({"schedule_enabled": true, "schedule_time": "18:00", "schedule_days": [4],
            "schedule_include": ["file"], "schedule_strategy": "full"})";
        // Two of the ticks fall inside 18:00, yet the file backup starts only once.
        QTest::newRow("two ticks in the minute fire once")
            << on_friday << ""
            << QStringList { "tick 2025-03-14 17:59:40", "tick 2025-03-14 18:00:10", "tick 2025-03-14 18:00:40",
                   "tick 2025-03-14 18:01:10" }
            << QStringList { "file full silent" } << 0 << "footer.scheduled_status time=18:00";
        // The kinds start in the order file, mysql, sqlserver, email, whatever the order of
        // schedule_include.
        QTest::newRow("every included kind, in starting order")
            << R"({"schedule_enabled": true, "schedule_time": "07:30", "schedule_days": [0, 4],
                "schedule_include": ["email", "sqlserver", "file", "mysql"], "schedule_strategy": "incremental"})"
            << "" << QStringList { "tick 2025-03-14 07:30:00" }
            << QStringList { "file incremental silent", "mysql incremental silent", "sqlserver incremental silent",
                   "email incremental silent" }
            << 0 << "footer.scheduled_status time=07:30";
        QTest::newRow("one-digit hour never fires")
            << R"({"schedule_enabled": true, "schedule_time": "9:00", "schedule_days": [4]})"
            << "" << QStringList { "tick 2025-03-14 09:00:10", "tick 2025-03-14 09:00:40" } << QStringList {} << 0
            << "";
        QTest::newRow("other weekday never fires")
            << R"({"schedule_enabled": true, "schedule_time": "18:00", "schedule_days": [0, 1, 2, 3, 5, 6]})"
            << "" << QStringList { "tick 2025-03-14 18:00:10" } << QStringList {} << 0 << "";
        // An END line at 2025-03-12 17:00 and a tick at 2025-03-14 18:00:10 give 49 h, reported as
        // 2 days. No weekday is set, so nothing runs.
        QTest::newRow("no weekdays never fires, the missed check still runs")
            << R"({"schedule_enabled": true, "schedule_time": "18:00", "schedule_days": []})"
            << "2025-03-12 17:00:00" << QStringList { "tick 2025-03-14 18:00:10" } << QStringList {} << 2
            << "scheduler.missed_status days=2";
        // A skip for today taken at 17:00 does not cancel the run due at 18:00.
        QTest::newRow("skip at 17:00 keeps the 18:00 run")
            << on_friday << "" << QStringList { "tick 2025-03-14 17:00:00", "skip", "tick 2025-03-14 18:00:10" }
            << QStringList { "file full silent" } << 0 << "footer.scheduled_status time=18:00";
        // The tick at 18:00:40 reads the new 18:05 back but does not run again. 18:05:00 runs once
        // more, and 18:05:30 does not.
        QTest::newRow("time moved to a later minute fires again, once read back")
            << on_friday << ""
            << QStringList { "tick 2025-03-14 18:00:10", R"(set {"schedule_time": "18:05"})",
                   "tick 2025-03-14 18:00:40", "tick 2025-03-14 18:05:00", "tick 2025-03-14 18:05:30" }
            << QStringList { "file full silent", "file full silent" } << 0 << "footer.scheduled_status time=18:05";
        QTest::newRow("switched off: no run, no warning")
            << R"({"schedule_enabled": false, "schedule_time": "18:00", "schedule_days": [4]})"
            << "2025-03-01 18:00:00" << QStringList { "tick 2025-03-14 18:00:10" } << QStringList {} << 0 << "";

        const QString early = R"({"schedule_enabled": true, "schedule_time": "06:00"})";
        // 2025-03-13 18:01 to 2025-03-14 18:00 is one minute short of 24 h.
        QTest::newRow("23 h 59 min since the last run: no warning yet")
            << early << "2025-03-13 18:01:00" << QStringList { "tick 2025-03-14 18:00:00" } << QStringList {} << 0
            << "";
        // The third tick reaches exactly 24 h after the END line and warns with days=1.
        QTest::newRow("23 h 59 min, then a tick at 24 h: one warning")
            << early << "2025-03-13 18:01:00"
            << QStringList { "tick 2025-03-14 18:00:00", "tick 2025-03-14 18:00:30", "tick 2025-03-14 18:01:00" }
            << QStringList {} << 1 << "scheduler.missed_status days=1";
        // The warning comes on the first tick, at exactly 24 h, and the tick three days later
        // gives no second note.
        QTest::newRow("24 h: one warning, none on later ticks")
            << early << "2025-03-13 18:00:00"
            << QStringList { "tick 2025-03-14 18:00:00", "tick 2025-03-14 18:00:30", "tick 2025-03-17 18:00:00" }
            << QStringList {} << 1 << "scheduler.missed_status days=1";
        QTest::newRow("no end line: never a warning")
            << early << "" << QStringList { "tick 2025-03-14 18:00:00", "tick 2025-03-30 18:00:00" } << QStringList {}
            << 0 << "";

        // A tray start runs even with the schedule off, in the same kind order, and with "summary"
        // rather than "silent".
        QTest::newRow("tray back-up-now while switched off")
            << R"({"schedule_enabled": false, "schedule_include": ["mysql", "file"],
                "schedule_strategy": "incremental"})"
            << "" << QStringList { "tick 2025-03-14 12:00:00", "tray" }
            << QStringList { "file incremental summary", "mysql incremental summary" } << 0 << "";
    }

    void schedule()
    {
        QFETCH(QString, settings);
        QFETCH(QString, end_line);
        QFETCH(QStringList, steps);
        QFETCH(QStringList, runs);
        QFETCH(int, warnings);
        QFETCH(QString, footer);

        save_settings(settings);
        // The fake END line is the only entry in the log, so it sets the last run the missed check
        // measures from.
        if (!end_line.isEmpty())
            test::write_file(
                logger::get_log_path(), "[" + end_line.toStdString() + "] [END] ok=1 skipped=0 errors=0\n");
        // Taken after the first tick, so rows that leave the footer alone compare against the
        // footer the window showed on construction.
        QString initial_footer;
        for (const QString& step : steps) {
            const QString arg = step.section(' ', 1);
            if (step.startsWith("tick ")) {
                tick_at(arg);
                if (initial_footer.isNull())
                    initial_footer = footer_text();
            } else if (step == "skip") {
                _window->_on_skip();
            } else if (step.startsWith("set ")) {
                save_settings(arg);
            } else if (step == "tray") {
                // The tray action must not start anything directly. After events are processed,
                // exactly one delay of TRAY_BACKUP_DELAY_MS must be armed, and firing it starts
                // the runs.
                _window->_on_tray_backup();
                QVERIFY(_runs.isEmpty());
                QCoreApplication::processEvents();
                QCOMPARE(fire(VelloranApp::TRAY_BACKUP_DELAY_MS), 1);
                fire(0);
            }
        }

        QCOMPARE(_runs, runs);
        // Each silent file start is expected to log one "Scheduled backup triggered" line, while
        // tray (summary) starts and other kinds log none. The first row, for example, expects 1
        // and the tray row 0.
        const int fired = int(std::count_if(
            runs.begin(), runs.end(), [](const QString& r) { return r.startsWith("file") && r.endsWith("silent"); }));
        QCOMPARE(count_lines("] [INFO] Scheduled backup triggered at "), fired);
        // At most one note is expected, however many ticks pass; warnings holds the day count, not
        // a count of notes.
        QCOMPARE(int(_notes.size()), warnings ? 1 : 0);
        if (warnings) {
            QCOMPARE(_notes[0].title, text_for("scheduler.missed_title"));
            QCOMPARE(_notes[0].text, text_for(QString("scheduler.missed_text days=%1").arg(warnings)));
        }
        QCOMPARE(footer_text(), footer.isEmpty() ? initial_footer : text_for(footer));
    }

    void catch_up_data()
    {
        QTest::addColumn<QString>("settings");
        QTest::addColumn<QString>("record");
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QStringList>("runs");
        QTest::addColumn<QString>("made_up");
        // record is the moment passed to catch_up::write_record, or empty for none. made_up is the
        // moment expected in the "Making up" log line.
        QTest::addColumn<QString>("missed"); // the moment reported as not run, with catch-up off

        const QString daily = R"({"schedule_enabled": true, "schedule_time": "18:00",
            "schedule_days": [0, 1, 2, 3, 4, 5, 6], "schedule_include": ["file", "email"]})";
        // The start at 19:10 builds the window, and the tick at 19:10:30 runs nothing yet. Only
        // the catch-up delay, fired by "minute", starts the make-up, and later ticks add nothing.
        QTest::newRow("off over 18:00, started at 19:10: one run a minute later")
            << daily << "2025-03-13 18:00:00"
            << QStringList { "tick 2025-03-14 19:10:00", "tick 2025-03-14 19:10:30", "minute",
                   "tick 2025-03-14 19:11:00", "tick 2025-03-14 19:11:30" }
            << QStringList { "file full silent", "email full silent" } << "2025-03-14 18:00"
            << "";
        // The timer tick at 20:00:02 stands for the wake from sleep, with 18:00 passed in between.
        QTest::newRow("asleep from 17:00 to 20:00: one run on wake")
            << daily << "2025-03-13 18:00:00"
            << QStringList { "tick 2025-03-14 17:00:00", "tick 2025-03-14 20:00:02", "minute",
                   "tick 2025-03-14 20:00:32", "tick 2025-03-14 20:01:02" }
            << QStringList { "file full silent", "email full silent" } << "2025-03-14 18:00"
            << "";
        // With the record at 2025-03-11 18:00 and now at 2025-03-14 09:00, the moments 12 and 13
        // March 18:00 were missed, and one run makes up the later one.
        QTest::newRow("two missed days make one run")
            << daily << "2025-03-11 18:00:00"
            << QStringList { "tick 2025-03-14 09:00:00", "minute", "tick 2025-03-14 09:00:30" }
            << QStringList { "file full silent", "email full silent" } << "2025-03-13 18:00"
            << "";
        // Instead of a make-up, the missed 18:00 is logged as a warning with an alert. Turning
        // catch-up on afterwards does not bring that moment back.
        QTest::newRow("catch-up off runs nothing, and owes nothing later")
            << R"({"schedule_enabled": true, "schedule_time": "18:00", "schedule_days": [4],
                "schedule_include": ["file"], "schedule_catch_up": false})"
            << "2025-03-07 18:00:00"
            << QStringList { "tick 2025-03-14 19:10:00", "minute", R"(set {"schedule_catch_up": true})",
                   "tick 2025-03-14 19:10:30", "tick 2025-03-14 19:11:00", "minute" }
            << QStringList {} << ""
            << "2025-03-14 18:00";
        QTest::newRow("no record yet: the first start owes nothing")
            << daily << "" << QStringList { "tick 2025-03-14 19:10:00", "minute" } << QStringList {} << ""
            << "";
        QTest::newRow("schedule off: nothing owed")
            << R"({"schedule_enabled": false, "schedule_time": "18:00", "schedule_days": [4]})"
            << "2025-03-07 18:00:00" << QStringList { "tick 2025-03-14 19:10:00", "minute" } << QStringList {} << ""
            << "";
        // The 18:00:10 tick already ran the file backup, so the catch-up delay finds nothing owed.
        QTest::newRow("fired on time: nothing to make up")
            << R"({"schedule_enabled": true, "schedule_time": "18:00", "schedule_days": [4],
                "schedule_include": ["file"]})"
            << "2025-03-07 18:00:00"
            << QStringList { "tick 2025-03-14 17:59:40", "tick 2025-03-14 18:00:10", "tick 2025-03-14 18:00:40",
                   "minute", "tick 2025-03-14 18:01:10" }
            << QStringList { "file full silent" } << ""
            << "";
        // _on_wake is called with the new time and no timer tick, and the catch-up delay alone
        // then starts the run.
        QTest::newRow("a wake-up notice looks at once")
            << daily << "2025-03-13 18:00:00"
            << QStringList { "tick 2025-03-14 17:00:00", "wake 2025-03-14 20:00:00", "minute" }
            << QStringList { "file full silent", "email full silent" } << "2025-03-14 18:00"
            << "";
    }

    void catch_up()
    {
        QFETCH(QString, settings);
        QFETCH(QString, record);
        QFETCH(QStringList, steps);
        QFETCH(QStringList, runs);
        QFETCH(QString, made_up);
        QFETCH(QString, missed);

        save_settings(settings);
        // Without a record nothing is written, which is the "no record yet" row.
        if (!record.isEmpty())
            catch_up::write_record(*logger::parse_timestamp(record.toStdString()));
        for (const QString& step : steps) {
            const QString arg = step.section(' ', 1);
            if (step.startsWith("tick ")) {
                tick_at(arg);
            } else if (step.startsWith("wake ")) {
                _now = *logger::parse_timestamp(arg.toStdString());
                _window->_on_wake();
            } else if (step == "minute") {
                // Fires the catch-up delay, then the zero-delay work it queued.
                fire(Scheduler::CATCH_UP_DELAY_MS);
                fire(0);
            } else if (step.startsWith("set ")) {
                save_settings(arg);
            }
        }

        QCOMPARE(_runs, runs);
        QCOMPARE(count_lines("] [INFO] Making up the scheduled backup of "), made_up.isEmpty() ? 0 : 1);
        if (!made_up.isEmpty())
            QCOMPARE(count_lines("] [INFO] Making up the scheduled backup of " + made_up.toStdString() + "."), 1);
        QCOMPARE(count_lines("] [WARN] The scheduled backup of "), missed.isEmpty() ? 0 : 1);
        QCOMPARE(int(_alerts.size()), missed.isEmpty() ? 0 : 1);
        if (!missed.isEmpty()) {
            QCOMPARE(count_lines("] [WARN] The scheduled backup of " + missed.toStdString() + " did not run."), 1);
            QVERIFY(_alerts[0].event == alerts::Event::missed_run);
            // The moment is given to the minute in the data, so ":00" is appended for the parser.
            QCOMPARE(_alerts[0].missed, *logger::parse_timestamp(missed.toStdString() + ":00"));
        }
    }

    void drive_plugged_in_data()
    {
        QTest::addColumn<QString>("action");
        // action is stored as drive_plug_action. present_at_start is what the drive hook returns
        // while the window is being built.
        QTest::addColumn<QString>("last_item"); // time of the newest file backup item, or none
        QTest::addColumn<bool>("present_at_start");
        QTest::addColumn<QStringList>("runs");
        QTest::addColumn<bool>("offered");

        // 2025-03-12 12:00 to the tick at 2025-03-14 12:00 is 48 h, enough for an offer.
        QTest::newRow("offer, last backup two days old: one offer, its click backs up")
            << "offer"
            << "2025-03-12 12:00:00" << false << QStringList { "file full summary" } << true;
        QTest::newRow("offer, never backed up") << "offer"
                                                << "" << false << QStringList { "file full summary" } << true;
        QTest::newRow("start: the plan runs at once, silently")
            << "start"
            << "2025-03-12 12:00:00" << false << QStringList { "file full silent" } << false;
        // 2025-03-13 13:00 to 2025-03-14 12:00 is 23 h, under a day, so nothing happens.
        QTest::newRow("last backup under a day old: nothing")
            << "start"
            << "2025-03-13 13:00:00" << false << QStringList {} << false;
        // The drive must appear after start to count as plugged in; one already there when the
        // window is built does not.
        QTest::newRow("drive already there at start: nothing")
            << "start"
            << "2025-03-12 12:00:00" << true << QStringList {} << false;
        QTest::newRow("off: nothing") << "off"
                                      << "2025-03-12 12:00:00" << false << QStringList {} << false;
    }

    void drive_plugged_in()
    {
        QFETCH(QString, action);
        QFETCH(QString, last_item);
        QFETCH(bool, present_at_start);
        QFETCH(QStringList, runs);
        QFETCH(bool, offered);

        save_settings(QString(R"({"drive_plug_action": "%1", "schedule_include": ["file"]})").arg(action));
        if (!last_item.isEmpty())
            test::write_file(logger::get_log_path(),
                "[" + last_item.toStdString() + "] [OK] OK (ZIP) -> shop_2025-03-12_12-00.zip\n");
        _drive = present_at_start;
        // The window is built while the drive reports present_at_start, and the drive is then
        // reported as present.
        tick_at("2025-03-14 12:00:00");
        _drive = true;
        // Exactly one 5 s delay must be armed each time, so the check arms itself again after it
        // runs.
        QCOMPARE(fire(5000), 1);
        fire(0);
        QCOMPARE(fire(5000), 1); // still there: no second offer or start
        fire(0);
        QCOMPARE(int(_notes.size()), offered ? 1 : 0);
        if (offered) {
            QCOMPARE(_notes[0].title, text_for("tray.drive_offer_title"));
            QCOMPARE(_notes[0].text, text_for("tray.drive_offer_text"));
            QVERIFY(_runs.isEmpty());
            // The click takes the same delayed path as the tray's back-up-now, which is why the
            // run is "summary".
            _offer_click();
            QCoreApplication::processEvents();
            QCOMPARE(fire(VelloranApp::TRAY_BACKUP_DELAY_MS), 1);
            fire(0);
        }
        QCOMPARE(_runs, runs);
        // The "drive connected" log line appears only when the start action really starts a run,
        // not for an offer.
        QCOMPARE(
            count_lines("] [INFO] Backup drive connected; starting a backup."), !offered && !runs.isEmpty() ? 1 : 0);
    }

    void backup_errors_notify_the_tray_data()
    {
        QTest::addColumn<int>("errors");
        QTest::newRow("no errors") << 0;
        QTest::newRow("3 errors") << 3;
    }

    void backup_errors_notify_the_tray()
    {
        QFETCH(int, errors);
        tick_at("2025-03-14 12:00:00");
        // The error count is taken from the result (3), while err_lines come from the ERR lines in
        // the log (one line here, START excluded). The two numbers need not agree.
        backup_engine::BackupResult result;
        result.ok = 1;
        result.errors = errors;
        test::write_file(logger::get_log_path(),
            "[2025-03-14 11:59:00] [START] Backup started\n[2025-03-14 11:59:01] [ERR] ERR -> shop: gone\n");
        // With 0 errors, neither a tray note nor an alert may follow.
        _window->_on_backup_done(result);
        if (errors == 0) {
            QVERIFY(_notes.empty());
            QVERIFY(_alerts.empty());
            return;
        }
        QCOMPARE(int(_alerts.size()), 1);
        QVERIFY(_alerts[0].event == alerts::Event::run_errors);
        QCOMPARE(_alerts[0].errors, 3);
        QCOMPARE(_alerts[0].err_lines, std::vector<std::string> { "[2025-03-14 11:59:01] [ERR] ERR -> shop: gone" });
        QCOMPARE(int(_notes.size()), 1);
        QCOMPARE(_notes[0].title, text_for("tray.backup_error_title"));
        QCOMPARE(_notes[0].text, text_for("tray.backup_error_text err=3"));
    }

    void postpone_minimises_and_every_postpone_reminds()
    {
        tick_at("2025-03-14 12:00:00");
        // Each postpone is logged and arms its own reminder, so two postpones leave two reminders
        // pending.
        _window->_on_postpone();
        _window->_on_postpone();
        QVERIFY(_window->isMinimized());
        QCOMPARE(footer_text(), text_for("footer.reminding"));
        QCOMPARE(count_lines("] [SKIP] Backup postponed 30 minutes."), 2);

        // The reminder also brings the window back from the tray.
        _window->_on_skip();
        // A skip for today hides the window but does not cancel the two pending reminders.
        QVERIFY(!_window->isVisible());
        QCOMPARE(count_lines("] [SKIP] Backup skipped for today."), 1);
        test::DialogPilot pilot;
        // Both reminders fire together, each showing its own dialog.
        QCOMPARE(fire(VelloranApp::REMINDER_MS), 2);
        QVERIFY(_window->isVisible());
        QVERIFY(!_window->isMinimized());
        QCOMPARE(footer_text(), text_for("footer.reminder_status"));
        QCOMPARE(int(pilot.seen().size()), 2);
        QCOMPARE(pilot.seen()[0].title, text_for("reminder.title"));
        QCOMPARE(pilot.seen()[0].message, text_for("reminder.text"));
    }

    void tray_backup_starts_the_real_pages_with_the_summary()
    {
        // A project folder with a single file gives the one OK item in the done dialog.
        test::TempDir dir;
        fs::create_directories(dir / "webshop");
        test::write_file(dir / "webshop" / "index.php", "<?php echo 1;");
        save_settings(QString::fromStdString(Settings {
            { "schedule_enabled", false },
            { "schedule_include", { "file", "mysql", "email" } },
            { "target", (dir / "target").string() },
            { "projects", { (dir / "webshop").string() } },
        }
                                                 .dump()));
        tick_at("2025-03-14 12:00:00", true);
        auto* mysql = new CountingScheduledPage(nullptr);
        _window->set_page(PageId::mysql, mysql);
        _window->hide();

        test::DialogPilot pilot;
        _window->_on_tray_backup();
        // The hidden window must be shown again before the delayed start runs.
        QTRY_VERIFY(_window->isVisible());
        QCOMPARE(fire(VelloranApp::TRAY_BACKUP_DELAY_MS), 1);
        fire(0);
        QCOMPARE(mysql->starts, 1);
        // The file backup runs for real, so its done dialog, with 1 OK for the single file, is
        // polled for up to 20 s.
        QTRY_VERIFY_WITH_TIMEOUT(!pilot.seen().empty(), 20000);
        QCOMPARE(pilot.seen()[0].title, text_for("backup.done_title"));
        QCOMPARE(pilot.seen()[0].message, text_for("backup.done_text ok=1 skip=0 err=0"));
        QVERIFY(!_window->backup_tab()->running());
    }

    void a_start_waiting_in_a_dialog_holds_back_no_other_kind()
    {
        // The fake clock stands at 18:00:10 on a Friday, so the window's first tick is due for
        // both kinds.
        save_settings(R"({"schedule_enabled": true, "schedule_time": "18:00", "schedule_days": [4],
            "schedule_include": ["file", "mysql"]})");
        _now = *logger::parse_timestamp("2025-03-14 18:00:10");
        QStringList order;
        // The pilot closes the file's warning and records that it did so.
        test::DialogPilot pilot([&](QDialog* dialog) {
            order << "file's warning answered";
            dialog->close();
        });
        // Real timers; the file start waits in a warning as a failed check of a scheduled file backup does.
        _window = std::make_unique<VelloranApp>(VelloranApp::Hooks {
            [this] { return _now; },
            {},
            [&](const std::string& kind, const std::string&, bool) {
                order << QString::fromStdString(kind);
                if (kind == "file")
                    dialogs::show_warning(_window.get(), "Drive missing", "The target drive is not connected.");
            },
            [](const QString&, const QString&) {},
            [](const alerts::Report&) {},
            [](const std::string&) { return false; },
            [](const QString&, const QString&, std::function<void()>) {},
        });
        // mysql must start while the file's warning is still open, so the other kinds cannot be
        // waiting for the file start's call to return.
        QTRY_COMPARE(order, (QStringList { "file", "mysql", "file's warning answered" }));
    }

    void without_a_tray_closing_the_window_closes_it()
    {
        // The window must accept the close and hide, not keep running behind a tray, and the
        // application must quit when its last window closes.
        tick_at("2025-03-14 12:00:00");
        QVERIFY(QApplication::quitOnLastWindowClosed());
        QVERIFY(_window->close());
        QVERIFY(!_window->isVisible());
    }
};

// SchedulerTest is a Q_OBJECT declared in this .cpp, so its moc output is included at the end.
QTEST_MAIN(SchedulerTest)
#include "scheduler_test.moc"
