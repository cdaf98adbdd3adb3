#pragma once

#include "widgets/base.h"

#include <QFrame>
#include <QTimer>

#include <functional>

class QLabel;
class QPushButton;

namespace velloran {

// The footer operations a tab is given; all of them run on the interface thread only.
using StatusCallback = std::function<void(const QString& text, const QColor& colour)>;
using ProgressCallback = std::function<void()>;
using CancelAction = std::function<void()>;
using SetCancelCallback = std::function<void(CancelAction)>;

struct FooterCallbacks
{
    StatusCallback set_status;
    ProgressCallback start_progress;
    ProgressCallback stop_progress;
    SetCancelCallback set_cancel_callback;
};

// A block that sweeps back and forth while work of unknown length runs.
class SweepBar : public QWidget
{
    Q_OBJECT

public:
    explicit SweepBar(QWidget* parent);

    void start();
    void stop();
    bool running() const { return _timer.isActive(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void _step();

    QTimer _timer;
    int _position = 0; // 0..STEPS, the block's travel
    int _direction = 1;
};

// The one shared status line and progress indicator at the bottom of the main window. It counts
// nothing: the first run to stop it hides it, and the cancel action registered last is the one stop runs.
class Footer : public QFrame
{
    Q_OBJECT

public:
    explicit Footer(QWidget* parent);

    void set_status(const QString& text, const QColor& colour = Colors::TEXT_DIM);
    // Replaces the action the stop button runs; register first, then start_progress.
    void set_cancel_callback(CancelAction cb);
    void start_progress();
    // Hides bar and stop button and forgets the cancel action; the status text stays.
    void stop_progress();

    FooterCallbacks callbacks();

private:
    void _on_stop();

    QLabel* _status;
    QPushButton* _stop;
    QWidget* _progress_row;
    SweepBar* _bar;
    CancelAction _cancel;
};

} // namespace velloran
