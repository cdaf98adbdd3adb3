#pragma once

#include "core/offsite/offsite_queue.h"
#include "core/settings/config.h"

#include <ctime>
#include <string_view>
#include <vector>

// Which backup items a run made, so that they are queued for their offsite copy.
namespace velloran::offsite_items {

// The items a run of kind ("file", "mysql", "sqlserver", "email") made since started: file backup items
// in the target whose name's stamp is not older than the run (to the minute), database backup files
// written since then, and mail account folders that received a message since then.
std::vector<offsite_queue::Item> made_since(const Settings& settings, std::string_view kind, std::time_t started);

// Queues made_since when offsite copies are on; a queue that cannot be written loses nothing but the
// copies and gets a WARN line.
void queue_run(const Settings& settings, std::string_view kind, std::time_t started);

} // namespace velloran::offsite_items
