#include "widgets/ui_thread.h"

#include <QCoreApplication>

namespace velloran::ui_thread {

void post(const QPointer<QObject>& receiver, std::function<void()> fn)
{
    // The application object outlives every widget, so it is a safe context to post to even while the
    // receiver is being destroyed; the guard is read only on the interface thread.
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return;
    QMetaObject::invokeMethod(
        app,
        [receiver, fn = std::move(fn)] {
            if (receiver)
                fn();
        },
        Qt::QueuedConnection);
}

} // namespace velloran::ui_thread
