/*
 * Builds the window header: a title row with program name and version, and a drive bar whose dot,
 * drive text and disk text describe the drive of the backup target folder. refresh_usb reads the
 * target from the shared settings and asks the DriveProbe whether it is connected, what kind of
 * drive it is and how full it is. A missing drive turns the bar orange; a connected one turns it
 * green and colours the disk text by fill level. The change-folder button stores a newly chosen
 * folder in the settings, refreshes the bar, then saves the settings and reports a failed save in
 * an error dialog.
 */
#include "widgets/header.h"

#include "core/common/constants.h"
#include "widgets/base.h"
#include "widgets/dialogs.h"

#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>

namespace velloran {

namespace {

// A missing target entry, or one that is not a string, gives an empty string, which is then passed
// to the probe as it is.
std::string target_of(const Settings& cfg)
{
    const auto it = cfg.find("target");
    return it != cfg.end() && it->is_string() ? it->get<std::string>() : std::string();
}

QWidget* title_row(QWidget* parent)
{
    QFrame* row = base::card_frame(parent);
    row->setFixedHeight(52);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(16, 0, 0, 0);
    line->setSpacing(16);
    line->addWidget(base::label(row, QString::fromUtf8(APP_NAME), Fonts::H1(), Colors::TEXT, Colors::CARD));
    line->addWidget(base::label(
        row, QStringLiteral("v") + QString::fromUtf8(APP_VERSION), Fonts::SMALL(), Colors::TEXT_DIM, Colors::CARD));
    line->addStretch(1);
    return row;
}

} // namespace

Header::Header(QWidget* parent, Settings& cfg, DriveProbe probe)
    : QFrame(parent)
    , _cfg(cfg)
    , _probe(std::move(probe))
{
    base::set_colors(this, Colors::TEXT, Colors::CARD);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(title_row(this));

    QFrame* bar = base::panel_frame(this);
    bar->setFixedHeight(34);
    auto* line = new QHBoxLayout(bar);
    line->setContentsMargins(10, 4, 10, 4);
    line->setSpacing(0);
    // The dot's symbol never changes; refresh_usb only recolours it.
    _dot = base::label(bar, QStringLiteral("●"), Fonts::sans(12), Colors::TEXT_DIM, Colors::PANEL);
    _dot->setObjectName(QStringLiteral("header_dot"));
    line->addWidget(_dot);
    line->addSpacing(4);
    _drive = base::label(bar, {}, Fonts::NORMAL(), Colors::TEXT_DIM, Colors::PANEL);
    _drive->setObjectName(QStringLiteral("header_drive"));
    line->addWidget(_drive);
    line->addSpacing(12);
    _disk = base::label(bar, {}, Fonts::SMALL(), Colors::TEXT_DIM, Colors::PANEL);
    _disk->setObjectName(QStringLiteral("header_disk"));
    line->addWidget(_disk);
    line->addStretch(1);

    base::ButtonStyle change_style;
    change_style.bg = Colors::PANEL;
    change_style.fg = Colors::ACCENT2;
    change_style.pady = 4;
    _change = base::button(
        bar, base::tr_key("header.change_folder"), [this] { _change_folder(); }, change_style);
    _change->setObjectName(QStringLiteral("header_change_folder"));
    line->addWidget(_change);
    column->addWidget(bar);

    // Fills the drive bar once at construction; after that it changes only through refresh_usb.
    refresh_usb();
}

void Header::refresh_usb()
{
    const std::string target = target_of(_cfg);
    const i18n::Arg target_arg("target", target);
    // A missing drive clears the disk text, so figures of the last connected drive do not stay on
    // screen.
    if (!_probe.connected(target)) {
        base::set_colors(_dot, Colors::ORANGE);
        _drive->setText(base::tr_key("header.drive_missing", { target_arg }));
        base::set_colors(_drive, Colors::ORANGE);
        _disk->clear();
        return;
    }

    const std::string kind = _probe.drive_type(target);
    // Any type other than removable or network, including an empty string, is shown as a local
    // drive.
    const char* key = kind == "removable" ? "header.drive_removable"
        : kind == "network"               ? "header.drive_network"
                                          : "header.drive_local";
    base::set_colors(_dot, Colors::GREEN);
    _drive->setText(base::tr_key(key, { target_arg }));
    base::set_colors(_drive, Colors::GREEN);

    // Without figures the disk text keeps what it showed last.
    if (const auto usage = _probe.usage(target)) {
        const double pct = usage->used_percent;
        _disk->setText(base::tr_key("header.disk_info",
            {
                { "free", QString::number(usage->free_gb, 'f', 1).toStdString() },
                { "total", QString::number(usage->total_gb, 'f', 1).toStdString() },
                { "pct", std::to_string(std::lround(pct)) },
            }));
        // Colour thresholds use the unrounded figure: above 85 percent used is accent, above 70 is
        // orange, else dim. So 70.4 shows as 70 but is orange, and exactly 85.0 is still orange.
        base::set_colors(_disk, pct > 85 ? Colors::ACCENT : pct > 70 ? Colors::ORANGE : Colors::TEXT_DIM);
    }
}

void Header::_change_folder()
{
    const QString chosen
        = dialogs::choose_folder(this, base::tr_key("header.select_folder"), QString::fromStdString(target_of(_cfg)));
    // An empty choice leaves the target and the settings unchanged.
    if (chosen.isEmpty())
        return;
    // Stored with native separators, the same form refresh_usb passes to the probe.
    _cfg["target"] = QDir::toNativeSeparators(chosen).toStdString();
    // The bar is refreshed before saving, so it shows the new target even if the save throws; the
    // in-memory settings keep the new value in both cases.
    refresh_usb();
    try {
        config::save(_cfg);
    } catch (const std::exception& e) {
        dialogs::show_error(this, QString::fromUtf8(APP_NAME), QString::fromStdString(e.what()));
    }
}

} // namespace velloran
