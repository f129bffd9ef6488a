// quorlix_clean_file: the C interface over the file entry point.
#include <new>

#include "c_api/result.hpp"
#include "report/json.hpp"

using namespace quorlix;
using namespace quorlix::c_api;

// Both paths are checked before the options, so a null path is the error reported when both are
// wrong. On success the handle carries only the JSON report, since the cleaned bytes go to
// output_path.
extern "C" quorlix_result* quorlix_clean_file(const char* input_path, const char* output_path,
                                              const quorlix_options* options) {
    CallOptions call;
    if (input_path == nullptr || output_path == nullptr) return failure(QUORLIX_ERR_MISUSE, "path is NULL");
    if (!readOptions(options, call)) return failure(QUORLIX_ERR_MISUSE, "options.size is too small");
    try {
        CallContext ctx(call);
        CleanFileResult cleaned = CleanFile(ctx.get(), input_path, output_path, call.clean);
        if (cleaned.error) return failure(cleaned.error);
        auto* r = new quorlix_result;
        try {
            r->json = cli::toJSON(cleaned.report);
        } catch (...) {
            // The handle has no other owner yet, so it is freed before the exception reaches the
            // outer handler.
            delete r;
            throw;
        }
        return r;
    } catch (const std::bad_alloc&) {
        return outOfMemoryResult();
    }
}
