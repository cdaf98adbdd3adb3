/*
 * Edits the alert settings in a fixed-size form and never writes them itself. The constructor
 * builds the body and fills it from the given settings, using defaults for missing keys. Save
 * stores values() in _result and closes. open() runs the dialog through exec_centred and then
 * returns _result, which stays empty when the dialog is closed any other way. The test button
 * sends values() from a detached thread, which posts its outcome back to the status line through
 * the UiPost attached to the dialog. The destructor closes that UiPost, of which the thread holds
 * its own shared copy.
 */
#include "widgets/files/alerts_dialog.h"

#include "core/alerts/alert_send.h"
#include "core/common/text_util.h"
#include "widgets/base.h"
#include "widgets/dialogs.h"
#include "widgets/ui_post.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <ctime>
#include <functional>
#include <thread>
#include <tuple>

namespace velloran {

namespace {

constexpr int FIELD_WIDTH = 380;

QString text_of(const Settings& settings, const char* key)
{
    // A missing key reads as an empty string.
    return QString::fromStdString(config::setting_text(settings, key, ""));
}

std::string trimmed(const QLineEdit* edit)
{
    // Surrounding whitespace is dropped, so a pasted host or address with stray spaces is stored
    // clean.
    return std::string(text::trim(edit->text().toStdString()));
}

QLineEdit* field(QWidget* parent, const char* name, const QString& value)
{
    auto* edit = new QLineEdit(value, parent);
    edit->setObjectName(QString::fromUtf8(name));
    edit->setFont(Fonts::MONO());
    edit->setFrame(false);
    edit->setMinimumWidth(FIELD_WIDTH);
    edit->setStyleSheet(QStringLiteral("QLineEdit { background: %1; color: %2; border: none; padding: 5px 2px; }")
                            .arg(Colors::CARD.name(), Colors::TEXT.name()));
    return edit;
}

QCheckBox* switch_box(QWidget* parent, const char* name, const char* key, bool on)
{
    auto* box = new QCheckBox(base::tr_key(key), parent);
    box->setObjectName(QString::fromUtf8(name));
    box->setFont(Fonts::BOLD());
    box->setCursor(Qt::PointingHandCursor);
    box->setChecked(on);
    base::set_colors(box, Colors::TEXT, Colors::BG);
    // A button fills with its button colour; the dialog's own background should show instead.
    box->setAutoFillBackground(false);
    return box;
}

} // namespace

AlertsDialog::AlertsDialog(QWidget* parent, const Settings& settings)
    : QDialog(parent ? parent->window() : nullptr)
    , _post(UiPost::attach(this))
{
    setWindowTitle(base::tr_key("alerts.dialog_title"));
    setObjectName(QStringLiteral("alerts_dialog"));
    setWindowModality(Qt::ApplicationModal);
    base::set_colors(this, Colors::TEXT, Colors::BG);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    // SetFixedSize makes the dialog follow the layout's size hint, so it grows when the status
    // line wraps onto more lines.
    column->setSizeConstraint(QLayout::SetFixedSize);
    column->addWidget(_build_body());

    _email_on->setChecked(config::setting_bool(settings, "alert_email_enabled", false));
    _host->setText(text_of(settings, "alert_smtp_host"));
    // The port defaults to 465. For the security mode, only "starttls" checks the STARTTLS button;
    // any other value, including the default "tls", checks TLS, so exactly one of the two starts
    // checked.
    _port->setValue(config::setting_int(settings, "alert_smtp_port", 465));
    (config::setting_text(settings, "alert_smtp_security", "tls") == "starttls" ? _starttls : _tls)->setChecked(true);
    _user->setText(text_of(settings, "alert_smtp_user"));
    _password->setText(text_of(settings, "alert_smtp_password"));
    _to->setText(text_of(settings, "alert_email_to"));
    _webhook_on->setChecked(config::setting_bool(settings, "alert_webhook_enabled", false));
    _url->setText(text_of(settings, "alert_webhook_url"));
}

AlertsDialog::~AlertsDialog()
{
    // Closes the shared UiPost; the test thread keeps its own shared copy.
    _post->close();
}

std::optional<Settings> AlertsDialog::open(QWidget* parent, const Settings& settings)
{
    // The dialog lives on the stack for exactly the length of exec_centred, and result() is read
    // before it is destroyed.
    AlertsDialog dialog(parent, settings);
    dialogs::exec_centred(dialog);
    return dialog.result();
}

QWidget* AlertsDialog::_build_body()
{
    QFrame* body = base::bg_frame(this);
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(18, 14, 18, 14);
    column->setSpacing(2);
    // Each caption adds a small gap, then a dim label above the field that follows it.
    const auto caption = [&](const char* key) {
        column->addSpacing(6);
        column->addWidget(base::label(body, base::tr_key(key), Fonts::SMALL(), Colors::TEXT_DIM, Colors::BG));
    };

    QLabel* intro = base::label(body, base::tr_key("alerts.intro"), Fonts::SMALL(), Colors::TEXT_DIM, Colors::BG);
    intro->setWordWrap(true);
    column->addWidget(intro);
    column->addSpacing(8);

    _email_on = switch_box(body, "alerts_email_on", "alerts.email_on", false);
    column->addWidget(_email_on);
    caption("alerts.server");
    auto* server_row = new QHBoxLayout;
    server_row->setSpacing(6);
    _host = field(body, "alerts_host", {});
    // The host field is 150 narrower than the others, leaving room in its row for the port label
    // and spin box.
    _host->setMinimumWidth(FIELD_WIDTH - 150);
    server_row->addWidget(_host, 1);
    server_row->addWidget(base::label(body, base::tr_key("alerts.port"), Fonts::SMALL(), Colors::TEXT_DIM, Colors::BG));
    _port = new QSpinBox(body);
    _port->setObjectName(QStringLiteral("alerts_port"));
    _port->setRange(1, 65535);
    _port->setFont(Fonts::MONO());
    server_row->addWidget(_port);
    column->addLayout(server_row);

    auto* security_row = new QHBoxLayout;
    auto* security = new QButtonGroup(body);
    // Each tuple holds the address of a member pointer, so the loop fills _tls and _starttls in
    // place. The QButtonGroup is exclusive by default, so checking one button unchecks the other.
    for (auto [button, name, key] : { std::tuple { &_tls, "alerts_tls", "alerts.security_tls" },
             std::tuple { &_starttls, "alerts_starttls", "alerts.security_starttls" } }) {
        *button = new QRadioButton(base::tr_key(key), body);
        (*button)->setObjectName(QString::fromUtf8(name));
        (*button)->setFont(Fonts::SMALL());
        (*button)->setCursor(Qt::PointingHandCursor);
        base::set_colors(*button, Colors::TEXT, Colors::BG);
        (*button)->setAutoFillBackground(false);
        security->addButton(*button);
        security_row->addWidget(*button);
    }
    security_row->addStretch(1);
    column->addSpacing(4);
    column->addLayout(security_row);

    caption("alerts.user");
    _user = field(body, "alerts_user", {});
    column->addWidget(_user);
    caption("alerts.password");
    _password = field(body, "alerts_password", {});
    _password->setEchoMode(QLineEdit::Password);
    column->addWidget(_password);
    caption("alerts.to");
    _to = field(body, "alerts_to", {});
    column->addWidget(_to);

    column->addSpacing(12);
    column->addWidget(base::separator(body, Colors::CARD));
    column->addSpacing(10);
    _webhook_on = switch_box(body, "alerts_webhook_on", "alerts.webhook_on", false);
    column->addWidget(_webhook_on);
    caption("alerts.webhook_url");
    _url = field(body, "alerts_url", {});
    _url->setPlaceholderText(QStringLiteral("https://"));
    column->addWidget(_url);

    column->addSpacing(10);
    _status = base::label(body, {}, Fonts::SMALL(), Colors::TEXT_DIM, Colors::BG);
    _status->setObjectName(QStringLiteral("alerts_status"));
    _status->setWordWrap(true);
    _status->setMaximumWidth(FIELD_WIDTH);
    column->addWidget(_status);
    column->addSpacing(10);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    struct Button
    {
        const char* name;
        const char* key;
        base::ButtonStyle style;
        std::function<void()> action;
    };
    const base::ButtonStyle plain;
    base::ButtonStyle link;
    link.fg = Colors::ACCENT2;
    // Save and test on the left, cancel at the far end.
    const Button row[] = {
        { "alerts_save", "alerts.save",
            { Colors::GREEN, Colors::DARK_TEXT, 12, 6, Colors::GREEN.lighter(115), Colors::DARK_TEXT },
            [this] {
                // Only Save sets _result; Test and Cancel leave it empty.
                _result = values();
                close();
            } },
        { "alerts_test", "alerts.test", link, [this] { _send_test(); } },
        { "alerts_cancel", "alerts.cancel", plain, [this] { close(); } },
    };
    for (const Button& b : row) {
        QPushButton* button = base::button(body, base::tr_key(b.key), b.action, b.style);
        button->setObjectName(QString::fromUtf8(b.name));
        // The stretch goes in only before the last entry, giving Save, Test, stretch, Cancel, with
        // Cancel pushed to the far right.
        if (&b == &row[std::size(row) - 1])
            buttons->addStretch(1);
        buttons->addWidget(button);
    }
    column->addLayout(buttons);
    return body;
}

Settings AlertsDialog::values() const
{
    // The password is stored as typed, without trimming, since spaces may belong to it. The
    // security choice is stored as the text "starttls" or "tls".
    return Settings {
        { "alert_email_enabled", _email_on->isChecked() },
        { "alert_smtp_host", trimmed(_host) },
        { "alert_smtp_port", _port->value() },
        { "alert_smtp_security", _starttls->isChecked() ? "starttls" : "tls" },
        { "alert_smtp_user", trimmed(_user) },
        { "alert_smtp_password", _password->text().toStdString() },
        { "alert_email_to", trimmed(_to) },
        { "alert_webhook_enabled", _webhook_on->isChecked() },
        { "alert_webhook_url", trimmed(_url) },
    };
}

void AlertsDialog::_send_test()
{
    const Settings form = values();
    // With neither channel switched on there is nothing to send, so the test stops here without
    // starting a thread.
    if (!_email_on->isChecked() && !_webhook_on->isChecked()) {
        _set_status(base::tr_key("alerts.test_none"), Colors::ORANGE);
        return;
    }
    _set_status(base::tr_key("alerts.testing"), Colors::ACCENT2);
    // The thread gets its own copy of the form, so edits made while the test runs do not change
    // what it sends. It uses this only inside the closure it posts back.
    std::thread([post = _post, form, this] {
        const alerts::Outcome outcome = alerts::send(form, alerts::test_report(std::time(nullptr)));
        std::string failures;
        for (const std::string& failure : outcome.failures)
            failures += (failures.empty() ? "" : "; ") + failure;
        post->post([this, failures] {
            if (failures.empty())
                _set_status(base::tr_key("alerts.test_ok"), Colors::GREEN);
            else
                _set_status(base::tr_key("alerts.test_failed", { { "error", failures } }), Colors::ACCENT);
        });
    }).detach();
}

void AlertsDialog::_set_status(const QString& text, const QColor& colour)
{
    _status->setText(text);
    // The text colour changes with each status: green on success, orange when nothing is enabled,
    // accent on failure.
    base::set_colors(_status, colour, Colors::BG);
}

} // namespace velloran
