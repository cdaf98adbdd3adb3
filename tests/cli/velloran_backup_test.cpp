#include "core/files/restore_engine.h"
#include "core/log/logger.h"
#include "core/settings/config.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace velloran;

extern char** environ;

namespace {

fs::path program()
{
    return fs::path(std::getenv("VELLORAN_BINARY_DIR")) / "cli" / "velloran-backup";
}

struct Child
{
    pid_t pid = -1;
    fs::path out, err;

    // Exit status, or 128 + signal.
    int wait()
    {
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::string stdout_text() const { return test::read_file(out); }
};

Child start(const test::TempDir& tmp, const std::vector<std::string>& args)
{
    static int serial = 0;
    Child child;
    child.out = tmp / ("out" + std::to_string(++serial));
    child.err = tmp / ("err" + std::to_string(serial));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, child.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, child.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> argv_text = { program().string() };
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    return child;
}

std::pair<int, std::string> run_cli(const test::TempDir& tmp, const std::vector<std::string>& args)
{
    Child child = start(tmp, args);
    const int code = child.wait();
    return { code, child.stdout_text() };
}

std::vector<std::string> archive_named_entries(const fs::path& dir)
{
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (restore_engine::parse_archive_info(e.path().filename().string()))
            out.push_back(e.path().filename().string());
    return out;
}

// About 160 MB of incompressible files: long enough to catch a ZIP run in the middle.
fs::path make_large_project(const fs::path& root)
{
    const fs::path src = root / "bigproject";
    fs::create_directories(src);
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    std::string data(256 * 1024, '\0');
    for (int f = 0; f < 640; ++f) {
        for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            std::memcpy(&data[i], &x, 8);
        }
        test::write_file(src / ("blob" + std::to_string(f) + ".bin"), data);
    }
    return src;
}

// Waits until the run has written a few megabytes into its work folder in the target.
bool wait_for_zip_in_progress(const fs::path& target)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code ec;
        for (fs::recursive_directory_iterator it(target, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().string().find(".velloran-tmp-") != std::string::npos && it->is_regular_file(ec)
                && it->file_size(ec) > 4 * 1024 * 1024)
                return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

class VelloranBackupCli : public ::testing::Test
{
protected:
    void SetUp() override { test::reset_data_dir(); }
    test::TempDir tmp;
    fs::path target = tmp / "target";
};

} // namespace

TEST_F(VelloranBackupCli, BackupChainAndRestoreRoundTrip)
{
    const fs::path src = tmp / "webshop";
    test::write_file(src / "src" / "index.html", "<html>");
    test::write_file(src / "README", "read me");

    EXPECT_EQ(run_cli(tmp, { "backup", "--target", target.string(), "--level", "9", src.string() }),
        std::make_pair(0, std::string("OK:1 SKIP:0 ERR:0\n")));
    const auto items = archive_named_entries(target);
    ASSERT_EQ(items.size(), 1u);

    const auto [chain_code, chain_out] = run_cli(tmp, { "chain", "--target", target.string(), items[0] });
    EXPECT_EQ(chain_code, 0);
    EXPECT_EQ(chain_out, (target / items[0]).string() + "\n");

    const auto [restore_code, restore_out]
        = run_cli(tmp, { "restore", "--target", target.string(), "--to", (tmp / "back").string(), items[0] });
    EXPECT_EQ(restore_code, 0);
    EXPECT_EQ(restore_out, items[0] + "\n✅ " + items[0] + "\n");
    EXPECT_EQ(test::read_file(tmp / "back" / "src" / "index.html"), "<html>");
    EXPECT_EQ(test::read_file(tmp / "back" / "README"), "read me");
}

TEST_F(VelloranBackupCli, ExitCodes)
{
    test::write_file(tmp / "a_file", "x");
    const std::string t = target.string();
    struct Case
    {
        std::vector<std::string> args;
        int code;
    };
    const std::vector<Case> cases = {
        { { "backup", "--target", t, (tmp / "missing").string() }, 1 },
        { { "backup", "--target", t, "--level", "12", (tmp / "x").string() }, 2 },
        { { "backup", "--target", t, "--full", "--incremental", (tmp / "x").string() }, 2 },
        { { "backup", "--target", t }, 2 },
        { { "backup", "--target", (tmp / "a_file" / "t").string(), tmp.path().string() }, 2 },
        { { "backup", "--bogus" }, 2 },
        { { "chain", "--target", t, "nothing_2025-04-15_18-00.zip" }, 1 },
        { { "restore", "--target", t, "--to", (tmp / "d").string(), "nothing_2025-04-15_18-00.zip" }, 1 },
        { { "frobnicate" }, 2 },
        { { "--help" }, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args.back() : ""));
        EXPECT_EQ(run_cli(tmp, c.args).first, c.code);
    }
    EXPECT_EQ(run_cli(tmp, cases[0].args).second, "OK:0 SKIP:0 ERR:1\n");
}

TEST_F(VelloranBackupCli, SigintCancelsTheZipAndStillEndsTheRun)
{
    const fs::path src = make_large_project(tmp.path());
    Child child = start(tmp, { "backup", "--target", target.string(), "--level", "1", src.string() });
    ASSERT_TRUE(wait_for_zip_in_progress(target));
    ::kill(child.pid, SIGINT);
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(child.stdout_text(), "OK:0 SKIP:0 ERR:0\n");
    EXPECT_TRUE(fs::is_empty(target));
    const auto lines = logger::read_last(2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("[WARN] Backup cancelled by user."), std::string::npos);
    EXPECT_NE(lines[1].find("[END] ===== Done — OK:0 SKIP:0 ERR:0 ====="), std::string::npos);
}

TEST_F(VelloranBackupCli, SigkillLeavesNoArchiveAndTheNextRunCleansUp)
{
    const fs::path src = make_large_project(tmp.path());
    Child child = start(tmp, { "backup", "--target", target.string(), "--level", "1", src.string() });
    ASSERT_TRUE(wait_for_zip_in_progress(target));
    ::kill(child.pid, SIGKILL);
    EXPECT_EQ(child.wait(), 128 + SIGKILL);
    EXPECT_TRUE(archive_named_entries(target).empty());
    EXPECT_FALSE(fs::is_empty(target)) << "the killed run's work folder is still there";

    const fs::path small = tmp / "small";
    test::write_file(small / "a.txt", "a");
    EXPECT_EQ(run_cli(tmp, { "backup", "--target", target.string(), small.string() }).first, 0);
    const auto items = archive_named_entries(target);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_TRUE(items[0].starts_with("small_"));
    EXPECT_EQ(std::distance(fs::directory_iterator(target), fs::directory_iterator()), 1);
}

// Three projects in the settings, a and c ticked, with an incremental strategy and an exclude pattern.
class ConfiguredBackup : public VelloranBackupCli
{
protected:
    void SetUp() override
    {
        VelloranBackupCli::SetUp();
        Settings settings = config::load();
        settings["target"] = target.string();
        settings["projects"] = Settings::array();
        for (const char* name : { "alpha", "beta", "gamma" }) {
            test::write_file(tmp / name / "main.c", "int main;");
            settings["projects"].push_back((tmp / name).string());
        }
        settings["projects_selected"] = { (tmp / "alpha").string(), (tmp / "gamma").string() };
        settings["strategy"] = "incremental";
        settings["zip_level"] = 9;
        settings["exclude_patterns"] = { "*.log" };
        config::save(settings);
    }

    static std::string log_text()
    {
        std::string text;
        for (const std::string& line : logger::read_last())
            text += line;
        return text;
    }
    static std::vector<std::string> items_in(const fs::path& dir)
    {
        std::vector<std::string> items = archive_named_entries(dir);
        std::sort(items.begin(), items.end());
        return items;
    }
};

TEST_F(ConfiguredBackup, WithoutProjectsRunsTheTickedProjectsWithTheSettings)
{
    EXPECT_EQ(run_cli(tmp, { "backup" }), std::make_pair(0, std::string("OK:2 SKIP:0 ERR:0\n")));

    const auto items = items_in(target);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_TRUE(items[0].starts_with("alpha_") && items[0].ends_with(".zip")) << items[0];
    EXPECT_TRUE(items[1].starts_with("gamma_") && items[1].ends_with(".zip")) << items[1];
    const std::string log = log_text();
    EXPECT_NE(log.find("[INFO] Exclude patterns: *.log\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[START] ===== Backup started [INC][ZIP] — 2 project(s) ====="), std::string::npos) << log;
}

TEST_F(ConfiguredBackup, CommandLineOptionsReplaceTheSettings)
{
    Settings settings = config::load();
    settings["projects_selected"] = Settings::array();
    config::save(settings);
    const fs::path other = tmp / "other-target";

    EXPECT_EQ(run_cli(tmp, { "backup", "--full", "--folder", "--exclude", "*.tmp", "--target", other.string() }),
        std::make_pair(0, std::string("OK:3 SKIP:0 ERR:0\n")));

    const auto items = items_in(other);
    ASSERT_EQ(items.size(), 3u) << "no project ticked means every project";
    for (const auto& item : items)
        EXPECT_TRUE(fs::is_directory(other / item)) << item;
    EXPECT_FALSE(fs::exists(target));
    const std::string log = log_text();
    EXPECT_NE(log.find("[INFO] Exclude patterns: *.tmp\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[START] ===== Backup started [FULL][COPY] — 3 project(s) ====="), std::string::npos) << log;
}

TEST_F(ConfiguredBackup, NothingToRunExitsTwoAndSaysWhy)
{
    struct Case
    {
        const char* what;
        std::function<void(Settings&)> change;
        const char* message;
    };
    const Case cases[] = {
        { "no projects", [](Settings& s) { s["projects"] = Settings::array(); }, "no project configured" },
        { "ticks of removed projects", [](Settings& s) { s["projects_selected"] = { "/gone" }; }, "is ticked" },
        { "drive not plugged in", [](Settings& s) { s["target"] = "/media/velloran-nobody/STICK/backups"; },
            "is not present" },
        { "unusable level", [](Settings& s) { s["zip_level"] = "high"; }, "zip_level" },
    };
    const Settings good = config::load();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Settings settings = good;
        c.change(settings);
        config::save(settings);
        Child child = start(tmp, { "backup" });
        EXPECT_EQ(child.wait(), 2);
        EXPECT_EQ(child.stdout_text(), "");
        EXPECT_NE(test::read_file(child.err).find(c.message), std::string::npos) << test::read_file(child.err);
    }
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(VelloranBackupCli, ARestoreThatLeftFilesOutIsNotASuccess)
{
    const fs::path item = target / "w_2025-04-15_18-00.zip";
    fs::create_directories(target);
    ASSERT_EQ(std::system(("/usr/bin/python3 -c \"import sys, zipfile; z = zipfile.ZipFile(sys.argv[1], 'w'); "
                           "z.writestr('w/a.txt', 'a'); z.writestr('../escape.txt', 'x'); z.close()\" '"
                  + item.string() + "'")
                              .c_str()),
        0);

    const auto [code, out]
        = run_cli(tmp, { "restore", "--target", target.string(), "--to", (tmp / "back").string(), item.filename() });

    EXPECT_EQ(code, 1);
    EXPECT_NE(
        out.find("✅ w_2025-04-15_18-00.zip\n⚠️ w_2025-04-15_18-00.zip — skipped ../escape.txt: leaves the "
                 "destination\n"),
        std::string::npos)
        << out;
    EXPECT_EQ(test::read_file(tmp / "back" / "a.txt"), "a");
    EXPECT_FALSE(fs::exists(tmp / "escape.txt"));
}
