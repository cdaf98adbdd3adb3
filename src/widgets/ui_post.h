#pragma once

#include <functional>
#include <memory>
#include <mutex>

class QObject;

namespace velloran {

// The way a worker reports to a widget: closures posted to the interface thread with the widget as
// their context. Once the widget is gone (or close() was called) posts are dropped, so a worker may
// outlive the widget it reports to. Workers hold it through a shared pointer.
class UiPost
{
public:
    static std::shared_ptr<UiPost> attach(QObject* receiver);

    // Any thread. The closure runs later on the receiver's thread, unless the receiver is destroyed
    // first. False when the receiver is already gone.
    bool post(std::function<void()> fn);

    // Drops this and every later post; the receiver calls it from its destructor at the latest.
    void close();

private:
    explicit UiPost(QObject* receiver)
        : _receiver(receiver)
    { }

    std::mutex _mutex;
    QObject* _receiver;
};

// Runs work on a worker thread and waits for it in a local event loop, so that the window goes on
// painting and taking input meanwhile: for a step that the code around it cannot go on without.
// Returns once work has returned.
void run_on_worker_and_wait(const std::function<void()>& work);

} // namespace velloran
