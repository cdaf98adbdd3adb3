/*
 * Runs the user's before and after commands of a file backup run and logs what they did.
 * run_command reads the command line from a setting, splits it with split_command and finds the
 * program. It then runs it through process::run with a time limit and both outputs captured in
 * capped buffers, and builds one log message. run_before and run_after pick the setting, the
 * environment variables and the log level.
 */
#include "core/common/run_hooks.h"

#include "core/common/process.h"
#include "core/common/text_util.h"
#include "core/log/logger.h"

#include <algorithm>

namespace velloran::run_hooks {

namespace {

// Keeps the first MAX_OUTPUT bytes of a stream and how much more there was.
struct Capped
{
    // text never grows past MAX_OUTPUT bytes; dropped counts the bytes that did not fit.
    std::string text;
    std::size_t dropped = 0;

    void add(std::string_view piece)
    {
        // Example: text holds 4000 bytes and a 200-byte piece arrives: room is 96, so 96 bytes are
        // kept and dropped grows by 104.
        const std::size_t room = MAX_OUTPUT - std::min(MAX_OUTPUT, text.size());
        text.append(piece.substr(0, room));
        dropped += piece.size() - std::min(room, piece.size());
    }

    std::string shown() const
    {
        // valid_utf8 replaces bytes that are not valid UTF-8, such as a character cut off at the
        // MAX_OUTPUT limit.
        std::string out = text::valid_utf8(text::trim(text));
        if (dropped > 0)
            out += "\n… (" + std::to_string(dropped) + " more bytes not kept)";
        return out;
    }
};

// ok is true only for a command that exited with 0, or when none is set.
struct Outcome
{
    bool ok = false;
    std::string what; // the log line's message
};

// Runs the command of key; ok is true when there is none. what names the command as "Command before the
// run" or "Command after the run".
Outcome run_command(const Settings& settings, const char* key, const std::string& what,
    const std::vector<std::pair<std::string, std::string>>& env)
{
    // A missing or blank setting means no command: ok with an empty message, so the callers log
    // nothing.
    const std::string line = std::string(text::trim(config::setting_text(settings, key, "")));
    if (line.empty())
        return { true, {} };
    const std::optional<std::vector<std::string>> words = split_command(line);
    if (!words || words->empty())
        return { false, what + " cannot be read (a quote is not closed): " + line };
    const std::string& name = words->front();
    // A name with '/' is used as given and a bad path fails in process::run; any other name is
    // searched in PATH.
    const std::optional<std::filesystem::path> program = name.find('/') != std::string::npos
        ? std::optional<std::filesystem::path>(name)
        : process::find_executable(name);
    if (!program)
        return { false, what + " not found: " + name };

    // At least one second, 300 when the setting is absent.
    const int limit = std::max(1, config::setting_int(settings, "run_command_timeout", 300));
    Capped out;
    Capped err;
    process::Options options;
    options.env = env;
    options.time_limit = std::chrono::seconds(limit);
    // The sinks capture locals by reference; this works because process::run returns only after
    // the child's pipes are closed.
    options.stdout_sink = [&out](std::string_view piece) { out.add(piece); };
    options.stderr_sink = [&err](std::string_view piece) { err.add(piece); };
    process::Result result;
    try {
        result = process::run(*program, std::vector<std::string>(words->begin() + 1, words->end()), options);
    } catch (const std::exception& e) {
        return { false, what + " could not be started: " + e.what() };
    }
    std::string message = what + " (" + line + ")";
    if (result.timed_out)
        message += " was stopped after " + std::to_string(limit) + " s";
    else if (result.exit_code < 0)
        message += " ended by signal " + std::to_string(result.signal);
    else
        message += " exited with " + std::to_string(result.exit_code);
    message += ".";
    for (const Capped* stream : { &out, &err })
        if (const std::string shown = stream->shown(); !shown.empty())
            message += "\n" + shown;
    // A time-out or a signal, which leaves exit_code at -1, makes the outcome a failure.
    return { !result.timed_out && result.exit_code == 0, message };
}

} // namespace

// Walks the line once, keeping the open quote in quote and whether a word has begun in in_word.
std::optional<std::vector<std::string>> split_command(std::string_view line)
{
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    char quote = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        // Inside single quotes every character, a backslash included, is literal until the closing
        // quote.
        if (quote == '\'') {
            if (c == '\'')
                quote = 0;
            else
                word += c;
        } else if (c == '\\' && i + 1 < line.size()
            && (quote == 0 || std::string_view("\"\\$`").find(line[i + 1]) != std::string_view::npos)) {
            word += line[++i];
            in_word = true;
        } else if (quote == '"') {
            if (c == '"')
                quote = 0;
            else
                word += c;
        } else if (c == '\'' || c == '"') {
            quote = c;
            // An opening quote starts a word, so '' or "" yields an empty argument.
            in_word = true;
        } else if (c == ' ' || c == '\t' || c == '\n') {
            // Runs of blanks between words add nothing, since in_word is false after the first
            // one.
            if (in_word)
                words.push_back(std::move(word));
            word.clear();
            in_word = false;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (quote != 0)
        return std::nullopt;
    if (in_word)
        words.push_back(std::move(word));
    return words;
}

// The child sees VELLORAN_KIND=file, and a failure message adds that the run does not start.
bool run_before(const Settings& settings)
{
    const Outcome outcome
        = run_command(settings, "run_command_before", "Command before the run", { { "VELLORAN_KIND", "file" } });
    // what is empty only when no command is set, so a missing command leaves no log line.
    if (!outcome.what.empty())
        logger::try_write(
            outcome.ok ? outcome.what : outcome.what + "\nThe backup run is not started.", outcome.ok ? "INFO" : "ERR");
    return outcome.ok;
}

// Example: ok 5, skipped 1, errors 0 gives VELLORAN_SUMMARY "OK:5 SKIP:1 ERR:0".
void run_after(const Settings& settings, int ok, int skipped, int errors)
{
    const std::string summary
        = "OK:" + std::to_string(ok) + " SKIP:" + std::to_string(skipped) + " ERR:" + std::to_string(errors);
    const Outcome outcome = run_command(settings, "run_command_after", "Command after the run",
        { { "VELLORAN_KIND", "file" }, { "VELLORAN_OK", std::to_string(ok) },
            { "VELLORAN_SKIPPED", std::to_string(skipped) }, { "VELLORAN_ERRORS", std::to_string(errors) },
            { "VELLORAN_SUMMARY", summary } });
    if (!outcome.what.empty())
        logger::try_write(outcome.what, outcome.ok ? "INFO" : "WARN");
}

} // namespace velloran::run_hooks
