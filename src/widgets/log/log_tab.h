#pragma once

#include "widgets/base.h"

#include <QLabel>

#include <array>
#include <ctime>
#include <functional>

class QPlainTextEdit;
class QPushButton;

namespace velloran {

// A day square of the dashboard with its own pointer tooltip: a borderless window beside the pointer
// that opens when the pointer enters and closes when it leaves.
class DayCell : public QLabel
{
    Q_OBJECT

public:
    explicit DayCell(QWidget* parent);
    ~DayCell() override;

    void set_tooltip_text(const QString& text);
    QString tooltip_text() const { return _tip_text; }
    // The open tooltip window, or null.
    QLabel* tooltip_window() const { return _tip; }

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void _close_tip();

    QString _tip_text;
    QLabel* _tip = nullptr;
};

// The last page of the notebook: the tail of the activity log coloured by tag, a summary of the latest
// run and the last seven days. Everything is recomputed from the log on refresh().
class LogTab : public Page
{
    Q_OBJECT

public:
    using Clock = std::function<std::time_t()>;

    // now gives the current time that decides which days the cells stand for; the system clock when empty.
    explicit LogTab(QWidget* parent, Clock now = {});

    void refresh() override;

private:
    QWidget* _build_top_row();
    QWidget* _build_dashboard();
    QWidget* _build_summary();
    QWidget* _build_view();
    void _refresh_days();
    void _refresh_summary();
    void _refresh_offsite();
    void _refresh_view();
    void _clear();

    Clock _now;
    std::array<DayCell*, 7> _cells {};
    QLabel* _summary = nullptr;
    QLabel* _offsite = nullptr;
    QPlainTextEdit* _view = nullptr;
};

} // namespace velloran
