/*
 * Tests process::run, which starts a program with an argument list and collects stdout, stderr,
 * the exit code or signal into a Result. Options can add environment variables, set a time limit,
 * carry a cancel flag, or stream stdout to a sink. find_executable and tcp_probe are tested too.
 * Most cases go through sh, which runs a script with /bin/sh -c so the child's behaviour can be
 * scripted.
 */
#include "core/common/process.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace velloran;
namespace fs = std::filesystem;

namespace {

const fs::path SH = "/bin/sh";

process::Result sh(const std::string& script, const process::Options& options = {})
{
    return process::run(SH, { "-c", script }, options);
}

} // namespace

TEST(Process, ReadsBothOutputsFullyWithoutBlockingTheChild)
{
    // Far more than a pipe buffer on each stream, the error output first: a reader that drained only
    // one pipe at a time would leave the child blocked for ever.
    const auto r = sh("head -c 3000000 /dev/zero | tr '\\0' e >&2; head -c 2000000 /dev/zero | tr '\\0' o; exit 3");
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.err, std::string(3000000, 'e'));
    EXPECT_EQ(r.out, std::string(2000000, 'o'));
    EXPECT_FALSE(r.timed_out);
}

TEST(Process, PassesArgumentsVerbatimWithoutAShell)
{
    // With -c, the word after the script ("sh") becomes $0 and the rest become "$@". The output
    // shows $(id), the quote and the space passed through unchanged, and the empty argument shows
    // as "||".
    const std::vector<std::string> args = { "-c", "printf '%s|' \"$@\"", "sh", "$(id)", "a b", "';rm -rf x", "", "-x" };
    const auto r = process::run(SH, args);
    EXPECT_EQ(r.out, "$(id)|a b|';rm -rf x||-x|");
}

TEST(Process, ChildGetsInheritedEnvironmentPlusAddedVariables)
{
    setenv("VELLORAN_INHERITED", "kept", 1);
    setenv("VELLORAN_REPLACED", "old", 1);
    process::Options options;
    // Variables from env are added to the inherited environment. VELLORAN_EMPTY prints as empty
    // rather than "unset", so an empty value is still set. grep -c giving 1 shows the replaced
    // variable appears once, not twice.
    options.env = { { "VELLORAN_REPLACED", "new" }, { "VELLORAN_EMPTY", "" } };
    const auto r = sh("printf '%s,%s,%s,%s' \"$VELLORAN_INHERITED\" \"$VELLORAN_REPLACED\" \"${VELLORAN_EMPTY-unset}\" "
                      "\"$(env | grep -c '^VELLORAN_REPLACED=')\"",
        options);
    EXPECT_EQ(r.out, "kept,new,,1");
    EXPECT_STREQ(std::getenv("VELLORAN_REPLACED"), "old") << "the parent's environment must stay untouched";
}

TEST(Process, StandardInputIsEmpty)
{
    // cat finishes at once, so the child's stdin reaches end of file immediately instead of
    // waiting for input.
    EXPECT_EQ(sh("cat; echo done").out, "done\n");
}

TEST(Process, ReportsTheSignalThatEndedTheChild)
{
    // The shell kills itself. exit_code is -1 when a signal ended the child, and the signal number
    // is kept separately.
    const auto r = sh("kill -TERM $$");
    EXPECT_EQ(r.exit_code, -1);
    EXPECT_EQ(r.signal, SIGTERM);
}

TEST(Process, TimeLimitStopsTheChildAndWhatItStarted)
{
    test::TempDir dir;
    process::Options options;
    options.time_limit = std::chrono::milliseconds(300);
    // The grandchild holds the pipes open; it must be stopped too, or the run would wait for it.
    const auto r = sh("echo started; (sleep 30; touch '" + (dir / "late").string() + "') & sleep 30", options);
    EXPECT_TRUE(r.timed_out);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_EQ(r.out, "started\n");
    sleep(1);
    EXPECT_FALSE(fs::exists(dir / "late"));
}

TEST(Process, TimeLimitAlsoCoversAChildThatClosedItsOutputs)
{
    process::Options options;
    options.time_limit = std::chrono::milliseconds(300);
    // Both outputs are closed at once, so the pipes reach end of file while the child still
    // sleeps. The time limit must still stop it.
    const auto r = sh("exec >/dev/null 2>&1; sleep 30", options);
    EXPECT_TRUE(r.timed_out);
}

TEST(Process, CancelStopsTheChildAndWhatItStarted)
{
    // Raised from the sink, once the child is under way; the grandchild holds the pipes open.
    process::Options options;
    options.cancel = std::make_shared<std::atomic<bool>>(false);
    // The first piece of stdout raises the flag, while the shell and its background sleep are
    // still running.
    options.stdout_sink = [&](std::string_view) { options.cancel->store(true); };
    const auto r = sh("echo started; (sleep 30) & sleep 30; echo never", options);
    EXPECT_TRUE(r.cancelled);
    EXPECT_FALSE(r.timed_out);
    EXPECT_NE(r.exit_code, 0);
}

TEST(Process, UnraisedCancelFlagLetsTheChildFinish)
{
    process::Options options;
    options.cancel = std::make_shared<std::atomic<bool>>(false);
    // A flag that is present but never raised must not change the run.
    const auto r = sh("sleep 0.3; echo done", options);
    EXPECT_FALSE(r.cancelled);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "done\n");
}

TEST(Process, StreamsStandardOutputToTheSink)
{
    std::string seen;
    int pieces = 0;
    process::Options options;
    options.stdout_sink = [&](std::string_view piece) {
        seen.append(piece);
        ++pieces;
    };
    // With a sink, stdout goes only to the sink and r.out stays empty, while stderr is still
    // collected. More than one piece shows the output is streamed in chunks; its total size is
    // compared with a run without a sink.
    const auto r = sh("seq 1 200000; echo warn >&2", options);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(r.err, "warn\n");
    EXPECT_GT(pieces, 1);
    EXPECT_EQ(seen.substr(0, 8), "1\n2\n3\n4\n");
    EXPECT_EQ(seen.size(), sh("seq 1 200000").out.size());
}

TEST(Process, SinkFailureStopsTheChildAndIsPassedOn)
{
    process::Options options;
    // The sink throws on the first piece of the endless output. run must stop the child and pass
    // on this same exception; the inner catch checks the message and rethrows it for EXPECT_THROW.
    options.stdout_sink = [](std::string_view) { throw std::runtime_error("disk full"); };
    EXPECT_THROW(
        {
            try {
                sh("while :; do echo data; done", options);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "disk full");
                throw;
            }
        },
        std::runtime_error);
}

TEST(Process, StartFailureThrows)
{
    EXPECT_THROW(process::run("/nonexistent/tool", {}), std::system_error);
}

TEST(Process, FindExecutableSearchesPathInOrder)
{
    test::TempDir dir;
    test::write_file(dir / "a" / "tool", "#!/bin/sh\n");
    test::write_file(dir / "b" / "tool", "#!/bin/sh\n");
    test::write_file(dir / "c" / "tool", "#!/bin/sh\n");
    // Only b and c get execute permission. c is not on PATH, d holds a folder named tool, and a is
    // skipped, which leaves b.
    fs::permissions(dir / "b" / "tool", fs::perms::owner_all);
    fs::permissions(dir / "c" / "tool", fs::perms::owner_all);
    fs::create_directories(dir / "d" / "tool"); // a folder of that name is no match
    const char* old_path = std::getenv("PATH");
    // The old PATH is saved and restored before any ASSERT can leave the test, so a failure never
    // leaves PATH changed.
    const std::string saved = old_path ? old_path : "";
    setenv("PATH", ((dir / "d").string() + ":" + (dir / "a").string() + ":" + (dir / "b").string()).c_str(), 1);
    const auto found = process::find_executable("tool");
    const auto missing = process::find_executable("no-such-tool");
    setenv("PATH", saved.c_str(), 1);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, dir / "b" / "tool") << "a file without execute permission is skipped";
    EXPECT_FALSE(missing);
}

TEST(Process, TcpProbe)
{
    // sin_port stays 0 from value-initialisation, so bind picks a free port and getsockname reads
    // it back.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    socklen_t len = sizeof addr;
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    const int port = ntohs(addr.sin_port);

    EXPECT_NO_THROW(process::tcp_probe("127.0.0.1", port, std::chrono::seconds(5)));
    // Once the listener is closed, the same port refuses connections, and the exception carries
    // the system message exactly.
    close(listener);
    try {
        process::tcp_probe("127.0.0.1", port, std::chrono::seconds(5));
        ADD_FAILURE() << "a closed port answered";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Connection refused");
    }
    // A .invalid name never resolves, and that failure is a runtime_error as well.
    EXPECT_THROW(process::tcp_probe("no-such-host.invalid", port, std::chrono::seconds(5)), std::runtime_error);
}
