#pragma once

#include "core/common/fs_util.h"

#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// What the offsite copies remember between runs and processes: the items waiting to be sent and the
// items that are on a remote. One JSON file in the data folder, changed under an flock and replaced
// atomically, so the window and velloran-backup can both add to it.
namespace velloran::offsite_queue {

// A backup item: name is its path below the backup target ("web_2025-04-15_18-00.zip",
// "mysql_backups/shop_2025-04-15_18-00.sql.gz").
struct Item
{
    std::string target;
    std::string name;

    std::filesystem::path local_path() const { return std::filesystem::path(target) / name; }
    bool operator==(const Item&) const = default;
};

struct Sent
{
    Item item;
    std::string remote; // without the colon
    std::string path; // below the remote's root
    bool folder = false;
    std::time_t time = 0; // when it arrived
};

struct State
{
    std::vector<Item> pending;
    std::vector<Sent> sent;
    std::optional<std::time_t> last_send;

    const Sent* find_sent(const Item& item) const;
};

std::filesystem::path state_path();

// The state as last written; empty when there is none or it is unreadable.
State load();

// Reads, changes and writes the state as one step for all processes. Throws std::system_error when
// the file cannot be written (the old state stays).
void update(const std::function<void(State&)>& change);

// Queues items that are not queued yet; an item sent before is queued again (it was written anew).
void add(const std::vector<Item>& items);

// Held by the one send run of the machine's user at a time; absent when another run holds it.
class SendLock
{
public:
    static std::optional<SendLock> try_take();

private:
    explicit SendLock(fs_util::Fd fd)
        : _fd(std::move(fd))
    { }
    fs_util::Fd _fd;
};

} // namespace velloran::offsite_queue
