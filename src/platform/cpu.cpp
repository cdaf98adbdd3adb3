/*
 * Works out how many cores the process may keep busy, and lowers thread priority for background
 * work. usable_cores starts from the affinity mask, then walks the process's cgroup v2 path from
 * its own group up to the hierarchy root and keeps the smallest quota found. quota_cores turns one
 * cpu.max line into whole cores. The hierarchy root is shared state behind root_lock, so
 * set_cgroup_root may run while other threads read it.
 */
#include "platform/cpu.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <mutex>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace velloran::cpu {

namespace {

// Guards the path behind cgroup_root; usable_cores copies it under the lock and reads files
// without holding it.
std::mutex root_lock;
fs::path& cgroup_root()
{
    static fs::path root = "/sys/fs/cgroup";
    return root;
}

// The process's cgroup v2 path ("0::/user.slice/..."), or "/" when it has none.
fs::path own_cgroup()
{
    std::ifstream in("/proc/self/cgroup");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("0::/"))
            return line.substr(3);
    return "/";
}

int affinity_cores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    // Falls back to the online CPU count when the mask cannot be read or is empty, and to 1 when
    // that fails too.
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return CPU_COUNT(&set);
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int>(online) : 1;
}

} // namespace

int quota_cores(std::string_view cpu_max)
{
    const std::size_t space = cpu_max.find(' ');
    if (space == std::string_view::npos)
        return 0;
    const std::string_view quota_text = cpu_max.substr(0, space);
    std::string_view period_text = cpu_max.substr(space + 1);
    // Left in place, a trailing line feed would stop from_chars early, and the whole-text check in
    // parse would reject the period.
    while (!period_text.empty() && (period_text.back() == '\n' || period_text.back() == ' '))
        period_text.remove_suffix(1);
    long long quota = 0, period = 0;
    const auto parse = [](std::string_view text, long long& value) {
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        return ec == std::errc() && end == text.data() + text.size() && value > 0;
    };
    if (!parse(quota_text, quota) || !parse(period_text, period))
        return 0;
    // Rounds up, so "150000 100000" gives (150000 + 99999) / 100000 = 2. "max 100000" fails to
    // parse and gives 0, which the caller treats as no limit.
    const long long cores = (quota + period - 1) / period;
    return static_cast<int>(std::min<long long>(cores, 1 << 20));
}

void set_cgroup_root(fs::path root)
{
    const std::lock_guard guard(root_lock);
    cgroup_root() = std::move(root);
}

int usable_cores()
{
    fs::path root;
    {
        const std::lock_guard guard(root_lock);
        root = cgroup_root();
    }
    int cores = affinity_cores();
    // The group's own limit and those of the groups above it all apply.
    fs::path group = own_cgroup().relative_path();
    // For the group "a/b" the files read are root/a/b, root/a and last root itself, because
    // parent_path of "a" is empty.
    for (;;) {
        std::ifstream in(root / group / "cpu.max");
        std::string line;
        if (in && std::getline(in, line))
            if (const int quota = quota_cores(line); quota > 0 && quota < cores)
                cores = quota;
        if (group.empty())
            break;
        group = group.parent_path();
    }
    return cores;
}

void lower_thread_priority()
{
    // On Linux the nice value belongs to the thread (PRIO_PROCESS with its id) and is inherited by
    // the threads it starts.
    const auto tid = static_cast<id_t>(::gettid());
    // getpriority can return -1 as a real nice value, so only errno tells a failure apart.
    errno = 0;
    const int now = ::getpriority(PRIO_PROCESS, tid);
    if (errno == 0)
        ::setpriority(PRIO_PROCESS, tid, std::min(now + 10, 19));
}

} // namespace velloran::cpu
