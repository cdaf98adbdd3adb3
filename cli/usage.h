#pragma once

#include <ostream>
#include <string>
#include <vector>

// Everything velloran-backup says about itself: its commands with their options, exit status, files,
// environment and scheduled runs. --help prints it as text; the build renders the same table as the
// manual page and the bash completion (cli/docs_tool.cpp), so the three never disagree.
namespace velloran::cli::usage {

struct Option
{
    const char* name; // "--target"
    const char* value; // "DIR"; empty for a flag
    const char* text;
};

struct Command
{
    const char* name;
    int (*run)(const std::vector<std::string>&);
    const char* synopsis; // the usage line after "velloran-backup "
    const char* text; // one paragraph
    std::vector<Option> options;
    bool folder_operands = false; // the operands are folders (for completion)
};

// A titled list of terms (exit codes, files, variables) with an optional paragraph before it.
struct Section
{
    const char* title;
    const char* text;
    std::vector<std::pair<const char*, const char*>> items;
};

// One line on what the program is (the manual's NAME) and the paragraph that opens --help.
extern const char* const SUMMARY;
extern const char* const DESCRIPTION;

const std::vector<Command>& commands();
const std::vector<Section>& sections();

// The command of that name, or null.
const Command* find(const std::string& name);

// The whole --help text.
void print_help(std::ostream& out);
// One command's usage line, paragraph and options.
void print_command_help(const Command& command, std::ostream& out);

} // namespace velloran::cli::usage
