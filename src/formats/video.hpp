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

#include <string_view>

#include "../internal.hpp"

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

}  // namespace quorlix
