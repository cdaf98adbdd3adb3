#pragma once

// Run at logon through the XDG autostart entry ~/.config/autostart/velloran.desktop.
namespace velloran::startup {

bool is_enabled();
bool enable();
bool disable();

} // namespace velloran::startup
