#pragma once

#include "core/mail/tls_stream.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace velloran::test {

// A connection whose server side is a fixed byte script; what the client sends is recorded.
// Reads hand out at most `chunk` bytes at a time so that replies split across reads are exercised.
class MemoryConnection : public Connection
{
public:
    explicit MemoryConnection(std::string server_bytes, std::size_t chunk = 7)
        : _in(std::move(server_bytes))
        , _chunk(chunk)
    { }

    const std::string& sent() const { return _sent; }

protected:
    std::size_t read_some(char* buffer, std::size_t n) override
    {
        const std::size_t k = std::min({ n, _chunk, _in.size() - _pos });
        std::memcpy(buffer, _in.data() + _pos, k);
        _pos += k;
        return k;
    }

    void write_some(std::string_view bytes) override { _sent.append(bytes); }

private:
    std::string _in;
    std::size_t _chunk;
    std::size_t _pos = 0;
    std::string _sent;
};

} // namespace velloran::test
