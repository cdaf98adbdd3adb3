#pragma once

#include <filesystem>
#include <string_view>

// How much of the processor this process may use, and how its background work gives way.
namespace velloran::cpu {

// The cores this process may keep busy: the CPUs of its affinity mask, fewer when the CPU quota of its
// cgroup (cgroup v2 cpu.max of its own group or of one above it) allows less. At least 1.
int usable_cores();

// The cores a cpu.max line ("max 100000", "150000 100000") allows, rounded up; 0 when it sets no limit
// or is no such line.
int quota_cores(std::string_view cpu_max);

// Where the cgroup v2 hierarchy is read (default /sys/fs/cgroup); tests point it at a fixture.
void set_cgroup_root(std::filesystem::path root);

// Lowers the scheduling priority of the calling thread and of the threads it starts from then on, so
// that the interface thread of the same process is served first.
void lower_thread_priority();

} // namespace velloran::cpu
