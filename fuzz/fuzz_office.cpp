// Cleans and inspects arbitrary bytes as an office document. The first byte
// picks how the rest is taken: as a whole file (the ZIP reader's directory,
// header and bounds checks), or as the one XML part of a stored package the
// target builds around it — a Word document, a workbook's comments, the
// properties of either, or an OpenDocument text — so that the fuzzer also
// spends its time in the XML edits. A cleaning that succeeds cleans again
// unchanged with nothing removed, with and without the thorough mode.
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "quorlix/findings.hpp"
#include "quorlix/quorlix.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Low byte first, as ZIP stores its numbers. The casts drop everything above bit 15, so a larger
// value wraps instead of failing.
void put16(Bytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
// The low half goes out first, so 0x04034b50 becomes the bytes 50 4B 03 04, the "PK" mark of a
// local header.
void put32(Bytes& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// Both members are views that own nothing: the name and bytes must stay alive until storedZip
// returns.
struct Part {
    std::string_view name;
    quorlix::ByteView data;
};

// A stored ZIP archive of `parts`, in order.
Bytes storedZip(const std::vector<Part>& parts) {
    // `out` takes each local header and its data while `cd` gathers the matching central entries,
    // which can only follow the last part.
    Bytes out, cd;
    for (const Part& p : parts) {
        const std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, p.data.data(), static_cast<uInt>(p.data.size())));
        // Taken before the header is appended, since the central entry must point at the header's
        // first byte. With "mimetype" first, the second part's offset is 30 + 8 + 39 = 77.
        const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
        // One pass writes both headers from the same values, so they cannot disagree; the central
        // one has extra fields before, after and at the end of the shared run.
        for (Bytes* h : {&out, &cd}) {
            const bool central = h == &cd;
            put32(*h, central ? 0x02014b50 : 0x04034b50);
            if (central) put16(*h, 20);
            put16(*h, 10);
            put16(*h, 0);
            // Method 0 means stored, which is why the compressed and uncompressed sizes below are
            // the same number.
            put16(*h, 0);
            put32(*h, 0);
            put32(*h, crc);
            put32(*h, static_cast<std::uint32_t>(p.data.size()));
            put32(*h, static_cast<std::uint32_t>(p.data.size()));
            put16(*h, static_cast<std::uint32_t>(p.name.size()));
            put16(*h, 0);
            if (central) {
                put16(*h, 0);  // comment
                put16(*h, 0);  // disk
                put16(*h, 0);  // internal attributes
                put32(*h, 0);  // external attributes
                put32(*h, offset);
            }
            h->insert(h->end(), p.name.begin(), p.name.end());
        }
        out.insert(out.end(), p.data.begin(), p.data.end());
    }
    // Must be read before `cd` is appended, because the end record needs the position where the
    // directory starts.
    const std::uint32_t cdOffset = static_cast<std::uint32_t>(out.size());
    out.insert(out.end(), cd.begin(), cd.end());
    put32(out, 0x06054b50);
    // Four zero bytes fill two 16-bit fields, this disk's number and the directory's disk.
    put32(out, 0);
    put16(out, static_cast<std::uint32_t>(parts.size()));
    put16(out, static_cast<std::uint32_t>(parts.size()));
    put32(out, static_cast<std::uint32_t>(cd.size()));
    put32(out, cdOffset);
    put16(out, 0);
    return out;
}

quorlix::ByteView text(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Shared by the three Office packages, though only the Word one built in case 1 holds the part it
// names.
constexpr std::string_view ContentTypes =
    "<?xml version=\"1.0\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
    "<Override PartName=\"/docProps/custom.xml\" ContentType=\"x\"/></Types>";
constexpr std::string_view PackageRels =
    "<Relationships><Relationship Id=\"rId1\" Type=\"t\" Target=\"docProps/custom.xml\"/></Relationships>";

[[noreturn]] void fail(const char* what, const quorlix::CleanOptions& options, const std::string& detail = "") {
    std::fprintf(stderr, "fuzz_office: %s%s%s%s\n", what, options.Thorough ? " (thorough)" : "",
                 detail.empty() ? "" : ": ", detail.c_str());
    std::abort();
}

// Sizes are not compared here, unlike in the TIFF target, because a document is written anew and
// may grow a little.
void cleanTwice(const quorlix::Context& ctx, quorlix::ByteView input, const quorlix::CleanOptions& options) {
    quorlix::CleanResult first = quorlix::Clean(ctx, input, options);
    if (first.error) {
        // A refused input must leave nothing behind: no output bytes and a report equal to a
        // default one.
        if (!first.output.empty() || !(first.report == quorlix::Report{})) fail("failure with a record", options);
        return;
    }
    quorlix::CleanResult second = quorlix::Clean(ctx, first.output, options);
    // Checked first, as the output and report comparisons below mean something only for a
    // successful pass; `fail` never returns.
    if (second.error) fail("second pass failed", options, first.report.Format + ": " + second.error.message());
    if (second.output != first.output) fail("second pass changed the output", options, first.report.Format);
    if (!(second.report.Removed == quorlix::Removed{})) fail("second pass removed more", options, first.report.Format);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Without a first byte there is no choice to read, and `size - 1` would wrap. The replay
    // program passes such an empty input on each run.
    if (size == 0) return 0;
    const quorlix::ByteView rest(data + 1, size - 1);
    // The smallest well-formed XML element, filling the parts that are not under test. It must
    // outlive the storedZip calls that view it.
    const Bytes custom{'<', 'a', '/', '>'};
    Bytes file;
    // A first byte of 7 gives 2, the workbook comments. One input byte alone leaves `rest` empty,
    // which is still packed as an empty part.
    switch (data[0] % 5) {
        case 0: file.assign(rest.begin(), rest.end()); break;
        case 1:
            file = storedZip({{"[Content_Types].xml", text(ContentTypes)},
                              {"_rels/.rels", text(PackageRels)},
                              {"docProps/custom.xml", custom},
                              {"word/document.xml", rest}});
            break;
        case 2:
            file = storedZip({{"[Content_Types].xml", text(ContentTypes)},
                              {"_rels/.rels", text(PackageRels)},
                              {"xl/workbook.xml", custom},
                              {"xl/comments1.xml", rest}});
            break;
        case 3:
            file = storedZip({{"[Content_Types].xml", text(ContentTypes)},
                              {"_rels/.rels", text(PackageRels)},
                              {"word/document.xml", custom},
                              {"docProps/core.xml", rest}});
            break;
        default:
            // Remainder 4. The mimetype part comes first and uncompressed, as OpenDocument
            // packages expect, and storedZip keeps that order.
            file = storedZip({{"mimetype", text("application/vnd.oasis.opendocument.text")}, {"content.xml", rest}});
    }
    const quorlix::Context ctx = quorlix::Context::Background();
    cleanTwice(ctx, file, {});
    cleanTwice(ctx, file, {.Thorough = true});
    (void)quorlix::InfoBytesDetailed(ctx, file);
    (void)quorlix::FindingsBytes(ctx, file);
    // Getting here means no check aborted. The results of the two inspections just above are
    // discarded, so those calls are only run for crashes.
    return 0;
}
