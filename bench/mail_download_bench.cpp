// One IMAP account downloaded by the mail download engine, as a run of the backup button does.
//   mail_download_bench HOST PORT USER PASSWORD TARGET
// Prints "stored skipped errors seconds"; bench/mail_download_bench.py drives it against a local Dovecot.
#include "core/mail/mail_download.h"

#include <chrono>
#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    using namespace velloran;
    if (argc != 6) {
        std::fprintf(stderr, "usage: mail_download_bench HOST PORT USER PASSWORD TARGET\n");
        return 2;
    }
    const Settings settings { { "target", argv[5] }, { "email_target_subdir", "email_backups" } };
    const Settings account { { "protocol", "imap" }, { "host", argv[1] }, { "port", std::stoi(argv[2]) },
        { "user", argv[3] }, { "password", argv[4] }, { "folder", "INBOX" } };
    const auto start = std::chrono::steady_clock::now();
    const auto sums = mail_download::start(mail_download::RunKind::backup, settings, { account }).wait();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("%ld %ld %ld %.3f\n", sums.stored, sums.skipped, sums.errors, took.count());
    return sums.errors == 0 ? 0 : 1;
}
