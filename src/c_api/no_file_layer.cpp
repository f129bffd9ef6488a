// quorlix_clean_file in a library built without its file layer: the entry
// point stays, so the set of symbols is the same in every build.
#include "c_api/result.hpp"

extern "C" quorlix_result* quorlix_clean_file(const char* input_path, const char* output_path,
                                              const quorlix_options*) {
    if (input_path == nullptr || output_path == nullptr)
        return quorlix::c_api::failure(QUORLIX_ERR_MISUSE, "path is NULL");
    return quorlix::c_api::failure(QUORLIX_ERR_OTHER, "this build of quorlix has no file layer");
}
