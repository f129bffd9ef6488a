// Inflates arbitrary bytes behind a zlib header with the WebAssembly build's
// inflater and with zlib, read as the findings read compressed text: both
// give the same bytes, cut at the same limit.
#include <zlib.h>

#include <cstdlib>
#include <string>

#include "portable/inflate.hpp"

namespace {

constexpr std::size_t Limit = 1 << 16;

std::string zlibInflated(const std::uint8_t* data, std::size_t size) {
    std::string out;
    z_stream z{};
    if (inflateInit(&z) != Z_OK) std::abort();
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(size);
    char buffer[16384];
    for (int ret = Z_OK; ret == Z_OK && out.size() < Limit;) {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        ret = inflate(&z, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - z.avail_out);
        if (z.avail_out == sizeof buffer) break;
    }
    inflateEnd(&z);
    if (out.size() > Limit) out.resize(Limit);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first byte picks a header: as given, or zlib's usual one so that
    // most inputs reach the blocks.
    if (size == 0 || size > (1 << 20)) return 0;
    std::string input;
    if (data[0] & 1) input.assign("\x78\x9C", 2);
    input.append(reinterpret_cast<const char*>(data + 1), size - 1);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(input.data());
    std::string got;
    quorlix::portable::zlibInflate(bytes, input.size(), Limit, got);
    if (got.size() > Limit) got.resize(Limit);
    if (got != zlibInflated(bytes, input.size())) std::abort();
    return 0;
}
