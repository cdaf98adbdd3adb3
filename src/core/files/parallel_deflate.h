#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Raw Deflate streams (as ZIP members hold them) of a list of files, compressed on several threads
// and handed out in list order. One thread reads the files in order and cuts them into blocks; the
// workers compress the blocks, each primed with the 32 KiB before it and ended with a sync flush (the
// last with the end of the stream), so that a file's blocks joined in order are one Deflate stream
// and its CRC-32 is combined from theirs. Reading ahead stops at a fixed amount of memory, whatever
// the size of the files.
namespace velloran::parallel_deflate {

// Bytes of a file put into one block.
inline constexpr std::size_t BLOCK_SIZE = 128 * 1024;

// What a file's stream held once it was handed out in full.
struct FileSum
{
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
};

// The most a file of `size` bytes can take as a stream of this pipeline.
std::uint64_t max_compressed(std::uint64_t size);

class Pipeline
{
public:
    // level 1 to 9; jobs compressing threads (at least 1) besides the reading one.
    Pipeline(std::vector<std::string> paths, int level, int jobs);
    ~Pipeline();
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    // Copies up to len bytes of file `index`'s stream to out; 0 once it is complete. Files are read in
    // list order: a call for a later file finishes nothing of an earlier one, which must already be
    // complete. Throws std::runtime_error naming the path when the file could not be read.
    std::size_t read(std::size_t index, unsigned char* out, std::size_t len);

    // Whether read has handed out file `index`'s whole stream.
    bool done(std::size_t index) const { return index < _file; }
    // The figures of file `index` once it is done.
    FileSum sum(std::size_t index) const;

private:
    struct Block;

    void _read_files();
    void _compress(int level);
    // Stops the threads and waits for them.
    void _shutdown();
    // Queues the block once the window has room for it (lock held); false when the pipeline stops.
    bool _push(std::unique_lock<std::mutex>& lock, std::unique_ptr<Block> block);
    std::unique_ptr<Block> _take_front(std::size_t index);

    const std::vector<std::string> _paths;
    const std::size_t _window;

    mutable std::mutex _mutex;
    std::condition_variable _room; // the reader waits for room in the window
    std::condition_variable _work; // workers wait for a block to compress
    std::condition_variable _done; // the consumer waits for the next block to be compressed
    std::deque<std::unique_ptr<Block>> _queue; // in stream order, oldest first
    std::size_t _uncompressed_at = 0; // index in _queue of the first block no worker has taken
    std::size_t _held = 0; // bytes held by the blocks in _queue
    bool _stop = false;

    // Consumer side, touched only by the thread that calls read.
    std::unique_ptr<Block> _current;
    std::size_t _current_at = 0;
    std::size_t _file = 0;
    std::vector<FileSum> _sums;

    std::vector<std::thread> _threads;
};

} // namespace velloran::parallel_deflate
