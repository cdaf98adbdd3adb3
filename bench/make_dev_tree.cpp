// Writes a seeded, developer-like project tree for the file backup benchmarks: source files, a
// node_modules-like tree of many small files, small incompressible assets and a few large binaries.
// Usage: make_dev_tree DIR [SEED]            (about 20,000 files, 400 MB)
//        make_dev_tree --big-file FILE MB    (one file of MB megabytes of compressible text)
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Rng
{
    std::uint64_t s;
    std::uint64_t next()
    {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
    // Sizes spread over orders of magnitude, as real files are.
    std::size_t log_uniform(std::size_t lo, std::size_t hi)
    {
        const double a = std::log(static_cast<double>(lo)), b = std::log(static_cast<double>(hi));
        return static_cast<std::size_t>(std::exp(a + (b - a) * (static_cast<double>(next() % 1000000) / 1e6)));
    }
};

const std::vector<std::string> WORDS = { "const", "return", "if", "else", "for", "while", "function", "class", "struct",
    "import", "export", "from", "value", "result", "index", "count", "name", "path", "items", "config", "options",
    "callback", "error", "data", "buffer", "length", "size", "self", "this", "null", "true", "false", "async", "await",
    "static", "void", "int", "std::string", "std::vector", "auto", "user", "request", "response", "handler", "module",
    "require", "props", "state", "render", "update", "create", "delete", "list", "map", "filter", "reduce", "key",
    "token", "parse", "format", "log", "debug", "info", "warn", "test", "expect" };
const std::string PUNCT[] = { "(", ")", " = ", ";", ", ", ".", " {", "}", "[", "]", " + ", " => ", ": " };

std::string text(Rng& rng, std::size_t size)
{
    std::string out;
    out.reserve(size + 64);
    int indent = 0;
    while (out.size() < size) {
        out.append(static_cast<std::size_t>(indent) * 4, ' ');
        const std::size_t tokens = 3 + rng.below(9);
        for (std::size_t t = 0; t < tokens; ++t) {
            out += WORDS[rng.below(WORDS.size())];
            if (rng.below(3) == 0)
                out += std::to_string(rng.below(1000));
            out += PUNCT[rng.below(std::size(PUNCT))];
        }
        out += '\n';
        indent = static_cast<int>(rng.below(4));
    }
    out.resize(size);
    return out;
}

std::string binary(Rng& rng, std::size_t size)
{
    std::string out(size, '\0');
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const std::uint64_t v = rng.next();
        std::memcpy(&out[i], &v, 8);
    }
    return out;
}

void put(const fs::path& path, const std::string& data)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << data;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::string(argv[1]) == "--big-file") {
        Rng rng { 7 };
        const std::string block = text(rng, 8 << 20);
        std::ofstream out(argv[2], std::ios::binary);
        for (long mb = 0; mb < std::atol(argv[3]); mb += 8)
            out << block;
        return out ? 0 : 1;
    }
    if (argc < 2) {
        std::fprintf(stderr, "usage: make_dev_tree DIR [SEED] | make_dev_tree --big-file FILE MB\n");
        return 2;
    }
    const fs::path root = argv[1];
    Rng rng { argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 42 };
    std::size_t files = 0, bytes = 0;
    const auto add = [&](const fs::path& rel, const std::string& data) {
        put(root / rel, data);
        ++files;
        bytes += data.size();
    };
    static const char* source_ext[] = { ".cpp", ".h", ".py", ".js", ".ts", ".md", ".json" };
    for (int i = 0; i < 7000; ++i) {
        const fs::path dir = fs::path("src") / ("mod" + std::to_string(i / 120)) / ("part" + std::to_string(i % 7));
        add(dir / ("file" + std::to_string(i) + source_ext[rng.below(std::size(source_ext))]),
            text(rng, rng.log_uniform(300, 60000)));
    }
    for (int i = 0; i < 11000; ++i) {
        const int pkg = i / 18;
        fs::path dir = fs::path("node_modules") / ("pkg-" + std::to_string(pkg));
        if (pkg % 5 == 0)
            dir /= fs::path("node_modules") / ("dep-" + std::to_string(i % 3));
        static const char* names[] = { "index.js", "package.json", "README.md", "index.d.ts", "lib.js" };
        add(dir / ("lib" + std::to_string(i % 4)) / (std::to_string(i) + names[i % 5]),
            text(rng, rng.log_uniform(150, 20000)));
    }
    for (int i = 0; i < 1994; ++i)
        add(fs::path("assets") / ("img" + std::to_string(i / 100)) / ("image" + std::to_string(i) + ".png"),
            binary(rng, rng.log_uniform(2000, 80000)));
    for (int i = 0; i < 6; ++i)
        add(fs::path("bin") / ("tool" + std::to_string(i) + ".bin"), binary(rng, (20 + 8 * i) << 20));
    std::printf("%zu files, %zu MB\n", files, bytes >> 20);
    return 0;
}
