/*
 * Lists every backup item of a project that holds a given file, newest first, with the file's size
 * and modification time from each item's member list. An item that cannot be read is reported on
 * standard error and the listing goes on. The exit status is 1 when any item failed or when none
 * holds the file.
 */
#include "cli/cli_common.h"
#include "cli/commands.h"
#include "core/common/text_util.h"
#include "core/files/file_list.h"
#include "core/log/logger.h"

#include <cstdio>
#include <iostream>

namespace velloran::cli {

int versions_command(const std::vector<std::string>& args)
{
    const ParsedArgs parsed = parse_args(args, { { "--target", true } });
    const auto target = parsed.value("--target");
    if (!target)
        throw UsageError("--target is required");
    if (parsed.positionals.size() != 2)
        throw UsageError("give one PROJECT and one PATH");
    const std::string& project = parsed.positionals[0];
    // Normalised by project_path; an empty result means the PATH names nothing inside the project.
    const std::string path = project_path(parsed.positionals[1]);
    if (path.empty())
        throw UsageError("PATH must name a file of the project");
    const auto items = find_project_items(*target, project);
    bool failed = false;
    int found = 0;
    // Newest first; an item holds a version of the file when the file is one of its own members.
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        const std::string item = it->filename().string();
        try {
            const file_list::FileList members = file_list::members(*it);
            if (const auto member = members.find(path); member != members.end()) {
                // The item name is left-aligned in 40 columns and the size right-aligned in 12,
                // then the time follows. The size is widened to unsigned long long to match %llu.
                std::printf("%-40s %12llu  %s\n", item.c_str(), static_cast<unsigned long long>(member->second.size),
                    logger::format_timestamp(member->second.mtime).c_str());
                ++found;
            }
        } catch (const std::exception& e) {
            std::cerr << "velloran-backup versions: " << item << ": " << e.what() << "\n";
            failed = true;
        }
    }
    if (found == 0 && !failed)
        throw CommandFailure(text::one_line(path) + " is in no backup item of " + project, 1);
    return failed ? 1 : 0;
}

} // namespace velloran::cli
