// velloran-backup-docs: writes velloran-backup's manual page or its bash completion from the table that
// --help prints, at build time.
//   velloran-backup-docs man FILE | velloran-backup-docs bash-completion FILE
#include "cli/usage.h"
#include "core/common/constants.h"

#include <cctype>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>

using namespace velloran::cli;

namespace {

// Text as roff input: backslashes and hyphens escaped, a leading control character neutralised.
std::string roff(const std::string& text)
{
    // A line starting with '.' or ''' would be read as a roff request; the zero-width \& in front
    // keeps it as text.
    std::string out = (!text.empty() && (text[0] == '.' || text[0] == '\'')) ? "\\&" : "";
    for (char c : text) {
        // \e prints a backslash and \- a real minus sign, so option names such as --target copy
        // correctly from the page.
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
    }
    return out;
}

// A usage line: command words and options bold, placeholders (capitals) italic, brackets plain.
std::string roff_synopsis(const std::string& line)
{
    std::string out;
    std::size_t i = 0;
    while (i < line.size()) {
        // Consumes the longest stretch from i for which belongs holds and moves i past it. Each
        // branch's test accepts the character that chose that branch, so every pass advances.
        const auto run = [&](auto belongs) {
            std::size_t end = i;
            while (end < line.size() && belongs(static_cast<unsigned char>(line[end])))
                ++end;
            const std::string part = line.substr(i, end - i);
            i = end;
            return roff(part);
        };
        const unsigned char c = static_cast<unsigned char>(line[i]);
        // For example, "velloran-backup COMMAND [OPTIONS]" gives bold "velloran-backup", plain "
        // ", italic "COMMAND", plain " [", italic "OPTIONS" and plain "]". Digits and spaces fall
        // into the plain branch.
        if (std::isupper(c))
            out += "\\fI" + run([](unsigned char x) { return std::isupper(x) || x == '_'; }) + "\\fR";
        else if (std::islower(c) || c == '-')
            out += "\\fB" + run([](unsigned char x) { return std::islower(x) || std::isdigit(x) || x == '-'; })
                + "\\fR";
        else
            out += run([](unsigned char x) { return !std::isupper(x) && !std::islower(x) && x != '-'; });
    }
    return out;
}

std::string upper(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

void write_man(std::ostream& out)
{
    // The third .TH field, the date, is left empty.
    out << ".TH VELLORAN\\-BACKUP 1 \"\" \"" << velloran::APP_NAME << ' ' << velloran::APP_VERSION
        << "\" \"User Commands\"\n"
        << ".nh\n"
        << ".SH NAME\nvelloran\\-backup \\- " << roff(usage::SUMMARY) << "\n"
        << ".SH SYNOPSIS\n"
        << roff_synopsis("velloran-backup COMMAND [OPTIONS]") << "\n.br\n"
        << roff_synopsis("velloran-backup [COMMAND] --help") << "\n"
        << ".SH DESCRIPTION\n"
        << roff(usage::DESCRIPTION) << "\n"
        << ".SH COMMANDS\n";
    for (const usage::Command& command : usage::commands()) {
        out << ".TP\n"
            << roff_synopsis(std::string("velloran-backup ") + command.synopsis) << "\n"
            << roff(command.text) << "\n";
        if (command.options.empty())
            continue;
        out << ".RS\n";
        for (const usage::Option& option : command.options) {
            out << ".TP\n\\fB" << roff(option.name) << "\\fR";
            // An empty value text marks a flag, which gets no italic placeholder.
            if (*option.value)
                out << " \\fI" << roff(option.value) << "\\fR";
            out << "\n" << roff(option.text) << "\n";
        }
        out << ".RE\n";
    }
    for (const usage::Section& section : usage::sections()) {
        out << ".SH " << upper(roff(section.title)) << "\n";
        if (*section.text)
            out << roff(section.text) << "\n";
        for (const auto& [term, text] : section.items)
            out << ".TP\n\\fB" << roff(term) << "\\fR\n" << roff(text) << "\n";
    }
    out << ".SH SEE ALSO\n\\fBsystemctl\\fR(1), \\fBsystemd.timer\\fR(5), \\fBcrontab\\fR(5)\n";
}

// The sets are sorted and free of duplicates, so the script lists options alphabetically, and an
// option shared by several commands appears once in the case patterns.
std::string join(const std::set<std::string>& words, const char* separator)
{
    std::string out;
    for (const std::string& w : words)
        out += (out.empty() ? "" : separator) + w;
    return out;
}

// Plain bash (no bash-completion helpers needed): commands, each command's options, folders where a
// value or an operand is a folder.
void write_bash_completion(std::ostream& out)
{
    std::string names;
    std::set<std::string> folder_values, other_values;
    for (const usage::Command& command : usage::commands()) {
        names += std::string(command.name) + ' ';
        for (const usage::Option& option : command.options) {
            const std::string value = option.value;
            // Only the placeholders DIR and DEST complete as folders. Other valued options get no
            // completion for their value, and flags, whose value text is empty, go into neither
            // set.
            if (value == "DIR" || value == "DEST")
                folder_values.insert(option.name);
            else if (!value.empty())
                other_values.insert(option.name);
        }
    }
    out << "# bash completion for velloran-backup, written from its --help table\n"
        << "_velloran_backup()\n{\n"
        << "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]} options= folders=\n"
        << "    COMPREPLY=()\n"
        << "    if ((COMP_CWORD == 1)); then\n"
        << "        COMPREPLY=($(compgen -W '" << names << "--help' -- \"$cur\"))\n"
        << "        return\n    fi\n"
        << "    case ${COMP_WORDS[1]} in\n";
    for (const usage::Command& command : usage::commands()) {
        std::set<std::string> options;
        for (const usage::Option& option : command.options)
            options.insert(option.name);
        // folders=1 marks a command whose operands are folders; the last branch then offers
        // directories for words that are not options.
        out << "        " << command.name << ") options='" << join(options, " ") << "'"
            << (command.folder_operands ? " folders=1" : "") << " ;;\n";
    }
    out << "    esac\n"
        << "    case $prev in\n"
        << "        " << join(folder_values, "|") << ")\n"
        << "            compopt -o filenames 2>/dev/null\n"
        << "            mapfile -t COMPREPLY < <(compgen -d -- \"$cur\")\n"
        << "            return ;;\n"
        << "        " << join(other_values, "|") << ")\n"
        << "            return ;;\n"
        << "    esac\n"
        << "    if [[ $cur == -* ]]; then\n"
        << "        COMPREPLY=($(compgen -W \"$options --help\" -- \"$cur\"))\n"
        << "    elif [[ $folders ]]; then\n"
        << "        compopt -o filenames 2>/dev/null\n"
        << "        mapfile -t COMPREPLY < <(compgen -d -- \"$cur\")\n"
        << "    fi\n"
        << "}\n"
        << "complete -F _velloran_backup velloran-backup\n";
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3 || (std::strcmp(argv[1], "man") != 0 && std::strcmp(argv[1], "bash-completion") != 0)) {
        std::cerr << "usage: velloran-backup-docs man|bash-completion FILE\n";
        return 2;
    }
    // Binary mode keeps the "\n" line ends as written, and trunc replaces any earlier file.
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    if (std::strcmp(argv[1], "man") == 0)
        write_man(out);
    else
        write_bash_completion(out);
    // Closing before the check makes a failed final flush show in the stream state; a file that
    // could not be opened also fails the check.
    out.close();
    if (!out) {
        std::cerr << "velloran-backup-docs: cannot write " << argv[2] << "\n";
        return 1;
    }
    return 0;
}
