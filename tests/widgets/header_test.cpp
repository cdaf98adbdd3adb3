/*
 * Tests the header's drive line, its disk figures and the change-folder button. FakeDrive hands
 * the header a DriveProbe whose three functions read its fields through this at every call, so a
 * test edits the fields and calls refresh_usb to show a new drive state; the drive must therefore
 * outlive the header. Folder tests open the real file dialog with a click and steer it from
 * zero-delay timers, which run inside the dialog's event loop. They then read the target back from
 * the Settings object and from config::load.
 */
#include "widgets/header.h"

#include "core/i18n/i18n.h"
#include "core/settings/config.h"
#include "support/test_support.h"
#include "widgets/base.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <optional>

using namespace velloran;

namespace {

// A drive whose presence and figures the test sets.
struct FakeDrive
{
    bool present = true;
    std::string kind = "fixed";
    // Empty means the figures cannot be read.
    std::optional<system::DiskInfo> usage;

    DriveProbe probe()
    {
        DriveProbe p;
        p.connected = [this](const std::string&) { return present; };
        p.drive_type = [this](const std::string&) { return kind; };
        p.usage = [this](const std::string&) { return usage; };
        return p;
    }
};

// Both helpers look labels up by object name and crash if the name is missing.
QString text(const Header& h, const char* name)
{
    return h.findChild<QLabel*>(name)->text();
}
QColor colour(const Header& h, const char* name)
{
    return h.findChild<QLabel*>(name)->palette().color(QPalette::WindowText);
}

} // namespace

class HeaderTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        test::reset_data_dir();
        base::apply_theme(*qApp);
        i18n::load("en");
    }

    void disk_text_colour_by_used_percentage_data()
    {
        QTest::addColumn<double>("pct");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QColor>("expected");
        QTest::newRow("85.4 is above 85") << 85.4 << "85" << Colors::ACCENT;
        QTest::newRow("85.0 is not") << 85.0 << "85" << Colors::ORANGE;
        QTest::newRow("70.1 is above 70") << 70.1 << "70" << Colors::ORANGE;
        QTest::newRow("70.0 is not") << 70.0 << "70" << Colors::TEXT_DIM;
        QTest::newRow("empty drive") << 0.0 << "0" << Colors::TEXT_DIM;
    }

    void disk_text_colour_by_used_percentage()
    {
        QFETCH(double, pct);
        QFETCH(QString, shown);
        QFETCH(QColor, expected);
        Settings cfg { { "target", "/mnt/usb/backups" } };
        FakeDrive drive;
        // The fields are free, total and percent in that order, as the expected text shows: 12.34
        // appears with one decimal as 12.3, and 100.0 as 100.0.
        drive.usage = system::DiskInfo { 12.34, 100.0, pct };
        Header header(nullptr, cfg, drive.probe());
        // No refresh is called: the header reads the probe when it is built.
        QCOMPARE(text(header, "header_disk"),
            QString::fromStdString(i18n::t(
                "header.disk_info", { { "free", "12.3" }, { "total", "100.0" }, { "pct", shown.toStdString() } })));
        QCOMPARE(colour(header, "header_disk"), expected);
        // The dot and the drive line are green whenever the drive is present, whatever the usage.
        QCOMPARE(colour(header, "header_dot"), Colors::GREEN);
        QCOMPARE(colour(header, "header_drive"), Colors::GREEN);
    }

    void drive_text_by_kind_and_the_missing_drive()
    {
        Settings cfg { { "target", "/media/me/STICK/backups" } };
        FakeDrive drive;
        drive.kind = "removable";
        drive.usage = system::DiskInfo { 10.0, 20.0, 50.0 };
        Header header(nullptr, cfg, drive.probe());
        const i18n::Arg target("target", "/media/me/STICK/backups");
        QCOMPARE(text(header, "header_drive"), QString::fromStdString(i18n::t("header.drive_removable", { target })));

        // Figures that cannot be read keep the last ones.
        const QString figures = text(header, "header_disk");
        drive.usage.reset();
        drive.kind = "network";
        // Both field changes take effect only at refresh_usb.
        header.refresh_usb();
        QCOMPARE(text(header, "header_drive"), QString::fromStdString(i18n::t("header.drive_network", { target })));
        QCOMPARE(text(header, "header_disk"), figures);

        drive.present = false;
        header.refresh_usb();
        QCOMPARE(text(header, "header_drive"), QString::fromStdString(i18n::t("header.drive_missing", { target })));
        QCOMPARE(colour(header, "header_drive"), Colors::ORANGE);
        QCOMPARE(colour(header, "header_dot"), Colors::ORANGE);
        // A missing drive turns the line and the dot orange and empties the figures.
        QVERIFY(text(header, "header_disk").isEmpty());

        // Plugged back in: green again at the next refresh.
        drive.present = true;
        drive.kind = "fixed";
        header.refresh_usb();
        QCOMPARE(text(header, "header_drive"), QString::fromStdString(i18n::t("header.drive_local", { target })));
        QCOMPARE(colour(header, "header_dot"), Colors::GREEN);
    }

    void choosing_a_folder_saves_target_and_cancelling_changes_nothing()
    {
        // The data folder is reset because this test saves the configuration.
        test::reset_data_dir();
        test::TempDir chosen;
        Settings cfg = config::load();
        cfg["target"] = chosen.path().string() + "/old";
        config::save(cfg);
        FakeDrive drive;
        Header header(nullptr, cfg, drive.probe());
        header.show();
        auto* change = header.findChild<QPushButton*>("header_change_folder");

        // This runs inside the dialog's loop once the click opens it; closing the dialog cancels,
        // so the saved target stays as it was.
        QTimer::singleShot(0, [] { QApplication::activeModalWidget()->close(); });
        QTest::mouseClick(change, Qt::LeftButton);
        QCOMPARE(config::load()["target"].get<std::string>(), chosen.path().string() + "/old");

        QTimer::singleShot(0, [&] {
            auto* d = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            QVERIFY(d);
            d->setDirectory(QString::fromStdString(chosen.path().string()));
            d->selectFile(QString::fromStdString(chosen.path().string()));
            static_cast<QDialog*>(d)->accept();
        });
        QTest::mouseClick(change, Qt::LeftButton);
        // The header writes the choice into the very Settings object it was given, and saves it
        // too.
        QCOMPARE(cfg["target"].get<std::string>(), chosen.path().string());
        QCOMPARE(config::load()["target"].get<std::string>(), chosen.path().string());
        // The drive line names the new target straight away.
        QVERIFY(text(header, "header_drive").contains(QString::fromStdString(chosen.path().string())));
    }

    void a_folder_of_the_system_is_neither_opened_nor_taken()
    {
        // Opening the chooser in /proc blocks it for ever; /sys has the same rule and does not.
        test::reset_data_dir();
        // With a target under /sys, the header opens its chooser elsewhere, as checked below.
        Settings cfg = config::load();
        cfg["target"] = "/sys/kernel";
        config::save(cfg);
        FakeDrive drive;
        Header header(nullptr, cfg, drive.probe());
        header.show();

        QString opened_in, warning;
        QTimer::singleShot(0, [&] {
            auto* d = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            QVERIFY(d);
            opened_in = d->directory().absolutePath();
            // Queued before accept, this second timer runs in the loop of the dialog that refusing
            // /sys opens, not in the file dialog's loop.
            QTimer::singleShot(0, [&] {
                QWidget* shown = QApplication::activeModalWidget();
                QVERIFY(shown && !qobject_cast<QFileDialog*>(shown));
                // The warning text comes from its dialog_message label, or from the window title
                // if there is no such label.
                warning = shown->findChild<QLabel*>("dialog_message")
                    ? shown->findChild<QLabel*>("dialog_message")->text()
                    : shown->windowTitle();
                shown->close();
            });
            d->setDirectory(QStringLiteral("/"));
            d->selectFile(QStringLiteral("/sys"));
            static_cast<QDialog*>(d)->accept();
        });
        QTest::mouseClick(header.findChild<QPushButton*>("header_change_folder"), Qt::LeftButton);
        // The chooser opened in the home folder, not in the target.
        QCOMPARE(opened_in, QDir::homePath());
        QVERIFY(!warning.isEmpty());
        // The choice is refused: the target in memory and on disk is still the old one.
        QCOMPARE(cfg["target"].get<std::string>(), "/sys/kernel");
        QCOMPARE(config::load()["target"].get<std::string>(), "/sys/kernel");
    }
};

// The moc include is needed for the Q_OBJECT class in this source file.
QTEST_MAIN(HeaderTest)
#include "header_test.moc"
