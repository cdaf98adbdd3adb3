/*
 * Qt Test cases for OffsiteSender working together with a Footer. after_run starts sending backup
 * files from the target folder to a test remote, while the footer shows progress and a Stop
 * button. The persisted offsite_queue records what is still waiting to be sent.
 */
#include "widgets/offsite/offsite_sender.h"

#include "core/i18n/i18n.h"
#include "core/offsite/offsite_queue.h"
#include "support/offsite_support.h"
#include "support/test_support.h"
#include "widgets/footer.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <ctime>

using namespace velloran;

namespace {

// Returns local time in the form year-month-day_hour-minute. The test files are named with this
// stamp.
std::string stamp_now()
{
    // The formatted stamp is 16 characters, so 32 bytes leave room for it and the terminating
    // null.
    char text[32];
    const std::time_t now = std::time(nullptr);
    std::strftime(text, sizeof text, "%Y-%m-%d_%H-%M", std::localtime(&now));
    return text;
}

} // namespace

class OffsiteSenderTest : public QObject
{
    Q_OBJECT

private:
    static QLabel* status_of(Footer& f) { return f.findChild<QLabel*>("footer_status"); }
    static QPushButton* stop_of(Footer& f) { return f.findChild<QPushButton*>("footer_stop"); }

private Q_SLOTS:
    void initTestCase() { i18n::load("en"); }
    void init() { test::reset_data_dir(); }

    void a_finished_run_sends_its_items_with_the_footer_progress()
    {
        test::OffsiteRemotes remotes;
        test::TempDir target;
        const std::string item = "web_" + stamp_now() + ".zip";
        test::write_file(target / item, "zip bytes");
        Settings settings = config::DEFAULTS();
        settings["target"] = target.path().string();
        settings["offsite_enabled"] = true;
        settings["offsite_remote"] = "sftp";
        settings["offsite_folder"] = remotes.folder("sftp", "window");
        Footer footer(nullptr);
        // isVisible is true only for a widget whose ancestors are all shown, so the footer is
        // shown before the Stop button is checked.
        footer.show();
        OffsiteSender sender(nullptr, settings, footer.callbacks());

        sender.after_run("file");
        // The sending state is already set when after_run returns, before any transfer ends.
        QVERIFY(sender.sending());
        QVERIFY(stop_of(footer)->isVisible());
        // Waits up to 30 seconds for the transfer to finish.
        QTRY_VERIFY_WITH_TIMEOUT(!sender.sending(), 30000);

        QCOMPARE(status_of(footer)->text(), QStringLiteral("Offsite copies — sent: 1, errors: 0"));
        QVERIFY(!stop_of(footer)->isVisible());
        QCOMPARE(test::read_file(remotes.folder("sftp", "window") + "/" + item), std::string("zip bytes"));
        // A finished send leaves nothing pending in the stored queue.
        QVERIFY(offsite_queue::load().pending.empty());
    }

    void stop_keeps_the_items_queued()
    {
        test::OffsiteRemotes remotes;
        test::TempDir target;
        // 2 << 20 is 2,097,152 bytes. At the 100K limit set below this takes about 20 seconds,
        // which leaves time to press Stop while the status still names the file.
        test::write_file(target / ("big_" + stamp_now() + ".zip"), std::string(2 << 20, 'b'));
        Settings settings = config::DEFAULTS();
        settings["target"] = target.path().string();
        settings["offsite_enabled"] = true;
        settings["offsite_remote"] = "sftp";
        settings["offsite_folder"] = remotes.folder("sftp", "window-stop");
        settings["offsite_bwlimit"] = "100K";
        Footer footer(nullptr);
        footer.show();
        OffsiteSender sender(nullptr, settings, footer.callbacks());

        sender.after_run("file");
        QTRY_VERIFY(status_of(footer)->text().startsWith(QStringLiteral("Offsite: sending big_")));
        stop_of(footer)->click();
        QTRY_VERIFY_WITH_TIMEOUT(!sender.sending(), 30000);

        QVERIFY(status_of(footer)->text().startsWith(QStringLiteral("Offsite copies stopped")));
        // The stopped file stays as the single pending entry.
        QCOMPARE(offsite_queue::load().pending.size(), std::size_t(1));
    }

    void nothing_happens_while_offsite_copies_are_off()
    {
        // This case starts from the defaults alone and never enables offsite copies, so after_run
        // must not start sending.
        Settings settings = config::DEFAULTS();
        Footer footer(nullptr);
        OffsiteSender sender(nullptr, settings, footer.callbacks());
        sender.after_run("file");
        QVERIFY(!sender.sending());
    }
};

QTEST_MAIN(OffsiteSenderTest)
#include "offsite_sender_test.moc"
