// HEIF/AVIF cleaning on built files: which structures clean (and how the
// output must look) and which are refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "heif_builder.hpp"
#include "engine/internal.hpp"
#include "quorlix/quorlix.hpp"

namespace quorlix {
namespace {

using heiftest::box;
using heiftest::fullBox;

// The filler is deliberately not zero: removed bytes are recognised by being zero, so an image
// that was wiped by mistake would otherwise look unchanged.
const heiftest::Bytes kPixels(40, 0xAB);
const heiftest::Bytes kXMP = [] {
    std::string_view s = "<x:xmpmeta><rdf:RDF/></x:xmpmeta>";
    return heiftest::Bytes(s.begin(), s.end());
}();

// After the data come the construction method, the item whose bytes this one shares (none here),
// and the number of extents the data is split into.
heiftest::Item image(std::uint32_t id, std::string type = "hvc1") {
    return {id, std::move(type), "", kPixels, 0, std::nullopt, 1};
}
// Method 0 places the payload at a file offset, 1 inside the idat box, and 2 inside another item.
// The text in the payload is what the inspection test expects to read back from the first EXIF
// entry.
heiftest::Item exifItem(std::uint32_t id, int method = 0, int extents = 1) {
    return {id, "Exif", "", heiftest::exifPayload("GPSCam"), method, std::nullopt, extents};
}
// An XMP item is told apart by its content type, not its item type: "mime" alone also covers
// ordinary text, as item 6 in the thorough test shows.
heiftest::Item xmpItem(std::uint32_t id) { return {id, "mime", "application/rdf+xml", kXMP, 0, std::nullopt, 1}; }

// A still with one image (ID 1) and an EXIF item that describes it.
heiftest::File still() {
    // Many tests edit this file by position: items[0] is the image and items[1] the EXIF item, and
    // pop_back drops the EXIF item. Keep that order when changing it.
    heiftest::File f;
    f.items = {image(1), exifItem(2)};
    f.references = {{"cdsc", 2, {1}}};
    f.properties = {fullBox("ispe", 0, 0, {0, 0, 0, 4, 0, 0, 0, 4})};
    // Property indexes start at 1, so this ties item 1 to the first entry of f.properties.
    f.associations = {{1, {1}}};
    return f;
}

struct Row {
    const char* name;
    heiftest::File file;
    // Item IDs whose stored bytes must be zero in the output. Items not listed are checked to be
    // unchanged, so a wrong list fails in either direction.
    std::vector<std::uint32_t> removedItems;
    Removed removed;
    const char* format = "heif";
};

// Every byte that changed lies in the meta box's place (the rebuilt meta and
// its free box) or is a zero; every kept item's bytes are unchanged; the
// removed items' bytes are zeros.
void checkOutput(const heiftest::Built& built, const Row& row, const Bytes& out) {
    const Bytes& in = built.bytes;
    // Cleaning happens in place. Equal sizes also make the byte-by-byte comparison below valid,
    // because both buffers share one index.
    ASSERT_EQ(out.size(), in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        bool inMeta = i >= built.metaOffset && i < built.metaOffset + built.metaSize;
        // A box freed outside meta gets new, nonzero letters in its type field, so those bytes are
        // excused from the rule that a changed byte must be zero.
        if (!inMeta && in[i] != out[i] && !heiftest::freedTypeField(in, out, i)) {
            // ASSERT macros return from this function only. The calling test carries on with its
            // own checks after a failure here.
            ASSERT_EQ(out[i], 0) << "byte " << i << " changed outside meta";
        }
    }
    for (const auto& [id, ranges] : built.ranges) {
        bool gone = std::find(row.removedItems.begin(), row.removedItems.end(), id) != row.removedItems.end();
        const bool idat = built.inIdat.at(id);
        // Ranges of items in idat are relative to the idat payload, and the rebuilt meta may place
        // that payload elsewhere. Input and output therefore need separate bases. Items at file
        // offsets use base 0, since their data does not move.
        const std::size_t inBase = idat ? heiftest::idatPayload(in, built.metaOffset) : 0;
        const std::size_t outBase = idat ? heiftest::idatPayload(out, built.metaOffset) : 0;
        for (const auto& [at, len] : ranges)
            for (std::size_t i = at; i < at + len; ++i) {
                if (gone) {
                    ASSERT_EQ(out[outBase + i], 0) << "item " << id << " byte " << i;
                } else {
                    ASSERT_EQ(out[outBase + i], in[inBase + i]) << "item " << id << " byte " << i;
                }
            }
    }
    // The free box fills the meta box's place exactly.
    std::uint64_t newMeta = (std::uint64_t{out[built.metaOffset]} << 24) | (out[built.metaOffset + 1] << 16) |
                            (out[built.metaOffset + 2] << 8) | out[built.metaOffset + 3];
    // A 32-bit size of 1 means that the real size follows the type as 8 bytes, so newMeta would
    // not give the end of the box.
    if (newMeta == 1) return;  // 64-bit form: checked through the second pass
    std::size_t freeAt = built.metaOffset + static_cast<std::size_t>(newMeta);
    // When the rebuilt meta has its old size, freeAt is already the end of the place and there is
    // no free box to check. Otherwise, with meta at 32, an old size of 200 and a new size of 150,
    // the free box starts at 182 and must be 50 bytes long to end at 232.
    if (freeAt < built.metaOffset + built.metaSize) {
        EXPECT_EQ(std::string(out.begin() + static_cast<std::ptrdiff_t>(freeAt + 4),
                              out.begin() + static_cast<std::ptrdiff_t>(freeAt + 8)),
                  "free");
        std::size_t freeSize = (std::size_t{out[freeAt]} << 24) | (out[freeAt + 1] << 16) | (out[freeAt + 2] << 8) |
                               out[freeAt + 3];
        EXPECT_EQ(freeAt + freeSize, built.metaOffset + built.metaSize);
    }
}

// Each row builds a file that differs in one structural respect, cleans it with default options,
// and checks the bytes, the report, a later inspection and a second cleaning. MetadataItems counts
// removed items and removed metadata boxes together.
TEST(HEIFClean, StructuresThatClean) {
    std::vector<Row> rows;
    rows.push_back({"iloc v0, 4-byte fields", [] {
                        heiftest::File f = still();
                        // Version 0 of the location box has no construction method field, so this
                        // form works only while both items lie at file offsets.
                        f.ilocVersion = 0;
                        return f;
                    }(),
                    {2}, {.EXIF = true, .MetadataItems = 1}});
    rows.push_back({"iloc v1, base offset and index fields", [] {
                        heiftest::File f = still();
                        // With a base offset in use, an extent's position is the base plus the
                        // extent offset. The index field widens each extent entry, and a reader
                        // that skipped it would misread the fields that follow.
                        f.baseOffsetSize = 4;
                        f.indexSize = 4;
                        return f;
                    }(),
                    {2}, {.EXIF = true, .MetadataItems = 1}});
    rows.push_back({"iloc v2, 8-byte fields, infe v3", [] {
                        heiftest::File f = still();
                        // Version 2 widens item IDs from 16 to 32 bits in the location box, as
                        // version 3 does for the item info entries, so both are tested together.
                        f.ilocVersion = 2;
                        f.offsetSize = f.lengthSize = f.baseOffsetSize = 8;
                        f.infeVersion = 3;
                        return f;
                    }(),
                    {2}, {.EXIF = true, .MetadataItems = 1}});
    rows.push_back({"offset size 0, all in the base offset", [] {
                        heiftest::File f;
                        f.items = {image(1), exifItem(2)};
                        // A size of 0 leaves the extent offset out altogether and the base offset
                        // alone gives the position. Both items have a single extent, so one base
                        // each is enough.
                        f.offsetSize = 0;
                        f.baseOffsetSize = 8;
                        return f;
                    }(),
                    {2}, {.EXIF = true, .MetadataItems = 1}});
    rows.push_back({"64-bit box sizes", [] {
                        heiftest::File f = still();
                        // If the rebuilt meta keeps the 64-bit form, checkOutput returns before
                        // its free box check, and the second cleaning is what shows that the box
                        // layout still parses.
                        f.largeMeta = true;
                        return f;
                    }(),
                    {2}, {.EXIF = true, .MetadataItems = 1}});
    rows.push_back({"several EXIF items and an XMP item, split extents", [] {
                        heiftest::File f;
                        // Item 2 is split into three extents, and all of them must be zeroed.
                        // Images and metadata alternate, so removal cannot rely on metadata coming
                        // last. Image 3 stays, because default cleaning keeps auxiliary images.
                        f.items = {image(1), exifItem(2, 0, 3), image(3), exifItem(4), xmpItem(5)};
                        f.references = {{"cdsc", 2, {1}}, {"auxl", 3, {1}}, {"cdsc", 4, {3}}, {"cdsc", 5, {1}}};
                        return f;
                    }(),
                    {2, 4, 5}, {.EXIF = true, .XMP = true, .MetadataItems = 3}});
    rows.push_back({"one EXIF item describing two images", [] {
                        heiftest::File f;
                        f.items = {image(1), image(2), exifItem(3)};
                        f.references = {{"cdsc", 3, {1, 2}}, {"auxl", 2, {1}}};
                        return f;
                    }(),
                    {3}, {.EXIF = true, .MetadataItems = 1}});
    rows.push_back({"EXIF in idat (method 1)", [] {
                        heiftest::File f = still();
                        // The EXIF bytes now lie inside meta, the very box that is rebuilt, so
                        // they are compared through the idat base in checkOutput.
                        f.items[1].method = 1;
                        return f;
                    }(),
                    {2}, {.EXIF = true, .MetadataItems = 1}});
    rows.push_back({"grid of hidden tiles sharing bytes, EXIF on the grid", [] {
                        heiftest::File f;
                        f.items = {image(1), image(2), {3, "grid", "", {0, 0, 0, 7, 0, 7}, 1, std::nullopt, 1},
                                   exifItem(4)};
                        // Two kept tiles may share bytes because neither is wiped. The refusal
                        // test covers the other case, where one of the sharers would be removed.
                        f.items[1].sameAs = 1;
                        // The primary item is the derived grid, so the tiles are reached only
                        // through its dimg reference and must still be kept.
                        f.primary = 3;
                        f.references = {{"dimg", 3, {1, 2}}, {"cdsc", 4, {3}}};
                        return f;
                    }(),
                    {4}, {.EXIF = true, .MetadataItems = 1}});
    rows.push_back({"AVIF brand", [] {
                        heiftest::File f = still();
                        // The brands decide the reported format, which is why this row alone
                        // expects "avif".
                        f.major = "avif";
                        f.compatible = {"avif", "mif1", "miaf"};
                        f.items[0].type = "av01";
                        return f;
                    }(),
                    {2}, {.EXIF = true, .MetadataItems = 1}, "avif"});
    rows.push_back({"C2PA uuid box before meta", [] {
                        heiftest::File f = still();
                        // A box ahead of meta shifts the place of meta and of the data behind it.
                        // It counts as a metadata item, so with the EXIF item the total is 2.
                        f.beforeMeta = {heiftest::uuidBox(heiftest::C2PAUuid, {0, 0, 0, 0, 'm', 'a', 'n', 0, 9, 9})};
                        return f;
                    }(),
                    {2}, {.EXIF = true, .C2PA = true, .MetadataItems = 2}});
    rows.push_back({"XMP in a top-level uuid box", [] {
                        heiftest::File f = still();
                        f.afterMdat = {heiftest::uuidBox(heiftest::XMPUuid, kXMP)};
                        return f;
                    }(),
                    {2}, {.EXIF = true, .XMP = true, .MetadataItems = 2}});
    rows.push_back({"XMP in a uuid box inside meta", [] {
                        heiftest::File f = still();
                        f.inMeta = {heiftest::uuidBox(heiftest::XMPUuid, kXMP)};
                        return f;
                    }(),
                    {2}, {.EXIF = true, .XMP = true, .MetadataItems = 2}});
    rows.push_back({"image sequence with a moov box", [] {
                        heiftest::File f = still();
                        f.major = "msf1";
                        f.compatible = {"msf1", "hevc", "mif1"};
                        // A movie header (version 0) without dates: nothing in it goes.
                        heiftest::Bytes mvhd(100, 1);
                        // In version 0 the first 12 bytes are version and flags (4), creation time
                        // (4) and modification time (4). With both times at zero the movie header
                        // has nothing to clear, and its remaining bytes of 1 would reveal an
                        // unwanted change.
                        std::fill_n(mvhd.begin(), 12, 0);
                        f.afterMdat = {box("moov", box("mvhd", mvhd))};
                        return f;
                    }(),
                    {2}, {.EXIF = true, .MetadataItems = 1}});
    rows.push_back({"nothing to remove", [] {
                        heiftest::File f = still();
                        f.items.pop_back();
                        // The reference starts at the EXIF item that was just dropped, so it has
                        // to go too, or it would name an item that does not exist.
                        f.references.clear();
                        return f;
                    }(),
                    {}, {}});

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        heiftest::Built built = heiftest::build(row.file);
        CleanResult r = Clean(Context::Background(), built.bytes);
        ASSERT_FALSE(r.error) << r.error.message();
        EXPECT_EQ(r.report.Format, row.format);
        EXPECT_EQ(r.report.Removed, row.removed);
        EXPECT_FALSE(r.report.Kept);
        checkOutput(built, row, r.output);
        // With nothing to remove, the file must come back byte for byte; an equivalent but rebuilt
        // meta would fail here.
        if (row.removedItems.empty()) {
            EXPECT_EQ(r.output, built.bytes);
        }

        InfoResult after = InfoBytes(Context::Background(), r.output);
        ASSERT_FALSE(after.error) << after.error.message();
        EXPECT_FALSE(after.info.HasEXIF || after.info.HasXMP || after.info.HasC2PA);
        EXPECT_EQ(after.info.MetadataItems, 0);

        CleanResult second = Clean(Context::Background(), r.output);
        ASSERT_FALSE(second.error) << second.error.message();
        // The freed space and zeroed bytes of the first pass must be stable: a second cleaning
        // neither moves them nor reports them again.
        EXPECT_EQ(second.output, r.output);
        EXPECT_EQ(second.report.Removed, Removed{});
    }
}

// Covers two kinds of refusal: valid structures where removal could harm what is kept, reported as
// unsupported, and broken ones, reported as malformed.
TEST(HEIFClean, StructuresThatAreRefused) {
    // Edits the finished bytes, for damage that cannot be described through the fields of
    // heiftest::File.
    auto patched = [](heiftest::File f, auto edit) {
        heiftest::Bytes b = heiftest::build(f).bytes;
        edit(b);
        return b;
    };
    // Returns the start of the first box with this type: the match is on the type letters, and the
    // size field begins 4 bytes before them. The type has to occur in the file for the result to
    // be usable.
    auto findType = [](const heiftest::Bytes& b, std::string_view type) {
        return static_cast<std::size_t>(std::search(b.begin(), b.end(), type.begin(), type.end()) - b.begin()) - 4;
    };
    struct Refusal {
        const char* name;
        heiftest::Bytes input;
        const Error& kind;
        const char* message;
    };
    // The patched rows use offsets from the start of a box. In iinf, 4 bytes of size, 4 of type
    // and 4 of version and flags put the 16-bit count at 12 and 13, so +13 raises its low byte
    // from 2 to 3 while two entries remain. In meta, +1 makes the size at least 0x7F0000, far
    // beyond the file. In iloc, +3 takes 4 from the size and cuts the last entry. Its empty
    // message matches any text, so only the error kind is checked there.
    std::vector<Refusal> rows = {
        {"EXIF shares bytes with the image", heiftest::build([] {
             heiftest::File f = still();
             // Zeroing the EXIF item would also wipe the image, since both point at the same
             // bytes.
             f.items[1].sameAs = 1;
             return f;
         }()).bytes,
         ErrUnsupportedImage, "shares bytes with a kept item"},
        {"EXIF built from another item (method 2)", heiftest::build([] {
             heiftest::File f = still();
             f.items[1].method = 2;
             return f;
         }()).bytes,
         ErrUnsupportedImage, "stored inside another item"},
        {"EXIF as input of a derived image", heiftest::build([] {
             heiftest::File f = still();
             f.items.push_back({3, "grid", "", {0, 0, 0, 0, 0, 1}, 1, std::nullopt, 1});
             // The grid takes the EXIF item as its second input, so removing item 2 would leave
             // the derived image with a missing source.
             f.references.push_back({"dimg", 3, {1, 2}});
             return f;
         }()).bytes,
         ErrUnsupportedImage, "input of a derived image"},
        {"fragmented file", [] {
             heiftest::File f = still();
             f.afterMdat = {box("moof", {})};
             return heiftest::build(f).bytes;
         }(),
         ErrUnsupportedImage, "fragmented"},
        {"packed mif3 file", [] {
             heiftest::File f = still();
             f.major = "mif3";
             f.compatible = {"mif3", "avif"};
             return heiftest::build(f).bytes;
         }(),
         ErrUnsupportedImage, "mif3"},
        {"invalid iloc field size", [] {
             heiftest::File f = still();
             // The location box allows field sizes of 0, 4 and 8 only.
             f.offsetSize = 2;
             return heiftest::build(f).bytes;
         }(),
         ErrMalformedImage, "invalid item location field size"},
        {"item info count off by one", patched(still(), [&](heiftest::Bytes& b) { b[findType(b, "iinf") + 13] += 1; }),
         ErrMalformedImage, "item info count"},
        {"meta box larger than the file", patched(still(), [&](heiftest::Bytes& b) { b[findType(b, "meta") + 1] = 0x7F; }),
         ErrMalformedImage, "invalid box size"},
        {"iloc entry cut short", patched(still(), [&](heiftest::Bytes& b) { b[findType(b, "iloc") + 3] -= 4; }),
         ErrMalformedImage, ""},
        {"trailing bytes after the last box", [] {
             heiftest::Bytes b = heiftest::build(still()).bytes;
             // Three bytes cannot hold even the 8-byte header of another box, so they are not
             // skipped as harmless padding.
             b.insert(b.end(), {0, 0, 0});
             return b;
         }(),
         ErrMalformedImage, "truncated box header"},
    };
    for (const Refusal& row : rows) {
        SCOPED_TRACE(row.name);
        CleanResult r = Clean(Context::Background(), row.input);
        ASSERT_TRUE(r.error);
        EXPECT_TRUE(r.error.is(row.kind)) << r.error.message();
        EXPECT_NE(r.error.message().find(row.message), std::string::npos) << r.error.message();
        // A refusal hands back no partial result: the output is empty and the report is left at
        // its defaults.
        EXPECT_TRUE(r.output.empty());
        EXPECT_EQ(r.report, Report{});
    }
}

TEST(HEIFClean, ThoroughModeDropsWhatDoesNotDraw) {
    // The URN in this property is what separates the alpha plane, which affects drawing and stays,
    // from the depth map, which goes in thorough mode.
    auto auxC = [](std::string_view urn) {
        heiftest::Bytes p;
        heiftest::appendText(p, urn);
        return fullBox("auxC", 0, 0, p);
    };
    // The leading "prof" marks the colour box as holding an ICC profile; the bytes after it stand
    // for the profile.
    heiftest::Bytes icc = {'p', 'r', 'o', 'f', 1, 2, 3, 4};
    heiftest::File f;
    f.items = {image(1), image(2), image(3), image(4), exifItem(5), {6, "mime", "text/plain", {'h', 'i'}, 0, std::nullopt, 1}};
    // 2 = thumbnail, 3 = alpha, 4 = depth map
    f.references = {{"thmb", 2, {1}}, {"auxl", 3, {1}}, {"auxl", 4, {1}}, {"cdsc", 5, {1}}, {"cdsc", 6, {1}}};
    f.properties = {auxC("urn:mpeg:mpegB:cicp:systems:auxiliary:alpha"),
                    auxC("urn:mpeg:mpegB:cicp:systems:auxiliary:depth"), box("colr", icc),
                    fullBox("udes", 0, 0, {'e', 'n', 0, 't', 0, 0, 0})};
    // By position in f.properties, 1 is the alpha type, 2 the depth type, 3 the profile and 4 the
    // description. The primary image thus carries the profile and the description, item 3 is alpha
    // and item 4 is depth.
    f.associations = {{1, {3, 4}}, {3, {1}}, {4, {2}}};
    f.afterMdat = {box("mpvd", heiftest::Bytes(64, 5))};  // a motion-photo video
    heiftest::Built built = heiftest::build(f);

    struct Mode {
        CleanOptions options;
        std::vector<std::uint32_t> removed;
        std::vector<std::string> also;
        bool iccKept;
        std::int64_t count;
    };
    // Plain thorough mode removes items 2, 4, 5 and 6, the udes property, the mpvd box and the
    // colour profile: 4 + 1 + 1 + 1 = 7. Keeping the profile gives 6. KeepICC without Thorough
    // removes just the EXIF item, and the also list stays empty because EXIF goes by default
    // anyway.
    const std::vector<Mode> modes = {
        {{.KeepICC = true}, {5}, {}, true, 1},
        {{.Thorough = true},
         {2, 4, 5, 6},
         {"metadata item", "thumbnail", "auxiliary image", "private property", "vendor"},
         false,
         7},
        {{.KeepICC = true, .Thorough = true},
         {2, 4, 5, 6},
         {"metadata item", "thumbnail", "auxiliary image", "private property", "vendor"},
         true,
         6},
    };
    for (const Mode& m : modes) {
        SCOPED_TRACE(m.count);
        CleanResult r = Clean(Context::Background(), built.bytes, m.options);
        ASSERT_FALSE(r.error) << r.error.message();
        // checkOutput reads only removedItems from the row, so the other fields can be left empty.
        checkOutput(built, Row{"", f, m.removed, {}}, r.output);
        ASSERT_TRUE(r.report.Kept);
        EXPECT_EQ(r.report.Kept->AlsoRemoved, m.also);
        EXPECT_EQ(r.report.Kept->ICCKept, m.iccKept);
        EXPECT_EQ(r.report.Removed.ICCP, !m.iccKept);
        EXPECT_EQ(r.report.Removed.MetadataItems, m.count);
        CleanResult second = Clean(Context::Background(), r.output, m.options);
        ASSERT_FALSE(second.error) << second.error.message();
        EXPECT_EQ(second.output, r.output);
    }
}

// Thorough mode follows chains of items that only serve removed ones to
// their end, whatever order the items come in: a thumbnail described by a
// chain of metadata images (each describing the one before), and the inputs
// of a removed derived image.
TEST(HEIFClean, ThoroughModeFollowsChainsToTheirEnd) {
    constexpr std::uint32_t chain = 200;
    heiftest::File f;
    f.items = {image(1), image(2)};
    f.references = {{"thmb", 2, {1}}};
    // Items 3.. are listed last first, so the chain is met against its order.
    for (std::uint32_t id = chain + 2; id >= 3; --id) {
        f.items.push_back(image(id));
        f.references.push_back({"cdsc", id, {id - 1}});
    }
    // A removed derived thumbnail (grid) with two inputs no kept item uses,
    // and one input the primary also uses.
    const std::uint32_t grid = chain + 3, a = chain + 4, b = chain + 5;
    f.items.push_back(image(grid, "grid"));
    f.items.push_back(image(a));
    f.items.push_back(image(b));
    f.references.push_back({"thmb", grid, {1}});
    f.references.push_back({"dimg", grid, {a, b}});
    // This link to the primary is what saves b: it is an input of the removed grid like a, but it
    // also relates to a kept image.
    f.references.push_back({"cdsc", b, {1}});
    f.properties = {fullBox("ispe", 0, 0, {0, 0, 0, 4, 0, 0, 0, 4})};
    f.associations = {{1, {1}}};
    heiftest::Built built = heiftest::build(f);

    std::vector<std::uint32_t> removed;
    // The loop gives IDs 2 to 203, which is 202 items: the thumbnail, the chain of 200 and the
    // grid. Input a makes 203. Input b is left out, so checkOutput insists that its bytes are
    // unchanged.
    for (std::uint32_t id = 2; id <= grid; ++id) removed.push_back(id);
    removed.push_back(a);
    CleanResult r = Clean(Context::Background(), built.bytes, CleanOptions{.Thorough = true});
    ASSERT_FALSE(r.error) << r.error.message();
    checkOutput(built, Row{"", f, removed, {}}, r.output);
    EXPECT_EQ(r.report.Removed.MetadataItems, static_cast<std::int64_t>(removed.size()));
    CleanResult second = Clean(Context::Background(), r.output, CleanOptions{.Thorough = true});
    ASSERT_FALSE(second.error) << second.error.message();
    EXPECT_EQ(second.output, r.output);
}

// Samsung's top-level trailer (capture time in UTC, the network's country)
// goes by default, as the same trailer after a JPEG does, and is counted.
TEST(HEIFClean, SamsungTrailerGoesByDefault) {
    heiftest::File f = still();
    const std::string_view trailer = "MCC_Data466";
    f.afterMdat = {box("sefd", heiftest::Bytes(trailer.begin(), trailer.end()))};
    heiftest::Built built = heiftest::build(f);
    // The box is the last in the file, with an 8-byte header and 11 bytes of text, so it starts 19
    // bytes before the end. Adding another box after it would break this offset.
    const std::size_t at = built.bytes.size() - 8 - trailer.size();
    for (const CleanOptions& options : {CleanOptions{}, CleanOptions{.Thorough = true}}) {
        CleanResult r = Clean(Context::Background(), built.bytes, options);
        ASSERT_FALSE(r.error) << r.error.message();
        ASSERT_EQ(r.output.size(), built.bytes.size());
        EXPECT_EQ(std::string(r.output.begin() + static_cast<std::ptrdiff_t>(at + 4),
                              r.output.begin() + static_cast<std::ptrdiff_t>(at + 8)),
                  "free");
        // The contents must be zero right up to the end of the file, while the size field stays,
        // so the box still covers the same space.
        EXPECT_TRUE(std::all_of(r.output.begin() + static_cast<std::ptrdiff_t>(at + 8), r.output.end(),
                                [](std::uint8_t b) { return b == 0; }));
        // One for the EXIF item and one for the trailer box. Inspection of the input must arrive
        // at the same 2.
        EXPECT_EQ(r.report.Removed.MetadataItems, 2);
        EXPECT_FALSE(Clean(Context::Background(), r.output, options).error);
    }
    InfoResult info = InfoBytes(Context::Background(), built.bytes);
    ASSERT_FALSE(info.error);
    EXPECT_EQ(info.info.MetadataItems, 2);
}

// XMP in a `uuid` box inside meta goes by default, as it does at the top
// level: the box becomes a free box of the same size, zeroed, and counts as
// XMP and as a metadata item; inspection sees and decodes it.
TEST(HEIFClean, XMPBoxInsideMetaGoesByDefault) {
    heiftest::File f = still();
    // Dropping the EXIF item and its reference leaves the XMP box as the only metadata, so the
    // counts of 1 below can come from nothing else.
    f.items.pop_back();
    f.references.clear();
    const heiftest::Bytes xmpBox = heiftest::uuidBox(heiftest::XMPUuid, kXMP);
    f.inMeta = {xmpBox};
    const heiftest::Built built = heiftest::build(f);
    // Searching for the whole box, header included, gives its offset without repeating the
    // builder's layout rules here.
    const auto at = std::search(built.bytes.begin(), built.bytes.end(), xmpBox.begin(), xmpBox.end());
    ASSERT_NE(at, built.bytes.end());
    const std::size_t offset = static_cast<std::size_t>(at - built.bytes.begin());

    DetailedInfoResult info = InfoBytesDetailed(Context::Background(), built.bytes);
    ASSERT_FALSE(info.error) << info.error.message();
    EXPECT_TRUE(info.info.HasXMP);
    EXPECT_EQ(info.info.MetadataItems, 1);
    ASSERT_TRUE(info.info.XMPData);
    EXPECT_EQ(info.info.XMPData->RawXML, std::string(kXMP.begin(), kXMP.end()));

    for (const CleanOptions& options : {CleanOptions{}, CleanOptions{.Thorough = true}}) {
        CleanResult r = Clean(Context::Background(), built.bytes, options);
        ASSERT_FALSE(r.error) << r.error.message();
        EXPECT_TRUE(r.report.Removed.XMP);
        EXPECT_EQ(r.report.Removed.MetadataItems, 1);
        // The expected file is the input with one box changed. Bytes 0 to 3 of the box keep its
        // size, 4 to 7 become "free", and from 8 on all is zero, including the 16-byte identifier.
        // Comparing the entire output also proves that the rest of meta was left alone.
        heiftest::Bytes expected = built.bytes;
        std::copy_n(std::string_view("free").begin(), 4, expected.begin() + static_cast<std::ptrdiff_t>(offset + 4));
        std::fill(expected.begin() + static_cast<std::ptrdiff_t>(offset + 8),
                  expected.begin() + static_cast<std::ptrdiff_t>(offset + xmpBox.size()), 0);
        EXPECT_EQ(r.output, expected);
        InfoResult after = InfoBytes(Context::Background(), r.output);
        ASSERT_FALSE(after.error) << after.error.message();
        EXPECT_FALSE(after.info.HasXMP);
        EXPECT_EQ(after.info.MetadataItems, 0);
    }
}

// Thorough cleaning empties the names of the items it keeps: the fields
// after the name move up and zeros fill the end, so each entry keeps its
// size and every offset stays. The default cleaning leaves names alone.
TEST(HEIFClean, ThoroughModeEmptiesItemNames) {
    struct Case {
        const char* name;
        int infeVersion;
        std::vector<heiftest::Item> items;
        std::vector<std::uint32_t> kept;  // the items whose entries stay, nameless
        std::vector<std::string> also;
    };
    auto named = [](heiftest::Item item, std::string name) {
        item.name = std::move(name);
        return item;
    };
    // In the version 1 case the item type is empty, and the content type alone says which item is
    // XMP and which is the image. If blanking the name also lost that field, the second cleaning
    // would no longer read the entry correctly.
    const std::vector<Case> cases = {
        {"infe v2", 2, {named(image(1), "Holiday in Oslo"), named(exifItem(2), "Exif of Oslo"), image(3)}, {1, 3},
         {"item name"}},
        {"infe v3", 3, {named(image(1), "Holiday in Oslo"), named(image(3), "x")}, {1, 3}, {"item name"}},
        // Versions 0 and 1 put the content type after the name; it must stay readable.
        {"infe v1, content types after the names", 1,
         {named({1, "", "image/heic", kPixels, 0, std::nullopt, 1}, "Holiday in Oslo"),
          named({2, "", "application/rdf+xml", kXMP, 0, std::nullopt, 1}, "XMP of Oslo")},
         {1}, {"item name"}},
        {"no names: nothing to blank", 2, {image(1), exifItem(2)}, {1}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        heiftest::File f;
        f.infeVersion = c.infeVersion;
        f.items = c.items;
        const heiftest::Built built = heiftest::build(f);

        CleanResult plain = Clean(Context::Background(), built.bytes);
        ASSERT_FALSE(plain.error) << plain.error.message();
        // Only kept items are checked here. The name of a removed item disappears along with its
        // entry, even in default cleaning.
        for (const heiftest::Item& item : c.items)
            if (!item.name.empty() && std::count(c.kept.begin(), c.kept.end(), item.id) > 0) {
                EXPECT_NE(std::search(plain.output.begin(), plain.output.end(), item.name.begin(), item.name.end()),
                          plain.output.end());
            }

        CleanResult r = Clean(Context::Background(), built.bytes, CleanOptions{.Thorough = true});
        ASSERT_FALSE(r.error) << r.error.message();
        // The items that are not kept form the removed list, so each case needs to state only one
        // of the two.
        std::vector<std::uint32_t> removed;
        for (const heiftest::Item& item : c.items)
            if (std::count(c.kept.begin(), c.kept.end(), item.id) == 0) removed.push_back(item.id);
        checkOutput(built, Row{"", f, removed, {}}, r.output);
        ASSERT_TRUE(r.report.Kept);
        EXPECT_EQ(r.report.Kept->AlsoRemoved, c.also);
        EXPECT_EQ(r.report.Removed.MetadataItems, static_cast<std::int64_t>(removed.size()));
        for (const heiftest::Item& item : c.items) {
            if (!item.name.empty()) {
                // Applies to kept and removed items alike: in thorough mode no name may survive
                // anywhere in the file, not even as leftover bytes in the freed space.
                EXPECT_EQ(std::search(r.output.begin(), r.output.end(), item.name.begin(), item.name.end()),
                          r.output.end())
                    << item.name;
            }
            if (std::count(c.kept.begin(), c.kept.end(), item.id) == 0) continue;
            // The entry as it would be written without a name, then zeros
            // for the name's bytes, its size counting them.
            heiftest::Item nameless = item;
            nameless.name.clear();
            heiftest::Bytes entry = heiftest::detail::infe(f, nameless);
            // "Holiday in Oslo" has 15 characters, so the nameless entry gets 15 zeros at its end
            // and is again as long as the entry with the name.
            entry.insert(entry.end(), item.name.size(), 0);
            // Writes the new total into the low byte of the big-endian size, which is enough while
            // the entry is shorter than 256 bytes. A much longer name in the cases would need the
            // higher bytes as well.
            entry[3] = static_cast<std::uint8_t>(entry.size());
            EXPECT_NE(std::search(r.output.begin(), r.output.end(), entry.begin(), entry.end()), r.output.end())
                << "entry of item " << item.id;
        }
        CleanResult second = Clean(Context::Background(), r.output, CleanOptions{.Thorough = true});
        ASSERT_FALSE(second.error) << second.error.message();
        EXPECT_EQ(second.output, r.output);
        EXPECT_EQ(second.report.Removed, Removed{});
        // Names that are already empty must not be reported again, or the second pass would claim
        // a change it did not make.
        EXPECT_TRUE(second.report.Kept->AlsoRemoved.empty());
    }
}

TEST(HEIFClean, InspectionDecodesTheEXIFAndXMPItems) {
    heiftest::File f = still();
    f.items.push_back(xmpItem(3));
    // The new reference makes the XMP item describe the image, the same way the EXIF item does.
    f.references.push_back({"cdsc", 3, {1}});
    // A writer that got the TIFF header offset wrong is read by the header's magic.
    f.items[1].data[3] = 0x20;
    heiftest::Built built = heiftest::build(f);
    DetailedInfoResult r = InfoBytesDetailed(Context::Background(), built.bytes);
    ASSERT_FALSE(r.error) << r.error.message();
    EXPECT_EQ(r.info.Format, "heif");
    EXPECT_TRUE(r.info.HasEXIF);
    EXPECT_TRUE(r.info.HasXMP);
    EXPECT_EQ(r.info.MetadataItems, 2);
    ASSERT_TRUE(r.info.EXIFData);
    // Guards the index in the next check, which would read past the end of an empty list.
    ASSERT_EQ(r.info.EXIFData->IFDs.size(), 1u);
    // Text values are presented inside quotation marks, so the quotes belong to the expected
    // string.
    EXPECT_EQ(r.info.EXIFData->IFDs[0].Entries[0].Value, "\"GPSCam\"");
    ASSERT_TRUE(r.info.XMPData);
    EXPECT_EQ(r.info.XMPData->RawXML, std::string(kXMP.begin(), kXMP.end()));

    InfoResult quick = InfoBytes(Context::Background(), built.bytes);
    ASSERT_FALSE(quick.error);
    // The detailed result extends Info, and the cast limits the comparison to the shared part.
    // Both ways of inspecting must agree on every field there.
    EXPECT_EQ(quick.info, static_cast<const Info&>(r.info));
}

TEST(HEIFClean, RecognitionByBrand) {
    struct Case {
        std::string_view major;
        std::vector<std::string_view> compatible;
        BMFFFamily family;
    };
    // A specific major brand decides by itself, as with "heic" and "avis". The general "mif1" and
    // "msf1" are settled by the compatible list, where "avif" gives AVIF and "heic" or "hevc"
    // gives HEIF. "mif3" takes precedence over a compatible "avif" and gives Packed, the family
    // that cleaning refuses. Video brands, and a file with no compatible brands to help, give
    // None.
    const std::vector<Case> cases = {
        {"heic", {"mif1"}, BMFFFamily::HEIF},         {"mif1", {"heic"}, BMFFFamily::HEIF},
        {"mif1", {"miaf", "avif"}, BMFFFamily::AVIF}, {"avis", {"msf1"}, BMFFFamily::AVIF},
        {"msf1", {"hevc"}, BMFFFamily::HEIF},         {"mif3", {"avif"}, BMFFFamily::Packed},
        {"isom", {"iso2", "mp41"}, BMFFFamily::None}, {"qt  ", {}, BMFFFamily::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.major));
        // The input is nothing but the brand box, so recognition may not depend on a meta box or
        // on image data being present.
        heiftest::Bytes b = heiftest::ftyp(c.major, c.compatible);
        EXPECT_EQ(bmffFamily(b), c.family);
    }
}

}  // namespace
}  // namespace quorlix
