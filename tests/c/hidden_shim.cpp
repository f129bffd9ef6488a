// A shared object as bindings build them: hidden symbol visibility, linked
// against the shared library, testing error kinds through the C++ interface.
#include <cstddef>

#include "quorlix/quorlix.hpp"

extern "C" __attribute__((visibility("default"))) int shim_error_kind(const unsigned char* data, std::size_t size) {
    using namespace quorlix;
    const CleanResult r = Clean(Context::Background(), ByteView(data, size));
    if (!r.error) return 0;
    if (r.error.is(ErrUnsupportedImage)) return 1;
    if (r.error.is(ErrMalformedImage)) return 2;
    if (r.error.is(ErrMetadataRemains)) return 3;
    return 9;
}

// The context's reasons, seen from here too.
extern "C" __attribute__((visibility("default"))) int shim_canceled_kind(void) {
    using namespace quorlix;
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel();
    const unsigned char jpeg[] = {0xFF, 0xD8, 0xFF, 0xD9};
    const CleanResult r = Clean(ctx, ByteView(jpeg, sizeof jpeg));
    return r.error.is(ErrCanceled) ? 4 : 9;
}
