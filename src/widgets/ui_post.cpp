#include "widgets/ui_post.h"

#include <QEventLoop>
#include <QMetaObject>
#include <QObject>

#include <thread>

namespace velloran {

std::shared_ptr<UiPost> UiPost::attach(QObject* receiver)
{
    std::shared_ptr<UiPost> box(new UiPost(receiver));
    // Queued events for a destroyed object are removed by Qt after this runs, so closing here is enough
    // for receivers that never call close() themselves.
    QObject::connect(receiver, &QObject::destroyed, [weak = std::weak_ptr<UiPost>(box)] {
        if (const auto alive = weak.lock())
            alive->close();
    });
    return box;
}

bool UiPost::post(std::function<void()> fn)
{
    // Held while posting: the receiver cannot finish closing while an event is being queued for it.
    const std::lock_guard lock(_mutex);
    if (!_receiver)
        return false;
    QMetaObject::invokeMethod(_receiver, std::move(fn), Qt::QueuedConnection);
    return true;
}

void UiPost::close()
{
    const std::lock_guard lock(_mutex);
    _receiver = nullptr;
}

void run_on_worker_and_wait(const std::function<void()>& work)
{
    QEventLoop loop;
    const std::shared_ptr<UiPost> post = UiPost::attach(&loop);
    std::thread worker([&work, post, &loop] {
        work();
        post->post([&loop] { loop.quit(); });
    });
    loop.exec();
    // The loop also ends when the application quits: work must still be over before its captures go.
    worker.join();
}

} // namespace velloran
