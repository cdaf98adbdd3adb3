#pragma once

#include <ctime>
#include <string>
#include <vector>

// What an alert says: a run that ended with errors, a scheduled run that did not happen, or a test.
// The texts are built here, without sending anything; never a password, only the run's counts and the
// ERR lines it logged.
namespace velloran::alerts {

enum class Event { run_errors, missed_run, test };

struct Report
{
    Event event = Event::test;
    int ok = 0;
    int skipped = 0;
    int errors = 0;
    // The run's ERR lines as logged (with the continuation lines of multi-line messages).
    std::vector<std::string> err_lines;
    // missed_run: the scheduled moment that did not run.
    std::time_t missed = 0;
    std::time_t when = 0;
};

// At most this many ERR lines, each cut to MAX_LINE_BYTES, go into one alert.
inline constexpr std::size_t MAX_ERR_LINES = 100;
inline constexpr std::size_t MAX_LINE_BYTES = 2000;

// The ERR lines of the newest file backup run in the activity log: those after its newest START line.
std::vector<std::string> err_lines_of_last_run();

Report run_report(int ok, int skipped, int errors, std::time_t now);
Report missed_report(std::time_t missed, std::time_t now);
Report test_report(std::time_t now);

std::string host_name();
// One line in the interface language, naming the computer: the mail's subject and the JSON's title.
std::string title(const Report& report);
// "OK:n SKIP:n ERR:n"
std::string counts(const Report& report);
// The webhook's JSON body.
std::string json_body(const Report& report);
// A complete RFC 5322 message (UTF-8 subject as an encoded word, Base64 body), CR LF line ends.
std::string mail_message(const Report& report, const std::string& from, const std::vector<std::string>& to);

} // namespace velloran::alerts
