/*
 * Tests the autostart entry: enable writes a desktop entry under XDG_CONFIG_HOME/autostart naming
 * the running program, is_enabled reports whether any file is there, and disable removes it. Each
 * test points XDG_CONFIG_HOME at a fresh temp folder. One test starts a copy of this program whose
 * static initializer deletes that copy and calls enable before any test runs.
 */
#include "core/common/constants.h"
#include "core/common/process.h"
#include "platform/startup.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>

using namespace velloran;
namespace fs = std::filesystem;

namespace {

// Run as a copy of this test program: remove the copy, as a package upgrade replaces the installed
// program while it runs, then write the entry.
[[maybe_unused]] const bool replaced_program_child = [] {
    // The initializer runs before main, so a child started with this variable never reaches the
    // tests and leaves through _Exit with enable's result.
    if (!std::getenv("VELLORAN_STARTUP_REPLACED"))
        return false;
    // Once the running file is deleted, the kernel's /proc/self/exe link gains a " (deleted)"
    // suffix, which the entry's Exec line must not carry, as the test below checks.
    fs::remove(program_path());
    std::_Exit(startup::enable() ? 0 : 1);
}();

class StartupTest : public ::testing::Test
{
protected:
    test::TempDir _config;
    // Members are initialized in declaration order, so the temp folder exists before the variable
    // names it.
    test::ScopedEnv _xdg { "XDG_CONFIG_HOME", _config.path().string() };
    fs::path entry() const { return _config / "autostart" / "velloran.desktop"; }
};

TEST_F(StartupTest, EnableWritesTheEntryAndDisableRemovesIt)
{
    EXPECT_FALSE(startup::is_enabled());
    ASSERT_TRUE(startup::enable());
    EXPECT_TRUE(startup::is_enabled());

    const std::string content = test::read_file(entry());
    const std::string program = fs::read_symlink("/proc/self/exe").string();
    EXPECT_NE(content.find("[Desktop Entry]\n"), std::string::npos);
    EXPECT_NE(content.find("\nType=Application\n"), std::string::npos);
    // Exec must hold the absolute, quoted path that /proc/self/exe resolves to.
    EXPECT_NE(content.find("\nExec=\"" + program + "\"\n"), std::string::npos) << content;

    EXPECT_TRUE(startup::disable());
    EXPECT_FALSE(startup::is_enabled());
    EXPECT_FALSE(fs::exists(entry()));
}

TEST_F(StartupTest, AProgramReplacedWhileRunningStillNamesItsPath)
{
    const fs::path copy = _config / "velloran";
    fs::copy_file("/proc/self/exe", copy);
    fs::permissions(copy, fs::perms::owner_exec, fs::perm_options::add);

    process::Options options;
    options.env = { { "VELLORAN_STARTUP_REPLACED", "1" } };
    // Exit code 0 means enable returned true inside the child.
    ASSERT_EQ(process::run(copy, {}, options).exit_code, 0);

    ASSERT_FALSE(fs::exists(copy));
    EXPECT_NE(test::read_file(entry()).find("\nExec=\"" + copy.string() + "\"\n"), std::string::npos)
        << test::read_file(entry());
}

TEST_F(StartupTest, AnyEntryCountsAndEnableReplacesIt)
{
    // The content is not checked: the mere presence of the file counts as enabled.
    test::write_file(entry(), "whatever");
    EXPECT_TRUE(startup::is_enabled());
    ASSERT_TRUE(startup::enable());
    EXPECT_NE(test::read_file(entry()).find("Exec="), std::string::npos);
    // Only one file remains, so enable overwrote the entry in place rather than writing another
    // beside it.
    for (const auto& file : fs::directory_iterator(entry().parent_path()))
        EXPECT_EQ(file.path().filename(), "velloran.desktop");
}

TEST_F(StartupTest, DisableIsTrueWhenNothingIsThereOrRemovalFails)
{
    EXPECT_TRUE(startup::disable());
    // A folder in the entry's place cannot be removed as a file.
    fs::create_directories(entry() / "in-the-way");
    // disable still reports true when a folder in the entry's place cannot be removed.
    EXPECT_TRUE(startup::disable());
}

TEST_F(StartupTest, EnableIsFalseWhenTheEntryCannotBeWritten)
{
    // The autostart folder's place is taken by a file.
    test::write_file(_config / "autostart", "not a folder");
    // A file in the autostart folder's place makes enable fail and leaves nothing enabled.
    EXPECT_FALSE(startup::enable());
    EXPECT_FALSE(startup::is_enabled());
}

} // namespace
