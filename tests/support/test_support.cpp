/*
 * Shared helpers for the test programs: a self-removing temp folder, a scoped environment
 * variable, binary file read and write, seeded noise, a sorted file listing and readers for server
 * fixture state files. A static object, built when the program starts and before any test, gives
 * each process its own APPDATA and key folder and fills in the source and build folder variables
 * from compile-time values unless they are already set. reset_data_dir then empties the folder
 * get_data_dir returns, and fixture_facts looks for state files in tests/ below
 * VELLORAN_BINARY_DIR.
 */
#include "support/test_support.h"

#include "core/common/constants.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace velloran::test {

TempDir::TempDir()
{
    // mkdtemp rewrites the trailing XXXXXX in place, so the template goes through a writable
    // string and _path takes the changed name.
    std::string tmpl = (std::filesystem::temp_directory_path() / "velloran-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    _path = tmpl;
}

TempDir::~TempDir()
{
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::error_code ec;
    std::filesystem::remove_all(_path, ec);
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : _name(std::move(name))
{
    // _old stays empty when the variable was unset, so the destructor unsets it again instead of
    // setting it to an empty value.
    if (const char* old = std::getenv(_name.c_str()))
        _old = old;
    if (value)
        setenv(_name.c_str(), value->c_str(), 1);
    else
        unsetenv(_name.c_str());
}

ScopedEnv::~ScopedEnv()
{
    if (_old)
        setenv(_name.c_str(), _old->c_str(), 1);
    else
        unsetenv(_name.c_str());
}

void write_file(const std::filesystem::path& path, std::string_view content)
{
    // Missing parent folders are made first; the stream check after writing catches both a failed
    // open and a failed write.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    std::ostringstream buf;
    buf << in.rdbuf();
    return std::move(buf).str();
}

std::string noise(std::size_t size, std::uint64_t seed)
{
    std::string out(size, '\0');
    for (char& c : out) {
        // A 64-bit xorshift step with shifts 13, 7 and 17; each byte takes the low 8 bits of the
        // new state, so the same seed always gives the same bytes.
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        c = static_cast<char>(seed);
    }
    return out;
}

std::vector<std::string> files_below(const std::filesystem::path& root)
{
    std::vector<std::string> out;
    // Throws if root does not exist; folders are walked but only regular files are listed.
    for (const auto& e : std::filesystem::recursive_directory_iterator(root))
        if (e.is_regular_file())
            out.push_back(e.path().lexically_relative(root).generic_string());
    // Sorting makes the result independent of directory order, so tests can compare it with a
    // literal list.
    std::sort(out.begin(), out.end());
    return out;
}

namespace {

// Runs before any test: a private data folder per test process, so parallel runs never share a log.
struct PrivateDataDir
{
    PrivateDataDir()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "velloran-appdata-XXXXXX").string();
        // If mkdtemp fails, APPDATA and the key folder stay as inherited.
        if (mkdtemp(tmpl.data())) {
            setenv("APPDATA", tmpl.c_str(), 1);
            // The password key too, so tests never create one in the user's home.
            setenv("VELLORAN_KEY_DIR", (std::filesystem::path(tmpl) / "keys").c_str(), 1);
        }
        // Overwrite flag 0: values already in the environment win over the compiled defaults.
        setenv("VELLORAN_SOURCE_DIR", VELLORAN_TEST_SOURCE_DIR, 0);
        setenv("VELLORAN_BINARY_DIR", VELLORAN_TEST_BINARY_DIR, 0);
    }
    ~PrivateDataDir()
    {
        std::error_code ec;
        // Runs at program exit, after every test, and removes whatever folder APPDATA then names.
        if (const char* dir = std::getenv("APPDATA"))
            std::filesystem::remove_all(dir, ec);
    }
} private_data_dir;

} // namespace

void reset_data_dir()
{
    const std::filesystem::path dir = get_data_dir();
    // Only the entries are removed; the folder itself stays, so APPDATA still names an existing
    // folder. remove_all here throws on failure.
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        std::filesystem::remove_all(entry.path());
}

std::map<std::string, std::string> fixture_facts_at(const std::filesystem::path& file)
{
    // Checked first so a missing file reports that the fixture is not running rather than a read
    // error.
    if (!std::filesystem::exists(file))
        throw std::runtime_error("no fixture state at " + file.string());
    std::map<std::string, std::string> facts;
    std::istringstream in(read_file(file));
    for (std::string line; std::getline(in, line);)
        if (const auto eq = line.find('='); eq != std::string::npos)
            facts[line.substr(0, eq)] = line.substr(eq + 1);
    return facts;
}

std::map<std::string, std::string> fixture_facts(const std::string& state)
{
    const char* build = std::getenv("VELLORAN_BINARY_DIR");
    if (!build)
        throw std::runtime_error("VELLORAN_BINARY_DIR is not set");
    return fixture_facts_at(std::filesystem::path(build) / "tests" / state);
}

} // namespace velloran::test
