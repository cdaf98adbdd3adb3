#include "core/files/parallel_deflate.h"

#include "core/common/fs_util.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace velloran::parallel_deflate {

namespace {

constexpr std::size_t DICT_SIZE = 32 * 1024;
// Memory that blocks waiting in the window may hold: enough to keep every worker busy, bounded for any
// number of workers.
constexpr std::size_t WINDOW_PER_JOB = 1024 * 1024;
constexpr std::size_t WINDOW_MAX = 8 * 1024 * 1024;

// Reads up to want bytes (fewer only at the end of the file).
std::size_t read_full(int fd, unsigned char* out, std::size_t want, const std::string& path)
{
    std::size_t got = 0;
    while (got < want) {
        const ssize_t n = ::read(fd, out + got, want - got);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
        }
        got += static_cast<std::size_t>(n);
    }
    return got;
}

} // namespace

std::uint64_t max_compressed(std::uint64_t size)
{
    // zlib's bound for one stream, plus a sync flush and the rounding of that bound for every block.
    return size + (size >> 12) + (size >> 14) + (size >> 25) + (size / BLOCK_SIZE + 1) * 16;
}

struct Pipeline::Block
{
    std::size_t file = 0;
    bool last = false; // of its file
    std::vector<unsigned char> input;
    std::vector<unsigned char> dict; // the file's 32 KiB before this block
    std::vector<unsigned char> output;
    std::size_t size = 0; // input bytes
    std::uint32_t crc = 0;
    std::size_t held = 0; // bytes counted against the window
    std::string error; // the file could not be read
    bool compressed = false;

    // Deflates the input on z (reset here), ending with a sync flush or, for the last block, the end
    // of the stream; false when zlib fails.
    bool compress(z_stream& z)
    {
        deflateReset(&z);
        if (!dict.empty())
            deflateSetDictionary(&z, dict.data(), static_cast<uInt>(dict.size()));
        // A sync flush adds at most 5 bytes to what deflateBound allows for the end of a stream.
        output.resize(deflateBound(&z, size) + 16);
        z.next_in = input.data();
        z.avail_in = static_cast<uInt>(size);
        z.next_out = output.data();
        z.avail_out = static_cast<uInt>(output.size());
        const int rc = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
        output.resize(output.size() - z.avail_out);
        crc = static_cast<std::uint32_t>(crc32(0, input.data(), static_cast<uInt>(size)));
        return z.avail_in == 0 && (last ? rc == Z_STREAM_END : rc == Z_OK && z.avail_out > 0);
    }
};

Pipeline::Pipeline(std::vector<std::string> paths, int level, int jobs)
    : _paths(std::move(paths))
    , _window(std::min(WINDOW_MAX, WINDOW_PER_JOB * static_cast<std::size_t>(std::max(jobs, 1))))
    , _sums(_paths.size())
{
    try {
        _threads.emplace_back([this] { _read_files(); });
        for (int i = 0; i < std::max(jobs, 1); ++i)
            _threads.emplace_back([this, level] { _compress(level); });
    } catch (...) {
        _shutdown();
        throw;
    }
}

Pipeline::~Pipeline()
{
    _shutdown();
}

void Pipeline::_shutdown()
{
    {
        const std::lock_guard lock(_mutex);
        _stop = true;
    }
    _room.notify_all();
    _work.notify_all();
    _done.notify_all();
    for (std::thread& t : _threads)
        if (t.joinable())
            t.join();
    _threads.clear();
}

bool Pipeline::_push(std::unique_lock<std::mutex>& lock, std::unique_ptr<Block> block)
{
    // A block larger than the whole window still goes in once the window is empty.
    _room.wait(lock, [&] { return _stop || _held == 0 || _held + block->held <= _window; });
    if (_stop)
        return false;
    _held += block->held;
    _queue.push_back(std::move(block));
    _work.notify_one();
    return true;
}

// Cuts each file into blocks, reading one block ahead to know which is the last. A file that cannot be
// read becomes one block carrying the failure; nothing after it is read, since the archive is given up.
void Pipeline::_read_files()
{
    for (std::size_t index = 0; index < _paths.size(); ++index) {
        const std::string& path = _paths[index];
        std::string error;
        try {
            const fs_util::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
            if (!fd)
                throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
            ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
            const auto read_block = [&](std::size_t want) {
                auto block = std::make_unique<Block>();
                block->file = index;
                block->input.resize(want);
                block->size = read_full(fd.get(), block->input.data(), want, path);
                return block;
            };
            struct stat st
            {
            };
            // A small file is read in one call into a buffer of its size plus one byte, which shows its end.
            const std::size_t first = ::fstat(fd.get(), &st) == 0 && st.st_size >= 0
                ? std::min<std::size_t>(BLOCK_SIZE, static_cast<std::size_t>(st.st_size) + 1)
                : BLOCK_SIZE;
            std::unique_ptr<Block> next = read_block(first);
            bool end = next->size < first;
            std::vector<unsigned char> dict;
            while (next) {
                std::unique_ptr<Block> block = std::move(next);
                block->dict = dict;
                if (!end) {
                    next = read_block(BLOCK_SIZE);
                    end = next->size < BLOCK_SIZE;
                    if (next->size == 0)
                        next.reset();
                }
                block->last = !next;
                const std::size_t keep = std::min(DICT_SIZE, block->size);
                dict.assign(block->input.begin() + static_cast<std::ptrdiff_t>(block->size - keep),
                    block->input.begin() + static_cast<std::ptrdiff_t>(block->size));
                // Input and a compressed copy of about its size, until the consumer takes it.
                block->held = 2 * block->input.size() + block->dict.size();
                std::unique_lock lock(_mutex);
                if (!_push(lock, std::move(block)))
                    return;
            }
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (!error.empty()) {
            auto block = std::make_unique<Block>();
            block->file = index;
            block->last = true;
            block->error = std::move(error);
            std::unique_lock lock(_mutex);
            _push(lock, std::move(block));
            return;
        }
    }
}

void Pipeline::_compress(int level)
{
    z_stream z {};
    const bool ready = deflateInit2(&z, std::clamp(level, 1, 9), Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    std::unique_lock lock(_mutex);
    for (;;) {
        _work.wait(lock, [&] { return _stop || _uncompressed_at < _queue.size(); });
        if (_stop)
            break;
        Block& block = *_queue[_uncompressed_at++];
        lock.unlock();
        if (block.error.empty() && !(ready && block.compress(z)))
            block.error = "cannot compress " + _paths[block.file] + ": " + (ready ? "zlib failed" : "out of memory");
        std::vector<unsigned char>().swap(block.input);
        std::vector<unsigned char>().swap(block.dict);

        lock.lock();
        block.compressed = true;
        _done.notify_all();
    }
    if (ready)
        deflateEnd(&z);
}

std::unique_ptr<Pipeline::Block> Pipeline::_take_front(std::size_t index)
{
    std::unique_lock lock(_mutex);
    _done.wait(lock, [&] { return _stop || (!_queue.empty() && _queue.front()->compressed); });
    if (_stop)
        throw std::runtime_error("stopped");
    std::unique_ptr<Block> block = std::move(_queue.front());
    _queue.pop_front();
    --_uncompressed_at;
    _held -= block->held;
    lock.unlock();
    _room.notify_one();
    if (block->file != index)
        throw std::logic_error("files read out of order");
    if (!block->error.empty())
        throw std::runtime_error(block->error);
    return block;
}

std::size_t Pipeline::read(std::size_t index, unsigned char* out, std::size_t len)
{
    if (index < _file)
        return 0;
    if (index > _file)
        throw std::logic_error("files read out of order");
    std::size_t copied = 0;
    while (copied < len) {
        if (!_current || _current_at == _current->output.size()) {
            if (_current && _current->last) {
                _current.reset();
                ++_file;
                break;
            }
            _current = _take_front(index);
            _current_at = 0;
            FileSum& sum = _sums[index];
            sum.crc = static_cast<std::uint32_t>(
                crc32_combine(sum.crc, _current->crc, static_cast<z_off_t>(_current->size)));
            sum.size += _current->size;
            sum.compressed += _current->output.size();
            continue;
        }
        const std::size_t n = std::min(len - copied, _current->output.size() - _current_at);
        std::memcpy(out + copied, _current->output.data() + _current_at, n);
        _current_at += n;
        copied += n;
    }
    return copied;
}

FileSum Pipeline::sum(std::size_t index) const
{
    return _sums.at(index);
}

} // namespace velloran::parallel_deflate
