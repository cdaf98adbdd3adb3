/*
 * When built with Qt DBus, subscribes to logind's PrepareForSleep signal on the system bus and
 * runs the wake callback on waking; otherwise the watch stays inactive.
 */
#include "app/sleep_watch.h"

#ifdef VELLORAN_HAVE_DBUS
#include <QDBusConnection>
#endif

namespace velloran {

SleepWatch::SleepWatch(QObject* parent, std::function<void()> on_wake)
    : QObject(parent)
    , _on_wake(std::move(on_wake))
{
#ifdef VELLORAN_HAVE_DBUS
    QDBusConnection bus = QDBusConnection::systemBus();
    // Stays false when there is no system bus or the subscription fails.
    _active = bus.isConnected()
        && bus.connect(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
            QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"), this,
            SLOT(_prepare_for_sleep(bool)));
#endif
}

void SleepWatch::_prepare_for_sleep(bool sleeping)
{
    // The signal carries true before sleep and false after waking; only waking matters.
    if (!sleeping)
        _on_wake();
}

} // namespace velloran
