/*
 * Finds the latest scheduled moment at or before now, and keeps the time of the last scheduled run
 * in a one-line file in the data folder. latest_due reads schedule_time as "HH:MM" and
 * schedule_days as weekday numbers with Monday as 0, walking back from today. read_record reads
 * the record file, and write_record replaces it atomically.
 */
#include "core/schedule/catch_up.h"

#include "core/common/constants.h"
#include "core/common/fs_util.h"
#include "core/log/logger.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <string>

namespace velloran::catch_up {

namespace {

constexpr const char* RECORD_FILE = "velloran_schedule_record.txt";

// The caller guarantees at + 1 is inside text; out is set even when the value reaches limit, but
// false is returned then.
bool two_digits(const std::string& text, std::size_t at, int limit, int& out)
{
    const char a = text[at];
    const char b = text[at + 1];
    if (a < '0' || a > '9' || b < '0' || b > '9')
        return false;
    out = (a - '0') * 10 + (b - '0');
    return out < limit;
}

} // namespace

std::optional<std::time_t> latest_due(const Settings& settings, std::time_t now)
{
    // The same text rule as the firing minute: "9:00" or "24:00" never fires, so nothing is owed.
    const std::string time = config::setting_text(settings, "schedule_time", "");
    int hour = 0;
    int minute = 0;
    if (time.size() != 5 || time[2] != ':' || !two_digits(time, 0, 24, hour) || !two_digits(time, 3, 60, minute))
        return std::nullopt;
    const auto days = settings.find("schedule_days");
    if (days == settings.end() || !days->is_array())
        return std::nullopt;

    std::tm today {};
    localtime_r(&now, &today);
    // One week back covers every listed weekday; the eighth day is today's weekday again, before today.
    for (int back = 0; back <= 7; ++back) {
        std::tm day = today;
        // mktime folds a zero or negative day into the previous month, and tm_isdst -1 lets it
        // choose daylight saving for that date.
        day.tm_mday -= back;
        day.tm_hour = hour;
        day.tm_min = minute;
        day.tm_sec = 0;
        day.tm_isdst = -1;
        const std::time_t when = std::mktime(&day);
        // Example: on a Wednesday at 10:00 with time 18:00 and days [0], Wednesday 18:00 is in the
        // future, Tuesday is not listed, and Monday 18:00 is returned.
        if (when == -1 || when > now)
            continue;
        const int weekday = (day.tm_wday + 6) % 7; // Monday = 0
        if (std::any_of(days->begin(), days->end(),
                [weekday](const Settings& d) { return d.is_number_integer() && d.get<int>() == weekday; }))
            return when;
    }
    return std::nullopt;
}

std::optional<std::time_t> read_record()
{
    std::ifstream in(get_data_dir() / RECORD_FILE);
    std::string text;
    if (!in || !std::getline(in, text))
        return std::nullopt;
    long long value = 0;
    // The whole first line must be a decimal number; a trailing space or carriage return makes it
    // unreadable.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return static_cast<std::time_t>(value);
}

void write_record(std::time_t when)
{
    const std::filesystem::path file = get_data_dir() / RECORD_FILE;
    try {
        // Written to a temporary file and renamed over the record, so a reader sees the old or the
        // new time, never half of one; failures are logged below, not thrown.
        auto [fd, temp] = fs_util::create_temp_beside(file);
        const std::string text = std::to_string(static_cast<long long>(when)) + "\n";
        try {
            fs_util::write_all(fd.get(), text.data(), text.size(), temp);
            fd.close(temp);
            std::filesystem::rename(temp, file);
        } catch (...) {
            std::error_code ignored;
            std::filesystem::remove(temp, ignored);
            throw;
        }
    } catch (const std::exception& e) {
        logger::try_write(std::string("Could not keep the time of the last scheduled run: ") + e.what(), "WARN");
    }
}

} // namespace velloran::catch_up
