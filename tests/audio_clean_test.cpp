// Recordings built byte by byte: each layout cleans to the expected size with
// every changed byte inside a planned region, the audio bytes untouched, and
// cleans again unchanged; inspection counts what cleaning removes; hostile
// layouts are refused as malformed. The corpus recordings clean and report
// nothing afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "core/bytes.hpp"
#include "engine/internal.hpp"
#include "formats/audio/audio.hpp"
#include "quorlix/findings.hpp"
#include "test_files.hpp"

namespace quorlix {
namespace {

// A literal ends at its first NUL here, as the string_view measures it that way, so zero bytes
// inside a layout are given separately as Bytes{0}.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Low byte first: le(b, 401, 8) appends 0x91, 0x01 and six zeros. A width above 8 would shift by
// 64 bits or more, which is undefined.
void le(Bytes& b, std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void be(Bytes& b, std::uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Bytes standing for audio: no zero, no tag signature, a recognisable run.
Bytes audio(std::size_t n, std::uint8_t seed = 0x41) {
    // The bytes climb by one and start over after 23, so the default seed gives 'A' to 'W'. An
    // ascending run can't contain the names and words the tests search for. A seed above 0xE9
    // would wrap round to zero.
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i % 23);
    return b;
}

// ---- ID3 and MP3 ----------------------------------------------------------------

void synchsafe(Bytes& b, std::uint32_t v) {
    // Seven bits go into each of four bytes, so the top bit stays clear and 28 bits fit: 200
    // becomes 0, 0, 1, 0x48.
    for (int shift = 21; shift >= 0; shift -= 7) b.push_back(static_cast<std::uint8_t>((v >> shift) & 0x7F));
}

// Builds the ten-byte frame header of versions 2.3 and 2.4: id, size, two flag bytes. Only 2.4 has
// a synchsafe size; below 128 both forms give the same bytes. Version 2.2 has a shorter header, so
// its frame is put together by hand in MP3Layouts.
Bytes id3Frame(std::string_view id, const Bytes& data, int major) {
    Bytes f = text(id);
    if (major == 4) synchsafe(f, static_cast<std::uint32_t>(data.size()));
    else be(f, data.size(), 4);
    f.push_back(0), f.push_back(0);
    f.insert(f.end(), data.begin(), data.end());
    return f;
}

// The leading zero is the text encoding byte (Latin-1) and counts towards the frame size, so "Jane
// Doe" gives a size of 9.
Bytes textFrame(std::string_view id, std::string_view value, int major = 3) {
    return id3Frame(id, cat({Bytes{0}, text(value)}), major);
}

// The size field covers frames and padding but neither the ten-byte header nor the footer. The
// callers that ask for a footer pass a padding of 0, since ID3v2.4 doesn't allow both in one tag.
Bytes id3Tag(const Bytes& frames, int major = 3, std::size_t padding = 16, std::uint8_t flags = 0) {
    Bytes t = text("ID3");
    t.push_back(static_cast<std::uint8_t>(major)), t.push_back(0), t.push_back(flags);
    synchsafe(t, static_cast<std::uint32_t>(frames.size() + padding));
    t.insert(t.end(), frames.begin(), frames.end());
    t.resize(t.size() + padding, 0);
    if (flags & 0x10) {  // footer
        // The footer repeats the header with its id reversed. It is copied out first because
        // inserting a vector's own range into itself is not allowed.
        Bytes footer(t.begin(), t.begin() + 10);
        footer[0] = '3', footer[1] = 'D', footer[2] = 'I';
        t.insert(t.end(), footer.begin(), footer.end());
    }
    return t;
}

// MPEG-1 layer III frames at 128 kbit/s, 44.1 kHz: 417 bytes each.
Bytes mpegFrames(int count) {
    // The frame length must agree with the header bytes, because a parser finds the next frame by
    // computing it: 144 * 128000 / 44100 is 417 rounded down, with the padding bit clear. The
    // filler holds no 0xFF, so no false sync appears inside a frame.
    Bytes out;
    for (int i = 0; i < count; ++i) {
        Bytes f = {0xFF, 0xFB, 0x90, 0x64};
        Bytes body = audio(417 - 4, static_cast<std::uint8_t>(0x30 + i));
        f.insert(f.end(), body.begin(), body.end());
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

// An ID3v1 tag is exactly 128 bytes, with the title in 30 bytes after "TAG". The resize pads a
// short title with zeros and cuts a long one; the other fields stay empty.
Bytes id3v1(std::string_view title) {
    Bytes t = text("TAG");
    Bytes field = text(title);
    field.resize(30, 0);
    t.insert(t.end(), field.begin(), field.end());
    t.resize(128, 0);
    return t;
}

// Writes header, one item and footer. An item is its value size, its flags, the key ended by a
// zero, and the value, which has no terminator.
Bytes apeTag(std::string_view key, std::string_view value) {
    Bytes item;
    le(item, value.size(), 4);
    le(item, 0, 4);
    Bytes k = text(key);
    item.insert(item.end(), k.begin(), k.end());
    item.push_back(0);
    Bytes v = text(value);
    item.insert(item.end(), v.begin(), v.end());
    auto headerOrFooter = [&](bool header) {
        Bytes h = text("APETAGEX");
        le(h, 2000, 4);
        // The size counts the items and one 32-byte block, the footer, but not the header. For
        // "Artist" and "Jane" the item takes 8 + 6 + 1 + 4 = 19 bytes, so the field says 51 while
        // the whole tag takes 83.
        le(h, item.size() + 32, 4);
        le(h, 1, 4);
        // Bit 31 says that the tag has a header and bit 29 that this block is the header, so it is
        // set in the first block only.
        le(h, 0x80000000u | (header ? 0x20000000u : 0), 4);
        h.resize(32, 0);
        return h;
    };
    return cat({headerOrFooter(true), item, headerOrFooter(false)});
}

// ---- FLAC -----------------------------------------------------------------------

Bytes flacBlock(std::uint8_t type, const Bytes& payload, bool last = false) {
    // The top bit of the type byte marks the last metadata block; audio follows right after it. A
    // chain therefore needs exactly one block built with `last`, at its end. The length is 24 bits
    // and leaves out these four header bytes.
    Bytes b = {static_cast<std::uint8_t>((last ? 0x80 : 0) | type)};
    be(b, payload.size(), 3);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// Lengths are little-endian even when the list sits in a FLAC block, whose own length is
// big-endian. The framing byte that ends a Vorbis comment packet is not written here; the Ogg
// Vorbis case adds it, while FLAC and Opus have none.
Bytes vorbisList(std::string_view vendor, std::initializer_list<std::string_view> comments) {
    Bytes b;
    le(b, vendor.size(), 4);
    Bytes v = text(vendor);
    b.insert(b.end(), v.begin(), v.end());
    le(b, comments.size(), 4);
    for (std::string_view c : comments) {
        le(b, c.size(), 4);
        Bytes t = text(c);
        b.insert(b.end(), t.begin(), t.end());
    }
    return b;
}

// STREAMINFO has a fixed length of 34 bytes, 38 with the block header, and the offsets in the FLAC
// tests count on that. The contents are filler.
Bytes streamInfo() { return audio(34, 0x10); }

// ---- RIFF and AIFF ------------------------------------------------------------------

Bytes chunkLE(std::string_view id, const Bytes& payload) {
    Bytes c = text(id);
    le(c, payload.size(), 4);
    c.insert(c.end(), payload.begin(), payload.end());
    // An odd payload gets a pad byte that the size field doesn't count: 401 bytes of data are
    // stored as size 401 but take up 8 + 401 + 1 = 410 bytes. Offsets in the tests therefore use
    // the built chunk's size().
    if (payload.size() & 1) c.push_back(0);
    return c;
}

Bytes chunkBE(std::string_view id, const Bytes& payload) {
    Bytes c = text(id);
    be(c, payload.size(), 4);
    c.insert(c.end(), payload.begin(), payload.end());
    if (payload.size() & 1) c.push_back(0);
    return c;
}

// The size field counts from "WAVE" onwards, eight bytes less than the whole file. The first chunk
// thus starts at offset 12.
Bytes wave(std::initializer_list<Bytes> chunks, std::string_view riff = "RIFF") {
    Bytes body = text("WAVE");
    for (const Bytes& c : chunks) body.insert(body.end(), c.begin(), c.end());
    Bytes out = text(riff);
    le(out, body.size(), 4);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes aiff(std::initializer_list<Bytes> chunks) {
    Bytes body = text("AIFF");
    for (const Bytes& c : chunks) body.insert(body.end(), c.begin(), c.end());
    Bytes out = text("FORM");
    be(out, body.size(), 4);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// PCM, one channel, 44100 Hz, 88200 bytes per second, 2 bytes per sample frame, 16 bits. The chunk
// takes 24 bytes with its header.
Bytes fmtChunk() { return chunkLE("fmt ", cat({Bytes{1, 0, 1, 0, 0x44, 0xAC, 0, 0, 0x88, 0x58, 1, 0, 2, 0, 16, 0}})); }

// ---- Ogg ---------------------------------------------------------------------------

std::uint32_t oggCrc(const Bytes& page) {
    // Ogg's CRC-32 starts at zero, takes the high bit first and has no final inversion, so the
    // common reflected CRC-32 gives other values. The caller must leave the page's checksum field
    // zero while this runs.
    std::uint32_t crc = 0;
    for (std::uint8_t b : page) {
        crc ^= std::uint32_t{b} << 24;
        for (int k = 0; k < 8; ++k) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

// Pages holding `packets` in turn, each packet starting a new page; a packet
// longer than `maxPage` spans several pages.
Bytes oggPages(const std::vector<Bytes>& packets, std::uint32_t serial = 7, std::size_t maxPage = 255 * 4) {
    Bytes out;
    std::uint32_t sequence = 0;
    for (std::size_t n = 0; n < packets.size(); ++n) {
        const Bytes& p = packets[n];
        std::size_t at = 0;
        bool continued = false;
        // The body runs at least once, so even an empty packet gets a page, with a single lacing
        // value of 0.
        do {
            const std::size_t take = std::min(p.size() - at, maxPage);
            const bool ends = at + take == p.size();
            // Each 255 means that the packet goes on, and a smaller value ends it: 300 bytes give
            // 255, 45, and exactly 510 give 255, 255, 0. A page that doesn't end its packet has no
            // smaller value, so `maxPage` must be a multiple of 255 or the bytes left over would
            // belong to no segment.
            Bytes lacing(take / 255, 255);
            if (ends) lacing.push_back(static_cast<std::uint8_t>(take % 255));
            Bytes page = text("OggS");
            page.push_back(0);
            // Bit 1 marks a page that continues a packet, bit 2 the first page of the stream, and
            // bit 4 the page that ends the last packet.
            page.push_back(static_cast<std::uint8_t>((continued ? 1 : 0) | (sequence == 0 ? 2 : 0) |
                                                     (n + 1 == packets.size() && ends ? 4 : 0)));
            le(page, n < 2 ? 0 : n, 8);
            le(page, serial, 4);
            le(page, sequence++, 4);
            le(page, 0, 4);
            page.push_back(static_cast<std::uint8_t>(lacing.size()));
            page.insert(page.end(), lacing.begin(), lacing.end());
            page.insert(page.end(), p.begin() + static_cast<std::ptrdiff_t>(at),
                        p.begin() + static_cast<std::ptrdiff_t>(at + take));
            // The checksum covers the whole page with its own field still zero, so it can be
            // computed and stored at offset 22 only once the lacing and the body are in place.
            const std::uint32_t crc = oggCrc(page);
            for (int i = 0; i < 4; ++i) page[22 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
            out.insert(out.end(), page.begin(), page.end());
            at += take;
            continued = true;
        } while (at < p.size());
    }
    return out;
}

Bytes opusFile(const Bytes& tags) {
    Bytes head = text("OpusHead");
    // Version 1, two channels, a pre-skip of 312 samples, 48000 Hz, no gain and mapping family 0.
    // With the signature the packet has 19 bytes, so the first page takes 27 + 1 + 19 = 47;
    // HostileInputsRefusedFast finds the second page by that sum.
    head.insert(head.end(), {1, 2, 0x38, 1, 0x80, 0xBB, 0, 0, 0, 0, 0});
    return oggPages({head, tags, audio(300), audio(200, 0x50)});
}

// The padding puts zeros after the comment list but inside the packet, so emptying the header has
// to cope with bytes beyond the last comment.
Bytes opusTags(std::string_view vendor, std::initializer_list<std::string_view> comments, std::size_t padding = 0) {
    Bytes t = cat({text("OpusTags"), vorbisList(vendor, comments)});
    t.resize(t.size() + padding, 0);
    return t;
}

// The type bytes 1, 3 and 5 mark the three Vorbis header packets; the caller supplies the second
// one complete with its type byte. The identification header has its fixed length of 30 bytes,
// mostly filler.
Bytes vorbisFile(const Bytes& comment) {
    Bytes id = cat({Bytes{1}, text("vorbis")});
    id.resize(30, 0x11);
    Bytes setup = cat({Bytes{5}, text("vorbis"), audio(40)});
    return oggPages({id, comment, setup, audio(500)});
}

// ---- checks --------------------------------------------------------------------------

struct Expected {
    // `removed` is compared with the report's MetadataItems, and `outputSize` must match exactly.
    std::string format;
    std::int64_t removed = 0;
    std::size_t outputSize = 0;
};

// Cleans `input` and checks: the report, the size, every byte outside
// `changeable` (input offsets, [begin, end)) kept, the audio regions
// `keep` kept byte for byte, a second cleaning giving the same bytes with
// nothing removed, and inspection counting what cleaning removed.
void checkClean(const Bytes& input, const Expected& want, std::vector<std::pair<std::size_t, std::size_t>> changeable,
                const CleanOptions& options = {}) {
    // Output byte i is compared with input byte i, so this suits only cleaning that blanks in
    // place or cuts the end off. An ASSERT that fails here leaves this helper only; the calling
    // test carries on.
    const Context ctx = Context::Background();
    CleanResult r = Clean(ctx, input, options);
    ASSERT_FALSE(r.error) << r.error.message();
    EXPECT_EQ(r.report.Format, want.format);
    EXPECT_EQ(r.report.Removed.MetadataItems, want.removed);
    // Has to stop on a mismatch: the loop below indexes the input by output offsets and could
    // otherwise run past its end.
    ASSERT_EQ(r.output.size(), want.outputSize);
    for (std::size_t i = 0; i < r.output.size(); ++i) {
        bool planned = false;
        // An empty range such as {0, 0} matches no offset, so an input without leading tags must
        // come through with every remaining byte unchanged.
        for (auto [begin, end] : changeable) planned |= i >= begin && i < end;
        if (!planned) {
            ASSERT_EQ(r.output[i], input[i]) << "unplanned change at " << i;
        }
    }
    CleanResult again = Clean(ctx, r.output, options);
    ASSERT_FALSE(again.error) << again.error.message();
    EXPECT_EQ(again.output, r.output);
    EXPECT_EQ(again.report.Removed, Removed{});
    // InfoBytes takes no options, so its count is compared only with a cleaning that has none set.
    if (!options.any()) {
        InfoResult info = InfoBytes(ctx, input);
        ASSERT_FALSE(info.error) << info.error.message();
        EXPECT_EQ(info.info.MetadataItems, want.removed);
    }
}

// The bytes are unsigned while the needle's characters may be signed, so use ASCII needles; others
// could fail to match and let an EXPECT_FALSE pass for nothing.
bool contains(const Bytes& haystack, std::string_view needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// ---- MP3 -------------------------------------------------------------------------------

TEST(AudioClean, MP3Layouts) {
    const Bytes frames = mpegFrames(4);
    const Bytes v23 = id3Tag(cat({textFrame("TIT2", "secret title"), textFrame("TPE1", "Jane Doe")}));
    const Bytes v24 = id3Tag(cat({textFrame("TIT2", "second", 4)}), 4, 0, 0x10);  // with a footer
    // Version 2.2 frames have a three-letter id, a three-byte size and no flags. The 7 is the
    // encoding byte plus the six letters of "oldtag".
    const Bytes v22 = [] {
        Bytes f = text("TT2");
        be(f, 7, 3);
        Bytes v = cat({Bytes{0}, text("oldtag")});
        f.insert(f.end(), v.begin(), v.end());
        return id3Tag(f, 2, 8);
    }();
    struct Case {
        const char* name;
        Bytes input;
        std::int64_t removed;
        std::size_t outputSize;
        std::size_t leading;  // bytes of tags at the start
    };
    // Tags before the audio are blanked at their full size, so the frames keep their offset and
    // `outputSize` includes those tags. Tags behind the audio are cut off, so the output then ends
    // with the last frame.
    const std::vector<Case> cases = {
        {"bare frames", frames, 0, frames.size(), 0},
        {"ID3v2.3", cat({v23, frames}), 1, v23.size() + frames.size(), v23.size()},
        {"ID3v2.2", cat({v22, frames}), 1, v22.size() + frames.size(), v22.size()},
        {"two tags in a row, the second with a footer", cat({v23, v24, frames}), 2, v23.size() + v24.size() + frames.size(),
         v23.size() + v24.size()},
        {"ID3v1", cat({frames, id3v1("t")}), 1, frames.size(), 0},
        {"APEv2 after ID3v1", cat({v23, frames, id3v1("t"), apeTag("Artist", "Jane")}), 3, v23.size() + frames.size(),
         v23.size()},
        {"ID3v1 after APEv2", cat({frames, apeTag("Artist", "Jane"), id3v1("t")}), 2, frames.size(), 0},
        {"appended ID3v2.4 with footer", cat({frames, v24}), 1, frames.size(), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        checkClean(c.input, {"mp3", c.removed, c.outputSize}, {{0, c.leading}});
        const Bytes out = Clean(Context::Background(), c.input).output;
        EXPECT_FALSE(contains(out, "secret") || contains(out, "Jane") || contains(out, "oldtag"));
        // The frames are where they were.
        EXPECT_TRUE(std::equal(frames.begin(), frames.end(), out.begin() + static_cast<std::ptrdiff_t>(c.leading)));
    }
}

TEST(AudioClean, ID3BlankKeepsOneFrameAndTheVersion) {
    // The frame takes 10 + 7 = 17 bytes, and header and footer bring the tag to 37.
    const Bytes tag = id3Tag(cat({textFrame("TIT2", "secret", 4)}), 4, 0, 0x10);
    const Bytes out = Clean(Context::Background(), cat({tag, mpegFrames(2)})).output;
    // Version 2.4, no flags (the footer became padding), the size grown by
    // the footer's 10 bytes, one empty TSSE frame, zeros.
    const Bytes head = {'I', 'D', '3', 4, 0, 0};
    EXPECT_TRUE(std::equal(head.begin(), head.end(), out.begin()));
    // The size was 17 and becomes 27, as the ten footer bytes now count as tag contents. Being
    // below 128, it fits in the last of the four synchsafe bytes.
    EXPECT_EQ(out[9], tag.size() - 10);
    const Bytes frame = {'T', 'S', 'S', 'E', 0, 0, 0, 1, 0, 0, 0};
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), out.begin() + 10));
    // The header's 10 bytes and the empty frame's 11 end at offset 21; the remaining 16 bytes of
    // the 37 must be zero.
    EXPECT_TRUE(allZero(ByteView(out).subspan(21, tag.size() - 21)));
}

TEST(AudioClean, MP3InspectionDecodesTags) {
    // After the encoding byte come the MIME type, a zero, picture type 3 (front cover), the
    // description, a zero and the picture, here only the JPEG start and end markers.
    const Bytes apic = id3Frame("APIC", cat({Bytes{0}, text("image/jpeg"), Bytes{0, 3}, text("cover"), Bytes{0},
                                             Bytes{0xFF, 0xD8, 0xFF, 0xD9}}),
                                3);
    const Bytes input = cat({id3Tag(cat({textFrame("TPE1", "Jane Doe"), textFrame("TDRC", "2024-05-01"), apic})),
                             mpegFrames(2), id3v1("v1 title")});
    DetailedInfoResult r = InfoBytesDetailed(Context::Background(), input);
    ASSERT_FALSE(r.error) << r.error.message();
    EXPECT_EQ(r.info.Format, "mp3");
    EXPECT_EQ(r.info.MovieMetadata, (std::vector<std::string>{"ID3v2.3 tag", "ID3v1 tag"}));
    using Tag = std::pair<std::string, std::string>;
    const auto& tags = r.info.MovieTags;
    EXPECT_NE(std::find(tags.begin(), tags.end(), Tag{"TPE1", "Jane Doe"}), tags.end());
    EXPECT_NE(std::find(tags.begin(), tags.end(), Tag{"ID3v1 title", "v1 title"}), tags.end());
    FindingsResult f = FindingsBytes(Context::Background(), input);
    ASSERT_FALSE(f.error) << f.error.message();
    bool artist = false, picture = false;
    // Matches items by key, not position, so the order of the findings may change. The artist must
    // have exactly one value.
    for (const Finding& item : f.findings.Items) {
        artist |= item.Key == "artist" && item.Values == std::vector<std::string>{"Jane Doe"};
        picture |= item.Key == "attached-picture";
    }
    EXPECT_TRUE(artist);
    EXPECT_TRUE(picture);
}

// ---- FLAC ---------------------------------------------------------------------------------

TEST(AudioClean, FLACBlocksBecomePadding) {
    const Bytes frames = audio(600, 0x61);
    const Bytes comment = flacBlock(4, vorbisList("libFLAC", {"ARTIST=Jane Doe", "LOCATION=Home"}));
    // The payload is picture type 3, the MIME length 9 and the MIME text, then 24 zero bytes: an
    // empty description, four zero picture properties and a zero data length.
    const Bytes picture = flacBlock(6, cat({Bytes{0, 0, 0, 3, 0, 0, 0, 9}, text("image/png"), Bytes(4 + 16 + 4, 0)}));
    const Bytes app = flacBlock(2, cat({text("riff"), text("bext-secret")}));
    const Bytes seek = flacBlock(3, audio(18, 0x20));
    const Bytes padding = flacBlock(1, text("old tag text"), true);
    const Bytes input = cat({text("fLaC"), flacBlock(0, streamInfo()), seek, comment, picture, app, padding, frames});
    // The "fLaC" marker, STREAMINFO's 38 bytes and the 22 of the seek table come first, so the
    // changeable part starts at 64. The seek table lies outside it and must survive.
    const std::size_t metaStart = 4 + 38 + seek.size();
    const std::size_t metaEnd = metaStart + comment.size() + picture.size() + app.size();
    checkClean(input, {"flac", 3, input.size()}, {{metaStart, metaEnd}});
    const Bytes out = Clean(Context::Background(), input).output;
    // The type byte is exactly 1, without the last-block flag, because the original padding block
    // still closes the chain.
    EXPECT_EQ(out[metaStart], 1);  // PADDING
    EXPECT_FALSE(contains(out, "Jane") || contains(out, "bext-secret"));
    // The default keeps the contents of existing padding; the thorough mode
    // zeroes them and keeps the last-block flag.
    EXPECT_TRUE(contains(out, "old tag text"));
    const std::size_t paddingAt = metaEnd;
    // Thorough cleaning may also change the padding block, yet the item count stays 3: padding is
    // reported as filler under AlsoRemoved, not as a metadata item.
    checkClean(input, {"flac", 3, input.size()}, {{metaStart, paddingAt + padding.size()}}, {.Thorough = true});
    CleanResult thorough = Clean(Context::Background(), input, {.Thorough = true});
    EXPECT_FALSE(contains(thorough.output, "old tag text"));
    EXPECT_EQ(thorough.output[paddingAt], 0x81);
    EXPECT_EQ(thorough.report.Kept->AlsoRemoved, std::vector<std::string>{"filler"});
}

TEST(AudioClean, FLACBehindID3AndWithTrailingTags) {
    // Both tag rules apply to FLAC too: the ID3v2 tag in front keeps its size and the 128-byte
    // ID3v1 tag at the end is cut, so the output is `tag` plus `core`.
    const Bytes tag = id3Tag(textFrame("TIT2", "secret"));
    const Bytes core = cat({text("fLaC"), flacBlock(0, streamInfo(), true), audio(300)});
    const Bytes input = cat({tag, core, id3v1("secret")});
    checkClean(input, {"flac", 2, tag.size() + core.size()}, {{0, tag.size()}});
}

// ---- WAV and AIFF ---------------------------------------------------------------------------

TEST(AudioClean, WAVChunksBecomeJunk) {
    Bytes info = cat({text("INFO"), chunkLE("IART", text("Jane Doe")), chunkLE("ICRD", text("2024-05-01"))});
    Bytes bext(602, 0);
    const Bytes originator = text("Recorder 744T");
    // The description fills the first 256 bytes of a bext chunk and the originator follows it; 602
    // bytes is the length of the fixed part.
    std::copy(originator.begin(), originator.end(), bext.begin() + 256);
    const Bytes chunks[] = {fmtChunk(), chunkLE("bext", bext), chunkLE("LIST", info),
                            chunkLE("iXML", text("<BWFXML><PROJECT>secret</PROJECT></BWFXML>")),
                            chunkLE("JUNK", text("old")), chunkLE("data", audio(401)), chunkLE("smpl", audio(36))};
    const Bytes input = wave({chunks[0], chunks[1], chunks[2], chunks[3], chunks[4], chunks[5], chunks[6]});
    const std::size_t metaStart = 12 + chunks[0].size();
    const std::size_t metaEnd = metaStart + chunks[1].size() + chunks[2].size() + chunks[3].size();
    // Only bext, LIST and iXML count as metadata. The existing JUNK chunk and smpl lie outside the
    // range, so the default cleaning must leave them byte for byte.
    checkClean(input, {"wav", 3, input.size()}, {{metaStart, metaEnd}});
    const Bytes out = Clean(Context::Background(), input).output;
    EXPECT_TRUE(fourCCAt(out, metaStart, "JUNK"));
    EXPECT_FALSE(contains(out, "Jane") || contains(out, "744T") || contains(out, "secret"));
    EXPECT_TRUE(contains(out, "old"));
    CleanResult thorough = Clean(Context::Background(), input, {.Thorough = true});
    EXPECT_FALSE(contains(thorough.output, "old"));

    DetailedInfoResult r = InfoBytesDetailed(Context::Background(), input);
    ASSERT_FALSE(r.error);
    EXPECT_EQ(r.info.MovieMetadata, (std::vector<std::string>{"bext chunk", "LIST INFO chunk", "iXML chunk"}));
    using Tag = std::pair<std::string, std::string>;
    const auto& tags = r.info.MovieTags;
    EXPECT_NE(std::find(tags.begin(), tags.end(), Tag{"bext Originator", "Recorder 744T"}), tags.end());
    EXPECT_NE(std::find(tags.begin(), tags.end(), Tag{"INFO IART", "Jane Doe"}), tags.end());
    EXPECT_NE(std::find(tags.begin(), tags.end(), Tag{"iXML PROJECT", "secret"}), tags.end());
}

TEST(AudioClean, RF64KeepsDs64AndData) {
    Bytes ds64;
    // The RIFF size, the data size of 401, the sample count and an empty table's length make 28
    // bytes.
    le(ds64, 0, 8), le(ds64, 401, 8), le(ds64, 0, 8), le(ds64, 0, 4);
    Bytes data = text("data");
    // In RF64 the value 0xFFFFFFFF sends the reader to ds64 for the real size. chunkLE would write
    // the actual length, so this chunk is built by hand.
    le(data, 0xFFFFFFFFu, 4);
    const Bytes samples = audio(401);
    data.insert(data.end(), samples.begin(), samples.end());
    const Bytes list = chunkLE("LIST", cat({text("INFO"), chunkLE("INAM", text("secret"))}));
    Bytes input = wave({chunkLE("ds64", ds64), fmtChunk(), list, data}, "RF64");
    // The outer size gets the same marker, replacing the one wave() computed.
    input[4] = input[5] = input[6] = input[7] = 0xFF;
    const std::size_t listAt = 12 + 8 + ds64.size() + fmtChunk().size();
    checkClean(input, {"wav", 1, input.size()}, {{listAt, listAt + list.size()}});
}

TEST(AudioClean, AIFFChunksAreRenamedAndZeroed) {
    Bytes comt;
    // One comment: the count, a timestamp, marker 0 and the text length 6, ten bytes in front of
    // the text.
    be(comt, 1, 2), be(comt, 0xE0000000u, 4), be(comt, 0, 2), be(comt, 6, 2);
    const Bytes note = text("secret");
    comt.insert(comt.end(), note.begin(), note.end());
    const Bytes comm = chunkBE("COMM", audio(18, 0x01));
    const Bytes name = chunkBE("NAME", text("Jane's memo"));
    const Bytes comment = chunkBE("COMT", comt);
    const Bytes ssnd = chunkBE("SSND", audio(200));
    const Bytes input = aiff({comm, name, comment, ssnd});
    const std::size_t start = 12 + comm.size();
    // The changeable range starts at 12 + 26 = 38 and runs to 82: NAME takes 20 bytes, as its 11
    // letters get a pad byte, and COMT takes 24.
    checkClean(input, {"aiff", 2, input.size()}, {{start, start + name.size() + comment.size()}});
    const Bytes out = Clean(Context::Background(), input).output;
    EXPECT_TRUE(fourCCAt(out, start, "JUNK"));
    EXPECT_FALSE(contains(out, "Jane") || contains(out, "secret"));
}

// ---- Ogg -----------------------------------------------------------------------------------

TEST(AudioClean, OggCommentHeadersEmptiedInPlace) {
    struct Case {
        const char* name;
        Bytes input;
        std::string format;
    };
    // A comment spanning three pages, as a large picture does.
    std::string longValue(2500, 'x');
    // The long comment makes a packet of 2545 bytes, which oggPages splits into 1020, 1020 and
    // 505.
    const std::vector<Case> cases = {
        {"Opus", opusFile(opusTags("libopus secret", {"ARTIST=Jane Doe"}, 40)), "opus"},
        {"Opus comment over pages", opusFile(opusTags("v", {"ARTIST=Jane Doe", "NOTE=" + longValue})), "opus"},
        {"Vorbis", vorbisFile(cat({Bytes{3}, text("vorbis"), vorbisList("Xiph secret", {"TITLE=Jane Doe"}), Bytes{1}})),
         "ogg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the header pages may change: the last two packets' pages stay.
        const std::size_t headerEnd = c.input.size() - (c.format == "opus" ? 27 + 2 + 300 + 27 + 1 + 200 : 27 + 2 + 500);
        // The unchanged tail is counted from the end, each page being 27 bytes, its lacing values
        // and its body. Packets of 300 and 500 bytes need two lacing values and 200 needs one, so
        // the tail is 557 bytes for Opus and 529 for Vorbis.
        checkClean(c.input, {c.format, 1, c.input.size()}, {{0, headerEnd}});
        const Bytes out = Clean(Context::Background(), c.input).output;
        EXPECT_FALSE(contains(out, "Jane") || contains(out, "secret"));
        // The checksums agree with the pages: a second walk accepts them.
        EXPECT_FALSE(InfoBytes(Context::Background(), out).error);
    }
}

// ---- hostile inputs ---------------------------------------------------------------------------

TEST(AudioClean, HostileInputsRefusedFast) {
    Bytes badCrc = opusFile(opusTags("v", {"A=b"}));
    // The first page has 47 bytes, with its packet from offset 28, so this flips a bit of the
    // packet and leaves the page structure valid. Only the checksum can reveal it.
    badCrc[40] ^= 1;  // inside the first page
    Bytes gap = opusFile(opusTags("v", {"A=b"}));
    // The second page's sequence number, its checksum made to agree.
    {
        const std::size_t second = 27 + 1 + 19;
        // The sequence number is at offset 18 of a page, and 1 was expected here. Without the new
        // checksum below, the page would be refused for its checksum and the gap would go
        // untested.
        gap[second + 18] = 5;
        Bytes page(gap.begin() + static_cast<std::ptrdiff_t>(second),
                   gap.begin() + static_cast<std::ptrdiff_t>(second + 27 + 1 + gap[second + 27]));
        // oggCrc needs the field zeroed, and the old checksum is still in the copy.
        for (int i = 0; i < 4; ++i) page[22 + i] = 0;
        const std::uint32_t crc = oggCrc(page);
        for (int i = 0; i < 4; ++i) gap[second + 22 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
    }
    Bytes id3Past = cat({id3Tag(textFrame("TIT2", "x")), mpegFrames(2)});
    // The first size byte carries the top seven bits, so the tag now claims more than 266 million
    // bytes.
    id3Past[6] = 0x7F;  // the size now runs far past the end
    Bytes endless = cat({text("fLaC"), flacBlock(0, streamInfo()), flacBlock(1, Bytes(8, 0))});  // no last block
    Bytes flacPast = cat({text("fLaC"), flacBlock(0, streamInfo()), flacBlock(4, Bytes(8, 0), true)});
    // This is the high byte of the 24-bit block length, which becomes 0x7F0008 although only eight
    // bytes follow.
    flacPast[4 + 38 + 1] = 0x7F;
    Bytes riffLie = wave({fmtChunk(), chunkLE("LIST", cat({text("INFO"), chunkLE("INAM", text("x"))}))});
    riffLie[12 + fmtChunk().size() + 7] = 0x40;  // the LIST size points past the end
    Bytes aiffLie = aiff({chunkBE("COMM", audio(18)), chunkBE("NAME", text("x"))});
    // COMM takes 26 bytes, so this is the top byte of NAME's big-endian size.
    aiffLie[12 + 26 + 4] = 0x10;
    Bytes flacFirst = cat({text("fLaC"), flacBlock(4, Bytes(8, 0), true)});
    Bytes unsync = id3Tag(textFrame("TIT2", "x"), 3, 4, 0x80);  // unsynchronised: still blanked whole
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"Ogg page with a bad checksum", badCrc},
        {"Ogg page sequence gap", gap},
        {"ID3v2 size past the end", id3Past},
        {"FLAC block chain without a last block", endless},
        {"FLAC block past the end", flacPast},
        {"FLAC without STREAMINFO first", flacFirst},
        {"RIFF chunk size past the end", riffLie},
        {"AIFF chunk size past the end", aiffLie},
    };
    for (const auto& [name, input] : cases) {
        SCOPED_TRACE(name);
        // The limit covers cleaning and inspection together. A false size has to be refused by
        // comparing it with the input length, not by walking or allocating that much.
        const auto start = std::chrono::steady_clock::now();
        CleanResult r = Clean(Context::Background(), input);
        EXPECT_TRUE(r.error.is(ErrMalformedImage)) << r.error.message();
        EXPECT_TRUE(r.output.empty());
        EXPECT_TRUE(InfoBytes(Context::Background(), input).error.is(ErrMalformedImage));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    }
    // An unsynchronised tag is blanked whole like any other.
    CleanResult r = Clean(Context::Background(), cat({unsync, mpegFrames(2)}));
    ASSERT_FALSE(r.error) << r.error.message();
    EXPECT_EQ(r.report.Removed.MetadataItems, 1);
}

// ---- the corpus -----------------------------------------------------------------------------

TEST(AudioClean, CorpusRecordingsCleanToNothing) {
    const std::filesystem::path dir = testfs::corpusDir().parent_path() / "corpus-docs";
    // The flag says whether the size must stay the same. It is false for the MP3, where tags
    // behind the audio would be cut off instead of blanked.
    const std::pair<const char*, bool> files[] = {
        {"tika__testMP3id3v1_v2.mp3", false}, {"tika__testFLAC_coverArt.flac", true}, {"tika__testVORBIS.ogg", true},
        {"tika__testOPUS.opus", true},        {"tika__testWAV.wav", true},             {"tika__testAIFF.aif", true},
    };
    int seen = 0;
    for (const auto& [name, sameSize] : files) {
        const std::filesystem::path path = dir / name;
        // Missing recordings are passed over one by one, and the test counts as skipped only when
        // none was found, so a partial corpus still passes.
        if (!std::filesystem::exists(path)) continue;
        ++seen;
        SCOPED_TRACE(name);
        const Bytes input = testfs::readFile(path);
        CleanResult r = Clean(Context::Background(), input);
        ASSERT_FALSE(r.error) << r.error.message();
        if (sameSize) {
            EXPECT_EQ(r.output.size(), input.size());
        }
        InfoResult after = InfoBytes(Context::Background(), r.output);
        ASSERT_FALSE(after.error);
        EXPECT_EQ(after.info.MetadataItems, 0);
        EXPECT_TRUE(after.info.MovieMetadata.empty());
    }
    if (seen == 0) GTEST_SKIP() << "no corpus recordings";
}

}  // namespace
}  // namespace quorlix
