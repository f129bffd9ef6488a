// Recordings: MP3, FLAC, Ogg (Vorbis, Opus, FLAC, Speex), WAV (RIFF, RF64,
// BW64) and AIFF. Cleaning overwrites each tag, block or chunk it removes in
// place, at the same size, with the format's own filler (a JUNK chunk, a
// PADDING block, an empty comment list, an ID3 tag holding one empty frame);
// only tags at the end of a file are cut off. No audio byte is read, moved
// or changed, so each walker reads headers and metadata only and takes a
// file of any size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/internal.hpp"
#include "formats/movies/box.hpp"

namespace quorlix {

// A picture attached to a recording (a cover, an artist's photo).
struct AudioPicture {
    std::string mime;
    Bytes data;  // a copy: ID3 frames may be decoded out of place
};

// What the RIFF and AIFF walkers do with a chunk of a given id: keep it,
// treat it as filler, blank it, or leave it to the thorough mode.
enum class ChunkRole { Keep, Filler, Remove, Unknown };

struct ChunkType {
    std::string_view id;
    ChunkRole role;
    std::string_view name;  // what inspection calls a removed chunk
};

// What one walk of a recording finds and what cleaning does with it.
struct AudioWalk {
    // The format the report names: "mp3", "flac", "ogg", "opus", "wav", "aiff".
    std::string format;
    // Regions overwritten at the same size, in input order, none
    // overlapping: each its literal bytes, then zeros.
    std::vector<Edit> edits;
    // The output is the input up to here, with the edits; less than the
    // input's size when tags at its end are cut off.
    std::size_t end = 0;
    // Containers the default cleaning removes.
    std::int64_t removed = 0;
    // Their kinds, each once, in the order met ("ID3v2.3 tag", "bext chunk").
    std::vector<std::string> found;
    // What the thorough mode removes beyond them ("filler", "unknown").
    std::vector<std::string> alsoRemoved;
    // Decoded values as (name, value) pairs, in file order, when asked for.
    std::vector<std::pair<std::string, std::string>> tags;
    std::vector<AudioPicture> pictures;
    std::vector<ByteView> xmpPackets;  // decoded XMP packets, inside the input
    bool xmp = false;                  // an XMP packet is among the removed containers

    // Records a container the default cleaning removes.
    void remove(std::string kind);
    // Records what only the thorough mode removes.
    void alsoRemove(std::string_view kind);
    // A decoded value; empty values and values past a bound are left out.
    void tag(std::string name, std::string value);
};

// How a walk runs: for cleaning with `options`, and whether it decodes the
// values it meets (inspection and findings).
struct AudioMode {
    CleanOptions options;
    bool decode = false;
};

// One walker per format. Each fills `out` for `input` or fails with a
// malformed-file error (or the context's).
using AudioWalker = Error (*)(const Context& ctx, ByteView input, const AudioMode& mode, AudioWalk& out);

Error walkMP3(const Context& ctx, ByteView input, const AudioMode& mode, AudioWalk& out);
Error walkFLAC(const Context& ctx, ByteView input, const AudioMode& mode, AudioWalk& out);
Error walkOgg(const Context& ctx, ByteView input, const AudioMode& mode, AudioWalk& out);
Error walkRIFFWave(const Context& ctx, ByteView input, const AudioMode& mode, AudioWalk& out);
Error walkAIFF(const Context& ctx, ByteView input, const AudioMode& mode, AudioWalk& out);

bool isMP3(ByteView input) noexcept;
bool isFLAC(ByteView input) noexcept;
bool isOgg(ByteView input) noexcept;
bool isRIFFWave(ByteView input) noexcept;
bool isAIFF(ByteView input) noexcept;

// True when `head`, the first bytes of a file, starts a recording.
bool isRecording(ByteView head) noexcept;

// The registry's walkers, one set per format.
CleanPlan planMP3(const Context& ctx, ByteView input, const CleanOptions& options);
CleanPlan planFLAC(const Context& ctx, ByteView input, const CleanOptions& options);
CleanPlan planOgg(const Context& ctx, ByteView input, const CleanOptions& options);
CleanPlan planRIFFWave(const Context& ctx, ByteView input, const CleanOptions& options);
CleanPlan planAIFF(const Context& ctx, ByteView input, const CleanOptions& options);
InfoResult infoMP3(const Context& ctx, ByteView input);
InfoResult infoFLAC(const Context& ctx, ByteView input);
InfoResult infoOgg(const Context& ctx, ByteView input);
InfoResult infoRIFFWave(const Context& ctx, ByteView input);
InfoResult infoAIFF(const Context& ctx, ByteView input);
DetailedInfoResult detailedMP3(const Context& ctx, ByteView input);
DetailedInfoResult detailedFLAC(const Context& ctx, ByteView input);
DetailedInfoResult detailedOgg(const Context& ctx, ByteView input);
DetailedInfoResult detailedRIFFWave(const Context& ctx, ByteView input);
DetailedInfoResult detailedAIFF(const Context& ctx, ByteView input);

// The walker of a recording's format, or nullptr when `input` is none.
AudioWalker audioWalker(ByteView input) noexcept;

// The largest tag, comment or chunk whose values are decoded; larger ones are
// still removed whole.
inline constexpr std::size_t AudioDecodeLimit = std::size_t{16} << 20;

// ---- helpers shared by the walkers --------------------------------------------

// An edit that overwrites [offset, offset + length) with `head`, then zeros.
Edit blankRegion(std::size_t offset, std::size_t length, Bytes head);

// True when every byte of `bytes` is zero.
bool allZero(ByteView bytes) noexcept;

// Text as found, in UTF-8: Latin-1 converted, stopped at the first zero.
std::string latin1Text(ByteView bytes);
// UTF-8 text as found, stopped at the first zero.
std::string utf8Text(ByteView bytes);
// UTF-16 text in the byte order of its byte-order mark (`bigEndian` without
// one), stopped at the first zero character.
std::string utf16Text(ByteView bytes, bool bigEndian);

// The values of a Vorbis comment list (vendor, then each "NAME=value"),
// added to `out` as ("NAME", value); pictures of METADATA_BLOCK_PICTURE are
// not decoded. `list` starts at the vendor length.
void decodeVorbisComments(ByteView list, AudioWalk& out);
// A FLAC PICTURE block's payload: its picture is added to `out`.
void decodeFLACPicture(ByteView payload, AudioWalk& out);

}  // namespace quorlix
