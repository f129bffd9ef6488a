// Movies built box by box: each layout cleans to a file of the same size whose
// changed bytes all lie in the blanks planned for it, cleans again unchanged,
// and hostile structures are refused as malformed. The corpus movies clean,
// keep their size and report nothing afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "core/bytes.hpp"
#include "formats/movies/video.hpp"
#include "engine/internal.hpp"
#include "heif_builder.hpp"
#include "quorlix/findings.hpp"
#include "test_files.hpp"
#include "tiff_builder.hpp"

namespace quorlix {
namespace {

// Appends the low `width` bytes of v, highest first: be(b, 0x0102, 2) adds 01 02. Higher bits are
// dropped without notice, so a value has to fit its field.
void be(Bytes& b, std::uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The size field counts the header too: a payload of 4 bytes gives 12. In the large form the
// 32-bit size is 1, the real size follows the type as 64 bits, and the header grows to 16 bytes.
// The type must be four bytes long, which is not checked.
Bytes box(std::string_view type, const Bytes& payload, bool large = false) {
    Bytes b;
    if (large) {
        be(b, 1, 4);
        b.insert(b.end(), type.begin(), type.end());
        be(b, payload.size() + 16, 8);
    } else {
        be(b, payload.size() + 8, 4);
        b.insert(b.end(), type.begin(), type.end());
    }
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// The list holds copies of its parts, so a call such as p = cat({p, more}) may name its own
// target.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Gives the bare characters, with no length in front and no terminator behind. Callers that need
// either add it themselves.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A full box header (version 0, no flags) and `rest`.
Bytes full(const Bytes& rest, std::uint8_t version = 0) {
    // The four bytes are the version and a 24-bit flags field left at zero. Boxes that need flags,
    // such as those of the fragment test, write this word on their own.
    Bytes b{version, 0, 0, 0};
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
}

// The value is 3758096384. Taking off the 2082844800 seconds between 1904 and 1970 leaves
// 1675251584, which is 2023-02-01 11:39:44 UTC, the text the info test expects.
constexpr std::uint32_t Date = 0xE0000000;  // a date in 2023, seconds since 1904

Bytes mvhd() {
    // The creation and modification dates come first, right after version and flags.
    // changesArePlanned relies on that place when it lets those eight bytes change.
    Bytes p;
    be(p, Date, 4);
    be(p, Date + 1, 4);
    be(p, 1000, 4);   // timescale
    be(p, 1000, 4);   // duration
    p.resize(p.size() + 80, 0);
    be(p, 3, 4);      // next track ID
    return box("mvhd", full(p));
}

// The ID ties the parts of a movie together: references, fragment runs and the names in reports
// use it, so tracks of one movie need different ones.
Bytes tkhd(std::uint32_t id) {
    Bytes p;
    be(p, Date, 4);
    be(p, Date, 4);
    be(p, id, 4);
    p.resize(p.size() + 68, 0);
    return box("tkhd", full(p));
}

// The handler follows four zero bytes and tells what kind of track this is, such as "vide" or
// "meta". An empty name still leaves its closing NUL.
Bytes hdlr(std::string_view handler, std::string_view name) {
    Bytes p(4, 0);
    p.insert(p.end(), handler.begin(), handler.end());
    p.resize(p.size() + 12, 0);
    p.insert(p.end(), name.begin(), name.end());
    p.push_back(0);
    return box("hdlr", full(p));
}

// A track with one chunk of `sampleSizes` at `chunkOffset`.
Bytes trak(std::uint32_t id, std::string_view handler, std::string_view entry, std::uint64_t chunkOffset,
           std::vector<std::uint32_t> sampleSizes, const Bytes& extra = {}, const Bytes& entryBody = Bytes(8, 0)) {
    // One sample description. The type of the entry inside is the code that reports show in
    // brackets, as in "track 2 (mebx)".
    Bytes stsd;
    be(stsd, 1, 4);
    stsd = cat({stsd, box(entry, entryBody)});
    // A single entry: from chunk 1 on, each chunk holds all the samples and uses description 1. An
    // empty size list therefore makes a track with no samples.
    Bytes stsc;
    be(stsc, 1, 4);
    be(stsc, 1, 4);
    be(stsc, sampleSizes.size(), 4);
    be(stsc, 1, 4);
    // The leading 0 means the sizes differ and follow one by one. A value other than 0 would be
    // the size of each sample, with no list after the count.
    Bytes stsz;
    be(stsz, 0, 4);
    be(stsz, sampleSizes.size(), 4);
    for (std::uint32_t s : sampleSizes) be(stsz, s, 4);
    // The offset counts from the start of the file, not of the media data. It is written in a
    // fixed 32 bits, so the size of the track does not depend on its value, and the builders below
    // count on that.
    Bytes stco;
    be(stco, 1, 4);
    be(stco, chunkOffset, 4);
    Bytes stbl = box("stbl", cat({box("stsd", full(stsd)), box("stsc", full(stsc)), box("stsz", full(stsz)),
                                  box("stco", full(stco))}));
    Bytes mdhdPayload;
    be(mdhdPayload, Date, 4);
    be(mdhdPayload, Date, 4);
    be(mdhdPayload, 1000, 4);
    be(mdhdPayload, 1000, 4);
    be(mdhdPayload, 0x55C40000, 4);
    Bytes mdia = box("mdia", cat({box("mdhd", full(mdhdPayload)), hdlr(handler, "Core Media"), box("minf", stbl)}));
    // The extra boxes go between the track header and the media box, which is where the tests put
    // a reference to another track.
    return box("trak", cat({tkhd(id), extra, mdia}));
}

// Major brand, a minor version of 0, then two compatible brands: the box is 24 bytes long, and the
// offsets worked out below follow from it.
Bytes ftyp(std::string_view major) {
    Bytes p = text(major);
    be(p, 0, 4);
    p = cat({p, text(major), text("isom")});
    return box("ftyp", p);
}

// Both entries are a 16-bit text length, a 16-bit language code and the text. The position is 18
// characters long and "Samsung" 7, and these lengths have to match the text.
Bytes udtaLocation() {
    Bytes xyz;
    be(xyz, 18, 2);
    be(xyz, 0x15C7, 2);
    xyz = cat({xyz, text("+51.4169-000.0806/")});
    return box("udta", cat({box("\xA9xyz", xyz), box("\xA9mak", cat({Bytes{0, 7, 0x15, 0xC7}, text("Samsung")}))}));
}

// The position is stored in two halves: the keys box lists the name, and the ilst box holds the
// value under the number of that name, counted from 1.
Bytes keysMeta() {
    Bytes keys;
    be(keys, 1, 4);
    std::string key = "com.apple.quicktime.location.ISO6709";
    be(keys, key.size() + 8, 4);
    keys = cat({keys, text("mdta"), text(key)});
    Bytes data;
    be(data, 1, 4);
    be(data, 0, 4);
    data = cat({data, text("+32.0929+034.8620+028.516/")});
    Bytes item = box("data", data);
    // The item's type is the key number 1 as a binary value, not four letters, so its header is
    // written by hand here.
    Bytes indexed;
    be(indexed, item.size() + 8, 4);
    be(indexed, 1, 4);
    indexed = cat({indexed, item});
    // The meta box has no version and flags, which is the QuickTime form. The keys box inside does
    // have them.
    return box("meta", cat({hdlr("mdta", ""), box("keys", full(keys)), box("ilst", indexed)}));
}

// A uuid box is told apart by the 16 bytes that open its payload, so what it carries starts 24
// bytes into the box.
const Bytes XMPUuid = {0xBE, 0x7A, 0xCF, 0xCB, 0x97, 0xA9, 0x42, 0xE8, 0x9C, 0x71, 0x99, 0x94, 0x91, 0xE3, 0xAF, 0xAC};
const Bytes C2PAUuid = {0xD8, 0xFE, 0xC3, 0xD6, 0x1B, 0x0E, 0x48, 0x3C, 0x92, 0x97, 0x58, 0x28, 0x87, 0x7E, 0xC4, 0x81};

// A file of `before`, then moov and mdat in either order; the media data
// offsets in the sample tables follow the layout. The video track's samples
// are 0x11 bytes, the timed-metadata track's 0x22.
struct Layout {
    std::string name;
    std::string major = "isom";
    bool moovFirst = true;
    // Gives the media box a 16-byte header with a 64-bit size, which moves the samples 8 bytes
    // further on.
    bool largeMdat = false;
    // Writes 0 as the size of the media box, which means it reaches the end of the file. It takes
    // effect only with moovFirst, and `after` is then left out, since nothing can follow such a
    // box.
    bool mdatToEnd = false;
    Bytes before{};    // between ftyp and the first of moov/mdat
    Bytes after{};     // after both
    Bytes moovExtra{}; // more children of moov
};

// The offset counts from the start of the file and marks the first 0x22 byte, so the byte just
// before it is the last one of the video samples.
struct Built {
    Bytes bytes;
    std::size_t metaSamples = 0, metaSamplesSize = 0;
};

Built build(const Layout& l) {
    const Bytes head = cat({ftyp(l.major), l.before});
    // The sizes match the sample tables below: two video samples of 32 bytes, then two metadata
    // samples of 8. The fill bytes differ so that a test can tell whose bytes were touched.
    const Bytes media = cat({Bytes(64, 0x11), Bytes(16, 0x22)});
    auto moovWith = [&](std::uint64_t mediaAt) {
        return box("moov", cat({mvhd(), trak(1, "vide", "avc1", mediaAt, {32, 32}),
                                trak(2, "meta", "mebx", mediaAt + 64, {8, 8}), l.moovExtra}));
    };
    const std::size_t mdatHeader = l.largeMdat ? 16 : 8;
    Built out;
    std::size_t mediaAt = 0;
    if (l.moovFirst) {
        // With the movie box in front, the media offset depends on the size of the box that has to
        // hold it. It is built once with offset 0 to measure it and again with the real offset.
        // Both have the same size because the offset field has a fixed width.
        const std::size_t moovSize = moovWith(0).size();
        mediaAt = head.size() + moovSize + mdatHeader;
        Bytes mdat = box("mdat", media, l.largeMdat);
        // Only the 32-bit size in the first four bytes is cleared; the type and the samples stay
        // in place.
        if (l.mdatToEnd) std::fill_n(mdat.begin(), 4, 0);
        out.bytes = cat({head, moovWith(mediaAt), mdat, l.mdatToEnd ? Bytes{} : l.after});
    } else {
        // Here the media data comes before the movie box, so its offset is known without building
        // that box first.
        mediaAt = head.size() + mdatHeader;
        out.bytes = cat({head, box("mdat", media, l.largeMdat), moovWith(mediaAt), l.after});
    }
    out.metaSamples = mediaAt + 64;
    out.metaSamplesSize = 16;
    return out;
}

// Each layout differs from the plain one in the fields it names; those left out keep their
// defaults. The builder adds a timed-metadata track and header dates to every one, so each has
// something to remove and something to report.
std::vector<Layout> layouts() {
    Bytes xmp = box("uuid", cat({XMPUuid, text("<x:xmpmeta/>")}));
    Bytes c2pa = box("uuid", cat({C2PAUuid, full(text("manifest")), Bytes(24, 7)}));
    Bytes trakUdta = box("udta", cat({box("tsel", full(Bytes(8, 0))), box("\xA9" "nam", Bytes{0, 1, 0, 0, 'x'})}));
    std::vector<Layout> v;
    v.push_back({.name = "moov first, udta location", .moovExtra = udtaLocation()});
    v.push_back({.name = "mdat first, Apple keys", .moovFirst = false, .moovExtra = keysMeta()});
    v.push_back({.name = "64-bit mdat, XMP after", .largeMdat = true, .after = xmp, .moovExtra = udtaLocation()});
    v.push_back({.name = "mdat to the end", .mdatToEnd = true, .moovExtra = keysMeta()});
    v.push_back({.name = "C2PA before moov", .before = c2pa, .moovExtra = udtaLocation()});
    v.push_back({.name = "QuickTime", .major = "qt  ", .moovExtra = cat({udtaLocation(), keysMeta()})});
    v.push_back({.name = "3GPP", .major = "3gp5", .moovExtra = udtaLocation()});
    // The fragment has a sequence number but no runs of samples. Its presence alone makes the file
    // a fragmented one, which changes what thorough cleaning does with the metadata track.
    v.push_back({.name = "fragments after", .after = box("moof", box("mfhd", full(Bytes(4, 0)))),
                 .moovExtra = udtaLocation()});
    // The added track holds a tsel box beside a title in the same user data. The title is
    // metadata, while tsel is the part the layout's name says is kept.
    v.push_back({.name = "track user data keeps tsel", .moovExtra = box("trak", cat({tkhd(9), trakUdta}))});
    v.push_back({.name = "top-level udta and unknown uuid", .before = udtaLocation(),
                 .after = box("uuid", Bytes(20, 5))});
    v.push_back({.name = "Samsung trailer", .after = box("sefd", text("MCC_Data466")), .moovExtra = keysMeta()});
    // Image sequences without a still image: the movie box alone.
    v.push_back({.name = "AVIF sequence", .major = "avis", .moovExtra = udtaLocation()});
    v.push_back({.name = "HEIF sequence", .major = "msf1", .moovFirst = false, .moovExtra = keysMeta()});
    return v;
}

// True when every changed byte lies in a box of `in` that became `free` in
// `out`, or in a creation/modification field of a header; with `samples`,
// the timed-metadata samples too; with `zeroedMedia`, any byte of the media
// data that became zero (the samples of a removed track).
::testing::AssertionResult changesArePlanned(const Bytes& in, const Bytes& out,
                                             std::optional<std::pair<std::size_t, std::size_t>> samples,
                                             bool zeroedMedia = false) {
    // Two lists, because they allow different things: a byte in `ranges` may take any value, while
    // one in `media` may only become zero, and only if the caller asks for it.
    std::vector<std::pair<std::size_t, std::size_t>> ranges, media;
    // Walks the boxes of the input, not of the output, since a blanked box no longer shows its
    // former type. The input has to be well formed: sizes are used as they are read.
    std::function<void(std::size_t, std::size_t)> walk = [&](std::size_t at, std::size_t end) {
        while (at + 8 <= end) {
            std::uint64_t size = *loadU32BE(in, at);
            std::size_t header = 8;
            // A size of 1 says the real one follows the type in 64 bits, and a size of 0 says the
            // box reaches the end of its parent. Both forms occur in the layouts.
            if (size == 1) {
                size = (std::uint64_t{*loadU32BE(in, at + 8)} << 32) | *loadU32BE(in, at + 12);
                header = 16;
            } else if (size == 0) {
                size = end - at;
            }
            const std::string type(in.begin() + static_cast<std::ptrdiff_t>(at + 4), in.begin() + static_cast<std::ptrdiff_t>(at + 8));
            // A box that was already free in the input gives no licence to change it, so a write
            // into existing free space fails the check.
            if (fourCCAt(out, at + 4, "free") && type != "free") ranges.push_back({at, at + size});
            // Four bytes of version and flags, then two 32-bit dates: the range covers just those
            // eight bytes. It fits version 0 headers, whose dates are four bytes each.
            if (type == "mvhd" || type == "tkhd" || type == "mdhd") ranges.push_back({at + header + 4, at + header + 12});
            if (type == "mdat") media.push_back({at + header, static_cast<std::size_t>(at + size)});
            // Only these containers are entered. A change deeper down, such as in a sample table,
            // is accepted only if a box around it was blanked as a whole.
            if (type == "moov" || type == "trak" || type == "mdia" || type == "udta")
                walk(at + header, static_cast<std::size_t>(at + size));
            at += static_cast<std::size_t>(size);
        }
    };
    walk(0, in.size());
    if (samples) ranges.push_back({samples->first, samples->first + samples->second});
    // Indexes both buffers up to the input's length, so callers first make sure that the two have
    // the same size.
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == out[i]) continue;
        bool planned = false;
        for (auto [b, e] : ranges) planned |= b <= i && i < e;
        if (zeroedMedia && out[i] == 0)
            for (auto [b, e] : media) planned |= b <= i && i < e;
        if (!planned) return ::testing::AssertionFailure() << "byte " << i << " changed outside a blank";
    }
    return ::testing::AssertionSuccess();
}

TEST(MovieClean, LayoutsBlankInPlace) {
    for (const Layout& l : layouts()) {
        SCOPED_TRACE(l.name);
        Built built = build(l);
        // The count is taken before cleaning and compared with the number of items reported as
        // removed: info and cleaning have to agree on what counts as metadata.
        InfoResult info = InfoBytes(Context::Background(), built.bytes);
        ASSERT_FALSE(info.error) << info.error.message();
        CleanResult r = Clean(Context::Background(), built.bytes);
        ASSERT_FALSE(r.error) << r.error.message();
        EXPECT_EQ(r.report.Format, info.info.Format);
        EXPECT_EQ(r.report.Removed.MetadataItems, info.info.MetadataItems);
        EXPECT_GT(r.report.Removed.MetadataItems, 0);
        // An assertion rather than an expectation, because the comparison of bytes that follows
        // reads both buffers by the same index.
        ASSERT_EQ(r.output.size(), built.bytes.size());
        EXPECT_TRUE(changesArePlanned(built.bytes, r.output, std::nullopt));
        // The timed-metadata track is reported, and its samples stay.
        ASSERT_FALSE(r.report.NotRemoved.empty());
        // A single leftover is enough here: the first line has to name the metadata track by its
        // entry type.
        EXPECT_NE(r.report.NotRemoved.front().find("mebx"), std::string::npos);
        EXPECT_EQ(r.output[built.metaSamples], 0x22);

        InfoResult after = InfoBytes(Context::Background(), r.output);
        ASSERT_FALSE(after.error) << after.error.message();
        EXPECT_EQ(after.info.MetadataItems, 0);
        EXPECT_FALSE(after.info.HasXMP || after.info.HasC2PA);
        // Cleaning the cleaned file must give the same bytes, so the blanks and cleared dates are
        // not taken for metadata a second time.
        CleanResult again = Clean(Context::Background(), r.output);
        ASSERT_FALSE(again.error) << again.error.message();
        EXPECT_EQ(again.output, r.output);
        // Without this check, a cleaning that did nothing at all would pass the comparison just
        // above.
        EXPECT_TRUE(r.output != built.bytes);

        // Thorough: the timed-metadata track goes with its samples, and
        // nothing of the video track's. In a fragmented file the track
        // stays, its samples zeroed.
        CleanResult t = Clean(Context::Background(), built.bytes, {.Thorough = true});
        ASSERT_FALSE(t.error) << t.error.message();
        ASSERT_EQ(t.output.size(), built.bytes.size());
        for (std::size_t i = 0; i < built.metaSamplesSize; ++i) EXPECT_EQ(t.output[built.metaSamples + i], 0);
        // The byte right before the metadata samples is the last byte of the video's. It shows
        // that the zeroing did not start one byte early.
        EXPECT_EQ(t.output[built.metaSamples - 1], 0x11);
        ASSERT_TRUE(t.report.Kept);
        const auto& also = t.report.Kept->AlsoRemoved;
        // The type of a box stands four bytes into it, so this asks whether the layout's trailing
        // part opens with a moof box. The length test lets layouts with nothing behind them pass
        // through.
        const bool fragmented = l.after.size() >= 8 && fourCCAt(l.after, 4, "moof");
        EXPECT_NE(std::find(also.begin(), also.end(), fragmented ? "timed metadata samples" : "timed metadata track"),
                  also.end());
        // The track itself is still in a fragmented file, so it is reported, with a note that its
        // samples are zeroed.
        if (fragmented) {
            ASSERT_FALSE(t.report.NotRemoved.empty());
            EXPECT_NE(t.report.NotRemoved.front().find("samples are zeroed"), std::string::npos);
        }
        CleanResult t2 = Clean(Context::Background(), t.output, {.Thorough = true});
        ASSERT_FALSE(t2.error) << t2.error.message();
        EXPECT_EQ(t2.output, t.output);
    }
}

// A Samsung trailer alone is found, counted and blanked.
TEST(MovieClean, SamsungTrailerIsReported) {
    Built built = build({.name = "sefd", .after = box("sefd", text("MCC_Data466"))});
    DetailedInfoResult info = InfoBytesDetailed(Context::Background(), built.bytes);
    ASSERT_FALSE(info.error) << info.error.message();
    const auto& kinds = info.info.MovieMetadata;
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), "Samsung trailer"), kinds.end());
    CleanResult r = Clean(Context::Background(), built.bytes);
    ASSERT_FALSE(r.error) << r.error.message();
    EXPECT_EQ(r.report.Removed.MetadataItems, info.info.MetadataItems);
    // The trailer is the last box of the file: 8 bytes of header and the 11 characters of its text
    // make 19, counted back from the end.
    const std::size_t at = built.bytes.size() - 19;
    // The size field is left as it was and only the type becomes free, so the file keeps its
    // length and the boxes still add up. The text behind the header has to be all zeros.
    EXPECT_TRUE(fourCCAt(r.output, at + 4, "free"));
    EXPECT_TRUE(std::all_of(r.output.begin() + static_cast<std::ptrdiff_t>(at + 8), r.output.end(),
                            [](std::uint8_t b) { return b == 0; }));
}

// An image sequence with a still image beside it: the movie box goes by the
// movie rules, the still's meta by the image rules, in one pass; a broken
// movie box is refused as in a movie.
TEST(MovieClean, SequenceBesideAStillImage) {
    // Builds an image file around a given movie box, so sound and broken ones sit in the same
    // surroundings. Item 1 is the picture and item 2 its EXIF data, tied to it by the cdsc
    // reference.
    auto still = [](const Bytes& moov) {
        heiftest::File f;
        f.major = "avif";
        f.compatible = {"avif", "avis", "msf1", "mif1"};
        f.items = {{1, "av01", "", Bytes(40, 0xAB), 0, std::nullopt, 1},
                   {2, "Exif", "", heiftest::exifPayload("GPSCam"), 0, std::nullopt, 1}};
        f.references = {{"cdsc", 2, {1}}};
        f.properties = {heiftest::fullBox("ispe", 0, 0, {0, 0, 0, 4, 0, 0, 0, 4})};
        f.associations = {{1, {1}}};
        f.beforeMeta = {moov};
        return heiftest::build(f);
    };
    // The video track has no samples, so its chunk offset of 0 points at nothing and need not
    // follow the layout of the image file.
    const Bytes moov = box("moov", cat({mvhd(), trak(1, "vide", "av01", 0, {}), udtaLocation()}));
    heiftest::Built built = still(moov);
    // Size and type take 8 bytes, the major brand and minor version 8 more, and the four
    // compatible brands 16, which makes 32. The assertion after it catches a change in the brand
    // list.
    const std::size_t moovAt = 32;  // after the ftyp box of five brands
    ASSERT_TRUE(fourCCAt(built.bytes, moovAt + 4, "moov"));

    DetailedInfoResult info = InfoBytesDetailed(Context::Background(), built.bytes);
    ASSERT_FALSE(info.error) << info.error.message();
    EXPECT_EQ(info.info.Format, "avif");
    EXPECT_TRUE(info.info.HasEXIF);
    EXPECT_EQ(info.info.MetadataItems, 3);  // the EXIF item, the user data, the header dates
    bool located = false;
    // One matching tag is enough. It shows that the movie's own tags are read although the file
    // counts as an image.
    for (const auto& [name, value] : info.info.MovieTags) located |= name == "location";
    EXPECT_TRUE(located);

    CleanResult r = Clean(Context::Background(), built.bytes);
    ASSERT_FALSE(r.error) << r.error.message();
    ASSERT_EQ(r.output.size(), built.bytes.size());
    EXPECT_TRUE(r.report.Removed.EXIF);
    EXPECT_EQ(r.report.Removed.MetadataItems, 3);
    // The movie box changed only in its blanks; the image data is kept.
    const Bytes moovOut(r.output.begin() + moovAt, r.output.begin() + static_cast<std::ptrdiff_t>(moovAt + moov.size()));
    // The movie box is cut out of the output and compared on its own: the check walks from offset
    // 0, where the cut begins with the box's header.
    EXPECT_TRUE(changesArePlanned(moov, moovOut, std::nullopt));
    EXPECT_NE(moovOut, moov);
    // The place and length of item 1 as the builder laid it out, which is the picture data that
    // has to come through unchanged.
    const auto [pixelsAt, pixels] = built.ranges.at(1).front();
    EXPECT_TRUE(std::equal(built.bytes.begin() + static_cast<std::ptrdiff_t>(pixelsAt),
                           built.bytes.begin() + static_cast<std::ptrdiff_t>(pixelsAt + pixels),
                           r.output.begin() + static_cast<std::ptrdiff_t>(pixelsAt)));
    InfoResult after = InfoBytes(Context::Background(), r.output);
    ASSERT_FALSE(after.error) << after.error.message();
    EXPECT_EQ(after.info.MetadataItems, 0);
    CleanResult again = Clean(Context::Background(), r.output);
    ASSERT_FALSE(again.error) << again.error.message();
    EXPECT_EQ(again.output, r.output);

    // One movie box without its header and one nested in another. Both are refused as malformed
    // although the still image around them is sound.
    for (const Bytes& broken : {box("moov", Bytes{}), box("moov", cat({mvhd(), box("moov", mvhd())}))}) {
        CleanResult refused = Clean(Context::Background(), still(broken).bytes);
        EXPECT_TRUE(refused.error.is(ErrMalformedImage)) << refused.error.message();
    }
}

TEST(MovieClean, RecognitionLeavesImagesOnTheirRows) {
    struct Case {
        std::string major;
        std::vector<std::string> compatible;
        std::string format;
    };
    // The format follows from the brands together: mp42 alone would point to MP4, but with "qt  "
    // among the compatible ones it is mov. An image brand in front wins over movie brands behind
    // it, as with mif1 and mp41, and an empty result means the file is not taken for a movie here.
    const std::vector<Case> cases = {
        {"isom", {"iso2", "mp41"}, "mp4"}, {"qt  ", {}, "mov"},   {"3gp5", {"isom"}, "3gp"},
        {"3g2a", {}, "3g2"},              {"M4V ", {"mp42"}, "m4v"}, {"mp42", {"qt  "}, "mov"},
        {"heic", {"mif1"}, ""},           {"avis", {"msf1", "iso8"}, ""}, {"mif1", {"heic", "mp41"}, ""},
        {"abcd", {"efgh"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.major);
        Bytes p = text(c.major);
        be(p, 0, 4);
        for (const std::string& b : c.compatible) p = cat({p, text(b)});
        EXPECT_EQ(movieFormat(box("ftyp", p)), c.format);
    }
    // A file without a brand box can still be a movie: old QuickTime files may start with a wide
    // box and the media data.
    EXPECT_EQ(movieFormat(cat({box("wide", {}), box("mdat", {})})), "mov");
}

TEST(MovieClean, HostileInputsAreRefusedQuickly) {
    // Wraps a valid movie header in `depth` movie boxes. At 1000 levels this tests that depth is
    // limited and not followed all the way down.
    auto nested = [](int depth) {
        Bytes b = mvhd();
        for (int i = 0; i < depth; ++i) b = box("moov", b);
        return b;
    };
    Bytes past = box("moov", mvhd());
    // The movie box is 120 bytes long, 0x78 in the last byte of its size field. With 0xF0 there it
    // claims 240, while the whole file has only 144.
    past[3] = 0xF0;  // larger than the file
    // A size of 4 is less than the 8 bytes of the header itself. A walk that stepped on by such a
    // size would land inside the same header.
    Bytes loop = box("moov", cat({mvhd(), Bytes{0, 0, 0, 4, 'u', 'd', 't', 'a'}}));
    struct Case {
        std::string name;
        Bytes body;
        const Error* kind;
    };
    // The compressed movie is the one case reported as unsupported: its structure is known but its
    // content is not read. The others break the format and count as malformed.
    const std::vector<Case> cases = {
        {"1000 nested moov", nested(1000), &ErrMalformedImage},
        {"size past the end", past, &ErrMalformedImage},
        {"box smaller than its header", loop, &ErrMalformedImage},
        {"no movie box", box("mdat", Bytes(8, 0)), &ErrMalformedImage},
        {"two movie boxes", cat({box("moov", mvhd()), box("moov", mvhd())}), &ErrMalformedImage},
        {"compressed movie", box("moov", box("cmov", Bytes(8, 0))), &ErrUnsupportedImage},
        {"no movie header", box("moov", Bytes{}), &ErrMalformedImage},
        {"trailing bytes", cat({box("moov", mvhd()), Bytes{1, 2, 3}}), &ErrMalformedImage},
        {"truncated mvhd", box("moov", box("mvhd", full(Bytes(4, 0)))), &ErrMalformedImage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes file = cat({ftyp("isom"), c.body});
        const auto start = std::chrono::steady_clock::now();
        CleanResult r = Clean(Context::Background(), file, {.Thorough = true});
        InfoResult i = InfoBytes(Context::Background(), file);
        // The limit covers cleaning and info together, so neither may spend time in proportion to
        // what a broken size or depth claims.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        ASSERT_TRUE(r.error);
        EXPECT_TRUE(r.error.is(*c.kind)) << r.error.message();
        // A refusal hands back no partial output, so a caller cannot take half a cleaning for a
        // result.
        EXPECT_TRUE(r.output.empty());
        EXPECT_TRUE(i.error);
    }
}

// Thorough removal stops where a sample of the timed-metadata track shares
// bytes with the video track, or lies outside the media data.
TEST(MovieClean, ThoroughRefusesUnsafeSampleRanges) {
    struct Case {
        std::string name;
        // The video samples take bytes 0 to 63 from the media start. A metadata chunk at 32 covers
        // 32 to 47 and so shares bytes with them, while one at 100000 lies far beyond the 80 bytes
        // of media.
        std::uint64_t metaChunk;  // relative to the media start
        const Error* kind;
    };
    const std::vector<Case> cases = {
        {"overlaps the video samples", 32, &ErrUnsupportedImage},
        {"outside the media data", 100000, &ErrMalformedImage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes head = ftyp("isom");
        auto moovWith = [&](std::uint64_t at) {
            return box("moov", cat({mvhd(), trak(1, "vide", "avc1", at, {32, 32}),
                                    trak(2, "meta", "mebx", at + c.metaChunk, {8, 8})}));
        };
        // Measured with offset 0 first, as in build, plus 8 for the header of the media box.
        const std::size_t mediaAt = head.size() + moovWith(0).size() + 8;
        Bytes file = cat({head, moovWith(mediaAt), box("mdat", Bytes(80, 0x11))});
        CleanResult r = Clean(Context::Background(), file, {.Thorough = true});
        ASSERT_TRUE(r.error);
        EXPECT_TRUE(r.error.is(*c.kind)) << r.error.message();
        // The default cleaning does not look at samples.
        EXPECT_FALSE(Clean(Context::Background(), file).error);
    }
}

// A fragmented movie whose one fragment runs two video samples and two
// timed-metadata samples: thorough cleaning zeroes the metadata samples the
// runs name and nothing else, and refuses runs it cannot trust.
TEST(MovieClean, ThoroughZeroesTimedMetadataInFragments) {
    // Gives the defaults for a track's fragments. The size matters here: a run that lists no sizes
    // of its own takes it from this box.
    auto trex = [](std::uint32_t id, std::uint32_t size) {
        Bytes p;
        be(p, id, 4);
        be(p, 1, 4);
        be(p, 0, 4);
        be(p, size, 4);
        be(p, 0, 4);
        return box("trex", full(p));
    };
    // A run of `sizes` (empty: the defaults) at `offset` from the movie
    // fragment, or at `base` when one is given.
    auto traf = [](std::uint32_t id, std::vector<std::uint32_t> sizes, std::uint32_t count, std::int64_t offset,
                   std::optional<std::uint64_t> base) {
        Bytes h;
        // This word is version and flags. With 0x000001 a base offset from the start of the file
        // follows; 0x020000 says that offsets count from the start of the movie fragment.
        be(h, base ? 0x000001 : 0x020000, 4);
        be(h, id, 4);
        if (base) be(h, *base, 8);
        Bytes r;
        // Flag 0x001 says a data offset is present and 0x200 that each sample brings its size. The
        // metadata run goes without sizes and so uses the 8 bytes of its default.
        be(r, sizes.empty() ? 0x001 : 0x201, 4);
        be(r, count, 4);
        be(r, static_cast<std::uint32_t>(offset), 4);
        for (std::uint32_t s : sizes) be(r, s, 4);
        return box("traf", cat({box("tfhd", h), box("trun", r)}));
    };
    struct Case {
        std::string name;
        std::int64_t metaFromVideo;  // where the metadata run starts, from the video samples
        bool explicitBase;
        const Error* kind;           // null: cleans
    };
    // The video samples cover 64 bytes, so a run at 64 starts right behind them. One at 48 covers
    // 48 to 63, the last 16 bytes of the second video sample.
    const std::vector<Case> cases = {
        {"after the video samples", 64, false, nullptr},
        {"with an explicit base offset", 64, true, nullptr},
        {"overlapping the video samples", 48, false, &ErrUnsupportedImage},
        {"past the media data", 4096, false, &ErrMalformedImage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both tracks have empty sample tables in the movie box, so the samples are found only
        // through the runs. The mvex box gives the metadata track a default size of 8 and the
        // video track 0, as its run lists its own sizes.
        const Bytes head = cat({ftyp("iso5"), box("moov", cat({mvhd(), trak(1, "vide", "avc1", 0, {}),
                                                                trak(2, "meta", "mebx", 0, {}),
                                                                box("mvex", cat({trex(1, 0), trex(2, 8)}))}))});
        auto moof = [&](std::size_t moofSize) {
            // The media data follows the fragment directly, so the first video sample lies one
            // fragment and one 8-byte box header behind the fragment's start.
            const std::int64_t video = static_cast<std::int64_t>(moofSize) + 8;
            std::optional<std::uint64_t> base;
            // The explicit base is the fragment's own position in the file. Both ways of
            // addressing then give the same place, and the same offset serves in each.
            if (c.explicitBase) base = head.size();
            return box("moof", cat({box("mfhd", full(Bytes{0, 0, 0, 1})), traf(1, {32, 32}, 2, video, std::nullopt),
                                    traf(2, {}, 2, video + c.metaFromVideo, base)}));
        };
        // The offsets have a fixed width, so a fragment built with size 0 is as long as the final
        // one.
        const std::size_t moofSize = moof(0).size();
        const Bytes file = cat({head, moof(moofSize), box("mdat", cat({Bytes(64, 0x11), Bytes(16, 0x22)}))});
        const std::size_t media = head.size() + moofSize + 8;
        CleanResult r = Clean(Context::Background(), file, {.Thorough = true});
        // The default cleaning accepts all four files, including the two whose runs thorough
        // cleaning refuses.
        EXPECT_FALSE(Clean(Context::Background(), file).error);
        if (c.kind) {
            ASSERT_TRUE(r.error);
            EXPECT_TRUE(r.error.is(*c.kind)) << r.error.message();
            continue;
        }
        ASSERT_FALSE(r.error) << r.error.message();
        ASSERT_EQ(r.output.size(), file.size());
        for (std::size_t i = 0; i < file.size(); ++i) {
            // Two samples of 8 bytes behind the 64 bytes of video. Bytes before the fragment are
            // not compared, since the header dates in the movie box change as well.
            const bool metaSample = i >= media + 64 && i < media + 80;
            if (metaSample) {
                EXPECT_EQ(r.output[i], 0) << i;
            } else if (i >= head.size()) {
                EXPECT_EQ(r.output[i], file[i]) << i;
            }
        }
        CleanResult again = Clean(Context::Background(), r.output, {.Thorough = true});
        ASSERT_FALSE(again.error) << again.error.message();
        EXPECT_EQ(again.output, r.output);
        // The second run has to count nothing as well as change nothing, so samples that are
        // already zero are not reported as removed again.
        EXPECT_EQ(again.report.Removed.MetadataItems, 0);
    }
}

TEST(MovieInfo, DecodesLocationMakeAndDates) {
    // Two positions in one file, one in the user data and one under a key, so the test can show
    // that neither hides the other.
    Layout l{.name = "both", .moovExtra = cat({udtaLocation(), keysMeta()})};
    DetailedInfoResult r = InfoBytesDetailed(Context::Background(), build(l).bytes);
    ASSERT_FALSE(r.error) << r.error.message();
    auto value = [&](std::string_view name) {
        for (const auto& [n, v] : r.info.MovieTags)
            if (n == name) return v;
        return std::string();
    };
    std::vector<std::string> locations;
    for (const auto& [n, v] : r.info.MovieTags)
        if (n == "location") locations.push_back(v);
    ASSERT_EQ(locations.size(), 2u);
    // The position from the keys is listed first, although the user data stands before it in the
    // file. The altitude is rounded: +028.516 is shown as 28.5.
    EXPECT_NE(locations[0].find("latitude 32.092900, longitude 34.862000, altitude 28.5 m"), std::string::npos);
    EXPECT_NE(locations[1].find("latitude 51.416900, longitude -0.080600"), std::string::npos);
    EXPECT_EQ(value("make"), "Samsung");
    EXPECT_EQ(value("movie created"), "2023-02-01 11:39:44 UTC");
    const auto& kinds = r.info.MovieMetadata;
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), "timed metadata track 2 (mebx)"), kinds.end());
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), "header dates"), kinds.end());
}

// ---- tracks of positions, telemetry and faces ------------------------------------------

// The sample description body of an Apple metadata track whose key table
// names `key`.
Bytes mebxKeys(std::string_view key) {
    Bytes keyd = box("keyd", cat({text("mdta"), text(key)}));
    // Eight bytes of a plain sample entry come first, then the key table. The box inside it has
    // the binary number 1 as its type, and the length of 4 is given because the literal starts
    // with NULs.
    return cat({Bytes{0, 0, 0, 0, 0, 0, 0, 1}, box("keys", box(std::string_view("\0\0\0\1", 4), keyd))});
}

// A tx3g sample: a 16-bit length, then the text.
Bytes subtitle(std::string_view s) {
    Bytes b;
    // The length counts the text alone, without its own two bytes.
    be(b, s.size(), 2);
    return cat({b, text(s)});
}

// A movie of a video track (two samples of 0x11) and a second track with
// one sample of `samples` right after them in the media data.
struct TwoTracks {
    Bytes bytes;
    // Three offsets from the start of the file: the header of the second track, its sample and the
    // first video sample. The test uses them to look at single places in the output.
    std::size_t secondTrak = 0, secondSamples = 0, video = 0;
};

TwoTracks twoTracks(std::string_view handler, std::string_view entry, const Bytes& entryBody, const Bytes& samples,
                    const Bytes& videoExtra = {}) {
    const Bytes head = ftyp("isom");
    auto moovWith = [&](std::uint64_t at) {
        return box("moov", cat({mvhd(), trak(1, "vide", "avc1", at, {32, 32}, videoExtra),
                                trak(2, handler, entry, at + 64, {static_cast<std::uint32_t>(samples.size())}, {},
                                     entryBody)}));
    };
    const Bytes sized = moovWith(0);
    TwoTracks out;
    out.video = head.size() + sized.size() + 8;
    out.secondSamples = out.video + 64;
    const Bytes moov = moovWith(out.video);
    // The second track starts after the movie box's 8-byte header, the movie header and the first
    // track. That track is built again only for its length, which does not depend on the offset
    // passed.
    out.secondTrak = head.size() + 8 + mvhd().size() + trak(1, "vide", "avc1", 0, {32, 32}, videoExtra).size();
    out.bytes = cat({head, moov, box("mdat", cat({Bytes(64, 0x11), samples}))});
    return out;
}

// Looks for a finding with exactly this text among its values. The pointer leads into the findings
// passed in, so it is good only as long as they are, and it is null when nothing matches.
const Finding* trackFinding(const Findings& f, std::string_view name) {
    for (const Finding& item : f.Items)
        if (std::find(item.Values.begin(), item.Values.end(), name) != item.Values.end()) return &item;
    return nullptr;
}

// Default cleaning removes the tracks that hold positions, telemetry or
// faces, blanking the track and zeroing its samples; other timed metadata
// and captions stay and are reported, as does a track another refers to.
TEST(MovieClean, PositionTracksGoByDefault) {
    const Bytes plain(16, 0x22);
    // Placed in the video track, this names track 2 as its chapter track. Removing that track
    // would leave the reference pointing at nothing.
    const Bytes chap = box("tref", box("chap", Bytes{0, 0, 0, 2}));
    struct Case {
        std::string name;
        std::string handler, entry;
        Bytes entryBody, samples, videoExtra;
        bool gone;
        std::string notRemoved;  // the report line when it stays
    };
    // The entry type, the key table or the text of the samples decides. An Apple track goes for
    // location or face keys but stays for orientation. The caption row holds 12.50 and 10.30, so
    // plain decimals in a text must not pass for a position.
    const std::vector<Case> cases = {
        {"GoPro telemetry", "meta", "gpmd", Bytes(8, 0), plain, {}, true, ""},
        {"camera motion", "camm", "camm", Bytes(8, 0), plain, {}, true, ""},
        {"Apple location keys", "meta", "mebx", mebxKeys("com.apple.quicktime.location.ISO6709"), plain, {}, true, ""},
        {"Apple face keys", "meta", "mebx", mebxKeys("com.apple.quicktime.detected-face.bounds"), plain, {}, true, ""},
        {"Apple orientation keys", "meta", "mebx", mebxKeys("com.apple.quicktime.video-orientation"), plain, {}, false,
         "timed metadata track 2 (mebx): -thorough removes it"},
        {"drone subtitles", "text", "tx3g", Bytes(8, 0),
         subtitle("F/2.8, SS 100, ISO 100 [latitude: 22.543210] [longitude: 113.943210] [altitude: 31.5]"), {},
         true, ""},
        {"older drone subtitles", "sbtl", "tx3g", Bytes(8, 0), subtitle("HOME(113.9412,22.5430) GPS(113.9433,22.5431,19)"),
         {}, true, ""},
        {"ISO 6709 in a subtitle track", "subt", "stpp", Bytes(8, 0), text("<p>+51.4169-000.0806/</p>"), {}, true, ""},
        {"captions", "text", "tx3g", Bytes(8, 0), subtitle("The latest 12.50 offer, at 10.30 sharp"), {}, false,
         "text track 2 (tx3g): may hold positions; kept"},
        {"telemetry another track refers to", "meta", "gpmd", Bytes(8, 0), plain, chap, false,
         "timed metadata track 2 (gpmd): another track refers to it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TwoTracks built = twoTracks(c.handler, c.entry, c.entryBody, c.samples, c.videoExtra);
        const Bytes& in = built.bytes;
        // Confirms the offset worked out by the builder before the later checks rely on it.
        ASSERT_TRUE(fourCCAt(in, built.secondTrak + 4, "trak"));
        const std::string name = "track 2 (" + c.entry + ")";

        FindingsResult before = FindingsBytes(Context::Background(), in);
        ASSERT_FALSE(before.error) << before.error.message();
        const Finding* track = trackFinding(before.findings, name);
        ASSERT_NE(track, nullptr);
        // What the findings promise has to match what cleaning does: the track is marked as going
        // by default in exactly the cases where it does.
        EXPECT_EQ(track->RemovedBy == RemovedBy::DefaultCleaning, c.gone);

        CleanResult r = Clean(Context::Background(), in);
        ASSERT_FALSE(r.error) << r.error.message();
        ASSERT_EQ(r.output.size(), in.size());
        InfoResult info = InfoBytes(Context::Background(), in);
        ASSERT_FALSE(info.error) << info.error.message();
        EXPECT_EQ(r.report.Removed.MetadataItems, info.info.MetadataItems);
        // The video samples lie right before the zeroed ones and must be the same bytes in each
        // case, whether the second track goes or stays.
        EXPECT_TRUE(std::equal(in.begin() + static_cast<std::ptrdiff_t>(built.video),
                               in.begin() + static_cast<std::ptrdiff_t>(built.video + 64),
                               r.output.begin() + static_cast<std::ptrdiff_t>(built.video)));
        const auto samples = r.output.begin() + static_cast<std::ptrdiff_t>(built.secondSamples);
        if (c.gone) {
            // Both halves are needed: the blanked track hides the description, but the positions
            // themselves lie in the media data and would still be there to read.
            EXPECT_TRUE(fourCCAt(r.output, built.secondTrak + 4, "free"));
            EXPECT_TRUE(std::all_of(samples, samples + static_cast<std::ptrdiff_t>(c.samples.size()),
                                    [](std::uint8_t b) { return b == 0; }));
            EXPECT_TRUE(r.report.NotRemoved.empty()) << r.report.NotRemoved.front();
            FindingsResult after = FindingsBytes(Context::Background(), r.output);
            ASSERT_FALSE(after.error) << after.error.message();
            EXPECT_TRUE(after.findings.Items.empty());
        } else {
            EXPECT_TRUE(fourCCAt(r.output, built.secondTrak + 4, "trak"));
            EXPECT_TRUE(std::equal(c.samples.begin(), c.samples.end(), samples));
            // The whole list is compared, so the track is reported once and with the reason that
            // fits it: an option removes it, its text may hold positions, or another track needs
            // it.
            EXPECT_EQ(r.report.NotRemoved, std::vector<std::string>{c.notRemoved});
        }
        CleanResult again = Clean(Context::Background(), r.output);
        ASSERT_FALSE(again.error) << again.error.message();
        EXPECT_EQ(again.output, r.output);
    }
}

// Blanking a box or zeroing bytes where a kept track's samples lie would
// leave zeros for picture and sound behind a passing check: such files are
// refused, whatever the mode that would have touched them.
TEST(MovieClean, SamplesInsideABlankedBoxAreRefused) {
    struct Case {
        std::string name;
        Bytes holder;          // holds the video samples at `at` from its start
        // The video samples start 8 bytes in for a plain box, and 24 where the 16 bytes of a uuid
        // come between header and content.
        std::size_t at;
        bool thorough;
        bool refused;
    };
    const Bytes samples(64, 0x11);
    // The same free box appears in both modes: by default it is left as it is and the samples
    // survive, while thorough cleaning would clear it and so has to refuse.
    const std::vector<Case> cases = {
        {"top-level user data", box("udta", samples), 8, false, true},
        {"free box, thorough", box("free", samples), 8, true, true},
        {"free box, default", box("free", samples), 8, false, false},
        {"unknown uuid, thorough", box("uuid", cat({Bytes(16, 5), samples})), 24, true, true},
        {"C2PA box", box("uuid", cat({C2PAUuid, samples})), 24, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes head = ftyp("isom");
        const std::size_t chunk = head.size() + c.at;
        // The media box is empty. The sample table points into the holder instead, which is a
        // legal offset as far as the table itself goes.
        const Bytes file = cat({head, c.holder, box("moov", cat({mvhd(), trak(1, "vide", "avc1", chunk, {32, 32})})),
                                box("mdat", {})});
        CleanResult r = Clean(Context::Background(), file, {.Thorough = c.thorough});
        if (c.refused) {
            ASSERT_TRUE(r.error);
            EXPECT_TRUE(r.error.is(ErrUnsupportedImage)) << r.error.message();
            // The reason has to name the samples, so that a file refused for some other
            // unsupported feature does not pass for this case.
            EXPECT_NE(r.error.message().find("samples"), std::string::npos) << r.error.message();
            EXPECT_TRUE(r.output.empty());
            continue;
        }
        ASSERT_FALSE(r.error) << r.error.message();
        EXPECT_TRUE(std::equal(samples.begin(), samples.end(), r.output.begin() + static_cast<std::ptrdiff_t>(chunk)));
    }
}

// Sample tables that claim billions of samples cost one step per table
// entry, and a context that ends stops the walk.
TEST(MovieClean, HugeSampleCountsAreQuick) {
    auto claiming = [](std::uint32_t id) {
        Bytes stsc, stsz, stco, stsd;
        // One chunk is said to hold 4294967295 samples. The size table gives 1 byte for each of
        // them with no list, so the claim takes only a few bytes of the file.
        for (std::uint32_t v : {1u, 1u, 0xFFFFFFFFu, 1u}) be(stsc, v, 4);
        for (std::uint32_t v : {1u, 0xFFFFFFFFu}) be(stsz, v, 4);
        for (std::uint32_t v : {1u, 4096u}) be(stco, v, 4);
        be(stsd, 1, 4);
        stsd = cat({stsd, box("mebx", Bytes(8, 0))});
        Bytes stbl = box("stbl", cat({box("stsd", full(stsd)), box("stsc", full(stsc)), box("stsz", full(stsz)),
                                      box("stco", full(stco))}));
        return box("trak", cat({tkhd(id), box("mdia", cat({hdlr("meta", ""), box("minf", stbl)}))}));
    };
    Bytes tracks;
    // Forty such tracks multiply the cost of a walk that counts sample by sample, while the file
    // stays below 40000 bytes.
    for (std::uint32_t id = 1; id <= 40; ++id) tracks = cat({tracks, claiming(id)});
    const Bytes file = cat({ftyp("isom"), box("moov", cat({mvhd(), tracks})), box("mdat", Bytes(64, 0))});
    ASSERT_LT(file.size(), 40000u);
    for (bool thorough : {false, true}) {
        SCOPED_TRACE(thorough ? "thorough" : "default");
        const auto start = std::chrono::steady_clock::now();
        CleanResult r = Clean(Context::Background(), file, {.Thorough = thorough});
        FindingsResult f = FindingsBytes(Context::Background(), file);
        // The two seconds cover both the cleaning and the search for findings. In the default mode
        // the time is all that is checked.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        // Thorough removal would zero samples far outside the media data.
        if (thorough) {
            EXPECT_TRUE(r.error.is(ErrMalformedImage)) << r.error.message();
        }
    }
    // The deadline is already a millisecond in the past, so the call has to notice it without
    // waiting. The error must be the deadline and not the malformed file, which the same input
    // gives otherwise.
    auto [expired, release] = Context::WithDeadline(Context::Background(), Context::Clock::now() - std::chrono::milliseconds(1));
    CleanResult late = Clean(expired, file, {.Thorough = true});
    EXPECT_TRUE(late.error.is(ErrDeadlineExceeded)) << late.error.message();
    release();
}

// An MP4 that carries HEIF-style image items beside its movie: the EXIF
// item (with a GPS position) goes by the rules of a HEIF file's items, and
// the findings see the position before and nothing after.
TEST(MovieClean, ImageItemsBesideTheMovie) {
    tiff::Builder t(tiff::Order::Big);
    // The pointer to the position directory starts as 0, because that directory is added
    // afterwards. setField puts the real place in once it is known.
    const std::uint32_t ifd0 = t.ifd({tiff::Builder::pointer(0x8825, 0)});
    // Degrees, minutes and seconds as fractions: 51 degrees 25 minutes north, 0 degrees 4 minutes
    // 50 seconds west.
    const std::uint32_t gps = t.ifd({tiff::Builder::ascii(1, "N"),
                                     {2, tiff::RATIONAL, 3, t.rationals({{51, 1}, {25, 1}, {0, 1}}), std::nullopt},
                                     tiff::Builder::ascii(3, "W"),
                                     {4, tiff::RATIONAL, 3, t.rationals({{0, 1}, {4, 1}, {50, 1}}), std::nullopt}},
                                    false);
    t.setField(ifd0, 0, gps);
    Bytes exif;
    // An EXIF item in this format opens with a 32-bit count of the bytes to skip before the TIFF
    // header, here 6.
    be(exif, 6, 4);
    exif = cat({exif, t.payload()});

    heiftest::File f;
    f.major = "mp42";
    f.compatible = {"mp42", "isom"};
    f.items = {{1, "jpeg", "", Bytes(40, 0xAB), 0, std::nullopt, 1}, {2, "Exif", "", exif, 0, std::nullopt, 1}};
    f.references = {{"cdsc", 2, {1}}};
    f.beforeMeta = {box("moov", cat({mvhd(), trak(1, "vide", "avc1", 0, {})}))};
    const heiftest::Built built = heiftest::build(f);
    // Makes sure the file goes the way of a movie; otherwise the test would only repeat what holds
    // for image files.
    ASSERT_EQ(movieFormat(built.bytes), "mp4");

    FindingsResult before = FindingsBytes(Context::Background(), built.bytes);
    ASSERT_FALSE(before.error) << before.error.message();
    bool located = false;
    // It is not enough that the position is found: it also has to be marked as something the
    // default cleaning removes.
    for (const Finding& item : before.findings.Items)
        if (item.Key == "gps-position") located = item.RemovedBy == RemovedBy::DefaultCleaning;
    EXPECT_TRUE(located);
    InfoResult info = InfoBytes(Context::Background(), built.bytes);
    ASSERT_FALSE(info.error) << info.error.message();
    EXPECT_TRUE(info.info.HasEXIF);

    // Both modes are held to the same result, since the EXIF item goes by default and the picture
    // item stays even in a thorough cleaning.
    for (bool thorough : {false, true}) {
        SCOPED_TRACE(thorough ? "thorough" : "default");
        CleanResult r = Clean(Context::Background(), built.bytes, {.Thorough = thorough});
        ASSERT_FALSE(r.error) << r.error.message();
        ASSERT_EQ(r.output.size(), built.bytes.size());
        EXPECT_TRUE(r.report.Removed.EXIF);
        // The item's bytes are zeroed where they lie, so the file keeps its size and the offsets
        // of the picture item stay right.
        for (auto [at, length] : built.ranges.at(2))
            EXPECT_TRUE(std::all_of(r.output.begin() + static_cast<std::ptrdiff_t>(at),
                                    r.output.begin() + static_cast<std::ptrdiff_t>(at + length),
                                    [](std::uint8_t b) { return b == 0; }));
        for (auto [at, length] : built.ranges.at(1))
            EXPECT_TRUE(std::equal(built.bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                   built.bytes.begin() + static_cast<std::ptrdiff_t>(at + length),
                                   r.output.begin() + static_cast<std::ptrdiff_t>(at)));
        FindingsResult after = FindingsBytes(Context::Background(), r.output);
        ASSERT_FALSE(after.error) << after.error.message();
        // Other findings may remain, but none of them may be a place.
        for (const Finding& item : after.findings.Items) EXPECT_NE(item.Category, FindingCategory::Location) << item.Key;
        InfoResult cleaned = InfoBytes(Context::Background(), r.output);
        ASSERT_FALSE(cleaned.error) << cleaned.error.message();
        EXPECT_FALSE(cleaned.info.HasEXIF);
        CleanResult again = Clean(Context::Background(), r.output, {.Thorough = thorough});
        ASSERT_FALSE(again.error) << again.error.message();
        EXPECT_EQ(again.output, r.output);
    }
}

// Names and values decoded from a movie reach a terminal quoted when they
// hold anything a terminal acts on: a direction override, a control
// character, a byte that is not UTF-8 (the 0xA9 of QuickTime's box types).
TEST(MovieInfo, DecodedTextsAreQuoted) {
    Bytes comment;
    // The length counts bytes, not characters: 3 letters, 3 bytes for the direction override, 7
    // more letters and 4 bytes of terminal sequence make 17.
    be(comment, 17, 2);
    be(comment, 0x15C7, 2);
    comment = cat({comment, text("abc\xE2\x80\xAEgpj.exe\x1B[2J")});
    Bytes plain;
    be(plain, 7, 2);
    be(plain, 0x15C7, 2);
    plain = cat({plain, text("Samsung")});
    // The type is written as two literals because c is a hexadecimal digit: in one piece the
    // escape would run on into the letters after it.
    Layout l{.name = "quoted",
             .moovExtra = box("udta", cat({box("\xA9" "cmt", comment), box("\xA9" "mak", plain)}))};
    DetailedInfoResult r = InfoBytesDetailed(Context::Background(), build(l).bytes);
    ASSERT_FALSE(r.error) << r.error.message();
    bool quoted = false, make = false;
    for (const auto& [name, value] : r.info.MovieTags) {
        for (const std::string* s : {&name, &value})
            EXPECT_TRUE(std::all_of(s->begin(), s->end(), [](char ch) {
                // Without the cast, bytes from 0x80 up would be negative where char is signed. The
                // range from 0x20 to 0x7E leaves printable ASCII only, and names are held to it as
                // well as values.
                const auto c = static_cast<unsigned char>(ch);
                return c >= 0x20 && c < 0x7F;
            })) << *s;
        // The name is expected as visible text: a quotation mark, then a backslash and the letters
        // xa9, not the byte itself. The plain "Samsung" next to it shows that harmless text is not
        // put in quotes.
        if (name == "\"\\xa9cmt\"") quoted = value.find("abc") != std::string::npos && value.front() == '"';
        make |= name == "make" && value == "Samsung";
    }
    EXPECT_TRUE(quoted);
    EXPECT_TRUE(make);
}

TEST(MovieCorpus, CleansAndLeavesNothing) {
    // An absent corpus skips the test instead of failing it, so the suite can run without those
    // files.
    std::vector<testfs::fs::path> files = testfs::corpusFiles({".mp4", ".mov"});
    if (files.empty()) GTEST_SKIP() << "corpus not present";
    for (const auto& path : files) {
        SCOPED_TRACE(path.filename().string());
        Bytes in = testfs::readFile(path);
        CleanResult r = Clean(Context::Background(), in);
        // This corpus file is told by its name and has to be refused as malformed. The loop then
        // goes on, since there is no output to check.
        if (path.filename().string().find("nested_moov") != std::string::npos) {
            EXPECT_TRUE(r.error.is(ErrMalformedImage)) << r.error.message();
            continue;
        }
        ASSERT_FALSE(r.error) << r.error.message();
        ASSERT_EQ(r.output.size(), in.size());
        // Tracks of positions, telemetry or faces (the GoPro's and the
        // iPhone's) leave their samples zeroed.
        EXPECT_TRUE(changesArePlanned(in, r.output, std::nullopt, true));
        InfoResult after = InfoBytes(Context::Background(), r.output);
        ASSERT_FALSE(after.error) << after.error.message();
        EXPECT_EQ(after.info.MetadataItems, 0);
        EXPECT_FALSE(after.info.HasXMP || after.info.HasC2PA);
        // For real files the thorough mode is held to two things only: it succeeds, and a second
        // run changes nothing more.
        CleanResult t = Clean(Context::Background(), in, {.Thorough = true});
        ASSERT_FALSE(t.error) << t.error.message();
        CleanResult t2 = Clean(Context::Background(), t.output, {.Thorough = true});
        ASSERT_FALSE(t2.error) << t2.error.message();
        EXPECT_EQ(t2.output, t.output);
    }
}

}  // namespace
}  // namespace quorlix
