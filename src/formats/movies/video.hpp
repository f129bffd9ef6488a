// MP4, QuickTime (MOV), 3GPP/3GPP2 and M4V movies: cleaning that blanks
// boxes where they stand and moves no byte of picture or sound, and
// inspection.
//
// Only box headers and the movie box (`moov`, at most MovieBoxLimit bytes)
// are read, and of the media data the first bytes of text tracks' samples
// and the metadata items of an image `meta` box, so a mapped file of many
// gigabytes costs the pages of its headers. Each removed box becomes a `free`
// box of exactly its size with its contents zeroed, so every chunk offset,
// fragment offset and parent size stays valid; the creation and modification
// times of the movie, track and media headers are zeroed. Tracks whose
// samples hold positions, telemetry or faces (GoPro, camera motion, Apple
// location and face tracks, subtitles that read as coordinates) are blanked
// with their samples zeroed in `mdat`; other timed-metadata tracks are
// reported and only the thorough mode blanks them. Nothing is blanked or
// zeroed where a kept track's samples lie.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/internal.hpp"
#include "formats/movies/box.hpp"

namespace quorlix {

// The largest movie box read.
inline constexpr std::size_t MovieBoxLimit = std::size_t{64} << 20;

// How deep boxes inside the movie box may nest.
inline constexpr unsigned MovieBoxDepth = 32;

// The format a movie reports: "mov", "mp4", "3gp", "3g2" or "m4v"; empty when
// `input` does not start like a movie. HEIF and AVIF files (bmffFamily) are
// not movies. `input` may be the first few kilobytes of a file.
std::string_view movieFormat(ByteView input) noexcept;

// `input` is a file movieFormat() names.
CleanPlan planMovie(const Context& ctx, ByteView input, const CleanOptions& options);

// Inspection; `detailed` also decodes location, make, model, software and
// dates.
DetailedInfoResult inspectMovie(const Context& ctx, ByteView input, bool detailed);

// The movie box of an image sequence (an AVIF or HEIF file with a `moov`
// beside or instead of its `meta`) is cleaned by the rules of a movie's.
// `mdats` are the payloads of the file's media data boxes, in file order.
struct MovieBoxPlan {
    std::vector<Edit> edits;  // sorted, none overlapping
    Removed removed;
    std::vector<std::string> alsoRemoved;
    std::vector<std::string> notRemoved;
};
Error planMovieBox(const Context& ctx, ByteView input, const Box& moov, std::vector<Interval> mdats,
                   const CleanOptions& options, MovieBoxPlan& out);

// Adds what such a movie box carries to `info`: metadata items, XMP, C2PA,
// the kinds of movie metadata and, when `detailed`, the decoded tags.
Error inspectMovieBox(const Context& ctx, ByteView input, const Box& moov, std::vector<Interval> mdats, bool detailed,
                      DetailedInfo& info);

// What the findings read from a movie. Everything but the tracks is in
// boxes the default cleaning blanks.
struct MovieMetadata {
    // A text item by the name the file gives it: a QuickTime key
    // ("com.apple.quicktime.make"), a user data box ("\xA9mak", "auth"), or a
    // maker's item ("GoPro CASN", "Samsung mdln"). Values are raw, up to the
    // first zero byte.
    struct Text {
        std::string key, value;
    };
    std::vector<Text> texts;
    // Positions from ISO 6709 strings and 3GPP location boxes, in decimal
    // degrees (south and west negative), altitude in metres.
    struct Position {
        double latitude = 0, longitude = 0;
        std::optional<double> altitude;
    };
    std::vector<Position> positions;
    std::vector<std::string> unreadPositions;  // location strings not understood, as found
    std::vector<std::string> xmp;
    std::vector<Bytes> exif;                   // EXIF items of HEIF-style image items: TIFF data
    std::vector<Bytes> c2pa;                   // C2PA uuid boxes, whole
    std::string created, modified;             // the movie header's times as UTC dates; empty when zero
    // Timed-metadata and text tracks. Cleaning blanks a track it removes,
    // or in a fragmented movie empties it of its samples, unless another
    // track refers to it: the default cleaning those that hold positions,
    // telemetry or faces (GoPro and camera motion tracks, Apple tracks whose
    // keys name a location or faces, text tracks whose samples read as
    // coordinates), the thorough mode every timed-metadata track too.
    struct Track {
        std::string name;          // "track 4 (gpmd)"
        std::uint32_t sampleEntry = 0;
        bool timedMetadata = false;
        bool removedByThorough = false;
        bool removedByDefault = false;
    };
    std::vector<Track> tracks;
};

// Fills `out` from the movie box and the top-level boxes; fails as
// inspection does on a movie whose structure is broken.
Error readMovieMetadata(const Context& ctx, ByteView input, MovieMetadata& out);

}  // namespace quorlix
