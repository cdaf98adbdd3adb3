/*
 * Builds themed modal message dialogs from three parts: a header strip with a symbol for the kind,
 * a fixed-width wrapped message, and a row of buttons. _make_dialog creates and shows a dialog
 * that deletes itself when closed. _center fixes its width and takes its height from the layout.
 * wait_closed then runs a nested event loop until the dialog is destroyed. The public helpers
 * chain these three calls. Answers reach the caller through locals that the button actions capture
 * by reference; those locals outlive the dialog because the caller only returns after wait_closed
 * does.
 */
#include "widgets/dialogs.h"

#include "platform/system.h"
#include "widgets/base.h"

#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QEventLoop>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

namespace velloran::dialogs {

namespace {

// Fixed width of the ready-made dialogs. The message wraps at 340, which with the body's 24-pixel
// side margins needs 388 of the 420.
constexpr int READY_MADE_WIDTH = 420;
constexpr int WRAP_WIDTH = 340;

// No key ends the dialog: only its buttons and the title-bar close do.
class ThemedDialog : public QDialog
{
public:
    using QDialog::QDialog;

protected:
    // Accepting these keys keeps QDialog from its default handling, which rejects on Escape and
    // presses the default button on Return or Enter. Every other key goes to the base class.
    void keyPressEvent(QKeyEvent* event) override
    {
        switch (event->key()) {
        case Qt::Key_Escape:
        case Qt::Key_Return:
        case Qt::Key_Enter:
            event->accept();
            return;
        default:
            QDialog::keyPressEvent(event);
        }
    }
};

struct KindLook
{
    QString symbol;
    QColor colour;
};

KindLook look_of(Kind kind)
{
    // The confirm kind, and any value outside the enum, falls through to the question mark in
    // yellow.
    switch (kind) {
    case Kind::info:
        return { QStringLiteral("ℹ"), Colors::ACCENT2 };
    case Kind::warning:
        return { QStringLiteral("⚠"), Colors::YELLOW };
    case Kind::error:
        return { QStringLiteral("✕"), Colors::ACCENT };
    case Kind::confirm:
        break;
    }
    return { QStringLiteral("?"), Colors::YELLOW };
}

QWidget* header_strip(QWidget* parent, const QString& title, Kind kind)
{
    QFrame* strip = base::card_frame(parent);
    strip->setFixedHeight(52);
    auto* row = new QHBoxLayout(strip);
    // The right margin is zero because the stretch after the title fills the strip to its edge
    // anyway.
    row->setContentsMargins(16, 10, 0, 10);
    row->setSpacing(6);
    const KindLook look = look_of(kind);
    row->addWidget(base::label(strip, look.symbol, Fonts::sans(16, true), look.colour, Colors::CARD));
    row->addWidget(base::label(strip, title, Fonts::H2(), Colors::TEXT, Colors::CARD));
    row->addStretch(1);
    return strip;
}

QWidget* body(QWidget* parent, const QString& message)
{
    QFrame* frame = base::bg_frame(parent);
    auto* box = new QVBoxLayout(frame);
    box->setContentsMargins(24, 16, 24, 8);
    QLabel* text = base::label(frame, message);
    text->setObjectName(QStringLiteral("dialog_message"));
    text->setWordWrap(true);
    // Every message wraps at the same width, so a short message gets the same column as a long
    // one.
    text->setFixedWidth(WRAP_WIDTH); // left-aligned text, so a short message looks the same
    text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    box->addWidget(text);
    box->addStretch(1);
    return frame;
}

// first: the button given first, which takes the focus.
QWidget* button_bar(QDialog* dialog, const std::vector<Button>& buttons, QPushButton*& first)
{
    QWidget* holder = new QWidget(dialog);
    auto* outer = new QHBoxLayout(holder);
    outer->setContentsMargins(16, 0, 16, 14);
    QFrame* bar = base::panel_frame(holder);
    outer->addWidget(bar);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    row->addStretch(1);
    // Buttons are added in reverse after a leading stretch, so the first one given ends up at the
    // right edge. Each pass overwrites first, which therefore ends on buttons[0]. Example: {No,
    // Yes} lays out as stretch, Yes, No, and first is No. With no buttons, first keeps its
    // incoming value.
    for (auto it = buttons.rbegin(); it != buttons.rend(); ++it) {
        const Button& spec = *it;
        base::ButtonStyle style;
        style.bg = spec.bg;
        // A button on the card colour gets normal text colour; any other background gets white
        // text.
        style.fg = spec.bg == Colors::CARD ? Colors::TEXT : Colors::WHITE;
        style.padx = 18;
        style.pady = 8;
        QPushButton* btn = base::button(
            bar, spec.caption,
            [dialog, action = spec.action] {
                // A button without an action does nothing when pressed, not even close the dialog.
                if (action)
                    action(dialog);
            },
            style);
        btn->setFont(Fonts::BOLD());
        row->addWidget(btn);
        first = btn;
    }
    return holder;
}

QString caption(const char* key)
{
    return base::tr_key(key);
}

QDialog* ready_made(QWidget* parent, const QString& title, const QString& message, Kind kind, const QColor& ok_bg)
{
    // A single OK button that only closes the dialog; the caller learns of the close through
    // wait_closed.
    QDialog* dialog = _make_dialog(
        parent, title, message, kind, { { caption("dialogs.ok"), ok_bg, [](QDialog* d) { d->close(); } } });
    _center(dialog, READY_MADE_WIDTH, parent);
    return dialog;
}

} // namespace

QDialog* _make_dialog(
    QWidget* parent, const QString& title, const QString& message, Kind kind, const std::vector<Button>& buttons)
{
    // The owner is the top-level window, so the dialog is centred over the whole window rather
    // than the widget that asked.
    QWidget* owner = parent ? parent->window() : nullptr;
    auto* dialog = new ThemedDialog(owner);
    // Closing destroys the dialog, and that destruction is what wait_closed waits for.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::ApplicationModal);
    dialog->setWindowTitle(title);
    dialog->setSizeGripEnabled(false);
    base::set_colors(dialog, Colors::TEXT, Colors::BG);

    auto* column = new QVBoxLayout(dialog);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(header_strip(dialog, title, kind));
    column->addWidget(body(dialog, message), 1);
    QPushButton* first = nullptr;
    column->addWidget(button_bar(dialog, buttons, first));

    // adjustSize gives the dialog a real width and height before they are used for centring.
    dialog->adjustSize();
    if (owner)
        dialog->move(base::centered_in(owner->geometry(), dialog->width(), dialog->height()).topLeft());
    dialog->show();
    // The first button is the harmless answer ("No", "Later"): a stray Space press must not confirm.
    if (first)
        first->setFocus(Qt::OtherFocusReason);
    return dialog;
}

void _center(QDialog* dialog, int w, QWidget* parent)
{
    QLayout* layout = dialog->layout();
    // Activating the layout makes its size hint current before the height is read.
    layout->activate();
    // The message has a fixed wrap width, so the size hint already holds every wrapped line.
    const int h = layout->totalSizeHint().height();
    // A fixed size keeps the dialog from being resized. Without an owner, the dialog is centred on
    // its own rectangle and so stays where it is.
    dialog->setFixedSize(w, h);
    QWidget* owner = parent ? parent->window() : nullptr;
    const QRect outer = owner ? owner->geometry() : QRect(dialog->pos(), QSize(w, h));
    dialog->setGeometry(base::centered_in(outer, w, h));
}

void exec_centred(QDialog& dialog)
{
    // Polishing applies the style sheets first, so adjustSize measures the styled widgets and not
    // their unstyled defaults.
    for (QWidget* w : dialog.findChildren<QWidget*>())
        w->ensurePolished();
    dialog.adjustSize();
    if (QWidget* owner = dialog.parentWidget())
        dialog.setGeometry(base::centered_in(owner->geometry(), dialog.width(), dialog.height()));
    // exec blocks here until the dialog is done, so the caller can read its state afterwards.
    dialog.exec();
}

void wait_closed(QDialog* dialog)
{
    QPointer<QDialog> guard(dialog);
    // A null dialog returns at once instead of entering a loop that nothing would end.
    if (!guard)
        return;
    QEventLoop loop;
    // The destroyed signal follows the close of a dialog built by _make_dialog, which carries
    // WA_DeleteOnClose.
    QObject::connect(dialog, &QObject::destroyed, &loop, &QEventLoop::quit);
    loop.exec();
}

void show_info(QWidget* parent, const QString& title, const QString& message)
{
    wait_closed(ready_made(parent, title, message, Kind::info, Colors::ACCENT2));
}

void show_warning(QWidget* parent, const QString& title, const QString& message)
{
    wait_closed(ready_made(parent, title, message, Kind::warning, Colors::CARD));
}

void show_error(QWidget* parent, const QString& title, const QString& message)
{
    wait_closed(ready_made(parent, title, message, Kind::error, Colors::ACCENT));
}

bool ask_yes_no(QWidget* parent, const QString& title, const QString& message)
{
    bool answer = false;
    // "No" comes first, so it sits at the right edge and holds the focus. answer becomes true only
    // in the "Yes" action; any other ending leaves it false.
    QDialog* dialog = _make_dialog(parent, title, message, Kind::confirm,
        {
            { caption("dialogs.no"), Colors::CARD, [](QDialog* d) { d->close(); } },
            { caption("dialogs.yes"), Colors::ACCENT,
                [&answer](QDialog* d) {
                    answer = true;
                    d->close();
                } },
        });
    _center(dialog, READY_MADE_WIDTH, parent);
    wait_closed(dialog);
    return answer;
}

std::optional<QString> ask_text(QWidget* parent, const QString& title, const QString& prompt)
{
    std::optional<QString> answer;
    QLineEdit* field = nullptr;
    // field is captured by reference because it is created only after _make_dialog returns; the OK
    // action reads it when pressed.
    QDialog* dialog = _make_dialog(parent, title, prompt, Kind::confirm,
        {
            { caption("dialogs.cancel"), Colors::CARD, [](QDialog* d) { d->close(); } },
            { caption("dialogs.ok"), Colors::ACCENT2,
                [&answer, &field](QDialog* d) {
                    // OK on an empty field yields an empty string, not an empty optional.
                    answer = field->text();
                    d->close();
                } },
        });
    field = new QLineEdit(dialog);
    field->setObjectName(QStringLiteral("dialog_field"));
    field->setFont(Fonts::MONO());
    field->setStyleSheet(QStringLiteral("QLineEdit { background: %1; color: %2; border: none; padding: 4px; }")
                             .arg(Colors::CARD.name(), Colors::TEXT.name()));
    auto* message = dialog->findChild<QLabel*>(QStringLiteral("dialog_message"));
    // Index 0 of the body layout is the message label, so the field lands between the label and
    // the trailing stretch.
    static_cast<QBoxLayout*>(message->parentWidget()->layout())->insertWidget(1, field);
    // The line edit handles Return itself and emits returnPressed, so Return works here even
    // though ThemedDialog ignores it.
    QObject::connect(field, &QLineEdit::returnPressed, dialog, [&answer, field, dialog] {
        answer = field->text();
        dialog->close();
    });
    // Shown before the height is taken: the dialog is up already, and a hidden field would not count.
    field->show();
    field->setFocus(Qt::OtherFocusReason);
    _center(dialog, READY_MADE_WIDTH, parent);
    wait_closed(dialog);
    return answer;
}

void open_external(QWidget* parent, const QUrl& url)
{
    if (QDesktopServices::openUrl(url))
        return;
    // A local file is shown with the platform's path separators; any other address is shown as its
    // full URL text.
    const QString address = url.isLocalFile() ? QDir::toNativeSeparators(url.toLocalFile()) : url.toString();
    QDialog* dialog = ready_made(parent, base::tr_key("dialogs.open_failed_title"),
        base::tr_key("dialogs.open_failed_text", { { "address", address.toStdString() } }), Kind::info,
        Colors::ACCENT2);
    // Makes the shown address selectable, so it can be copied.
    dialog->findChild<QLabel*>(QStringLiteral("dialog_message"))
        ->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    wait_closed(dialog);
}

QString choose_folder(QWidget* parent, const QString& title, const QString& start)
{
    const auto pseudo = [](const QString& path) { return system::pseudo_file_system(path.toStdString()); };
    // start is used only when it is non-empty, exists, and is not in a pseudo file system;
    // otherwise the chooser opens in the home folder.
    const QString from = !start.isEmpty() && QDir(start).exists() && !pseudo(start) ? start : QDir::homePath();
    const QString chosen = QFileDialog::getExistingDirectory(parent, title, from);
    // A cancelled chooser returns an empty string, which is passed on unchanged.
    if (chosen.isEmpty() || !pseudo(chosen))
        return chosen;
    show_warning(parent, base::tr_key("header.system_folder_title"),
        base::tr_key("header.system_folder_text", { { "path", QDir::toNativeSeparators(chosen).toStdString() } }));
    return {};
}

} // namespace velloran::dialogs
