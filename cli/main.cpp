// velloran-backup: the backup and restore engines from the command line, for headless machines,
// cron jobs and benchmarks. Writes the same activity log as the window.
#include "cli/cli_common.h"
#include "cli/usage.h"

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <malloc.h>

int main(int argc, char** argv)
{
    // libzip allocates and frees large buffers per member; with glibc's default thresholds each of them
    // is mapped and unmapped again, which costs about half of a backup's time.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
    // Without TZ, glibc looks at /etc/localtime again at every conversion of a local time, and libzip
    // converts the date of each member of an archive it opens. A command is short: the zone in use
    // when it starts stays the zone for the whole command.
    setenv("TZ", ":/etc/localtime", 0);

    using namespace velloran::cli;
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        usage::print_help(argc < 2 ? std::cerr : std::cout);
        return argc < 2 ? 2 : 0;
    }
    const usage::Command* command = usage::find(argv[1]);
    if (!command) {
        std::cerr << "velloran-backup: unknown command " << argv[1] << "\n\n";
        usage::print_help(std::cerr);
        return 2;
    }
    const std::vector<std::string> args(argv + 2, argv + argc);
    for (const std::string& a : args)
        if (a == "--help" || a == "-h") {
            usage::print_command_help(*command, std::cout);
            return 0;
        }
    try {
        return command->run(args);
    } catch (const CommandFailure& e) {
        std::cerr << "velloran-backup " << command->name << ": " << e.what() << "\n";
        return e.status;
    } catch (const UsageError& e) {
        std::cerr << "velloran-backup " << command->name << ": " << e.what() << "\nUsage: velloran-backup "
                  << command->synopsis << "\n";
        return 2;
    }
}
