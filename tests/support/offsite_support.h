#pragma once

#include "core/common/process.h"
#include "support/test_support.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace velloran::test {

// The suite's remotes "sftp", "crypt" (over sftp) and "s3" in one rclone config, which RCLONE_CONFIG names
// while the object lives.
class OffsiteRemotes
{
public:
    OffsiteRemotes();
    // A folder on remote that no other test uses: an absolute path for sftp, below the bucket for s3.
    std::string folder(const std::string& remote, const std::string& name) const;
    std::string sftp_root() const { return _sftp.at("ROOT"); }

private:
    std::map<std::string, std::string> _sftp;
    TempDir _dir;
    std::unique_ptr<ScopedEnv> _config;
    // rclone 1.60's S3 client refuses any AWS_CA_BUNDLE on a plain-HTTP endpoint.
    ScopedEnv _ca_bundle { "AWS_CA_BUNDLE", std::nullopt };
};

// Runs rclone with args (the config of RCLONE_CONFIG).
process::Result rclone(const std::vector<std::string>& args);

} // namespace velloran::test
