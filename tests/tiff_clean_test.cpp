// TIFF, BigTIFF and DNG cleaning in place, on built files: the kept entries
// of every image directory, zeroed values, image data untouched at the same
// offsets, options, thumbnails, refusals, inspection, and the metadata
// segments of embedded JPEG previews blanked where they stand.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "jpeg_builder.hpp"
#include "quorlix/quorlix.hpp"
#include "tiff_builder.hpp"

namespace quorlix {
namespace {

using tiff::Builder;
using tiff::Entry;
using tiff::Order;

// Byte search used mostly with the needle SECRET: the text planted in values that must go carries
// that word, so one lookup in the output covers many of them.
bool contains(const Bytes& haystack, std::string_view needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// Returns the tag numbers in stored order, so comparing with an ascending list also checks that
// the kept entries were not reordered.
std::vector<std::uint16_t> tags(const IFD& ifd) {
    std::vector<std::uint16_t> out;
    for (const IFDEntry& e : ifd.Entries) out.push_back(e.TagID);
    return out;
}

// The entry count is the byte length of the text, so this fits one-byte types such as BYTE and
// UNDEFINED; a SHORT or LONG type would get a wrong count.
Entry bytesEntry(std::uint16_t tag, std::uint16_t type, std::string_view s) {
    return {tag, type, static_cast<std::uint32_t>(s.size()), tiff::text(s), std::nullopt};
}

// A one-strip 4x3 grey image with text tags, XMP, IPTC, an ICC profile,
// orientation 6 and EXIF and GPS directories (the EXIF one with a maker
// note and a serial). The strip sits at offset 8.
struct Photo {
    Bytes file;
    // Offset of IFD0's table in the file. The tests need it to tell the rewritten table apart from
    // bytes that may change only to zero.
    std::uint32_t ifd0 = 0;
};

// Twelve one-byte pixels, 4 across by 3 down. No byte is zero, so wrongly blanking part of the
// strip shows up in a comparison.
const Bytes kStrip = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120};

// IFD0 is written before the EXIF and GPS directories, so their offsets are unknown at that point.
// Both pointers start as 0 and are filled in with setField once the directories exist.
Photo photo(Order order) {
    Builder b(order);
    b.appendRaw(kStrip);
    // The order matters twice: TIFF wants ascending tags, and the setField calls below address
    // entries by position. Counting from 0, tag 34665 is entry 16 and tag 34853 is entry 18, so
    // inserting an entry before them means changing those indexes. The table size in the first
    // test also relies on there being 19 entries.
    std::vector<Entry> ifd0 = {
        b.shortValue(256, 4),
        b.shortValue(257, 3),
        b.shortValue(258, 8),
        b.shortValue(259, 1),
        b.shortValue(262, 1),
        Builder::ascii(270, "SECRET-DESCRIPTION"),
        Builder::pointer(273, 8),
        b.shortValue(274, 6),
        b.shortValue(277, 1),
        b.shortValue(278, 3),
        Builder::pointer(279, static_cast<std::uint32_t>(kStrip.size())),
        b.rational(282, 72, 1),
        Builder::ascii(305, "SECRET-SOFTWARE"),
        Builder::ascii(315, "SECRET-ARTIST"),
        bytesEntry(700, tiff::BYTE, "<x:xmpmeta xmlns:x='adobe:ns:meta/'>SECRET-XMP</x:xmpmeta>"),
        bytesEntry(33723, tiff::UNDEFINED, std::string("\x1C\x02\x50\x00\x0CSECRET-IPTC!", 17)),
        Builder::pointer(34665, 0),
        bytesEntry(34675, tiff::UNDEFINED, "ICC-PROFILE-BYTES-0123456789"),
        Builder::pointer(34853, 0),
    };
    Photo p;
    p.ifd0 = b.ifd(ifd0);
    std::uint32_t exif = b.ifd({Builder::ascii(36867, "SECRET-DATE-ORIGINAL"),
                                bytesEntry(37500, tiff::UNDEFINED, "SECRET-MAKER-NOTE-BLOB"),
                                Builder::ascii(42033, "SECRET-SERIAL")});
    // Three rationals for the latitude: 48/1 degrees, 51/1 minutes and 2400/100 = 24 seconds.
    std::uint32_t gps = b.ifd({Entry{2, tiff::RATIONAL, 3, b.rationals({{48, 1}, {51, 1}, {2400, 100}}), std::nullopt}});
    // 16 and 18 are positions in the list above, not tag numbers.
    b.setField(p.ifd0, 16, exif);
    b.setField(p.ifd0, 18, gps);
    p.file = b.tiffData();
    return p;
}

// Every changed byte is in IFD0's table or now zero.
void expectOnlyTableOrZeros(const Bytes& in, const Bytes& out, std::size_t table, std::size_t tableSize) {
    // The loop indexes both buffers with the same i, so a size mismatch has to stop here.
    // ASSERT_EQ leaves this helper only; the calling test goes on.
    ASSERT_EQ(in.size(), out.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        // The table is skipped because dropping an entry moves later ones up, which gives its
        // bytes new values other than zero.
        if (i >= table && i < table + tableSize) continue;
        if (in[i] != out[i]) {
            ASSERT_EQ(out[i], 0) << "byte " << i;
        }
    }
}

// Runs each option set on a little-endian and a big-endian photo, then inspects the output and
// cleans it again. The second pass must change nothing.
TEST(TIFFClean, RewritesDirectoriesInPlaceWithTheKeptEntries) {
    struct Row {
        const char* name;
        CleanOptions options;
        std::vector<std::uint16_t> kept;
        // 0 stands for an orientation that was not kept; the photo itself carries 6.
        int orientation;
        bool iccKept;
    };
    // The ten entries that describe the image itself. Of the photo's 19, the other nine are text,
    // orientation, XMP, IPTC, the ICC profile and the two directory pointers.
    const std::vector<std::uint16_t> base = {256, 257, 258, 259, 262, 273, 277, 278, 279, 282};
    // Sorting puts the extra tags where a valid directory holds them: 274 lands between 273 and
    // 277, not at the end.
    auto with = [&](std::initializer_list<std::uint16_t> more) {
        std::vector<std::uint16_t> v = base;
        v.insert(v.end(), more);
        std::sort(v.begin(), v.end());
        return v;
    };
    // The rows pin how options combine: the default keeps the ICC profile, Thorough drops it, and
    // KeepICC wins over Thorough. Orientation goes unless KeepOrientation is set.
    const std::vector<Row> rows = {
        {"default keeps ICC", {}, with({34675}), 0, true},
        {"-keep orientation", {.KeepOrientation = true}, with({274, 34675}), 6, true},
        {"thorough drops ICC", {.Thorough = true}, base, 0, false},
        {"thorough with -keep icc,orientation", {.KeepOrientation = true, .KeepICC = true, .Thorough = true},
         with({274, 34675}), 6, true},
    };
    for (Order order : {Order::Little, Order::Big}) {
        const Photo p = photo(order);
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (order == Order::Little ? " II" : " MM"));
            CleanResult r = Clean(Context::Background(), p.file, row.options);
            ASSERT_FALSE(r.error) << r.error.message();
            EXPECT_EQ(r.report.Format, "tiff");
            EXPECT_TRUE(r.report.Removed.EXIF && r.report.Removed.XMP && r.report.Removed.IPTC);
            EXPECT_EQ(r.report.Removed.ICCP, !row.iccKept);
            ASSERT_EQ(r.output.size(), p.file.size());
            // Tag 273 still says 8 after cleaning, so the pixels have to be at that same offset.
            EXPECT_TRUE(std::equal(kStrip.begin(), kStrip.end(), r.output.begin() + 8));
            EXPECT_FALSE(contains(r.output, "SECRET"));
            EXPECT_EQ(contains(r.output, "ICC-PROFILE"), row.iccKept);
            // The table spans 2 + 12 * 19 + 4 = 234 bytes: the entry count, 19 entries of 12 bytes
            // and the next-directory offset. Outside it a changed byte has to be zero.
            expectOnlyTableOrZeros(p.file, r.output, p.ifd0, 2 + 12 * 19 + 4);
            // The Kept section is checked just for rows that set an option; the default row makes
            // no claim about it.
            if (row.options.any()) {
                ASSERT_TRUE(r.report.Kept);
                EXPECT_EQ(r.report.Kept->Orientation, row.orientation);
                EXPECT_EQ(r.report.Kept->ICCKept, row.iccKept);
            }

            DetailedInfoResult after = InfoBytesDetailed(Context::Background(), r.output);
            ASSERT_FALSE(after.error) << after.error.message();
            ASSERT_TRUE(after.info.EXIFData);
            EXPECT_EQ(tags(after.info.EXIFData->IFDs.at(0)), row.kept);
            // With their pointers gone from IFD0, neither directory can be reached any more, so
            // inspection finds none.
            EXPECT_FALSE(after.info.EXIFData->ExifIFD || after.info.EXIFData->GPSInfo);
            // Inspection counts what the default cleaning would remove.
            EXPECT_EQ(after.info.MetadataItems, row.orientation != 0 ? 1 : 0);

            // Cleaning with the same options is idempotent: the output comes back byte for byte
            // and the report counts nothing as removed.
            CleanResult again = Clean(Context::Background(), r.output, row.options);
            ASSERT_FALSE(again.error) << again.error.message();
            EXPECT_EQ(again.output, r.output);
            EXPECT_EQ(again.report.Removed, Removed{});
        }
    }
}

TEST(TIFFClean, ValuesSharedWithAKeptEntryStay) {
    // Software points at the same bytes as the ICC profile: zeroing them
    // would damage the profile.
    Builder b(Order::Little);
    b.appendRaw(kStrip);
    // Offset of the 16 bytes that both entries will point at. The last field of Entry sets such an
    // explicit offset in place of data of its own.
    std::uint32_t shared = b.size();
    b.appendRaw(tiff::text("ICC-AND-SOFTWARE"));
    b.ifd({b.shortValue(256, 4), b.shortValue(257, 3), Builder::pointer(273, 8), Builder::pointer(279, 12),
           Entry{305, tiff::ASCII, 16, {}, shared}, Entry{34675, tiff::UNDEFINED, 16, {}, shared}});
    CleanResult r = Clean(Context::Background(), b.tiffData());
    ASSERT_FALSE(r.error) << r.error.message();
    EXPECT_TRUE(contains(r.output, "ICC-AND-SOFTWARE"));
    // The Software entry still counts as removed although its bytes stay, since the ICC entry goes
    // on using them.
    EXPECT_EQ(r.report.Removed.MetadataItems, 1);
}

TEST(TIFFClean, DirectoriesLeftBehindUnlinkedGoToo) {
    // An editor that appends a new IFD0 (libtiff's tiffset does) leaves the
    // old one and its values behind, unlinked but readable.
    Builder b(Order::Big);
    b.appendRaw(kStrip);
    std::uint32_t old = b.ifd({b.shortValue(256, 4), Builder::pointer(273, 8), Builder::pointer(279, 12),
                               Builder::ascii(315, "SECRET-OLD-ARTIST")});
    std::uint32_t current = b.ifd({b.shortValue(256, 4), Builder::pointer(273, 8), Builder::pointer(279, 12)});
    // The header now leads to the second directory, and nothing points at the first one or its
    // artist text.
    b.setFirstIFD(current);
    b.appendRaw(tiff::text("SECRET-TRAILING"));
    CleanResult r = Clean(Context::Background(), b.tiffData());
    ASSERT_FALSE(r.error) << r.error.message();
    EXPECT_FALSE(contains(r.output, "SECRET"));
    // The report stays empty even though bytes were zeroed: leftovers that no directory reaches
    // are not counted as metadata items.
    EXPECT_EQ(r.report.Removed, Removed{});
    // The range from the old table up to the current one covers the old entries as well as the
    // artist text stored after them.
    EXPECT_EQ(Bytes(r.output.begin() + old, r.output.begin() + current), Bytes(current - old, 0));
    EXPECT_TRUE(std::equal(kStrip.begin(), kStrip.end(), r.output.begin() + 8));
}

// The next-directory offset of the little-endian directory at `dir`.
std::uint32_t nextOffset(const Bytes& f, std::size_t dir) {
    // Skips the 2-byte count and the 12-byte entries. With 12 entries the next offset sits at dir
    // + 2 + 144 = dir + 146.
    std::size_t at = dir + 2 + 12 * static_cast<std::size_t>(f[dir] | (f[dir + 1] << 8));
    return static_cast<std::uint32_t>(f[at] | (f[at + 1] << 8) | (f[at + 2] << 16) | (f[at + 3] << 24));
}

TEST(TIFFClean, PagesSubIFDsThumbnailsAndDNG) {
    // IFD0: a DNG preview with a SubIFD holding the raw CFA image; IFD1: a
    // reduced-resolution thumbnail with its own strip.
    Builder b(Order::Little);
    // The three strips are laid down first, so their offsets are fixed numbers (8, 20 and 28) that
    // the entries and the checks below can use directly.
    b.appendRaw(kStrip);                       // IFD0's strip at 8
    b.appendRaw({1, 2, 3, 4, 5, 6, 7, 8});      // the raw strip at 20
    b.appendRaw({9, 9, 9, 9});                  // the thumbnail strip at 28
    // Positions count here too: tag 330 is entry 6, filled in by setField, and DNGVersion is entry
    // 7, whose tag is altered at the end of the test. The link offset is worked out from the size
    // of this list.
    std::vector<Entry> ifd0 = {
        b.shortValue(254, 1),
        b.shortValue(256, 4),
        b.shortValue(257, 3),
        Builder::pointer(273, 8),
        Builder::pointer(279, 12),
        Builder::ascii(315, "SECRET-ARTIST"),
        Builder::pointer(330, 0),
        Entry{50706, tiff::BYTE, 4, {1, 4, 0, 0}, std::nullopt},
        Builder::ascii(50708, "Camera Model"),
        Builder::ascii(50735, "SECRET-SERIAL"),
        bytesEntry(50740, tiff::BYTE, "Adobe\0MakN-SECRET-PRIVATE"),
        Builder::ascii(50827, "SECRET-ORIGINAL.CR2"),
    };
    std::uint32_t at0 = b.ifd(ifd0);
    // The raw image. Its strip is the 8 bytes at 20, and of its ten entries only Software is
    // expected to go.
    std::uint32_t sub = b.ifd({b.shortValue(254, 0), b.shortValue(256, 2), b.shortValue(257, 2),
                               b.shortValue(262, 32803), Builder::pointer(273, 20), Builder::pointer(279, 8),
                               Builder::ascii(305, "SECRET-SOFTWARE"), Entry{33421, tiff::SHORT, 2, b.shorts({2, 2}), std::nullopt},
                               Entry{33422, tiff::BYTE, 4, {0, 1, 1, 2}, std::nullopt},
                               Entry{50829, tiff::LONG, 4, b.longs({0, 0, 2, 2}), std::nullopt}});
    b.setField(at0, 6, sub);
    // Link IFD0 to IFD1: IFD0's next offset follows its 12 entries.
    std::uint32_t thumb = b.ifd({b.shortValue(254, 1), b.shortValue(256, 2), b.shortValue(257, 2),
                                 Builder::pointer(273, 28), Builder::pointer(279, 4), Builder::ascii(315, "SECRET-ARTIST-2")});
    Bytes file = b.tiffData();
    // Past the count and 12 entries, at0 + 146. Two bytes are enough for the link because the file
    // is far smaller than 64 KiB, so the upper half of the offset is zero.
    const std::size_t link = at0 + 2 + 12 * ifd0.size();
    file[link] = static_cast<std::uint8_t>(thumb);
    file[link + 1] = static_cast<std::uint8_t>(thumb >> 8);

    CleanResult r = Clean(Context::Background(), file);
    ASSERT_FALSE(r.error) << r.error.message();
    EXPECT_EQ(r.report.Format, "dng");
    EXPECT_FALSE(contains(r.output, "SECRET"));
    EXPECT_TRUE(contains(r.output, "Camera Model"));
    // IFD0 keeps its link to the page after it, the SubIFD its ActiveArea
    // and CFA entries.
    EXPECT_EQ(nextOffset(r.output, at0), thumb);
    const std::size_t subEntries = sub + 2;
    std::vector<std::uint16_t> subTags;
    // Inspection is not used here; the table is read by hand. The count comes from its low byte
    // alone, which is enough for nine entries.
    for (std::size_t i = 0; i < r.output[sub]; ++i)
        subTags.push_back(static_cast<std::uint16_t>(r.output[subEntries + 12 * i] | (r.output[subEntries + 12 * i + 1] << 8)));
    EXPECT_EQ(subTags, (std::vector<std::uint16_t>{254, 256, 257, 262, 273, 279, 33421, 33422, 50829}));
    // Bytes 20 to 31 are the raw strip and the thumbnail strip together; the default cleaning
    // leaves both alone.
    EXPECT_EQ(Bytes(r.output.begin() + 20, r.output.begin() + 32), Bytes(file.begin() + 20, file.begin() + 32));

    // Thorough: the thumbnail page goes, strip and all, and IFD0 ends the chain.
    CleanResult t = Clean(Context::Background(), file, {.Thorough = true});
    ASSERT_FALSE(t.error) << t.error.message();
    EXPECT_EQ(nextOffset(t.output, at0), 0u);
    EXPECT_EQ(Bytes(t.output.begin() + 28, t.output.begin() + 32), Bytes(4, 0));
    // The thumbnail directory was the last thing written, so everything from its table to the end
    // of the file is its entries and values.
    EXPECT_EQ(Bytes(t.output.begin() + thumb, t.output.end()), Bytes(t.output.size() - thumb, 0));
    ASSERT_TRUE(t.report.Kept);
    EXPECT_EQ(t.report.Kept->AlsoRemoved, std::vector<std::string>{"thumbnail"});
    for (const Bytes* out : {&r.output, &t.output}) {
        // Each output is cleaned again with the options that made it; comparing the pointers tells
        // which one was thorough.
        CleanResult again = Clean(Context::Background(), *out, {.Thorough = out == &t.output});
        ASSERT_FALSE(again.error) << again.error.message();
        EXPECT_EQ(again.output, *out);
    }

    // The same raw image without DNGVersion is a proprietary raw.
    file[at0 + 2 + 12 * 7] = 0x11;  // DNGVersion (50706) becomes 50705, an unknown tag
    // 50706 is 0xC612 and little-endian, so replacing its low byte with 0x11 gives 0xC611, or
    // 50705. Without the version tag the CFA image in the SubIFD makes cleaning refuse the file.
    CleanResult raw = Clean(Context::Background(), file);
    ASSERT_TRUE(raw.error);
    EXPECT_TRUE(raw.error.is(ErrUnsupportedImage));
    EXPECT_NE(raw.error.message().find("proprietary camera raw"), std::string::npos);
}

// A BigTIFF: 16-byte header, the strip at 16, IFD0 at 20 with 20-byte
// entries and 64-bit counts and offsets; Artist's text after the table.
Bytes bigTIFF() {
    // Written by hand: the mark 43, an offset size of 8, a reserved zero and the 64-bit offset 20
    // of IFD0, then the four pixel bytes at 16.
    Bytes f = {'I', 'I', 43, 0, 8, 0, 0, 0, 20, 0, 0, 0, 0, 0, 0, 0, 7, 7, 7, 7};
    auto put = [&](std::uint64_t v, int width) {
        for (int i = 0; i < width; ++i) f.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    const std::string artist = "SECRET-BIGTIFF-ARTIST";
    // Start of the table, 8-byte count, five 20-byte entries and 8-byte next offset: 20 + 8 + 100
    // + 8 = 136. Adding an entry means changing the 5 here and in the count below.
    const std::uint64_t valuesAt = 20 + 8 + 5 * 20 + 8;
    put(5, 8);
    auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint64_t count, std::uint64_t value) {
        put(tag, 2);
        put(type, 2);
        put(count, 8);
        put(value, 8);
    };
    entry(256, 3, 1, 2);
    entry(257, 3, 1, 2);
    // Type 16 is the 64-bit LONG8, which classic TIFF does not have.
    entry(273, 16, 1, 16);
    entry(279, 16, 1, 4);
    // The text is 21 bytes, more than the 8-byte value field holds, so the entry stores an offset.
    entry(315, 2, artist.size(), valuesAt);
    put(0, 8);
    f.insert(f.end(), artist.begin(), artist.end());
    return f;
}

TEST(TIFFClean, BigTIFF) {
    Bytes in = bigTIFF();
    CleanResult r = Clean(Context::Background(), in);
    ASSERT_FALSE(r.error) << r.error.message();
    EXPECT_EQ(r.report.Removed.MetadataItems, 1);
    ASSERT_EQ(r.output.size(), in.size());
    EXPECT_FALSE(contains(r.output, "SECRET"));
    EXPECT_EQ(r.output[20], 4);  // the entry count
    // The 16 header bytes and the strip right after them stay as they were.
    EXPECT_EQ(Bytes(r.output.begin(), r.output.begin() + 20), Bytes(in.begin(), in.begin() + 20));
    CleanResult again = Clean(Context::Background(), r.output);
    ASSERT_FALSE(again.error);
    EXPECT_EQ(again.output, r.output);
}

TEST(TIFFClean, RefusesWhatItCannotCleanSafely) {
    struct Row {
        const char* name;
        Bytes input;
        const Error& kind;
        std::string detail;
    };
    // Builds a small file with the strip at 8 and IFD0 at 20 holding four entries. The two
    // arguments let a row move the end of the strip or the artist value out of the file.
    auto simple = [](std::uint32_t stripCount, std::uint32_t artistAt) {
        Builder b(Order::Little);
        b.appendRaw(kStrip);
        b.ifd({b.shortValue(256, 4), Builder::pointer(273, 8), Builder::pointer(279, stripCount),
               Entry{315, tiff::ASCII, 20, {}, artistAt}});
        return b.tiffData();
    };
    Bytes loop = simple(12, 8);
    // The next offset follows four entries, at 20 + 2 + 48 = 70. Setting its low byte to 20 leads
    // back to IFD0.
    loop[20 + 2 + 12 * 4] = 20;  // IFD0's next offset points at itself
    // Empty directories at 8 (to 14) and at 12, which is its next.
    const Bytes overlap{'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // An empty IFD0 at 6, inside the header.
    const Bytes header{'I', 'I', 42, 0, 6, 0, 0, 0, 0, 0, 0, 0};
    // Offset 20 + 2 + 12 + 8 = 42 is the value field of the second entry, tag 273. With 24 there,
    // the 12-byte strip covers bytes 24 to 35, inside the table that runs from 20 to 74.
    Bytes stripInTable = simple(12, 8);
    stripInTable[20 + 2 + 12 + 8] = 24;  // the strip lies in IFD0's entries
    Bytes cr2 = simple(12, 8);
    // The CR2 mark goes right after the 8-byte header. This shifts the rest by four bytes and
    // leaves the offsets stale, but the file must be refused as a CR2, not as malformed.
    cr2.insert(cr2.begin() + 8, {'C', 'R', 2, 0});
    // The error kind separates broken files from formats that are recognised but not supported,
    // and the detail text makes sure a row fails for its own reason and not for another one.
    const std::vector<Row> rows = {
        {"directory loop", loop, ErrMalformedImage, "loop"},
        {"directories overlap", overlap, ErrMalformedImage, "directories overlap"},
        {"directory in the header", header, ErrMalformedImage, "directory overlaps the header"},
        {"strip inside a directory", stripInTable, ErrMalformedImage, "overlaps the header, a value or image data"},
        {"value past the end", simple(12, 5000), ErrMalformedImage, "past the end"},
        {"strip past the end", simple(5000, 8), ErrMalformedImage, "past the end"},
        {"no directory", Bytes{'I', 'I', 42, 0, 0, 0, 0, 0}, ErrMalformedImage, "without a directory"},
        {"truncated header", Bytes{'M', 'M', 0, 42, 0}, ErrMalformedImage, "truncated TIFF header"},
        {"Canon CR2", cr2, ErrUnsupportedImage, "Canon CR2"},
        {"Olympus ORF", Bytes{'I', 'I', 'R', 'O', 8, 0, 0, 0}, ErrUnsupportedImage, "Olympus ORF"},
        {"Panasonic RW2", Bytes{'I', 'I', 'U', 0, 8, 0, 0, 0}, ErrUnsupportedImage, "Panasonic RW2"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CleanResult r = Clean(Context::Background(), row.input);
        ASSERT_TRUE(r.error);
        EXPECT_TRUE(r.error.is(row.kind)) << r.error.message();
        EXPECT_NE(r.error.message().find(row.detail), std::string::npos) << r.error.message();
        // Inspection refuses what cleaning refuses.
        EXPECT_TRUE(InfoBytes(Context::Background(), row.input).error);
    }
}

// ---- JPEG previews ---------------------------------------------------------------

// One header segment of a preview as written, and as the default and the
// thorough cleaning leave it.
struct PreviewPart {
    // The three versions have equal length, so a preview built from any of them has its segments
    // at the same offsets.
    Bytes in, byDefault, thorough;
};

// Keeps the 2-byte marker, the 2-byte length and the first `keep` payload bytes, and zeroes the
// rest. The segment must be at least 4 + keep bytes long.
Bytes blankPayload(const Bytes& segment, std::size_t keep = 0) {
    Bytes out = segment;
    std::fill(out.begin() + 4 + static_cast<std::ptrdiff_t>(keep), out.end(), 0);
    return out;
}

std::vector<PreviewPart> previewParts() {
    // EXIF with an artist and a GPS directory, as cameras write it.
    Builder exif(Order::Big);
    std::uint32_t ifd0 = exif.ifd({Builder::ascii(315, "SECRET-EXIF-ARTIST"), Builder::pointer(34853, 0)});
    std::uint32_t gps = exif.ifd({Builder::ascii(1, "N")});
    exif.setField(ifd0, 1, gps);
    Bytes jfif = jpeg::jfifPayload();
    jfif[12] = 2;  // a 2x1 thumbnail
    jfif[13] = 1;
    // A 2x1 thumbnail at three bytes a pixel takes six bytes. They follow the 14-byte JFIF header,
    // which is why the thorough version below keeps 14.
    jfif.insert(jfif.end(), {1, 2, 3, 4, 5, 6});
    Bytes xmp = jpeg::xmpPayload();
    const Bytes secret = jpeg::bytes("SECRET-XMP");
    xmp.insert(xmp.end(), secret.begin(), secret.end());
    // The three helpers name the possible outcomes: never touched, blanked by both cleanings, or
    // blanked by the thorough one alone.
    auto same = [](Bytes s) { return PreviewPart{s, s, s}; };
    auto blanked = [](Bytes s) { return PreviewPart{s, blankPayload(s), blankPayload(s)}; };
    auto thoroughOnly = [](Bytes s) { return PreviewPart{s, s, blankPayload(s)}; };
    const Bytes jfifSegment = jpeg::segment(jpeg::APP0, jfif);
    // Four parts are blanked by default: EXIF, XMP, APP13 and the comment. Thorough adds the JFIF
    // thumbnail, ICC and APP12, which makes seven. APP14 stays because decoders read the colour
    // transform from it. Texts with zero bytes inside need an explicit length, or they would end
    // at the first zero.
    return {
        {jfifSegment, jfifSegment, blankPayload(jfifSegment, 14)},
        blanked(jpeg::segment(jpeg::APP1, exif.payload())),
        blanked(jpeg::segment(jpeg::APP1, xmp)),
        thoroughOnly(jpeg::segment(jpeg::APP2, jpeg::iccPayload())),
        thoroughOnly(jpeg::segment(jpeg::APP12, "Ducky-SECRET-VENDOR")),
        blanked(jpeg::segment(jpeg::APP13, std::string_view("Photoshop 3.0\0SECRET-IPTC", 25))),
        blanked(jpeg::segment(jpeg::COM, "SECRET-COMMENT")),
        same(jpeg::segment(jpeg::APP14, std::string_view("Adobe\0\x64\0\0\0\0\x01", 12))),
    };
}

// The member pointer picks the version, so the input and the expected output come from one list
// and differ in payload bytes only.
Bytes previewJPEG(Bytes PreviewPart::*which) {
    std::vector<Bytes> header;
    for (const PreviewPart& part : previewParts()) header.push_back(part.*which);
    return jpeg::file(header);
}

// Tag 259 (Compression) tells the cases apart: 7 for the JPEG strip, 1 for the uncompressed one,
// and 6 with tags 513 and 514 for the thumbnail.
enum class PreviewPlace { Strip, Thumbnail, UncompressedStrip };

// A little-endian TIFF holding `jpeg` at the returned offset: as the JPEG
// strip of IFD0 (a DNG-style preview), as the JPEG thumbnail of IFD1, or as
// the strip of an uncompressed image, where its bytes are pixels.
std::pair<Bytes, std::size_t> tiffWithPreview(PreviewPlace place, const Bytes& jpegStream) {
    Builder b(Order::Little);
    // In this case IFD0 needs an image of its own at offset 8, so the preview starts after it.
    if (place == PreviewPlace::Thumbnail) b.appendRaw(kStrip);
    const std::uint32_t at = b.size();
    b.appendRaw(jpegStream);
    const std::uint32_t length = static_cast<std::uint32_t>(jpegStream.size());
    switch (place) {
        case PreviewPlace::Strip:
            b.ifd({b.shortValue(256, 4), b.shortValue(257, 3), b.shortValue(259, 7), b.shortValue(262, 6),
                   Builder::pointer(273, at), Builder::pointer(279, length)});
            break;
        case PreviewPlace::UncompressedStrip:
            b.ifd({b.shortValue(256, 4), b.shortValue(257, 3), b.shortValue(259, 1), b.shortValue(262, 1),
                   Builder::pointer(273, at), Builder::pointer(279, length)});
            break;
        case PreviewPlace::Thumbnail: {
            std::uint32_t first = b.ifd({b.shortValue(256, 4), b.shortValue(257, 3), b.shortValue(259, 1),
                                         Builder::pointer(273, 8), Builder::pointer(279, 12)});
            std::uint32_t second = b.ifd({b.shortValue(254, 1), b.shortValue(259, 6), Builder::pointer(513, at),
                                          Builder::pointer(514, length)});
            Bytes file = b.tiffData();
            // IFD0 has five entries, so its next offset is at first + 62. The low two bytes are
            // enough for a file this small.
            const std::size_t link = first + 2 + 12 * 5;
            file[link] = static_cast<std::uint8_t>(second);
            file[link + 1] = static_cast<std::uint8_t>(second >> 8);
            return {file, at};
        }
    }
    return {b.tiffData(), at};
}

TEST(TIFFClean, JPEGPreviewSegmentsAreBlankedWhereTheyStand) {
    struct Row {
        const char* name;
        PreviewPlace place;
        CleanOptions options;
        Bytes PreviewPart::*expected;
        std::int64_t segments;
        std::vector<std::string> alsoRemoved;
    };
    // The segment counts follow from previewParts: 4 by default and 7 when thorough. The
    // uncompressed row expects the input back unchanged, since blanking there would destroy
    // pixels.
    const std::vector<Row> rows = {
        {"strip", PreviewPlace::Strip, {}, &PreviewPart::byDefault, 4, {}},
        {"JPEG thumbnail", PreviewPlace::Thumbnail, {}, &PreviewPart::byDefault, 4, {}},
        {"strip, thorough", PreviewPlace::Strip, {.Thorough = true}, &PreviewPart::thorough, 7,
         {"thumbnail", "vendor"}},
        {"uncompressed strip", PreviewPlace::UncompressedStrip, {}, &PreviewPart::in, 0, {}},
    };
    const Bytes original = previewJPEG(&PreviewPart::in);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto [file, at] = tiffWithPreview(row.place, original);
        CleanResult r = Clean(Context::Background(), file, row.options);
        ASSERT_FALSE(r.error) << r.error.message();
        ASSERT_EQ(r.output.size(), file.size());
        // Markers, lengths, tables and scan stay; only payloads turn to zeros.
        const Bytes expected = previewJPEG(row.expected);
        // Compares the whole stream, so a shifted segment or a damaged marker fails as well as a
        // payload left in place.
        EXPECT_EQ(Bytes(r.output.begin() + at, r.output.begin() + at + expected.size()), expected);
        EXPECT_EQ(Bytes(r.output.begin(), r.output.begin() + at), Bytes(file.begin(), file.begin() + at));
        EXPECT_EQ(r.report.Removed.JPEGPreviewSegments, row.segments);
        const bool blanks = row.segments > 0;
        EXPECT_EQ(r.report.Removed.EXIF && r.report.Removed.XMP && r.report.Removed.IPTC && r.report.Removed.Comments,
                  blanks);
        if (row.options.any()) {
            ASSERT_TRUE(r.report.Kept);
            EXPECT_EQ(r.report.Kept->AlsoRemoved, row.alsoRemoved);
        }

        // Inspecting the input must agree with the cleaning: it reports preview metadata, and
        // mentions it in the note, just where segments get blanked.
        InfoResult before = InfoBytes(Context::Background(), file);
        ASSERT_FALSE(before.error) << before.error.message();
        EXPECT_EQ(before.info.HasEXIF && before.info.HasXMP && before.info.HasIPTC && before.info.HasComments, blanks);
        EXPECT_EQ(before.info.Note.find("JPEG previews") != std::string::npos, blanks) << before.info.Note;

        // The emptied segments are still in the stream, but a payload of zeros is not counted
        // again.
        CleanResult again = Clean(Context::Background(), r.output, row.options);
        ASSERT_FALSE(again.error) << again.error.message();
        EXPECT_EQ(again.output, r.output);
        EXPECT_EQ(again.report.Removed, Removed{});
        InfoResult after = InfoBytes(Context::Background(), r.output);
        ASSERT_FALSE(after.error);
        EXPECT_FALSE(after.info.HasEXIF || after.info.HasXMP || after.info.HasIPTC || after.info.HasComments);
        EXPECT_EQ(after.info.Note, "");
    }
}

TEST(TIFFInfo, DecodesWhatAJPEGPreviewCarries) {
    const auto [file, at] = tiffWithPreview(PreviewPlace::Strip, previewJPEG(&PreviewPart::in));
    DetailedInfoResult r = InfoBytesDetailed(Context::Background(), file);
    ASSERT_FALSE(r.error) << r.error.message();
    // IFD0 is the file's own; the GPS directory, XMP and IPTC the preview's.
    ASSERT_TRUE(r.info.EXIFData && r.info.EXIFData->GPSInfo);
    // These are the six structural tags of the TIFF's own IFD0. The artist in the preview's EXIF
    // must not be mixed in.
    EXPECT_EQ(tags(r.info.EXIFData->IFDs.at(0)), (std::vector<std::uint16_t>{256, 257, 259, 262, 273, 279}));
    EXPECT_EQ(r.info.EXIFData->GPSInfo->Entries.at(0).Value, "\"N\"");
    ASSERT_TRUE(r.info.XMPData);
    EXPECT_NE(r.info.XMPData->RawXML.find("SECRET-XMP"), std::string::npos);
    EXPECT_NE(r.info.Note.find("EXIF, XMP, IPTC, comment in 4 segments"), std::string::npos) << r.info.Note;
}

TEST(TIFFClean, JPEGPreviewsThatOverlapAreRefused) {
    // The second JPEG strip lies inside the comment of the first: blanking
    // the comment would write over the markers of the second.
    const Bytes inner = previewJPEG(&PreviewPart::in);
    // The inner stream starts 6 bytes in: 2 for the start-of-image marker, 2 for the comment
    // marker and 2 for its length. The second strip offset below, at + 6, relies on this.
    const Bytes outer = jpeg::file({jpeg::segment(jpeg::COM, inner)});
    Builder b(Order::Little);
    const std::uint32_t at = b.size();
    b.appendRaw(outer);
    b.ifd({b.shortValue(256, 4), b.shortValue(257, 3), b.shortValue(259, 7), b.shortValue(262, 6),
           Entry{273, tiff::LONG, 2, b.longs({at, at + 6}), std::nullopt},
           Entry{279, tiff::LONG, 2,
                 b.longs({static_cast<std::uint32_t>(outer.size()), static_cast<std::uint32_t>(inner.size())}),
                 std::nullopt}});
    CleanResult r = Clean(Context::Background(), b.tiffData());
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(r.error.is(ErrMalformedImage)) << r.error.message();
    EXPECT_NE(r.error.message().find("JPEG streams overlap"), std::string::npos) << r.error.message();
}

TEST(TIFFInfo, ReportsAndDecodes) {
    const Photo p = photo(Order::Big);
    DetailedInfoResult r = InfoBytesDetailed(Context::Background(), p.file);
    ASSERT_FALSE(r.error) << r.error.message();
    EXPECT_EQ(r.info.Format, "tiff");
    EXPECT_TRUE(r.info.HasEXIF && r.info.HasXMP && r.info.HasIPTC && r.info.HasICCP);
    CleanResult clean = Clean(Context::Background(), p.file);
    // Inspection and the default cleaning have to count alike, so the number shown beforehand is
    // the number removed.
    EXPECT_EQ(r.info.MetadataItems, clean.report.Removed.MetadataItems);
    ASSERT_TRUE(r.info.EXIFData && r.info.EXIFData->ExifIFD && r.info.EXIFData->GPSInfo);
    EXPECT_EQ(r.info.EXIFData->ExifIFD->Entries.size(), 3u);
    ASSERT_TRUE(r.info.XMPData);
    EXPECT_NE(r.info.XMPData->RawXML.find("SECRET-XMP"), std::string::npos);
    ASSERT_TRUE(r.info.IPTCData);
    // The 5-byte record header (1C 02 50 and the length 00 0C) is stripped, which leaves the 12
    // characters of the value.
    EXPECT_EQ(r.info.IPTCData->Records.begin()->second.at(0).Value, "SECRET-IPTC!");

    DetailedInfoResult big = InfoBytesDetailed(Context::Background(), bigTIFF());
    ASSERT_FALSE(big.error);
    EXPECT_EQ(big.info.MetadataItems, 1);
    // For BigTIFF the items are counted but the directories are not decoded, and the note has to
    // mention the format.
    EXPECT_FALSE(big.info.EXIFData);
    EXPECT_NE(big.info.Note.find("BigTIFF"), std::string::npos);
}

}  // namespace
}  // namespace quorlix
