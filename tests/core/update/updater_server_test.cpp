/*
 * Runs the update check against a local HTTPS server started by a fixture script, which gives a
 * fixed answer for each path. The trusted port presents a certificate the test CA vouches for, and
 * the rogue port a self-signed one. Each test points VELLORAN_UPDATES_URL at a path and inspects
 * the UpdateInfo that check_for_updates returns, covering good manifests and each described
 * failure.
 */
#include "core/update/updater.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <sstream>
#include <thread>

using namespace velloran;

namespace {

// The server that tests/fixtures/update_server.sh started for this build.
class UpdateServer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // VELLORAN_UPDATE_SERVER_DIR comes from the build. The folder holds a ports file with the
        // trusted and rogue port numbers and the CA certificate.
        folder = VELLORAN_UPDATE_SERVER_DIR;
        std::istringstream ports(test::read_file(folder / "ports"));
        ports >> trusted_port >> rogue_port;
        // A missing or short ports file leaves rogue_port at 0 and stops the test here.
        ASSERT_GT(rogue_port, 0);
        // SSL_CERT_FILE makes the TLS layer trust the test CA. One test unsets it, and SetUp sets
        // it again before each test.
        setenv("SSL_CERT_FILE", (folder / "ca.pem").c_str(), 1);
    }

    updater::UpdateInfo check(const std::string& path, int port = 0, const std::string& host = "127.0.0.1")
    {
        // A zero port selects the trusted port, and the default host is the loopback address.
        const std::string url = "https://" + host + ":" + std::to_string(port ? port : trusted_port) + path;
        setenv("VELLORAN_UPDATES_URL", url.c_str(), 1);
        // Passes 5 instead of the default used by the hang test, which waits eight seconds.
        return updater::check_for_updates(5);
    }

    std::filesystem::path folder;
    int trusted_port = 0;
    int rogue_port = 0;
};

TEST_F(UpdateServer, NewerVersionFillsEverything)
{
    const auto info = check("/newer");
    EXPECT_EQ(info.error, "");
    EXPECT_TRUE(info.available);
    EXPECT_EQ(info.current_version, "1.5.0");
    // latest_version keeps the leading v exactly as the manifest gives it.
    EXPECT_EQ(info.latest_version, "v1.6.0");
    EXPECT_EQ(info.release_date, "2026-05-13");
    EXPECT_EQ(info.release_notes, "Faster backups.\nNew mail reader.");
    EXPECT_EQ(info.download_url, "https://downloads.example.org/velloran-1.6.0");
}

TEST_F(UpdateServer, AnswersWithoutANewerVersion)
{
    struct Case
    {
        const char* path;
        const char* latest;
    };
    // /missing answers without a version, so latest_version stays empty and no update is offered.
    for (const Case c : { Case { "/same", "1.5.0" }, Case { "/missing", "" } }) {
        const auto info = check(c.path);
        EXPECT_EQ(info.error, "") << c.path;
        EXPECT_FALSE(info.available) << c.path;
        EXPECT_EQ(info.latest_version, c.latest) << c.path;
    }
}

TEST_F(UpdateServer, SendsTheProgramAsUserAgentAndFollowsRedirects)
{
    // The /agent path sends the request's user agent back as the release notes.
    EXPECT_EQ(check("/agent").release_notes, "Velloran/1.5.0");
    EXPECT_TRUE(check("/redirect").available);
}

TEST_F(UpdateServer, FailuresAreDescribed)
{
    struct Case
    {
        const char* path;
        const char* error;
    };
    for (const Case c : { Case { "/error", "The update server answered with HTTP error 500" },
             Case { "/invalid", "The update manifest is not valid JSON" },
             Case { "/array", "The update manifest is not a JSON object" },
             Case { "/wrong-type", "The update manifest is invalid: \"release_date\" is not text" },
             Case { "/large", "Update manifest too large (more than 1 MiB)" },
             Case { "/endless", "Update manifest too large (more than 1 MiB)" },
             Case { "/deep", "The update manifest is nested more than 64 levels deep" } }) {
        // Every failure must also leave available false.
        const auto info = check(c.path);
        EXPECT_EQ(info.error, c.error) << c.path;
        EXPECT_FALSE(info.available) << c.path;
    }
    // Members read before the failing one stay filled.
    EXPECT_EQ(check("/wrong-type").latest_version, "1.6.0");
    // The limit itself is still a manifest.
    const auto at_limit = check("/at-limit");
    EXPECT_EQ(at_limit.error, "");
    EXPECT_TRUE(at_limit.available);
}

TEST_F(UpdateServer, CertificatesAreVerified)
{
    const std::string failed = "The update server's certificate could not be verified";
    // rfind with position 0 checks that the error starts with the message, so extra detail may
    // follow it.
    EXPECT_EQ(check("/newer", rogue_port).error.rfind(failed, 0), 0u) << "self-signed";
    // localhost reaches the same server, but its certificate does not list that name, so
    // verification fails.
    EXPECT_EQ(check("/newer", 0, "localhost").error.rfind(failed, 0), 0u) << "name not in the certificate";
    unsetenv("SSL_CERT_FILE");
    const auto untrusted = check("/newer");
    EXPECT_FALSE(untrusted.error.empty()) << "test CA not trusted without SSL_CERT_FILE";
    EXPECT_FALSE(untrusted.available);
}

TEST_F(UpdateServer, NoAnswerTimesOutAfterEightSeconds)
{
    // No timeout is passed here, so the default applies; the upper bound leaves room for a slow
    // machine.
    setenv("VELLORAN_UPDATES_URL", ("https://127.0.0.1:" + std::to_string(trusted_port) + "/hang").c_str(), 1);
    const auto start = std::chrono::steady_clock::now();
    const auto info = updater::check_for_updates();
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(info.error, "No answer from the update server within 8 seconds");
    EXPECT_GE(seconds, 7.5);
    EXPECT_LT(seconds, 15.0);
}

TEST_F(UpdateServer, NoServerIsAFailure)
{
    // Port 1 is used as a port with no server behind it, so the connection fails.
    const auto info = check("/newer", 1);
    EXPECT_EQ(info.error.rfind("Could not reach the update server: ", 0), 0u) << info.error;
}

TEST_F(UpdateServer, AsyncCheckCallsBackOnAnotherThread)
{
    setenv("VELLORAN_UPDATES_URL", ("https://127.0.0.1:" + std::to_string(trusted_port) + "/newer").c_str(), 1);
    std::promise<std::pair<updater::UpdateInfo, std::thread::id>> done;
    // The callback runs on a worker thread. The promise carries its result and thread id back, and
    // the 20-second wait keeps a missing callback from hanging the test.
    updater::check_async([&done](updater::UpdateInfo info) { done.set_value({ info, std::this_thread::get_id() }); });
    auto future = done.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const auto [info, thread] = future.get();
    EXPECT_TRUE(info.available);
    EXPECT_NE(thread, std::this_thread::get_id());
}

} // namespace
