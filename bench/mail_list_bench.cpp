// The mail browser over a large store: full load, a search keystroke and a row click.
//   mail_list_bench [count, default 10000] [folder, default a temporary folder that is removed]
#include "core/mail/mail_list.h"
#include "core/mail/mail_reader.h"
#include "bench_timing.h"
#include "mail_store_generator.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

using namespace velloran;
using bench::Clock;
using bench::median_ms;
using bench::ms_since;

namespace {

volatile std::size_t sink;

// What a rebuild of the list does: filter, then take every shown row's texts. Returns the rows shown.
std::size_t rebuild(const MailList& list, const std::string& term)
{
    std::size_t chars = 0;
    const auto rows = list.filter(term);
    for (const std::size_t i : rows)
        chars += list.row(i).subject.size() + list.row(i).sender.size() + list.row(i).date.size();
    sink = chars;
    return rows.size();
}

} // namespace

int main(int argc, char** argv)
{
    const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
    const bool own_folder = argc <= 2;
    const std::filesystem::path folder = own_folder
        ? std::filesystem::temp_directory_path() / ("velloran-mail-bench-" + std::to_string(::getpid()))
        : std::filesystem::path(argv[2]);

    auto start = Clock::now();
    bench::generate_mail_store(folder, count);
    std::printf("generated %zu messages in %.0f ms\n", count, ms_since(start));

    MailList list("(no subject)");
    start = Clock::now();
    list.load(folder);
    const double cold = ms_since(start);
    std::printf("full load, first (every file read):     %8.1f ms  (%zu messages)\n", cold, list.size());

    const double warm = median_ms(5, [&] { list.load(folder); });
    std::printf("full load, again (unchanged files kept): %8.1f ms\n", warm);

    std::size_t shown = 0;
    const double keystroke = median_ms(21, [&] { shown = rebuild(list, "repo"); });
    std::printf("search keystroke \"repo\" (%zu shown):    %8.1f ms\n", shown, keystroke);

    const double all = median_ms(21, [&] { shown = rebuild(list, ""); });
    std::printf("rebuild without a term (%zu shown):   %8.1f ms\n", shown, all);

    std::size_t row = 0;
    const double click = median_ms(21, [&] {
        row = (row + 997) % list.size();
        list.select(row);
        const auto view = mail_reader::read_for_reader(list.path(row), "(no subject)", "(no content)");
        rebuild(list, "repo");
        sink = view.body.size();
    });
    std::printf("row click (reader + rebuild):            %8.1f ms\n", click);
    std::printf(
        "(re-reading every file instead, as a list without kept fields does: about %.0f ms per keystroke)\n", cold);
    std::printf(
        "goal: a keystroke re-filters %zu messages in < 50 ms: %s\n", list.size(), keystroke < 50 ? "met" : "NOT met");

    if (own_folder)
        std::filesystem::remove_all(folder);
    return 0;
}
