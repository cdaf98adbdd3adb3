/*
 * Checks that the program runs as a single instance. This test process takes the lock with
 * single_instance::acquire and listens for show requests, then starts real copies of the program
 * as child processes through QProcess. prepare gives each child its own data folder and points it
 * at a lock file and socket folder, and locked_by_another probes that lock from outside with
 * flock. initTestCase has to run first, because it puts this process's lock file and runtime
 * folder under _run, the same paths the first test hands its children.
 */
#include "app/single_instance.h"

#include "app/main_window.h"
#include "support/test_support.h"
#include "widgets/base.h"

#include <QApplication>
#include <QProcess>
#include <QTest>

#include <filesystem>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace velloran;
namespace fs = std::filesystem;

namespace {

// The executable is taken from VELLORAN_BINARY_DIR, or from the current folder when that variable
// is unset.
QString program()
{
    const char* dir = std::getenv("VELLORAN_BINARY_DIR");
    return QString::fromLocal8Bit(dir ? dir : ".") + "/velloran";
}

// Another process of the program with its own data folder, lock file and socket folder.
void prepare(QProcess& p, const test::TempDir& appdata, const fs::path& lock, const fs::path& runtime, bool restarted)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("APPDATA", QString::fromStdString(appdata.path().string()));
    env.insert("VELLORAN_LOCK_FILE", QString::fromStdString(lock.string()));
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime.string()));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    // A restarted child gets RESTART_ENV set to "1". Any other child has it removed, so a value
    // inherited from this process cannot turn a plain start into a restart.
    if (restarted)
        env.insert(single_instance::RESTART_ENV, "1");
    else
        env.remove(single_instance::RESTART_ENV);
    p.setProcessEnvironment(env);
    p.setProgram(program());
}

// Returns true only when the file exists and some other open of it holds a flock. A fresh open
// gives a separate open file description, so a lock held elsewhere makes the non-blocking LOCK_EX
// fail. A missing file counts as not locked, and if the probe gets the lock itself, closing the
// descriptor releases it.
bool locked_by_another(const fs::path& lock)
{
    const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return busy;
}

} // namespace

class SingleInstanceTest : public QObject
{
    Q_OBJECT

private:
    // Holds the lock file and socket folder shared by this process and the children of the first
    // test.
    test::TempDir _run;

private Q_SLOTS:
    void initTestCase()
    {
        test::reset_data_dir();
        base::apply_theme(*qApp);
        ::setenv("VELLORAN_LOCK_FILE", (_run / "instance.lock").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", _run.path().c_str(), 1);
    }

    void a_second_start_exits_0_and_the_first_shows_its_window()
    {
        // This process must own the lock, so each child finds an instance running and sends it a
        // show request instead of opening its own window.
        QVERIFY(single_instance::acquire());
        VelloranApp window;
        int shows = 0;
        single_instance::listen(&window, [&] {
            ++shows;
            window._show_window();
        });
        window.hide();

        // The window is hidden before the first round and minimized before the second, so a
        // request has to bring it back from both states and every request has to arrive.
        for (int start = 1; start <= 2; ++start) {
            test::TempDir appdata;
            QProcess second;
            prepare(second, appdata, _run / "instance.lock", _run.path(), false);
            second.start();
            QVERIFY(second.waitForFinished(15000));
            QCOMPARE(second.exitStatus(), QProcess::NormalExit);
            QCOMPARE(second.exitCode(), 0);
            // It ended before reading settings or writing anything.
            QVERIFY(fs::is_empty(appdata.path()));
            // QTRY keeps the event loop running while it waits, so the request can be handled
            // here. shows must equal the round number, so a lost or doubled request fails.
            QTRY_COMPARE(shows, start);
            QTRY_VERIFY(window.isVisible());
            window.showMinimized();
        }
        QTRY_VERIFY(!window.isMinimized());
    }

    void a_restart_keeps_the_program_name_and_argv0()
    {
        const pid_t pid = single_instance::start_restarted(program().toStdString(), "velloran-from-path");
        QVERIFY(pid > 0);
        const fs::path proc = "/proc/" + std::to_string(pid);
        // Kills and reaps the child at scope exit, so it is gone even when a check below fails and
        // returns early.
        const struct Reap
        {
            pid_t pid;
            ~Reap()
            {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        } reap { pid };
        // The kernel names the process during its exec, a moment after the spawn returns. Not "exe": task
        // lists, pgrep and the window class match the program again.
        QTRY_COMPARE(test::read_file(proc / "comm"), std::string("velloran\n"));
        // sizeof counts the terminating NUL, so cmdline must be exactly "velloran-from-path" and
        // one NUL: argv[0] as given and no further arguments.
        QTRY_COMPARE(test::read_file(proc / "cmdline"), std::string("velloran-from-path", sizeof "velloran-from-path"));
    }

    void a_restarted_instance_waits_for_the_old_one_and_takes_over()
    {
        // Uses its own lock and socket folder, so this scenario never meets the lock this process
        // took in the first test. All three children share one data folder.
        test::TempDir run, appdata;
        const fs::path lock = run / "restart.lock";
        QProcess old_one, restarted, third;
        prepare(old_one, appdata, lock, run.path(), false);
        old_one.start();
        // The socket file appearing shows that the first child holds the lock and is listening.
        QTRY_VERIFY_WITH_TIMEOUT(fs::exists(run / "velloran-show.sock"), 15000);

        prepare(restarted, appdata, lock, run.path(), true);
        restarted.start();
        QVERIFY(restarted.waitForStarted());
        // A plain second start would exit at once. Still running after half a second shows that
        // the restarted one is waiting.
        QTest::qWait(500);
        QCOMPARE(restarted.state(), QProcess::Running);

        old_one.kill();
        QVERIFY(old_one.waitForFinished());
        // Killing the old process frees its flock, and the probe then reports the lock held once
        // the restarted child has taken it.
        QTRY_VERIFY_WITH_TIMEOUT(locked_by_another(lock), 10000);
        QCOMPARE(restarted.state(), QProcess::Running);

        // A plain third start has to hand over to the restarted instance and exit 0, while that
        // instance stays running.
        prepare(third, appdata, lock, run.path(), false);
        third.start();
        QVERIFY(third.waitForFinished(15000));
        QCOMPARE(third.exitCode(), 0);
        QCOMPARE(restarted.state(), QProcess::Running);
        restarted.kill();
        restarted.waitForFinished();
    }
};

QTEST_MAIN(SingleInstanceTest)
#include "single_instance_test.moc"
