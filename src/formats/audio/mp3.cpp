// MP3: ID3v2 tags at the start are blanked where they stand; ID3v1, APEv2,
// Lyrics3 and appended ID3v2 tags at the end are cut off, which moves no
// audio byte. The frames, the encoder's Xing/Info/LAME frame among them, stay
// as they are.
#include "core/bytes.hpp"
#include "formats/audio/audio.hpp"
#include "formats/audio/id3.hpp"

namespace quorlix {

namespace {

// The length of the MPEG audio frame whose header is at `offset`, or 0 when
// there is none (a free-format frame counts as none).
std::size_t frameLength(ByteView input, std::size_t offset) noexcept {
    if (!inBounds(input.size(), offset, 4)) return 0;
    const std::uint8_t b1 = input[offset + 1], b2 = input[offset + 2];
    if (input[offset] != 0xFF || (b1 & 0xE0) != 0xE0) return 0;
    const unsigned version = (b1 >> 3) & 3, layer = (b1 >> 1) & 3;  // version 3: MPEG-1; layer 3: layer I
    const unsigned bitrateIndex = b2 >> 4, rateIndex = (b2 >> 2) & 3, padding = (b2 >> 1) & 1;
    if (version == 1 || layer == 0 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3) return 0;
    static constexpr unsigned short bitrates[5][15] = {
        {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},  // MPEG-1 layer I
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},     // MPEG-1 layer II
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},      // MPEG-1 layer III
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},     // MPEG-2 and 2.5 layer I
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},          // MPEG-2 and 2.5 layers II, III
    };
    static constexpr unsigned rates[3] = {44100, 48000, 32000};
    const bool mpeg1 = version == 3;
    const unsigned row = mpeg1 ? 3 - layer : (layer == 3 ? 3 : 4);
    const unsigned long bitrate = bitrates[row][bitrateIndex] * 1000UL;
    const unsigned rate = rates[rateIndex] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
    if (layer == 3) return (12 * bitrate / rate + padding) * 4;
    if (layer == 1 && !mpeg1) return 72 * bitrate / rate + padding;
    return 144 * bitrate / rate + padding;
}

// A frame header at `offset` followed by a second one, by the end of the
// input or by a tag at the end.
bool framesAt(ByteView input, std::size_t offset) noexcept {
    const std::size_t length = frameLength(input, offset);
    if (length == 0) return false;
    const std::size_t next = offset + length;
    if (next == input.size()) return true;
    if (frameLength(input, next) != 0) return true;
    return inBounds(input.size(), next, 3) && (hasPrefix(input.subspan(next), "TAG") || hasPrefix(input.subspan(next), "APE"));
}

}  // namespace

bool isMP3(ByteView input) noexcept {
    if (id3At(input, 0)) {
        // Tags one after another; a FLAC stream behind them is FLAC's.
        std::size_t offset = 0;
        for (int n = 0; n < 64 && id3At(input, offset); ++n) {
            ID3Tag tag;
            if (readID3(input, offset, tag)) return true;
            offset += tag.size;
        }
        return !fourCCAt(input, offset, "fLaC");
    }
    return framesAt(input, 0);
}

Error walkMP3(const Context& ctx, ByteView input, const AudioMode& mode, AudioWalk& out) {
    if (Error err = ctx.err()) return err;
    out.format = "mp3";
    std::size_t after = 0;
    if (Error err = walkLeadingID3(input, 0, mode.decode, out, after)) return err;
    cutTrailingTags(input, after, mode.decode, out);
    return Error();
}

}  // namespace quorlix
