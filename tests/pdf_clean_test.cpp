// PDF cleaning, inspection and findings on hand-written documents; the
// integration stage judges real writers' files with real readers.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "jpeg_builder.hpp"
#include "pdf_builder.hpp"
#include "quorlix/findings.hpp"
#include "quorlix/quorlix.hpp"

namespace {

using quorlix::Context;

#ifdef QUORLIX_TEST_PDF

// Built from the iterators rather than from a C string, so the zero bytes in binary streams do not
// cut the text short and find() sees the whole file.
std::string text(const quorlix::Bytes& b) { return std::string(b.begin(), b.end()); }

// Body of an Info dictionary, placed as object 10 by everything() and as object 6 in the revision
// test. The tests search for its strings, so a change here must be followed there: the creation
// date, for instance, is expected back from the findings as 2024-01-02 03:04:05.
const std::string info =
    "<< /Author (Alice Authorname) /Producer (LeakyPDF 3.2) /CreationDate (D:20240102030405) /Company (Initech) >>";
// A template, not yet valid XML: %PDFA% stands inside the opening tag of rdf:Description, so
// whatever replaces it has to be attributes or nothing.
const std::string xmp =
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
    "<rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmlns:pdfaid=\"http://www.aiim.org/"
    "pdfa/ns/id/\" xmp:CreatorTool=\"SecretWriter\"%PDFA%/></rdf:RDF></x:xmpmeta>";

// Fills the marker in a copy of the template and wraps the result as a metadata stream. The 6 is
// the length of %PDFA%; were the marker gone from the template, find() would give npos and
// replace() would throw.
std::string xmpStream(const std::string& pdfa = "") {
    std::string x = xmp;
    x.replace(x.find("%PDFA%"), 6, pdfa);
    return pdf::stream("/Type /Metadata /Subtype /XML", x);
}

// A file carrying every default-cleaning target once.
std::string everything() {
    // The page is object 3 and the catalog object 1, and the tests number their own objects from 6
    // on. Both page and catalog point to object 6 here, which is why one XMP stream counts as two
    // references in the report.
    pdf::Objects o = pdf::document(
        "Visible page text",
        "/Metadata 6 0 R /Thumb 7 0 R /LastModified (D:20240102) /PieceInfo << /App << /Private (private blob) >> >> "
        "/Annots [8 0 R 9 0 R]",
        "/Metadata 6 0 R /AcroForm << /Fields [9 0 R] >>");
    o[6] = xmpStream();
    o[7] = pdf::stream("/Width 1 /Height 1 /ColorSpace /DeviceGray /BitsPerComponent 8", std::string(1, '\0'));
    // On a text annotation /T names the person who wrote it, so it has to go while /Contents
    // stays. On the widget in object 9 the same key names the form field and has to survive; the
    // cleaner must tell the two apart.
    o[8] = "<< /Type /Annot /Subtype /Text /Rect [0 0 10 10] /Contents (Check totals) /T (Bob Reviewer) "
           "/M (D:20240304) /CreationDate (D:20240305) /P 3 0 R >>";
    // A form field merged with its widget: its /T is the field's name.
    o[9] = "<< /Type /Annot /Subtype /Widget /FT /Tx /T (fieldname) /V (field value) /Rect [0 0 10 10] /P 3 0 R "
           "/M (D:20240306) >>";
    o[10] = info;
    return pdf::build(o, "/Root 1 0 R /Info 10 0 R /ID [<00112233445566778899aabbccddeeff> <00112233445566778899aabbccddeeff>]");
}

TEST(PDFClean, RemovesTheDefaultTargetsAndKeepsContentFormsAndAnnotationText) {
    // The output is searched as raw bytes. That the page text is found among the kept strings also
    // shows that its stream is not compressed, without which the missing strings would prove
    // little.
    const quorlix::Bytes input = pdf::bytes(everything());
    quorlix::CleanResult r = quorlix::Clean(Context::Background(), input);
    ASSERT_FALSE(r.error) << r.error.message();
    const std::string out = text(r.output);
    // The prefix D:2024 covers each date in the fixture at once, from Info, the page, the
    // annotation and the widget.
    for (const char* gone : {"Alice Authorname", "LeakyPDF", "D:2024", "Initech", "SecretWriter", "xmpmeta",
                             "private blob", "Bob Reviewer", "/Thumb", "00112233445566778899"})
        EXPECT_EQ(out.find(gone), std::string::npos) << gone;
    // /ID is in this list although its old value is in the other: the key stays and gets a new
    // value.
    for (const char* kept : {"Visible page text", "Check totals", "fieldname", "field value", "/ID"})
        EXPECT_NE(out.find(kept), std::string::npos) << kept;
    EXPECT_EQ(r.report.Format, "pdf");
    EXPECT_TRUE(r.report.Removed.XMP);
    // Info, 2 XMP references, PieceInfo, LastModified, Thumb, one author,
    // two annotation dates and the widget's date.
    EXPECT_EQ(r.report.Removed.MetadataItems, 10);
}

TEST(PDFClean, CleaningTheOutputAgainChangesNothing) {
    // Both passes use the same options, since a thorough second pass over a normally cleaned file
    // could still find more to take out.
    for (const quorlix::CleanOptions& options : {quorlix::CleanOptions{}, quorlix::CleanOptions{.Thorough = true}}) {
        quorlix::CleanResult first = quorlix::Clean(Context::Background(), pdf::bytes(everything()), options);
        ASSERT_FALSE(first.error) << first.error.message();
        quorlix::CleanResult second = quorlix::Clean(Context::Background(), first.output, options);
        ASSERT_FALSE(second.error) << second.error.message();
        // Byte equality also holds the new /ID to being reproducible: one taken from the clock or
        // from random numbers would differ on the second pass.
        EXPECT_EQ(second.output, first.output);
        EXPECT_EQ(second.report.Removed, quorlix::Removed{});
    }
}

// A file with nothing to take out is left byte for byte; a file whose only
// leftover is an object nothing refers to, or an identifier, is still
// rewritten without it.
TEST(PDFClean, OnlyAFileWithNothingToDropIsLeftAsItIs) {
    // The trailer names neither /Info nor /ID, so there is nothing to drop and nothing to replace.
    const std::string bare = pdf::build(pdf::document("Plain page"), "/Root 1 0 R");
    quorlix::CleanResult same = quorlix::Clean(Context::Background(), pdf::bytes(bare));
    ASSERT_FALSE(same.error) << same.error.message();
    EXPECT_EQ(text(same.output), bare);

    pdf::Objects o = pdf::document("Plain page");
    // Neither the page nor the catalog is given a reference to object 6, so it can be reached from
    // nowhere in the document.
    o[6] = "(orphaned draft paragraph)";
    const std::string orphan = pdf::build(o, "/Root 1 0 R");
    quorlix::CleanResult rewritten = quorlix::Clean(Context::Background(), pdf::bytes(orphan));
    ASSERT_FALSE(rewritten.error) << rewritten.error.message();
    EXPECT_EQ(text(rewritten.output).find("orphaned draft"), std::string::npos);
    EXPECT_NE(text(rewritten.output).find("Plain page"), std::string::npos);

    // An identifier alone still ties the file to its other copies: it is
    // replaced by one derived from the content.
    const std::string withID =
        pdf::build(pdf::document("Plain page"), "/Root 1 0 R /ID [<0123456789abcdef0123456789abcdef> <0123456789abcdef0123456789abcdef>]");
    quorlix::CleanResult newID = quorlix::Clean(Context::Background(), pdf::bytes(withID));
    ASSERT_FALSE(newID.error) << newID.error.message();
    // Each half of the old identifier is this 16-digit run written twice, so one search covers
    // both halves.
    EXPECT_EQ(text(newID.output).find("0123456789abcdef"), std::string::npos);
    EXPECT_NE(text(newID.output).find("/ID"), std::string::npos);
    // The new identifier must be recognised or derived again to the same value; otherwise each
    // pass would produce another file.
    quorlix::CleanResult again = quorlix::Clean(Context::Background(), newID.output);
    ASSERT_FALSE(again.error) << again.error.message();
    EXPECT_EQ(again.output, newID.output);
}

TEST(PDFClean, EarlierRevisionsAreGoneAndCounted) {
    const std::string first = pdf::build(pdf::document("Earlier draft wording"), "/Root 1 0 R");
    // The second revision is appended to the first: it gives object 5, the page's content, a new
    // body and adds object 6. The bytes of the old object 5 stay in the file, so the earlier
    // wording is still there to be found. The 7 is one above the highest object number.
    const std::string second = pdf::update(first, pdf::lastXref(first), 7,
                                           {{5, pdf::stream("", pdf::page("Final wording"))}, {6, info}},
                                           "/Root 1 0 R /Info 6 0 R");
    quorlix::InfoResult i = quorlix::InfoBytes(Context::Background(), pdf::bytes(second));
    ASSERT_FALSE(i.error) << i.error.message();
    EXPECT_NE(i.info.Note.find("earlier versions of this document are still inside the file"), std::string::npos);
    quorlix::CleanResult r = quorlix::Clean(Context::Background(), pdf::bytes(second));
    ASSERT_FALSE(r.error) << r.error.message();
    EXPECT_EQ(text(r.output).find("Earlier draft wording"), std::string::npos);
    EXPECT_NE(text(r.output).find("Final wording"), std::string::npos);
    quorlix::FindingsResult f = quorlix::FindingsBytes(Context::Background(), pdf::bytes(second));
    ASSERT_FALSE(f.error);
    // The flags are gathered with |= over the whole list, so the order of the findings and any
    // further items among them do not matter.
    bool earlier = false, author = false, created = false;
    for (const quorlix::Finding& item : f.findings.Items) {
        earlier |= item.Key == "earlier-versions";
        // The whole list of values is compared: a second author, or the same one twice, would not
        // match.
        author |= item.Key == "author" && item.Values == std::vector<std::string>{"Alice Authorname"};
        created |= item.Key == "created" && item.Values == std::vector<std::string>{"2024-01-02 03:04:05"};
    }
    EXPECT_TRUE(earlier);
    EXPECT_TRUE(author);
    EXPECT_TRUE(created);
}

// A JPEG placed on a page, bare or inside a Flate layer: its APP segments go
// through the JPEG cleaner, the filter chain stays, the scan stays.
TEST(PDFClean, EmbeddedJPEGsAreCleanedThroughTheirFilterChain) {
    // The photo carries one target for each flag checked below: the Exif segment for EXIF and the
    // COM segment for Comments.
    const jpeg::Bytes photo = jpeg::file({jpeg::segment(jpeg::APP1, jpeg::exifPayload()),
                                          jpeg::segment(jpeg::COM, "Bob Reviewer comment")});
    const std::string raw(photo.begin(), photo.end());
    struct Case {
        const char* name;
        std::string filter;
        bool flate;
    };
    // A PDF reader undoes filters in the order of the array, so [/FlateDecode /DCTDecode] means
    // zlib data with a JPEG inside. That is why the test compresses the finished JPEG.
    for (const Case& c : {Case{"bare", "/DCTDecode", false}, Case{"flate", "[/FlateDecode /DCTDecode]", true}}) {
        SCOPED_TRACE(c.name);
        std::string data = raw;
        if (c.flate) {
            // compressBound gives the largest size the result can need. compress then stores the
            // real size in the same variable, and the resize below cuts off the unused tail, which
            // would otherwise become part of the stream.
            uLongf size = compressBound(static_cast<uLong>(raw.size()));
            std::string z(size, '\0');
            ASSERT_EQ(compress(reinterpret_cast<Bytef*>(z.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                               static_cast<uLong>(raw.size())),
                      Z_OK);
            z.resize(size);
            data = z;
        }
        // The page's resources name object 6 as /Im1. Without that reference the image would be an
        // orphan and be dropped instead of cleaned.
        pdf::Objects o = pdf::document("Photo", "", "", "/XObject << /Im1 6 0 R >>");
        o[6] = pdf::stream("/Type /XObject /Subtype /Image /Width 8 /Height 8 /ColorSpace /DeviceGray "
                           "/BitsPerComponent 8 /Filter " + c.filter,
                           data);
        quorlix::CleanResult r = quorlix::Clean(Context::Background(), pdf::bytes(pdf::build(o, "/Root 1 0 R")));
        ASSERT_FALSE(r.error) << r.error.message();
        EXPECT_TRUE(r.report.Removed.EXIF);
        EXPECT_TRUE(r.report.Removed.Comments);
        const std::string out = text(r.output);
        EXPECT_NE(out.find("/DCTDecode"), std::string::npos);
        // Compares both ways: the Flate layer must survive where it was, and none may appear in
        // the bare case, neither on the image nor on another stream.
        EXPECT_EQ(out.find("/FlateDecode") != std::string::npos, c.flate);
        // Inside the Flate layer the JPEG's bytes cannot be searched for, so that case rests on
        // the two report flags and the filter names.
        if (!c.flate) {
            EXPECT_EQ(out.find("Bob Reviewer"), std::string::npos);
            const jpeg::Bytes scan = jpeg::scanData();
            EXPECT_NE(out.find(std::string(scan.begin(), scan.end())), std::string::npos);
        }
    }
}

TEST(PDFClean, PDFAKeepsAMinimalIdentificationPacket) {
    pdf::Objects o = pdf::document("Archive", "", "/Metadata 6 0 R");
    // The leading space is needed: the marker follows directly on the closing quote of
    // xmp:CreatorTool, and XML wants white space between attributes.
    o[6] = xmpStream(" pdfaid:part=\"2\" pdfaid:conformance=\"B\"");
    quorlix::CleanResult r = quorlix::Clean(Context::Background(), pdf::bytes(pdf::build(o, "/Root 1 0 R")));
    ASSERT_FALSE(r.error) << r.error.message();
    const std::string out = text(r.output);
    // The input gives part and conformance as attributes, and the output is expected to hold them
    // as elements: the packet is written anew from the two values, not trimmed from the old one,
    // so other properties have no way through.
    EXPECT_NE(out.find("<pdfaid:part>2</pdfaid:part>"), std::string::npos);
    EXPECT_NE(out.find("<pdfaid:conformance>B</pdfaid:conformance>"), std::string::npos);
    EXPECT_EQ(out.find("SecretWriter"), std::string::npos);
    quorlix::CleanResult again = quorlix::Clean(Context::Background(), r.output);
    ASSERT_FALSE(again.error);
    EXPECT_EQ(again.output, r.output);
    // The minimal packet is itself XMP, yet the second pass must not count it as something
    // removed.
    EXPECT_EQ(again.report.Removed, quorlix::Removed{});
}

TEST(PDFClean, ThoroughRemovesAttachmentsJavaScriptAndPrivateCatalogKeys) {
    // The catalog's name trees lead to the attachment (file specification 6, data 7) and to the
    // script in object 8. /AppPrivate stands directly in the catalog and is expected to go in
    // thorough mode.
    pdf::Objects o = pdf::document("Body", "",
                                   "/Names << /EmbeddedFiles << /Names [(a.txt) 6 0 R] >> /JavaScript << /Names "
                                   "[(js) 8 0 R] >> >> /AppPrivate (secret app state)");
    o[6] = "<< /Type /Filespec /F (a.txt) /EF << /F 7 0 R >> >>";
    o[7] = pdf::stream("/Type /EmbeddedFile /Params << /ModDate (D:20240101) >>", "attached text");
    o[8] = "<< /S /JavaScript /JS (app.alert\\(1\\);) >>";
    const quorlix::Bytes input = pdf::bytes(pdf::build(o, "/Root 1 0 R"));

    quorlix::CleanResult normal = quorlix::Clean(Context::Background(), input);
    ASSERT_FALSE(normal.error) << normal.error.message();
    EXPECT_NE(text(normal.output).find("attached text"), std::string::npos);
    // The attachment stays in the normal mode, but the modification date in its /Params goes all
    // the same.
    EXPECT_EQ(text(normal.output).find("D:2024"), std::string::npos);
    // Vector equality fixes the order of the notes as well as their wording. The private catalog
    // key gets no note here, although thorough cleaning removes it.
    EXPECT_EQ(normal.report.NotRemoved,
              (std::vector<std::string>{"attachments in the document: -thorough removes them",
                                        "JavaScript in the document: -thorough removes it"}));

    quorlix::CleanResult thorough = quorlix::Clean(Context::Background(), input, {.Thorough = true});
    ASSERT_FALSE(thorough.error) << thorough.error.message();
    for (const char* gone : {"attached text", "app.alert", "AppPrivate"})
        EXPECT_EQ(text(thorough.output).find(gone), std::string::npos) << gone;
    // An assertion rather than an expectation, because the next line dereferences Kept.
    ASSERT_TRUE(thorough.report.Kept);
    EXPECT_EQ(thorough.report.Kept->AlsoRemoved,
              (std::vector<std::string>{"attachments", "JavaScript", "private catalog keys"}));
}

TEST(PDFClean, SignedFilesAreRefusedUnlessThorough) {
    // The signature field is reached both from the page's annotations and from the form, and its
    // value, object 7, holds the signer's name.
    pdf::Objects o = pdf::document("Signed", "/Annots [6 0 R]", "/AcroForm << /Fields [6 0 R] /SigFlags 3 >>");
    o[6] = "<< /FT /Sig /T (Sig1) /V 7 0 R /Type /Annot /Subtype /Widget /Rect [0 0 0 0] /P 3 0 R >>";
    o[7] = "<< /Type /Sig /Name (Alice Authorname) /ByteRange [0 1 2 3] /Contents <00> >>";
    const quorlix::Bytes input = pdf::bytes(pdf::build(o, "/Root 1 0 R"));
    quorlix::CleanResult r = quorlix::Clean(Context::Background(), input);
    // Without the flag the file is refused instead of being changed, as rewriting a signed file
    // would break its signature. The message has to name the flag that allows it, and no output
    // may come with the error.
    ASSERT_TRUE(r.error.is(quorlix::ErrUnsupportedImage));
    EXPECT_NE(r.error.message().find("signed PDF"), std::string::npos);
    EXPECT_NE(r.error.message().find("-thorough"), std::string::npos);
    EXPECT_TRUE(r.output.empty());
    quorlix::CleanResult t = quorlix::Clean(Context::Background(), input, {.Thorough = true});
    ASSERT_FALSE(t.error) << t.error.message();
    EXPECT_EQ(text(t.output).find("Alice Authorname"), std::string::npos);
}

// Hostile and damaged inputs: each is refused or cleaned, quickly, and
// whatever is cleaned is clean the second time.
TEST(PDFClean, HostileInputsAreRefusedOrCleanedWithinBounds) {
    const std::string good = pdf::build(pdf::document(), "/Root 1 0 R");
    pdf::Objects loop = pdf::document();
    // Object 2 is the page tree's root and lists itself among its children, so a walk that does
    // not remember where it has been would run for ever.
    loop[2] = "<< /Type /Pages /Kids [3 0 R 2 0 R] /Count 2 >>";
    pdf::Objects deep = pdf::document("Deep", "", "/Deep 6 0 R");
    // 20000 arrays, one inside the other and all properly closed: valid syntax that can exhaust
    // the stack of a parser or writer which recurses once per level.
    deep[6] = std::string(20000, '[') + std::string(20000, ']');
    pdf::Objects huge = pdf::document();
    // The declared length runs far beyond the file, while endstream stands where the data really
    // ends. The file is expected to be cleaned, so the end has to be found by that keyword.
    huge[5] = "<< /Length 999999999999 >>\nstream\n" + pdf::page("short") + "\nendstream";
    pdf::Objects selfRef = pdf::document("Self", "", "/Me 6 0 R");
    selfRef[6] = "6 0 R";
    std::string damaged = good;
    // A table entry is a ten-digit offset, a space, the generation, a space and n. The match
    // begins at the space after the offset, so at - 10 is the offset's first digit. Each offset
    // becomes 7, where no object starts; the replacement is equally long, so the rest of the file
    // does not move.
    for (std::size_t at = damaged.find(" 00000 n"); at != std::string::npos; at = damaged.find(" 00000 n", at + 1))
        damaged.replace(at - 10, 10, "0000000007");
    struct Case {
        const char* name;
        std::string file;
        bool cleaned;
    };
    // The two table cases differ on purpose. With wrong offsets the trailer is still there and the
    // objects can be found again; cutting at the first xref takes the trailer and its /Root away
    // too, and the file is refused.
    const Case cases[] = {
        {"page tree loop", pdf::build(loop, "/Root 1 0 R"), false},
        {"deep nesting", pdf::build(deep, "/Root 1 0 R"), true},
        {"stream length past the end", pdf::build(huge, "/Root 1 0 R"), true},
        {"object referring to itself", pdf::build(selfRef, "/Root 1 0 R"), true},
        {"cross-reference offsets wrong", damaged, true},
        {"no cross-reference table", good.substr(0, good.find("xref")), false},
        {"cut short", good.substr(0, good.size() / 2), false},
        {"header alone", "%PDF-1.7\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = std::chrono::steady_clock::now();
        quorlix::CleanResult r = quorlix::Clean(Context::Background(), pdf::bytes(c.file));
        // A generous ceiling meant to catch loops and runaway growth, not to measure speed.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        EXPECT_EQ(!r.error, c.cleaned) << r.error.message();
        if (r.error) {
            // A refusal must be one of these two kinds, so that callers can tell a bad file from
            // other errors. There is no output then, and the second pass is skipped.
            EXPECT_TRUE(r.error.is(quorlix::ErrMalformedImage) || r.error.is(quorlix::ErrUnsupportedImage))
                << r.error.message();
            continue;
        }
        quorlix::CleanResult again = quorlix::Clean(Context::Background(), r.output);
        ASSERT_FALSE(again.error) << again.error.message();
        EXPECT_EQ(again.output, r.output);
        // Inspection must cope with each damaged file that cleaning accepts.
        EXPECT_FALSE(quorlix::InfoBytes(Context::Background(), pdf::bytes(c.file)).error);
    }
}

TEST(PDFClean, InspectionCountsWhatCleaningRemoves) {
    const quorlix::Bytes input = pdf::bytes(everything());
    quorlix::InfoResult i = quorlix::InfoBytes(Context::Background(), input);
    ASSERT_FALSE(i.error) << i.error.message();
    EXPECT_EQ(i.info.Format, "pdf");
    EXPECT_TRUE(i.info.HasXMP);
    quorlix::CleanResult r = quorlix::Clean(Context::Background(), input);
    // Inspection and cleaning must arrive at the same number, 10 for this fixture.
    EXPECT_EQ(i.info.MetadataItems, r.report.Removed.MetadataItems);
    quorlix::DetailedInfoResult d = quorlix::InfoBytesDetailed(Context::Background(), input);
    ASSERT_FALSE(d.error);
    ASSERT_TRUE(d.info.XMPData);
    EXPECT_NE(d.info.XMPData->RawXML.find("SecretWriter"), std::string::npos);
    // Info entries are listed in MovieTags under their key without the slash. The pair is compared
    // as a whole, so the value must belong to that key.
    EXPECT_NE(std::find(d.info.MovieTags.begin(), d.info.MovieTags.end(),
                        std::pair<std::string, std::string>{"Author", "Alice Authorname"}),
              d.info.MovieTags.end());
}

// The shared document corpus, when present.
TEST(PDFClean, CorpusFilesCleanAndStayClean) {
    const std::filesystem::path dir = QUORLIX_CORPUS_DOCS_DIR;
    const char* names[] = {"tika__testPDF_incrementalUpdates.pdf", "pypdf__020-xmp_output_with_metadata_pymupdf.pdf",
                           "tika__testAnnotations.pdf", "pypdf__003-pdflatex-image_pdflatex-image.pdf"};
    int seen = 0;
    for (const char* name : names) {
        const std::filesystem::path path = dir / name;
        // Each file is optional by itself; the test is skipped at the end only if none of them was
        // there.
        if (!std::filesystem::exists(path)) continue;
        ++seen;
        SCOPED_TRACE(name);
        std::ifstream in(path, std::ios::binary);
        // The extra parentheses around the first iterator keep the line from being read as a
        // function declaration.
        const quorlix::Bytes input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        quorlix::CleanResult r = quorlix::Clean(Context::Background(), input);
        ASSERT_FALSE(r.error) << r.error.message();
        EXPECT_GT(r.report.Removed.MetadataItems, 0);
        quorlix::CleanResult again = quorlix::Clean(Context::Background(), r.output);
        ASSERT_FALSE(again.error);
        EXPECT_EQ(again.output, r.output);
    }
    if (seen == 0) GTEST_SKIP() << "no corpus PDFs in " << dir;
}

#else

TEST(PDFClean, ABuildWithoutQPDFRefusesPDFsByName) {
    // The fixture is a well-formed PDF, so the refusal comes from the build and not from the file.
    // The message must say that this build lacks PDF support.
    quorlix::CleanResult r =
        quorlix::Clean(Context::Background(), pdf::bytes(pdf::build(pdf::document(), "/Root 1 0 R")));
    ASSERT_TRUE(r.error.is(quorlix::ErrUnsupportedImage));
    EXPECT_NE(r.error.message().find("leaves PDF out"), std::string::npos);
}

#endif

}  // namespace
