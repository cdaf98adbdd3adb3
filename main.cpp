#include "app/main_window.h"
#include "app/single_instance.h"
#include "widgets/base.h"

#include <QApplication>

#include <chrono>
#include <cstdlib>

#include <malloc.h>

int main(int argc, char** argv)
{
    // Large archive buffers stay on the heap and are not handed back to the system after each file.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);

    using namespace velloran;
    // A restarted instance waits for the one that started it to end instead of handing over to it.
    const bool restarted = std::getenv(single_instance::RESTART_ENV) != nullptr;
    ::unsetenv(single_instance::RESTART_ENV);
    if (!single_instance::acquire(restarted ? std::chrono::seconds(10) : std::chrono::seconds(0))) {
        single_instance::request_show();
        return 0;
    }

    QApplication app(argc, argv);
    // Ties the window to velloran.desktop (its name and icon) on Wayland.
    QGuiApplication::setDesktopFileName(QStringLiteral("velloran"));
    base::apply_theme(app);
    VelloranApp window;
    window.show();
    single_instance::listen(&window, [&window] { window._show_window(); });
    return app.exec();
}
