#pragma once

#include <array>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the Log tab shows, computed from activity-log lines: the state of each day, the summary of the
// latest run and the colour tag of each line. No widgets, so every rule can be checked without a window.
namespace velloran::log_dashboard {

enum class DayState {
    none, // no run recorded
    ok,
    err,
};

// Day ("YYYY-MM-DD") -> state, from the lines of the whole live log, oldest first. Only end-of-run and
// error lines count; a day is clean only when every end-of-run line reports "ERR:0" and no error line
// was written that day.
std::map<std::string, DayState> day_states(const std::vector<std::string>& lines);

// The date part of a line's time stamp: the text before the first "]", without the leading "[" and the
// surrounding blanks, cut to 10 characters.
std::string day_of(std::string_view line);

struct Day
{
    std::string date; // "2026-03-05", the key of day_states
    std::string label; // "05 Mar", English month names whatever the language
};

// The seven local days ending with the day of now, oldest first.
std::array<Day, 7> last_seven_days(std::time_t now);

// "05 Mar ✓ OK", "05 Mar ✕ Error" or "05 Mar —".
std::string tooltip(const Day& day, DayState state);

struct Summary
{
    enum class Kind {
        empty, // no log, or no end-of-run line
        ok, // the latest run ended at or after the latest error
        error, // the latest error is newer than the latest run end
    };
    Kind kind = Kind::empty;
    std::string stamp; // time stamp of the deciding line
};

// From the last lines of the log, oldest first. A run whose end-of-run line reports errors (anything but
// "ERR:0") counts as failed, also when no error line was written for it.
Summary summarize(const std::vector<std::string>& lines);

// Whether an end-of-run line reports a failed run: its "ERR:" count is missing or not 0.
bool run_failed(std::string_view end_line);

struct Run
{
    std::string stamp; // "YYYY-MM-DD HH:MM:SS" as written
    bool failed = false;
};

// The newest end-of-run line of a file backup (e-mail runs write end-of-run lines too; they do not
// count), from lines oldest first; nothing when there is none.
std::optional<Run> last_file_run(const std::vector<std::string>& lines);

// The tag that colours a line: the first of OK, ERR, WARN, START, END, SKIP, DEL, INFO whose bracketed
// form occurs anywhere in it; INFO when none does.
std::string_view line_tag(std::string_view line);

} // namespace velloran::log_dashboard
