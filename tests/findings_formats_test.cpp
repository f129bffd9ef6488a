// Findings of movies, TIFF/DNG and JPEG XL over built files: location
// strings in each ISO 6709 form, the pages, serials and thumbnails of a DNG,
// and compressed JPEG XL boxes, bombs and damage included.
#include <gtest/gtest.h>

#ifdef QUORLIX_TEST_BROTLI
#include <brotli/encode.h>
#endif

#include <string>

#include "core/bytes.hpp"
#include "quorlix/findings.hpp"
#include "tiff_builder.hpp"

namespace quorlix {
namespace {

// An error fails the running test but does not stop it, and the findings come back either way, so
// the checks that follow still run, perhaps on an empty result. Damage that should only give a
// note must therefore leave the error unset.
Findings findingsOf(const Bytes& input) {
    FindingsResult r = FindingsBytes(Context::Background(), input);
    EXPECT_FALSE(r.error) << r.error.message();
    return r.findings;
}

// The pointer leads into `f.Items`, so it lives only as long as `f` does. It is null when no item
// has the key, and with several items of one key it is the first of them.
const Finding* find(const Findings& f, std::string_view key) {
    for (const Finding& item : f.Items)
        if (item.Key == key) return &item;
    return nullptr;
}

// Joins the values of all items with the key, in item order, so a check holds whether the values
// come in one item or are spread over several. A missing key gives an empty vector, which is how
// tests state that nothing was found.
std::vector<std::string> allValues(const Findings& f, std::string_view key) {
    std::vector<std::string> out;
    for (const Finding& item : f.Items)
        if (item.Key == key) out.insert(out.end(), item.Values.begin(), item.Values.end());
    return out;
}

// Matches part of a note, so tests depend on one telling word and not on the whole sentence.
bool noted(const Findings& f, std::string_view text) {
    for (const std::string& n : f.Notes)
        if (n.find(text) != std::string::npos) return true;
    return false;
}

// Appends the low `width` bytes of `v`, highest byte first, and drops any bits above them: `be(b,
// 0x0118, 2)` appends 01 18.
void be(Bytes& b, std::uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The size field counts its own four bytes and the four of the type, so a payload of 4 bytes gives
// a size of 12. `type` must be exactly four bytes long, because nothing here pads or cuts it.
Bytes box(std::string_view type, const Bytes& payload) {
    Bytes b;
    be(b, payload.size() + 8, 4);
    b.insert(b.end(), type.begin(), type.end());
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// ---- movies ---------------------------------------------------------------------------

// An MP4 whose movie box holds a header without dates and `userData`.
Bytes movie(const Bytes& userData) {
    // Major brand, four bytes of minor version, then two compatible brands of four bytes each,
    // written as one string.
    Bytes ftyp = cat({text("mp42"), Bytes(4, 0), text("mp42isom")});
    Bytes mvhd(100, 0);
    // In a version 0 header the timescale follows four bytes of version and flags and two
    // four-byte dates, so it fills bytes 12 to 15 and its low byte is byte 15. The dates stay zero
    // and must give no finding of their own, since the tests expect a cleaned movie to have no
    // items at all.
    mvhd[15] = 1;  // timescale
    return cat({box("ftyp", ftyp), box("moov", cat({box("mvhd", mvhd), box("udta", userData)}))});
}

// A QuickTime text item: length, language, text.
Bytes quickTimeText(std::string_view type, std::string_view value) {
    Bytes p;
    // The length counts the text alone, without itself or the language that follows it.
    be(p, value.size(), 2);
    be(p, 0x15C7, 2);
    return box(type, cat({p, text(value)}));
}

// A 3GPP location box: version and flags, language, name, role, then
// longitude, latitude and altitude in 16.16 fixed point.
Bytes loci(double lat, double lon, double alt) {
    // Four bytes of version and flags and two of language, all zero. Of the two bytes after the
    // name, the first ends the string and the second is the role.
    Bytes p(6, 0);
    p = cat({p, text("home"), Bytes{0, 0}});
    // The box stores longitude first, although the parameters start with latitude. The step
    // through a signed integer keeps negative degrees defined: -22.5 * 65536 is -1474560, stored
    // as FF E9 80 00. Converting a negative double straight to an unsigned type would be
    // undefined.
    for (double v : {lon, lat, alt}) be(p, static_cast<std::uint32_t>(static_cast<std::int32_t>(v * 65536)), 4);
    return box("loci", p);
}

TEST(FindingsMovie, LocationsInEachForm) {
    struct Case {
        const char* name;
        Bytes userData;
        std::vector<std::string> position;  // empty: none read
        std::string altitude;               // empty: none
        std::string asWritten;              // the raw string, when not understood
    } cases[] = {
        {"decimal degrees", quickTimeText("\xA9xyz", "+51.4169-000.0806/"), {"51.4169000", "-0.0806000"}, "", ""},
        {"with altitude", quickTimeText("\xA9xyz", "+32.0929+034.8620+028.516/"), {"32.0929000", "34.8620000"},
         "28.5 m", ""},
        {"degrees and minutes", quickTimeText("\xA9xyz", "-3349.5+15112.5/"), {"-33.8250000", "151.2083333"}, "", ""},
        {"degrees, minutes and seconds", quickTimeText("\xA9xyz", "+404041.16-0740240.12/"),
         {"40.6781000", "-74.0444778"}, "", ""},
        {"latitude out of range", quickTimeText("\xA9xyz", "+91.0+000.0/"), {}, "", "+91.0+000.0/"},
        {"not a position", quickTimeText("\xA9xyz", "somewhere"), {}, "", "somewhere"},
        {"3GPP location", loci(-22.5, -43.25, 10), {"-22.5000000", "-43.2500000"}, "10.0 m", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Findings f = findingsOf(movie(c.userData));
        EXPECT_EQ(f.Format, "mp4");
        EXPECT_EQ(allValues(f, "gps-position"), c.position);
        // An empty expectation becomes an empty vector, not a vector with one empty string, so
        // these checks also prove that no such finding exists.
        EXPECT_EQ(allValues(f, "gps-altitude"), c.altitude.empty() ? std::vector<std::string>{}
                                                                   : std::vector<std::string>{c.altitude});
        EXPECT_EQ(allValues(f, "location"), c.asWritten.empty() ? std::vector<std::string>{}
                                                                : std::vector<std::string>{c.asWritten});
        for (const Finding& item : f.Items) EXPECT_EQ(item.RemovedBy, RemovedBy::DefaultCleaning) << item.Key;
        // The label checked above is only a claim, so the same movie is now cleaned and must come
        // out with no items left.
        CleanResult cleaned = Clean(Context::Background(), movie(c.userData));
        ASSERT_FALSE(cleaned.error) << cleaned.error.message();
        EXPECT_TRUE(findingsOf(cleaned.output).Items.empty());
    }
}

TEST(FindingsMovie, DeviceBoxesOfCameraMakers) {
    // GoPro: firmware and lens serial as text, the camera's serial in the
    // key-length-value records of its GPMF box; Samsung: its own box with the
    // model's name inside.
    Bytes casn = cat({text("CASN"), Bytes{'c', 14, 0, 1}, text("C3353424500199"), Bytes(2, 0)});
    // Both records have a four-byte key, then type, element size and a two-byte count. The inner
    // one takes 4 + 4 + 14 characters + 2 bytes of padding to a multiple of four = 24 bytes, which
    // the outer record announces as 24 elements of one byte. Only the low byte of the count is
    // filled in, so the inner record must stay below 256 bytes.
    Bytes devc = cat({text("DEVC"), Bytes{0, 1, 0, static_cast<std::uint8_t>(casn.size())}, casn});
    // Four bytes stand before the nested box, so a reader that looks for a child box right at the
    // start of the payload would miss the model.
    Bytes smta = box("smta", cat({Bytes(4, 0), box("mdln", text("SM-G930F"))}));
    Findings f = findingsOf(movie(cat({box("FIRM", text("H19.03.01.30.00")), box("LENS", text("C33632245042171")),
                                       box("GPMF", devc), smta})));
    EXPECT_EQ(allValues(f, "firmware"), std::vector<std::string>{"H19.03.01.30.00"});
    EXPECT_EQ(allValues(f, "lens-serial"), std::vector<std::string>{"C33632245042171"});
    EXPECT_EQ(allValues(f, "body-serial"), std::vector<std::string>{"C3353424500199"});
    EXPECT_EQ(allValues(f, "model"), std::vector<std::string>{"SM-G930F"});
    // The vendor boxes are also reported as a whole, besides the single values read from them.
    ASSERT_NE(find(f, "maker-data"), nullptr);
    EXPECT_EQ(find(f, "body-serial")->Category, FindingCategory::Device);
}

TEST(FindingsMovie, DamagedMovieGivesANote) {
    Bytes m = movie(quickTimeText("\xA9xyz", "+51.4169-000.0806/"));
    // The text item, the user data box and the movie box all end at the end of the file, so
    // cutting five bytes makes each of the three announce more than is there. findingsOf also
    // expects no error, so this damage must end in a note.
    m.resize(m.size() - 5);
    Findings f = findingsOf(m);
    EXPECT_TRUE(noted(f, "damaged"));
}

// ---- TIFF and DNG --------------------------------------------------------------------------

TEST(FindingsTIFF, DNGSerialsPagesAndThumbnails) {
    // IFD0: a DNG preview with the camera's serial and the raw file's
    // original name, and a SubIFD holding the raw image beside a reduced
    // preview; IFD1: a thumbnail with an artist of its own.
    using tiff::Builder;
    using tiff::Entry;
    Builder b(tiff::Order::Little);
    // The strips go in before any directory because the directories below name their offsets as
    // plain numbers: 8 after the TIFF header, 8 + 12 = 20 and 20 + 8 = 28. Changing the length of
    // one strip moves the ones after it.
    b.appendRaw({10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120});  // IFD0's strip at 8
    b.appendRaw({1, 2, 3, 4, 5, 6, 7, 8});                              // the raw strip at 20
    b.appendRaw({9, 9, 9, 9});                                          // the thumbnail strip at 28
    // The entry with tag 330 must stay the seventh, since its value is located below by index 6.
    // Its two offsets are zero for now, because the directories they lead to are not written yet.
    std::vector<Entry> ifd0 = {
        b.shortValue(254, 1),
        b.shortValue(256, 4),
        b.shortValue(257, 3),
        Builder::pointer(273, 8),
        Builder::pointer(279, 12),
        Builder::ascii(315, "Jane Artist"),
        Entry{330, tiff::LONG, 2, b.longs({0, 0}), std::nullopt},
        Entry{50706, tiff::BYTE, 4, {1, 4, 0, 0}, std::nullopt},
        Builder::ascii(50708, "Quorlix Q1"),
        Builder::ascii(50735, "SERIAL-4711"),
        Builder::ascii(50827, "IMG_0001.CR2"),
    };
    std::uint32_t at0 = b.ifd(ifd0);
    std::uint32_t raw = b.ifd({b.shortValue(254, 0), b.shortValue(256, 2), b.shortValue(257, 2),
                               b.shortValue(262, 32803), Builder::pointer(273, 20), Builder::pointer(279, 8),
                               Entry{33421, tiff::SHORT, 2, b.shorts({2, 2}), std::nullopt},
                               Entry{33422, tiff::BYTE, 4, {0, 1, 1, 2}, std::nullopt}});
    // Tag 254 is 1 here as it is in IFD1, yet this reduced image sits in a SubIFD and is expected
    // as a preview, while the one in IFD1 is a thumbnail. Its strip is the first two bytes of the
    // raw image's strip.
    std::uint32_t preview = b.ifd({b.shortValue(254, 1), b.shortValue(256, 2), b.shortValue(257, 1),
                                   Builder::pointer(273, 20), Builder::pointer(279, 2)});
    std::uint32_t thumb = b.ifd({b.shortValue(254, 1), b.shortValue(256, 2), b.shortValue(257, 2),
                                 Builder::pointer(273, 28), Builder::pointer(279, 4), Builder::ascii(315, "John Artist")});
    // All directories are written now, so the links can be filled in directly in the bytes. Two
    // LONGs do not fit an entry's four-byte field, so that field, 8 bytes into the entry, holds
    // the offset where the pair is stored.
    Bytes file = b.tiffData();
    // The SubIFDs' offsets and IFD0's next offset, after its entries.
    const std::size_t subIFDs = *loadU32LE(file, at0 + 2 + 12 * 6 + 8);
    // The first two writes fill the stored pair, and the third fills the link after IFD0's 11
    // entries, at `at0` + 2 + 132. The bytes are written lowest first to match the builder's
    // order.
    for (auto [at, value] : {std::pair<std::size_t, std::uint32_t>{subIFDs, raw}, {subIFDs + 4, preview},
                             {at0 + 2 + 12 * ifd0.size(), thumb}})
        for (int i = 0; i < 4; ++i) file[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));

    Findings f = findingsOf(file);
    EXPECT_EQ(f.Format, "dng");
    // The streamed text is evaluated only when the check fails, so `front()` is not called on an
    // empty list.
    EXPECT_TRUE(f.Notes.empty()) << f.Notes.front();
    EXPECT_EQ(allValues(f, "body-serial"), std::vector<std::string>{"SERIAL-4711"});
    EXPECT_EQ(allValues(f, "model"), std::vector<std::string>{"Quorlix Q1"});
    EXPECT_EQ(allValues(f, "original-file-name"), std::vector<std::string>{"IMG_0001.CR2"});
    // IFD0's artist must come before IFD1's, so the order of the directories is part of what is
    // checked.
    EXPECT_EQ(allValues(f, "artist"), (std::vector<std::string>{"Jane Artist", "John Artist"}));
    ASSERT_NE(find(f, "thumbnail"), nullptr);
    EXPECT_EQ(find(f, "thumbnail")->Values, std::vector<std::string>{"2x2"});
    EXPECT_EQ(find(f, "thumbnail")->RemovedBy, RemovedBy::Thorough);
    ASSERT_NE(find(f, "preview"), nullptr);
    EXPECT_EQ(find(f, "preview")->Values, std::vector<std::string>{"2x1"});
    EXPECT_EQ(find(f, "preview")->RemovedBy, RemovedBy::Nothing);

    // What each finding says of cleaning holds.
    CleanResult cleaned = Clean(Context::Background(), file);
    ASSERT_FALSE(cleaned.error) << cleaned.error.message();
    for (const Finding& item : findingsOf(cleaned.output).Items)
        EXPECT_NE(item.RemovedBy, RemovedBy::DefaultCleaning) << item.Key;
    // Default cleaning must leave the thumbnail in place, because its finding names thorough
    // cleaning. After a thorough run only items that no cleaning removes may remain.
    EXPECT_NE(find(findingsOf(cleaned.output), "thumbnail"), nullptr);
    CleanOptions thorough;
    thorough.Thorough = true;
    CleanResult all = Clean(Context::Background(), file, thorough);
    ASSERT_FALSE(all.error) << all.error.message();
    for (const Finding& item : findingsOf(all.output).Items) EXPECT_EQ(item.RemovedBy, RemovedBy::Nothing) << item.Key;
}

TEST(FindingsTIFF, ExifDirectoryPointersOfEitherType) {
    // Both types hold a four-byte offset. Type 13 is the one TIFF sets aside for directory
    // offsets.
    for (std::uint16_t type : {std::uint16_t{tiff::LONG}, std::uint16_t{13}}) {
        SCOPED_TRACE(type);
        tiff::Builder b(tiff::Order::Big);
        b.appendRaw({1, 2, 3, 4});
        std::uint32_t at0 = b.ifd({b.shortValue(256, 2), b.shortValue(257, 2), tiff::Builder::pointer(273, 8),
                                   tiff::Builder::pointer(279, 4), tiff::Entry{0x8769, type, 1, {}, 0}});
        std::uint32_t exif = b.ifd({tiff::Builder::ascii(0xA431, "BODY-1")});
        // The Exif directory is written after IFD0, so its offset is known only now and replaces
        // the zero in the entry at index 4.
        b.setField(at0, 4, exif);
        Findings f = findingsOf(b.tiffData());
        EXPECT_EQ(f.Format, "tiff");
        EXPECT_EQ(allValues(f, "body-serial"), std::vector<std::string>{"BODY-1"});
    }
}

// ---- JPEG XL -------------------------------------------------------------------------------

// A JPEG XL container: signature, file type, the boxes given and a
// codestream box (whose contents findings never read).
Bytes jxl(const Bytes& boxes) {
    // The signature box is fixed: 12 bytes in all, with these four as its payload.
    Bytes signature = box("JXL ", {0x0D, 0x0A, 0x87, 0x0A});
    Bytes ftyp = box("ftyp", cat({text("jxl "), Bytes(4, 0), text("jxl ")}));
    return cat({signature, ftyp, boxes, box("jxlc", {0xFF, 0x0A, 0, 0})});
}

// The `rdf` prefix is used without being declared, so a reader that insists on namespace
// declarations would find no creator here.
const std::string_view packet = "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF><rdf:Description "
                                "xmlns:dc='http://purl.org/dc/elements/1.1/'><dc:creator><rdf:Seq><rdf:li>Jane "
                                "Doe</rdf:li></rdf:Seq></dc:creator></rdf:Description></rdf:RDF></x:xmpmeta>";

TEST(FindingsJXL, PlainBoxes) {
    Findings f = findingsOf(jxl(box("xml ", text(packet))));
    EXPECT_EQ(f.Format, "jxl");
    EXPECT_EQ(allValues(f, "creator"), std::vector<std::string>{"Jane Doe"});
    EXPECT_EQ(find(f, "creator")->RemovedBy, RemovedBy::DefaultCleaning);
}

#ifdef QUORLIX_TEST_BROTLI
// `size` goes in as the room available and comes out as the length written, and the buffer is then
// cut to it. Without the cut, unused bytes would follow the stream inside the box.
Bytes brotli(const Bytes& data) {
    Bytes out(BrotliEncoderMaxCompressedSize(data.size()));
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(1, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                      data.data(), &size, out.data()));
    out.resize(size);
    return out;
}

// The type of the wrapped box stands uncompressed in front of the Brotli stream, so a reader
// learns what it holds before it decompresses anything.
Bytes brob(std::string_view inner, const Bytes& payload) { return box("brob", cat({text(inner), brotli(payload)})); }

TEST(FindingsJXL, CompressedBoxesBombsAndDamage) {
    Bytes tiffData;
    {
        tiff::Builder b(tiff::Order::Big);
        b.ifd({tiff::Builder::ascii(0x010F, "QuorlixCam")});
        tiffData = b.tiffData();
    }
    // The payload of an Exif box starts with the four-byte offset of the TIFF header, here zero
    // for directly after it.
    Bytes exifPayload = cat({Bytes(4, 0), tiffData});
    // Many megabytes of spaces after the packet: a bomb of a few kilobytes.
    Bytes huge = text(packet);
    huge.resize(std::size_t{8} << 20, ' ');
    // The cut takes the end off the Brotli stream, then the size in the box header is corrected,
    // so the container stays well formed and only the stream is broken. Rewriting the low byte
    // alone is enough as long as the cut does not cross a multiple of 256.
    Bytes damaged = brob("Exif", exifPayload);
    damaged.resize(damaged.size() - 3);
    damaged[3] = static_cast<std::uint8_t>(damaged.size());
    struct Case {
        const char* name;
        Bytes boxes;
        std::string_view key, value;
        std::string_view note;
    } cases[] = {
        {"compressed EXIF", brob("Exif", exifPayload), "make", "QuorlixCam", ""},
        {"compressed XMP", brob("xml ", text(packet)), "creator", "Jane Doe", ""},
        {"a bomb is read up to the bound", brob("xml ", huge), "creator", "Jane Doe", "too large"},
        {"a damaged stream", damaged, "", "", "damaged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Guards the test itself: the boxes must stay small, so that the "too large" note can only
        // come from what the stream expands to, here 8 MiB.
        ASSERT_LT(c.boxes.size(), std::size_t{1} << 20);
        Findings f = findingsOf(jxl(c.boxes));
        if (!c.key.empty()) {
            EXPECT_EQ(allValues(f, c.key), std::vector<std::string>{std::string(c.value)});
        }
        // An empty note means that there must be none at all, so an intact box may not be reported
        // as cut or damaged.
        if (c.note.empty())
            EXPECT_TRUE(f.Notes.empty()) << f.Notes.front();
        else
            EXPECT_TRUE(noted(f, c.note));
        // Cleaning must succeed on the broken and the oversized stream too, and leave no item
        // behind.
        CleanResult cleaned = Clean(Context::Background(), jxl(c.boxes));
        ASSERT_FALSE(cleaned.error) << cleaned.error.message();
        EXPECT_TRUE(findingsOf(cleaned.output).Items.empty());
    }
}
#endif

}  // namespace
}  // namespace quorlix
