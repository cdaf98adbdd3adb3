/*
 * Builds the rclone config for offsite tests by joining the sftp and s3 fixtures' config files
 * into one file in a temp folder and pointing RCLONE_CONFIG at it; folder maps a test's name to a
 * path on each remote.
 */
#include "support/offsite_support.h"

namespace velloran::test {

OffsiteRemotes::OffsiteRemotes()
    : _sftp(fixture_facts("sftp.state"))
{
    const auto s3 = fixture_facts("s3.state");
    // The newline keeps the last line of the first file apart from the first line of the second.
    write_file(_dir / "rclone.conf", read_file(_sftp.at("RCLONE_CONF")) + "\n" + read_file(s3.at("RCLONE_CONF")));
    _config = std::make_unique<ScopedEnv>("RCLONE_CONFIG", (_dir / "rclone.conf").string());
}

std::string OffsiteRemotes::folder(const std::string& remote, const std::string& name) const
{
    if (remote == "sftp")
        return sftp_root() + "/" + name;
    if (remote == "s3")
        return "velloran/" + name;
    return name;
}

process::Result rclone(const std::vector<std::string>& args)
{
    return process::run(*process::find_executable("rclone"), args);
}

} // namespace velloran::test
