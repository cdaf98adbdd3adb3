// The update dialog with the longest notes a manifest can carry, as the interface thread meets it:
// built, laid out and painted.
//   QT_QPA_PLATFORM=offscreen update_dialog_bench [notes bytes, default 1 MiB]
#include "app/info_dialogs.h"
#include "bench_timing.h"
#include "core/i18n/i18n.h"
#include "widgets/base.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/resource.h>

using namespace velloran;

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    base::apply_theme(app);
    i18n::load("en");
    const std::size_t size = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : std::size_t(1) << 20;

    updater::UpdateInfo info;
    info.available = true;
    info.current_version = "1.5.0";
    info.latest_version = "1.6.0";
    info.release_date = "2026-05-13";
    for (int line = 1; info.release_notes.size() < size; ++line)
        info.release_notes += "Note " + std::to_string(line) + ": faster backups and a calmer mail reader.\n";
    info.release_notes.resize(size);

    const double shown = bench::median_ms(5, [&] {
        UpdateDialog dialog(nullptr, info, UpdateForm::new_version);
        dialog.show();
        QApplication::processEvents();
        dialog.repaint();
    });
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    std::printf(
        "update dialog with %zu bytes of notes: %8.1f ms  (peak RSS %ld MB)\n", size, shown, usage.ru_maxrss / 1024);
    return 0;
}
