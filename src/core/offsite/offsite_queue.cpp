/*
 * Keeps the offsite queue as a JSON file in the data folder: pending items, records of sent
 * copies, and the time of the last send. update serialises every change across processes with an
 * exclusive lock on a separate lock file, reading the state, applying the change and writing it
 * back. write_state writes a synced temporary file and renames it over the old one, so load, which
 * takes no lock, reads either the old or the new state. SendLock uses a lock file of its own, held
 * only while a SendLock object lives.
 */
#include "core/offsite/offsite_queue.h"

#include "core/common/constants.h"
#include "core/common/json_util.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace velloran::offsite_queue {

namespace {

using Json = nlohmann::ordered_json;

const char* const FILE_NAME = "velloran_offsite.json";

// Makes the data folder when absent; O_NOFOLLOW refuses a link in place of the lock file.
fs_util::Fd open_lock(const char* name)
{
    const std::filesystem::path dir = get_data_dir();
    std::filesystem::create_directories(dir);
    const std::filesystem::path path = dir / name;
    fs_util::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd)
        fs_util::throw_errno("cannot open", path);
    return fd;
}

std::string text_of(const Json& j, const char* key)
{
    const auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<Item> item_of(const Json& j)
{
    if (!j.is_object())
        return std::nullopt;
    Item item { text_of(j, "target"), text_of(j, "name") };
    // An entry without a target or a name is dropped on reading.
    if (item.target.empty() || item.name.empty())
        return std::nullopt;
    return item;
}

Json json_of(const Item& item)
{
    return Json { { "target", item.target }, { "name", item.name } };
}

State state_of(const Json& doc)
{
    State state;
    if (!doc.is_object())
        return state;
    if (const auto it = doc.find("pending"); it != doc.end() && it->is_array())
        for (const Json& j : *it)
            if (auto item = item_of(j))
                state.pending.push_back(*item);
    if (const auto it = doc.find("sent"); it != doc.end() && it->is_array())
        for (const Json& j : *it) {
            const auto item = item_of(j);
            if (!item)
                continue;
            Sent sent { *item, text_of(j, "remote"), text_of(j, "path") };
            const auto folder = j.find("folder");
            sent.folder = folder != j.end() && folder->is_boolean() && folder->get<bool>();
            const auto time = j.find("time");
            if (time != j.end() && time->is_number_integer())
                sent.time = time->get<std::time_t>();
            // A sent record with no remote or no path is dropped; a missing folder flag reads as
            // false, a missing time keeps the default.
            if (!sent.remote.empty() && !sent.path.empty())
                state.sent.push_back(sent);
        }
    if (const auto it = doc.find("last_send"); it != doc.end() && it->is_number_integer())
        state.last_send = it->get<std::time_t>();
    return state;
}

Json json_of(const State& state)
{
    Json doc = Json::object();
    doc["pending"] = Json::array();
    for (const Item& item : state.pending)
        doc["pending"].push_back(json_of(item));
    doc["sent"] = Json::array();
    for (const Sent& sent : state.sent) {
        Json j = json_of(sent.item);
        j["remote"] = sent.remote;
        j["path"] = sent.path;
        j["folder"] = sent.folder;
        j["time"] = sent.time;
        doc["sent"].push_back(j);
    }
    if (state.last_send)
        doc["last_send"] = *state.last_send;
    return doc;
}

State read_state()
{
    std::ifstream in(state_path(), std::ios::binary);
    std::ostringstream content;
    // A missing, unreadable or unparsable file reads as an empty state.
    if (!in || !(content << in.rdbuf()))
        return {};
    json_util::ParseError error = json_util::ParseError::none;
    const Json doc = json_util::parse<Json>(content.str(), error);
    return error == json_util::ParseError::none ? state_of(doc) : State {};
}

void write_state(const State& state)
{
    const std::filesystem::path path = state_path();
    auto [fd, temp] = fs_util::create_temp_beside(path);
    try {
        const std::string text = json_of(state).dump(2);
        fs_util::write_all(fd.get(), text.data(), text.size(), temp);
        if (::fsync(fd.get()) != 0)
            fs_util::throw_errno("cannot sync", temp);
        fd.close(temp);
        // The rename replaces the old file in one step; any failure before it removes the
        // temporary file and leaves the old state as it was.
        std::filesystem::rename(temp, path);
    } catch (...) {
        std::error_code ec;
        std::filesystem::remove(temp, ec);
        throw;
    }
}

} // namespace

const Sent* State::find_sent(const Item& item) const
{
    const auto it = std::find_if(sent.begin(), sent.end(), [&](const Sent& s) { return s.item == item; });
    // The pointer is into sent and stays valid only while that vector is unchanged.
    return it == sent.end() ? nullptr : &*it;
}

std::filesystem::path state_path()
{
    return get_data_dir() / FILE_NAME;
}

State load()
{
    return read_state();
}

void update(const std::function<void(State&)>& change)
{
    const fs_util::Fd lock = open_lock("velloran_offsite.lock");
    // A wait cut short by a signal is retried; the lock is held until lock is destroyed after
    // write_state.
    while (::flock(lock.get(), LOCK_EX) != 0)
        if (errno != EINTR)
            fs_util::throw_errno("cannot lock", state_path());
    State state = read_state();
    change(state);
    write_state(state);
}

void add(const std::vector<Item>& items)
{
    // An item already pending is not added again, including repeats within items, since each push
    // is seen by the next check.
    update([&](State& state) {
        for (const Item& item : items)
            if (std::find(state.pending.begin(), state.pending.end(), item) == state.pending.end())
                state.pending.push_back(item);
    });
}

std::optional<SendLock> SendLock::try_take()
{
    fs_util::Fd fd = open_lock("velloran_offsite.send.lock");
    // Returns no lock at once when another process holds it; the descriptor moves into SendLock,
    // which keeps it locked.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
        return std::nullopt;
    return SendLock(std::move(fd));
}

} // namespace velloran::offsite_queue
