/*
 * Qt Test suite that builds an OptionsPanel over a Settings object and checks what each control
 * writes to the settings file, reading the file back through config::load. init gives every test a
 * fresh data directory and default settings, make_panel builds a new panel over them, and cleanup
 * destroys it. Widgets are found by object name, and a missing name aborts the run. Several tests
 * wait on timers: the saved note clears itself, and typing in the exclude box is saved after a
 * pause.
 */
#include "widgets/files/options_panel.h"

#include "core/i18n/i18n.h"
#include "core/settings/config.h"
#include "platform/startup.h"
#include "support/test_support.h"
#include "widgets/base.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFocusEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>

#include <memory>

using namespace velloran;

// Settings values printed when they differ.
#define JSON_EQ(actual, expected) QVERIFY2((actual) == Settings(expected), (actual).dump().c_str())

namespace {

// Expected strings come from the currently loaded translations, so the assertions follow the
// loaded language rather than fixed English text.
QString text_of(const char* key, const std::vector<i18n::Arg>& values = {})
{
    return QString::fromStdString(i18n::t(key, values));
}

// Sends a tab-reason focus-out straight to the widget, so "on leave" handlers run without moving
// real focus or needing an active window.
void leave(QWidget* widget)
{
    QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
    QApplication::sendEvent(widget, &out);
}

} // namespace

class OptionsPanelTest : public QObject
{
    Q_OBJECT

private:
    // The panel is built over this object, and the retention test shows that a save writes out the
    // whole object, including keys edited after construction; tests set starting values here
    // before make_panel.
    Settings _settings;
    std::unique_ptr<OptionsPanel> _panel;

    // qFatal stops the whole run, so a renamed widget fails loudly instead of crashing on a null
    // pointer later.
    template <typename T> T* find(const char* name)
    {
        T* widget = _panel->findChild<T*>(name);
        if (!widget)
            qFatal("no widget %s", name);
        return widget;
    }

    // Assigning the unique_ptr destroys any earlier panel after the new one is built. The fixed
    // width lets the right-to-left test compare positions against WIDTH / 2.
    void make_panel()
    {
        _panel = std::make_unique<OptionsPanel>(nullptr, _settings);
        _panel->resize(OptionsPanel::WIDTH, 600);
        _panel->show();
    }

    // What a save put into the settings file.
    Settings saved() { return config::load(); }

private Q_SLOTS:
    // Theme and English are set once for the run; the colour checks compare palettes against the
    // Colors constants.
    void initTestCase()
    {
        base::apply_theme(*qApp);
        i18n::load("en");
    }

    // A fresh data directory means config::load returns defaults, and saved() sees only writes
    // made by this test.
    void init()
    {
        test::reset_data_dir();
        _settings = config::load();
    }

    void cleanup() { _panel.reset(); }

    // The minus button steps by 5 and clamps at zero: 7 gives 2, and then 2 - 5 = -3 is clamped to
    // 0. Zero is shown as unlimited, and a click at zero still saves.
    void retention_steps_by_five_down_to_zero_and_still_saves_at_zero()
    {
        _settings["keep_days"] = 7;
        make_panel();
        auto* value = find<QLabel>("options_keep_days_value");
        auto* note = find<QLabel>("options_saved_note");
        QCOMPARE(value->text(), text_of("options.keep_days_display", { { "days", 7 } }));
        QVERIFY(note->text().isEmpty());

        find<QPushButton>("options_keep_days_minus")->click();
        JSON_EQ(saved()["keep_days"], 2);
        QCOMPARE(value->text(), text_of("options.keep_days_display", { { "days", 2 } }));
        find<QPushButton>("options_keep_days_minus")->click();
        JSON_EQ(saved()["keep_days"], 0);
        QCOMPARE(value->text(), text_of("options.keep_days_unlimited"));
        // Zero, meaning unlimited, is drawn in ACCENT2 instead of the normal text colour.
        QCOMPARE(value->palette().color(QPalette::WindowText), Colors::ACCENT2);

        // "-" at 0 keeps 0, saves again and shows the confirmation.
        _settings["language"] = "de";
        // The language key was changed only in memory, so finding "de" in the file proves this
        // click rewrote the settings.
        find<QPushButton>("options_keep_days_minus")->click();
        JSON_EQ(saved()["keep_days"], 0);
        JSON_EQ(saved()["language"], "de");
        QCOMPARE(note->text(), text_of("options.saved"));
        QTRY_VERIFY_WITH_TIMEOUT(note->text().isEmpty(), 5000);

        // The step up from zero is also 5, giving 0 + 5 = 5.
        find<QPushButton>("options_keep_days_plus")->click();
        JSON_EQ(saved()["keep_days"], 5);
    }

    // The second click comes 1.3 s after the first, and the note is checked 0.4 s after that.
    void a_new_change_restarts_the_confirmation()
    {
        make_panel();
        auto* note = find<QLabel>("options_saved_note");
        find<QPushButton>("options_keep_days_plus")->click();
        QTest::qWait(1300);
        find<QPushButton>("options_keep_days_plus")->click();
        QTest::qWait(400);
        // 1.7 s after the first change: only the restart keeps it on screen.
        QCOMPARE(note->text(), text_of("options.saved"));
        QTRY_VERIFY_WITH_TIMEOUT(note->text().isEmpty(), 5000);
    }

    // Blank lines and surrounding whitespace are dropped, CRLF endings split like LF, and empty or
    // all-blank text yields no patterns.
    void exclude_box_parsing()
    {
        const struct
        {
            QString text;
            std::vector<std::string> want;
        } cases[] = {
            { "*.tmp\n\n  node_modules  ", { "*.tmp", "node_modules" } },
            { "", {} },
            { "  \n\t\n", {} },
            { "build\r\n.git\r\n", { "build", ".git" } },
            { "  dist/*.map  \n", { "dist/*.map" } },
        };
        for (const auto& c : cases)
            QCOMPARE(OptionsPanel::_parse_patterns(c.text), c.want);
    }

    void exclude_box_is_stored_when_left_and_not_before()
    {
        _settings["exclude_patterns"] = { "old" };
        // The file is written first, so the check before leaving compares against a known stored
        // value.
        config::save(_settings);
        make_panel();
        auto* box = find<QPlainTextEdit>("options_exclude");
        QCOMPARE(box->toPlainText(), QString("old"));
        // Setting the text alone must not store it; only the focus-out below does.
        box->setPlainText("*.tmp\n\n  node_modules  ");
        JSON_EQ(saved()["exclude_patterns"], Settings({ "old" }));
        leave(box);
        JSON_EQ(saved()["exclude_patterns"], Settings({ "*.tmp", "node_modules" }));
        // Clearing and leaving stores an empty array rather than keeping the old patterns.
        box->clear();
        leave(box);
        JSON_EQ(saved()["exclude_patterns"], Settings::array());
    }

    void exclude_box_saves_while_typing_and_lets_tab_leave()
    {
        make_panel();
        // The panel must be the active window for setFocus and hasFocus to work, and for Tab to
        // move focus rather than insert a tab character.
        QApplication::setActiveWindow(_panel.get());
        auto* box = find<QPlainTextEdit>("options_exclude");
        box->setFocus();
        QTest::keyClicks(box, "*.log");
        QTest::keyClick(box, Qt::Key_Tab);
        QCOMPARE(box->toPlainText(), QString("*.log"));
        QVERIFY(!box->hasFocus());
        // Typed without leaving the box: saved once typing pauses.
        box->setFocus();
        // Ctrl+End puts the cursor after "*.log", so Return starts a second line for "build".
        QTest::keyClick(box, Qt::Key_End, Qt::ControlModifier);
        QTest::keyClick(box, Qt::Key_Return);
        QTest::keyClicks(box, "build");
        QVERIFY(box->hasFocus());
        // QTRY polls the file until the save that follows the pause in typing has been written.
        QTRY_VERIFY_WITH_TIMEOUT(saved()["exclude_patterns"] == Settings({ "*.log", "build" }), 5000);
    }

    // Hiding the panel and destroying it both store pending exclude edits that were never left by
    // focus-out.
    void exclude_box_edits_are_saved_on_hide_and_on_quit()
    {
        make_panel();
        auto* box = find<QPlainTextEdit>("options_exclude");
        box->setPlainText("dist");
        _panel->hide(); // the window went to the tray
        JSON_EQ(saved()["exclude_patterns"], Settings({ "dist" }));
        _panel->show();
        box->setPlainText("dist\ncache");
        _panel.reset(); // the program quits
        JSON_EQ(saved()["exclude_patterns"], Settings({ "dist", "cache" }));
    }

    // The zip box starts ticked on every new panel even after it was unticked, and use_zip follows
    // the box.
    void zip_box_is_ticked_at_every_start_and_never_stored()
    {
        make_panel();
        auto* zip = find<QCheckBox>("options_zip");
        QVERIFY(zip->isChecked() && _panel->use_zip());
        zip->click();
        QVERIFY(!_panel->use_zip());
        make_panel();
        QVERIFY(_panel->use_zip());
    }

    // strategy and schedule_strategy are separate keys, so choosing one leaves the other at its
    // stored value.
    void the_two_strategy_choices_are_independent()
    {
        make_panel();
        find<QRadioButton>("strategy_incremental")->click();
        JSON_EQ(saved()["strategy"], "incremental");
        JSON_EQ(saved()["schedule_strategy"], "full");
        // The schedule radios are disabled while the schedule is off, so the second panel is built
        // with it on.
        _settings["schedule_enabled"] = true;
        make_panel();
        find<QRadioButton>("schedule_strategy_incremental")->click();
        find<QRadioButton>("strategy_full")->click();
        JSON_EQ(saved()["strategy"], "full");
        JSON_EQ(saved()["schedule_strategy"], "incremental");
    }

    // Before the schedule is switched on, its controls are disabled and the status shows the
    // disabled text.
    void switching_the_schedule_on_stores_the_defaults_and_enables_the_controls()
    {
        make_panel();
        auto* hour = find<QSpinBox>("schedule_hour");
        auto* status = find<QLabel>("schedule_status");
        QVERIFY(!hour->isEnabled());
        QVERIFY(!find<QCheckBox>("schedule_day_0")->isEnabled());
        QVERIFY(!find<QRadioButton>("schedule_strategy_full")->isEnabled());
        QCOMPARE(status->text(), text_of("options.sched_disabled"));

        // Switching it on writes the full default schedule: 18:00, all seven days, all four kinds
        // and catch-up on.
        find<QCheckBox>("schedule_enabled")->click();
        const Settings s = saved();
        JSON_EQ(s["schedule_enabled"], true);
        JSON_EQ(s["schedule_time"], "18:00");
        JSON_EQ(s["schedule_days"], Settings({ 0, 1, 2, 3, 4, 5, 6 }));
        JSON_EQ(s["schedule_include"], Settings({ "file", "mysql", "sqlserver", "email" }));
        JSON_EQ(s["schedule_catch_up"], true);
        QCOMPARE(status->text(), text_of("options.sched_daily", { { "time", "18:00" } }));
        QCOMPARE(status->palette().color(QPalette::WindowText), Colors::GREEN);
        QVERIFY(hour->isEnabled());
        QVERIFY(find<QCheckBox>("schedule_include_email")->isEnabled());
        QVERIFY(find<QCheckBox>("schedule_catch_up")->isEnabled());
        QVERIFY(find<QRadioButton>("schedule_strategy_full")->isEnabled());
    }

    void schedule_saves_time_days_and_kinds()
    {
        _settings["schedule_enabled"] = true;
        make_panel();
        auto* hour = find<QSpinBox>("schedule_hour");
        QCOMPARE(hour->text(), QString("18"));
        // 18 stepped down 11 times is 7, shown zero-padded as "07" and stored as "07:00".
        for (int i = 0; i < 11; ++i)
            hour->stepDown();
        QCOMPARE(hour->text(), QString("07"));
        JSON_EQ(saved()["schedule_time"], "07:00");

        // Unticking days 5 and 6 leaves 0–4, stored in ascending order.
        find<QCheckBox>("schedule_day_5")->click();
        find<QCheckBox>("schedule_day_6")->click();
        JSON_EQ(saved()["schedule_days"], Settings({ 0, 1, 2, 3, 4 }));

        find<QCheckBox>("schedule_include_email")->click();
        JSON_EQ(saved()["schedule_include"], Settings({ "file", "mysql", "sqlserver" }));

        find<QCheckBox>("schedule_catch_up")->click();
        JSON_EQ(saved()["schedule_catch_up"], false);
        QCOMPARE(find<QLabel>("schedule_status")->text(), text_of("options.sched_daily", { { "time", "07:00" } }));
    }

    // Typed digits are stored only on leave. A typed "5" becomes "05" in the stored time, and an
    // hour of 30 is stored and shown as typed.
    void typed_time_is_padded_and_out_of_range_text_stored_as_typed()
    {
        _settings["schedule_enabled"] = true;
        make_panel();
        auto* minute = find<QSpinBox>("schedule_minute");
        auto* hour = find<QSpinBox>("schedule_hour");
        minute->findChild<QLineEdit*>()->selectAll();
        QTest::keyClicks(minute, "5");
        JSON_EQ(saved()["schedule_time"], "18:00");
        leave(minute);
        JSON_EQ(saved()["schedule_time"], "18:05");

        hour->findChild<QLineEdit*>()->selectAll();
        QTest::keyClicks(hour, "30");
        leave(hour);
        JSON_EQ(saved()["schedule_time"], "30:05");
        QCOMPARE(hour->text(), QString("30"));
    }

    void a_stored_time_without_a_colon_shows_18_00()
    {
        // With no colon in the stored time, both spin boxes fall back to 18 and 00.
        _settings["schedule_time"] = "noon";
        make_panel();
        QCOMPARE(find<QSpinBox>("schedule_hour")->text(), QString("18"));
        QCOMPARE(find<QSpinBox>("schedule_minute")->text(), QString("00"));
    }

    // A right-to-left page mirrors its rows, but a time of day still reads hour first from the left, and
    // the fixed Latin "Days:" sits at the right like the other captions.
    void right_to_left_page_keeps_the_time_in_order_and_days_at_the_right()
    {
        make_panel();
        _panel->setLayoutDirection(Qt::RightToLeft);
        // Tab index 1 is made current so its widgets are laid out, and processEvents lets that
        // layout finish before positions are read.
        _panel->findChild<QTabWidget*>("options_notebook")->setCurrentIndex(1);
        QApplication::processEvents();
        // The x coordinate of the widget's top-left corner, in panel coordinates.
        const auto left_of = [this](const QWidget* w) { return w->mapTo(_panel.get(), QPoint()).x(); };
        QVERIFY(left_of(find<QSpinBox>("schedule_hour")) < left_of(find<QSpinBox>("schedule_minute")));
        const QLabel* days = nullptr;
        for (const QLabel* label : _panel->findChildren<QLabel*>())
            if (label->text() == QStringLiteral("Days:"))
                days = label;
        QVERIFY(days);
        // "Right" means past the middle of the fixed panel width.
        QVERIFY(left_of(days) > OptionsPanel::WIDTH / 2);
    }

    void run_at_logon_box_follows_the_entry_and_springs_back_when_enable_fails()
    {
        // XDG_CONFIG_HOME points at a temporary folder, so the startup entry is created there and
        // starts out absent.
        test::TempDir config_home;
        {
            test::ScopedEnv xdg("XDG_CONFIG_HOME", config_home.path().string());
            make_panel();
            auto* box = find<QCheckBox>("options_startup");
            QVERIFY(!box->isChecked());
            box->click();
            // The box follows startup::is_enabled, the real entry, not just its own click state.
            QVERIFY(box->isChecked() && startup::is_enabled());
            box->click();
            QVERIFY(!box->isChecked() && !startup::is_enabled());
        }
        // A file where the configuration folder should be: the entry cannot be written.
        test::write_file(config_home / "not_a_folder", "");
        test::ScopedEnv xdg("XDG_CONFIG_HOME", (config_home / "not_a_folder").string());
        make_panel();
        auto* box = find<QCheckBox>("options_startup");
        box->click();
        // Enabling fails here, so the box is unticked again after the click.
        QVERIFY(!box->isChecked());
    }

    // Each row gives a language and the expected checkbox caption in that language.
    void run_at_logon_section_speaks_the_current_language_data()
    {
        QTest::addColumn<QString>("lang");
        QTest::addColumn<QString>("check");
        QTest::newRow("en") << "en"
                            << "Start at login";
        QTest::newRow("fr") << "fr"
                            << "Lancer à l’ouverture de session";
    }

    void run_at_logon_section_speaks_the_current_language()
    {
        QFETCH(QString, lang);
        QFETCH(QString, check);
        // The language is loaded only while the panel is built and English is restored before the
        // checks, so the texts come from construction time.
        i18n::load(lang.toStdString());
        make_panel();
        i18n::load("en");
        // The caption is expected to have two leading spaces in front of the translated text.
        QCOMPARE(find<QCheckBox>("options_startup")->text(), "  " + check);
        QStringList texts;
        for (const QLabel* label : _panel->findChildren<QLabel*>())
            texts << label->text();
        QVERIFY(texts.filter("Windows").isEmpty());
        QVERIFY(texts.filter("tray'de").isEmpty());
    }

    // setText alone stores nothing. Emitting editingFinished stores the text with its outer spaces
    // trimmed, and the other command is left as it was.
    void commands_are_stored_trimmed_when_left()
    {
        _settings["run_command_after"] = "notify-send done";
        make_panel();
        auto* before = find<QLineEdit>("run_command_before");
        QCOMPARE(find<QLineEdit>("run_command_after")->text(), QString("notify-send done"));
        before->setText("  rsync -a /src /dst ");
        JSON_EQ(saved()["run_command_before"], "");
        before->setFocus();
        Q_EMIT before->editingFinished();
        JSON_EQ(saved()["run_command_before"], "rsync -a /src /dst");
        JSON_EQ(saved()["run_command_after"], "notify-send done");
    }

    // The combo starts on "offer", and each index change is stored right away as the item's data
    // value.
    void drive_plug_choice_is_stored()
    {
        make_panel();
        auto* plug = find<QComboBox>("drive_plug_action");
        QCOMPARE(plug->currentData().toString(), QString("offer"));
        plug->setCurrentIndex(plug->findData("start"));
        JSON_EQ(saved()["drive_plug_action"], "start");
        plug->setCurrentIndex(plug->findData("off"));
        JSON_EQ(saved()["drive_plug_action"], "off");
    }

    // The last-backup text is not kept in settings, so each new panel shows "never" again.
    void last_backup_field_starts_with_never_every_time()
    {
        make_panel();
        auto* field = find<QLabel>("options_last_backup");
        QCOMPARE(field->text(), text_of("options.never"));
        _panel->update_last_backup("2025-03-14 18:00");
        QCOMPARE(field->text(), QString("2025-03-14 18:00"));
        make_panel();
        QCOMPARE(find<QLabel>("options_last_backup")->text(), text_of("options.never"));
    }
};

// QTEST_MAIN creates the QApplication and runs the slots. The moc include is needed because the
// Q_OBJECT class is defined in this .cpp.
QTEST_MAIN(OptionsPanelTest)
#include "options_panel_test.moc"
