#pragma once

#include <QImage>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QMenu;
class QSystemTrayIcon;

namespace velloran {

// The tray icon that keeps the program reachable while its window is hidden: open, back up now, quit.
// It lives on the interface thread, so its menu handlers run there as well.
class TrayManager : public QObject
{
    Q_OBJECT

public:
    using Action = std::function<void()>;

    static constexpr int ICON_SIZE = 64;

    // Stores the name and the actions and builds the menu in the current language; no icon exists until start().
    TrayManager(QString app_name, Action on_show, Action on_backup, Action on_quit);
    ~TrayManager() override;

    // Shows the icon with its menu; does nothing when the desktop has no tray.
    void start();
    // Removes the icon, if there is one.
    void stop();
    // A tray notification; nothing while there is no icon. A click on it runs on_click, as long as no
    // later notification has replaced it.
    void notify(const QString& title, const QString& message, Action on_click = {});

    bool active() const { return _icon != nullptr; }
    QMenu* menu() const { return _menu.get(); }

    // The first of velloran_icon.png, velloran_icon_2.png, velloran_icon.ico in folder that can be read,
    // as RGBA scaled smoothly to 64 x 64; a plain square in the program's red when none can.
    static QImage icon_image(const QString& folder);

private:
    QString _name;
    Action _on_show;
    std::unique_ptr<QMenu> _menu;
    std::unique_ptr<QSystemTrayIcon> _icon;
    Action _on_message_click;
};

} // namespace velloran
