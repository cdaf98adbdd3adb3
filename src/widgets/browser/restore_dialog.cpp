/*
 * Builds the modal window that confirms a restore. It lists the chain of backup items with a FULL
 * or INC badge, marks the item that was picked, and asks for a destination as a parent folder plus
 * a folder name. The constructor fills the parent field with the folder that holds the target and
 * the name field with the project name plus "_restore". It then wires both fields to the preview,
 * so every keystroke redraws the joined path. Pressing restore reads that same joined path through
 * _destination and refuses an empty one or a pseudo file system; only then does it store the
 * choice and accept. The free helpers are declared in the header for use outside this dialog too.
 */
#include "widgets/browser/restore_dialog.h"

#include "core/files/restore_engine.h"
#include "platform/system.h"
#include "widgets/base.h"
#include "widgets/dialogs.h"

#include <QDir>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace velloran {

namespace fs = std::filesystem;

namespace {

constexpr int WIDTH = 580;
constexpr int HEIGHT = 500;
constexpr int PREVIEW_WRAP = 520;

QString from_path(const fs::path& path)
{
    // Native separators mean a path typed or chosen on Windows shows backslashes; elsewhere the
    // text is unchanged.
    return QDir::toNativeSeparators(QString::fromStdString(path.string()));
}

} // namespace

fs::path containing_folder(fs::path target)
{
    // A trailing separator leaves an empty filename, so it is dropped first. For example,
    // "/data/backups/" becomes "/data/backups" and the result is "/data". Without this step,
    // parent_path of "/data/backups/" would be "/data/backups" itself, which is the target rather
    // than its parent.
    if (target.filename().empty() && target.has_parent_path())
        target = target.parent_path();
    return target.parent_path();
}

QLineEdit* destination_field(QWidget* parent, const QString& text, const QString& name)
{
    auto* edit = new QLineEdit(text, parent);
    edit->setObjectName(name);
    edit->setFont(Fonts::MONO());
    edit->setFrame(false);
    edit->setStyleSheet(QStringLiteral("QLineEdit { background: %1; color: %2; border: none; padding: 4px 4px; }")
                            .arg(Colors::CARD.name(), Colors::TEXT.name()));
    // The minimum width is 34 digit widths of the monospace font, so an ordinary path stays
    // readable when the layout shrinks.
    edit->setMinimumWidth(QFontMetrics(Fonts::MONO()).horizontalAdvance(QLatin1Char('0')) * 34);
    return edit;
}

QString join_destination(const QString& parent_dir, const QString& folder_name)
{
    // Both parts are trimmed first, so spaces typed around them never reach the path. For example,
    // " /home/u " and " proj_restore " give "/home/u/proj_restore", and "/home/u/" gives the same
    // result without a doubled separator.
    const QString parent = parent_dir.trimmed();
    const QString name = folder_name.trimmed();
    if (parent.isEmpty() || name.isEmpty())
        return {};
    // The platform's native separator matches the native form that from_path gives the parent
    // field.
    const QChar sep = QDir::separator();
    return parent.endsWith(sep) ? parent + name : parent + sep + name;
}

// The dialog is owned by the parent's top-level window rather than by an inner tab, so the
// centring below uses the whole main window; a null parent leaves the dialog without an owner.
RestoreDialog::RestoreDialog(
    QWidget* parent, const QString& archive_name, std::vector<fs::path> chain, const fs::path& target_dir)
    : QDialog(parent ? parent->window() : nullptr)
    , _chain(std::move(chain))
{
    // The title names the project parsed from the archive name; a name that does not parse is
    // shown whole instead.
    const auto info = restore_engine::parse_archive_info(archive_name.toStdString());
    const QString project = info ? QString::fromStdString(info->project) : archive_name;
    const QString title = base::tr_key("restore.title", { { "project", project.toStdString() } });

    setWindowTitle(title);
    setWindowModality(Qt::ApplicationModal);
    setFixedSize(WIDTH, HEIGHT);
    setSizeGripEnabled(false);
    base::set_colors(this, Colors::TEXT, Colors::BG);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(_build_header(title));
    // By default the restore goes beside the target folder rather than into it, in a folder named
    // after the project.
    column->addWidget(_build_body(archive_name, from_path(containing_folder(target_dir)), project + "_restore"), 1);
    column->addWidget(_build_buttons());

    if (QWidget* owner = parentWidget())
        move(base::centered_in(owner->geometry(), WIDTH, HEIGHT).topLeft());
    // Connected only after both fields exist; the direct call below then draws the preview for the
    // default values, which no connected signal reported.
    connect(_parent_field, &QLineEdit::textChanged, this, &RestoreDialog::_update_preview);
    connect(_name_field, &QLineEdit::textChanged, this, &RestoreDialog::_update_preview);
    _update_preview();
}

QWidget* RestoreDialog::_build_header(const QString& title)
{
    QFrame* strip = base::card_frame(this);
    strip->setFixedHeight(52);
    auto* row = new QHBoxLayout(strip);
    row->setContentsMargins(16, 12, 16, 0);
    row->addWidget(base::label(strip, title, Fonts::H1(), Colors::TEXT, Colors::CARD), 0, Qt::AlignTop);
    row->addStretch(1);
    return strip;
}

QWidget* RestoreDialog::_build_body(const QString& archive_name, const QString& parent_dir, const QString& folder_name)
{
    QFrame* body = base::bg_frame(this);
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(20, 14, 20, 14);
    column->setSpacing(0);

    column->addWidget(base::section_title(body, base::tr_key("restore.chain_label")));
    column->addSpacing(4);
    column->addWidget(_build_chain(archive_name), 1);
    column->addSpacing(12);
    column->addWidget(base::separator(body, Colors::CARD));
    column->addSpacing(12);
    column->addWidget(base::section_title(body, base::tr_key("restore.to_label")));
    column->addSpacing(4);

    _parent_field = destination_field(body, parent_dir, QStringLiteral("restore_parent"));
    base::ButtonStyle browse_style;
    browse_style.fg = Colors::ACCENT2;
    browse_style.padx = 8;
    browse_style.pady = 4;
    QPushButton* browse = base::button(
        body, base::tr_key("restore.browse"), [this] { _browse_parent(); }, browse_style);
    browse->setObjectName(QStringLiteral("restore_browse"));
    browse->setFont(Fonts::SMALL());
    column->addWidget(_build_field_row(base::tr_key("restore.parent_label"), _parent_field, browse));
    column->addSpacing(4);

    _name_field = destination_field(body, folder_name, QStringLiteral("restore_name"));
    column->addWidget(_build_field_row(base::tr_key("restore.folder_label"), _name_field, nullptr));
    column->addSpacing(8);

    _preview = base::wrap_label(body, {}, Fonts::SMALL(), Colors::ACCENT2);
    _preview->setObjectName(QStringLiteral("restore_preview"));
    _preview->setFixedWidth(PREVIEW_WRAP);
    _preview->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    column->addWidget(_preview);
    return body;
}

QWidget* RestoreDialog::_build_chain(const QString& archive_name)
{
    // Scrolls when a long run of incrementals does not fit the fixed height.
    auto* box = new ScrollableFrame(this, Colors::PANEL);
    box->setObjectName(QStringLiteral("restore_chain"));
    auto* rows = new QVBoxLayout(box->inner());
    rows->setContentsMargins(10, 6, 10, 6);
    rows->setSpacing(2);
    // One row per chain file, in the order the chain holds them. The badge says INC only when the
    // file name parses as an incremental, so an unparsable name shows as FULL. The arrow marks
    // only the row whose whole file name equals archive_name.
    for (const fs::path& item : _chain) {
        const QString name = QString::fromStdString(item.filename().string());
        const auto info = restore_engine::parse_archive_info(item.filename().string());
        const bool inc = info && info->is_inc;
        const bool picked = name == archive_name;

        auto* row = new QHBoxLayout;
        row->setSpacing(0);
        QLabel* badge = base::label(box->inner(), inc ? QStringLiteral("INC") : QStringLiteral("FULL"),
            Fonts::SMALL_B(), inc ? Colors::TEXT : Colors::BG, inc ? Colors::CARD : Colors::ACCENT2);
        badge->setObjectName(QStringLiteral("chain_badge"));
        badge->setContentsMargins(5, 1, 5, 1);
        // Both badges as wide as the wider one, so the names line up.
        badge->setAlignment(Qt::AlignCenter);
        // "FULL" is measured as the wider of the two badge words; 12 pixels are added to that
        // width.
        badge->setFixedWidth(QFontMetrics(Fonts::SMALL_B()).boundingRect(QStringLiteral("FULL")).width() + 12);
        row->addWidget(badge, 0, Qt::AlignVCenter);
        QLabel* text = base::label(box->inner(), "  " + name + (picked ? QStringLiteral("  ◀") : QString()),
            Fonts::MONO(), picked ? Colors::ACCENT2 : Colors::TEXT, Colors::PANEL);
        text->setObjectName(QStringLiteral("chain_name"));
        row->addWidget(text, 1);
        rows->addLayout(row);
    }
    rows->addStretch(1);
    return box;
}

QWidget* RestoreDialog::_build_field_row(const QString& caption, QLineEdit* edit, QPushButton* extra)
{
    QFrame* holder = base::bg_frame(this);
    auto* row = new QHBoxLayout(holder);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    QLabel* text = base::label(holder, caption, Fonts::SMALL(), Colors::TEXT_DIM);
    // Both captions as wide as the wider one, so the fields line up.
    const QFontMetrics metrics(Fonts::SMALL());
    // The caption width is the largest of twelve digit widths and either translated caption plus
    // 6. Both rows compute the same value, so the two fields start at the same place in any
    // language.
    text->setFixedWidth(std::max({ metrics.horizontalAdvance(QLatin1Char('0')) * 12,
        metrics.horizontalAdvance(base::tr_key("restore.parent_label")) + 6,
        metrics.horizontalAdvance(base::tr_key("restore.folder_label")) + 6 }));
    row->addWidget(text);
    row->addWidget(edit, 1);
    if (extra) {
        row->addSpacing(6);
        row->addWidget(extra);
    }
    return holder;
}

QWidget* restore_button_bar(QWidget* parent, const QString& restore_text, const QString& restore_name,
    std::function<void()> on_restore, const QString& leave_text, const QString& leave_name,
    std::function<void()> on_leave)
{
    QFrame* bar = base::panel_frame(parent);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(12, 8, 12, 8);
    row->setSpacing(6);
    // The leading stretch pushes both buttons to the right end of the bar.
    row->addStretch(1);

    base::ButtonStyle restore_style;
    restore_style.bg = Colors::GREEN;
    restore_style.fg = Colors::BG;
    restore_style.padx = 16;
    restore_style.pady = 8;
    QPushButton* restore = base::button(bar, restore_text, std::move(on_restore), restore_style);
    restore->setObjectName(restore_name);
    restore->setFont(Fonts::BOLD());
    row->addWidget(restore);

    base::ButtonStyle leave_style;
    leave_style.padx = 14;
    leave_style.pady = 8;
    QPushButton* leave = base::button(bar, leave_text, std::move(on_leave), leave_style);
    leave->setObjectName(leave_name);
    row->addWidget(leave);
    return bar;
}

QWidget* RestoreDialog::_build_buttons()
{
    // Cancel only rejects, so result() stays empty.
    return restore_button_bar(this, base::tr_key("restore.btn"), QStringLiteral("restore_confirm"),
        [this] { _on_restore(); }, base::tr_key("restore.cancel"), QStringLiteral("restore_cancel"),
        [this] { reject(); });
}

QString RestoreDialog::_destination() const
{
    return join_destination(_parent_field->text(), _name_field->text());
}

void RestoreDialog::_update_preview()
{
    const QString dest = _destination();
    // The arrow points along the reading direction.
    const QString arrow = layoutDirection() == Qt::RightToLeft ? QStringLiteral("←  ") : QStringLiteral("→  ");
    // An empty destination clears the preview rather than showing a bare arrow.
    _preview->setText(dest.isEmpty() ? QString() : arrow + base::isolate(dest));
}

void RestoreDialog::_browse_parent()
{
    // The folder picker opens at whatever the parent field holds now. An empty answer leaves the
    // field alone; setting a new text emits textChanged, which redraws the preview.
    const QString chosen
        = dialogs::choose_folder(this, base::tr_key("restore.browse_parent_title"), _parent_field->text());
    if (!chosen.isEmpty())
        _parent_field->setText(QDir::toNativeSeparators(chosen));
}

void RestoreDialog::_on_restore()
{
    const QString dest = _destination();
    // Reads the same trimmed join that the preview shows, so what is confirmed is what was
    // previewed.
    if (dest.isEmpty()) {
        dialogs::show_warning(this, base::tr_key("restore.no_dest_title"), base::tr_key("restore.no_dest_text"));
        return;
    }
    // Refuses a destination that system::pseudo_file_system flags, reusing the header's warning
    // texts with the path filled in.
    if (system::pseudo_file_system(dest.toStdString())) {
        dialogs::show_warning(this, base::tr_key("header.system_folder_title"),
            base::tr_key("header.system_folder_text", { { "path", dest.toStdString() } }));
        return;
    }
    // _result is set only here, immediately before accept, so any cancel or refused press leaves
    // result() empty. The choice carries the dialog's own chain.
    _result = RestoreChoice { fs::path(dest.toStdString()), _chain };
    accept();
}

} // namespace velloran
