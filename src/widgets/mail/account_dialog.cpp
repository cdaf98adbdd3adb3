/*
 * Edits one mail account in a modal dialog and gives the result as a settings record. The
 * constructor builds the title strip and the form and, when given a record, fills the fields from
 * it. IMAP shows a folder list that Fetch can fill from the server; POP3 hides it. Fetch and test
 * run on detached threads that hand their results back through the UiPost attached to the dialog,
 * which the destructor closes. Save checks that host and user are filled in, builds a fresh record
 * from the fields and accepts; open() runs the dialog and returns its result().
 */
#include "widgets/mail/account_dialog.h"

#include "core/common/text_util.h"
#include "core/mail/mail_account.h"
#include "widgets/base.h"
#include "widgets/dialogs.h"
#include "widgets/ui_post.h"

#include <QButtonGroup>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <cstdint>
#include <exception>
#include <thread>
#include <tuple>
#include <utility>

namespace velloran {

namespace {

// The colour's name as used in the style sheets below.
QString css(const QColor& c)
{
    return c.name();
}

QLineEdit* entry(QWidget* parent, const QString& name, int chars)
{
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(name);
    edit->setFont(Fonts::MONO());
    edit->setFrame(false);
    edit->setStyleSheet(QStringLiteral("QLineEdit { background: %1; color: %2; border: none; padding: 5px 2px;"
                                       " lineedit-password-character: 42; }")
                            .arg(css(Colors::CARD), css(Colors::TEXT)));
    // Width is chars digit widths plus 8 px; e.g. with a 7 px digit the 6-char port field is 7 * 6
    // + 8 = 50 px.
    const int width = QFontMetrics(Fonts::MONO()).horizontalAdvance(QLatin1Char('0')) * chars + 8;
    // Fields narrower than 34 chars get a fixed width; the 34-char fields use it only as a
    // minimum, so the layout can stretch them.
    if (chars < 34)
        edit->setFixedWidth(width);
    else
        edit->setMinimumWidth(width);
    return edit;
}

QLabel* caption(QWidget* parent, const char* key)
{
    return base::label(parent, base::tr_key(key), Fonts::SMALL(), Colors::TEXT_DIM, Colors::BG);
}

QString trimmed(const QLineEdit* edit)
{
    // Trims via text::trim on a std::string copy, then converts back to QString.
    return QString::fromStdString(std::string(text::trim(edit->text().toStdString())));
}

} // namespace

// The dialog is owned by the parent's top-level window, or by nothing when there is no parent.
AccountDialog::AccountDialog(QWidget* parent, const Settings* record)
    : QDialog(parent ? parent->window() : nullptr)
    , _post(UiPost::attach(this))
{
    // With a record the title is the settings title; without one it is the new-account title.
    const QString title = base::tr_key(record ? "email.settings" : "email.new_account_title");
    setWindowTitle(title);
    setObjectName(QStringLiteral("account_dialog"));
    setWindowModality(Qt::ApplicationModal);
    setSizeGripEnabled(false);
    base::set_colors(this, Colors::TEXT, Colors::BG);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->setSizeConstraint(QLayout::SetFixedSize);
    column->addWidget(_build_title(title));
    column->addWidget(_build_body());
    // Runs once before any record is loaded, so the folder section and port match the default IMAP
    // choice.
    _on_proto_change();

    if (record) {
        using mail_account::text_field;
        _name->setText(QString::fromStdString(text_field(*record, "name")));
        (mail_account::is_imap(*record) ? _imap_choice : _pop3_choice)->setChecked(true);
        _host->setText(QString::fromStdString(text_field(*record, "host")));
        int port = mail_account::IMAP_PORT;
        try {
            port = mail_account::port(*record, mail_account::IMAP_PORT);
        } catch (const std::exception&) {
            // A port the settings file garbled shows as the default; saving writes a clean number.
        }
        _port->setText(QString::number(port));
        _user->setText(QString::fromStdString(text_field(*record, "user")));
        _password->setText(QString::fromStdString(text_field(*record, "password")));
        // Falls back to INBOX when the record gives no folder.
        _folder = text_field(*record, "folder", "INBOX");
        // Folder and backup flag have no edit field of their own; save writes them back from these
        // members, the folder changed only by picking one in the list.
        _backup_enabled = mail_account::backup_enabled(*record);
        // Applies the protocol view again to the loaded values; the port shown is what
        // port_text_after_switch makes of the loaded port.
        _on_proto_change();
    }
}

AccountDialog::~AccountDialog()
{
    // Worker threads keep their own copy of _post and capture this; the post is closed here,
    // before the dialog's members are destroyed.
    _post->close();
}

std::optional<Settings> AccountDialog::open(QWidget* parent, const Settings* record)
{
    AccountDialog dialog(parent, record);
    // The dialog lives on this stack frame, so its result is read before it is destroyed at
    // return.
    dialogs::exec_centred(dialog);
    return dialog.result();
}

QWidget* AccountDialog::_build_title(const QString& title)
{
    QFrame* strip = base::panel_frame(this);
    auto* row = new QHBoxLayout(strip);
    row->setContentsMargins(14, 10, 14, 10);
    QLabel* text = base::label(strip, title, Fonts::BOLD(), Colors::TEXT, Colors::PANEL);
    text->setObjectName(QStringLiteral("account_title"));
    row->addWidget(text);
    row->addStretch(1);
    return strip;
}

QWidget* AccountDialog::_build_body()
{
    QFrame* body = base::bg_frame(this);
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(18, 12, 18, 12);
    column->setSpacing(0);
    // Each field caption is preceded by 8 px of space.
    const auto add_caption = [&](const char* key) {
        column->addSpacing(8);
        column->addWidget(caption(body, key));
    };

    add_caption("email.account_name");
    _name = entry(body, QStringLiteral("account_name"), 34);
    column->addWidget(_name);

    add_caption("email.protocol");
    auto* choices = new QHBoxLayout;
    choices->setSpacing(12);
    auto* group = new QButtonGroup(body);
    // Each tuple holds the address of a member pointer, so the loop assigns _imap_choice and
    // _pop3_choice themselves.
    for (auto [button, text, name] : { std::tuple { &_imap_choice, "IMAP", "account_imap" },
             std::tuple { &_pop3_choice, "POP3", "account_pop3" } }) {
        *button = new QRadioButton(QString::fromLatin1(text), body);
        (*button)->setObjectName(QString::fromLatin1(name));
        (*button)->setFont(Fonts::NORMAL());
        (*button)->setCursor(Qt::PointingHandCursor);
        (*button)->setStyleSheet(
            QStringLiteral("QRadioButton { color: %1; background: %2; }").arg(css(Colors::TEXT), css(Colors::BG)));
        // The button group makes the two choices mutually exclusive.
        group->addButton(*button);
        choices->addWidget(*button);
    }
    // IMAP is the default; it is checked before the toggled connections exist, so this does not
    // run _on_proto_change.
    _imap_choice->setChecked(true);
    for (QRadioButton* button : { _imap_choice, _pop3_choice })
        connect(button, &QRadioButton::toggled, this, [this](bool on) {
            // A switch fires toggled on both buttons; only the newly checked one passes this test,
            // so the handler runs once per switch.
            if (on)
                _on_proto_change();
        });
    choices->addStretch(1);
    column->addLayout(choices);

    add_caption("email.host");
    auto* host_row = new QHBoxLayout;
    host_row->setSpacing(6);
    _host = entry(body, QStringLiteral("account_host"), 34);
    host_row->addWidget(_host, 1);
    host_row->addWidget(caption(body, "email.port"));
    _port = entry(body, QStringLiteral("account_port"), 6);
    // Starts at 993; _on_proto_change may rewrite it whenever the protocol changes.
    _port->setText(QStringLiteral("993"));
    host_row->addWidget(_port);
    column->addLayout(host_row);

    add_caption("email.username");
    _user = entry(body, QStringLiteral("account_user"), 34);
    column->addWidget(_user);

    add_caption("email.password");
    _password = entry(body, QStringLiteral("account_password"), 34);
    _password->setEchoMode(QLineEdit::Password);
    column->addWidget(_password);

    column->addWidget(_build_folder_section(body));

    column->addSpacing(8);
    _status = base::wrap_label(body, {}, Fonts::SMALL(), Colors::TEXT_DIM, Colors::BG);
    _status->setObjectName(QStringLiteral("account_status"));
    column->addWidget(_status);
    column->addSpacing(10);
    column->addWidget(base::separator(body, Colors::CARD));
    column->addSpacing(10);
    column->addWidget(_build_buttons(body));
    return body;
}

QWidget* AccountDialog::_build_folder_section(QWidget* parent)
{
    _folder_section = base::bg_frame(parent);
    _folder_section->setObjectName(QStringLiteral("account_folder_section"));
    auto* column = new QVBoxLayout(_folder_section);
    column->setContentsMargins(0, 8, 0, 0);
    column->setSpacing(2);

    auto* header = new QHBoxLayout;
    header->addWidget(caption(_folder_section, "email.imap_folder"));
    header->addStretch(1);
    base::ButtonStyle style;
    style.fg = Colors::ACCENT2;
    style.padx = 6;
    style.pady = 2;
    _fetch = base::button(
        _folder_section, base::tr_key("email.fetch"), [this] { _fetch_folders(); }, style);
    _fetch->setObjectName(QStringLiteral("account_fetch"));
    _fetch->setFont(Fonts::SMALL());
    header->addWidget(_fetch);
    column->addLayout(header);

    _folders = new QListWidget(_folder_section);
    _folders->setObjectName(QStringLiteral("account_folders"));
    _folders->setFont(Fonts::SMALL());
    _folders->setFrameShape(QFrame::NoFrame);
    _folders->setVerticalScrollBar(base::make_scrollbar(_folders));
    _folders->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    _folders->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _folders->setStyleSheet(QStringLiteral("QListWidget { background: %1; color: %2; border: none; outline: none; }"
                                           "QListWidget::item:selected { background: %3; color: %4; }")
                                .arg(css(Colors::PANEL), css(Colors::TEXT), css(Colors::CARD), css(Colors::ACCENT2)));
    // The INBOX row gives sizeHintForRow(0) a row to measure, and the list is fixed at four rows'
    // height plus frame and 2 px.
    _folders->addItem(QStringLiteral("INBOX"));
    _folders->setFixedHeight(_folders->sizeHintForRow(0) * 4 + 2 * _folders->frameWidth() + 2);
    // Every selection change updates _folder, which save writes to the record.
    connect(_folders, &QListWidget::itemSelectionChanged, this, &AccountDialog::_on_folder_select);
    column->addWidget(_folders);
    return _folder_section;
}

QWidget* AccountDialog::_build_buttons(QWidget* parent)
{
    QFrame* row_frame = base::bg_frame(parent);
    auto* row = new QHBoxLayout(row_frame);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);

    base::ButtonStyle save_style;
    save_style.bg = Colors::GREEN;
    save_style.fg = Colors::DARK_TEXT;
    // lighter(115) gives a colour 15 percent brighter for the pressed state.
    save_style.active_bg = Colors::GREEN.lighter(115);
    save_style.active_fg = Colors::DARK_TEXT;
    QPushButton* save = base::button(
        row_frame, base::tr_key("email.save_account"), [this] { _on_save(); }, save_style);
    save->setObjectName(QStringLiteral("account_save"));
    row->addWidget(save);

    base::ButtonStyle test_style;
    test_style.fg = Colors::ACCENT2;
    QPushButton* test = base::button(
        row_frame, base::tr_key("email.test_conn"), [this] { _test_connection(); }, test_style);
    test->setObjectName(QStringLiteral("account_test"));
    row->addWidget(test);
    row->addStretch(1);

    base::ButtonStyle cancel_style;
    cancel_style.fg = Colors::TEXT_DIM;
    QPushButton* cancel = base::button(
        row_frame, base::tr_key("restore.cancel"), [this] { reject(); }, cancel_style);
    cancel->setObjectName(QStringLiteral("account_cancel"));
    row->addWidget(cancel);
    return row_frame;
}

bool AccountDialog::_imap() const
{
    return _imap_choice->isChecked();
}

void AccountDialog::_set_status(const QString& text, const QColor& colour)
{
    _status->setText(text);
    base::set_colors(_status, colour, Colors::BG);
}

void AccountDialog::_on_proto_change()
{
    const bool imap = _imap();
    // The folder list only applies to IMAP, so POP3 hides the whole section.
    _folder_section->setVisible(imap);
    // The port text is rewritten from its current value and the new protocol on each switch.
    const std::string port = mail_account::port_text_after_switch(_port->text().toStdString(), imap);
    _port->setText(QString::fromStdString(port));
}

std::optional<AccountDialog::Input> AccountDialog::_check_input()
{
    const QString host = trimmed(_host);
    const QString user = trimmed(_user);
    // Host and user must be non-empty after trimming; the password may be empty and is taken
    // untrimmed.
    if (host.isEmpty() || user.isEmpty()) {
        _set_status(base::tr_key("email.missing_fields_text"), Colors::ACCENT);
        return std::nullopt;
    }
    // The port comes from port_from_text applied to the raw port field text.
    return Input { host.toStdString(), mail_account::port_from_text(_port->text().toStdString()), user.toStdString(),
        _password->text().toStdString() };
}

void AccountDialog::_fetch_folders()
{
    const std::optional<Input> input = _check_input();
    if (!input)
        return;
    _set_status(base::tr_key("email.connecting"), Colors::ACCENT2);
    // Fetch stays disabled until the worker posts back either the folder list or the error, and
    // both re-enable it.
    _fetch->setEnabled(false);
    // _do_fetch_folders: the worker only talks to the server and posts what it found.
    std::thread([post = _post, input = *input, this] {
        try {
            std::vector<std::string> names
                = mail_account::fetch_folders(input.host, input.port, input.user, input.password);
            post->post([this, names = std::move(names)] { _populate_folders(names); });
        } catch (const std::exception& e) {
            // The message is copied into a std::string before the exception object goes away at
            // the end of the catch.
            post->post([this, error = std::string(e.what())] {
                _set_status(base::tr_key("email.conn_fail", { { "err", error } }), Colors::ACCENT);
                _fetch->setEnabled(true);
            });
        }
    }).detach();
}

void AccountDialog::_populate_folders(const std::vector<std::string>& names)
{
    {
        // Signals are blocked while refilling, so clearing and adding rows report no selection
        // change and _folder keeps its value.
        const QSignalBlocker quiet(_folders);
        _folders->clear();
        for (const std::string& name : names)
            _folders->addItem(QString::fromStdString(name));
    }
    // An empty folder list leaves the list empty and reports a count of 0.
    _set_status(
        base::tr_key("email.folders_found", { { "count", static_cast<std::int64_t>(names.size()) } }), Colors::GREEN);
    _fetch->setEnabled(true);
}

void AccountDialog::_test_connection()
{
    const std::optional<Input> input = _check_input();
    if (!input)
        return;
    _set_status(base::tr_key("email.testing_conn"), Colors::ACCENT2);
    // _do_test: one login by the chosen protocol.
    std::thread([post = _post, input = *input, imap = _imap(), this] {
        try {
            mail_account::test_connection(imap, input.host, input.port, input.user, input.password);
            post->post([this] { _set_status(base::tr_key("email.conn_ok"), Colors::GREEN); });
        } catch (const std::exception& e) {
            post->post([this, error = std::string(e.what())] {
                _set_status(base::tr_key("email.conn_fail", { { "err", error } }), Colors::ACCENT);
            });
        }
    }).detach();
}

void AccountDialog::_on_folder_select()
{
    const QList<QListWidgetItem*> chosen = _folders->selectedItems();
    // An empty selection keeps the previous folder; with several selected only the first counts.
    if (!chosen.isEmpty())
        _folder = chosen.front()->text().toStdString();
}

void AccountDialog::_on_save()
{
    const std::optional<Input> input = _check_input();
    if (!input)
        return;
    const QString name = trimmed(_name);
    // A fresh object: fields of the loaded record not written below are not carried into the
    // result.
    Settings record = Settings::object();
    // A blank account name falls back to the user, e.g. user backup with an empty name is saved as
    // name backup.
    record["name"] = name.isEmpty() ? input->user : name.toStdString();
    record["protocol"] = _imap() ? "imap" : "pop3";
    record["host"] = input->host;
    record["port"] = input->port;
    record["user"] = input->user;
    record["password"] = input->password;
    record["folder"] = _folder;
    // Either the flag read from the loaded record or the member's initial value for a new account.
    record["backup_enabled"] = _backup_enabled;
    _result = std::move(record);
    // Accepting closes the dialog after _result is set, so open() returns the new record.
    accept();
}

} // namespace velloran
