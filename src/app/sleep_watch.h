#pragma once

#include <QObject>

#include <functional>

namespace velloran {

// Tells when the computer has woken from sleep, by logind's PrepareForSleep(false) on the system bus.
// Without Qt DBus in the build, or without a system bus, it stays silent; the scheduler then notices a
// wake-up by the jump of the wall clock at its next tick.
class SleepWatch : public QObject
{
    Q_OBJECT

public:
    SleepWatch(QObject* parent, std::function<void()> on_wake);

    // True when the watch is connected to logind.
    bool active() const { return _active; }

private Q_SLOTS:
    void _prepare_for_sleep(bool sleeping);

private:
    std::function<void()> _on_wake;
    bool _active = false;
};

} // namespace velloran
