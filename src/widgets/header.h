#pragma once

#include "core/settings/config.h"
#include "platform/system.h"

#include <QFrame>

#include <functional>
#include <optional>
#include <string>

class QLabel;
class QPushButton;

namespace velloran {

// The drive queries behind the drive bar; the system's by default, replaceable in tests.
struct DriveProbe
{
    std::function<bool(const std::string&)> connected = system::usb_connected;
    std::function<std::string(const std::string&)> drive_type = system::get_drive_type;
    std::function<std::optional<system::DiskInfo>(const std::string&)> usage = system::disk_info;
};

// Program name and version, and below them the state of the backup target's drive with a button
// that chooses another target folder.
class Header : public QFrame
{
    Q_OBJECT

public:
    // cfg is the settings record shared with the window and the tabs; it must outlive the header.
    Header(QWidget* parent, Settings& cfg, DriveProbe probe = {});

    // Re-reads target and updates the drive bar.
    void refresh_usb();

private:
    void _change_folder();

    Settings& _cfg;
    DriveProbe _probe;
    QLabel* _dot;
    QLabel* _drive;
    QLabel* _disk;
    QPushButton* _change;
};

} // namespace velloran
