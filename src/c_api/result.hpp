// The C interface's result handle and the steps its entry points share.
#pragma once

#include <string>

#include "quorlix/quorlix.h"
#include "quorlix/quorlix.hpp"

struct quorlix_result {
    quorlix_code code = QUORLIX_OK;
    quorlix::Bytes data;
    std::string message;
    std::string json;
    // The failed operating system call's errno and path, or 0 and "".
    int systemErrno = 0;
    std::string systemPath;
};

namespace quorlix::c_api {

// The code of an error: its kind, or QUORLIX_ERR_OTHER for an error of none.
quorlix_code codeOf(const Error& err) noexcept;

// The static handle returned when a handle cannot be allocated.
quorlix_result* outOfMemoryResult() noexcept;

// A new handle carrying `code` and `message`; the out-of-memory handle if
// allocation fails.
quorlix_result* failure(quorlix_code code, std::string_view message) noexcept;
quorlix_result* failure(const Error& err) noexcept;

// The options of a call in the C++ interface's terms.
struct CallOptions {
    CleanOptions clean;
    std::uint32_t timeoutMs = 0;
    const int* cancel = nullptr;
};

// Reads the fields that `options->size` covers; false when the record is too
// short to be one (misuse). NULL gives the defaults.
bool readOptions(const quorlix_options* options, CallOptions& out) noexcept;

// The context of one call: the caller's timeout and cancel flag, released
// when the call ends.
class CallContext {
public:
    explicit CallContext(const CallOptions& options);
    ~CallContext();
    CallContext(const CallContext&) = delete;
    CallContext& operator=(const CallContext&) = delete;

    const Context& get() const noexcept { return ctx_; }

private:
    Context ctx_;
    Context::CancelFunc release_;
};

}  // namespace quorlix::c_api
