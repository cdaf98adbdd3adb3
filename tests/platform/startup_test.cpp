#include "platform/startup.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace velloran;
namespace fs = std::filesystem;

namespace {

class StartupTest : public ::testing::Test
{
protected:
    test::TempDir _config;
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
    EXPECT_NE(content.find("\nExec=\"" + program + "\"\n"), std::string::npos) << content;

    EXPECT_TRUE(startup::disable());
    EXPECT_FALSE(startup::is_enabled());
    EXPECT_FALSE(fs::exists(entry()));
}

TEST_F(StartupTest, AnyEntryCountsAndEnableReplacesIt)
{
    test::write_file(entry(), "whatever");
    EXPECT_TRUE(startup::is_enabled());
    ASSERT_TRUE(startup::enable());
    EXPECT_NE(test::read_file(entry()).find("Exec="), std::string::npos);
    for (const auto& file : fs::directory_iterator(entry().parent_path()))
        EXPECT_EQ(file.path().filename(), "velloran.desktop");
}

TEST_F(StartupTest, DisableIsTrueWhenNothingIsThereOrRemovalFails)
{
    EXPECT_TRUE(startup::disable());
    // A folder in the entry's place cannot be removed as a file.
    fs::create_directories(entry() / "in-the-way");
    EXPECT_TRUE(startup::disable());
}

TEST_F(StartupTest, EnableIsFalseWhenTheEntryCannotBeWritten)
{
    // The autostart folder's place is taken by a file.
    test::write_file(_config / "autostart", "not a folder");
    EXPECT_FALSE(startup::enable());
    EXPECT_FALSE(startup::is_enabled());
}

} // namespace
