// The mail browser panes over a large store, as the user meets them: a full load (its worker reads, the
// window waits for the rows), a search keystroke and a row click, each timed until the list has laid out
// and painted its rows. bench/email_select_bench prints what a load costs the interface thread.
//   QT_QPA_PLATFORM=offscreen mail_panes_bench [count, default 10000]
#include "bench_timing.h"
#include "mail_store_generator.h"
#include "widgets/base.h"
#include "widgets/mail/mail_panes.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QListView>
#include <QMouseEvent>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

using namespace velloran;
using bench::Clock;
using bench::median_ms;
using bench::ms_since;

namespace {

// Runs the posted layout and paints the list now, so a figure includes what the user waits for.
void settle(QListView* rows)
{
    QApplication::processEvents();
    rows->viewport()->repaint();
}

void full_load(MailPanes& panes, QListView* rows)
{
    panes._load_backed_emails();
    while (panes.is_loading())
        QApplication::processEvents(QEventLoop::WaitForMoreEvents);
    settle(rows);
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    base::apply_theme(app);
    i18n::load("en");
    const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
    const std::filesystem::path folder
        = std::filesystem::temp_directory_path() / ("velloran-panes-bench-" + std::to_string(::getpid()));
    bench::generate_mail_store(folder, count);

    QWidget window;
    auto* split = new QHBoxLayout(&window);
    auto* middle = new QFrame(&window);
    auto* right = new QFrame(&window);
    split->addWidget(middle);
    split->addWidget(right, 1);
    MailPanes panes(middle, right, [&] { return std::optional(folder); });
    window.resize(1000, 700);
    window.show();
    auto* rows = window.findChild<QListView*>("mail_rows");
    auto* search = window.findChild<QLineEdit*>("mail_search");

    auto start = Clock::now();
    full_load(panes, rows);
    std::printf(
        "full load, first (every file read):   %8.1f ms  (%zu messages)\n", ms_since(start), panes.mail_list().size());
    const double again = median_ms(5, [&] { full_load(panes, rows); });
    std::printf("full load, again:                     %8.1f ms\n", again);

    search->setText(QStringLiteral("rep"));
    settle(rows);
    const QStringList terms { "repo", "rep", "re", "r", "", "repo" };
    int next = 0;
    const double keystroke = median_ms(21, [&] {
        search->setText(terms[next++ % terms.size()]);
        settle(rows);
    });
    std::printf("search keystroke (filter + paint):    %8.1f ms\n", keystroke);

    search->setText({});
    settle(rows);
    const QPoint at = rows->visualRect(rows->model()->index(2, 0)).center();
    const double click = median_ms(21, [&] {
        QMouseEvent press(
            QEvent::MouseButtonPress, at, rows->viewport()->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, {});
        QApplication::sendEvent(rows->viewport(), &press);
        settle(rows);
    });
    std::printf("row click (reader + rebuild + paint): %8.1f ms\n", click);

    std::filesystem::remove_all(folder);
    return 0;
}
