/*
 * Tests the cpu module against the real system: quota_cores turns a cgroup cpu.max line into a
 * core count, usable_cores combines the thread's affinity mask with a quota read from a cgroup
 * root redirected to a temp folder, and lower_thread_priority changes only the calling thread and
 * the threads it starts. CgroupFixture puts the cgroup root back when each test ends.
 */
#include "platform/cpu.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

using namespace velloran;
namespace fs = std::filesystem;

namespace {

// The CPU count of the calling thread's affinity mask, which usable_cores should return when no
// quota limits it.
int affinity_count()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    EXPECT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
    return CPU_COUNT(&set);
}

// Restores the real cgroup root when the test ends.
struct CgroupFixture : ::testing::Test
{
    // A fixture's destructor runs even when an assertion ends the test early, so later tests
    // always read the real cgroup files.
    ~CgroupFixture() override { cpu::set_cgroup_root("/sys/fs/cgroup"); }
    test::TempDir tmp;
};

} // namespace

TEST(QuotaCores, ReadsCpuMaxLines)
{
    // A quota of Q over a period of P gives Q/P rounded up: 150000/100000 is 1.5 and gives 2,
    // 50000/100000 is 0.5 and gives 1. "max", an empty line, a negative quota, a zero period or a
    // non-numeric quota give 0, meaning no quota.
    const std::pair<const char*, int> cases[] = {
        { "max 100000\n", 0 },
        { "100000 100000\n", 1 },
        { "150000 100000\n", 2 },
        { "50000 100000", 1 },
        { "400000 100000\n", 4 },
        { "", 0 },
        { "max", 0 },
        { "-5 100000", 0 },
        { "100000 0", 0 },
        { "12x 100000", 0 },
    };
    for (const auto& [line, cores] : cases)
        EXPECT_EQ(cpu::quota_cores(line), cores) << line;
}

TEST_F(CgroupFixture, UsableCoresFollowAffinityAndTheTightestQuota)
{
    const int cpus = affinity_count();
    cpu::set_cgroup_root(tmp.path());
    EXPECT_EQ(cpu::usable_cores(), cpus) << "no cgroup files: the affinity mask";

    test::write_file(tmp / "cpu.max", "max 100000\n");
    EXPECT_EQ(cpu::usable_cores(), cpus);

    test::write_file(tmp / "cpu.max", "50000 100000\n");
    EXPECT_EQ(cpu::usable_cores(), 1) << "a quota below one core still leaves one";

    // A quota of 1000 cores is capped by the affinity mask, so the result is the smaller of the
    // two.
    test::write_file(tmp / "cpu.max", "100000000 100000\n");
    EXPECT_EQ(cpu::usable_cores(), cpus) << "a quota above the mask does not add cores";

    // Affinity narrowed to one CPU on a thread of its own (affinity is per thread).
    if (cpus > 1) {
        fs::remove(tmp / "cpu.max");
        int seen = 0;
        // sched_setaffinity with pid 0 acts on the calling thread only, so narrowing it here
        // leaves the test's own thread free to run on every CPU.
        std::thread([&] {
            cpu_set_t one;
            CPU_ZERO(&one);
            cpu_set_t all;
            ::sched_getaffinity(0, sizeof all, &all);
            // The lowest-numbered CPU already in the mask is taken, so the one-CPU mask is one the
            // kernel accepts.
            for (int c = 0; c < CPU_SETSIZE; ++c)
                if (CPU_ISSET(c, &all)) {
                    CPU_SET(c, &one);
                    break;
                }
            ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
            seen = cpu::usable_cores();
        }).join();
        EXPECT_EQ(seen, 1);
    }
}

TEST(LowerThreadPriority, AppliesToTheThreadAndWhatItStarts)
{
    // On Linux, getpriority with PRIO_PROCESS and a thread id reads the nice value of that single
    // thread.
    const int main_nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    int lowered = 0, child = 0;
    std::thread([&] {
        cpu::lower_thread_priority();
        lowered = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
        std::thread([&] { child = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); }).join();
    }).join();
    // The nice value rises by 10 and stops at 19, the highest Linux allows: a main nice of 0 gives
    // 10, and 15 gives 19.
    EXPECT_EQ(lowered, std::min(main_nice + 10, 19));
    // A new thread inherits its creator's nice value.
    EXPECT_EQ(child, lowered);
    EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), main_nice) << "the caller's thread only";
}
