#pragma once

#include "core/mail/tls_stream.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

namespace velloran::test {

// A connection whose server side is a fixed byte script; what the client sends is recorded.
// Reads hand out at most `chunk` bytes at a time so that replies split across reads are exercised.
// `now` is the clock of the reply deadlines; a test clock advances in before_read.
class MemoryConnection : public Connection
{
public:
    explicit MemoryConnection(std::string server_bytes, std::size_t chunk = 7, ReplyPace pace = {},
        std::function<Clock::time_point()> now = Clock::now)
        : Connection(pace, std::move(now))
        , _in(std::move(server_bytes))
        , _chunk(chunk)
    { }

    // After the script the server sends these bytes again and again: a server that never stops.
    void repeat_forever(std::string bytes) { _repeat = std::move(bytes); }

    // Runs before each read hands out bytes.
    std::function<void()> before_read;

    const std::string& sent() const { return _sent; }
    // Bytes handed out so far.
    std::size_t served() const { return _served; }

protected:
    std::size_t read_some(char* buffer, std::size_t n, Clock::time_point) override
    {
        if (before_read)
            before_read();
        if (_pos == _in.size() && !_repeat.empty()) {
            _in = _repeat;
            _pos = 0;
        }
        const std::size_t k = std::min({ n, _chunk, _in.size() - _pos });
        std::memcpy(buffer, _in.data() + _pos, k);
        _pos += k;
        _served += k;
        return k;
    }

    void write_some(std::string_view bytes) override { _sent.append(bytes); }

private:
    std::string _in;
    std::size_t _chunk;
    std::size_t _pos = 0;
    std::string _repeat;
    std::size_t _served = 0;
    std::string _sent;
};

} // namespace velloran::test
