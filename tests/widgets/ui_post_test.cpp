/*
 * Qt Test cases for UiPost. UiPost::attach ties a poster to a receiver QObject. post hands a
 * callable to the receiver's thread, and it returns false once the receiver is destroyed or close
 * has been called.
 */
#include "widgets/ui_post.h"

#include <QCoreApplication>
#include <QObject>
#include <QTest>

#include <atomic>
#include <memory>
#include <thread>

using namespace velloran;

class UiPostTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void a_post_from_a_worker_runs_on_the_receivers_thread()
    {
        QObject receiver;
        const auto post = UiPost::attach(&receiver);
        std::thread::id ran_on;
        // The worker is joined first, so the callable can only run when this thread processes
        // events.
        std::thread([post, &ran_on] { post->post([&ran_on] { ran_on = std::this_thread::get_id(); }); }).join();
        QTRY_COMPARE(ran_on, std::this_thread::get_id());
    }

    void posts_for_a_destroyed_receiver_are_dropped()
    {
        auto receiver = std::make_unique<QObject>();
        const auto post = UiPost::attach(receiver.get());
        int runs = 0;
        QVERIFY(post->post([&runs] { ++runs; })); // queued, then its receiver goes
        receiver.reset();
        // Work already queued is dropped as well: runs stays 0 after processing events.
        QVERIFY(!post->post([&runs] { ++runs; }));
        QCoreApplication::processEvents();
        QCOMPARE(runs, 0);
    }

    void close_drops_later_posts()
    {
        QObject receiver;
        const auto post = UiPost::attach(&receiver);
        post->close();
        int runs = 0;
        QVERIFY(!post->post([&runs] { ++runs; }));
        QCoreApplication::processEvents();
        QCOMPARE(runs, 0);
    }
};

QTEST_MAIN(UiPostTest)
#include "ui_post_test.moc"
