#include "internal.hpp"

namespace quorlix {

CleanResult cleanJPEG(const Context&, ByteView) { return {{}, {}, Error::New("JPEG cleaning is not available yet")}; }

}  // namespace quorlix
