/*
 * Keeps the tray menu built once at construction, while the icon exists only between start() and
 * stop(). notify() shows a message on the icon and remembers what a click on it should run. The
 * icon image comes from the first readable file in the resource folder, or is a plain coloured
 * square.
 */
#include "app/tray_manager.h"

#include "core/common/constants.h"
#include "widgets/base.h"

#include <QIcon>
#include <QImageReader>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>

namespace velloran {

namespace {

const QColor FALLBACK_COLOUR { 229, 57, 87 };

// The largest image of the file (an ICO holds several sizes); a null image when none can be read.
QImage largest_image(const QString& path)
{
    QImageReader reader(path);
    QImage best;
    // Do-while so a single-image file is still read; a failed read gives a null image of area 0,
    // which never replaces the best so far.
    do {
        const QImage image = reader.read();
        // Compared by area: an ICO with 16x16, 32x32 and 256x256 images yields the 256x256 one
        // (65536 pixels).
        if (image.width() * image.height() > best.width() * best.height())
            best = image;
    } while (reader.jumpToNextImage());
    return best;
}

} // namespace

TrayManager::TrayManager(QString app_name, Action on_show, Action on_backup, Action on_quit)
    : _name(std::move(app_name))
    , _on_show(std::move(on_show))
    , _menu(std::make_unique<QMenu>())
{
    _menu->setStyleSheet(QStringLiteral("QMenu { background: %1; color: %2; border: 1px solid %3; }"
                                        "QMenu::item { padding: 5px 24px; }"
                                        "QMenu::item:default { font-weight: bold; }"
                                        "QMenu::item:selected { background: %4; color: %5; }"
                                        "QMenu::separator { height: 1px; background: %3; margin: 3px 0; }")
                             .arg(Colors::PANEL.name(), Colors::TEXT.name(), Colors::CARD.name(), Colors::ACCENT.name(),
                                 Colors::WHITE.name()));
    _menu->setFont(Fonts::NORMAL());
    QAction* open = _menu->addAction(base::tr_key("tray.open"), this, [this] { _on_show(); });
    _menu->setDefaultAction(open);
    _menu->addAction(base::tr_key("tray.backup_now"), this, [on_backup = std::move(on_backup)] { on_backup(); });
    _menu->addSeparator();
    // Removes the icon before quitting, so no icon is left behind.
    _menu->addAction(base::tr_key("tray.quit"), this, [this, on_quit = std::move(on_quit)] {
        stop();
        on_quit();
    });
}

TrayManager::~TrayManager() = default;

void TrayManager::start()
{
    // A second start keeps the existing icon; with no tray, _icon stays null and notify() does
    // nothing.
    if (_icon || !QSystemTrayIcon::isSystemTrayAvailable())
        return;
    _icon = std::make_unique<QSystemTrayIcon>(
        QIcon(QPixmap::fromImage(icon_image(QString::fromStdString(resource_dir().string())))));
    _icon->setToolTip(_name);
    _icon->setContextMenu(_menu.get());
    connect(_icon.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Only a single click or double click opens the window; other activation reasons are
        // ignored.
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
            _on_show();
    });
    connect(_icon.get(), &QSystemTrayIcon::messageClicked, this, [this] {
        if (_on_message_click)
            _on_message_click();
    });
    _icon->show();
}

void TrayManager::stop()
{
    if (!_icon)
        return;
    _icon->hide();
    // Deleted later: stop() can run inside a handler of the icon's own menu.
    _icon.release()->deleteLater();
}

void TrayManager::notify(const QString& title, const QString& message, Action on_click)
{
    if (!_icon)
        return;
    // Each message replaces the click action, so clicking an older message runs the newest one.
    _on_message_click = std::move(on_click);
    _icon->showMessage(title, message, QSystemTrayIcon::Information);
}

QImage TrayManager::icon_image(const QString& folder)
{
    // Tried in order; the first file that yields an image is scaled to ICON_SIZE square, ignoring
    // aspect ratio.
    for (const char* name : { "velloran_icon.png", "velloran_icon_2.png", "velloran_icon.ico" }) {
        const QImage image = largest_image(folder + QLatin1Char('/') + QLatin1String(name));
        if (!image.isNull())
            return image.convertToFormat(QImage::Format_RGBA8888)
                .scaled(ICON_SIZE, ICON_SIZE, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    // No file was readable: a plain square in FALLBACK_COLOUR.
    QImage square(ICON_SIZE, ICON_SIZE, QImage::Format_RGBA8888);
    square.fill(FALLBACK_COLOUR);
    return square;
}

} // namespace velloran
