/*
 * Builds the bottom strip of the window: a status label, a stop button and a SweepBar that
 * animates while work of unknown length runs. start_progress shows button and bar and starts the
 * sweep timer. stop_progress stops the timer, hides both and drops the registered cancel action. A
 * stop press runs the current cancel action, then disables the button and shows the stopping
 * caption until stop_progress hides it. callbacks() wraps the four operations in lambdas bound to
 * this footer.
 */
#include "widgets/footer.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace velloran {

namespace {

constexpr int SWEEP_STEP_MS = 12;
constexpr int SWEEP_STEPS = 100;
// Width of the moving block as a percentage of the bar's width.
constexpr int BLOCK_PERCENT = 20;

// Prefixes the translated key with the square stop symbol; used for both the normal and the
// stopping caption.
QString stop_caption(const char* key)
{
    return QStringLiteral("■  ") + base::tr_key(key);
}

} // namespace

SweepBar::SweepBar(QWidget* parent)
    : QWidget(parent)
{
    setFixedHeight(6);
    _timer.setInterval(SWEEP_STEP_MS);
    connect(&_timer, &QTimer::timeout, this, &SweepBar::_step);
}

void SweepBar::start()
{
    // A start on a running bar is ignored, so the block does not jump back to the left end.
    if (!_timer.isActive()) {
        _position = 0;
        _direction = 1;
        _timer.start();
    }
}

void SweepBar::stop()
{
    _timer.stop();
}

void SweepBar::_step()
{
    _position += _direction;
    // Bounces at both ends: reaching 100 turns the direction to -1 and reaching 0 turns it back to
    // +1, so _position stays within 0..SWEEP_STEPS.
    if (_position >= SWEEP_STEPS || _position <= 0)
        _direction = -_direction;
    update();
}

void SweepBar::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), Colors::PANEL);
    const int block = width() * BLOCK_PERCENT / 100;
    // Example: width 200 gives a 40 px block; at position 50, x = (200 - 40) * 50 / 100 = 80, and
    // at position 100 the block's right edge meets the bar's right edge.
    const int x = (width() - block) * _position / SWEEP_STEPS;
    painter.fillRect(QRect(x, 0, block, height()), Colors::ACCENT2);
}

Footer::Footer(QWidget* parent)
    : QFrame(parent)
{
    base::set_colors(this, Colors::TEXT, Colors::PANEL);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* top = new QHBoxLayout;
    top->setContentsMargins(16, 3, 16, 3);
    _status = base::label(this, base::tr_key("footer.ready"), Fonts::NORMAL(), Colors::TEXT_DIM, Colors::PANEL);
    _status->setObjectName(QStringLiteral("footer_status"));
    top->addWidget(_status, 1);

    const base::ButtonStyle stop_style = base::accent_button_style(10, 2);
    _stop = base::button(
        this, stop_caption("footer.stop_btn"), [this] { _on_stop(); }, stop_style);
    _stop->setObjectName(QStringLiteral("footer_stop"));
    _stop->setFont(Fonts::SMALL_B());
    // Stop button and progress bar keep their room while hidden, so the footer's height never changes and
    // the page above does not jump when a run starts or ends.
    QSizePolicy keep = _stop->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    _stop->setSizePolicy(keep);
    _stop->hide();
    top->addWidget(_stop);
    column->addLayout(top);

    _progress_row = new QWidget(this);
    auto* bar_row = new QHBoxLayout(_progress_row);
    bar_row->setContentsMargins(16, 0, 16, 4);
    _bar = new SweepBar(_progress_row);
    _bar->setObjectName(QStringLiteral("footer_progress"));
    bar_row->addWidget(_bar);
    keep = _progress_row->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    _progress_row->setSizePolicy(keep);
    _progress_row->hide();
    column->addWidget(_progress_row);
}

void Footer::set_status(const QString& text, const QColor& colour)
{
    _status->setText(text);
    base::set_colors(_status, colour);
}

void Footer::set_cancel_callback(CancelAction cb)
{
    _cancel = std::move(cb);
}

void Footer::start_progress()
{
    // Restores the normal caption and re-enables the button, undoing what a previous stop press
    // set.
    _stop->setText(stop_caption("footer.stop_btn"));
    _stop->setEnabled(true);
    _stop->show();
    _progress_row->show();
    _bar->start();
}

void Footer::stop_progress()
{
    _bar->stop();
    _progress_row->hide();
    _stop->hide();
    // Forgetting the action means a later press cannot cancel a finished run, so the next run must
    // register its action again.
    _cancel = nullptr;
}

void Footer::_on_stop()
{
    // A copy: the action may register another one while it runs.
    if (CancelAction cancel = _cancel)
        cancel();
    // The button stays disabled with the stopping caption until stop_progress hides it.
    _stop->setEnabled(false);
    _stop->setText(stop_caption("footer.stopping"));
}

// Each lambda captures this, so none may be called after the footer is destroyed.
FooterCallbacks Footer::callbacks()
{
    return {
        [this](const QString& text, const QColor& colour) { set_status(text, colour); },
        [this] { start_progress(); },
        [this] { stop_progress(); },
        [this](CancelAction cb) { set_cancel_callback(std::move(cb)); },
    };
}

} // namespace velloran
