// Selecting a mail account with a large store, as the user meets it, with a 1 ms heartbeat timer on the
// interface thread: the longest gap between two beats is the longest time the window could not answer.
// Scenarios: the tab's start-up with the large account first, switching to it from a small account, and
// the full load at the end of a run that stored new messages (the refresh button takes the same path).
//   QT_QPA_PLATFORM=offscreen email_select_bench [count, default 10000] [new, default 3000] [rounds, default 5]
#include "bench_timing.h"
#include "core/i18n/i18n.h"
#include "core/mail/mail_store.h"
#include "core/settings/config.h"
#include "mail_store_generator.h"
#include "widgets/base.h"
#include "widgets/mail/email_tab.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

using namespace velloran;
namespace fs = std::filesystem;

namespace {

struct Figures
{
    double longest_stall_ms = 0; // longest gap between two beats
    double p95_gap_ms = 0;
    double until_listed_ms = 0; // from the action to the rows being listed
};

// Runs `action` from the event loop and beats every millisecond until `listed` holds, then 200 ms more so
// that the layout and paint that follow the rows count too.
Figures measure(const std::function<void()>& action, const std::function<bool()>& listed)
{
    Figures figures;
    std::vector<double> gaps;
    QEventLoop loop;
    QElapsedTimer clock;
    qint64 last_beat = 0;
    qint64 listed_at = -1;
    QTimer beat;
    beat.setTimerType(Qt::PreciseTimer);
    beat.setInterval(1);
    QObject::connect(&beat, &QTimer::timeout, &loop, [&] {
        const qint64 now = clock.nsecsElapsed();
        gaps.push_back((now - last_beat) / 1e6);
        last_beat = now;
        if (listed_at < 0 && listed()) {
            listed_at = now;
            figures.until_listed_ms = now / 1e6;
        }
        if (listed_at >= 0 && now - listed_at > 200'000'000)
            loop.quit();
    });
    clock.start();
    beat.start();
    QTimer::singleShot(0, &loop, action);
    loop.exec();
    std::sort(gaps.begin(), gaps.end());
    figures.longest_stall_ms = gaps.back();
    figures.p95_gap_ms = gaps[gaps.size() * 95 / 100];
    return figures;
}

void report(const char* what, std::vector<Figures> runs)
{
    const auto median = [&](double Figures::*field) {
        std::vector<double> values;
        for (const Figures& f : runs)
            values.push_back(f.*field);
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    std::printf("%-44s longest stall %7.1f ms   p95 gap %5.1f ms   listed after %7.1f ms  (median of %zu)\n", what,
        median(&Figures::longest_stall_ms), median(&Figures::p95_gap_ms), median(&Figures::until_listed_ms),
        runs.size());
}

Settings account(const std::string& user)
{
    return { { "name", user }, { "protocol", "imap" }, { "host", "mail.example.org" }, { "port", 993 },
        { "user", user }, { "password", "" }, { "folder", "INBOX" }, { "backup_enabled", true } };
}

} // namespace

int main(int argc, char** argv)
{
    const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
    const std::size_t fresh = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 3000;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
    const fs::path root = fs::temp_directory_path() / ("velloran-select-bench-" + std::to_string(::getpid()));
    ::setenv("APPDATA", (root / "data").c_str(), 1);

    QApplication app(argc, argv);
    base::apply_theme(app);
    i18n::load("en");

    Settings settings = config::load();
    settings["target"] = (root / "target").string();
    settings["email_accounts"] = { account("large@example.org"), account("small@example.org") };
    const fs::path large = mail_store::account_dir(settings, settings["email_accounts"][0]);
    bench::generate_mail_store(large, count);
    bench::generate_mail_store(mail_store::account_dir(settings, settings["email_accounts"][1]), 20);

    QWidget window;
    window.resize(1100, 700);
    window.show();
    std::unique_ptr<EmailTab> tab;
    const auto title = [&] { return tab->findChild<QLabel*>(QStringLiteral("mail_list_title"))->text(); };
    const auto shows
        = [&](std::size_t n) { return [&, n] { return title().endsWith(QStringLiteral("(%1)").arg(n)); }; };

    std::vector<Figures> start_up, switched, after_run;
    for (int round = 0; round < rounds; ++round) {
        start_up.push_back(measure(
            [&] {
                tab = std::make_unique<EmailTab>(&window, settings);
                tab->resize(1100, 700);
                tab->show();
            },
            [&] { return tab && shows(count)(); }));

        measure([&] { tab->_select_account(1); }, shows(20));
        switched.push_back(measure([&] { tab->_select_account(0); }, shows(count)));

        // New messages arrive as a run stores them; the run's end loads the list again.
        const fs::path incoming = root / "incoming";
        bench::generate_mail_store(incoming, fresh);
        std::vector<fs::path> arrived;
        for (const auto& file : fs::directory_iterator(incoming))
            arrived.push_back(large / ("new_" + file.path().filename().string()));
        for (const fs::path& to : arrived)
            fs::rename(incoming / to.filename().string().substr(4), to);
        auto* refresh = tab->findChild<QPushButton*>(QStringLiteral("mail_refresh"));
        after_run.push_back(measure([&] { refresh->click(); }, shows(count + fresh)));
        tab.reset();
        for (const fs::path& file : arrived)
            fs::remove(file);
    }
    std::printf("%zu messages, %zu new per run, offscreen\n", count, fresh);
    report("start-up with the large account first:", start_up);
    report("select the large account (files cached):", switched);
    report("full load after a run stored new ones:", after_run);

    fs::remove_all(root);
    return 0;
}
