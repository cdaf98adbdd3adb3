// Opening the browse window on the newest item of a chain of ten ZIP items over a project of many files,
// and a search for the versions of a file name, with a 1 ms heartbeat timer on the interface thread: the
// longest gap between two beats is the longest time the window could not answer.
//   QT_QPA_PLATFORM=offscreen browse_open_bench [files, default 20000] [rounds, default 3]
#include "bench_timing.h"
#include "core/files/backup_engine.h"
#include "core/files/restore_engine.h"
#include "core/i18n/i18n.h"
#include "ui_heartbeat.h"
#include "widgets/base.h"
#include "widgets/browser/browse_dialog.h"
#include "widgets/browser/browse_model.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <unistd.h>

using namespace velloran;
namespace fs = std::filesystem;

namespace {

void write(const fs::path& file, const std::string& text)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

} // namespace

int main(int argc, char** argv)
{
    const int files = argc > 1 ? std::atoi(argv[1]) : 20000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const fs::path root = fs::temp_directory_path() / ("velloran-browse-bench-" + std::to_string(::getpid()));
    ::setenv("APPDATA", (root / "data").c_str(), 1);

    QApplication app(argc, argv);
    base::apply_theme(app);
    i18n::load("en");

    // 200 files a folder; ten runs, each after changing 50 files.
    const fs::path project = root / "project";
    const fs::path target = root / "target";
    for (int i = 0; i < files; ++i)
        write(project / ("dir" + std::to_string(i / 200)) / ("file" + std::to_string(i) + ".c"),
            "int f" + std::to_string(i) + "(void) { return " + std::to_string(i) + "; }\n");
    const std::time_t start = std::time(nullptr) - 10 * 3600;
    for (int run = 0; run < 10; ++run) {
        for (int i = 0; run > 0 && i < 50; ++i)
            write(project / ("dir" + std::to_string(i)) / ("file" + std::to_string(i * 200) + ".c"),
                "changed in run " + std::to_string(run) + "\n");
        const auto made = backup_engine::run(
            { project.string() }, target.string(), "incremental", true, 1, 0, {}, {}, {}, start + run * 3600);
        if (made.ok != 1) {
            std::fprintf(stderr, "backup run %d failed\n", run);
            return 1;
        }
    }
    const auto chain = restore_engine::project_items(target, "project");
    std::uintmax_t bytes = 0;
    for (const fs::path& item : chain)
        bytes += fs::file_size(item);

    QWidget window;
    window.resize(1100, 700);
    window.show();
    // For comparison the same reads run on the interface thread, as they would without the workers.
    const BrowseDialog::WorkerStart inline_start = [](std::function<void()> job) { job(); };
    std::vector<bench::Figures> opened, searched, opened_inline, searched_inline;
    for (int round = 0; round < rounds; ++round) {
        for (const bool on_worker : { true, false }) {
            BrowseDialog* dialog = nullptr;
            (on_worker ? opened : opened_inline)
                .push_back(bench::measure(
                    [&] {
                        dialog = new BrowseDialog(
                            &window, target, chain, {}, [](auto&&...) {},
                            on_worker ? BrowseDialog::WorkerStart() : inline_start);
                        dialog->show();
                    },
                    [&] { return dialog && dialog->tree_model()->rowCount() > 0; }));
            // Every tenth file of the project matches, in every item that holds it.
            (on_worker ? searched : searched_inline)
                .push_back(bench::measure([&] { dialog->_search(QStringLiteral("0.c")); },
                    [&] { return dialog->versions_model()->rowCount() > 0; }));
            delete dialog;
        }
    }
    std::printf("%d files, a chain of %zu ZIP items (%.1f MB), offscreen\n", files, chain.size(), bytes / 1e6);
    bench::report("open the newest item (tree as of its run):", opened);
    bench::report("  the same read on the interface thread:", opened_inline);
    bench::report("search the versions of \"0.c\" in every item:", searched);
    bench::report("  the same search on the interface thread:", searched_inline);

    fs::remove_all(root);
    return 0;
}
