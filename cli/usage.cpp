/*
 * Holds the one table of subcommands and help sections and prints it as wrapped --help text.
 * commands() and sections() build static tables on first use, and find() looks a name up in the
 * command table. print_help walks both tables, handing each paragraph to write_wrapped and each
 * option or section item to write_term. words_of keeps bracketed groups together, so a synopsis
 * never breaks inside "[--level N]". Lines are wrapped at WIDTH columns; only a word wider than
 * the room left stays unbroken and runs past it.
 */
#include "cli/usage.h"

#include "cli/commands.h"
#include "core/common/constants.h"

#include <algorithm>

namespace velloran::cli::usage {

const char* const SUMMARY = "run Velloran's backups and restores from the command line";
const char* const DESCRIPTION
    = "velloran-backup runs Velloran's backup and restore engines without the window: for cron jobs, systemd "
      "timers and machines without a display. It reads the settings the window saves and writes the same "
      "activity log.";

// A new subcommand: a row here, its declaration in commands.h, its code in cli/<name>_command.cpp.
// Texts are single paragraphs; print_help wraps them, the manual page lets the formatter fill them.
const std::vector<Command>& commands()
{
    // Built once on the first call and never changed, so the Command pointers find returns stay
    // valid for the rest of the program. Each row holds the name, the function that runs it, the
    // synopsis, the paragraph and the options. Only backup sets the last field, which marks its
    // operands as folders.
    static const std::vector<Command> table = {
        { "backup", backup_command,
            "backup [--target DIR] [--full|--incremental] [--folder] [--level N] [--jobs N] [--keep-days N] "
            "[--exclude PATTERN]... [--] [PROJECT...]",
            "Backs up each PROJECT folder into DIR (ZIP at level N, default 6, or folder copies) and prints "
            "OK:n SKIP:n ERR:n. Exit 1 when a project failed, 2 when the run could not start (a DIR on a drive "
            "that is not plugged in is refused). PROJECT names that begin with \"-\" go after \"--\". Without PROJECT, "
            "runs the file backup of the settings: target, the ticked projects (all when none is ticked), "
            "strategy, zip_level, zip_jobs, keep_days and exclude_patterns; options given replace them. Such a run "
            "runs the "
            "settings' commands before and after it (exit 2 when the one before fails) and sends the alerts "
            "switched on in the settings when a project failed. Progress goes to standard error.",
            {
                { "--target", "DIR", "The backup target folder (without PROJECT: the settings' target)." },
                { "--full", "", "Back up every file of each project." },
                { "--incremental", "",
                    "Back up only the files changed since the project's last backup in DIR; a project without "
                    "one gets a full backup." },
                { "--folder", "", "Write folder copies instead of ZIP archives." },
                { "--level", "N", "ZIP compression level from 0 (stored) to 9." },
                { "--jobs", "N",
                    "Threads that compress and test a ZIP, 1 to 64 (1: one core); 0 (the default without the "
                    "setting zip_jobs): one for each core this process may use." },
                { "--keep-days", "N",
                    "After the run, delete the backup items in DIR older than N days; 0 keeps everything." },
                { "--exclude", "PATTERN",
                    "Leave out files and folders whose name or path matches PATTERN (shell wildcards, letter "
                    "case ignored); may be given more than once." },
            },
            true },
        { "chain", chain_command, "chain --target DIR NAME",
            "Prints the backup items a restore of NAME applies, oldest first (exit 1 when there are none, 2 when "
            "DIR cannot be read).",
            { { "--target", "DIR", "The backup target folder that holds NAME." } } },
        { "restore", restore_command, "restore --target DIR --to DEST [--path PATH] NAME",
            "Restores the project into DEST as it was when NAME was made: the files of NAME's file list, each "
            "from the newest item of its chain that holds it, so files deleted before NAME do not come back. An "
            "item made by an older version has no file list: then the whole chain is applied and a note says so. "
            "Names each item on standard error as it is applied (exit 1 when an item failed, a file was left out, "
            "PATH is not in NAME or the chain is empty, 2 when DIR cannot be read or DEST cannot be created). "
            "Items of the chain that only the offsite remote still has are fetched back into DIR first; one that "
            "cannot be fetched is printed as \"❌ ITEM — REASON\" and nothing is restored (exit 1).",
            {
                { "--target", "DIR", "The backup target folder that holds NAME." },
                { "--to", "DEST", "The folder the project is restored into." },
                { "--path", "PATH",
                    "Restore only PATH, a file or folder relative to the project folder (for example src/app.js)." },
            } },
        { "ls", ls_command, "ls --target DIR NAME [PATH]",
            "Lists the project's files as they were when NAME was made, sorted by path: one line per folder "
            "(\"d\", path ending in \"/\") and per file (\"f\", size in bytes, modification time, path). With "
            "PATH, only that file or folder. Items of the chain that only the offsite remote still has are "
            "fetched back into DIR first, as for restore. Exit 1 when there is no such item, PATH is not in it or "
            "an item cannot be fetched, 2 when DIR cannot be read.",
            { { "--target", "DIR", "The backup target folder that holds NAME." } } },
        { "versions", versions_command, "versions --target DIR PROJECT PATH",
            "Lists every version of the file PATH (relative to the project folder) that the items of PROJECT in "
            "DIR hold, newest first: item name, size in bytes, modification time. Exit 1 when no item holds it "
            "or an item cannot be read, 2 when DIR cannot be read. Reads the items in DIR only: items that only "
            "the offsite remote has are not fetched.",
            { { "--target", "DIR", "The backup target folder." } } },
        { "mysql", mysql_command, "mysql [DB...]",
            "Dumps the given MySQL databases, or the ticked ones, as configured; prints OK:n ERR:n (exit 1 when "
            "a database failed, 2 when the run could not start or the command before it failed). Runs the "
            "settings' commands before and after it and sends the alerts when a database failed. Names that "
            "begin with \"-\" go after \"--\".",
            {} },
        { "sqlserver", sqlserver_command, "sqlserver [DB...]",
            "Backs up the given SQL Server databases, or the ticked ones, as configured; prints OK:n ERR:n (exit "
            "1 when a database failed, 2 when the run could not start or the command before it failed). Runs "
            "the settings' commands before and after it and sends the alerts when a database failed. Names "
            "that begin with \"-\" go after \"--\".",
            {} },
        { "mail", mail_command, "mail [--quiet]",
            "Runs the scheduled e-mail backup of the accounts ticked for backup and prints OK:n SKIP:n ERR:n "
            "(exit 1 when a message or an account failed, 2 without accounts or backup target or when the command "
            "before it failed). Runs the settings' commands before and after it and sends the alerts when an "
            "account failed.",
            { { "--quiet", "", "Print no progress per account on standard error." } } },
        { "offsite", offsite_command, "offsite [--dry-run]",
            "Copies the backup items waiting for their offsite copy to the rclone remote of the settings, then "
            "deletes remote copies the retention no longer keeps; prints OK:n DEL:n ERR:n and names each item on "
            "standard error. Items that fail stay queued for the next run. Exit 1 when an item failed, 2 when "
            "offsite copies are off, not configured, rclone is missing or another send is under way. Remotes and "
            "their secrets live in rclone's own configuration (rclone config; RCLONE_CONFIG names another file).",
            { { "--dry-run", "", "Print what would be sent and deleted; change and log nothing." } } },
        { "alert-test", alert_test_command, "alert-test",
            "Sends a test alert through the e-mail and webhook alerts switched on in the settings and prints "
            "SENT:n FAILED:n (exit 1 when one failed, 2 when none is switched on).",
            {} },
    };
    return table;
}

const std::vector<Section>& sections()
{
    // Printed after the commands by print_help, in this order. A section with an empty paragraph,
    // such as Exit status or Environment, prints only its terms.
    static const std::vector<Section> table = {
        { "Signals",
            "SIGINT or SIGTERM stops a run at its next safe point; the command then exits with 130, whatever it "
            "finished before. A second signal ends the program at once.",
            {} },
        { "Exit status", "",
            {
                { "0", "Everything succeeded." },
                { "1", "An item (project, database, message, account, restored file) failed." },
                { "2",
                    "Bad arguments, or the run could not start: nothing configured, no target, its drive "
                    "not plugged in, not enough free space." },
                { "130", "The run was stopped by SIGINT or SIGTERM." },
            } },
        { "Files",
            "DATA is the data folder: $APPDATA/Velloran when APPDATA is set, else $XDG_DATA_HOME/Velloran "
            "(~/.local/share/Velloran).",
            {
                { "DATA/velloran_config.json",
                    "The settings the window writes: target, projects, databases, mail accounts, schedule." },
                { "DATA/velloran_log.txt", "The activity log, written by the window and velloran-backup alike." },
                { "DATA/velloran_offsite.json", "The items waiting for their offsite copy and those on the remote." },
                { "~/.config/velloran-keys/settings.key",
                    "The key of the stored passwords, bound to this machine and user." },
                { "velloran-backup.service, velloran-backup.timer",
                    "The systemd user units of the package (see Scheduled runs)." },
            } },
        { "Environment", "",
            {
                { "APPDATA", "Puts the data folder in $APPDATA/Velloran." },
                { "XDG_DATA_HOME", "Otherwise the data folder is $XDG_DATA_HOME/Velloran (~/.local/share/Velloran)." },
                { "XDG_CONFIG_HOME", "The key folder is $XDG_CONFIG_HOME/velloran-keys (~/.config/velloran-keys)." },
                { "VELLORAN_KEY_DIR", "Another key folder." },
                { "PATH", "Where mysqldump, sqlcmd and rclone are looked for." },
                { "RCLONE_CONFIG", "The rclone configuration file that holds the offsite remotes." },
                { "SSL_CERT_FILE",
                    "A CA file that mail servers' certificates are checked against instead of the "
                    "system trust store." },
            } },
        { "Scheduled runs",
            "The package installs velloran-backup.service, which runs velloran-backup backup (the file backup "
            "configured in the window), and velloran-backup.timer, which starts it once a day. A run missed "
            "while the computer was off or the user logged out happens at the next start (Persistent=true).",
            {
                { "systemctl --user enable --now velloran-backup.timer", "Turns the daily run on." },
                { "systemctl --user edit velloran-backup.timer",
                    "Another time: [Timer] with OnCalendar= and then, for example, OnCalendar=*-*-* 18:00." },
                { "systemctl --user edit velloran-backup.service",
                    "More kinds in the same run: [Service] with lines such as ExecStart=velloran-backup mysql "
                    "and ExecStart=velloran-backup mail." },
                { "loginctl enable-linger", "Runs the timer also while the user is not logged in." },
                { "journalctl --user -u velloran-backup", "The output of past runs." },
            } },
    };
    return table;
}

const Command* find(const std::string& name)
{
    const auto& table = commands();
    // Exact, case-sensitive match against the table's names, first match wins; "Backup" finds
    // nothing.
    const auto it = std::find_if(table.begin(), table.end(), [&](const Command& c) { return name == c.name; });
    // Null for an unknown name; main then prints the help and exits with 2.
    return it == table.end() ? nullptr : &*it;
}

namespace {

// The full line width in columns that write_wrapped wraps at, counted from column 0 including any
// indent.
constexpr std::size_t WIDTH = 100;

// Words of text; a bracketed group ("[--level N]") stays one word.
std::vector<std::string> words_of(const std::string& text)
{
    std::vector<std::string> words;
    std::string word;
    // Bracket nesting depth; a space splits words only at depth zero or below.
    int depth = 0;
    for (char c : text) {
        // A bool converts to 0 or 1: '[' adds one, ']' takes one away and any other character
        // leaves depth unchanged. For "[--level N] [--jobs N]", the space inside each group is at
        // depth 1 and is kept. The space between them is at depth 0 and splits, giving two words.
        depth += (c == '[') - (c == ']');
        // Runs of spaces give empty words, which are dropped, so double, leading or trailing
        // spaces print as single separators.
        if (c == ' ' && depth <= 0) {
            if (!word.empty())
                words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    // The last word has no space after it to push it.
    if (!word.empty())
        words.push_back(word);
    return words;
}

// text wrapped at WIDTH; the first line continues after `used` columns, the others start at `indent`.
void write_wrapped(std::ostream& out, const std::string& text, std::size_t indent, std::size_t used)
{
    // column counts the characters already on the current output line, starting after whatever the
    // caller printed before.
    std::size_t column = used;
    bool first = true;
    for (const std::string& word : words_of(text)) {
        // The first word is never moved to a new line, even if it does not fit after `used`; later
        // words wrap when the space plus the word would pass WIDTH. Example: at column 95 a
        // 6-letter word needs 95 + 1 + 6 = 102 > 100, so it starts a new line at indent; a
        // 4-letter word reaches exactly 100 and stays.
        if (!first && column + 1 + word.size() > WIDTH) {
            out << '\n' << std::string(indent, ' ');
            column = indent;
        } else if (!first) {
            out << ' ';
            ++column;
        }
        out << word;
        column += word.size();
        first = false;
    }
    // Always ends the line, so an empty text still prints a newline.
    out << '\n';
}

// A term and its text in two columns; a term too long for its column puts the text on the next line.
void write_term(
    std::ostream& out, const std::string& term, const std::string& text, std::size_t indent, std::size_t column)
{
    out << std::string(indent, ' ') << term;
    // At least two spaces must separate the term from its text. With indent 6 and column 26,
    // "--level N" (9 characters) needs 6 + 9 + 2 = 17 ≤ 26 and gets 26 - 6 - 9 = 11 spaces of
    // padding. A 19-character term needs 27, so its text moves to the next line.
    if (indent + term.size() + 2 > column) {
        out << '\n' << std::string(column, ' ');
    } else {
        out << std::string(column - indent - term.size(), ' ');
    }
    // The text starts at `column` and its continuation lines are indented to it, so wrapped text
    // stays in the right-hand column.
    write_wrapped(out, text, column, column);
}

} // namespace

void print_command_help(const Command& command, std::ostream& out)
{
    // This prefix is 18 characters wide, hence used 18; synopsis lines that wrap are indented by
    // 6.
    out << "  velloran-backup ";
    write_wrapped(out, command.synopsis, 6, 18);
    // Four spaces, matching used 4 and indent 4 for the paragraph.
    out << "    ";
    write_wrapped(out, command.text, 4, 4);
    for (const Option& option : command.options) {
        // Options with a value name print as "--target DIR"; flags, whose value text has no
        // characters, print the name alone.
        const std::string term = *option.value ? std::string(option.name) + ' ' + option.value : option.name;
        // Options go in two columns: the term from column 6, the text from column 26.
        write_term(out, term, option.text, 6, 26);
    }
}

void print_help(std::ostream& out)
{
    // The two usage lines are printed as they are, not wrapped.
    out << "Usage: velloran-backup COMMAND [OPTIONS]\n"
        << "       velloran-backup [COMMAND] --help\n\n";
    // DESCRIPTION starts at column 0 and its wrapped lines start at column 0 too.
    write_wrapped(out, DESCRIPTION, 0, 0);
    // The program's name and version head the command list.
    out << "\nCommands (" << APP_NAME << ' ' << APP_VERSION << "):\n\n";
    for (const Command& command : commands()) {
        // Each command is followed by a blank line.
        print_command_help(command, out);
        out << '\n';
    }
    for (const Section& section : sections()) {
        out << section.title << ":\n";
        // Sections whose paragraph is empty skip it and start with their terms.
        if (*section.text) {
            out << "  ";
            write_wrapped(out, section.text, 2, 2);
        }
        for (const auto& [term, text] : section.items)
            write_term(out, term, text, 2, 8);
        out << '\n';
    }
}

} // namespace velloran::cli::usage
