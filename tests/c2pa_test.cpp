// The C2PA reader: the manifest test, the JUMBF box grammar it survives, and
// how it finds the JUMBF data in JPEG APP11 packets and PNG caBX chunks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "engine/internal.hpp"
#include "jpeg_builder.hpp"
#include "jumbf_builder.hpp"
#include "test_files.hpp"

namespace quorlix {
namespace {

using jumbf::Bytes;
using jumbf::concat;

// A PNG chunk; the reader never checks CRCs, so a zero one will do.
Bytes pngChunk(std::string_view type, const Bytes& data) {
    Bytes out;
    // The length field counts the data alone, so a chunk takes 12 bytes more than its data:
    // length, type and CRC at 4 bytes each.
    jumbf::putBE32(out, static_cast<std::uint32_t>(data.size()));
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), data.begin(), data.end());
    jumbf::putBE32(out, 0);
    return out;
}

Bytes png(const std::vector<Bytes>& chunks) {
    // The signature and the zeroed IHDR take 8 + 25 = 33 bytes, so the first chunk passed in
    // starts at offset 33. The size sum in EveryTruncationIsSafe relies on this.
    Bytes out{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    jumbf::append(out, pngChunk("IHDR", Bytes(13, 0)));
    for (const Bytes& c : chunks) jumbf::append(out, c);
    return out;
}

// A PNG that carries `store` in one caBX chunk ahead of the image data.
Bytes pngWithStore(const Bytes& store) {
    return png({pngChunk("caBX", store), pngChunk("IDAT", Bytes(4, 0)), pngChunk("IEND", {})});
}

// The background context is never canceled, so a false here comes from the bytes of the file
// alone.
bool pngFound(const Bytes& file) { return readC2PA(Context::Background(), "png", file).ManifestFound; }
bool jpegFound(const Bytes& file) { return readC2PA(Context::Background(), "jpeg", file).ManifestFound; }

// APP11 segments for each packet of `box`.
std::vector<Bytes> app11(const Bytes& box, std::uint16_t en = 1, std::size_t piece = 65000) {
    // One segment per packet, in packet order. Tests pass a small piece to force a split; the
    // default keeps each packet within a JPEG segment's 65535-byte limit.
    std::vector<Bytes> segments;
    for (const Bytes& p : jumbf::packets(box, en, piece)) segments.push_back(jpeg::segment(jpeg::APP11, p));
    return segments;
}

// ---- the manifest test --------------------------------------------------------

struct StoreCase {
    // Printed when an expectation fails, as it is the only thing that tells which row of the table
    // broke.
    const char* name;
    Bytes store;
    bool found;
};

TEST(C2PAManifestTest, LabelsAndContentTypes) {
    using namespace jumbf;
    // Wraps the boxes in one manifest inside a store, so the rows built with it differ only in
    // what the manifest holds.
    auto storeOf = [](const std::vector<Bytes>& boxes) { return manifestStore({superbox("c2ma", "urn:c2pa:1", boxes)}); };
    // One claim, signature or actions assertion is enough. Its label must end in the known name,
    // with or without a version suffix: "urn:x/c2pa.claim" and "c2pa.claim.v17" count,
    // "c2pa.claimant" does not. The box must also hold a cbor box, though the CBOR need not
    // decode, and the outermost box must be a superbox of the manifest store type.
    const StoreCase cases[] = {
        {"typical manifest", manifestStore(), true},
        {"claim v1", storeOf({claim("c2pa.claim")}), true},
        {"claim v2", storeOf({claim("c2pa.claim.v2")}), true},
        {"claim with a later version", storeOf({claim("c2pa.claim.v17")}), true},
        {"signature alone", storeOf({signature()}), true},
        {"actions v1 assertion", storeOf({assertionStore({cborAssertion("c2pa.actions")})}), true},
        {"actions v2 assertion", storeOf({assertionStore({cborAssertion("c2pa.actions.v2")})}), true},
        {"label ending in the name", storeOf({claim("urn:x/c2pa.claim")}), true},
        {"ingredient manifest holds the claim", manifestStore({superbox("c2ma", "a"), manifest("b")}), true},
        {"CBOR that does not decode still counts", storeOf({superbox("c2cl", "c2pa.claim", {cborBox({0xFF, 0xFF})})}),
         true},
        {"other assertions only", storeOf({assertionStore({cborAssertion("c2pa.hash.data")})}), false},
        {"name followed by more text", storeOf({claim("c2pa.claimant"), signature("c2pa.signatures")}), false},
        {"actions without CBOR content", storeOf({superbox("json", "c2pa.actions", {box("json", bytes("{}"))})}),
         false},
        {"claim without its cbor box", storeOf({superbox("c2cl", "c2pa.claim", {box("json", bytes("{}"))})}), false},
        {"claim without a label", storeOf({box("jumb", concat({description("c2cl", "", Requestable), cborBox()}))}),
         false},
        {"empty store", manifestStore({}), false},
        {"outermost box not a manifest store", superbox("c2ma", "c2pa", {claim(), signature()}), false},
        {"store label but JSON content type", superbox("json", "c2pa", {manifest()}), false},
        {"not a superbox", box("cbor", manifestStore()), false},
    };
    for (const StoreCase& c : cases) EXPECT_EQ(pngFound(pngWithStore(c.store)), c.found) << c.name;
}

TEST(C2PAManifestTest, BoxLengthForms) {
    using namespace jumbf;
    // A length of 0 means that the box runs to the end of whatever encloses it, so it can only be
    // the last child. The signature ahead of it has the label "x", which does not count, so the
    // row passes only if the open-ended claim is read.
    Bytes claimToEnd = superbox("c2ma", "m", {signature("x"), boxToEnd("jumb", concat({description("c2cl", "c2pa.claim"), cborBox()}))});
    // An XLBox header is 16 bytes instead of 8, with a 64-bit length after the type. In the last
    // row the 36 bytes are a 4-byte ID and a 32-byte hash; the reader has to get past them and the
    // private box to reach the cbor box.
    const StoreCase cases[] = {
        {"XLBox store", boxXL("jumb", concat({description("c2pa", "c2pa"), manifest()})), true},
        {"XLBox cbor box", manifestStore({superbox("c2cs", "c2pa.signature", {boxXL("cbor", {0xA0})})}), true},
        {"LBox 0 store", boxToEnd("jumb", concat({description("c2pa", "c2pa"), manifest()})), true},
        {"LBox 0 for the last child", manifestStore({claimToEnd}), true},
        {"description with ID, hash and private box",
         manifestStore({superbox("c2ma", "m",
                                 {box("jumb", concat({description("c2cl", "c2pa.claim",
                                                                  Requestable | HasLabel | HasID | HasHash | HasPrivate,
                                                                  concat({Bytes(4 + 32, 7), box("priv", {})})),
                                                      cborBox()}))})}),
         true},
    };
    for (const StoreCase& c : cases) EXPECT_EQ(pngFound(pngWithStore(c.store)), c.found) << c.name;
}

// Overwrites 4 bytes big-endian at `off`.
Bytes patched(Bytes data, std::size_t off, std::uint32_t value) {
    // Shifts of 24, 16, 8 and 0 put the high byte first, so the value 7 is written as 0, 0, 0, 7.
    // The data is taken by value, which leaves the caller's store intact for the next row. The
    // caller must make sure that off + 4 lies within the data.
    for (int i = 0; i < 4; ++i) data[off + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
    return data;
}

TEST(C2PAManifestTest, DamagedStoresHoldNoManifest) {
    using namespace jumbf;
    const Bytes store = manifestStore();
    // The 8 bytes are the store's own header, so this is the offset of the first manifest's length
    // field, which two of the rows overwrite.
    const std::size_t manifestAt = description("c2pa", "c2pa").size() + 8;  // first child after the jumd
    // The length field keeps its old value and now claims one byte more than there is.
    Bytes truncated(store.begin(), store.end() - 1);
    Bytes xlTooSmall = boxXL("jumb", concat({description("c2pa", "c2pa"), manifest()}));
    // Writes the high and low halves of the 64-bit length, making it 8, less than the 16 bytes of
    // the header itself.
    xlTooSmall = patched(patched(xlTooSmall, 8, 0), 12, 8);
    // The length becomes 0x7FFFFFFFFFFFFFFF, the largest signed 64-bit value, so a reader that
    // adds it to an offset before comparing could overflow.
    Bytes xlHuge = patched(patched(xlTooSmall, 8, 0x7FFFFFFF), 12, 0xFFFFFFFF);
    // The flag promises a label, but the description box ends right after the text, without the
    // NUL that should close it.
    Bytes labelWithoutNul = box("jumb", concat({box("jumd", concat({contentType("c2pa"), {HasLabel}, bytes("c2pa")})),
                                                manifest()}));
    // Apart from the last row, the damage lies in the store or its first child and hides the
    // manifest. In the last row a stray box with length 3 follows a complete store, and what was
    // already found still counts.
    const StoreCase cases[] = {
        {"store one byte short", truncated, false},
        {"store LBox below 8", patched(store, 0, 7), false},
        {"child LBox below 8", patched(store, manifestAt, 4), false},
        {"child runs past its parent", patched(store, manifestAt, static_cast<std::uint32_t>(store.size())), false},
        {"XLBox below 16", xlTooSmall, false},
        {"XLBox past the data", xlHuge, false},
        {"first child not a description", box("jumb", concat({cborBox(), manifest()})), false},
        {"description too short for its UUID", box("jumb", concat({box("jumd", Bytes(16, 0)), manifest()})), false},
        {"label without its terminator", labelWithoutNul, false},
        {"damaged data after a whole store", concat({Bytes(store.begin(), store.end()), {0, 0, 0, 3}}), true},
    };
    for (const StoreCase& c : cases) EXPECT_EQ(pngFound(pngWithStore(c.store)), c.found) << c.name;
}

TEST(C2PAManifestTest, NestingDepthIsBounded) {
    // `levels` superboxes around a claim, written front to back so that deep
    // trees cost no more than their size to build.
    auto nested = [](std::size_t levels) {
        const Bytes desc = jumbf::description("c2ma", "m");
        const Bytes claim = jumbf::claim();
        // What each level adds to the tree: an 8-byte box header and the description.
        const std::size_t level = 8 + desc.size();
        Bytes tree;
        tree.reserve(levels * level + claim.size());
        // Counts down because the outermost box comes first and its length covers everything
        // inside. With two levels the lengths are 2 * level + claim and then level + claim.
        for (std::size_t i = levels; i > 0; --i) {
            jumbf::putBE32(tree, static_cast<std::uint32_t>(i * level + claim.size()));
            jumbf::append(tree, jumbf::bytes("jumb"));
            jumbf::append(tree, desc);
        }
        jumbf::append(tree, claim);
        return jumbf::manifestStore({tree});
    };
    EXPECT_TRUE(pngFound(pngWithStore(nested(20))));
    // The same builder with the same claim at the bottom, so depth alone makes the difference. The
    // test fixes the bound only to somewhere between these two depths.
    EXPECT_FALSE(pngFound(pngWithStore(nested(200))));
    // Deep enough to exhaust the stack if the walk recursed without a bound.
    EXPECT_FALSE(pngFound(pngWithStore(nested(100000))));
}

// ---- JPEG APP11 packets -------------------------------------------------------

struct FileCase {
    // The same layout as StoreCase, but the bytes are a whole JPEG or PNG file, passed to the
    // reader without wrapping.
    const char* name;
    Bytes file;
    bool found;
};

TEST(C2PAReaderJPEG, FindsStoreInAPP11Packets) {
    using jpeg::file;
    const Bytes store = jumbf::manifestStore();
    const std::vector<Bytes> split = app11(store, 7, 100);  // several packets
    // The rows below swap packets 0 and 2 and drop packet 1. The assertion ends the test before
    // those indexes could miss, and makes sure that packets remain on both sides of the gap.
    ASSERT_GT(split.size(), 3u);
    const Bytes xlStore = jumbf::boxXL("jumb", concat({jumbf::description("c2pa", "c2pa"), jumbf::manifest()}));
    const Bytes other = jumbf::superbox("json", "jpxt", {jumbf::box("json", jumbf::bytes("{}"))});
    std::vector<Bytes> interleaved;
    const std::vector<Bytes> otherPackets = app11(other, 2, 10);
    // Runs to the longer of the two lists, so the packets left over from one box follow once the
    // other has run out. The boxes were built with different second arguments, 7 and 2, and the
    // reader must not mix their data.
    for (std::size_t i = 0; i < std::max(split.size(), otherPackets.size()); ++i) {
        if (i < otherPackets.size()) interleaved.push_back(otherPackets[i]);
        if (i < split.size()) interleaved.push_back(split[i]);
    }
    std::vector<Bytes> shuffled = split;
    // The first packet in the file is no longer the start of the box, so joining packets in file
    // order would give a broken store.
    std::swap(shuffled[0], shuffled[2]);
    std::vector<Bytes> gap = split;
    gap.erase(gap.begin() + 1);
    // The first two payload bytes must be "JP"; this packet starts with "XP" and is otherwise
    // intact.
    Bytes notJP = jumbf::packets(store)[0];
    notJP[0] = 'X';

    // The reader stops at the first SOS, at EOI and at bytes that are not a marker, so a store
    // behind any of these is not found. One that was complete before the stop still counts, as the
    // two "ahead of" rows show.
    const FileCase cases[] = {
        {"one packet", file(app11(store)), true},
        {"split over several packets", file(split), true},
        {"packets out of order", file(shuffled), true},
        {"XLBox header repeated in every packet", file(app11(xlStore, 1, 100)), true},
        {"after other segments, fill bytes and standalone markers",
         file({jpeg::segment(jpeg::APP0, jpeg::jfifPayload()), jpeg::marker(jpeg::TEM), jpeg::marker(jpeg::RST0 + 3),
               jpeg::withFill(3, app11(store)[0])}),
         true},
        {"beside another instance", file({concat(app11(other, 1)), concat(app11(store, 2))}), true},
        {"interleaved with another instance", file(interleaved), true},
        {"a packet missing", file(gap), false},
        {"non-C2PA JUMBF only", file(app11(other)), false},
        {"common identifier not JP", file({jpeg::segment(jpeg::APP11, notJP)}), false},
        {"after the first SOS", concat({jpeg::soi(), jpeg::sos(), concat(app11(store)), jpeg::eoi()}), false},
        {"after an EOI", concat({jpeg::soi(), jpeg::eoi(), concat(app11(store))}), false},
        {"behind a broken marker", concat({jpeg::soi(), {0x00}, concat(app11(store))}), false},
        {"ahead of a broken marker", concat({jpeg::soi(), concat(app11(store)), {0x00, 0x01}}), true},
        {"ahead of a segment running past the end", concat({jpeg::soi(), concat(split), jpeg::segmentHeader(jpeg::COM, 500)}),
         true},
    };
    for (const FileCase& c : cases) EXPECT_EQ(jpegFound(c.file), c.found) << c.name;
}

TEST(C2PAReaderJPEG, ReadsNoFurtherThanTheLimit) {
    const Bytes store = jumbf::manifestStore();
    // Takes only the first packet, so the store has to fit in a single one.
    const Bytes segment = jpeg::segment(jpeg::APP11, jumbf::packets(store)[0]);
    // APP15 padding so that the APP11 segment ends `past` bytes beyond the limit.
    auto fileEndingAt = [&](std::size_t past) {
        Bytes out = jpeg::soi();
        // The bytes left for padding once the SOI and the APP11 segment are taken off, so that the
        // APP11 segment ends at exactly C2PAReadLimit + past.
        std::size_t fill = C2PAReadLimit + past - out.size() - segment.size();
        while (fill > 0) {
            // The largest possible segment: a 2-byte marker plus a length of 65535, which includes
            // the length field.
            std::size_t n = std::min<std::size_t>(fill, 65537);
            // A segment needs at least 4 bytes. With 65539 left, a full segment would leave 2,
            // which nothing can fill; taking 65533 instead leaves 6.
            if (fill - n != 0 && fill - n < 4) n -= 4;  // leave room for one more segment
            // Marker and length take 4 bytes, so a payload of n - 4 makes the segment n bytes
            // long.
            jumbf::append(out, jpeg::segment(0xEF, Bytes(n - 4, 0)));
            fill -= n;
        }
        jumbf::append(out, segment);
        jumbf::append(out, jpeg::eoi());
        return out;
    };
    Bytes atLimit = fileEndingAt(0);
    // The two extra bytes are the EOI: the file itself passes the limit while the store ends right
    // on it.
    ASSERT_EQ(atLimit.size(), C2PAReadLimit + 2);
    EXPECT_TRUE(jpegFound(atLimit));
    // One byte of the APP11 segment now lies beyond the limit, and that is enough to lose the
    // store.
    EXPECT_FALSE(jpegFound(fileEndingAt(1)));
}

// ---- PNG caBX chunks ------------------------------------------------------------

TEST(C2PAReaderPNG, FindsStoreInCaBXChunksBeforeImageData) {
    const Bytes store = jumbf::manifestStore();
    const Bytes idat = pngChunk("IDAT", Bytes(4, 0));
    const Bytes iend = pngChunk("IEND", {});
    const Bytes other = jumbf::superbox("json", "other", {jumbf::box("json", jumbf::bytes("{}"))});
    // The cut ignores box boundaries, so neither half can be read as a store by itself; the reader
    // has to join the caBX data first, even with an sRGB chunk in between.
    const std::size_t half = store.size() / 2;
    const Bytes firstHalf(store.begin(), store.begin() + static_cast<std::ptrdiff_t>(half));
    const Bytes secondHalf(store.begin() + static_cast<std::ptrdiff_t>(half), store.end());
    // The search ends at IDAT or IEND, but a file with neither is still read. Chunk names are
    // case-sensitive. The tEXt header without data claims 0x1000 = 4096 bytes, so the reader
    // cannot step over it to the caBX behind.
    const FileCase cases[] = {
        {"before IDAT", png({pngChunk("caBX", store), idat, iend}), true},
        {"behind other ancillary chunks", png({pngChunk("tEXt", jumbf::bytes("a\0b")), pngChunk("caBX", store), idat, iend}),
         true},
        {"split over two caBX chunks", png({pngChunk("caBX", firstHalf), pngChunk("sRGB", {0}), pngChunk("caBX", secondHalf), idat}),
         true},
        {"after a caBX without a manifest", png({pngChunk("caBX", other), pngChunk("caBX", store), idat}), true},
        {"without IDAT or IEND", png({pngChunk("caBX", store)}), true},
        {"after IDAT", png({idat, pngChunk("caBX", store), iend}), false},
        {"after IEND", png({iend, pngChunk("caBX", store)}), false},
        {"behind a chunk running past the data", png({{0, 0, 0x10, 0, 't', 'E', 'X', 't'}, pngChunk("caBX", store)}), false},
        {"in a chunk named cabx", png({pngChunk("cabx", store), idat}), false},
        {"caBX without a manifest", png({pngChunk("caBX", other), idat}), false},
        {"caBX running past the data", [&] {
             Bytes f = png({pngChunk("caBX", store)});
             // Cuts off only the last CRC byte. The store is all there, but a chunk counts only
             // when it is complete.
             f.resize(f.size() - 1);
             return f;
         }(),
         false},
    };
    for (const FileCase& c : cases) EXPECT_EQ(pngFound(c.file), c.found) << c.name;
}

// ---- never fails ----------------------------------------------------------------------

TEST(C2PAReader, EndedContextUnknownFormatAndEmptyInputFindNothing) {
    const Bytes jpegFile = jpeg::file(app11(jumbf::manifestStore()));
    const Bytes pngFile = pngWithStore(jumbf::manifestStore());
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    // Must come before the calls below: they have to meet an ended context and report nothing
    // found.
    cancel();
    EXPECT_FALSE(readC2PA(ctx, "jpeg", jpegFile).ManifestFound);
    EXPECT_FALSE(readC2PA(ctx, "png", pngFile).ManifestFound);
    EXPECT_FALSE(c2paPNGPresent(ctx, pngFile));
    // The same file with a live context, which shows that the false above came from the
    // cancellation and not from the data.
    EXPECT_TRUE(c2paPNGPresent(Context::Background(), pngFile));

    // The file does hold a manifest, so these are false because of the format name: one is
    // unknown, the other is in the wrong case.
    EXPECT_FALSE(readC2PA(Context::Background(), "webp", pngFile).ManifestFound);
    EXPECT_FALSE(readC2PA(Context::Background(), "PNG", pngFile).ManifestFound);
    for (const char* format : {"jpeg", "png"}) {
        EXPECT_FALSE(readC2PA(Context::Background(), format, {}).ManifestFound) << format;
        EXPECT_FALSE(readC2PA(Context::Background(), format, Bytes{0xFF}).ManifestFound) << format;
    }
}

// Every prefix of a file with a split manifest: no read outside the input
// (the sanitizers watch), and the store counts once its last byte is in.
TEST(C2PAReader, EveryTruncationIsSafe) {
    const Bytes store = jumbf::manifestStore();
    // Pieces of 90 bytes spread the store over several packets, so the cuts also fall between
    // packets and inside their headers.
    const Bytes segments = concat(app11(store, 1, 90));
    const Bytes jpegFile = jpeg::file({segments});
    const Bytes pngFile = pngWithStore(store);
    // The 2 bytes are the SOI. The closing EOI is not needed for the store to count.
    const std::size_t jpegComplete = 2 + segments.size();
    // IHDR is 13 + 12 = 25 bytes and the caBX chunk adds 12 to the store, CRC included. IDAT and
    // IEND do not have to be there.
    const std::size_t pngComplete = 8 + 25 + 12 + store.size();  // signature, IHDR, caBX
    for (std::size_t n = 0; n <= jpegFile.size(); ++n) {
        // Each prefix is copied into a vector of its own, so a read past n leaves that vector's
        // data instead of landing on the rest of the file, where it would go unnoticed.
        bool found = jpegFound(Bytes(jpegFile.begin(), jpegFile.begin() + static_cast<std::ptrdiff_t>(n)));
        EXPECT_EQ(found, n >= jpegComplete) << n;
    }
    for (std::size_t n = 0; n <= pngFile.size(); ++n) {
        bool found = pngFound(Bytes(pngFile.begin(), pngFile.begin() + static_cast<std::ptrdiff_t>(n)));
        EXPECT_EQ(found, n >= pngComplete) << n;
    }
}

// ---- real files -------------------------------------------------------------------------

// The corpus README names the files that carry C2PA data (exiftool's
// "JUMBF/C2PA" group).
TEST(C2PAReaderCorpus, DetectsExactlyTheC2PAFiles) {
    int checked = 0;
    for (const char* format : {"jpeg", "png"}) {
        for (const testfs::CorpusRow& row : testfs::corpusRows(format)) {
            const Bytes data = testfs::readFile(testfs::corpusDir() / row.name);
            // Compares both ways, so a manifest reported in a file not listed with one fails just
            // like a missed one.
            EXPECT_EQ(readC2PA(Context::Background(), format, data).ManifestFound, row.mentions("JUMBF/C2PA"))
                << row.name;
            ++checked;
        }
    }
    // An empty corpus runs no expectation at all; skipping keeps that from being reported as a
    // pass.
    if (checked == 0) GTEST_SKIP() << "no JPEG or PNG files in the corpus";
}

}  // namespace
}  // namespace quorlix
