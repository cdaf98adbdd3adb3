/*
 * Builds the three information dialogs of the window: the update result, the about box and the
 * step-by-step guide. Each constructor calls init_dialog first, which gives the dialog a
 * zero-margin vertical column. header_strip, the body and bottom_bar then add themselves to that
 * column in call order, putting the header on top and the button bar at the bottom. update_form
 * decides beforehand which update form to show, or none, and UpdateDialog builds its body through
 * _build_body from that form.
 */
#include "app/info_dialogs.h"

#include "core/common/constants.h"
#include "widgets/base.h"
#include "widgets/dialogs.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

namespace velloran {

namespace {

// Maximum widths in pixels of the wrapped text in the update, about and guide dialogs.
constexpr int UPDATE_WRAP = 370;
constexpr int ABOUT_WRAP = 470;
constexpr int GUIDE_WRAP = 540;
// Width of the update rows' name column, in average characters of the small font.
constexpr int ROW_LABEL_CHARS = 16;
// Far more than the dialog's notes area holds: the rest would be cut off anyway, and laying out a
// megabyte of notes holds the interface thread for seconds.
constexpr int NOTES_SHOWN_CHARS = 2000;
constexpr int NOTES_SHOWN_LINES = 40;

QString qs(const std::string& text)
{
    return QString::fromStdString(text);
}

// The start of the notes that can show in the dialog.
QString notes_start(const std::string& notes)
{
    // A character takes at most four bytes of UTF-8 and gives at least one UTF-16 unit.
    const std::size_t bytes = std::min(notes.size(), std::size_t(4 * NOTES_SHOWN_CHARS));
    // 8000 bytes yield at least 2000 UTF-16 units whenever the notes are that long, so the cut
    // below still has enough to keep; longer notes are never decoded whole.
    QString text = QString::fromUtf8(notes.data(), qsizetype(bytes));
    if (text.size() > NOTES_SHOWN_CHARS) {
        text.truncate(NOTES_SHOWN_CHARS);
        // Cutting at 2000 units can split a surrogate pair; a lone high surrogate left at the end
        // is dropped.
        if (text.back().isHighSurrogate())
            text.chop(1);
    }
    qsizetype next = 0;
    // Looks for the first 40 line breaks; text with fewer is returned as it is.
    for (int line = 0; line < NOTES_SHOWN_LINES; ++line) {
        const qsizetype brk = text.indexOf(QLatin1Char('\n'), next);
        if (brk < 0)
            return text;
        next = brk + 1;
    }
    text.truncate(next - 1);
    return text;
}

void init_dialog(QDialog* dialog, const QString& title)
{
    dialog->setWindowTitle(title);
    // Closing frees the dialog; ApplicationModal blocks input to every other window until then.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::ApplicationModal);
    base::set_colors(dialog, Colors::TEXT, Colors::BG);
    // The layout that column_of casts back to; it must exist before any strip or bar is added.
    auto* column = new QVBoxLayout(dialog);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
}

QVBoxLayout* column_of(QDialog* dialog)
{
    return static_cast<QVBoxLayout*>(dialog->layout());
}

// A strip of fixed height whose row the caller fills.
QHBoxLayout* header_strip(QDialog* dialog, const QColor& bg, int height)
{
    QFrame* strip = base::card_frame(dialog);
    strip->setObjectName(QStringLiteral("dialog_header"));
    base::set_colors(strip, Colors::TEXT, bg);
    strip->setFixedHeight(height);
    // Added to the column now, so the order of calls decides the order on screen.
    column_of(dialog)->addWidget(strip);
    auto* row = new QHBoxLayout(strip);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    return row;
}

QLabel* wrapped(QWidget* parent, const QString& text, const QFont& font, const QColor& fg, int wrap)
{
    QLabel* lbl = base::wrap_label(parent, text, font, fg, Colors::BG);
    // Caps the width so the label's text breaks into lines no wider than wrap.
    lbl->setMaximumWidth(wrap);
    lbl->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return lbl;
}

base::ButtonStyle close_style()
{
    base::ButtonStyle style;
    style.bg = Colors::CARD;
    style.fg = Colors::TEXT;
    style.padx = 14;
    style.pady = 8;
    return style;
}

// The bottom bar with the close button at its right edge; returns its row for buttons left of it.
QHBoxLayout* bottom_bar(QDialog* dialog, const QString& close_text)
{
    QFrame* bar = base::panel_frame(dialog);
    column_of(dialog)->addWidget(bar);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(0, 8, 12, 8);
    row->setSpacing(6);
    // The stretch is index 0 and the close button index 1. Inserting at 1 places a button just
    // left of close; inserting at 0 places it at the far left, before the stretch.
    row->addStretch(1);
    QPushButton* close = base::button(
        bar, close_text, [dialog] { dialog->close(); }, close_style());
    close->setObjectName(QStringLiteral("dialog_close"));
    row->addWidget(close);
    return row;
}

QPushButton* link_button(QWidget* parent, const QString& text, const QColor& fg, const char* address)
{
    base::ButtonStyle style;
    style.bg = Colors::PANEL;
    style.fg = fg;
    style.active_bg = Colors::PANEL;
    style.active_fg = Colors::TEXT;
    style.padx = 2;
    style.pady = 1;
    QPushButton* link = base::button(
        parent, text, [parent, address] { dialogs::open_external(parent, QUrl(QString::fromUtf8(address))); }, style);
    link->setFont(Fonts::SMALL());
    return link;
}

} // namespace

std::optional<UpdateForm> update_form(const updater::UpdateInfo& info, bool silent)
{
    // An error in a non-silent check gives the error form even if an update was reported. A silent
    // check ignores the error: with no update it gives no dialog (nullopt), and with an update it
    // gives new_version.
    if (!info.error.empty() && !silent)
        return UpdateForm::error;
    if (!info.available)
        return silent ? std::nullopt : std::optional(UpdateForm::up_to_date);
    return UpdateForm::new_version;
}

UpdateDialog::UpdateDialog(QWidget* parent, const updater::UpdateInfo& info, UpdateForm form)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("update_dialog"));
    init_dialog(this, base::tr_key("update.dialog_title"));
    // Fixed size: long notes are cut to it in _build_body rather than growing the dialog.
    setFixedSize(WIDTH, HEIGHT);

    // The defaults are the up-to-date form. Error and new_version change the symbol and title;
    // only error also changes the header colour.
    QColor colour = Colors::CARD;
    QString symbol = QStringLiteral("✓");
    QString title = base::tr_key("update.up_to_date_title");
    if (form == UpdateForm::error) {
        colour = Colors::ACCENT;
        symbol = QStringLiteral("✕");
        title = base::tr_key("update.error_title");
    } else if (form == UpdateForm::new_version) {
        symbol = QStringLiteral("⬆");
        title = base::tr_key("update.new_version_title");
    }
    QHBoxLayout* header = header_strip(this, colour, 56);
    // The dialog has a fixed width: a longer title ends in "…" and shows whole in its tooltip.
    QLabel* heading = base::elided_label(
        header->parentWidget(), symbol + QStringLiteral("  ") + title, Fonts::H1(), Colors::WHITE, colour);
    heading->setObjectName(QStringLiteral("dialog_title"));
    heading->setContentsMargins(16, 14, 16, 14);
    header->addWidget(heading, 1);

    // Added before the bar, so it sits between header and bottom bar and takes the stretch.
    QWidget* body = _build_body(info, form);
    // The body shows what the server sent: notes, versions and dates are text, never markup.
    for (QLabel* shown : body->findChildren<QLabel*>())
        shown->setTextFormat(Qt::PlainText);
    column_of(this)->addWidget(body, 1);

    QHBoxLayout* buttons = bottom_bar(this, base::tr_key("about.close"));
    if (form == UpdateForm::new_version) {
        base::ButtonStyle style;
        style.bg = Colors::GREEN;
        style.fg = Colors::BG;
        style.padx = 16;
        style.pady = 8;
        QPushButton* download = base::button(
            buttons->parentWidget(), base::tr_key("update.download_btn"),
            [this, address = info.download_url] {
                // If the dialog is destroyed during open_external, the QPointer becomes null and
                // close() is not called on it.
                const QPointer<UpdateDialog> self(this);
                dialogs::open_external(this, QUrl(qs(address)));
                if (self)
                    close();
            },
            style);
        download->setObjectName(QStringLiteral("update_download"));
        download->setFont(Fonts::BOLD());
        // Nothing to open without an address.
        download->setEnabled(!info.download_url.empty());
        // Index 1 is after the stretch and before the close button, so the download button sits
        // just left of close.
        buttons->insertWidget(1, download);
    }
}

QWidget* UpdateDialog::_build_body(const updater::UpdateInfo& info, UpdateForm form)
{
    QFrame* body = base::bg_frame(this);
    body->setObjectName(QStringLiteral("update_body"));
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(24, 20, 24, 20);
    column->setSpacing(0);

    if (form == UpdateForm::error) {
        column->addWidget(wrapped(body, base::tr_key("update.error_text", { { "err", info.error } }), Fonts::SMALL(),
            Colors::TEXT, UPDATE_WRAP));
    } else if (form == UpdateForm::up_to_date) {
        column->addWidget(wrapped(body, base::tr_key("update.up_to_date_text", { { "version", info.current_version } }),
            Fonts::NORMAL(), Colors::TEXT, UPDATE_WRAP));
        column->addSpacing(8);
        column->addWidget(
            base::label(body, QStringLiteral("✓  %1 %2").arg(QString::fromUtf8(APP_NAME), qs(info.current_version)),
                Fonts::BOLD(), Colors::GREEN));
    } else {
        // All row names share one fixed width so the values line up.
        const int label_width = QFontMetrics(Fonts::SMALL()).averageCharWidth() * ROW_LABEL_CHARS;
        const auto add_row = [&](const char* key, const std::string& value, const QFont& font, const QColor& fg) {
            auto* row = new QHBoxLayout;
            row->setContentsMargins(0, 3, 0, 3);
            row->setSpacing(0);
            QLabel* name = base::label(body, base::tr_key(key) + QStringLiteral(":"), Fonts::SMALL(), Colors::TEXT_DIM);
            name->setFixedWidth(label_width);
            row->addWidget(name);
            row->addWidget(base::label(body, qs(value), font, fg), 1);
            column->addLayout(row);
        };
        add_row("update.label_current", info.current_version, Fonts::BOLD(), Colors::TEXT_DIM);
        add_row("update.label_new", info.latest_version, Fonts::BOLD(), Colors::GREEN);
        // A missing date or missing notes leave their rows out; the current and new version rows
        // are always shown.
        if (!info.release_date.empty())
            add_row("update.label_date", info.release_date, Fonts::SMALL(), Colors::TEXT);
        if (!info.release_notes.empty()) {
            column->addSpacing(10);
            QFrame* rule = base::separator(body, Colors::CARD);
            rule->setObjectName(QStringLiteral("update_rule"));
            column->addWidget(rule);
            column->addSpacing(10);
            QLabel* notes
                = wrapped(body, notes_start(info.release_notes), Fonts::SMALL(), Colors::TEXT_DIM, UPDATE_WRAP);
            notes->setObjectName(QStringLiteral("update_notes"));
            // The dialog keeps its size: long notes are cut off at the bottom.
            notes->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Ignored);
            column->addWidget(notes, 1);
            // Returns before the trailing stretch. The notes label has stretch 1 and an Ignored
            // vertical policy, so it takes whatever height is left and is clipped rather than
            // enlarging the dialog.
            return body;
        }
    }
    // Pushes the short bodies of the other forms to the top of the fixed-size dialog.
    column->addStretch(1);
    return body;
}

AboutDialog::AboutDialog(QWidget* parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("about_dialog"));
    init_dialog(this, base::tr_key("about.title"));
    // Only the width is fixed here; the height is set last, once all content has been added.
    setFixedWidth(WIDTH);

    QHBoxLayout* header = header_strip(this, Colors::CARD, 56);
    QLabel* name
        = base::label(header->parentWidget(), QString::fromUtf8(APP_NAME), Fonts::H1(), Colors::TEXT, Colors::CARD);
    name->setContentsMargins(16, 14, 16, 14);
    header->addWidget(name);
    QLabel* version = base::label(header->parentWidget(), QStringLiteral("v") + QString::fromUtf8(APP_VERSION),
        Fonts::NORMAL(), Colors::ACCENT2, Colors::CARD);
    version->setContentsMargins(0, 14, 0, 14);
    header->addWidget(version);
    header->addStretch(1);

    QFrame* body = base::bg_frame(this);
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(24, 16, 24, 16);
    column->setSpacing(0);
    column->addWidget(wrapped(body, base::tr_key("about.desc"), Fonts::SMALL(), Colors::TEXT, ABOUT_WRAP));
    column->addSpacing(14);
    column->addWidget(base::label(body, base::tr_key("about.features_title"), Fonts::BOLD(), Colors::ACCENT2));
    column->addSpacing(6);
    for (const QString& feature : base::tr_key("about.features").split(QLatin1Char('\n'))) {
        QLabel* line = wrapped(body, feature, Fonts::SMALL(), Colors::TEXT, ABOUT_WRAP);
        line->setObjectName(QStringLiteral("about_feature"));
        line->setContentsMargins(0, 1, 0, 1);
        column->addWidget(line);
    }
    column->addStretch(1);
    column_of(this)->addWidget(body, 1);

    QHBoxLayout* bar = bottom_bar(this, base::tr_key("about.close"));
    QWidget* holder = bar->parentWidget();
    QPushButton* maker = link_button(holder, QStringLiteral("Quindle"), Colors::TEXT_DIM, APP_WEBSITE);
    maker->setObjectName(QStringLiteral("about_website"));
    QLabel* bar_rule = base::label(holder, QStringLiteral("|"), Fonts::SMALL(), Colors::TEXT_DIM, Colors::PANEL);
    bar_rule->setContentsMargins(4, 0, 4, 0);
    QPushButton* product = link_button(holder, QStringLiteral("Velloran"), Colors::ACCENT2, APP_PRODUCT_URL);
    product->setObjectName(QStringLiteral("about_product"));
    // Replaces bottom_bar's left margin of 0 with 12 so the links do not touch the edge.
    bar->setContentsMargins(12, 8, 12, 8);
    // Inserted at 0 to 2, before the stretch, so the two links and the separator sit at the left
    // while close stays at the right.
    bar->insertWidget(0, maker);
    bar->insertWidget(1, bar_rule);
    bar->insertWidget(2, product);
    // Spacing 0 keeps the links and the "|" together; the label's own 4-pixel margins space them.
    bar->setSpacing(0);
    // Longer translations make the dialog taller instead of cutting lines off.
    setFixedHeight(std::max(HEIGHT, layout()->totalHeightForWidth(WIDTH)));
}

GuideDialog::GuideDialog(QWidget* parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("guide_dialog"));
    init_dialog(this, base::tr_key("guide.title"));
    // resize, not a fixed size: the guide can be resized and scrolls its cards.
    resize(WIDTH, HEIGHT);

    QHBoxLayout* header = header_strip(this, Colors::CARD, 52);
    QLabel* title
        = base::label(header->parentWidget(), base::tr_key("guide.title"), Fonts::H1(), Colors::TEXT, Colors::CARD);
    title->setContentsMargins(16, 12, 16, 12);
    header->addWidget(title);
    header->addStretch(1);

    auto* scroll = new ScrollableFrame(this, Colors::BG);
    scroll->setObjectName(QStringLiteral("guide_scroll"));
    auto* cards = new QVBoxLayout(scroll->inner());
    cards->setContentsMargins(16, 0, 16, 16);
    cards->setSpacing(0);
    // One card per step from 1 to STEPS, each reading two translation keys; for n = 2 these are
    // guide.s2_title and guide.s2_body.
    for (int n = 1; n <= STEPS; ++n) {
        cards->addSpacing(8);
        QFrame* card = base::card_frame(scroll->inner());
        card->setObjectName(QStringLiteral("guide_card"));
        auto* inside = new QVBoxLayout(card);
        inside->setContentsMargins(16, 12, 16, 12);
        inside->setSpacing(8);
        auto* first = new QHBoxLayout;
        first->setSpacing(0);
        QLabel* badge = base::label(card, QString::number(n), Fonts::BOLD(), Colors::WHITE, Colors::ACCENT);
        badge->setAlignment(Qt::AlignCenter);
        // Room for three average bold characters plus 4 pixels on either side, so numbers of up to
        // three digits fit.
        badge->setFixedWidth(QFontMetrics(Fonts::BOLD()).averageCharWidth() * 3 + 2 * 4);
        badge->setContentsMargins(0, 2, 0, 2);
        first->addWidget(badge);
        const std::string step = "guide.s" + std::to_string(n);
        QLabel* heading = base::label(
            card, QStringLiteral("  ") + base::tr_key(step + "_title"), Fonts::BOLD(), Colors::ACCENT2, Colors::CARD);
        first->addWidget(heading, 1);
        inside->addLayout(first);
        QLabel* text = base::wrap_label(card, base::tr_key(step + "_body"), Fonts::SMALL(), Colors::TEXT, Colors::CARD);
        text->setObjectName(QStringLiteral("guide_body"));
        text->setMaximumWidth(GUIDE_WRAP);
        text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        inside->addWidget(text);
        cards->addWidget(card);
    }
    column_of(this)->addWidget(scroll, 1);
    // Added after the scroll area, so the bar stays at the bottom; its returned row is not needed.
    bottom_bar(this, base::tr_key("guide.close"));
}

} // namespace velloran
