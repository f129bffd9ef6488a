#include "internal.hpp"

namespace quorlix {

namespace {
Error notYet() { return Error::New("inspection is not available yet"); }
}  // namespace

InfoResult infoJPEG(const Context&, ByteView) { return {{}, notYet()}; }
InfoResult infoPNG(const Context&, ByteView) { return {{}, notYet()}; }
InfoResult infoWebP(const Context&, ByteView) { return {{}, notYet()}; }
DetailedInfoResult infoJPEGDetailed(const Context&, ByteView) { return {{}, notYet()}; }
DetailedInfoResult infoPNGDetailed(const Context&, ByteView) { return {{}, notYet()}; }
DetailedInfoResult infoWebPDetailed(const Context&, ByteView) { return {{}, notYet()}; }

}  // namespace quorlix
