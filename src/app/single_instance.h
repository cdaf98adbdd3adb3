#pragma once

#include <QString>

#include <chrono>
#include <filesystem>
#include <functional>

class QObject;

// One running Velloran per machine. The guard is an exclusive lock on a lock file shared by all users;
// a second start asks the running instance of its own user to show its window through a per-user local
// socket and ends. Everything here is best effort: a guard that cannot be set up lets the program start.
namespace velloran::single_instance {

// Set in the environment of a process started by a restart: it waits for the lock instead of handing over.
inline constexpr const char* RESTART_ENV = "VELLORAN_RESTARTED";

// $VELLORAN_LOCK_FILE when set (tests, side-by-side runs), else /tmp/velloran-single-instance.lock.
std::filesystem::path lock_path();

// $XDG_RUNTIME_DIR/velloran-show.sock, else /tmp/velloran-show-<uid>.sock.
QString socket_path();

// Takes the lock for the life of the process, trying for up to `wait` while another process holds it.
// False only when another process holds it; any failure to use the lock file counts as the first instance.
bool acquire(std::chrono::milliseconds wait = std::chrono::milliseconds(0));

// Asks the running instance of this user to show its window; no answer is awaited.
void request_show();

// Listens for show requests; on_show runs on the interface thread once per request while context lives.
void listen(QObject* context, std::function<void()> on_show);

} // namespace velloran::single_instance
