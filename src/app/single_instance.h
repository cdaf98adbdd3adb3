#pragma once

#include <QString>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include <sys/types.h>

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

// Starts program anew, without arguments, with argv0 as its name in the argument vector and RESTART_ENV set,
// so that process lists, desktop entries and window classes know it as before. Returns the new process id,
// or -1 when it could not be started.
pid_t start_restarted(const std::filesystem::path& program, const std::string& argv0);

} // namespace velloran::single_instance
