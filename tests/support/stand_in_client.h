#pragma once

#include "support/test_support.h"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace velloran::test {

// The stand-in client tool of tests/fixtures: records each call's arguments and environment and answers
// as its mode says (see the script). The mode and record folder reach it through the environment.
class StandInClient
{
public:
    explicit StandInClient(const std::string& mode = "ok");
    ~StandInClient();

    static std::filesystem::path script();
    void set_mode(const std::string& mode);

    // A folder holding the stand-in under name, put first on PATH for the object's life.
    void install_on_path(const std::string& name);

    int calls() const;
    std::vector<std::string> args(int call) const; // call counts from 1
    std::map<std::string, std::string> env(int call) const;

private:
    TempDir _record;
    TempDir _bin;
    std::string _saved_path;
};

} // namespace velloran::test
