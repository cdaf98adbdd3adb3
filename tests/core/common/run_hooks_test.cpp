/*
 * Tests run_hooks. split_command breaks a command line into words with shell-like quoting but
 * never runs a shell. run_before runs the configured command and returns whether the backup may
 * start. run_after runs a command with the run's counts in its environment and logs a failure only
 * as a warning. Both hooks log their outcome and a bounded part of the output; log_text joins the
 * log lines so tests can search them.
 */
#include "core/common/run_hooks.h"

#include "core/log/logger.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

using namespace velloran;

namespace {

std::string log_text()
{
    std::string text;
    for (const std::string& line : logger::read_last())
        text += line;
    return text;
}

// Settings holding just one command key and the timeout in seconds.
Settings with(const char* key, const std::string& command, int timeout = 30)
{
    return Settings { { key, command }, { "run_command_timeout", timeout } };
}

} // namespace

class RunHooksTest : public ::testing::Test
{
protected:
    void SetUp() override { test::reset_data_dir(); }
};

TEST_F(RunHooksTest, CommandLinesSplitLikeAShellWithoutOne)
{
    using Words = std::vector<std::string>;
    struct Case
    {
        const char* line;
        std::optional<Words> words;
    };
    // Backslash escapes a character outside quotes. Inside double quotes it escapes the quote but
    // leaves \n as it is. '' and "" each give an empty word, ";" is a plain word, and an unclosed
    // quote gives nullopt.
    const Case cases[] = {
        { "  rsync  -a /src  /dst ", Words { "rsync", "-a", "/src", "/dst" } },
        { R"(sh -c 'echo "$HOME"; exit 3')", Words { "sh", "-c", R"(echo "$HOME"; exit 3)" } },
        { R"(notify "backup done" a\ b)", Words { "notify", "backup done", "a b" } },
        { R"(x "a \"q\" \n" '' "")", Words { "x", R"(a "q" \n)", "", "" } },
        { "rm -rf / ; reboot", Words { "rm", "-rf", "/", ";", "reboot" } },
        { "", Words {} },
        { "echo 'open", std::nullopt },
        { R"(echo "open)", std::nullopt },
    };
    for (const Case& c : cases)
        EXPECT_EQ(run_hooks::split_command(c.line), c.words) << c.line;
}

TEST_F(RunHooksTest, CommandBeforeDecidesWhetherTheRunStarts)
{
    struct Case
    {
        const char* command;
        int timeout;
        bool runs;
        const char* logged; // part of the log, or "" for no line at all
    };
    // The logged output has its newlines written as \n in the log line. In the last case $HOME, ;
    // and * reach printf unchanged, because no shell expands them.
    const Case cases[] = {
        { "", 30, true, "" },
        { "true", 30, true, "] [INFO] Command before the run (true) exited with 0." },
        { "sh -c 'echo out; echo err >&2; exit 3'", 30, false,
            "] [ERR] Command before the run (sh -c 'echo out; echo err >&2; exit 3') exited with 3.\\nout\\nerr\\n"
            "The backup run is not started.\n" },
        { "no-such-program-here --x", 30, false, "] [ERR] Command before the run not found: no-such-program-here" },
        { "echo 'open", 30, false, "] [ERR] Command before the run cannot be read (a quote is not closed)" },
        { "sleep 30", 1, false, "] [ERR] Command before the run (sleep 30) was stopped after 1 s." },
        // No shell: the words reach the program as they are.
        { "printf %s| $HOME ; 'a b' *", 30, true, "exited with 0.\\n$HOME|;|a b|*|\n" },
    };
    for (const Case& c : cases) {
        // Reset on each pass, so the log holds only this case's lines and an empty command can be
        // shown to log nothing.
        test::reset_data_dir();
        EXPECT_EQ(run_hooks::run_before(with("run_command_before", c.command, c.timeout)), c.runs) << c.command;
        const std::string log = log_text();
        if (*c.logged)
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        else
            EXPECT_EQ(log, "");
    }
}

TEST_F(RunHooksTest, CommandAfterGetsTheSummaryAndItsFailureIsAWarning)
{
    // The counts 2, 1 and 3 reach the command as VELLORAN_OK, VELLORAN_SKIPPED and
    // VELLORAN_ERRORS, and VELLORAN_SUMMARY gives them in the OK/SKIP/ERR form.
    run_hooks::run_after(with("run_command_after",
                             R"(sh -c 'echo "$VELLORAN_SUMMARY/$VELLORAN_OK/$VELLORAN_SKIPPED/$VELLORAN_ERRORS"')"),
        2, 1, 3);
    EXPECT_NE(log_text().find("exited with 0.\\nOK:2 SKIP:1 ERR:3/2/1/3\n"), std::string::npos) << log_text();

    run_hooks::run_after(with("run_command_after", "false"), 1, 0, 0);
    EXPECT_NE(log_text().find("] [WARN] Command after the run (false) exited with 1."), std::string::npos);
}

TEST_F(RunHooksTest, OutputInTheLogIsBounded)
{
    run_hooks::run_after(with("run_command_after", "sh -c 'head -c 100000 /dev/zero | tr \"\\0\" x'"), 0, 0, 0);
    const std::string log = log_text();
    // The command prints 100000 bytes. The log keeps MAX_OUTPUT of them and counts the rest; 95904
    // more bytes means MAX_OUTPUT is 4096.
    EXPECT_NE(log.find(std::string(run_hooks::MAX_OUTPUT, 'x') + "\\n… (95904 more bytes not kept)"), std::string::npos)
        << log.size();
    EXPECT_LT(log.size(), run_hooks::MAX_OUTPUT + 500);
}
