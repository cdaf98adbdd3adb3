/*
 * Drives the restore dialog on screen and checks what it shows and what it returns. Each test
 * builds a RestoreDialog over the shared parent window from a selected archive name, the archive
 * chain and the backup target. It then reads the dialog's child widgets by object name: the parent
 * and name fields, the arrow preview, the chain badges and names, and the confirm and cancel
 * buttons. Confirming valid fields hides the dialog and sets result() to the destination and the
 * chain. A refusal raises a warning, which a DialogPilot catches and records by title, and leaves
 * result() empty with the dialog still visible.
 */
#include "widgets/browser/restore_dialog.h"

#include "core/i18n/i18n.h"
#include "widgets/base.h"
#include "widgets/gui_support.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

using namespace velloran;
namespace fs = std::filesystem;
using test::DialogPilot;
using test::tx;

namespace {

// Collects the labels' texts in list order, so a whole column of chain rows can be compared at
// once.
QStringList texts(const QList<QLabel*>& labels)
{
    QStringList out;
    for (const QLabel* l : labels)
        out << l->text();
    return out;
}

} // namespace

class RestoreDialogTest : public QObject
{
    Q_OBJECT

private:
    QWidget _window;
    // Backup target; the dialog's default parent field is the folder above it, /srv/Backups.
    const fs::path _target = "/srv/Backups/target";
    // One full archive followed by two incremental ones, oldest first; the tests select either the
    // last or the first.
    const std::vector<fs::path> _chain = { _target / "proj_2025-04-14_18-00.zip",
        _target / "proj_2025-04-15_09-00_inc.zip", _target / "proj_2025-04-15_18-00_inc.zip" };

    QLineEdit* parent_field(RestoreDialog& d) { return d.findChild<QLineEdit*>("restore_parent"); }
    QLineEdit* name_field(RestoreDialog& d) { return d.findChild<QLineEdit*>("restore_name"); }
    QString preview(RestoreDialog& d) { return d.findChild<QLabel*>("restore_preview")->text(); }

private Q_SLOTS:
    void initTestCase() { test::start_gui(_window); }

    void opens_with_the_chain_and_the_default_destination()
    {
        // Selects the newest archive, so the last chain row should carry the marker.
        RestoreDialog dialog(&_window, "proj_2025-04-15_18-00_inc.zip", _chain, _target);
        dialog.show();
        // The title is filled with proj, the part of the archive name before the date.
        QCOMPARE(dialog.windowTitle(), tx("restore.title", { { "project", "proj" } }));
        QCOMPARE(parent_field(dialog)->text(), QString("/srv/Backups"));
        // The default folder name is that project plus _restore, and the preview joins it to the
        // parent after an arrow.
        QCOMPARE(name_field(dialog)->text(), QString("proj_restore"));
        QCOMPARE(preview(dialog), QString("→  /srv/Backups/proj_restore"));
        // No result exists until the user confirms.
        QVERIFY(!dialog.result());

        // The first archive is badged FULL and the incremental ones INC, in chain order.
        QCOMPARE(texts(dialog.findChildren<QLabel*>("chain_badge")), QStringList({ "FULL", "INC", "INC" }));
        const QList<QLabel*> names = dialog.findChildren<QLabel*>("chain_name");
        // Names are indented by two spaces; only the selected archive gets the trailing marker,
        // and only it takes the ACCENT2 colour.
        QCOMPARE(texts(names),
            QStringList({ "  proj_2025-04-14_18-00.zip", "  proj_2025-04-15_09-00_inc.zip",
                "  proj_2025-04-15_18-00_inc.zip  ◀" }));
        QCOMPARE(names[0]->palette().color(QPalette::WindowText), Colors::TEXT);
        QCOMPARE(names[2]->palette().color(QPalette::WindowText), Colors::ACCENT2);

        // Fixed 580 x 500, centred over the main window.
        QCOMPARE(dialog.size(), QSize(580, 500));
        // With these numbers the expected top-left corner is (100 + 235, 100 + 85) = (335, 185).
        QCOMPARE(dialog.pos(), QPoint(100 + (1050 - 580) / 2, 100 + (670 - 500) / 2));
    }

    // Rows for the next test: a trailing separator on the target leaves the parent unchanged, and
    // a target at the root gives / as parent.
    void the_parent_is_the_folder_holding_the_target_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("parent");
        QTest::newRow("plain") << "/srv/Backups/target"
                               << "/srv/Backups";
        QTest::newRow("trailing separator") << "/srv/Backups/target/"
                                            << "/srv/Backups";
        QTest::newRow("top level") << "/target"
                                   << "/";
    }

    void the_parent_is_the_folder_holding_the_target()
    {
        QFETCH(QString, target);
        QFETCH(QString, parent);
        // A chain of only the full archive is enough here; the target path comes from the row's
        // text, so for the top-level row the preview reads →  /proj_restore.
        RestoreDialog dialog(&_window, "proj_2025-04-14_18-00.zip", { _chain[0] }, target.toStdString());
        QCOMPARE(parent_field(dialog)->text(), parent);
        // A parent that ends in the separator gets no second one.
        QCOMPARE(preview(dialog), "→  " + (parent == "/" ? "/proj_restore" : parent + "/proj_restore"));
    }

    void one_full_archive_is_one_marked_full_row()
    {
        // With a single archive the only row is FULL and also carries the marker, since it is the
        // selected one.
        RestoreDialog dialog(&_window, "proj_2025-04-14_18-00.zip", { _chain[0] }, _target);
        QCOMPARE(texts(dialog.findChildren<QLabel*>("chain_badge")), QStringList({ "FULL" }));
        QCOMPARE(texts(dialog.findChildren<QLabel*>("chain_name")), QStringList({ "  proj_2025-04-14_18-00.zip  ◀" }));
    }

    void blank_fields_are_refused_and_trimmed_fields_confirm()
    {
        RestoreDialog dialog(&_window, "proj_2025-04-15_18-00_inc.zip", _chain, _target);
        dialog.setProperty("piloted", true); // the pilots below answer only the warnings over it
        dialog.show();
        QPushButton* restore = dialog.findChild<QPushButton*>("restore_confirm");

        // Two cases: a blank parent with a good name, and a good parent with a blank name; in both
        // the preview is empty and confirming only raises the no-destination warning.
        for (const auto& [parent, name] : { std::pair<QString, QString>("   ", "proj_restore"), { "/tmp", "  " } }) {
            parent_field(dialog)->setText(parent);
            name_field(dialog)->setText(name);
            QCOMPARE(preview(dialog), QString());
            // A fresh pilot on each pass, so each pass sees just its own warning.
            DialogPilot pilot;
            QTest::mouseClick(restore, Qt::LeftButton);
            QCOMPARE(pilot.titles(), std::vector<QString>({ tx("restore.no_dest_title") }));
            QVERIFY(dialog.isVisible());
            QVERIFY(!dialog.result());
        }

        // Padded values are trimmed before use, so the preview and the result both show
        // /home/me/restores/shop.
        parent_field(dialog)->setText("  /home/me/restores  ");
        name_field(dialog)->setText(" shop ");
        QCOMPARE(preview(dialog), QString("→  /home/me/restores/shop"));
        QTest::mouseClick(restore, Qt::LeftButton);
        QVERIFY(!dialog.isVisible());
        QVERIFY(dialog.result());
        QCOMPARE(dialog.result()->dest, fs::path("/home/me/restores/shop"));
        // The result carries the whole chain as given, not just the selected archive.
        QCOMPARE(dialog.result()->chain, _chain);
    }

    void a_destination_in_a_system_folder_is_refused()
    {
        RestoreDialog dialog(&_window, "proj_2025-04-14_18-00.zip", { _chain[0] }, _target);
        dialog.setProperty("piloted", true);
        dialog.show();
        // /proc as parent is refused with the system-folder warning, and the dialog stays open
        // with no result.
        parent_field(dialog)->setText("/proc");
        name_field(dialog)->setText("proj");
        DialogPilot pilot;
        QTest::mouseClick(dialog.findChild<QPushButton*>("restore_confirm"), Qt::LeftButton);
        QCOMPARE(pilot.titles(), std::vector<QString>({ tx("header.system_folder_title") }));
        QVERIFY(dialog.isVisible());
        QVERIFY(!dialog.result());
    }

    void an_absolute_folder_name_stays_below_the_parent()
    {
        RestoreDialog dialog(&_window, "proj_2025-04-14_18-00.zip", { _chain[0] }, _target);
        dialog.show();
        // An absolute name is still placed under the default parent: the destination normalises to
        // /srv/Backups/etc, not /etc.
        name_field(dialog)->setText("/etc");
        QTest::mouseClick(dialog.findChild<QPushButton*>("restore_confirm"), Qt::LeftButton);
        QVERIFY(dialog.result());
        QCOMPARE(dialog.result()->dest.lexically_normal(), fs::path("/srv/Backups/etc"));
    }

    void closing_without_restore_gives_no_result_data()
    {
        QTest::addColumn<bool>("by_cancel_button");
        QTest::newRow("cancel button") << true;
        QTest::newRow("title bar close") << false;
    }

    void closing_without_restore_gives_no_result()
    {
        QFETCH(bool, by_cancel_button);
        RestoreDialog dialog(&_window, "proj_2025-04-15_18-00_inc.zip", _chain, _target);
        // A zero timer fires only once exec() has entered its loop, so the cancel click or the
        // close happens while the dialog is modal.
        QTimer::singleShot(0, &dialog, [&] {
            if (by_cancel_button)
                QTest::mouseClick(dialog.findChild<QPushButton*>("restore_cancel"), Qt::LeftButton);
            else
                dialog.close();
        });
        dialog.exec();
        // Either way of closing leaves result() empty.
        QVERIFY(!dialog.result());
    }
};

QTEST_MAIN(RestoreDialogTest)
#include "restore_dialog_test.moc"
