// velloran-backup: the backup and restore engines from the command line, for headless machines,
// cron jobs and benchmarks. Writes the same activity log as the window.
#include "cli/cli_common.h"
#include "cli/commands.h"
#include "core/common/constants.h"

#include <cstring>
#include <iostream>
#include <malloc.h>

namespace {

struct Command
{
    const char* name;
    int (*run)(const std::vector<std::string>&);
    const char* usage;
};

// Add a subcommand here and in commands.h; its code lives in cli/<name>_command.cpp.
const Command COMMANDS[] = {
    { "backup", velloran::cli::backup_command,
        "backup [--target DIR] [--full|--incremental] [--folder] [--level N] [--jobs N] [--keep-days N] "
        "[--exclude PATTERN]... [--] [PROJECT...]\n"
        "    Backs up each PROJECT folder into DIR (ZIP at level N, default 6, or folder copies) and prints\n"
        "    OK:n SKIP:n ERR:n. Exit 1 when a project failed, 2 when the run could not start (a DIR on\n"
        "    a drive that is not plugged in is refused). PROJECT names that begin with \"-\" go after \"--\".\n"
        "    --jobs N: threads that compress and test a ZIP, 1 to 64 (1: one core), 0 or absent: one per core\n"
        "    this process may use.\n"
        "    Without PROJECT, runs the file backup of the settings: target, the ticked projects (all when none\n"
        "    is ticked), strategy, zip_level, zip_jobs, keep_days and exclude_patterns; options given replace\n"
        "    them." },
    { "chain", velloran::cli::chain_command,
        "chain --target DIR NAME\n"
        "    Prints the backup items a restore of NAME applies, oldest first (exit 1 when there are none,\n"
        "    2 when DIR cannot be read)." },
    { "restore", velloran::cli::restore_command,
        "restore --target DIR --to DEST NAME\n"
        "    Restores the chain of NAME into DEST, naming each item on standard error as it is applied\n"
        "    (exit 1 when an item failed or the chain is empty, 2 when DIR cannot be read or DEST cannot be\n"
        "    created)." },
    { "mysql", velloran::cli::mysql_command,
        "mysql [DB...]\n"
        "    Dumps the given MySQL databases, or the ticked ones, as configured; prints OK:n ERR:n\n"
        "    (exit 1 when a database failed, 2 when the run could not start). Names that begin with \"-\"\n"
        "    go after \"--\"." },
    { "sqlserver", velloran::cli::sqlserver_command,
        "sqlserver [DB...]\n"
        "    Backs up the given SQL Server databases, or the ticked ones, as configured; prints OK:n ERR:n\n"
        "    (exit 1 when a database failed, 2 when the run could not start). Names that begin with \"-\"\n"
        "    go after \"--\"." },
    { "mail", velloran::cli::mail_command,
        "mail [--quiet]\n"
        "    Runs the scheduled e-mail backup of the accounts ticked for backup and prints OK:n SKIP:n ERR:n\n"
        "    (exit 1 when a message or an account failed, 2 without accounts or backup target).\n"
        "    Progress goes to standard error unless --quiet is given." },
};

void print_help(std::ostream& out)
{
    out << "Usage: velloran-backup COMMAND [OPTIONS]\n\n"
        << velloran::APP_NAME << ' ' << velloran::APP_VERSION << " from the command line. Commands:\n\n";
    for (const Command& c : COMMANDS)
        out << "  velloran-backup " << c.usage << "\n\n";
    out << "SIGINT or SIGTERM stops a run at its next safe point; the command then exits with 130, whatever\n"
           "it finished before. A second signal ends the program at once.\n";
}

} // namespace

int main(int argc, char** argv)
{
    // libzip allocates and frees large buffers per member; with glibc's default thresholds each of them
    // is mapped and unmapped again, which costs about half of a backup's time.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);

    if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        print_help(argc < 2 ? std::cerr : std::cout);
        return argc < 2 ? 2 : 0;
    }
    for (const Command& c : COMMANDS) {
        if (std::strcmp(argv[1], c.name) != 0)
            continue;
        const std::vector<std::string> args(argv + 2, argv + argc);
        for (const std::string& a : args)
            if (a == "--help" || a == "-h") {
                std::cout << "Usage: velloran-backup " << c.usage << "\n";
                return 0;
            }
        try {
            return c.run(args);
        } catch (const velloran::cli::CommandFailure& e) {
            std::cerr << "velloran-backup " << c.name << ": " << e.what() << "\n";
            return e.status;
        } catch (const velloran::cli::UsageError& e) {
            std::cerr << "velloran-backup " << c.name << ": " << e.what() << "\nUsage: velloran-backup " << c.usage
                      << "\n";
            return 2;
        }
    }
    std::cerr << "velloran-backup: unknown command " << argv[1] << "\n\n";
    print_help(std::cerr);
    return 2;
}
