// Selecting a mail account with a large store, as the user meets it, with a 1 ms heartbeat timer on the
// interface thread: the longest gap between two beats is the longest time the window could not answer.
// Scenarios: the tab's start-up with the large account first, switching to it from a small account, and
// the full load at the end of a run that stored new messages (the refresh button takes the same path).
//   QT_QPA_PLATFORM=offscreen email_select_bench [count, default 10000] [new, default 3000] [rounds, default 5]
#include "bench_timing.h"
#include "ui_heartbeat.h"
#include "core/i18n/i18n.h"
#include "core/mail/mail_store.h"
#include "core/settings/config.h"
#include "mail_store_generator.h"
#include "widgets/base.h"
#include "widgets/mail/email_tab.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>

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
using bench::Figures;
using bench::measure;
using bench::report;
namespace fs = std::filesystem;

namespace {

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
