/*
 * Tests the alerts settings dialog. values() hands back the form's settings, and result() is set
 * only by the save button. OptionsPanel stores what the dialog saves and nothing on cancel, and
 * updates its status label. The test button sends a webhook to local HTTPS servers. initTestCase
 * reads their two ports from a "ports" file and points SSL_CERT_FILE at the folder's ca.pem.
 */
#include "widgets/files/alerts_dialog.h"

#include "core/settings/config.h"
#include "support/test_support.h"
#include "widgets/files/options_panel.h"
#include "widgets/gui_support.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <sstream>

using namespace velloran;

// Settings values printed when they differ.
#define JSON_EQ(actual, expected) QVERIFY2((actual) == Settings(expected), (actual).dump().c_str())

namespace {

// Stops the whole run with qFatal when a named widget is missing, instead of returning null.
template <typename T> T* child(QWidget* parent, const char* name)
{
    T* widget = parent->findChild<T*>(name);
    if (!widget)
        qFatal("no widget %s", name);
    return widget;
}

// Email alerts on and the webhook off; the tests start from these values and change single keys.
const Settings FILLED = Settings::parse(R"({"alert_email_enabled": true, "alert_smtp_host": "smtp.example.org",
    "alert_smtp_port": 587, "alert_smtp_security": "starttls", "alert_smtp_user": "me@example.org",
    "alert_smtp_password": "pw ü", "alert_email_to": "ops@example.org, boss@example.org",
    "alert_webhook_enabled": false, "alert_webhook_url": "https://hooks.example.org/x"})");

} // namespace

class AlertsDialogTest : public QObject
{
    Q_OBJECT

private:
    QWidget _window;
    int _https_port = 0;
    // The test expects any failure on this server's port to mention "certificate".
    int _https_rogue_port = 0;

private Q_SLOTS:
    void initTestCase()
    {
        test::start_gui(_window);
        // Folder set at build time; it holds the "ports" file and the CA certificate.
        const std::filesystem::path folder = VELLORAN_UPDATE_SERVER_DIR;
        std::istringstream ports(test::read_file(folder / "ports"));
        // Two whitespace-separated numbers; a positive second port shows that both were read.
        ports >> _https_port >> _https_rogue_port;
        QVERIFY(_https_rogue_port > 0);
        // The last argument, 1, overwrites any SSL_CERT_FILE already set.
        setenv("SSL_CERT_FILE", (folder / "ca.pem").c_str(), 1);
    }

    void the_form_shows_the_settings_and_hands_back_what_it_holds()
    {
        AlertsDialog dialog(&_window, FILLED);
        // An untouched form hands back exactly the settings it was given.
        JSON_EQ(dialog.values(), FILLED);
        QCOMPARE(child<QLineEdit>(&dialog, "alerts_password")->echoMode(), QLineEdit::Password);

        // The padded host must come back trimmed, as the expected settings below show.
        child<QLineEdit>(&dialog, "alerts_host")->setText("  mail.example.org ");
        child<QCheckBox>(&dialog, "alerts_webhook_on")->setChecked(true);
        QTest::mouseClick(child<QPushButton>(&dialog, "alerts_save"), Qt::LeftButton);
        Settings expected = FILLED;
        expected["alert_smtp_host"] = "mail.example.org";
        expected["alert_webhook_enabled"] = true;
        // Only the save button sets a result.
        QVERIFY(dialog.result());
        JSON_EQ(*dialog.result(), expected);
    }

    void the_schedule_page_stores_what_the_dialog_saves_and_nothing_on_cancel()
    {
        Settings settings = config::load();
        OptionsPanel panel(nullptr, settings);
        auto* status = child<QLabel>(&panel, "options_alerts_status");
        QCOMPARE(status->text(), test::tx("options.alerts_off"));

        // Cancel runs first, so the save on the second pass is the first write to the stored
        // settings.
        for (const char* button : { "alerts_cancel", "alerts_save" }) {
            // Queued before the click, so it runs inside the dialog's event loop; it fills in the
            // same values on both passes and presses the given button.
            QTimer::singleShot(0, [button] {
                auto* dialog = qobject_cast<AlertsDialog*>(QApplication::activeModalWidget());
                QVERIFY(dialog);
                child<QCheckBox>(dialog, "alerts_email_on")->setChecked(true);
                child<QLineEdit>(dialog, "alerts_password")->setText("s3cret");
                QTest::mouseClick(child<QPushButton>(dialog, button), Qt::LeftButton);
            });
            QTest::mouseClick(child<QPushButton>(&panel, "options_alerts"), Qt::LeftButton);
            const Settings stored = config::load();
            const bool saved = std::string(button) == "alerts_save";
            JSON_EQ(stored["alert_email_enabled"], saved);
            JSON_EQ(stored["alert_smtp_password"], saved ? "s3cret" : "");
            // The panel's status line follows what was stored: off after cancel, email after save.
            QCOMPARE(status->text(), test::tx(saved ? "options.alerts_email" : "options.alerts_off"));
        }
    }

    void the_test_sends_what_the_form_holds()
    {
        struct Case
        {
            bool on;
            int port;
            QString status;
        };
        // With an empty error, the translated text gives the prefix every failure status starts
        // with.
        const QString refused = test::tx("alerts.test_failed", { { "error", "" } });
        const Case cases[] = {
            { false, _https_port, test::tx("alerts.test_none") },
            { true, _https_port, test::tx("alerts.test_ok") },
            { true, _https_rogue_port, refused },
        };
        for (const Case& c : cases) {
            Settings settings = FILLED;
            settings["alert_email_enabled"] = false;
            settings["alert_webhook_enabled"] = c.on;
            // Only the port changes from case to case; each URL points at a local server.
            settings["alert_webhook_url"] = "https://127.0.0.1:" + std::to_string(c.port) + "/hook";
            AlertsDialog dialog(&_window, settings);
            auto* status = child<QLabel>(&dialog, "alerts_status");
            QTest::mouseClick(child<QPushButton>(&dialog, "alerts_test"), Qt::LeftButton);
            QTRY_VERIFY_WITH_TIMEOUT(
                status->text().startsWith(c.status) && status->text() != test::tx("alerts.testing"), 20000);
            if (c.port == _https_rogue_port)
                QVERIFY2(status->text().contains("certificate"), qPrintable(status->text()));
            // Testing never sets a result; only saving does.
            QVERIFY(!dialog.result());
        }
    }
};

QTEST_MAIN(AlertsDialogTest)
#include "alerts_dialog_test.moc"
