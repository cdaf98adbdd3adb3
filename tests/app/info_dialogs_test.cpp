/*
 * Tests the main window's update-result, about and guide dialogs, mostly on one shared window. The
 * https URL handler is pointed at UrlCatcher, so clicked links are recorded rather than opened,
 * and every test starts with an empty record. Update results are built by hand with newer() and
 * passed to _show_update_result. The QPointer it returns shows whether a dialog appeared, and,
 * through QTRY_VERIFY on isNull, when the dialog was deleted after closing. The last case runs the
 * real check against a local HTTPS server, whose port and CA file it reads from the folder named
 * by VELLORAN_UPDATE_SERVER_DIR.
 */
#include "app/info_dialogs.h"

#include "app/main_window.h"
#include "core/common/constants.h"
#include "core/i18n/i18n.h"
#include "support/test_support.h"
#include "widgets/base.h"
#include "widgets/log/log_tab.h"

#include <QApplication>
#include <QDesktopServices>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QUrl>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

using namespace velloran;

namespace {

// Returns the text as the widgets would show it in the current language, so comparisons do not
// depend on fixed wording.
QString text_of(const char* key, const std::vector<i18n::Arg>& values = {})
{
    return QString::fromStdString(i18n::t(key, values));
}

// Stands in for the web browser.
class UrlCatcher : public QObject
{
    Q_OBJECT

public:
    // Every URL handed to QDesktopServices for https, in the order it was opened.
    QList<QUrl> opened;

public Q_SLOTS:
    // Declared as a slot so that setUrlHandler can call it by the name "open".
    void open(const QUrl& url) { opened << url; }
};

// Builds a result that offers a newer version with a date, two lines of notes and a download
// address. Passing "" gives a result with no address.
updater::UpdateInfo newer(std::string download_url = "https://downloads.example.org/velloran-1.6.0")
{
    updater::UpdateInfo info;
    info.available = true;
    info.current_version = APP_VERSION;
    info.latest_version = "1.6.0";
    info.release_date = "2026-05-13";
    info.release_notes = "Faster backups.\nNew mail reader.";
    info.download_url = std::move(download_url);
    return info;
}

// findChildren searches recursively, so labels nested in inner layouts and frames are included.
QStringList label_texts(QWidget* widget)
{
    QStringList texts;
    for (QLabel* l : widget->findChildren<QLabel*>())
        texts << l->text();
    return texts;
}

// Searches only the first menu-bar menu, comparing each entry's text with the '&' marks removed;
// returns null when no entry matches.
QAction* program_entry(VelloranApp& window, const char* key)
{
    for (QAction* action : window.menuBar()->actions().front()->menu()->actions())
        if (QString(action->text()).remove('&') == text_of(key))
            return action;
    return nullptr;
}

} // namespace

class InfoDialogsTest : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<VelloranApp> _window;
    UrlCatcher _browser;

private Q_SLOTS:
    void initTestCase()
    {
        base::apply_theme(*qApp);
        test::reset_data_dir();
        // Registered before the window exists, so no https link opened during the tests reaches a
        // real browser.
        QDesktopServices::setUrlHandler("https", &_browser, "open");
        _window = std::make_unique<VelloranApp>();
        _window->show();
    }

    void cleanupTestCase()
    {
        // The handler refers to _browser, so it is removed at the end of the run.
        QDesktopServices::unsetUrlHandler("https");
        _window.reset();
    }

    // Tests compare the whole list of opened URLs, so clicks from earlier tests must not remain.
    void init() { _browser.opened.clear(); }

    void which_form_a_result_shows_data()
    {
        QTest::addColumn<bool>("available");
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("silent");
        QTest::addColumn<int>("form"); // -1: nothing shown
        QTest::newRow("failed, menu") << false << "HTTP status 500" << false << int(UpdateForm::error);
        QTest::newRow("failed, start-up") << false << "HTTP status 500" << true << -1;
        QTest::newRow("up to date, menu") << false << "" << false << int(UpdateForm::up_to_date);
        QTest::newRow("up to date, start-up") << false << "" << true << -1;
        QTest::newRow("newer, menu") << true << "" << false << int(UpdateForm::new_version);
        QTest::newRow("newer, start-up") << true << "" << true << int(UpdateForm::new_version);
    }

    void which_form_a_result_shows()
    {
        QFETCH(bool, available);
        QFETCH(QString, error);
        QFETCH(bool, silent);
        QFETCH(int, form);
        updater::UpdateInfo info;
        info.available = available;
        info.error = error.toStdString();
        const std::optional<UpdateForm> shown = update_form(info, silent);
        // update_form and _show_update_result must agree: a dialog exists exactly when a form was
        // chosen.
        QCOMPARE(shown ? int(*shown) : -1, form);
        QPointer<QDialog> dialog = _window->_show_update_result(info, silent);
        QCOMPARE(dialog.isNull(), form == -1);
        if (dialog)
            dialog->close();
    }

    void new_version_form_downloads_and_closes()
    {
        QPointer<QDialog> dialog = _window->_show_update_result(newer(), true);
        QVERIFY(dialog && dialog->isVisible());
        // The dialog keeps its fixed size and is centred over the main window.
        QCOMPARE(dialog->size(), QSize(UpdateDialog::WIDTH, UpdateDialog::HEIGHT));
        QCOMPARE(dialog->geometry(), base::centered_in(_window->geometry(), 420, 300));
        QCOMPARE(dialog->windowTitle(), text_of("update.dialog_title"));
        QCOMPARE(dialog->findChild<QLabel*>("dialog_title")->text(), "⬆  " + text_of("update.new_version_title"));
        QCOMPARE(dialog->findChild<QWidget*>("dialog_header")->palette().color(QPalette::Window), Colors::CARD);
        const QStringList texts = label_texts(dialog);
        // Both the current and the latest version, the date with its label, and the notes as a
        // single label keeping their line break.
        for (const QString& expected : { QString("1.5.0"), QString("1.6.0"), QString("2026-05-13"),
                 text_of("update.label_date") + ":", QString("Faster backups.\nNew mail reader.") })
            QVERIFY2(texts.contains(expected), qPrintable(expected));
        QVERIFY(dialog->findChild<QWidget*>("update_rule"));

        auto* download = dialog->findChild<QPushButton*>("update_download");
        QVERIFY(download->isEnabled());
        // Download sits to the left of Close.
        QVERIFY(download->x() < dialog->findChild<QPushButton*>("dialog_close")->x());
        QTest::mouseClick(download, Qt::LeftButton);
        QCOMPARE(_browser.opened, QList<QUrl> { QUrl("https://downloads.example.org/velloran-1.6.0") });
        // One click both opens the address and closes the dialog; the guard turns null once the
        // dialog has been deleted.
        QTRY_VERIFY(dialog.isNull());
    }

    void new_version_without_date_notes_or_address()
    {
        // With an empty address the download button is still present but disabled. The empty date
        // and notes remove the date label, the rule and the notes widget.
        updater::UpdateInfo info = newer("");
        info.release_date.clear();
        info.release_notes.clear();
        QPointer<QDialog> dialog = _window->_show_update_result(info, false);
        QVERIFY(!label_texts(dialog).contains(text_of("update.label_date") + ":"));
        QVERIFY(!dialog->findChild<QWidget*>("update_rule"));
        QVERIFY(!dialog->findChild<QWidget*>("update_notes"));
        QVERIFY(!dialog->findChild<QPushButton*>("update_download")->isEnabled());
        QTest::mouseClick(dialog->findChild<QPushButton*>("dialog_close"), Qt::LeftButton);
        QTRY_VERIFY(dialog.isNull());
    }

    // Whatever the server sends is shown as it is: no heading, no link, no image from a local file.
    void manifest_texts_are_plain_text()
    {
        const std::string markup
            = "<h1>Heading</h1><a href=\"https://x.example.org/\">link</a><img src=\"file:///etc/hostname\">";
        using Field = std::string updater::UpdateInfo::*;
        // A pointer to member lets one loop put the markup into each manifest text in turn.
        for (const Field field : { &updater::UpdateInfo::release_notes, &updater::UpdateInfo::latest_version,
                 &updater::UpdateInfo::release_date, &updater::UpdateInfo::error }) {
            updater::UpdateInfo info = newer();
            info.*field = markup;
            // The error text appears only on the error form, so available is false just for that
            // field.
            info.available = field != &updater::UpdateInfo::error;
            QPointer<QDialog> dialog = _window->_show_update_result(info, false);
            QVERIFY(dialog);
            QLabel* shown = nullptr;
            for (QLabel* l : dialog->findChildren<QLabel*>())
                if (l->text().contains(QString::fromStdString(markup)))
                    shown = l;
            QVERIFY(shown);
            // Finding the markup verbatim in some label, with plain-text format, shows it was not
            // rendered as a heading, link or image.
            QCOMPARE(shown->textFormat(), Qt::PlainText);
            dialog->close();
            QTRY_VERIFY(dialog.isNull());
        }
    }

    // The fixed-size dialog shows the start of long notes; laying out all of a megabyte would hold the
    // interface thread for seconds (bench/update_dialog_bench).
    void long_notes_show_their_start()
    {
        updater::UpdateInfo info = newer();
        info.release_notes.clear();
        // Builds at least 1 MiB (1u << 20 bytes) of numbered lines.
        for (int line = 1; info.release_notes.size() < (1u << 20); ++line)
            info.release_notes += "Note " + std::to_string(line) + ": faster backups.\n";
        QPointer<QDialog> dialog = _window->_show_update_result(info, false);
        const QString shown = dialog->findChild<QLabel*>("update_notes")->text();
        // The shown text must be an unbroken prefix of the notes, begin with whole lines, and be
        // at most 2000 characters long.
        QVERIFY(shown.startsWith("Note 1: faster backups.\nNote 2: faster backups.\n"));
        QVERIFY(QString::fromStdString(info.release_notes).startsWith(shown));
        QVERIFY2(shown.size() <= 2000, qPrintable(QString::number(shown.size())));
        dialog->close();
        QTRY_VERIFY(dialog.isNull());
    }

    void error_and_up_to_date_forms()
    {
        updater::UpdateInfo failed;
        failed.current_version = APP_VERSION;
        failed.error = "connection refused";
        QPointer<QDialog> dialog = _window->_show_update_result(failed, false);
        // The error form has a cross title, an accent header, the error message inside its text,
        // and no download button.
        QCOMPARE(dialog->findChild<QLabel*>("dialog_title")->text(), "✕  " + text_of("update.error_title"));
        QCOMPARE(dialog->findChild<QWidget*>("dialog_header")->palette().color(QPalette::Window), Colors::ACCENT);
        QVERIFY(label_texts(dialog).contains(text_of("update.error_text", { { "err", "connection refused" } })));
        QVERIFY(!dialog->findChild<QPushButton*>("update_download"));
        dialog->close();

        updater::UpdateInfo same;
        same.current_version = APP_VERSION;
        dialog = _window->_show_update_result(same, false);
        // The up-to-date form has a check-mark title and names the current version twice.
        QCOMPARE(dialog->findChild<QLabel*>("dialog_title")->text(), "✓  " + text_of("update.up_to_date_title"));
        QVERIFY(label_texts(dialog).contains(QStringLiteral("✓  Velloran 1.5.0")));
        QVERIFY(label_texts(dialog).contains(text_of("update.up_to_date_text", { { "version", "1.5.0" } })));
        dialog->close();
    }

    void about_from_the_menu()
    {
        program_entry(*_window, "menu.about")->trigger();
        // Found as a child of the window, so the dialog is parented to it.
        QPointer<AboutDialog> dialog = _window->findChild<AboutDialog*>();
        QVERIFY(dialog && dialog->isVisible());
        QCOMPARE(dialog->geometry(), base::centered_in(_window->geometry(), 520, 420));
        QCOMPARE(dialog->windowTitle(), text_of("about.title"));
        QVERIFY(label_texts(dialog).contains(QStringLiteral("v1.5.0")));
        // One feature label per line of the about.features text.
        QCOMPARE(dialog->findChildren<QLabel*>("about_feature").size(), text_of("about.features").split('\n').size());

        QTest::mouseClick(dialog->findChild<QPushButton*>("about_website"), Qt::LeftButton);
        QTest::mouseClick(dialog->findChild<QPushButton*>("about_product"), Qt::LeftButton);
        // Each button opens its own address, in click order.
        QCOMPARE(_browser.opened, (QList<QUrl> { QUrl(APP_WEBSITE), QUrl(APP_PRODUCT_URL) }));
        QTest::mouseClick(dialog->findChild<QPushButton*>("dialog_close"), Qt::LeftButton);
        QTRY_VERIFY(dialog.isNull());
    }

    void guide_from_the_menu()
    {
        program_entry(*_window, "menu.user_guide")->trigger();
        QPointer<GuideDialog> dialog = _window->findChild<GuideDialog*>();
        QVERIFY(dialog && dialog->isVisible());
        QCOMPARE(dialog->size(), QSize(620, 560));
        // The guide can be resized in both directions from its starting width of 620.
        QVERIFY(dialog->minimumWidth() < 620 && dialog->maximumWidth() > 620);
        QCOMPARE(dialog->windowTitle(), text_of("guide.title"));
        const QList<QLabel*> bodies = dialog->findChildren<QLabel*>("guide_body");
        // Eleven section bodies, in order; each must match its key's text and must not equal the
        // bare key name.
        QCOMPARE(bodies.size(), 11);
        for (int n = 1; n <= 11; ++n) {
            const std::string key = "guide.s" + std::to_string(n) + "_body";
            QCOMPARE(bodies[n - 1]->text(), text_of(key.c_str()));
            QVERIFY(bodies[n - 1]->text() != QString::fromStdString(key));
        }
        dialog->close();
        QTRY_VERIFY(dialog.isNull());
    }

    void log_page_is_the_log_tab() { QVERIFY(qobject_cast<LogTab*>(_window->page(PageId::log))); }

    // The real check from the menu and at start-up, against the local HTTPS server.
    void checks_against_the_update_server()
    {
        const std::filesystem::path folder = VELLORAN_UPDATE_SERVER_DIR;
        int port = 0;
        // The server folder holds a "ports" file with the port number and the CA certificate.
        // SSL_CERT_FILE points TLS at that CA for the rest of this test.
        std::ifstream(folder / "ports") >> port;
        QVERIFY(port > 0);
        test::ScopedEnv ca("SSL_CERT_FILE", (folder / "ca.pem").string());
        const std::string base_url = "https://127.0.0.1:" + std::to_string(port);

        test::ScopedEnv same("VELLORAN_UPDATES_URL", base_url + "/same");
        // The menu check runs asynchronously, so the test waits up to ten seconds for the dialog.
        program_entry(*_window, "menu.check_updates")->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(_window->findChild<UpdateDialog*>(), 10000);
        QPointer<UpdateDialog> dialog = _window->findChild<UpdateDialog*>();
        QCOMPARE(dialog->findChild<QLabel*>("dialog_title")->text(), "✓  " + text_of("update.up_to_date_title"));
        dialog->close();
        QTRY_VERIFY(dialog.isNull());

        // A new window's start-up check shows a newer version by itself.
        test::ScopedEnv newer_url("VELLORAN_UPDATES_URL", base_url + "/newer");
        // A new window made after the address switched to /newer runs its own start-up check,
        // which is silent, yet still shows the newer version.
        VelloranApp second;
        QTRY_VERIFY_WITH_TIMEOUT(second.findChild<UpdateDialog*>(), 10000);
        const QStringList texts = label_texts(second.findChild<UpdateDialog*>());
        QVERIFY2(texts.contains("v1.6.0"), qPrintable(texts.join('|')));
    }
};

// QTEST_MAIN creates the application and runs every private slot as a test, in declaration order.
QTEST_MAIN(InfoDialogsTest)
#include "info_dialogs_test.moc"
