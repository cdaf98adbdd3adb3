#include "app/single_instance.h"

#include <QLocalServer>
#include <QLocalSocket>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace velloran::single_instance {

namespace {

// Kept open for the life of the process; the kernel drops the lock when the process ends.
int lock_fd = -1;

// Opens the shared lock file without following links and without blocking on anything that is not a
// regular file. A file made by another user is opened as it is (creating it anew would be refused in
// a sticky /tmp), and a new one is made readable by everyone so that other users can lock it too.
int open_lock_file(const std::filesystem::path& path)
{
    constexpr int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = ::open(path.c_str(), flags);
        if (fd < 0 && errno == ENOENT) {
            fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0644);
            if (fd < 0 && errno == EEXIST)
                continue;
            if (fd >= 0)
                ::fchmod(fd, 0644);
        }
        if (fd < 0)
            return -1;
        struct stat st
        {
        };
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    return -1;
}

} // namespace

std::filesystem::path lock_path()
{
    if (const char* path = std::getenv("VELLORAN_LOCK_FILE"); path && *path)
        return path;
    return "/tmp/velloran-single-instance.lock";
}

QString socket_path()
{
    if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir && dir[0] == '/')
        return QString::fromLocal8Bit(dir) + QStringLiteral("/velloran-show.sock");
    return QStringLiteral("/tmp/velloran-show-%1.sock").arg(::getuid());
}

bool acquire(std::chrono::milliseconds wait)
{
    if (lock_fd >= 0)
        return true;
    const int fd = open_lock_file(lock_path());
    if (fd < 0)
        return true;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            lock_fd = fd;
            return true;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            ::close(fd);
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::close(fd);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void request_show()
{
    // Plain sockets: this runs before the application object exists. The connection is the request.
    const QByteArray path = socket_path().toLocal8Bit();
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    if (path.size() >= static_cast<qsizetype>(sizeof(addr.sun_path)))
        return;
    std::memcpy(addr.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    ::close(fd);
}

void listen(QObject* context, std::function<void()> on_show)
{
    auto* server = new QLocalServer(context);
    server->setSocketOptions(QLocalServer::UserAccessOption);
    const QString path = socket_path();
    // A socket left by an instance that crashed; this process holds the lock, so no one else serves it.
    QLocalServer::removeServer(path);
    if (!server->listen(path)) {
        delete server;
        return;
    }
    QObject::connect(server, &QLocalServer::newConnection, context, [server, on_show = std::move(on_show)] {
        while (QLocalSocket* peer = server->nextPendingConnection()) {
            peer->abort();
            peer->deleteLater();
            on_show();
        }
    });
}

pid_t start_restarted(const std::filesystem::path& program, const std::string& argv0)
{
    const std::string marker = std::string(RESTART_ENV) + "=";
    std::vector<std::string> env_texts;
    for (char** entry = environ; *entry; ++entry)
        if (std::strncmp(*entry, marker.c_str(), marker.size()) != 0)
            env_texts.emplace_back(*entry);
    env_texts.push_back(marker + "1");
    std::vector<char*> env;
    for (std::string& text : env_texts)
        env.push_back(text.data());
    env.push_back(nullptr);
    std::string name = argv0;
    char* argv[] = { name.data(), nullptr };
    // Not through /proc/self/exe: the kernel names a process after the file it executes.
    pid_t pid = -1;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, env.data()) != 0)
        return -1;
    return pid;
}

} // namespace velloran::single_instance
