/*
 * Tests that offsite_fetch brings back, from an SFTP remote, the parts of a backup chain that a
 * target has lost. The fixture puts items on a remote folder and records each in the offsite
 * queue's sent list as if sent from the target. plan lists the chain that ends at a chosen item
 * and which of its parts are missing locally, and make_chain_local fetches those parts. The tests
 * check that only the chain's parts arrive, that a part missing on the remote stops the fetch with
 * nothing left behind, and that two simultaneous fetches of one item both end with the whole file.
 */
#include "core/offsite/offsite_fetch.h"

#include "core/log/logger.h"
#include "support/offsite_support.h"
#include "support/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace velloran {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A project's items on the SFTP remote, recorded as sent from a target that has lost some of them.
class OffsiteFetchTest : public ::testing::Test
{
protected:
    void SetUp() override { test::reset_data_dir(); }

    // Puts name on the remote (a file, or a folder with one file) and records it as sent from target.
    void on_remote(const std::string& name, const std::string& content, bool folder = false)
    {
        // A folder item holds one file at site/index.html. The sent record is keyed by the target
        // path and item name and carries the remote sftp, the remote path, the folder flag and a
        // time of 0.
        const std::string path = remote_folder + "/" + name;
        test::write_file(folder ? path + "/site/index.html" : path, content);
        offsite_queue::update([&](offsite_queue::State& s) {
            s.sent.push_back({ { target.path().string(), name }, "sftp", path, folder, 0 });
        });
    }
    std::vector<std::string> names(const std::vector<fs::path>& paths)
    {
        std::vector<std::string> out;
        for (const fs::path& p : paths)
            out.push_back(p.filename().string());
        return out;
    }
    // Lists entries in the target that carry the temporary prefix, which a finished fetch must not
    // leave.
    std::vector<std::string> leftovers()
    {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(target.path()))
            if (e.path().filename().string().starts_with(".velloran-tmp-"))
                out.push_back(e.path().filename().string());
        return out;
    }

    test::OffsiteRemotes remotes;
    test::TempDir target;
    // Each fixture gets its own remote folder, named after its temporary target, so tests do not
    // see each other's items.
    const std::string remote_folder = remotes.folder("sftp", "fetch-" + target.path().filename().string());
};

TEST_F(OffsiteFetchTest, TheMissingPartsOfTheChainComeBackAndNothingElse)
{
    // The chain for the chosen incremental runs back to the project's full ZIP through the
    // incremental folder between them. The later incremental and the other project's ZIP are not
    // part of it.
    on_remote("site_2025-04-15_18-00.zip", "full");
    on_remote("site_2025-04-16_18-00_inc", "inc one", true);
    on_remote("site_2025-04-17_18-00_inc.zip", "inc two");
    on_remote("site_2025-04-18_18-00_inc.zip", "after the chosen one");
    on_remote("other_2025-04-15_18-00.zip", "another project");
    test::write_file(target / "site_2025-04-17_18-00_inc.zip", "inc two");

    const auto plan = offsite_fetch::plan(target.path(), "site_2025-04-17_18-00_inc.zip");
    EXPECT_EQ(names(plan.chain),
        (std::vector<std::string> {
            "site_2025-04-15_18-00.zip", "site_2025-04-16_18-00_inc", "site_2025-04-17_18-00_inc.zip" }));
    // Two of the three parts are missing. The chosen item, already present, is still the chain's
    // last entry at its local path.
    ASSERT_EQ(plan.missing.size(), 2u);
    EXPECT_TRUE(plan.chain.back() == target / "site_2025-04-17_18-00_inc.zip");

    std::vector<std::string> progress;
    // The callback is called once per fetched part, in chain order.
    const auto result = offsite_fetch::make_chain_local(target.path(), "site_2025-04-17_18-00_inc.zip", nullptr,
        [&](const std::string& item) { progress.push_back(item); });

    EXPECT_TRUE(result.complete()) << result.error;
    EXPECT_EQ(result.fetched, 2);
    EXPECT_EQ(progress, (std::vector<std::string> { "site_2025-04-15_18-00.zip", "site_2025-04-16_18-00_inc" }));
    EXPECT_EQ(test::read_file(target / "site_2025-04-15_18-00.zip"), "full");
    EXPECT_EQ(test::read_file(target / "site_2025-04-16_18-00_inc" / "site" / "index.html"), "inc one");
    EXPECT_FALSE(fs::exists(target / "site_2025-04-18_18-00_inc.zip"));
    EXPECT_FALSE(fs::exists(target / "other_2025-04-15_18-00.zip"));
    EXPECT_TRUE(leftovers().empty());
    // A fresh plan after the fetch finds nothing missing.
    EXPECT_TRUE(offsite_fetch::plan(target.path(), "site_2025-04-17_18-00_inc.zip").missing.empty());
}

TEST_F(OffsiteFetchTest, APartThatCannotBeFetchedStopsWithItsNameAndLeavesNothing)
{
    on_remote("site_2025-04-15_18-00.zip", "full");
    on_remote("site_2025-04-16_18-00_inc.zip", "inc");
    // Removing the full ZIP from the remote makes the chain's first part impossible to fetch.
    fs::remove(remote_folder + "/site_2025-04-15_18-00.zip"); // lost on the server as well

    const auto result = offsite_fetch::make_chain_local(target.path(), "site_2025-04-16_18-00_inc.zip", nullptr);

    EXPECT_FALSE(result.complete());
    // The error starts with the failed part's name followed by a separator.
    EXPECT_THAT(result.error, HasSubstr("site_2025-04-15_18-00.zip \xE2\x80\x94 "));
    EXPECT_EQ(result.fetched, 0);
    // The rest of the chain is of no use without its first part: it is not fetched either.
    EXPECT_TRUE(fs::is_empty(target.path()));
    // The failure is also logged at error level under the part's name.
    std::string log;
    for (const auto& line : logger::read_last(100))
        log += line;
    EXPECT_THAT(log, HasSubstr("[ERR] Offsite ERR: site_2025-04-15_18-00.zip"));
}

TEST_F(OffsiteFetchTest, TwoFetchesOfOneChainAtOnceBothEndWithTheWholeItem)
{
    // A 4 MiB item makes the two fetches overlap. Both must report complete, the file must hold
    // every byte, and no temporary file may remain from either.
    const std::string big(4 << 20, 'x');
    on_remote("site_2025-04-15_18-00.zip", big);
    offsite_fetch::Result first;
    offsite_fetch::Result second;
    std::thread other(
        [&] { second = offsite_fetch::make_chain_local(target.path(), "site_2025-04-15_18-00.zip", nullptr); });
    first = offsite_fetch::make_chain_local(target.path(), "site_2025-04-15_18-00.zip", nullptr);
    other.join();

    EXPECT_TRUE(first.complete()) << first.error;
    EXPECT_TRUE(second.complete()) << second.error;
    EXPECT_EQ(test::read_file(target / "site_2025-04-15_18-00.zip"), big);
    EXPECT_TRUE(leftovers().empty());
}

} // namespace
} // namespace velloran
