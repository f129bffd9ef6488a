// Movie cleaning and inspection; see video.hpp.
#include "formats/movies/video.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/bytes.hpp"
#include "formats/images/heif.hpp"
#include "formats/movies/box.hpp"
#include "formats/movies/box_types.hpp"
#include "report/quote.hpp"

namespace quorlix {

namespace {

// Finds metadata in ISO and QuickTime movies and plans its removal without shifting the file: a
// box becomes a free box of the same size filled with zeros, or a field is zeroed in place, so
// offsets in the sample tables still hold. Walker reads the box tree into a Movie, which stores
// positions rather than bytes, so the input travels along with it. select turns the Movie into
// edits and counts, using chunkRanges and fragmentRanges to learn whose samples lie where, and
// nestedEdits orders them for the plan. Inspection runs the same walk and selection;
// MetadataReader decodes the values.
Error unsupported(std::string_view detail) { return Error::Detail(ErrUnsupportedImage, detail); }

// Packs four characters big-endian, as box types and brands are stored, so the result compares
// directly with a loaded 32-bit word: "qt  " gives 0x71742020. Trailing spaces count, and a name
// longer than four characters would lose its first ones to the shift.
std::uint32_t code(std::string_view name) noexcept {
    std::uint32_t c = 0;
    for (char ch : name) c = (c << 8) | static_cast<std::uint8_t>(ch);
    return c;
}

bool brandIn(std::uint32_t brand, std::initializer_list<std::string_view> names) noexcept {
    for (std::string_view name : names)
        if (brand == code(name)) return true;
    return false;
}

bool movieBrand(std::uint32_t b) noexcept {
    // Shifting out the low byte compares the first three characters only, so "3gp4" and "3gp5"
    // both match as 0x336770 whatever release digit follows.
    if ((b >> 8) == (code("3gp ") >> 8) || (b >> 8) == (code("3g2 ") >> 8)) return true;
    return brandIn(b, {"isom", "iso2", "iso3", "iso4", "iso5", "iso6", "iso7", "iso8", "iso9", "mp41", "mp42",
                       "mp71", "avc1", "qt  ", "M4V ", "M4VH", "M4VP", "dash", "msnv", "MSNV", "XAVC", "f4v ",
                       "cmfc", "cmfs", "CAEP", "caqv", "mmp4", "3gg6", "MP4 ",
                       // AAC recordings and audiobooks, Apple's voice memos among them
                       "M4A ", "M4B ", "M4P "});
}

// Gives a format name only to brands that settle it. An empty result means the brand says nothing
// more specific, and movieFormat then falls back to mp4.
std::string_view formatOfBrand(std::uint32_t b) noexcept {
    if (b == code("qt  ")) return "mov";
    if ((b >> 8) == (code("3gp ") >> 8) || b == code("3gg6")) return "3gp";
    if ((b >> 8) == (code("3g2 ") >> 8)) return "3g2";
    if (brandIn(b, {"M4V ", "M4VH", "M4VP"})) return "m4v";
    return {};
}

// A uuid box carries its 16-byte identifier at the start of its payload, so anything shorter
// cannot match and is rejected before the comparison reads it. Callers that want the content must
// step over these 16 bytes themselves.
bool uuidIs(ByteView input, const Box& box, const std::uint8_t (&uuid)[16]) {
    if (!box.is(TypeUuid) || box.payloadSize() < 16) return false;
    return std::equal(uuid, uuid + 16, input.begin() + static_cast<std::ptrdiff_t>(box.payload()));
}

// Readable form of a type for messages and track names, not for lookups: 0xA978797A becomes "@xyz"
// and other unprintable bytes become "?". Different types can therefore give the same text; keyOf
// keeps the exact bytes.
std::string fourCCText(std::uint32_t type) {
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8) {
        auto c = static_cast<unsigned char>(type >> shift);
        s += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : (c == 0xA9 ? '@' : '?');
    }
    return s;
}

// ---- the walk ------------------------------------------------------------------

enum class Found { C2PA, XMP, Other };

// A box the default cleaning blanks, with what it is for the reports.
struct Blank {
    // Box and label are recorded during the walk, while the edit itself is built later in select;
    // found decides which removal flag is set there.
    Box box;
    Found found = Found::Other;
    std::string kind;
};

// What the walk learns of one trak box. The table boxes are positions only and are checked when
// chunkRanges reads them, so an optional that is set does not mean a valid table. The id stays 0
// until the track header is read, and walkTrak refuses a track without one.
struct Track {
    Box trak;
    std::uint32_t id = 0;
    std::uint32_t handler = 0;
    // Type of the first entry in stsd, or 0 when that box is absent or too short to name one.
    std::uint32_t sampleEntry = 0;
    std::vector<std::uint32_t> references;  // track IDs named by its tref
    std::optional<Box> hdlr, stsd, stsc, stsz, stz2, stco, co64;
};

// Result of the walk and the input of every later step. All positions are offsets into the whole
// input, also when only a movie box was walked; in that case top, moofs, imageItems and
// unknownUuids stay empty and fragmented stays false.
struct Movie {
    std::vector<Box> top;
    std::optional<Box> moov;
    // Set by a moof or an mfra box. It changes how select removes a track: the trak box then stays
    // and only the samples are zeroed.
    bool fragmented = false;
    std::vector<Box> moofs;                                    // top level
    std::vector<std::pair<std::uint32_t, std::uint32_t>> trex;  // track ID, default sample size
    // Media payloads without their headers. Samples to be zeroed must lie wholly inside one of
    // these.
    std::vector<Interval> mdats;  // payloads, in file order
    std::vector<Track> tracks;
    std::vector<Blank> blanks;
    std::vector<Interval> times;          // nonzero creation/modification fields
    std::vector<Interval> handlerNames;   // hdlr name bytes
    std::vector<Box> freeBoxes;           // free/skip boxes met
    std::vector<Box> unknownUuids;        // top level
    std::vector<Box> metas;               // every meta box met, for decoding
    std::vector<Box> udtas;               // every udta box met, for decoding
    std::vector<Box> imageItems;          // top-level meta boxes of handler pict
    std::optional<Box> mvhd;
};

// Fills a Movie by descending only into the boxes whose content matters here. It judges structure
// and sorts boxes into lists but makes no edits. It keeps references to the context and the Movie,
// so both must outlive it, and it appends to the lists, so each Walker needs a fresh Movie.
class Walker {
public:
    Walker(const Context& ctx, ByteView input, Movie& movie) : ctx_(ctx), in_(input), m_(movie) {}

    // The top level is read to its end before the movie box is entered, so a movie box after the
    // media data works as well as one before it, and mdats is complete by the time tracks are
    // judged.
    Error run() {
        if (Error err = readTop()) return err;
        if (!m_.moov) return malformed("no movie box");
        return movieBox(*m_.moov);
    }

    // The movie box of a file of another kind, whose media data lie in `mdats`.
    Error runMovieBox(const Box& moov, std::vector<Interval> mdats) {
        m_.moov = moov;
        m_.mdats = std::move(mdats);
        return movieBox(moov);
    }

private:
    // Both entry points pass through here, so the size rules hold for a movie box found by readTop
    // and for one handed in by a caller.
    Error movieBox(const Box& moov) {
        if (moov.toEnd) return unsupported("movie box without a size");
        if (moov.size > MovieBoxLimit) return unsupported("movie box larger than 64 MiB");
        return walkMoov(moov);
    }

    // Lists the direct children between begin and the parent's end, failing on the first
    // unreadable one, so a caller gets the complete list or an error. begin is separate from the
    // payload start because some boxes have fields before their children. A movie box is refused
    // at any level read through here, since readTop accepts just one and only at the top.
    Error children(const Box& parent, std::size_t begin, std::vector<Box>& out, bool lenientEnd = false) {
        for (std::size_t at = begin; at < parent.end();) {
            if (Error err = ctx_.err()) return err;
            // QuickTime user data may end with a 32-bit zero.
            if (lenientEnd && parent.end() - at < 8 && std::all_of(in_.begin() + static_cast<std::ptrdiff_t>(at),
                                                                   in_.begin() + static_cast<std::ptrdiff_t>(parent.end()),
                                                                   [](std::uint8_t b) { return b == 0; }))
                break;
            Box b;
            if (Error err = readBox(in_, at, parent.end(), b)) return err;
            if (b.is(TypeMoov)) return malformed("movie box inside another box");
            out.push_back(b);
            at = b.end();
        }
        return Error();
    }

    // Works in two passes: the first splits the input into boxes and picks out the structural
    // ones, the second classifies the complete list. Unknown box types are kept in top and
    // otherwise left alone.
    Error readTop() {
        for (std::size_t at = 0; at < in_.size();) {
            if (Error err = ctx_.err()) return err;
            Box b;
            if (Error err = readBox(in_, at, in_.size(), b)) return err;
            if (b.is(TypeMoov)) {
                if (m_.moov) return malformed("more than one movie box");
                m_.moov = b;
            } else if (b.is(TypeMdat)) {
                // The interval runs from the payload to the box end, so the mdat header itself can
                // never count as media data.
                m_.mdats.push_back({b.payload(), b.end()});
            } else if (b.is(TypeMoof) || b.is(TypeMfra)) {
                m_.fragmented = true;
                if (b.is(TypeMoof)) m_.moofs.push_back(b);
            } else if (b.is(TypeCmov)) {
                return unsupported("compressed movie box");
            }
            m_.top.push_back(b);
            at = b.end();
        }
        if (m_.top.empty()) return malformed("empty input");
        for (std::size_t i = 0; i < m_.top.size(); ++i) {
            const Box& b = m_.top[i];
            // A file may have no ftyp at all, as older QuickTime movies do, but if there is one it
            // must be the very first box.
            if (b.is(TypeFtyp) && i != 0) return malformed("ftyp box after other boxes");
            if (b.is(TypeUdta)) {
                m_.udtas.push_back(b);
                m_.blanks.push_back({b, Found::Other, "user data"});
                // Must directly follow the push above, because noteUserDataXMP changes the last
                // entry of blanks.
                noteUserDataXMP(b);
            } else if (b.is(TypeMeta)) {
                // HEIF-style items beside the movie go by the rules of a
                // HEIF file's items.
                if (metaHandler(b) == HandlerPict) {
                    m_.imageItems.push_back(b);
                    // Such a meta box describes pictures that must survive, so it is not blanked
                    // whole like other meta boxes; planImageItems decides later which of its items
                    // go.
                    continue;
                }
                m_.metas.push_back(b);
                m_.blanks.push_back({b, Found::Other, "meta"});
            } else if (b.is(TypeUuid)) {
                if (uuidIs(in_, b, C2PAUuid))
                    m_.blanks.push_back({b, Found::C2PA, "C2PA"});
                else if (uuidIs(in_, b, XMPUuid))
                    m_.blanks.push_back({b, Found::XMP, "XMP"});
                else
                    m_.unknownUuids.push_back(b);
            } else if (b.is(TypeFree) || b.is(TypeSkip)) {
                m_.freeBoxes.push_back(b);
            } else if (b.is(TypeSefd)) {
                // Samsung's trailer: capture time, the mobile network's
                // country and other device data.
                m_.blanks.push_back({b, Found::Other, "Samsung trailer"});
            }
        }
        return Error();
    }

    // Where the children of a meta box start: QuickTime writes no version
    // and flags, ISO writes them; the handler box comes first either way.
    std::size_t metaChildren(const Box& meta) const {
        // In the QuickTime form the payload opens with the size of the handler box, so its type
        // stands at offset 4. In the ISO form four bytes of version and flags come first, which
        // moves the type to offset 8 and makes this test fail.
        if (meta.payloadSize() >= 8 && loadU32BE(in_, meta.payload() + 4) == TypeHdlr) return meta.payload();
        return meta.payload() + std::min<std::size_t>(4, meta.payloadSize());
    }

    // Returns 0 when the first child is not a readable handler box or is too short, which no
    // caller mistakes for a real handler. The type stands eight bytes into the payload, after
    // version, flags and one reserved word, hence the minimum of 12.
    std::uint32_t metaHandler(const Box& meta) const {
        std::size_t at = metaChildren(meta);
        Box h;
        if (readBox(in_, at, meta.end(), h) || !h.is(TypeHdlr)) return 0;
        return loadU32BE(in_, h.payload() + 8).value_or(0) * (h.payloadSize() >= 12);
    }

    // XMP inside user data (QuickTime's XMP_ box) counts as XMP in reports.
    void noteUserDataXMP(const Box& udta) {
        std::vector<Box> kids;
        if (children(udta, udta.payload(), kids, true)) return;
        for (const Box& k : kids)
            if (k.is(TypeXMP)) m_.blanks.back().found = Found::XMP;
    }

    // Records the creation and modification fields of a header box if any of their bytes is set;
    // all-zero fields need no edit and are not reported. The minimums are payload sizes per
    // version: version 1 needs 12 bytes more because two dates and a duration grow from 32 to 64
    // bits.
    Error fullBoxTimes(const Box& b, std::size_t minimumV0, std::size_t minimumV1) {
        FieldReader r(in_, b.payload(), b.end());
        std::uint8_t version = r.u8();
        if (!r.ok()) return malformed("truncated " + fourCCText(b.type) + " box");
        const std::size_t width = version == 1 ? 16 : 8;
        // The size check comes before the field is scanned, so the interval below is known to lie
        // inside the box and the input.
        if (b.payloadSize() < (version == 1 ? minimumV1 : minimumV0))
            return malformed("truncated " + fourCCText(b.type) + " box");
        // Starts after version and flags. With version 0 it covers payload bytes 4 to 11, with
        // version 1 bytes 4 to 19: the two dates, but not the timescale or track ID that follows
        // them.
        Interval field{b.payload() + 4, b.payload() + 4 + width};
        if (std::any_of(in_.begin() + static_cast<std::ptrdiff_t>(field.begin),
                        in_.begin() + static_cast<std::ptrdiff_t>(field.end), [](std::uint8_t x) { return x != 0; }))
            m_.times.push_back(field);
        return Error();
    }

    // Sorts the children of the movie box into the lists of the Movie. Exactly one movie header is
    // required: a second is refused at once, an absent one after the loop, since boxes may come in
    // any order.
    Error walkMoov(const Box& moov) {
        std::vector<Box> kids;
        if (Error err = children(moov, moov.payload(), kids)) return err;
        for (const Box& b : kids) {
            if (b.is(TypeCmov)) return unsupported("compressed movie box");
            if (b.is(TypeMvhd)) {
                if (m_.mvhd) return malformed("more than one movie header");
                m_.mvhd = b;
                if (Error err = fullBoxTimes(b, 100, 112)) return err;
            } else if (b.is(TypeTrak)) {
                if (Error err = walkTrak(b)) return err;
            } else if (b.is(TypeMeta)) {
                m_.metas.push_back(b);
                m_.blanks.push_back({b, Found::Other, "movie meta"});
            } else if (b.is(TypeUdta)) {
                m_.udtas.push_back(b);
                m_.blanks.push_back({b, Found::Other, "movie user data"});
                noteUserDataXMP(b);
            } else if (b.is(TypeUuid)) {
                if (uuidIs(in_, b, C2PAUuid)) m_.blanks.push_back({b, Found::C2PA, "C2PA"});
                if (uuidIs(in_, b, XMPUuid)) m_.blanks.push_back({b, Found::XMP, "XMP"});
            } else if (b.is(TypeFree) || b.is(TypeSkip)) {
                m_.freeBoxes.push_back(b);
            } else if (b.is(TypeMvex)) {
                std::vector<Box> mvex;
                if (Error err = children(b, b.payload(), mvex)) return err;
                for (const Box& x : mvex) {
                    if (!x.is(TypeTrex)) continue;
                    FieldReader r(in_, x.payload(), x.end());
                    // Skips version and flags; the later skip of eight passes over the default
                    // sample description index and duration to reach the default sample size.
                    // fragmentRanges uses that size when neither the fragment header nor the run
                    // gives one.
                    r.skip(4);
                    std::uint32_t id = r.u32();
                    r.skip(8);
                    std::uint32_t size = r.u32();
                    if (!r.ok()) return malformed("truncated track extends box");
                    m_.trex.emplace_back(id, size);
                }
            }
        }
        if (!m_.mvhd) return malformed("no movie header");
        return Error();
    }

    // Collects one track and adds it to the Movie only after all its children have been read, so a
    // track that fails leaves no half-filled entry in tracks. Exactly one track header is
    // required, because the ID in it ties references and fragments to the track.
    Error walkTrak(const Box& trak) {
        Track t;
        t.trak = trak;
        std::vector<Box> kids;
        if (Error err = children(trak, trak.payload(), kids)) return err;
        bool header = false;
        for (const Box& b : kids) {
            if (b.is(TypeTkhd)) {
                if (header) return malformed("more than one track header");
                header = true;
                if (Error err = fullBoxTimes(b, 80, 92)) return err;
                FieldReader r(in_, b.payload(), b.end());
                std::uint8_t version = r.u8();
                // Brings the reader to the track ID: three flag bytes plus two dates, of four
                // bytes each in version 0 (3 + 8 = 11) or eight bytes each in version 1 (3 + 16 =
                // 19).
                r.skip(version == 1 ? 19 : 11);
                t.id = r.u32();
                if (!r.ok()) return malformed("truncated track header");
            } else if (b.is(TypeTref)) {
                std::vector<Box> refs;
                if (Error err = children(b, b.payload(), refs)) return err;
                for (const Box& ref : refs) {
                    // Each child of tref is one kind of reference whose payload is a plain list of
                    // track IDs. The kind is not stored, because select only asks whether a kept
                    // track points at another.
                    FieldReader r(in_, ref.payload(), ref.end());
                    while (r.remaining() >= 4) t.references.push_back(r.u32());
                }
            } else if (b.is(TypeMdia)) {
                if (Error err = walkMdia(b, t)) return err;
            } else if (b.is(TypeMeta)) {
                m_.metas.push_back(b);
                m_.blanks.push_back({b, Found::Other, "track meta"});
            } else if (b.is(TypeUdta)) {
                m_.udtas.push_back(b);
                std::vector<Box> items;
                if (Error err = children(b, b.payload(), items, true)) return err;
                // User data holding a tsel or kind box is thinned out instead of blanked, so that
                // those two stay readable. The container then keeps its header, and each other
                // item gets its own blank.
                bool keepSome = std::any_of(items.begin(), items.end(),
                                            [](const Box& x) { return x.is(TypeTsel) || x.is(TypeKind); });
                if (!keepSome) {
                    m_.blanks.push_back({b, Found::Other, "track user data"});
                    continue;
                }
                for (const Box& x : items)
                    if (!x.is(TypeTsel) && !x.is(TypeKind) && !x.is(TypeFree) && !x.is(TypeSkip))
                        m_.blanks.push_back({x, x.is(TypeXMP) ? Found::XMP : Found::Other, "track user data"});
            }
        }
        if (!header) return malformed("track without a header");
        m_.tracks.push_back(std::move(t));
        return Error();
    }

    // Reads the media header, the handler and the sample table boxes. If a table type occurs
    // twice, the later one is used.
    Error walkMdia(const Box& mdia, Track& t) {
        std::vector<Box> kids;
        if (Error err = children(mdia, mdia.payload(), kids)) return err;
        for (const Box& b : kids) {
            if (b.is(TypeMdhd)) {
                if (Error err = fullBoxTimes(b, 20, 32)) return err;
            } else if (b.is(TypeHdlr)) {
                if (Error err = handler(b, &t)) return err;
            } else if (b.is(TypeMinf)) {
                std::vector<Box> minf;
                if (Error err = children(b, b.payload(), minf)) return err;
                for (const Box& c : minf) {
                    if (c.is(TypeHdlr)) {
                        // QuickTime also puts a handler box inside minf. It describes the data
                        // handler, so it must not overwrite the track's own handler; passing
                        // nullptr records just its name.
                        if (Error err = handler(c, nullptr)) return err;
                    } else if (c.is(TypeStbl)) {
                        std::vector<Box> stbl;
                        if (Error err = children(c, c.payload(), stbl)) return err;
                        for (const Box& s : stbl) {
                            if (s.is(TypeStsd)) t.stsd = s;
                            if (s.is(TypeStsc)) t.stsc = s;
                            if (s.is(TypeStsz)) t.stsz = s;
                            if (s.is(TypeStz2)) t.stz2 = s;
                            if (s.is(TypeStco)) t.stco = s;
                            if (s.is(TypeCo64)) t.co64 = s;
                        }
                    }
                }
            }
        }
        // The first sample entry starts after version, flags and the entry count, so its size is
        // at payload offset 8 and its type at 12, which needs 16 bytes. This is done after the
        // loop, when stsd has been found whatever its place.
        if (t.stsd && t.stsd->payloadSize() >= 16) t.sampleEntry = loadU32BE(in_, t.stsd->payload() + 12).value_or(0);
        return Error();
    }

    // Reads the handler type when a track is given, and notes the name that follows the 24 fixed
    // bytes. The names are zeroed only with Thorough. The length check makes the unchecked
    // dereference below valid.
    Error handler(const Box& b, Track* t) {
        if (b.payloadSize() < 24) return malformed("truncated handler box");
        if (t != nullptr) {
            t->hdlr = b;
            t->handler = *loadU32BE(in_, b.payload() + 8);
        }
        if (b.payloadSize() > 24) m_.handlerNames.push_back({b.payload() + 24, b.end()});
        return Error();
    }

    const Context& ctx_;
    ByteView in_;
    Movie& m_;
};

bool timedMetadata(const Track& t) { return t.handler == HandlerMeta || t.handler == HandlerCamm; }
bool textTrack(const Track& t) {
    return t.handler == HandlerText || t.handler == HandlerSbtl || t.handler == HandlerSubt;
}

// Builds the name used in reports, such as "track 3 (gpmd)". Without a sample entry the handler
// type stands in, so the parentheses always hold some type.
std::string trackName(const Track& t) {
    std::string s = "track " + std::to_string(t.id) + " (";
    s += t.sampleEntry != 0 ? fourCCText(t.sampleEntry) : fourCCText(t.handler);
    s += ")";
    return s;
}

// ---- sample tables -------------------------------------------------------------

// The byte ranges of a track's chunks, from its sample-to-chunk, sample size
// and chunk offset tables.
Error chunkRanges(const Context& ctx, ByteView in, const Track& t, std::vector<Interval>& out) {
    // A track without a sample table has no samples.
    if (!t.stsc && !t.stco && !t.co64 && !t.stsz && !t.stz2) return Error();
    if (!t.stsc || !(t.stco || t.co64) || !(t.stsz || t.stz2)) return malformed("incomplete sample table");
    // Chunk offsets.
    std::vector<std::uint64_t> offsets;
    {
        const Box& b = t.stco ? *t.stco : *t.co64;
        FieldReader r(in, b.payload(), b.end());
        r.skip(4);
        std::uint32_t n = r.u32();
        // The count is compared with the bytes really present before anything is reserved, so a
        // wrong count cannot ask for more memory than the box justifies.
        if (!r.ok() || r.remaining() / (t.stco ? 4 : 8) < n) return malformed("truncated chunk offset table");
        offsets.reserve(n);
        for (std::uint32_t i = 0; i < n; ++i) offsets.push_back(r.read(t.stco ? 4 : 8));
    }
    // Sample sizes.
    std::uint32_t fixed = 0, count = 0;
    // Stays 32 for stsz, whose entries are full words; stz2 replaces it with its own width of 4, 8
    // or 16 bits.
    unsigned fieldBits = 32;
    std::size_t table = 0;
    const Box& sz = t.stsz ? *t.stsz : *t.stz2;
    {
        FieldReader r(in, sz.payload(), sz.end());
        r.skip(4);
        if (t.stsz) {
            fixed = r.u32();
        } else {
            r.skip(3);
            fieldBits = r.u8();
            if (fieldBits != 4 && fieldBits != 8 && fieldBits != 16) return malformed("invalid compact sample size");
        }
        count = r.u32();
        if (!r.ok()) return malformed("truncated sample size table");
        table = r.pos();
        // A nonzero fixed size means there is no table to check. Otherwise the bits are rounded up
        // to whole bytes: five 4-bit entries are 20 bits and need 3 bytes. Passing this check is
        // what lets sampleSize index without further tests for any i below count.
        if (fixed == 0 && (static_cast<std::uint64_t>(count) * fieldBits + 7) / 8 > r.remaining())
            return malformed("truncated sample size table");
    }
    auto sampleSize = [&](std::uint32_t i) -> std::uint64_t {
        if (fixed != 0) return fixed;
        if (fieldBits == 32) return *loadU32BE(in, table + std::size_t{i} * 4);
        if (fieldBits == 16) return *loadU16BE(in, table + std::size_t{i} * 2);
        if (fieldBits == 8) return in[table + i];
        // Two 4-bit sizes share a byte with the earlier sample in the high half: 0x5A gives 5 for
        // sample 0 and 10 for sample 1.
        std::uint8_t byte = in[table + i / 2];
        return i % 2 == 0 ? byte >> 4 : byte & 15;
    };
    // Samples per chunk.
    FieldReader r(in, t.stsc->payload(), t.stsc->end());
    r.skip(4);
    std::uint32_t entries = r.u32();
    if (!r.ok() || r.remaining() / 12 < entries) return malformed("truncated sample-to-chunk table");
    struct Run {
        std::uint32_t first, perChunk;
    };
    std::vector<Run> runs;
    for (std::uint32_t i = 0; i < entries; ++i) {
        // The braces matter: a braced list is evaluated left to right, so the first word read
        // becomes first and the second perChunk. Function arguments would not promise that order.
        // The skipped word is the sample description index.
        Run run{r.u32(), r.u32()};
        // Chunk numbers start at 1 and must rise strictly. That keeps first - 1 below from
        // wrapping and stops two runs from claiming the same chunk.
        r.skip(4);
        if (run.first == 0 || (!runs.empty() && run.first <= runs.back().first))
            return malformed("invalid sample-to-chunk table");
        runs.push_back(run);
    }
    // Every step reads a table entry: chunks are bounded by the chunk offset
    // table, samples by the sample size table (or, with one size for all,
    // a chunk is one multiplication), so the walk never outruns the tables.
    std::uint32_t sample = 0;
    std::uint64_t work = 0;
    for (std::size_t k = 0; k < runs.size(); ++k) {
        // A run lasts until the chunk before the next run, the final one to the end of the offset
        // table. With runs (1, 3) and (3, 2) and four offsets, chunks 1 and 2 take three samples
        // each and chunks 3 and 4 two each, ten in all.
        const std::uint64_t last = k + 1 < runs.size() ? runs[k + 1].first - 1 : offsets.size();
        const std::uint32_t perChunk = runs[k].perChunk;
        for (std::uint64_t chunk = runs[k].first; chunk <= last && chunk <= offsets.size(); ++chunk) {
            // sample never exceeds count because of this test, so the subtraction cannot wrap and
            // sampleSize is asked only for entries the table has.
            if (perChunk > count - sample) return malformed("sample-to-chunk table past the samples");
            std::uint64_t length = 0;
            if (fixed != 0) {
                length = std::uint64_t{fixed} * perChunk;
                ++work;
            } else {
                for (std::uint32_t s = 0; s < perChunk; ++s) length += sampleSize(sample + s);
                work += 1 + perChunk;
            }
            sample += perChunk;
            // The context is polled after roughly 4096 units of work rather than for each chunk,
            // which keeps cancellation prompt without paying for a check every time.
            if (work >= 4096) {
                work = 0;
                if (Error err = ctx.err()) return err;
            }
            const std::uint64_t begin = offsets[chunk - 1];
            // Offsets can be any 64-bit value, so the end is tested before it is computed. Empty
            // chunks are dropped, since they own no bytes to protect or zero.
            if (length > UINT64_MAX - begin) return malformed("chunk overflows");
            if (length > 0) out.push_back({begin, begin + length});
        }
    }
    return Error();
}

// The byte ranges of the samples each track fragment of `m` runs, as
// (track ID, range): from the fragment headers' base offsets and defaults,
// the track extends defaults and each run's data offset and sample sizes.
Error fragmentRanges(const Context& ctx, ByteView in, const Movie& m,
                     std::vector<std::pair<std::uint32_t, Interval>>& out) {
    // Fragments are followed in file order, and the ranges are absolute file offsets tagged with
    // the track ID, because one track's samples are usually spread over many fragments. The same
    // ID may appear more than once in the output.
    for (const Box& moof : m.moofs) {
        if (Error err = ctx.err()) return err;
        std::vector<Box> kids;
        for (std::size_t at = moof.payload(); at < moof.end();) {
            Box b;
            if (Error err = readBox(in, at, moof.end(), b)) return err;
            kids.push_back(b);
            at = b.end();
        }
        // Without an explicit base, a track fragment's data follows the
        // previous one's, the first starting at the movie fragment.
        std::uint64_t previousEnd = moof.offset;
        for (const Box& traf : kids) {
            if (!traf.is(TypeTraf)) continue;
            std::vector<Box> parts;
            for (std::size_t at = traf.payload(); at < traf.end();) {
                Box b;
                if (Error err = readBox(in, at, traf.end(), b)) return err;
                parts.push_back(b);
                at = b.end();
            }
            // The header must come first because the base and the defaults read from it are needed
            // for every run after it.
            if (parts.empty() || !parts.front().is(TypeTfhd)) return malformed("track fragment without a header");
            FieldReader h(in, parts.front().payload(), parts.front().end());
            // The top byte is the version, so it is masked off. The flags say which optional
            // fields follow, and those must be read or skipped in exactly this order, or every
            // later field is misread.
            const std::uint32_t flags = h.u32() & 0xFFFFFF;
            const std::uint32_t id = h.u32();
            std::uint64_t base = (flags & 0x020000) != 0 ? moof.offset : previousEnd;
            // An explicit base offset wins over both the moof start and the end of the previous
            // fragment.
            if (flags & 0x01) base = h.read(8);
            if (flags & 0x02) h.skip(4);
            if (flags & 0x08) h.skip(4);
            std::optional<std::uint32_t> defaultSize;
            if (flags & 0x10) defaultSize = h.u32();
            if (!h.ok()) return malformed("truncated track fragment header");
            // The defaults in the movie box apply only when the fragment header gives no size of
            // its own.
            if (!defaultSize)
                for (const auto& [trackID, size] : m.trex)
                    if (trackID == id) defaultSize = size;
            std::uint64_t next = base;
            for (const Box& run : parts) {
                if (!run.is(TypeTrun)) continue;
                FieldReader r(in, run.payload(), run.end());
                const std::uint32_t runFlags = r.u32() & 0xFFFFFF;
                const std::uint32_t count = r.u32();
                std::uint64_t at = next;
                if (runFlags & 0x01) {
                    const auto offset = static_cast<std::int32_t>(r.u32());
                    // The offset is signed and relative to base, not to the previous run. A
                    // negative one larger than base would wrap to a huge position, so it is
                    // refused; smaller ones come out right through modular addition.
                    if (offset < 0 && std::uint64_t(-std::int64_t{offset}) > base)
                        return malformed("fragment data before the file");
                    at = base + static_cast<std::uint64_t>(std::int64_t{offset});
                }
                if (runFlags & 0x04) r.skip(4);
                // Counts the optional 32-bit fields present per sample. Sizes are only one of
                // them, but the others have to be counted and skipped to keep in step.
                const unsigned fields = ((runFlags & 0x100) != 0) + ((runFlags & 0x200) != 0) +
                                        ((runFlags & 0x400) != 0) + ((runFlags & 0x800) != 0);
                if (!r.ok() || (fields > 0 && r.remaining() / (fields * 4) < count))
                    return malformed("truncated track run");
                // From here on defaultSize may be dereferenced: either each sample carries its
                // size, or a default exists, or the run is empty and the value is never used.
                if ((runFlags & 0x200) == 0 && !defaultSize && count > 0) return malformed("track run without sample sizes");
                std::uint64_t length = 0;
                if (fields == 0) {
                    // No per-sample fields: the run is its count of default sizes.
                    if (count > 0) length = std::uint64_t{count} * *defaultSize;
                } else {
                    // The fields were checked to be in the box: one read each.
                    for (std::uint32_t i = 0; i < count; ++i) {
                        if ((i & 1023) == 0)
                            if (Error err = ctx.err()) return err;
                        if (runFlags & 0x100) r.skip(4);
                        length += (runFlags & 0x200) ? r.u32() : *defaultSize;
                        if (runFlags & 0x400) r.skip(4);
                        if (runFlags & 0x800) r.skip(4);
                    }
                }
                if (!r.ok()) return malformed("truncated track run");
                if (length > UINT64_MAX - at) return malformed("track run overflows");
                if (length > 0) out.emplace_back(id, Interval{at, at + length});
                // Advances even for an empty run, so the following run continues from where this
                // one was placed.
                next = at + length;
            }
            previousEnd = next;
        }
    }
    return Error();
}

// A range must fit in one media payload. One that crosses from one mdat into another includes
// header bytes between them, and zeroing it would destroy the box structure.
bool insideMdat(const Movie& m, const Interval& x) {
    return std::any_of(m.mdats.begin(), m.mdats.end(),
                       [&](const Interval& d) { return d.begin <= x.begin && x.end <= d.end; });
}

// ---- the plan ------------------------------------------------------------------

Bytes freeHeader(const Box& b) {
    Bytes header;
    appendBoxHeader(header, TypeFree, b.toEnd ? 0 : b.size, b.largeSize);
    return header;
}

// What one run of select decides: the edits in no particular order, the counts and the lines for
// the report. The edits must go through nestedEdits before use.
struct Selection {
    std::vector<Edit> edits;
    Removed removed;
    std::vector<std::string> alsoRemoved;
    std::vector<std::string> notRemoved;
    std::vector<std::uint32_t> goneTracks;  // IDs of the tracks whose samples go

    // Keeps each kind once and in order of first appearance, so ten blanked boxes of a kind make
    // one line.
    void note(std::string_view kind) {
        if (std::find(alsoRemoved.begin(), alsoRemoved.end(), kind) == alsoRemoved.end())
            alsoRemoved.emplace_back(kind);
    }
};

// Case-insensitive search of `word` in `s` from `at`.
std::size_t findWord(std::string_view s, std::string_view word, std::size_t at) {
    for (; at + word.size() <= s.size(); ++at) {
        bool match = true;
        for (std::size_t i = 0; i < word.size() && match; ++i)
            match = (s[at + i] | 0x20) == word[i];
        if (match) return at;
    }
    return std::string_view::npos;
}

bool letter(char c) { return ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

// A decimal number with at least two digits after the point, starting
// within a few separator characters of `at`: "22.543210", "-113.94".
bool coordinateAt(std::string_view s, std::size_t at) {
    std::size_t i = at;
    for (std::size_t n = 0; i < s.size() && n < 4 && (s[i] == ' ' || s[i] == ':' || s[i] == '=' || s[i] == '(' ||
                                                      s[i] == '[' || s[i] == '"');
         ++i, ++n) {
    }
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t whole = 0;
    while (i < s.size() && digit(s[i]) && whole < 4) ++i, ++whole;
    if (whole == 0 || whole > 3 || i >= s.size() || s[i] != '.') return false;
    std::size_t fraction = 0;
    for (++i; i < s.size() && digit(s[i]); ++i) ++fraction;
    return fraction >= 2;
}

// Whether subtitle text holds a position: a latitude, longitude or GPS
// label followed by a number ("[latitude: 22.543210]", "GPS(113.9412,
// 22.5430,19)", "lon=-0.0806"), or an ISO 6709 pair ("+51.4169-000.0806").
bool holdsCoordinates(std::string_view s) {
    static constexpr std::string_view labels[] = {"latitude", "longitude", "longtitude", "lat", "lon", "lng", "gps"};
    for (std::string_view label : labels)
        for (std::size_t at = findWord(s, label, 0); at != std::string_view::npos; at = findWord(s, label, at + 1)) {
            const std::size_t after = at + label.size();
            // The label must be a word by itself: "flat" and "platform" do not count as "lat". In
            // "latitude" the short label is passed over too, and the long one finds it.
            if (at > 0 && letter(s[at - 1])) continue;
            if (after < s.size() && letter(s[after])) continue;
            if (coordinateAt(s, after)) return true;
        }
    // The second pattern needs no label: a sign, two digits, a fraction, a sign, three digits and
    // a point. For "+51.4169-000.0806" that is 51 and 000. A sign straight after a digit or letter
    // cannot start a pair, so a date such as 2024-05-01 is skipped.
    for (std::size_t at = 0; at + 1 < s.size(); ++at) {
        if (s[at] != '+' && s[at] != '-') continue;
        if (at > 0 && (digit(s[at - 1]) || letter(s[at - 1]))) continue;
        std::size_t i = at + 1, whole = 0;
        while (i < s.size() && digit(s[i])) ++i, ++whole;
        if (whole != 2 || i >= s.size() || s[i] != '.') continue;
        std::size_t fraction = 0;
        for (++i; i < s.size() && digit(s[i]); ++i) ++fraction;
        if (fraction < 2 || i >= s.size() || (s[i] != '+' && s[i] != '-')) continue;
        std::size_t j = i + 1, lonWhole = 0;
        while (j < s.size() && digit(s[j])) ++j, ++lonWhole;
        if (lonWhole == 3 && j < s.size() && s[j] == '.') return true;
    }
    return false;
}

// How much of a text track's samples is read to look for positions.
constexpr std::size_t TextScanLimit = std::size_t{64} << 10;

// The budget is shared by all ranges of the track, not given to each. A position after the first
// 64 KiB is therefore not seen, and for that case select reports a kept text track as one that may
// hold positions.
bool textHoldsCoordinates(ByteView in, const std::vector<Interval>& samples) {
    std::size_t budget = TextScanLimit;
    for (const Interval& x : samples) {
        if (budget == 0) break;
        if (x.begin >= in.size()) continue;
        const std::size_t length =
            static_cast<std::size_t>(std::min<std::uint64_t>({x.end - x.begin, in.size() - x.begin, budget}));
        budget -= length;
        if (holdsCoordinates(std::string_view(reinterpret_cast<const char*>(in.data()) + x.begin, length))) return true;
    }
    return false;
}

// What a timed-metadata track that the default cleaning removes holds:
// GoPro telemetry and the camera description beside it (its body and lens
// serial numbers), camera motion, or Apple keys naming a location or
// detected faces. Empty for the other tracks.
std::string_view sensitiveMetadata(ByteView in, const Track& t) {
    if (!timedMetadata(t)) return {};
    if (t.sampleEntry == fourCC("gpmd")) return "GPS and motion";
    if (t.sampleEntry == fourCC("fdsc")) return "camera serial numbers";
    if (t.handler == HandlerCamm || t.sampleEntry == fourCC("camm")) return "camera motion";
    if (t.sampleEntry == fourCC("mebx") && t.stsd) {
        // The key names are stored as plain text inside the sample description, so a substring
        // search over its payload finds them without parsing the key table.
        std::string_view keys(reinterpret_cast<const char*>(in.data()) + t.stsd->payload(), t.stsd->payloadSize());
        if (keys.find("quicktime.location") != std::string_view::npos) return "location";
        if (keys.find("detected-face") != std::string_view::npos) return "faces";
    }
    return {};
}

// Inspection counts what the default cleaning removes but refuses nothing
// that cleaning would refuse: sample tables it cannot follow leave the
// tracks as they are.
enum class Purpose { Clean, Inspect };

// Decides everything that goes and collects it as edits. The order is: whole boxes and dates,
// picture items, then which bytes belong to which track, which tracks go, and last a check that no
// edit touches a kept sample. In Clean mode a doubtful case ends in an error, so no partial plan
// comes out.
Error select(const Context& ctx, ByteView in, const Movie& m, const CleanOptions& options, Selection& sel,
             Purpose purpose = Purpose::Clean) {
    for (const Blank& b : m.blanks) {
        // An edit replaces length bytes with its literal followed by zeros. Here the literal is a
        // free box header; an empty literal, as for the dates below, means zeros throughout.
        sel.edits.push_back({b.box.offset, b.box.size, freeHeader(b.box)});
        if (b.found == Found::C2PA) sel.removed.C2PA = true;
        if (b.found == Found::XMP) sel.removed.XMP = true;
        ++sel.removed.MetadataItems;
    }
    for (const Interval& t : m.times) sel.edits.push_back({static_cast<std::size_t>(t.begin), static_cast<std::size_t>(t.end - t.begin), {}});
    // All header dates together count as one item, however many headers carry them.
    if (!m.times.empty()) ++sel.removed.MetadataItems;
    for (const Box& meta : m.imageItems) {
        ImageItemsPlan items;
        if (Error err = planImageItems(ctx, in, meta, m.mdats, options, items)) {
            // Inspection passes over picture items it cannot plan, but a cancelled or expired
            // context still ends it in either mode.
            if (purpose == Purpose::Clean || ctx.err()) return err;
            continue;
        }
        sel.edits.insert(sel.edits.end(), std::make_move_iterator(items.edits.begin()),
                         std::make_move_iterator(items.edits.end()));
        sel.removed.EXIF |= items.removed.EXIF;
        sel.removed.XMP |= items.removed.XMP;
        sel.removed.ICCP |= items.removed.ICCP;
        sel.removed.MetadataItems += items.removed.MetadataItems;
        for (const std::string& kind : items.alsoRemoved) sel.note(kind);
    }

    // The samples of every track, from its tables and the fragments that
    // name its ID; runs of an ID no track has count as kept.
    std::vector<std::vector<Interval>> samples(m.tracks.size());
    std::vector<Interval> orphanRuns;
    Error tables;
    for (std::size_t i = 0; i < m.tracks.size() && !tables; ++i) tables = chunkRanges(ctx, in, m.tracks[i], samples[i]);
    if (!tables && m.fragmented) {
        std::vector<std::pair<std::uint32_t, Interval>> runs;
        tables = fragmentRanges(ctx, in, m, runs);
        for (const auto& [id, range] : runs) {
            bool named = false;
            for (std::size_t i = 0; i < m.tracks.size(); ++i)
                if (m.tracks[i].id == id) {
                    samples[i].push_back(range);
                    named = true;
                }
            // Samples of an unknown track ID join the kept ranges, so an edit that would hit them
            // is refused like one that hits a real track.
            if (!named) orphanRuns.push_back(range);
        }
    }
    if (tables) {
        if (purpose == Purpose::Clean || ctx.err()) return tables;
        // Half-read tables would mislead, so all ranges are dropped together. Text tracks then
        // show no positions and count as kept, while timed metadata is still judged by its handler
        // and sample entry.
        samples.assign(m.tracks.size(), {});
        orphanRuns.clear();
    }

    // The tracks asked to go: by default those whose samples hold positions,
    // telemetry or faces; with -thorough every timed-metadata track too.
    std::vector<bool> wanted(m.tracks.size(), false);
    std::vector<std::string> why(m.tracks.size());
    for (std::size_t i = 0; i < m.tracks.size(); ++i) {
        const Track& t = m.tracks[i];
        if (textTrack(t)) {
            // Text tracks go only when their own samples show a position; Thorough makes no
            // difference to them.
            wanted[i] = textHoldsCoordinates(in, samples[i]);
            why[i] = "text " + trackName(t) + ": ";
        } else if (timedMetadata(t)) {
            wanted[i] = options.Thorough || !sensitiveMetadata(in, t).empty();
            why[i] = "timed metadata " + trackName(t) + ": ";
        }
    }
    // A track that a kept track refers to stays: removing it would leave
    // that reference pointing nowhere. Keeping one may keep others.
    std::vector<bool> referenced(m.tracks.size(), false);
    // Repeats until nothing changes. If a kept video track refers to track 3 and track 3 to track
    // 4, the first pass keeps 3, the second keeps 4 and the third finds nothing new. Each pass but
    // the last keeps at least one more track, so the loop ends.
    for (bool changed = true; changed;) {
        if (Error err = ctx.err()) return err;
        changed = false;
        std::unordered_set<std::uint32_t> referred;
        for (std::size_t i = 0; i < m.tracks.size(); ++i)
            if (!wanted[i]) referred.insert(m.tracks[i].references.begin(), m.tracks[i].references.end());
        for (std::size_t i = 0; i < m.tracks.size(); ++i)
            if (wanted[i] && referred.count(m.tracks[i].id) > 0) {
                wanted[i] = false;
                referenced[i] = changed = true;
            }
    }

    std::vector<const Track*> candidates;
    for (std::size_t i = 0; i < m.tracks.size(); ++i) {
        const Track& t = m.tracks[i];
        if (wanted[i]) {
            // The pointers refer into m.tracks, which is const here and so cannot reallocate.
            candidates.push_back(&t);
            sel.goneTracks.push_back(t.id);
        } else if (referenced[i]) {
            sel.notRemoved.push_back(why[i] + "another track refers to it");
        } else if (textTrack(t)) {
            sel.notRemoved.push_back(why[i] + "may hold positions; kept");
        } else if (timedMetadata(t) && !options.Thorough && sensitiveMetadata(in, t).empty()) {
            sel.notRemoved.push_back(why[i] + "-thorough removes it");
        }
    }

    std::vector<Interval> kept = orphanRuns, gone;
    for (std::size_t i = 0; i < m.tracks.size(); ++i) {
        // Fragments name tracks by ID: a kept track must not share one.
        if (!wanted[i] && purpose == Purpose::Clean &&
            std::any_of(candidates.begin(), candidates.end(), [&](const Track* c) { return c->id == m.tracks[i].id; }))
            return malformed("two tracks with the same ID");
        std::vector<Interval>& to = wanted[i] ? gone : kept;
        to.insert(to.end(), samples[i].begin(), samples[i].end());
    }
    kept = joined(std::move(kept));
    gone = joined(std::move(gone));

    if (!candidates.empty()) {
        bool readable = false;
        for (const Interval& g : gone) {
            if (purpose == Purpose::Clean) {
                // Zeroing is limited to media payloads, so a wrong table cannot make it overwrite
                // box headers or the movie box. Bytes shared with a kept track are refused as
                // well, since one copy cannot be both zeroed and played.
                if (!insideMdat(m, g)) return malformed("timed metadata samples outside the media data");
                if (intersects(kept, g)) return unsupported("timed metadata samples share bytes with a kept track");
            }
            // Only inspection can get here with a range beyond the input, because the check above
            // has already refused it when cleaning. readable tells whether any sample byte is
            // still nonzero, so samples zeroed earlier are not counted again.
            if (g.end > in.size()) continue;
            readable |= std::any_of(in.begin() + static_cast<std::ptrdiff_t>(g.begin),
                                    in.begin() + static_cast<std::ptrdiff_t>(g.end), [](std::uint8_t x) { return x != 0; });
        }
        if (!m.fragmented) {
            for (const Track* t : candidates) {
                // Without fragments nothing else names the track, so its whole trak box can become
                // free space. The chunk offsets of the remaining tracks stay right because no byte
                // moves.
                sel.edits.push_back({t->trak.offset, t->trak.size, freeHeader(t->trak)});
                ++sel.removed.MetadataItems;
                sel.note(textTrack(*t) ? "text track with positions" : "timed metadata track");
            }
        } else {
            // The fragments name the track, so its box stays, its samples
            // zeroed wherever they lie.
            for (std::size_t i = 0; i < m.tracks.size(); ++i)
                if (wanted[i]) sel.notRemoved.push_back(why[i] + "in fragments; its samples are zeroed and the track kept");
            if (readable) {
                ++sel.removed.MetadataItems;
                sel.note("timed metadata samples");
            }
        }
    }
    if (options.Thorough) {
        // Names, free space and unknown uuid boxes are touched only with Thorough. The tests for
        // nonzero bytes avoid edits and report lines for areas that are already blank.
        for (const Interval& h : m.handlerNames)
            if (std::any_of(in.begin() + static_cast<std::ptrdiff_t>(h.begin), in.begin() + static_cast<std::ptrdiff_t>(h.end),
                            [](std::uint8_t x) { return x != 0; })) {
                sel.edits.push_back({static_cast<std::size_t>(h.begin), static_cast<std::size_t>(h.end - h.begin), {}});
                sel.note("handler name");
            }
        for (const Box& f : m.freeBoxes)
            if (std::any_of(in.begin() + static_cast<std::ptrdiff_t>(f.payload()), in.begin() + static_cast<std::ptrdiff_t>(f.end()),
                            [](std::uint8_t x) { return x != 0; })) {
                // The header of a free box stays and only its payload is zeroed, unlike the
                // unknown uuid boxes below, which also get a new header.
                sel.edits.push_back({f.payload(), f.payloadSize(), {}});
                sel.note("stale free space");
            }
        for (const Box& u : m.unknownUuids) {
            sel.edits.push_back({u.offset, u.size, freeHeader(u)});
            ++sel.removed.MetadataItems;
            sel.note("unknown");
        }
    }

    // Nothing blanked or zeroed may hold a sample of a kept track: the
    // picture and sound would be zeros while every check still passed.
    for (const Edit& e : sel.edits) {
        if (e.length == 0 || !intersects(kept, {e.offset, e.offset + e.length})) continue;
        if (purpose == Purpose::Inspect) break;
        return unsupported("media samples lie inside a box that cleaning blanks");
    }
    for (const Interval& g : gone) sel.edits.push_back({static_cast<std::size_t>(g.begin), static_cast<std::size_t>(g.end - g.begin), {}});
    return Error();
}

Error parseMovie(const Context& ctx, ByteView input, Movie& m) {
    Walker w(ctx, input, m);
    return w.run();
}

// Sorts the edits and drops those inside another: edits inside a blanked box
// go with it. Boxes nest, so any other overlap is a fault of the walk.
Error nestedEdits(std::vector<Edit>& edits) {
    std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) {
        return a.offset != b.offset ? a.offset < b.offset : a.length > b.length;
    });
    std::vector<Edit> out;
    std::size_t pos = 0;
    for (Edit& e : edits) {
        // pos is the end of the last edit kept. The containment test must come before the overlap
        // test, or every nested edit would be reported as an error.
        if (e.offset + e.length <= pos) continue;
        if (e.offset < pos) return malformed("overlapping boxes");
        pos = e.offset + e.length;
        out.push_back(std::move(e));
    }
    edits = std::move(out);
    return Error();
}

// A colr box has its colour type straight after its own type, so the eight characters "colrprof"
// or "colrrICC" mark an embedded ICC profile. Searching the raw bytes avoids parsing each codec's
// sample entry layout.
bool iccInSampleDescriptions(ByteView in, const Movie& m) {
    static constexpr std::string_view prof{"colrprof"}, ricc{"colrrICC"};
    for (const Track& t : m.tracks) {
        if (!t.stsd) continue;
        std::string_view s(reinterpret_cast<const char*>(in.data()) + t.stsd->offset, t.stsd->size);
        if (s.find(prof) != std::string_view::npos || s.find(ricc) != std::string_view::npos) return true;
    }
    return false;
}

}  // namespace

// Recognises a movie from its first bytes and returns an empty view for anything else. A file with
// ftyp is judged by its brands, one without by the type of its first box. The first test makes the
// loads at offsets 0 and 4 valid.
std::string_view movieFormat(ByteView input) noexcept {
    if (input.size() < 8) return {};
    if (fourCCAt(input, 4, "ftyp")) {
        // Pictures in HEIF-like containers also start with ftyp, so they are turned away before
        // the movie brands are considered.
        if (bmffFamily(input) != BMFFFamily::None) return {};
        std::uint32_t size = *loadU32BE(input, 0);
        if (size < 16) return {};
        const std::size_t end = std::min<std::size_t>(size, input.size());
        if (end < 12) return {};
        const std::uint32_t major = *loadU32BE(input, 8);
        bool known = movieBrand(major);
        std::string_view compatibleFormat;
        // Compatible brands start at 16, after the size, type, major brand and minor version. One
        // known brand among them is enough, so an unfamiliar major brand does not rule a movie
        // out.
        for (std::size_t at = 16; at + 4 <= end; at += 4) {
            const std::uint32_t brand = *loadU32BE(input, at);
            known |= movieBrand(brand);
            if (compatibleFormat.empty()) compatibleFormat = formatOfBrand(brand);
        }
        if (!known) return {};
        if (std::string_view f = formatOfBrand(major); !f.empty()) return f;
        // The major brand decides first. Of the compatible brands only QuickTime changes the
        // answer: major "isom" with "3gp4" among the others is still mp4.
        if (compatibleFormat == "mov") return "mov";
        return "mp4";
    }
    // QuickTime movies written before ftyp existed start with one of these.
    static constexpr std::string_view starts[] = {"moov", "mdat", "wide", "free", "skip", "pnot"};
    const std::uint32_t size = *loadU32BE(input, 0);
    // Size 0 means the box runs to the end of the file and 1 that a 64-bit size follows. Other
    // values under 8 could not even cover the header.
    if (size != 0 && size != 1 && size < 8) return {};
    for (std::string_view s : starts)
        if (fourCCAt(input, 4, s)) return "mov";
    return {};
}

// Plans the cleaning of a whole movie file. On any error the plan and the report come back empty
// along with it, so a caller cannot write a half-made result.
CleanPlan planMovie(const Context& parent, ByteView input, const CleanOptions& options) {
    auto [ctx, release] = deadlineContext(parent);
    ContextRelease guard(std::move(release));

    Movie m;
    if (Error err = parseMovie(ctx, input, m)) return {{}, {}, err};
    Selection sel;
    if (Error err = select(ctx, input, m, options, sel)) return {{}, {}, err};

    // Needed before the loop below, whose unsigned gaps would wrap if edits were unsorted or
    // overlapped.
    if (Error err = nestedEdits(sel.edits)) return {{}, {}, err};
    CleanPlan result;
    std::size_t pos = 0;
    for (const Edit& e : sel.edits) {
        result.plan.keep(pos, e.offset - pos);
        result.plan.insert(e.literal);
        // The literal plus the zeros fill the edit's length exactly, so the output is as long as
        // the input; this relies on no literal being longer than its edit. A box of 1000 bytes at
        // 5000 with an 8-byte header becomes 8 literal bytes and 992 zeros, and copying resumes at
        // 6000.
        result.plan.zeros(e.length - e.literal.size());
        pos = e.offset + e.length;
    }
    result.plan.keep(pos, input.size() - pos);

    result.report.Format = std::string(movieFormat(input));
    result.report.InputBytes = static_cast<std::int64_t>(input.size());
    result.report.OutputBytes = static_cast<std::int64_t>(result.plan.outputSize());
    result.report.Removed = sel.removed;
    result.report.NotRemoved = std::move(sel.notRemoved);
    if (options.any()) {
        OptionReport kept;
        kept.Options = options;
        kept.ICCKept = iccInSampleDescriptions(input, m);
        if (options.Thorough) kept.AlsoRemoved = std::move(sel.alsoRemoved);
        result.report.Kept = std::move(kept);
    }
    return result;
}

// Does the same for a movie box embedded in another kind of file. The caller supplies the media
// payloads, since no top level is walked, and combines the edits with its own. The edits are
// sorted, do not overlap and use offsets of the whole input. out is written only after all steps
// have succeeded.
Error planMovieBox(const Context& ctx, ByteView input, const Box& moov, std::vector<Interval> mdats,
                   const CleanOptions& options, MovieBoxPlan& out) {
    Movie m;
    Walker w(ctx, input, m);
    if (Error err = w.runMovieBox(moov, std::move(mdats))) return err;
    Selection sel;
    if (Error err = select(ctx, input, m, options, sel)) return err;
    if (Error err = nestedEdits(sel.edits)) return err;
    out.edits = std::move(sel.edits);
    out.removed = sel.removed;
    out.alsoRemoved = std::move(sel.alsoRemoved);
    out.notRemoved = std::move(sel.notRemoved);
    return Error();
}

// ---- inspection ----------------------------------------------------------------

namespace {

using Tags = std::vector<std::pair<std::string, std::string>>;

// "+32.0929+034.8620+028.516/" -> "32.0929, 34.862, 28.516 m".
std::string iso6709(std::string_view s) {
    std::vector<double> parts;
    std::size_t i = 0;
    while (i < s.size() && parts.size() < 3 && (s[i] == '+' || s[i] == '-')) {
        std::size_t j = i + 1;
        while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == '.')) ++j;
        std::string number(s.substr(i, j - i));
        parts.push_back(std::strtod(number.c_str(), nullptr));
        i = j;
    }
    std::string raw(s);
    while (!raw.empty() && raw.back() == '\0') raw.pop_back();
    if (parts.size() < 2) return raw;
    char text[96];
    if (parts.size() == 3)
        std::snprintf(text, sizeof text, " (latitude %.6f, longitude %.6f, altitude %.1f m)", parts[0], parts[1],
                      parts[2]);
    else
        std::snprintf(text, sizeof text, " (latitude %.6f, longitude %.6f)", parts[0], parts[1]);
    return raw + text;
}

// Seconds since 1904 as a UTC date.
std::string date1904(std::uint64_t seconds) {
    // Seconds between the start of 1904, where movie dates count from, and the start of 1970. A
    // stored value of 2082844800 is thus 1970-01-01 00:00:00 UTC. Earlier or extremely late values
    // are given as the plain number.
    constexpr std::uint64_t epochGap = 2082844800;
    if (seconds < epochGap || seconds - epochGap > std::uint64_t{1} << 40) return std::to_string(seconds);
    std::time_t t = static_cast<std::time_t>(seconds - epochGap);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return text;
}

// Text from the file as it may reach a terminal: up to the first zero byte,
// as it is when every character prints as itself, else quoted with escapes
// (control characters, direction overrides, bytes that are not UTF-8).
std::string printable(std::string_view s) { return displayText(s.substr(0, s.find('\0'))); }

std::string labelFor(std::string_view key) {
    // The 0xA9 byte is written as a separate literal because a hex escape takes every hex digit
    // after it: joined to "day" it would swallow the "d" and the "a". A key not listed here is
    // shown itself, escaped where needed.
    static const std::pair<std::string_view, std::string_view> names[] = {
        {"com.apple.quicktime.location.ISO6709", "location"},
        {"com.apple.quicktime.make", "make"},
        {"com.apple.quicktime.model", "model"},
        {"com.apple.quicktime.software", "software"},
        {"com.apple.quicktime.creationdate", "creation date"},
        {"com.android.manufacturer", "make"},
        {"com.android.model", "model"},
        {"com.android.version", "software"},
        {"\xA9" "xyz", "location"},
        {"\xA9" "mak", "make"},
        {"\xA9" "mod", "model"},
        {"\xA9" "swr", "software"},
        {"\xA9" "too", "software"},
        {"\xA9" "day", "date"},
    };
    for (const auto& [k, v] : names)
        if (k == key) return std::string(v);
    return printable(key);
}

void addTag(Tags& tags, std::string_view key, std::string value) {
    std::string label = labelFor(key);
    // Runs on the label, so every key that maps to "location" is expected to hold an ISO 6709
    // string.
    if (label == "location") value = iso6709(value);
    tags.emplace_back(std::move(label), std::move(value));
}

// The value of a `data` box: text, or a number.
std::optional<std::string> dataValue(ByteView in, const Box& data) {
    FieldReader r(in, data.payload(), data.end());
    std::uint32_t type = r.u32() & 0xFFFFFF;
    r.skip(4);
    if (!r.ok()) return std::nullopt;
    const std::size_t n = r.remaining();
    const char* p = reinterpret_cast<const char*>(in.data()) + r.pos();
    if (type == 1) return printable(std::string_view(p, n));
    if (type == 23 && n == 4) {
        std::uint32_t bits = r.u32();
        float f;
        // Copies the bits instead of converting the number, so 0x3FC00000 prints as 1.5.
        std::memcpy(&f, &bits, 4);
        char text[32];
        std::snprintf(text, sizeof text, "%g", static_cast<double>(f));
        return std::string(text);
    }
    if ((type == 21 || type == 22) && (n == 1 || n == 2 || n == 4 || n == 8)) {
        std::uint64_t v = r.read(static_cast<unsigned>(n));
        return std::to_string(v);
    }
    return std::nullopt;
}

// A box type as its four characters.
std::string keyOf(std::uint32_t type) {
    std::string key(4, ' ');
    for (int i = 0; i < 4; ++i) key[static_cast<std::size_t>(i)] = static_cast<char>(type >> (24 - 8 * i));
    return key;
}

// Calls `each` with the name and the `data` box of every item of a meta box:
// QuickTime keys by their key, iTunes-style items by their box type.
template <class Each>
void forEachMetaItem(const Context& ctx, ByteView in, const Box& meta, Each each) {
    std::size_t first = meta.payload();
    if (!(meta.payloadSize() >= 8 && loadU32BE(in, meta.payload() + 4) == TypeHdlr))
        first += std::min<std::size_t>(4, meta.payloadSize());
    std::vector<std::string> keys;
    std::optional<Box> ilst;
    for (std::size_t at = first; at < meta.end();) {
        if (ctx.err()) return;
        Box b;
        if (readBox(in, at, meta.end(), b)) break;
        if (b.is(TypeKeys)) {
            FieldReader r(in, b.payload(), b.end());
            r.skip(4);
            std::uint32_t n = r.u32();
            for (std::uint32_t i = 0; i < n && r.ok(); ++i) {
                std::uint32_t size = r.u32();
                r.skip(4);
                // The entry size includes its own eight bytes, so a smaller value would wrap in
                // the subtraction. The order of the two tests matters for the same reason.
                if (size < 8 || r.remaining() < size - 8) break;
                keys.emplace_back(reinterpret_cast<const char*>(in.data()) + r.pos(), size - 8);
                r.skip(size - 8);
            }
        }
        if (b.is(TypeIlst)) ilst = b;
        at = b.end();
    }
    if (!ilst) return;
    for (std::size_t at = ilst->payload(); at < ilst->end();) {
        Box item;
        if (readBox(in, at, ilst->end(), item)) break;
        at = item.end();
        Box data;
        if (readBox(in, item.payload(), item.end(), data) || !data.is(TypeData)) continue;
        if (!keys.empty()) {
            // With a key table, the type of an item is a number counting from 1: type 2 means
            // keys[1]. Numbers outside the table are skipped. Without a table the type is the
            // name.
            if (item.type >= 1 && item.type <= keys.size()) each(keys[item.type - 1], data);
        } else {
            each(keyOf(item.type), data);
        }
    }
}

void decodeMeta(const Context& ctx, ByteView in, const Box& meta, Tags& tags) {
    forEachMetaItem(ctx, in, meta, [&](const std::string& key, const Box& data) {
        if (std::optional<std::string> value = dataValue(in, data)) addTag(tags, key, *value);
    });
}

// 16.16 fixed point degrees or metres.
double fixed1616(std::uint32_t v) { return static_cast<std::int32_t>(v) / 65536.0; }

// Decodes the items known here and passes over the rest. An unreadable box, such as a zero
// terminator, ends the loop without an error. at moves on before the item is decoded, so the
// continue statements below cannot repeat the same box.
void decodeUserData(const Context& ctx, ByteView in, const Box& udta, Tags& tags) {
    for (std::size_t at = udta.payload(); at < udta.end();) {
        if (ctx.err()) return;
        Box b;
        if (readBox(in, at, udta.end(), b)) break;
        at = b.end();
        if ((b.type >> 24) == 0xA9) {
            FieldReader r(in, b.payload(), b.end());
            std::uint16_t length = r.u16();
            r.skip(2);
            // The text length is stored separately from the box size, so it is checked against
            // what the box really holds.
            if (!r.ok() || length > r.remaining()) continue;
            std::string key(4, ' ');
            for (int i = 0; i < 4; ++i) key[static_cast<std::size_t>(i)] = static_cast<char>(b.type >> (24 - 8 * i));
            addTag(tags, key, printable(std::string_view(reinterpret_cast<const char*>(in.data()) + r.pos(), length)));
        } else if (b.is(TypeLoci)) {
            FieldReader r(in, b.payload(), b.end());
            // Skips version, flags and a packed language; a zero-terminated place name and a role
            // byte follow. Longitude comes before latitude in the box. Separate declarators are
            // evaluated in order, which keeps the three reads right.
            r.skip(6);
            r.cstring();
            r.skip(1);
            double lon = fixed1616(r.u32()), lat = fixed1616(r.u32()), alt = fixed1616(r.u32());
            if (!r.ok()) continue;
            char text[96];
            std::snprintf(text, sizeof text, "latitude %.6f, longitude %.6f, altitude %.1f m", lat, lon, alt);
            tags.emplace_back("location", text);
        } else if (b.is(TypeMeta)) {
            decodeMeta(ctx, in, b, tags);
        } else if (b.is(TypeXMP)) {
            tags.emplace_back("XMP", std::to_string(b.payloadSize()) + " bytes");
        }
    }
}

}  // namespace

namespace {

// Adds what `m` carries to `info`.
Error describe(const Context& ctx, ByteView input, const Movie& m, bool detailed, DetailedInfo& info) {
    Selection sel;
    if (Error err = select(ctx, input, m, CleanOptions{}, sel, Purpose::Inspect)) return err;
    info.HasEXIF |= sel.removed.EXIF;
    info.HasXMP |= sel.removed.XMP;
    info.HasC2PA |= sel.removed.C2PA;
    info.MetadataItems += sel.removed.MetadataItems;
    auto add = [&](std::string kind) {
        if (std::find(info.MovieMetadata.begin(), info.MovieMetadata.end(), kind) == info.MovieMetadata.end())
            info.MovieMetadata.push_back(std::move(kind));
    };
    for (const Blank& b : m.blanks) add(b.kind);
    if (!m.times.empty()) add("header dates");
    for (const Track& t : m.tracks)
        if (timedMetadata(t)) add("timed metadata " + trackName(t));
    for (const Track& t : m.tracks)
        if (textTrack(t)) add("text " + trackName(t));
    if (!m.unknownUuids.empty()) add("unknown uuid");

    // The tag values are decoded only on request; the flags, counts and kinds above are filled
    // either way.
    if (detailed) {
        Tags tags;
        for (const Box& meta : m.metas) decodeMeta(ctx, input, meta, tags);
        for (const Box& udta : m.udtas) decodeUserData(ctx, input, udta, tags);
        if (m.mvhd) {
            FieldReader r(input, m.mvhd->payload(), m.mvhd->end());
            const unsigned width = r.u8() == 1 ? 8 : 4;
            r.skip(3);
            std::uint64_t created = r.read(width), modified = r.read(width);
            if (r.ok() && created != 0) tags.emplace_back("movie created", date1904(created));
            if (r.ok() && modified != 0) tags.emplace_back("movie modified", date1904(modified));
        }
        info.MovieTags.insert(info.MovieTags.end(), tags.begin(), tags.end());
    }
    return Error();
}

}  // namespace

DetailedInfoResult inspectMovie(const Context& parent, ByteView input, bool detailed) {
    auto [ctx, release] = deadlineContext(parent);
    ContextRelease guard(std::move(release));

    Movie m;
    if (Error err = parseMovie(ctx, input, m)) return {{}, err};
    DetailedInfo info;
    info.Format = std::string(movieFormat(input));
    info.InputBytes = static_cast<std::int64_t>(input.size());
    info.HasICCP = iccInSampleDescriptions(input, m);
    if (Error err = describe(ctx, input, m, detailed, info)) return {{}, err};
    return {std::move(info), Error()};
}

Error inspectMovieBox(const Context& ctx, ByteView input, const Box& moov, std::vector<Interval> mdats, bool detailed,
                      DetailedInfo& info) {
    Movie m;
    Walker w(ctx, input, m);
    if (Error err = w.runMovieBox(moov, std::move(mdats))) return err;
    return describe(ctx, input, m, detailed, info);
}

// ---- findings ----------------------------------------------------------------------

namespace {

// One ISO 6709 coordinate: degrees, degrees and minutes, or degrees,
// minutes and seconds, told apart by the digits before the point (`degree`
// digits are degrees: 2 for latitude, 3 for longitude; altitude is plain).
std::optional<double> iso6709Number(std::string_view digits, std::size_t degree) {
    const std::size_t point = std::min(digits.find('.'), digits.size());
    if (digits.empty() || digits == ".") return std::nullopt;
    const std::string copy(digits);
    char* end = nullptr;
    double x = std::strtod(copy.c_str(), &end);
    // strtod must use up the whole string, so "1.2.3", which the caller's scan lets through, is
    // refused here.
    if (end != copy.c_str() + copy.size() || !std::isfinite(x)) return std::nullopt;
    if (degree == 0 || point <= degree) return x;
    if (point == degree + 2) {
        double d = std::floor(x / 100);
        return d + (x - d * 100) / 60;
    }
    if (point == degree + 4) {
        double d = std::floor(x / 10000), rest = x - d * 10000, m = std::floor(rest / 100);
        return d + m / 60 + (rest - m * 100) / 3600;
    }
    return std::nullopt;
}

// "+32.0929+034.8620+028.516/": latitude, longitude and altitude.
std::optional<MovieMetadata::Position> iso6709Position(std::string_view s) {
    double v[3] = {};
    std::size_t n = 0, i = 0;
    while (i < s.size() && n < 3 && (s[i] == '+' || s[i] == '-')) {
        std::size_t j = i + 1;
        while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == '.')) ++j;
        auto x = iso6709Number(s.substr(i + 1, j - i - 1), n == 0 ? 2 : n == 1 ? 3 : 0);
        if (!x) return std::nullopt;
        // The sign is applied after the number has been worked out, since the splitting into
        // degrees and minutes uses floor and only works on a positive value.
        v[n++] = s[i] == '-' ? -*x : *x;
        i = j;
    }
    if (n < 2 || std::fabs(v[0]) > 90 || std::fabs(v[1]) > 180) return std::nullopt;
    MovieMetadata::Position p{v[0], v[1], std::nullopt};
    if (n == 3) p.altitude = v[2];
    return p;
}

// Cuts at the first zero byte but does no escaping, unlike printable, so the result may hold
// control characters. The caller must have checked that at and length stay inside the input.
std::string rawText(ByteView in, std::size_t at, std::size_t length) {
    std::string_view s(reinterpret_cast<const char*>(in.data()) + at, length);
    return std::string(s.substr(0, s.find('\0')));
}

// Gathers values in full for the findings, where the tag functions above make short display text.
// It appends to the output, which must outlive it, and reads boxes the walk has already located.
class MetadataReader {
public:
    MetadataReader(const Context& ctx, ByteView in, MovieMetadata& out) : ctx_(ctx), in_(in), out_(out) {}

    // All text values pass through here, so that locations from keys and from user data end up as
    // positions. A location that cannot be parsed is kept as text in unreadPositions instead of
    // being lost.
    void text(std::string key, std::string value) {
        if (key == "\xA9" "xyz" || key == "com.apple.quicktime.location.ISO6709") {
            if (auto p = iso6709Position(value))
                out_.positions.push_back(*p);
            else if (!value.empty())
                out_.unreadPositions.push_back(std::move(value));
            return;
        }
        out_.texts.push_back({std::move(key), std::move(value)});
    }

    // A meta box's items: QuickTime keys with their values, or iTunes-style
    // items named by their box type.
    void meta(const Box& meta) {
        forEachMetaItem(ctx_, in_, meta, [&](const std::string& key, const Box& data) {
            FieldReader r(in_, data.payload(), data.end());
            const std::uint32_t type = r.u32() & 0xFFFFFF;
            r.skip(4);
            if (!r.ok()) return;
            std::string value;
            // Text is taken raw here because dataValue would quote or escape it; numbers still
            // come from dataValue.
            if (type == 1)
                value = rawText(in_, r.pos(), r.remaining());
            else if (auto v = dataValue(in_, data))
                value = *v;
            else
                return;
            text(key, std::move(value));
        });
    }

    void userData(const Box& udta) {
        for (std::size_t at = udta.payload(); at < udta.end();) {
            if (ctx_.err()) return;
            Box b;
            if (readBox(in_, at, udta.end(), b)) break;
            at = b.end();
            const std::string key = keyOf(b.type);
            if ((b.type >> 24) == 0xA9) {
                // Text items: a 16-bit length and a language, then the text.
                FieldReader r(in_, b.payload(), b.end());
                std::uint16_t length = r.u16();
                r.skip(2);
                if (r.ok() && length <= r.remaining()) text(key, rawText(in_, r.pos(), length));
            } else if (b.is(TypeLoci)) {
                FieldReader r(in_, b.payload(), b.end());
                r.skip(6);
                r.cstring();
                r.skip(1);
                double lon = fixed1616(r.u32()), lat = fixed1616(r.u32()), alt = fixed1616(r.u32());
                // Values outside the possible range are dropped, unlike in decodeUserData, which
                // prints whatever is stored.
                if (r.ok() && std::fabs(lat) <= 90 && std::fabs(lon) <= 180) out_.positions.push_back({lat, lon, alt});
            } else if (key == "auth" || key == "cprt" || key == "titl" || key == "dscp") {
                // 3GPP text items: version and flags, a language, the text.
                if (b.payloadSize() > 6) text(key, rawText(in_, b.payload() + 6, b.payloadSize() - 6));
            } else if (b.is(TypeMeta)) {
                meta(b);
            } else if (b.is(TypeXMP)) {
                out_.xmp.emplace_back(reinterpret_cast<const char*>(in_.data()) + b.payload(), b.payloadSize());
            } else if (key == "FIRM" || key == "LENS") {
                text("GoPro " + key, rawText(in_, b.payload(), b.payloadSize()));
            } else if (key == "CAME" && b.payloadSize() <= 64) {
                static constexpr char hex[] = "0123456789abcdef";
                std::string digits;
                for (std::size_t i = b.payload(); i < b.end(); ++i) {
                    digits += hex[in_[i] >> 4];
                    digits += hex[in_[i] & 15];
                }
                text("GoPro CAME", std::move(digits));
            } else if (key == "GPMF") {
                gpmf(b.payload(), b.end(), 0);
            } else if (key == "smta") {
                samsung(b);
            }
        }
    }

private:
    // GoPro's key-length-value records: a key, a type, the size of one value
    // and how many there are; nested records have type 0.
    void gpmf(std::size_t begin, std::size_t end, int depth) {
        // The header takes eight bytes: key at 0, type at 4, value size at 5 and repeat count at
        // 6. Records are padded to four bytes, so 5 bytes of data advance at by 8 + 8 = 16. A
        // length beyond the enclosing range ends that level only.
        for (std::size_t at = begin; at + 8 <= end;) {
            const std::uint32_t key = *loadU32BE(in_, at);
            const std::uint8_t type = in_[at + 4];
            const std::size_t length = std::size_t{in_[at + 5]} * *loadU16BE(in_, at + 6);
            if (length > end - at - 8) return;
            // The depth limit bounds the recursion. A nested record at depth 4 is stepped over as
            // a whole rather than opened.
            if (type == 0 && depth < 4) {
                gpmf(at + 8, at + 8 + length, depth + 1);
            } else if (type == 'c' && (key == fourCC("CASN") || key == fourCC("MINF") || key == fourCC("MUID"))) {
                text("GoPro " + keyOf(key), rawText(in_, at + 8, length));
            }
            at += 8 + ((length + 3) & ~std::size_t{3});
        }
    }

    // Samsung's metadata box: its model name box is read, the rest is told.
    void samsung(const Box& smta) {
        text("Samsung smta", "present");
        std::string_view body(reinterpret_cast<const char*>(in_.data()) + smta.payload(), smta.payloadSize());
        std::size_t at = body.find("mdln");
        // The search finds the type, and the box starts with its size four bytes earlier, so a
        // match closer to the start than that cannot be a box.
        if (at == std::string_view::npos || at < 4) return;
        Box b;
        if (readBox(in_, smta.payload() + at - 4, smta.end(), b) || b.payloadSize() == 0) return;
        text("Samsung mdln", rawText(in_, b.payload(), b.payloadSize()));
    }

    const Context& ctx_;
    ByteView in_;
    MovieMetadata& out_;
};

}  // namespace

// Fills out step by step, so after an error it may hold part of the findings and the caller should
// go by the returned value.
Error readMovieMetadata(const Context& parent, ByteView input, MovieMetadata& out) {
    auto [ctx, release] = deadlineContext(parent);
    ContextRelease guard(std::move(release));

    Movie m;
    if (Error err = parseMovie(ctx, input, m)) return err;
    MetadataReader reader(ctx, input, out);
    for (const Box& meta : m.metas) reader.meta(meta);
    for (const Box& meta : m.imageItems) {
        ImageItems items;
        if (Error err = readImageItems(ctx, input, meta, items)) return err;
        for (Bytes& exif : items.exif) out.exif.push_back(std::move(exif));
        for (std::string& xmp : items.xmp) out.xmp.push_back(std::move(xmp));
    }
    for (const Box& udta : m.udtas) reader.userData(udta);
    // MetadataReader stops without a word when the context ends, so this check is what turns a
    // shortened reading into an error.
    if (Error err = ctx.err()) return err;
    for (const Blank& b : m.blanks) {
        if (!b.box.is(TypeUuid)) continue;
        // The C2PA box is handed over whole, header included. The XMP packet below starts after
        // the 16-byte identifier, so a box with nothing more is skipped.
        if (b.found == Found::C2PA)
            out.c2pa.emplace_back(input.begin() + static_cast<std::ptrdiff_t>(b.box.offset),
                                  input.begin() + static_cast<std::ptrdiff_t>(b.box.end()));
        if (b.found == Found::XMP && b.box.payloadSize() > 16)
            out.xmp.emplace_back(reinterpret_cast<const char*>(input.data()) + b.box.payload() + 16, b.box.payloadSize() - 16);
    }
    if (m.mvhd) {
        FieldReader r(input, m.mvhd->payload(), m.mvhd->end());
        const unsigned width = r.u8() == 1 ? 8 : 4;
        r.skip(3);
        std::uint64_t created = r.read(width), modified = r.read(width);
        if (r.ok() && created != 0) out.created = date1904(created);
        if (r.ok() && modified != 0) out.modified = date1904(modified);
    }
    // The tracks each cleaning takes, by the rules cleaning follows.
    Selection byDefault, byThorough;
    // Selecting twice, with and without Thorough, tells for each track which cleaning would take
    // it. The edits are thrown away and only goneTracks is used. In a fragmented movie the list
    // also holds tracks whose box stays and whose samples are zeroed.
    if (Error err = select(ctx, input, m, CleanOptions{}, byDefault, Purpose::Inspect)) return err;
    if (Error err = select(ctx, input, m, CleanOptions{.Thorough = true}, byThorough, Purpose::Inspect)) return err;
    auto gone = [](const Selection& sel, std::uint32_t id) {
        return std::find(sel.goneTracks.begin(), sel.goneTracks.end(), id) != sel.goneTracks.end();
    };
    for (const Track& t : m.tracks) {
        if (!timedMetadata(t) && !textTrack(t)) continue;
        // The last two values say whether thorough and then default cleaning takes the track.
        out.tracks.push_back({trackName(t), t.sampleEntry, timedMetadata(t), gone(byThorough, t.id), gone(byDefault, t.id)});
    }
    return Error();
}

}  // namespace quorlix
