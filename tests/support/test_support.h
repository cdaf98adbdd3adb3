#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velloran::test {

// A fresh folder below the system temp folder, removed when the object goes.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return _path; }
    std::filesystem::path operator/(std::string_view name) const { return _path / name; }

private:
    std::filesystem::path _path;
};

// Sets (or, with nullopt, unsets) an environment variable and restores the old value when it goes.
class ScopedEnv
{
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string _name;
    std::optional<std::string> _old;
};

void write_file(const std::filesystem::path& path, std::string_view content);
std::string read_file(const std::filesystem::path& path);

// size bytes of seeded noise, which no compressor shrinks.
std::string noise(std::size_t size, std::uint64_t seed);

// Every regular file below root as a path relative to it with "/" separators, sorted.
std::vector<std::string> files_below(const std::filesystem::path& root);

// Empties the data folder named by APPDATA so that each test starts without settings or log.
void reset_data_dir();

// The KEY=VALUE lines a server fixture wrote to its state file; throws when that fixture is not running.
std::map<std::string, std::string> fixture_facts_at(const std::filesystem::path& file);
// The same for the suite's fixtures, whose state files are in tests/ of the build tree.
std::map<std::string, std::string> fixture_facts(const std::string& state);

} // namespace velloran::test
