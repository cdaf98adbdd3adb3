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
    const std::string path = project_path(parsed.positionals[1]);
    if (path.empty())
        throw UsageError("PATH must name a file of the project");
    const file_list::Versions versions = file_list::versions(
        find_project_items(*target, project), [&path](const std::string& p) { return p == path; });
    for (const file_list::Version& v : versions.found)
        std::printf("%-40s %12llu  %s\n", v.item.filename().c_str(), static_cast<unsigned long long>(v.entry.size),
            logger::format_timestamp(v.entry.mtime).c_str());
    for (const auto& [item, err] : versions.failed)
        std::cerr << "velloran-backup versions: " << item.filename().string() << ": " << err << "\n";
    if (versions.found.empty() && versions.failed.empty())
        throw CommandFailure(text::one_line(path) + " is in no backup item of " + project, 1);
    return versions.failed.empty() ? 0 : 1;
}

} // namespace velloran::cli
