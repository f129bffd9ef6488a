// ID3v2 tags (at the start of MP3 and FLAC files, inside WAV and AIFF
// chunks), and the tags found at the end of a file: ID3v1 and its extended
// form, APEv2, Lyrics3 and appended ID3v2 tags with a footer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "formats/audio/audio.hpp"

namespace quorlix {

// One ID3v2 tag: its header, frames, padding and footer.
struct ID3Tag {
    std::size_t offset = 0;
    std::size_t size = 0;  // all of it, header and footer included
    std::uint8_t major = 0;
    std::uint8_t flags = 0;
};

// True when `input` has an ID3v2 header at `offset`.
bool id3At(ByteView input, std::size_t offset) noexcept;

// Reads the tag whose header is at `offset`; it must lie inside the input.
// Fails with "invalid ID3v2 tag header" or "ID3v2 tag runs past the end".
Error readID3(ByteView input, std::size_t offset, ID3Tag& tag);

// The ID3v2 tags that follow each other from `offset`: the offset after the
// last of them, each blanked in `out` (see blankID3) and decoded when
// `decode` is set.
Error walkLeadingID3(ByteView input, std::size_t offset, bool decode, AudioWalk& out, std::size_t& after);

// Blanks `tag` where it stands: the same size, one empty TSSE frame (TSS in
// version 2.2) and zeros; a footer becomes padding. Adds nothing when the
// tag already has that form.
void blankID3(ByteView input, const ID3Tag& tag, AudioWalk& out);

// Adds the frames of the tag (as a whole, `bytes` from its header on) to
// `out`: text frames, comments, user texts, and attached pictures.
void decodeID3(ByteView bytes, AudioWalk& out);

// Cuts off the tags at the end of the input, from out.end down to no lower
// than `floor`: ID3v1 (and "TAG+"), APEv2, Lyrics3 v1 and v2, and ID3v2
// tags appended with a footer, in any order and any number. Decodes them
// when `decode` is set.
void cutTrailingTags(ByteView input, std::size_t floor, bool decode, AudioWalk& out);

}  // namespace quorlix
