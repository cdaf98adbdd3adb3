#pragma once

#include <QObject>
#include <QPointer>

#include <functional>

// The hand-over from worker threads to the interface thread.
namespace velloran::ui_thread {

// Runs fn on the interface thread at its next turn, unless receiver is gone by then. Callable from any
// thread; take the pointer on the interface thread (before starting the worker) and pass copies along.
void post(const QPointer<QObject>& receiver, std::function<void()> fn);

} // namespace velloran::ui_thread
