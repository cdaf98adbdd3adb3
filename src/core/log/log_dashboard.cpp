/*
 * Computes the Log tab's figures from activity-log lines shaped like "[stamp] [TAG] message",
 * using logger::has_tag to recognise end-of-run and error lines. day_states and summarize read the
 * tags and the stamp before the first "]", and run_failed decides from an end-of-run line's "ERR:"
 * count whether that run failed. last_seven_days supplies the day keys the day states are looked
 * up by, and tooltip words one day.
 */
#include "core/log/log_dashboard.h"

#include "core/common/text_util.h"
#include "core/log/logger.h"

#include <cstdio>

namespace velloran::log_dashboard {

namespace {

bool contains(std::string_view line, std::string_view part)
{
    return line.find(part) != std::string_view::npos;
}

// The text before the first "]" without its leading "[" characters.
std::string_view stamp_of(std::string_view line)
{
    // A line with no "]" keeps its whole text as the stamp.
    std::string_view stamp = line.substr(0, line.find(']'));
    while (!stamp.empty() && stamp.front() == '[')
        stamp.remove_prefix(1);
    return stamp;
}

constexpr std::array<const char*, 12> MONTHS { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct",
    "Nov", "Dec" };

} // namespace

std::string day_of(std::string_view line)
{
    return std::string(text::trim(stamp_of(line)).substr(0, 10));
}

std::map<std::string, DayState> day_states(const std::vector<std::string>& lines)
{
    std::map<std::string, DayState> states;
    for (const std::string& line : lines) {
        const bool error = logger::has_tag(line, "ERR");
        if (!error && !logger::has_tag(line, "END"))
            continue;
        DayState& state = states[day_of(line)];
        // An error line or a failed run end makes the day "err" for good; later clean run ends
        // never reset it.
        if (error || state == DayState::err || run_failed(line))
            state = DayState::err;
        else if (state == DayState::none)
            state = DayState::ok;
    }
    return states;
}

std::array<Day, 7> last_seven_days(std::time_t now)
{
    std::tm today {};
    localtime_r(&now, &today);
    std::array<Day, 7> days;
    for (int i = 0; i < 7; ++i) {
        // Noon, so that a daylight-saving change never moves the date.
        std::tm day {};
        day.tm_year = today.tm_year;
        day.tm_mon = today.tm_mon;
        // The day of month may drop to zero or below; mktime moves it into the previous month,
        // e.g. 2 March minus 6 gives 24 or 25 February.
        day.tm_mday = today.tm_mday - (6 - i);
        day.tm_hour = 12;
        day.tm_isdst = -1;
        std::mktime(&day);
        char date[32];
        char label[16];
        std::snprintf(date, sizeof date, "%04d-%02d-%02d", day.tm_year + 1900, day.tm_mon + 1, day.tm_mday);
        std::snprintf(label, sizeof label, "%02d %s", day.tm_mday, MONTHS[static_cast<std::size_t>(day.tm_mon)]);
        days[static_cast<std::size_t>(i)] = { date, label };
    }
    return days;
}

std::string tooltip(const Day& day, DayState state)
{
    switch (state) {
    case DayState::ok:
        return day.label + " ✓ OK";
    case DayState::err:
        return day.label + " ✕ Error";
    case DayState::none:
        break;
    }
    return day.label + " —";
}

Summary summarize(const std::vector<std::string>& lines)
{
    const std::string* end = nullptr;
    const std::string* error = nullptr;
    // Scans from the newest line and stops once both an end-of-run and an error line are found.
    for (auto it = lines.rbegin(); it != lines.rend() && !(end && error); ++it) {
        if (!end && logger::has_tag(*it, "END"))
            end = &*it;
        if (!error && logger::has_tag(*it, "ERR"))
            error = &*it;
    }
    // Stamps compare as text, which follows time order for the fixed-width format; at equal stamps
    // the run end decides.
    if (end && error && stamp_of(*error) > stamp_of(*end))
        return { Summary::Kind::error, std::string(stamp_of(*error)) };
    if (end)
        return { run_failed(*end) ? Summary::Kind::error : Summary::Kind::ok, std::string(stamp_of(*end)) };
    return {};
}

bool run_failed(std::string_view end_line)
{
    const std::size_t at = end_line.find("ERR:");
    // A run end without an "ERR:" count counts as failed.
    if (at == std::string_view::npos)
        return true;
    std::string_view count = end_line.substr(at + 4);
    const std::size_t digits = count.find_first_not_of("0123456789");
    count = count.substr(0, digits);
    // "ERR:0" and "ERR:00" pass; "ERR:" followed by no digits or by any nonzero digit fails.
    return count.empty() || count.find_first_not_of('0') != std::string_view::npos;
}

std::optional<Run> last_file_run(const std::vector<std::string>& lines)
{
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (!logger::has_tag(*it, "END"))
            continue;
        // "Email backup — …" and "Email send/receive — …" end mail runs.
        const std::size_t tag = it->find("[END]");
        if (text::trim(std::string_view(*it).substr(tag + 5)).starts_with("Email "))
            continue;
        return Run { std::string(text::trim(stamp_of(*it))), run_failed(*it) };
    }
    return std::nullopt;
}

std::string_view line_tag(std::string_view line)
{
    // Order decides ties: a line holding both "[OK]" and "[ERR]" is coloured OK. Unlike has_tag,
    // the tag may appear anywhere in the line.
    static constexpr std::array<std::string_view, 8> ORDER { "OK", "ERR", "WARN", "START", "END", "SKIP", "DEL",
        "INFO" };
    for (std::string_view tag : ORDER) {
        const std::string bracketed = "[" + std::string(tag) + "]";
        if (contains(line, bracketed))
            return tag;
    }
    return "INFO";
}

} // namespace velloran::log_dashboard
