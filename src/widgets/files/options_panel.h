#pragma once

#include "core/settings/config.h"

#include <QFrame>
#include <QString>
#include <QTimer>

#include <array>
#include <string>
#include <vector>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QRadioButton;
class QSpinBox;
class QTabWidget;
class QVBoxLayout;

namespace velloran {

// Two cards, "full" then "incremental", that choose the value of one strategy setting.
class StrategyCards : public QFrame
{
    Q_OBJECT

public:
    StrategyCards(QWidget* parent, Settings& settings, std::string key);

    std::string value() const;
    // Recolours the cards, stores the value and saves.
    void choose(const std::string& strategy);
    // Greys out or enables the radio buttons and hints; the cards stay.
    void set_choice_enabled(bool enabled);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Card
    {
        std::string value;
        QFrame* frame;
        QRadioButton* radio;
        QLabel* hint;
    };

    void _recolour();

    Settings& _settings;
    std::string _key;
    std::array<Card, 2> _cards;
};

// The right-hand panel of the file backup tab, a notebook of two pages. The first sets how file
// backups are made (strategy, archive form, retention, exclude patterns); the second holds the daily
// schedule, run at logon and the time of the last backup of this session. Every change is saved at once,
// except the archive form, which lasts only as long as the program runs.
class OptionsPanel : public QFrame
{
    Q_OBJECT

public:
    static constexpr int WIDTH = 270;
    static constexpr int KEEP_DAYS_STEP = 5;
    static constexpr int SAVED_NOTE_MS = 1500;
    // Typed exclude patterns are saved once typing pauses this long.
    static constexpr int PATTERNS_SAVE_MS = 600;

    // settings must outlive the panel.
    OptionsPanel(QWidget* parent, Settings& settings);
    ~OptionsPanel() override;

    // Ticked: ZIP archives; unticked: folder copies.
    bool use_zip() const;
    void update_last_backup(const QString& ts);

    // Saves the whole record; a failure goes to the activity log, the panels show nothing.
    static void save_settings(const Settings& settings);
    // The exclude box's text as stored: trimmed lines, empty ones dropped.
    static std::vector<std::string> _parse_patterns(const QString& text);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QWidget* _build_backup_page();
    QWidget* _build_schedule_page();
    void _build_schedule_section(QWidget* content, QVBoxLayout* column);
    void _build_startup_section(QWidget* content, QVBoxLayout* column);
    void _build_alerts_section(QWidget* content, QVBoxLayout* column);
    void _build_commands_section(QWidget* content, QVBoxLayout* column);

    void _change_keep_days(int delta);
    void _show_keep_days();
    void _store_patterns();
    // Stores typed patterns whose save is still waiting.
    void _flush_patterns();
    void _toggle_info_tip();
    void _show_info_tip();
    void _hide_info_tip();
    void _toggle_startup(bool on);

    void _save_schedule();
    void _switch_schedule();
    void _show_schedule_status();
    void _apply_schedule_enabled();
    // Opens the alerts dialog and stores what it hands back.
    void _open_alerts();
    void _show_alerts_status();

    Settings& _settings;
    QTabWidget* _notebook;

    StrategyCards* _strategy;
    QCheckBox* _zip;
    QLabel* _keep_days_value;
    QLabel* _saved_note;
    QTimer _saved_timer;
    QLabel* _info_mark;
    QLabel* _info_tip = nullptr;
    QPlainTextEdit* _exclude;
    QTimer _patterns_timer;

    QCheckBox* _schedule_on;
    QSpinBox* _hour;
    QSpinBox* _minute;
    std::array<QCheckBox*, 4> _kinds {};
    std::array<QCheckBox*, 7> _days {};
    QCheckBox* _catch_up;
    QLabel* _schedule_status;
    StrategyCards* _schedule_strategy;
    // Greyed out while the schedule is off.
    std::vector<QWidget*> _schedule_controls;

    QLabel* _alerts_status;
    QLineEdit* _command_before;
    QLineEdit* _command_after;
    QCheckBox* _startup;
    QLabel* _last_backup;
};

} // namespace velloran
