// MP4, QuickTime (MOV), 3GPP/3GPP2 and M4V movies: cleaning that blanks
// boxes where they stand and moves no byte of picture or sound, and
// inspection.
//
// Only box headers and the movie box (`moov`, at most MovieBoxLimit bytes)
// are read; the media data is never looked at, so a mapped file of many
// gigabytes costs the pages of its headers. Each removed box becomes a `free`
// box of exactly its size with its contents zeroed, so every chunk offset,
// fragment offset and parent size stays valid; the creation and modification
// times of the movie, track and media headers are zeroed. Timed-metadata
// tracks (GPS, face regions, telemetry) are reported and only the thorough
// mode blanks them, zeroing their samples in `mdat`.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "../internal.hpp"
#include "box.hpp"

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

}  // namespace quorlix
