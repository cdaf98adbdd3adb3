/*
 * Unit tests for TrayManager that need no tray host. The static icon_image loader gets folders of
 * generated or unreadable image files and is expected to return a 64x64 RGBA8888 image in the
 * colour of the file it picked. A TrayManager built with three recording callbacks must expose a
 * four-entry menu whose entries fire those callbacks and whose labels follow the language loaded
 * through i18n. Each data-driven case pairs a _data method that fills QTest columns with a test
 * method that fetches one row at a time.
 */
#include "app/tray_manager.h"

#include "core/i18n/i18n.h"
#include "support/test_support.h"

#include <QAction>
#include <QMenu>
#include <QTest>

using namespace velloran;

class TrayManagerTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Runs once, before the first test of the class, so every case starts from a fresh data
    // directory.
    void initTestCase() { test::reset_data_dir(); }

    void icon_image_data()
    {
        // Files written into the installation folder, "name:colour" or "name:garbage"; the colour expected.
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QColor>("expected");
        // Colour of the built-in square returned when no readable file is found; compared exactly
        // against pixels of the result.
        const QColor fallback(229, 57, 87);
        QTest::newRow("none: the plain square") << QStringList {} << fallback;
        // Lookup order the rows encode: velloran_icon.png beats velloran_icon_2.png, which beats
        // velloran_icon.ico, whatever order the files are written in.
        QTest::newRow("png first") << QStringList { "velloran_icon.ico:blue", "velloran_icon_2.png:green",
            "velloran_icon.png:yellow" }
                                   << QColor("yellow");
        QTest::newRow("second png before the ico")
            << QStringList { "velloran_icon.ico:blue", "velloran_icon_2.png:green" } << QColor("green");
        QTest::newRow("ico last") << QStringList { "velloran_icon.ico:blue" } << QColor("blue");
        // The broken png is skipped rather than ending the search, so the ico lower in the order
        // still supplies the colour.
        QTest::newRow("an unreadable file is passed over")
            << QStringList { "velloran_icon.png:garbage", "velloran_icon.ico:blue" } << QColor("blue");
        QTest::newRow("only unreadable files: the plain square")
            << QStringList { "velloran_icon.png:garbage" } << fallback;
    }

    void icon_image()
    {
        QFETCH(QStringList, files);
        QFETCH(QColor, expected);
        test::TempDir dir;
        const QString folder = QString::fromStdString(dir.path().string());
        for (const QString& file : files) {
            // section splits at the first colon, so "velloran_icon.png:garbage" gives the name
            // "velloran_icon.png" and the kind "garbage".
            const QString name = file.section(':', 0, 0);
            const QString what = file.section(':', 1);
            if (what == "garbage") {
                // Text under an image name, so the loader has to fail to decode it.
                test::write_file(dir / name.toStdString(), "not an image");
                continue;
            }
            // Not square and larger than the tray size, so the result shows the scaling.
            QImage image(128, 96, QImage::Format_RGB32);
            // QColor parses the colour name, so "green" fills the image with Qt's green.
            image.fill(QColor(what));
            // QImage::save picks the format from the file suffix, so the same image becomes a png
            // or an ico.
            QVERIFY(image.save(folder + '/' + name));
        }

        const QImage icon = TrayManager::icon_image(folder);
        // A 128x96 source must come back 64x64, so the loader fills a square rather than keeping
        // the 4:3 shape.
        QCOMPARE(icon.size(), QSize(64, 64));
        QCOMPARE(icon.format(), QImage::Format_RGBA8888);
        // The corner check fails for a result letterboxed with transparent bands; the centre check
        // confirms the fill itself.
        QCOMPARE(icon.pixelColor(0, 0), expected);
        QCOMPARE(icon.pixelColor(32, 32), expected);
    }

    void the_built_icon_is_beside_the_program()
    {
        // VELLORAN_BINARY_DIR names the build folder, which holds the icon files installed with
        // the program.
        const QImage icon = TrayManager::icon_image(qEnvironmentVariable("VELLORAN_BINARY_DIR"));
        QCOMPARE(icon.size(), QSize(64, 64));
        // A drawn icon with rounded corners, not the plain square.
        QCOMPARE(icon.pixelColor(0, 0).alpha(), 0);
        // The centre differs from the fallback colour, so a real file was loaded.
        QVERIFY(icon.pixelColor(32, 32) != QColor(229, 57, 87));
    }

    void menu_entries_run_their_actions()
    {
        QStringList calls;
        // Arguments after the name are the callbacks for show, backup and quit, in that order.
        TrayManager tray(
            "Velloran", [&] { calls << "show"; }, [&] { calls << "backup"; }, [&] { calls << "quit"; });
        tray.start(); // no tray on this platform: nothing happens
        QVERIFY(!tray.active());

        const QList<QAction*> entries = tray.menu()->actions();
        // Layout expected: show as the default action, backup, a separator, then quit.
        QCOMPARE(entries.size(), 4);
        QCOMPARE(tray.menu()->defaultAction(), entries[0]);
        QVERIFY(entries[2]->isSeparator());
        // Triggers only the three real entries; the order of calls shows that each entry is wired
        // to its own callback.
        for (int i : { 0, 1, 3 })
            entries[i]->trigger();
        QCOMPARE(calls, (QStringList { "show", "backup", "quit" }));
    }

    void menu_speaks_the_current_language_data()
    {
        QTest::addColumn<QString>("lang");
        QTest::addColumn<QStringList>("labels");
        QTest::newRow("en") << "en" << QStringList { "Open Velloran", "Back up now", "Quit" };
        QTest::newRow("de") << "de" << QStringList { "Velloran öffnen", "Jetzt sichern", "Beenden" };
        // Labels with non-ASCII letters and an apostrophe must come through unchanged.
        QTest::newRow("tr keeps its labels") << "tr" << QStringList { "Velloran'ı Aç", "Şimdi Yedekle", "Çıkış" };
    }

    void menu_speaks_the_current_language()
    {
        QFETCH(QString, lang);
        QFETCH(QStringList, labels);
        // The language is switched before the TrayManager is built.
        i18n::load(lang.toStdString());
        TrayManager tray(
            "Velloran", [] {}, [] {}, [] {});
        const QList<QAction*> entries = tray.menu()->actions();
        QCOMPARE((QStringList { entries[0]->text(), entries[1]->text(), entries[3]->text() }), labels);
        // Restores English so the global language does not leak into later rows and tests.
        i18n::load("en");
    }
};

QTEST_MAIN(TrayManagerTest)
#include "tray_manager_test.moc"
