/*
 * Records a database run's events into RunRecorder's fields and joins the activity log into a
 * single string. The event callbacks capture the recorder through this, so it must outlive any run
 * it is given to.
 */
#include "support/run_recorder.h"

#include "core/logger.h"

namespace velloran::test {

db_backup::RunEvents RunRecorder::events(const CancelFlag& cancel_on_first)
{
    db_backup::RunEvents events;
    events.on_database = [this, cancel_on_first](const std::string& db) {
        started.push_back(db);
        // Setting the flag from inside the first database's callback stops the run while that
        // database is still in progress.
        if (cancel_on_first)
            cancel_on_first->store(true);
    };
    events.on_folder_error = [this](const std::string& error) { folder_error = error; };
    events.on_finish = [this](int ok_count, int failed_count) {
        finished = true;
        ok = ok_count;
        failed = failed_count;
    };
    return events;
}

std::string log_text()
{
    std::string all;
    for (const auto& line : logger::read_last(100000))
        all += line;
    return all;
}

} // namespace velloran::test
