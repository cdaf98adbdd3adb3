/*
 * Lists the files a restore of NAME would bring back, optionally only those under PATH. Parts of
 * the chain that only the remote has are fetched first. file_list::tree_of then merges the chain
 * into one tree, printed as rows of kind letter, size, time and path, with each folder's row
 * printed once, before its first file.
 */
#include "cli/cli_common.h"
#include "cli/commands.h"
#include "core/common/text_util.h"
#include "core/files/file_list.h"
#include "core/log/logger.h"

#include <cstdio>
#include <iostream>
#include <set>

namespace velloran::cli {

namespace {

void print_row(char kind, const std::string& size, const std::string& time, const std::string& path)
{
    // The size is right-aligned in 12 columns and the time is padded to 19, so the paths line up.
    std::printf("%c %12s  %-19s  %s\n", kind, size.c_str(), time.c_str(), text::one_line(path).c_str());
}

} // namespace

int ls_command(const std::vector<std::string>& args)
{
    const ParsedArgs parsed = parse_args(args, { { "--target", true } });
    const auto target = parsed.value("--target");
    if (!target)
        throw UsageError("--target is required");
    if (parsed.positionals.empty() || parsed.positionals.size() > 2)
        throw UsageError("give one backup item NAME and at most one PATH");
    const std::string& name = parsed.positionals.front();
    const std::string path = parsed.positionals.size() == 2 ? project_path(parsed.positionals[1]) : "";
    // The file lists of parts that only the remote has are read once those parts are back.
    if (const auto status = make_chain_local(*target, name, install_cancel_signals()))
        return *status;
    file_list::Tree tree;
    try {
        tree = file_list::tree_of(find_chain(*target, name));
    } catch (const CommandFailure&) {
        throw;
    } catch (const std::exception& e) {
        // Any other failure while reading the file lists becomes a CommandFailure with status 1,
        // the same status as a missing item.
        throw CommandFailure(e.what(), 1);
    }
    if (!tree.listed)
        std::cerr << name << " has no file list (made by an older version): this is every file of its chain, "
                  << "files deleted in between included\n";
    std::set<std::string> folders;
    bool found = false;
    for (const auto& [rel, entry] : tree.files) {
        if (!file_list::within(rel, path))
            continue;
        found = true;
        // For "a/b/c.txt" the prefixes "a" and "a/b" are tried. insert returns false for a folder
        // already seen, so each folder prints once, with a trailing slash, and only when it lies
        // within PATH.
        for (auto slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1))
            if (folders.insert(rel.substr(0, slash)).second && file_list::within(rel.substr(0, slash), path))
                print_row('d', "-", "-", rel.substr(0, slash + 1));
        print_row('f', std::to_string(entry.size), logger::format_timestamp(entry.mtime), rel);
    }
    // An empty PATH lists everything, so only a PATH that matches nothing is an error.
    if (!found && !path.empty())
        throw CommandFailure(path + " is not in " + name, 1);
    return 0;
}

} // namespace velloran::cli
