// Ogg Vorbis, Opus, Speex, Theora and FLAC: the comment header of each
// logical stream is rewritten in place at the same length — no vendor, no
// comments, zeros to its end — and the checksum of every page it touches is
// computed again. The lacing values, page boundaries and granule positions
// stay, so no audio page changes. In Ogg FLAC, PICTURE and APPLICATION
// header blocks become PADDING as in a FLAC file. Every page header is
// walked, so that the streams of a chained file are all cleaned.
#include <algorithm>
#include <array>
#include <map>
#include <string>

#include "core/bytes.hpp"
#include "formats/audio/audio.hpp"
#include "formats/audio/id3.hpp"

namespace quorlix {

namespace {

// CRC-32 of Ogg pages: polynomial 0x04C11DB7, most significant bit first,
// no reflection, starting at 0, no final inversion.
constexpr std::array<std::uint32_t, 256> OggCrcTable = [] {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n << 24;
        for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
        table[n] = c;
    }
    return table;
}();

// The checksum of a page, its own checksum field read as zeros.
std::uint32_t pageCrc(ByteView page) noexcept {
    std::uint32_t crc = 0;
    for (std::size_t i = 0; i < page.size(); ++i) {
        const std::uint8_t b = i >= 22 && i < 26 ? 0 : page[i];
        crc = (crc << 8) ^ OggCrcTable[((crc >> 24) ^ b) & 0xFF];
    }
    return crc;
}

constexpr std::size_t PageHeader = 27;
// The header packets of one stream are read up to this many bytes in all.
constexpr std::size_t HeaderBytesLimit = std::size_t{64} << 20;

struct Page {
    std::size_t offset = 0;
    std::size_t header = 0;  // the fixed header and the lacing values
    std::size_t size = 0;    // header and body
    std::uint8_t type = 0;
    std::uint32_t serial = 0, sequence = 0;
};

Error readPage(ByteView input, std::size_t offset, Page& page) {
    if (!inBounds(input.size(), offset, PageHeader) || !fourCCAt(input, offset, "OggS"))
        return malformed("truncated Ogg page header");
    if (input[offset + 4] != 0) return malformed("unknown Ogg page version");
    const std::size_t segments = input[offset + 26];
    if (!inBounds(input.size(), offset + PageHeader, segments)) return malformed("truncated Ogg page header");
    std::size_t body = 0;
    for (std::size_t i = 0; i < segments; ++i) body += input[offset + PageHeader + i];
    page.offset = offset;
    page.header = PageHeader + segments;
    page.size = page.header + body;
    if (!inBounds(input.size(), offset, page.size)) return malformed("Ogg page runs past the end");
    page.type = input[offset + 5];
    page.serial = *loadU32LE(input, offset + 14);
    page.sequence = *loadU32LE(input, offset + 18);
    return Error();
}

enum class Codec { Unknown, Vorbis, Theora, Opus, Speex, FLAC };

// A packet's bytes as pieces of page bodies.
struct Piece {
    std::size_t page = 0;  // the page's offset
    std::size_t offset = 0, length = 0;
};

struct Stream {
    Codec codec = Codec::Unknown;
    std::uint32_t nextSequence = 0;
    std::uint64_t packets = 0;      // header packets completed
    std::uint64_t headers = 0;      // how many header packets the codec has; 0 until known
    bool done = false;              // its header packets are all read
    bool flacLastSeen = false;
    std::vector<Piece> pieces;      // the packet being read
    std::size_t bytes = 0;          // header bytes read so far
};

class OggWalker {
public:
    OggWalker(const Context& ctx, ByteView input, const AudioMode& mode, AudioWalk& out)
        : ctx_(ctx), input_(input), mode_(mode), out_(out) {}

    Error run() {
        out_.format = "ogg";
        std::size_t offset = 0;
        for (std::size_t n = 0; offset < input_.size() && fourCCAt(input_, offset, "OggS"); ++n) {
            if ((n & 255) == 0)
                if (Error err = ctx_.err()) return err;
            Page page;
            if (Error err = readPage(input_, offset, page)) return err;
            if (Error err = visit(page)) return err;
            offset += page.size;
        }
        if (offset == 0) return malformed("no Ogg page");
        for (auto& [serial, s] : streams_)
            if (!s.done && s.codec != Codec::Unknown) return malformed("Ogg stream ends within its headers");
        finish();
        cutTrailingTags(input_, offset, mode_.decode, out_);
        if (mode_.options.Thorough && out_.end > offset) {
            out_.alsoRemove("trailing data");
            out_.end = offset;
        }
        return Error();
    }

private:
    Error visit(const Page& page) {
        const bool bos = page.type & 0x02, continued = page.type & 0x01;
        if (bos) {
            streams_[page.serial] = Stream{};
            streams_[page.serial].nextSequence = page.sequence;
        }
        auto it = streams_.find(page.serial);
        if (it == streams_.end()) return malformed("Ogg page of a stream that never began");
        Stream& s = it->second;
        if (page.sequence != s.nextSequence) return malformed("Ogg page sequence gap");
        s.nextSequence = page.sequence + 1;
        if (s.done) return Error();
        // Header pages are checked: their checksums are computed again.
        if (pageCrc(input_.subspan(page.offset, page.size)) != *loadU32LE(input_, page.offset + 22))
            return malformed("Ogg page checksum mismatch");
        if (continued != !s.pieces.empty()) return malformed("Ogg packet continuation mismatch");
        std::size_t at = page.offset + page.header;
        const std::size_t segments = page.header - PageHeader;
        for (std::size_t i = 0; i < segments && !s.done; ++i) {
            const std::size_t lace = input_[page.offset + PageHeader + i];
            s.bytes += lace;
            if (s.bytes > HeaderBytesLimit) return malformed("Ogg header packets too large");
            if (lace > 0) {
                if (!s.pieces.empty() && s.pieces.back().page == page.offset &&
                    s.pieces.back().offset + s.pieces.back().length == at)
                    s.pieces.back().length += lace;
                else
                    s.pieces.push_back({page.offset, at, lace});
            }
            at += lace;
            if (lace < 255) {
                if (Error err = packet(s)) return err;
                s.pieces.clear();
            }
        }
        // A page that ends within a header packet leaves it to the next.
        return Error();
    }

    Bytes gather(const std::vector<Piece>& pieces) const {
        Bytes packet;
        for (const Piece& p : pieces) appendRange(packet, input_, p.offset, p.length);
        return packet;
    }

    // A complete header packet of `s`.
    Error packet(Stream& s) {
        const Bytes bytes = gather(s.pieces);
        ByteView p = bytes;
        const std::uint64_t index = s.packets++;
        if (index == 0) {
            if (hasPrefix(p, "\x01vorbis")) s.codec = Codec::Vorbis, s.headers = 3;
            else if (hasPrefix(p, "\x80theora")) s.codec = Codec::Theora, s.headers = 3;
            else if (hasPrefix(p, "OpusHead")) s.codec = Codec::Opus, s.headers = 2, out_.format = "opus";
            else if (hasPrefix(p, "Speex   ") && p.size() >= 72) s.codec = Codec::Speex, s.headers = 2 + std::uint64_t{*loadU32LE(p, 68)};
            else if (hasPrefix(p, "\x7F" "FLAC") && p.size() >= 13 + 38) s.codec = Codec::FLAC;
            else s.done = true;  // another codec's stream (Skeleton, Dirac...): nothing read from it
            if (s.codec == Codec::FLAC && hasPrefix(p.subspan(9), "fLaC") && (p[13] & 0x80)) s.done = true;
            return Error();
        }
        Error err;
        switch (s.codec) {
            case Codec::Vorbis:
                if (index == 1) err = comment(s, p, std::string_view("\x03vorbis", 7), true, "Vorbis comment header");
                break;
            case Codec::Theora:
                if (index == 1) err = comment(s, p, std::string_view("\x81theora", 7), false, "Theora comment header");
                break;
            case Codec::Opus:
                if (index == 1) err = comment(s, p, "OpusTags", false, "OpusTags header");
                break;
            case Codec::Speex:
                if (index == 1) err = comment(s, p, "", false, "Speex comment header");
                break;
            case Codec::FLAC: return flacBlock(s, p);
            case Codec::Unknown: break;
        }
        if (err) return err;
        if (s.headers != 0 && s.packets >= s.headers) s.done = true;
        return Error();
    }

    // A Vorbis-style comment packet: `prefix`, the list, and with `framing`
    // a framing byte. The list is emptied and the rest zeroed.
    Error comment(const Stream& s, ByteView p, std::string_view prefix, bool framing, std::string_view name) {
        Bytes blank(prefix.begin(), prefix.end());
        blank.resize(blank.size() + 8, 0);
        if (framing) blank.push_back(1);
        if (!hasPrefix(p, prefix) || p.size() < blank.size()) return malformed("invalid Ogg comment header");
        if (mode_.decode && p.size() <= AudioDecodeLimit) decodeVorbisComments(p.subspan(prefix.size()), out_);
        blank.resize(p.size(), 0);
        if (std::equal(blank.begin(), blank.end(), p.begin())) return Error();
        out_.remove(std::string(name));
        rewrite(s.pieces, blank);
        return Error();
    }

    // Ogg FLAC: each header packet after the first is one metadata block.
    Error flacBlock(Stream& s, ByteView p) {
        if (p.size() < 4) return malformed("truncated Ogg FLAC header block");
        const unsigned type = p[0] & 0x7F;
        const bool last = p[0] & 0x80;
        ByteView payload = p.subspan(4);
        const bool thorough = mode_.options.Thorough;
        const bool decode = mode_.decode && p.size() <= AudioDecodeLimit;
        Bytes blank = {static_cast<std::uint8_t>((p[0] & 0x80) | 1), p[1], p[2], p[3]};
        bool change = false;
        if (type == 4) {
            // The mapping wants a VORBIS_COMMENT block here: it stays one,
            // with an empty list.
            if (decode) decodeVorbisComments(payload, out_);
            blank[0] = p[0];
            if (p.size() >= 12 && !allZero(payload)) {
                out_.remove("VORBIS_COMMENT block");
                change = true;
            }
        } else if (type == 2 || type == 6) {
            if (decode && type == 6) decodeFLACPicture(payload, out_);
            out_.remove(type == 6 ? "PICTURE block" : "APPLICATION block");
            change = true;
        } else if (type == 1) {
            if (thorough && !allZero(payload)) out_.alsoRemove("filler"), change = true;
        } else if (type != 0 && type != 3 && type != 5) {
            if (thorough) out_.alsoRemove("unknown"), change = true;
        }
        if (change) {
            blank.resize(p.size(), 0);
            rewrite(s.pieces, blank);
        }
        if (last) s.done = true;
        return Error();
    }

    // Replaces the bytes of a packet where they stand in their pages.
    void rewrite(const std::vector<Piece>& pieces, ByteView packet) {
        std::size_t at = 0;
        for (const Piece& piece : pieces) {
            auto [it, fresh] = pages_.try_emplace(piece.page);
            if (fresh) {
                Page page;
                (void)readPage(input_, piece.page, page);
                it->second.assign(input_.begin() + static_cast<std::ptrdiff_t>(piece.page),
                                  input_.begin() + static_cast<std::ptrdiff_t>(piece.page + page.size));
            }
            std::copy_n(packet.begin() + static_cast<std::ptrdiff_t>(at), piece.length,
                        it->second.begin() + static_cast<std::ptrdiff_t>(piece.offset - piece.page));
            at += piece.length;
        }
    }

    // Each rewritten page with its checksum, as one edit.
    void finish() {
        for (auto& [offset, page] : pages_) {
            const std::uint32_t crc = pageCrc(page);
            for (std::size_t i = 0; i < 4; ++i) page[22 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
            // Trailing zeros of a page need not be carried as literal bytes.
            std::size_t literal = page.size();
            while (literal > 0 && page[literal - 1] == 0) --literal;
            const std::size_t size = page.size();
            page.resize(literal);
            out_.edits.push_back(blankRegion(offset, size, std::move(page)));
        }
    }

    const Context& ctx_;
    ByteView input_;
    const AudioMode& mode_;
    AudioWalk& out_;
    std::map<std::uint32_t, Stream> streams_;
    std::map<std::size_t, Bytes> pages_;  // rewritten pages by offset
};

}  // namespace

bool isOgg(ByteView input) noexcept { return fourCCAt(input, 0, "OggS"); }

Error walkOgg(const Context& ctx, ByteView input, const AudioMode& mode, AudioWalk& out) {
    return OggWalker(ctx, input, mode, out).run();
}

}  // namespace quorlix
