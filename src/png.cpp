#include "internal.hpp"

namespace quorlix {

CleanResult cleanPNG(const Context&, ByteView) { return {{}, {}, Error::New("PNG cleaning is not available yet")}; }

}  // namespace quorlix
