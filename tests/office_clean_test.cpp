// Office documents built part by part: the ZIP layer normalises what writers
// leave in headers and copies untouched entries in their compressed form;
// hostile archives are refused fast; the default cleaning takes people,
// dates, paths, revision IDs, printers and thumbnails out of DOCX, XLSX and
// OpenDocument packages while keeping the package consistent and every
// untouched byte of an edited part; signed documents are refused unless
// -thorough; photos inside are cleaned; outputs clean again unchanged.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "jpeg_builder.hpp"
#include "quorlix/findings.hpp"
#include "quorlix/quorlix.hpp"
#include "zip_builder.hpp"

namespace quorlix {
namespace {

using zipfix::bytes;
using zipfix::Entry;

// The marker stands in fixtures wherever default or thorough cleaning must leave nothing behind,
// so one search for it can judge a whole package. Values that cleaning keeps must not contain it.
// That is why the document variable holds QXVAR, and why the mail merge path and the connection
// string name ann instead.
constexpr std::string_view Secret = "QXSECRET";

// The overrides for custom.xml, the thumbnail and the printer settings must disappear together
// with their parts, while the one for document.xml has to stay. Smaller archives further down
// reuse this list although they hold only some of the parts it names.
const std::string ContentTypes =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
    R"(<Default Extension="xml" ContentType="application/xml"/>)"
    R"(<Override PartName="/word/document.xml" ContentType="doc"/>)"
    R"(<Override PartName="/docProps/core.xml" ContentType="core"/>)"
    R"(<Override PartName="/docProps/custom.xml" ContentType="custom"/>)"
    R"(<Override PartName="/docProps/thumbnail.jpeg" ContentType="image/jpeg"/>)"
    R"(<Override PartName="/word/printerSettings/printerSettings1.bin" ContentType="printer"/></Types>)";

// The thumbnail's target starts with a slash and the other targets do not. Both forms are resolved
// from the package root, so "/docProps/thumbnail.jpeg" has to match the entry
// "docProps/thumbnail.jpeg" for its relationship to be dropped with the part.
const std::string PackageRels =
    R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://x/officeDocument" Target="word/document.xml"/>)"
    R"(<Relationship Id="rId2" Type="http://x/metadata/core-properties" Target="docProps/core.xml"/>)"
    R"(<Relationship Id="rId3" Type="http://x/custom-properties" Target="docProps/custom.xml"/>)"
    R"(<Relationship Id="rId4" Type="http://x/metadata/thumbnail" Target="/docProps/thumbnail.jpeg"/>)"
    R"(</Relationships>)";

// The namespace values are short placeholders such as "c" and "d", and the dcterms prefix is not
// declared at all. Cleaning therefore has to find these elements by their names as written;
// matching on the real namespace addresses would find nothing here.
const std::string Core =
    R"(<?xml version="1.0"?><cp:coreProperties xmlns:cp="c" xmlns:dc="d">)"
    R"(<dc:creator>QXSECRET Alice</dc:creator><cp:lastModifiedBy>QXSECRET Bob</cp:lastModifiedBy>)"
    R"(<dcterms:created>2021-03-04T05:06:07Z</dcterms:created></cp:coreProperties>)";

// The line breaks and spaces between the elements are part of the fixture. They show that removing
// an element leaves the white space around it alone, which the Word test checks exactly.
const std::string App =
    R"(<?xml version="1.0"?><Properties xmlns="e"><Template>QXSECRET.dotm</Template><Pages>3</Pages>)"
    "\n  <Company>QXSECRET Corp</Company>\n  <Application>Microsoft Office Word</Application></Properties>";

// The body: what cleaning takes out of it is marked, everything else must
// stay byte for byte.
const std::string Document =
    "<?xml version=\"1.0\"?>\r\n<w:document xmlns:w=\"w\"><w:body>"
    "<w:p w:rsidR=\"00AB12CD\" w:rsidRDefault=\"00AB12CD\"><w:r><w:t xml:space=\"preserve\">Kept  text &amp; more</w:t></w:r></w:p>"
    "<w:ins w:id=\"1\" w:author=\"QXSECRET Carol\" w:date=\"2021-03-04T05:06:07Z\"><w:r><w:t>inserted</w:t></w:r></w:ins>"
    "<!-- a comment <w:p/> --><w:sectPr><w:printerSettings r:id=\"rId9\"/></w:sectPr>"
    "</w:body></w:document>";
// Must be changed together with Document. The rsid attributes and the date go along with the space
// before them, the author's name becomes "Author", and the printerSettings element goes. The CRLF,
// the double space, the &amp; and the comment holding a tag stay, and the emptied sectPr keeps its
// start and end tags instead of being written as one tag.
const std::string DocumentCleaned =
    "<?xml version=\"1.0\"?>\r\n<w:document xmlns:w=\"w\"><w:body>"
    "<w:p><w:r><w:t xml:space=\"preserve\">Kept  text &amp; more</w:t></w:r></w:p>"
    "<w:ins w:id=\"1\" w:author=\"Author\"><w:r><w:t>inserted</w:t></w:r></w:ins>"
    "<!-- a comment <w:p/> --><w:sectPr></w:sectPr>"
    "</w:body></w:document>";

// rId9 is the id that the printerSettings element in Document refers to, so element, relationship
// and part have to go as a set; leaving one would leave a dangling reference. Targets here are
// relative to word/, so rId9 leads to word/printerSettings/printerSettings1.bin. rId5 leads to the
// photo and has to survive.
const std::string DocumentRels =
    R"(<?xml version="1.0"?><Relationships xmlns="r">)"
    R"(<Relationship Id="rId9" Type="http://x/printerSettings" Target="printerSettings/printerSettings1.bin"/>)"
    R"(<Relationship Id="rId5" Type="http://x/image" Target="media/image1.jpeg"/></Relationships>)";

// The person and date sit in attributes while the comment's words are element text. Cleaning must
// edit the first and keep the second, so the part cannot simply be dropped.
const std::string Comments =
    R"(<?xml version="1.0"?><w:comments xmlns:w="w"><w:comment w:id="0" w:author="QXSECRET Dave" )"
    R"(w:date="2021-03-04T05:06:07Z" w:initials="QD"><w:p><w:r><w:t>What the comment says</w:t></w:r></w:p>)"
    R"(</w:comment></w:comments>)";

// The name and the account ID both carry the marker, so the search fails if either of the two is
// left.
const std::string People =
    R"(<?xml version="1.0"?><w15:people xmlns:w15="x"><w15:person w15:author="QXSECRET Dave">)"
    R"(<w15:presenceInfo w15:providerId="AD" w15:userId="S-1-5-21-QXSECRET"/></w15:person></w15:people>)";

// The variable's value is QXVAR and not the marker because default cleaning keeps document
// variables. With the marker there, expectNoSecret would fail on a correct default result. The
// rId1 here is resolved by SettingsRels, not by the package's or the body's relationships, which
// use their own ids.
const std::string Settings =
    R"(<?xml version="1.0"?><w:settings xmlns:w="w"><w:attachedTemplate r:id="rId1"/><w:zoom w:percent="100"/>)"
    R"(<w:docVars><w:docVar w:name="v" w:val="QXVAR"/></w:docVars>)"
    R"(<w:rsids><w:rsidRoot w:val="00AB12CD"/><w:rsid w:val="00AB12CD"/></w:rsids></w:settings>)";

// The template path lives only in this relationship's external target, not in settings.xml, so
// cleaning the settings part alone would leave the user's folder behind. The raw string keeps the
// backslashes single.
const std::string SettingsRels =
    R"(<?xml version="1.0"?><Relationships xmlns="r"><Relationship Id="rId1" Type="http://x/attachedTemplate" )"
    R"(Target="file:///C:\Users\QXSECRET\AppData\Roaming\Microsoft\Templates\Normal.dotm" TargetMode="External"/>)"
    R"(</Relationships>)";

// Builds a JPEG whose only added segment is an APP1 with EXIF data and the marker at its end.
// Cleaning should turn it into exactly jpeg::file({}), the same picture built with no added
// segment, and a segment left behind would show up in the marker search.
Bytes photo() {
    Bytes exif = jpeg::exifPayload();
    // Kept in a variable because insert needs both iterators from the same object; two separate
    // calls to bytes would give iterators into two different buffers.
    const Bytes marker = bytes(Secret);
    exif.insert(exif.end(), marker.begin(), marker.end());
    return jpeg::file({jpeg::segment(jpeg::APP1, exif)});
}

// Returns a fresh list on each call, so a test may append entries or rewrite one without affecting
// the others. Parts that refer to each other, such as Document with DocumentRels and Settings with
// SettingsRels, must stay in step when one of them is edited.
std::vector<Entry> docxEntries() {
    return {
        {"[Content_Types].xml", bytes(ContentTypes)},
        {"_rels/.rels", bytes(PackageRels)},
        {"docProps/core.xml", bytes(Core)},
        {"docProps/app.xml", bytes(App)},
        {"docProps/custom.xml", bytes("<Properties><property name=\"QXSECRET\"/></Properties>")},
        {"docProps/thumbnail.jpeg", photo(), false},
        {"word/document.xml", bytes(Document)},
        {"word/_rels/document.xml.rels", bytes(DocumentRels)},
        {"word/comments.xml", bytes(Comments)},
        {"word/people.xml", bytes(People)},
        {"word/settings.xml", bytes(Settings)},
        {"word/_rels/settings.xml.rels", bytes(SettingsRels)},
        {"word/printerSettings/printerSettings1.bin", bytes("\\\\QXSECRET-PC\\LaserJet")},
        {"word/media/image1.jpeg", photo()},
        {"word/styles.xml", bytes("<w:styles xmlns:w=\"w\"><w:style w:styleId=\"Normal\"/></w:styles>")},
    };
}

// Adds what a real writer leaves in the ZIP layer to the plain entries: extra fields on each
// entry, a data descriptor on one, and an archive comment. Tests that only care about the parts
// call zipfix::archive on docxEntries directly.
Bytes docx() {
    std::vector<Entry> entries = docxEntries();
    for (Entry& e : entries) {
        e.extra = zipfix::writerExtras();
        // The descriptor goes on the one XML part whose text cleaning does not change. The header
        // test can then check both that the descriptor flag is cleared and that the compressed
        // bytes were copied as they were.
        e.descriptor = e.name == "word/styles.xml";
    }
    // The comment lies outside all entries, so only the search over the raw output can notice it
    // if it is left in.
    return zipfix::archive(entries, "QXSECRET archive comment");
}

// Every part's inflated text, and the archive's bytes, free of the marker.
void expectNoSecret(const Bytes& output, const zipfix::ReadArchive& zip) {
    // Compression hides text from a plain byte search, so each entry is searched in its inflated
    // form. EXPECT is used instead of ASSERT so that one run names each part that still holds the
    // marker.
    for (const zipfix::ReadEntry& e : zip.entries) {
        const std::string text(e.data.begin(), e.data.end());
        EXPECT_EQ(text.find(Secret), std::string::npos) << e.name << ": " << text;
    }
    // The second search covers what the inflated data does not show: entry names, extra fields,
    // the archive comment and bytes between entries.
    const std::string raw(output.begin(), output.end());
    EXPECT_EQ(raw.find(Secret), std::string::npos);
}

// Cleans an output once more and expects the same archive, byte for byte. The options must be
// those of the first run: a default output cleaned again with Thorough could rightly lose more,
// such as document variables, and fail here.
void expectCleansAgainUnchanged(const Bytes& output, const CleanOptions& options = {}) {
    const CleanResult again = Clean(Context::Background(), output, options);
    // A fatal failure inside a helper ends only the helper; the calling test goes on with its next
    // statement.
    ASSERT_FALSE(again.error) << again.error.message();
    EXPECT_EQ(again.output, output);
    // The neutral values that cleaning writes, such as "Author", must not be counted as removed
    // metadata when they are met again.
    EXPECT_EQ(again.report.Removed.MetadataItems, 0);
}

// Runs the full fixture through default cleaning and checks each kind of change: parts dropped,
// parts edited in place, content kept and reported, and the photo cleaned.
TEST(OfficeClean, WordDocumentLosesPeopleDatesPathsAndPrinters) {
    const Bytes input = docx();
    const CleanResult r = Clean(Context::Background(), input);
    ASSERT_FALSE(r.error) << r.error.message();
    EXPECT_EQ(r.report.Format, "docx");
    // Only a lower bound, so adding to the fixture does not break this test. The exact count is
    // tied down in the inspection test, which compares it with what inspection announces.
    EXPECT_GT(r.report.Removed.MetadataItems, 0);
    const zipfix::ReadArchive zip = zipfix::read(r.output);
    expectNoSecret(r.output, zip);

    // Parts dropped with their relationships and content types.
    for (std::string_view gone : {"docProps/custom.xml", "docProps/thumbnail.jpeg",
                                  "word/printerSettings/printerSettings1.bin"})
        EXPECT_EQ(zip.find(gone), nullptr) << gone;
    EXPECT_EQ(zip.text("[Content_Types].xml").find("custom.xml"), std::string::npos);
    EXPECT_EQ(zip.text("[Content_Types].xml").find("printerSettings"), std::string::npos);
    // The checks for what stays are needed beside those for what goes: a content type list or
    // relationship part that had been emptied would pass all the absence checks.
    EXPECT_NE(zip.text("[Content_Types].xml").find("/word/document.xml"), std::string::npos);
    EXPECT_EQ(zip.text("_rels/.rels").find("thumbnail"), std::string::npos);
    EXPECT_NE(zip.text("_rels/.rels").find("rId1"), std::string::npos);
    // The body's reference to rId9 has to go as well, which the comparison with DocumentCleaned
    // covers.
    EXPECT_EQ(zip.text("word/_rels/document.xml.rels").find("rId9"), std::string::npos);
    EXPECT_NE(zip.text("word/_rels/document.xml.rels").find("rId5"), std::string::npos);
    EXPECT_EQ(zip.text("word/_rels/settings.xml.rels").find("attachedTemplate"), std::string::npos);

    // The edited body: only the marked attributes changed.
    EXPECT_EQ(zip.text("word/document.xml"), DocumentCleaned);
    // Core properties are emptied, not dropped, because the package relationships still point to
    // them. The document element keeps its namespace declarations and its separate end tag even
    // with nothing inside.
    EXPECT_EQ(zip.text("docProps/core.xml"), R"(<?xml version="1.0"?><cp:coreProperties xmlns:cp="c" xmlns:dc="d">)"
                                             R"(</cp:coreProperties>)");
    // Template, Company and Application are cut out, and the text around them stays. The line
    // break after Pages and the one between Company and Application are therefore left next to
    // each other, giving "\n  \n  " before the end tag.
    EXPECT_EQ(zip.text("docProps/app.xml"), "<?xml version=\"1.0\"?><Properties xmlns=\"e\"><Pages>3</Pages>\n  \n  "
                                            "</Properties>");
    EXPECT_NE(zip.text("word/comments.xml").find("What the comment says"), std::string::npos);
    // In Word parts the date attribute is removed altogether, unlike the workbook's revision
    // headers, where it is replaced by a neutral one.
    EXPECT_EQ(zip.text("word/comments.xml").find("w:date"), std::string::npos);
    // One search for "rsid" covers the w:rsids list, its w:rsidRoot and each w:rsid in it.
    EXPECT_EQ(zip.text("word/settings.xml").find("rsid"), std::string::npos);
    EXPECT_NE(zip.text("word/settings.xml").find("<w:zoom w:percent=\"100\"/>"), std::string::npos);

    // Document variables stay by default, and the report says so.
    EXPECT_NE(zip.text("word/settings.xml").find("QXVAR"), std::string::npos);
    // The flag collects a hit from whichever report line has it, so the test depends on neither
    // the order of the lines nor on the rest of their wording.
    bool noted = false;
    for (const std::string& line : r.report.NotRemoved) noted |= line.find("w:docVars") != std::string::npos;
    EXPECT_TRUE(noted);

    // The photo inside lost its EXIF; its picture stays.
    const zipfix::ReadEntry* image = zip.find("word/media/image1.jpeg");
    // Has to be fatal, since the next line dereferences the pointer.
    ASSERT_NE(image, nullptr);
    // Comparing the whole file checks both directions at once: the EXIF segment is gone, and no
    // byte of the picture itself was altered.
    EXPECT_EQ(image->data, jpeg::file({}));

    expectCleansAgainUnchanged(r.output);
}

TEST(OfficeClean, ThoroughAlsoTakesDocumentVariablesAndUnboundCustomXml) {
    // Item 1 is SharePoint data nothing binds; item 2 feeds a content control.
    std::vector<Entry> entries = docxEntries();
    // The item's owner carries the marker. Default cleaning keeps this item, so the marker search
    // is run on the thorough output alone.
    entries.push_back({"customXml/item1.xml", bytes("<documentManagement><Owner>QXSECRET</Owner></documentManagement>")});
    // Item 1 has the ID {A1}, which no other part of this package mentions. That is what makes it
    // unbound; item 2's ID {B2} is named by the header below.
    entries.push_back({"customXml/itemProps1.xml", bytes(R"(<ds:datastoreItem ds:itemID="{A1}"/>)")});
    entries.push_back({"customXml/_rels/item1.xml.rels", bytes("<Relationships/>")});
    entries.push_back({"customXml/item2.xml", bytes("<data>bound value</data>")});
    entries.push_back({"customXml/itemProps2.xml", bytes(R"(<ds:datastoreItem ds:itemID="{B2}"/>)")});
    // The binding sits in a header instead of the body, so looking for bound IDs in
    // word/document.xml alone would take item 2 for unbound and remove data the document shows.
    entries.push_back({"word/header1.xml", bytes(R"(<w:hdr xmlns:w="w"><w:dataBinding w:storeItemID="{B2}"/></w:hdr>)")});
    const Bytes input = zipfix::archive(entries);

    const CleanResult byDefault = Clean(Context::Background(), input);
    ASSERT_FALSE(byDefault.error) << byDefault.error.message();
    // By default the unbound item is kept, and the report has to mention it so that the user
    // learns what was left.
    EXPECT_NE(zipfix::read(byDefault.output).find("customXml/item1.xml"), nullptr);
    bool noted = false;
    for (const std::string& line : byDefault.report.NotRemoved) noted |= line.find("customXml") != std::string::npos;
    EXPECT_TRUE(noted);

    const CleanResult r = Clean(Context::Background(), input, {.Thorough = true});
    ASSERT_FALSE(r.error) << r.error.message();
    const zipfix::ReadArchive zip = zipfix::read(r.output);
    // An item goes as a group of three: the data, its properties and its relationship part.
    // Leaving either of the last two would describe a part that no longer exists.
    for (std::string_view gone : {"customXml/item1.xml", "customXml/itemProps1.xml", "customXml/_rels/item1.xml.rels"})
        EXPECT_EQ(zip.find(gone), nullptr) << gone;
    // Item 2 and its properties must both survive, because the ID that the header refers to is in
    // the properties and the value it shows is in the item.
    EXPECT_NE(zip.find("customXml/item2.xml"), nullptr);
    EXPECT_NE(zip.find("customXml/itemProps2.xml"), nullptr);
    expectNoSecret(r.output, zip);
    EXPECT_EQ(zip.text("word/settings.xml").find("QXVAR"), std::string::npos);
    // Thorough removes more metadata, but what a comment says is content and stays in this mode
    // too.
    EXPECT_NE(zip.text("word/comments.xml").find("What the comment says"), std::string::npos);
    // Thorough is passed again so that the second run applies the same rules as the first.
    expectCleansAgainUnchanged(r.output, {.Thorough = true});
}

TEST(OfficeClean, WhatADocumentNeedsButMayNameFoldersIsReportedAsKept) {
    std::vector<Entry> entries = docxEntries();
    for (Entry& e : entries)
        if (e.name == "word/settings.xml") {
            // The part is turned into text so that the mail merge element can be put just before
            // the closing tag and stay inside the document element. If Settings ever loses that
            // closing tag, rfind returns npos and insert throws std::out_of_range.
            std::string text(e.data.begin(), e.data.end());
            text.insert(text.rfind("</w:settings>"),
                        R"(<w:mailMerge><w:connectString w:val="Data Source=C:\Users\ann\contacts.xlsx"/>)"
                        R"(</w:mailMerge>)");
            e.data = bytes(text);
        }
    const CleanResult r = Clean(Context::Background(), zipfix::archive(entries));
    ASSERT_FALSE(r.error) << r.error.message();
    // The data source is needed for the mail merge to work, so the path has to come through
    // intact, user folder included. What protects the user here is the report line checked next.
    EXPECT_NE(zipfix::read(r.output).text("word/settings.xml").find(R"(C:\Users\ann\contacts.xlsx)"), std::string::npos);
    bool said = false;
    for (const std::string& line : r.report.NotRemoved) said |= line.find("mail merge data source") != std::string::npos;
    EXPECT_TRUE(said);
}

TEST(OfficeClean, AnOLEObjectInsideIsReportedAsKept) {
    // An old-style embedded document: quorlix does not read it, and says so.
    std::vector<Entry> entries = docxEntries();
    // Eight leading bytes followed by 504 zeros, which makes a part of 512 bytes with no document
    // inside. The test is about reporting such a part, not about reading it.
    Bytes ole = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    ole.resize(512, 0);
    entries.push_back({"word/embeddings/oleObject1.bin", ole});
    const Bytes input = zipfix::archive(entries);
    const CleanResult r = Clean(Context::Background(), input);
    ASSERT_FALSE(r.error) << r.error.message();
    bool said = false;
    // The phrase is matched together with the end of the part's name, so a general remark about
    // embedded objects would not be enough: the line has to say which part was kept.
    for (const std::string& line : r.report.NotRemoved) said |= line.find("oleObject1.bin: kept as it is") != std::string::npos;
    EXPECT_TRUE(said);
    // Findings are taken from the input, before any cleaning, and must already say that nothing
    // removes this object. That way the two ways of asking give the user the same answer.
    const FindingsResult found = FindingsBytes(Context::Background(), input);
    ASSERT_FALSE(found.error) << found.error.message();
    bool listed = false;
    for (const Finding& f : found.findings.Items) listed |= f.Key == "ole-object" && f.RemovedBy == RemovedBy::Nothing;
    EXPECT_TRUE(listed);
}

TEST(OfficeClean, CitationSourcesAreContentInEveryMode) {
    // Word's list of cited sources, empty in every new document: neither
    // reported by default nor removed by -thorough.
    std::vector<Entry> entries = docxEntries();
    // Nothing in the package refers to {C3}, so by binding alone this item would count as unbound,
    // like item 1 in the thorough test. What sets it apart is its Sources element and the
    // bibliography schema named in its properties.
    entries.push_back({"customXml/item1.xml", bytes(R"(<b:Sources xmlns:b="b" SelectedStyle="/APA.XSL"/>)")});
    entries.push_back({"customXml/itemProps1.xml",
                       bytes(R"(<ds:datastoreItem ds:itemID="{C3}"><ds:schemaRefs><ds:schemaRef ds:uri=")"
                             R"(http://schemas.openxmlformats.org/officeDocument/2006/bibliography"/>)"
                             R"(</ds:schemaRefs></ds:datastoreItem>)")});
    const Bytes input = zipfix::archive(entries);
    for (const bool thorough : {false, true}) {
        const CleanResult r = Clean(Context::Background(), input, {.Thorough = thorough});
        ASSERT_FALSE(r.error) << r.error.message();
        EXPECT_NE(zipfix::read(r.output).find("customXml/item1.xml"), nullptr) << thorough;
        // The absence of a report line matters as well: a warning about customXml here would
        // appear for documents that hold nothing but an empty source list.
        for (const std::string& line : r.report.NotRemoved) EXPECT_EQ(line.find("customXml"), std::string::npos) << line;
        EXPECT_EQ(Clean(Context::Background(), r.output, {.Thorough = thorough}).report.Removed.MetadataItems, 0);
    }
}

// Looks at the ZIP layer alone. The input comes from docx(), so it has extra fields, a descriptor
// and an archive comment to lose, and it is read before cleaning to give the order and compressed
// bytes to compare with.
TEST(OfficeClean, ZipHeadersAreNormalisedAndUntouchedEntriesCopiedCompressed) {
    const Bytes input = docx();
    const zipfix::ReadArchive before = zipfix::read(input);
    const CleanResult r = Clean(Context::Background(), input);
    ASSERT_FALSE(r.error) << r.error.message();
    const zipfix::ReadArchive after = zipfix::read(r.output);
    EXPECT_EQ(after.commentLength, 0);
    // Without this the loop below would pass on an archive with no entries at all.
    ASSERT_FALSE(after.entries.empty());
    for (const zipfix::ReadEntry& e : after.entries) {
        EXPECT_EQ(e.time, 0) << e.name;
        // ZIP packs a date as years since 1980, month and day: 0 << 9 | 1 << 5 | 1 is 33, or 0x21,
        // which is 1 January 1980. A plain zero would mean month 0 and day 0, which is not a date.
        EXPECT_EQ(e.date, 0x21) << e.name;
        EXPECT_EQ(e.localExtra, 0) << e.name;
        EXPECT_EQ(e.centralExtra, 0) << e.name;
        // Bit 3 of the flags announces a data descriptor after the entry's data. With it clear,
        // the sizes and checksum have to be in the local header itself.
        EXPECT_EQ(e.flags & 8, 0) << e.name;
    }
    // word/styles.xml changes in nothing (and came with a data descriptor).
    const zipfix::ReadEntry* kept = after.find("word/styles.xml");
    ASSERT_NE(kept, nullptr);
    // The compressed bytes are compared instead of the text, because inflating and deflating again
    // could give the same text in different bytes and pass unnoticed.
    EXPECT_EQ(kept->compressed, before.find("word/styles.xml")->compressed);
    // The entries keep their order.
    std::vector<std::string> order;
    // The expected order is the input's list of names with the dropped ones left out. Comparing
    // complete lists catches an entry that moved and also one that cleaning added.
    for (const zipfix::ReadEntry& e : before.entries)
        if (after.find(e.name)) order.push_back(e.name);
    std::vector<std::string> got;
    for (const zipfix::ReadEntry& e : after.entries) got.push_back(e.name);
    EXPECT_EQ(got, order);
}

// The archive comment may hold what looks like an end record: the package is
// still recognised and read by its real one, and the comment goes.
TEST(OfficeClean, AnEndRecordInsideTheCommentIsNotTaken) {
    // The text ends in "PK" so that the next two bytes complete the signature of an end record.
    // The 18 zeros fill it up to the full 22 bytes, giving a record that claims no entries and no
    // comment. "and more" puts 8 bytes after it, so its comment length of 0 does not match where
    // the file ends. A reader searching backwards from the end meets this false record first.
    std::string comment = "QXSECRET PK";
    comment += std::string("\x05\x06", 2) + std::string(18, '\0') + "and more";
    const Bytes input = zipfix::archive(docxEntries(), comment);
    // Recognition is checked on its own, since taking the false record would show a package with
    // no entries and no format to find.
    EXPECT_EQ(InfoBytes(Context::Background(), input).info.Format, "docx");
    const CleanResult r = Clean(Context::Background(), input);
    ASSERT_FALSE(r.error) << r.error.message();
    EXPECT_EQ(zipfix::read(r.output).commentLength, 0);
    expectCleansAgainUnchanged(r.output);
}

TEST(OfficeClean, HostileArchivesAreRefusedFast) {
    const Bytes xml = bytes("<a/>");
    // Puts the entries under test behind two that make the package look like a Word document, so
    // it gets as far as the check in question and is not refused merely as an unknown format.
    auto docxWith = [&](std::vector<Entry> more) {
        std::vector<Entry> entries{{"[Content_Types].xml", bytes(ContentTypes)}, {"word/document.xml", xml}};
        entries.insert(entries.end(), more.begin(), more.end());
        return zipfix::archive(entries);
    };
    // Offset 0 is where the first entry starts, so two directory entries point at the same bytes.
    Entry overlapping{"word/b.xml", xml};
    overlapping.localOffset = 0;
    // Claims 2,147,483,647 bytes for data that is really 4096. DEFLATE expands at most about 1032
    // to 1, so that size would need some 2 MB of compressed data. The claim can be refused from
    // the two sizes, before any memory is set aside for it.
    Entry bomb{"word/c.xml", Bytes(4096, 'a')};
    bomb.declaredSize = 0x7FFFFFFF;
    // One byte short of the real 4096. The ratio is plausible, so this shows up only when
    // inflating yields more than was declared.
    Entry lying{"word/d.xml", Bytes(4096, 'a')};
    lying.declaredSize = 4095;
    // Bit 0 of the flags marks an encrypted entry. ZIP allows this, so the expected error is the
    // unsupported kind and not the malformed one.
    Entry encrypted{"word/e.xml", xml};
    encrypted.flags = 1;
    std::vector<Entry> many;
    // With the two entries docxWith puts first, the archive holds 20,003. They are empty and have
    // different names, so their number is the only thing to object to.
    for (int i = 0; i < 20001; ++i) many.push_back({"word/p" + std::to_string(i), {}, false});
    // 16,777,215 is far beyond the end of this small archive, so following the offset without
    // checking it would read outside the buffer.
    Entry pastTheEnd{"word/f.xml", xml};
    pastTheEnd.localOffset = 0x00FFFFFF;
    // The entry's data is in the file but the directory does not list it. Reading by the directory
    // alone would not come across the creator's name in it.
    Entry unlisted{"docProps/core.xml", bytes("<cp:coreProperties><dc:creator>QXSECRET</dc:creator></cp:coreProperties>")};
    unlisted.listed = false;
    std::vector<Entry> odtUnlisted{{"mimetype", bytes("application/vnd.oasis.opendocument.text"), false},
                                   {"content.xml", xml}};
    // With both entries unlisted the directory is empty, though the file still begins with the
    // media type of a text document.
    for (Entry& e : odtUnlisted) e.listed = false;

    // The error kinds carry image names but serve documents as well. The member is a reference, so
    // it must be bound to a lasting error object and not to a temporary one.
    const struct {
        const char* name;
        Bytes input;
        const Error& kind;
    } cases[] = {
        {"overlapping entries", docxWith({overlapping}), ErrMalformedImage},
        {"parent folder in a name", docxWith({{"word/../../etc/passwd", xml}}), ErrMalformedImage},
        {"absolute name", docxWith({{"/etc/passwd", xml}}), ErrMalformedImage},
        {"backslash in a name", docxWith({{"word\\x.xml", xml}}), ErrMalformedImage},
        {"names differing in case", docxWith({{"WORD/document.xml", xml}}), ErrMalformedImage},
        {"size beyond what DEFLATE reaches", docxWith({bomb}), ErrMalformedImage},
        {"size short of the data", docxWith({lying}), ErrMalformedImage},
        {"encrypted entry", docxWith({encrypted}), ErrUnsupportedImage},
        {"too many entries", docxWith(many), ErrMalformedImage},
        {"entry past the end", docxWith({pastTheEnd}), ErrMalformedImage},
        {"entry the directory leaves out", docxWith({unlisted}), ErrMalformedImage},
        {"directory listing no entry", zipfix::archive(odtUnlisted), ErrMalformedImage},
    };
    for (const auto& c : cases) {
        // The steady clock does not jump when the system time is set, so the measured time cannot
        // come out wrong for that reason.
        const auto start = std::chrono::steady_clock::now();
        const CleanResult r = Clean(Context::Background(), c.input);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(r.error.is(c.kind)) << c.name << ": [" << r.error.message() << "]";
        // A refusal must hand back no bytes, so that a caller cannot mistake a partly written
        // package for a result.
        EXPECT_TRUE(r.output.empty()) << c.name;
        // Two seconds is a generous bound, not a benchmark. It is there to catch work that grows
        // with what an archive claims instead of with what it holds.
        EXPECT_LT(took, std::chrono::seconds(2)) << c.name;
    }
}

// The parser stops at a zero byte and takes a second document element:
// what it would not see would be kept unread, and called clean.
TEST(OfficeClean, XmlHidingPartsFromTheParserIsRefused) {
    // This is a complete, empty properties element. A parser that stops after it sees a
    // well-formed part with nothing to remove, while the creator's name follows right behind.
    const std::string core = "<cp:coreProperties xmlns:cp=\"c\" xmlns:dc=\"d\"/>";
    const std::string hidden = "<dc:creator>QXSECRET</dc:creator>";
    // The text is a std::string because one case has a zero byte in the middle; as a C string it
    // would end there and lose the hidden part.
    const struct {
        const char* name;
        std::string coreXml;
    } cases[] = {
        {"zero byte", core + std::string(1, '\0') + hidden},
        {"second document element", core + "<cp:coreProperties>" + hidden + "</cp:coreProperties>"},
    };
    for (const auto& c : cases) {
        // Apart from the core properties the package is in order, so a refusal can only come from
        // that part.
        const Bytes input = zipfix::archive({{"[Content_Types].xml", bytes(ContentTypes)},
                                             {"word/document.xml", bytes("<w:document xmlns:w=\"w\"/>")},
                                             {"docProps/core.xml", bytes(c.coreXml)}});
        const CleanResult r = Clean(Context::Background(), input);
        EXPECT_TRUE(r.error.is(ErrMalformedImage)) << c.name << ": [" << r.error.message() << "]";
        EXPECT_TRUE(r.output.empty()) << c.name;
    }
}

// What cleaning removes may be a part's document element: it is emptied,
// never taken away, so that the part stays XML and cleans again unchanged.
TEST(OfficeClean, PartsStayXmlWhateverTheirDocumentElementHolds) {
    // Each case pairs the input with the exact text expected. In the first two, what is normally
    // cut out whole is the document element, so its content and attributes go, namespace
    // declaration included, and the tag stays. In the third, lastEdited appears twice and both
    // copies must go; stopping at the first match would leave the marker in the second.
    const struct {
        const char* name;
        const char* part;
        std::string xml;
        std::string cleaned;
    } cases[] = {
        {"revision-save IDs as the document element", "word/document.xml",
         R"(<w:rsids xmlns:w="w"><w:rsid w:val="QXSECRET"/></w:rsids>)", "<w:rsids></w:rsids>"},
        {"printer settings as the document element", "word/document.xml",
         R"(<w:printerSettings r:id="QXSECRET"/>)", "<w:printerSettings/>"},
        {"build numbers given twice", "xl/workbook.xml",
         R"(<workbook><fileVersion appName="xl" lastEdited="QXSECRET" lastEdited="QXSECRET"/></workbook>)",
         R"(<workbook><fileVersion appName="xl"/></workbook>)"},
    };
    for (const auto& c : cases) {
        const Bytes input =
            zipfix::archive({{"[Content_Types].xml", bytes(ContentTypes)}, {c.part, bytes(c.xml)}});
        const CleanResult r = Clean(Context::Background(), input);
        ASSERT_FALSE(r.error) << c.name << ": " << r.error.message();
        const zipfix::ReadArchive zip = zipfix::read(r.output);
        const zipfix::ReadEntry* part = zip.find(c.part);
        // The part must still be there at all: dropping it would get rid of the marker too, but
        // would break the package.
        ASSERT_NE(part, nullptr) << c.name;
        EXPECT_EQ(std::string(part->data.begin(), part->data.end()), c.cleaned) << c.name;
        // The second run meets the emptied element again and has to find nothing more to do, or
        // each run would count it as another removal.
        expectCleansAgainUnchanged(r.output);
    }
}

TEST(OfficeClean, SignedDocumentIsRefusedUnlessThorough) {
    std::vector<Entry> entries = docxEntries();
    entries.push_back({"_xmlsignatures/origin.sigs", {}, false});
    // The signature part carries the marker, so the thorough run must drop it for the final search
    // to pass.
    entries.push_back({"_xmlsignatures/sig1.xml", bytes("<Signature>QXSECRET</Signature>")});
    const Bytes input = zipfix::archive(entries);

    const CleanResult refused = Clean(Context::Background(), input);
    // Editing signed parts would make the signature invalid, so default cleaning stops with the
    // unsupported kind of error and leaves the decision to the user.
    EXPECT_TRUE(refused.error.is(ErrUnsupportedImage));
    // The message has to name the option that gets past the refusal, or the user would not know
    // how to go on.
    EXPECT_NE(refused.error.message().find("-thorough"), std::string::npos) << refused.error.message();
    // Inspection reads it all the same.
    const InfoResult info = InfoBytes(Context::Background(), input);
    ASSERT_FALSE(info.error) << info.error.message();
    // Here the whole entry must equal "digital signature"; the inspection test further down is
    // content with a part of the text.
    EXPECT_NE(std::find(info.info.MovieMetadata.begin(), info.info.MovieMetadata.end(), "digital signature"),
              info.info.MovieMetadata.end());

    const CleanResult r = Clean(Context::Background(), input, {.Thorough = true});
    ASSERT_FALSE(r.error) << r.error.message();
    const zipfix::ReadArchive zip = zipfix::read(r.output);
    EXPECT_EQ(zip.find("_xmlsignatures/sig1.xml"), nullptr);
    expectNoSecret(r.output, zip);
}

TEST(OfficeClean, WorkbookLosesSavedPathBuildNumbersAndCommentAuthors) {
    // Covers three different treatments in one part: build numbers are removed as attributes, the
    // user name is replaced, and the saved path goes along with the elements wrapped around it.
    const std::string workbook =
        R"(<workbook xmlns="m" xmlns:mc="mc" xmlns:x15ac="x"><fileVersion appName="xl" lastEdited="7" )"
        R"(lowestEdited="7" rupBuild="27425"/><fileSharing readOnlyRecommended="1" userName="QXSECRET Ann"/>)"
        R"(<mc:AlternateContent><mc:Choice Requires="x15">)"
        R"(<x15ac:absPath url="C:\Users\QXSECRET\Documents\"/></mc:Choice></mc:AlternateContent>)"
        R"(<sheets><sheet name="Sheet1" sheetId="1" r:id="rId1"/></sheets></workbook>)";
    // The comment refers to its author by position, with authorId="0". Deleting the author would
    // leave that index pointing at nothing, so the name is replaced inside the list.
    const std::string comments =
        R"(<comments xmlns="m"><authors><author>QXSECRET Eve</author></authors><commentList>)"
        R"(<comment ref="A1" authorId="0"><text><t>note kept</t></text></comment></commentList></comments>)";
    // The person's id is what other parts can refer to, so it has to survive while the display
    // name and the account are cleaned.
    const std::string persons =
        R"(<personList xmlns="p"><person displayName="QXSECRET Eve" id="{1}" userId="QXSECRET@example.org" )"
        R"(providerId="AD"/></personList>)";
    // A shared workbook's change history, as LibreOffice writes it.
    const std::string headers =
        R"(<headers xmlns="m" guid="{1}"><header guid="{1}" dateTime="2022-02-02T10:00:00.000000000Z" )"
        R"(userName="QXSECRET Carol" r:id="rId1" minRId="1" maxRId="1"/></headers>)";
    // The name and the time of the person are attributes on the same element as the guid and id;
    // only the neutral name is checked directly, the old one by the marker search.
    const std::string users =
        R"(<users xmlns="m" count="1"><userInfo guid="{2}" name="QXSECRET Dan" id="1" )"
        R"(dateTime="2022-02-02T10:00:00"/></users>)";
    const std::string log =
        R"(<revisions xmlns="m"><rcmt sheetId="1" cell="A1" guid="{3}" action="add" author="QXSECRET Eve"/>)"
        R"(</revisions>)";
    // Holds both a person and a date. The name is replaced and the refresh date removed, while the
    // version and record count beside them must come through.
    const std::string pivotCache =
        R"(<pivotCacheDefinition xmlns="m" r:id="rId1" refreshedBy="QXSECRET Pat" refreshedDate="45000.5" )"
        R"(createdVersion="8" recordCount="2"><cacheSource type="worksheet"/></pivotCacheDefinition>)";
    // The login is ann and not the marker because this part is kept as it is; the marker search
    // over the whole output would otherwise fail.
    const std::string connections =
        R"(<connections xmlns="m"><connection id="1" name="sales" type="1" refreshedVersion="8">)"
        R"(<dbPr connection="DSN=Sales;UID=ann" command="SELECT 1"/></connection></connections>)";
    // The content type list is empty, so the format "xlsx" cannot come from it and has to be
    // recognised from the rest of the package.
    const Bytes input = zipfix::archive({{"[Content_Types].xml", bytes("<Types/>")},
                                         {"xl/workbook.xml", bytes(workbook)},
                                         {"xl/pivotCache/pivotCacheDefinition1.xml", bytes(pivotCache)},
                                         {"xl/connections.xml", bytes(connections)},
                                         {"xl/comments1.xml", bytes(comments)},
                                         {"xl/persons/person.xml", bytes(persons)},
                                         {"xl/revisions/revisionHeaders.xml", bytes(headers)},
                                         {"xl/revisions/userNames.xml", bytes(users)},
                                         {"xl/revisions/revisionLog1.xml", bytes(log)},
                                         {"xl/worksheets/sheet1.xml", bytes("<worksheet><v>42</v></worksheet>")}});
    const CleanResult r = Clean(Context::Background(), input);
    ASSERT_FALSE(r.error) << r.error.message();
    EXPECT_EQ(r.report.Format, "xlsx");
    const zipfix::ReadArchive zip = zipfix::read(r.output);
    expectNoSecret(r.output, zip);
    // Only appName is left of the version element. The whole AlternateContent block is gone, since
    // its single choice held nothing but the path. The namespace declarations on the document
    // element stay although nothing uses them any more, because that tag is not edited.
    EXPECT_EQ(zip.text("xl/workbook.xml"), R"(<workbook xmlns="m" xmlns:mc="mc" xmlns:x15ac="x">)"
                                           R"(<fileVersion appName="xl"/>)"
                                           R"(<fileSharing readOnlyRecommended="1" userName="Author"/>)"
                                           R"(<sheets><sheet name="Sheet1" sheetId="1" r:id="rId1"/></sheets></workbook>)");
    EXPECT_NE(zip.text("xl/comments1.xml").find("<author>Author</author>"), std::string::npos);
    EXPECT_NE(zip.text("xl/comments1.xml").find("note kept"), std::string::npos);
    EXPECT_NE(zip.text("xl/persons/person.xml").find("id=\"{1}\""), std::string::npos);
    // The revision header keeps its dateTime attribute with a fixed neutral value, and the
    // fraction and the Z of the original go too. The guid and the revision numbers stay, as they
    // tie the history together.
    EXPECT_EQ(zip.text("xl/revisions/revisionHeaders.xml"),
              R"(<headers xmlns="m" guid="{1}"><header guid="{1}" dateTime="1970-01-01T00:00:00" )"
              R"(userName="Author" r:id="rId1" minRId="1" maxRId="1"/></headers>)");
    EXPECT_NE(zip.text("xl/revisions/userNames.xml").find(R"(name="Author")"), std::string::npos);
    EXPECT_NE(zip.text("xl/revisions/revisionLog1.xml").find(R"(author="Author")"), std::string::npos);
    // refreshedDate is removed together with the space before it, and refreshedBy becomes
    // "Author"; the rest of the tag is compared exactly.
    EXPECT_EQ(zip.text("xl/pivotCache/pivotCacheDefinition1.xml"),
              R"(<pivotCacheDefinition xmlns="m" r:id="rId1" refreshedBy="Author" )"
              R"(createdVersion="8" recordCount="2"><cacheSource type="worksheet"/></pivotCacheDefinition>)");
    // The data connections stay as they are, and the report says so.
    EXPECT_EQ(zip.text("xl/connections.xml"), connections);
    bool said = false;
    for (const std::string& line : r.report.NotRemoved) said |= line.find("data connections") != std::string::npos;
    EXPECT_TRUE(said);
    expectCleansAgainUnchanged(r.output);
}

TEST(OfficeClean, OpenDocumentKeepsItsMediaTypeFirstAndStored) {
    // Lists the thumbnail, so dropping that part means editing the manifest as well; otherwise it
    // would name a file that is no longer in the package.
    const std::string manifest =
        R"(<manifest:manifest xmlns:manifest="m"><manifest:file-entry manifest:full-path="/" )"
        R"(manifest:media-type="application/vnd.oasis.opendocument.text"/>)"
        R"(<manifest:file-entry manifest:full-path="content.xml" manifest:media-type="text/xml"/>)"
        R"(<manifest:file-entry manifest:full-path="Thumbnails/thumbnail.png" manifest:media-type="image/png"/>)"
        R"(</manifest:manifest>)";
    // The document statistic is in the same element as the names and dates and has to stay, so
    // this part is edited and not dropped.
    const std::string meta =
        R"(<office:document-meta xmlns:office="o" xmlns:meta="m" xmlns:dc="d"><office:meta>)"
        R"(<meta:initial-creator>QXSECRET Frank</meta:initial-creator><dc:date>2021-03-04T05:06:07</dc:date>)"
        R"(<meta:generator>QXSECRET Office/1.2</meta:generator><meta:document-statistic meta:page-count="1"/>)"
        R"(</office:meta></office:document-meta>)";
    // All three settings use the same element and differ only in the value of config:name.
    // Cleaning has to decide by that value: the two printer settings go and ZoomFactor stays.
    const std::string settings =
        R"(<office:document-settings xmlns:office="o" xmlns:config="c"><config:config-item-set>)"
        R"(<config:config-item config:name="PrinterName" config:type="string">QXSECRET-printer</config:config-item>)"
        R"(<config:config-item config:name="PrinterSetup" config:type="base64Binary">UVhTRUNSRVQ=</config:config-item>)"
        R"(<config:config-item config:name="ZoomFactor" config:type="short">100</config:config-item>)"
        R"(</config:config-item-set></office:document-settings>)";
    // An annotation keeps its author and date as child elements next to its text. The author is
    // replaced and the text kept, without disturbing the paragraph around it.
    const std::string content =
        R"(<office:document-content xmlns:office="o" xmlns:dc="d" xmlns:text="t"><office:body><office:text>)"
        R"(<text:p>Body text<office:annotation><dc:creator>QXSECRET Gina</dc:creator><dc:date>2021-03-04T05:06:07)"
        R"(</dc:date><text:p>annotation kept</text:p></office:annotation></text:p></office:text></office:body>)"
        R"(</office:document-content>)";
    // A chart embedded in the document keeps properties and slide-style
    // comments of its own.
    const std::string objectMeta =
        R"(<office:document-meta xmlns:office="o" xmlns:meta="m" xmlns:dc="d"><office:meta>)"
        R"(<dc:creator>QXSECRET Hal</dc:creator></office:meta></office:document-meta>)";
    // The annotation here has the officeooo prefix where the main document uses office. Both forms
    // have to be recognised, also in a part that lies in a folder of its own.
    const std::string objectContent =
        R"(<office:document-content xmlns:office="o" xmlns:officeooo="oo" xmlns:dc="d" xmlns:text="t">)"
        R"(<officeooo:annotation><dc:creator>QXSECRET Ida</dc:creator><dc:date>2021-03-04T05:06:07</dc:date>)"
        R"(<text:p>object note kept</text:p></officeooo:annotation></office:document-content>)";
    // The writer put the media type deflated and not first.
    const Bytes input = zipfix::archive(
        {{"mimetype", bytes("application/vnd.oasis.opendocument.text"), false},
         {"content.xml", bytes(content)},
         {"meta.xml", bytes(meta)},
         {"settings.xml", bytes(settings)},
         {"Thumbnails/thumbnail.png", bytes("QXSECRET thumbnail")},
         {"Object 1/meta.xml", bytes(objectMeta)},
         {"Object 1/content.xml", bytes(objectContent)},
         {"META-INF/manifest.xml", bytes(manifest)}});
    const CleanResult r = Clean(Context::Background(), input);
    ASSERT_FALSE(r.error) << r.error.message();
    EXPECT_EQ(r.report.Format, "odt");
    const zipfix::ReadArchive zip = zipfix::read(r.output);
    expectNoSecret(r.output, zip);
    ASSERT_FALSE(zip.entries.empty());
    EXPECT_EQ(zip.entries[0].name, "mimetype");
    // Method 0 means stored. Together with the first position it lets other programs read the
    // document type straight from the start of the file.
    EXPECT_EQ(zip.entries[0].method, 0);
    // A ZIP local header has 30 fixed bytes before the name, so the 8 letters of "mimetype" take
    // bytes 30 to 37. This checks the file itself, where the entry list comes from the directory
    // and could be in another order.
    EXPECT_EQ(std::string(r.output.begin() + 30, r.output.begin() + 38), "mimetype");
    EXPECT_EQ(zip.find("Thumbnails/thumbnail.png"), nullptr);
    EXPECT_EQ(zip.text("META-INF/manifest.xml").find("Thumbnails"), std::string::npos);
    EXPECT_NE(zip.text("META-INF/manifest.xml").find("content.xml"), std::string::npos);
    EXPECT_NE(zip.text("meta.xml").find("meta:page-count=\"1\""), std::string::npos);
    EXPECT_NE(zip.text("settings.xml").find("ZoomFactor"), std::string::npos);
    EXPECT_NE(zip.text("content.xml").find("annotation kept"), std::string::npos);
    // A whole element is expected here, which shows that the name was replaced and that the
    // element was not emptied or removed.
    EXPECT_NE(zip.text("content.xml").find("<dc:creator>Author</dc:creator>"), std::string::npos);
    EXPECT_NE(zip.text("Object 1/content.xml").find("object note kept"), std::string::npos);
    EXPECT_NE(zip.text("Object 1/content.xml").find("<dc:creator>Author</dc:creator>"), std::string::npos);
    expectCleansAgainUnchanged(r.output);
}

TEST(OfficeClean, InspectionNamesWhatTheDocumentCarries) {
    const DetailedInfoResult r = InfoBytesDetailed(Context::Background(), docx());
    ASSERT_FALSE(r.error) << r.error.message();
    EXPECT_EQ(r.info.Format, "docx");
    // Matches a part of the text, so an entry may carry details such as a count without breaking
    // the test.
    auto has = [&](std::string_view what) {
        for (const std::string& s : r.info.MovieMetadata)
            if (s.find(what) != std::string::npos) return true;
        return false;
    };
    for (std::string_view what : {"document properties", "revision-save IDs", "attached template path",
                                  "printer settings", "thumbnail", "pictures inside", "document variables"})
        EXPECT_TRUE(has(what)) << what;
    // Inspection must announce exactly as many items as default cleaning removes. Both calls to
    // docx() build the same package, so a difference can only come from the two counting
    // differently.
    EXPECT_EQ(r.info.MetadataItems, Clean(Context::Background(), docx()).report.Removed.MetadataItems);
    bool creator = false;
    for (const auto& [name, value] : r.info.MovieTags) creator |= name == "creator" && value == "QXSECRET Alice";
    EXPECT_TRUE(creator);

    // Findings name the people and the paths with a user's name in them.
    const FindingsResult found = FindingsBytes(Context::Background(), docx());
    ASSERT_FALSE(found.error) << found.error.message();
    EXPECT_EQ(found.findings.Format, "docx");
    // Finds an entry with the given key that concerns people and that default cleaning removes.
    // Only the first value is looked at, so the check for an empty list has to come before it. The
    // value may be part of a longer one, as with the template path.
    auto finding = [&](std::string_view key, std::string_view value) {
        for (const Finding& f : found.findings.Items)
            if (f.Key == key && f.Category == FindingCategory::People && !f.Values.empty() &&
                f.Values[0].find(value) != std::string::npos && f.RemovedBy == RemovedBy::DefaultCleaning)
                return true;
        return false;
    };
    EXPECT_TRUE(finding("author", "QXSECRET Alice"));
    EXPECT_TRUE(finding("company", "QXSECRET Corp"));
    // The escaped string holds one backslash and matches the middle of the external target in
    // SettingsRels.
    EXPECT_TRUE(finding("template-path", "Users\\QXSECRET"));
    // Carol is the author of the tracked insertion in the body, not of a comment; Dave wrote the
    // comment. Authors of tracked changes are therefore listed under this key too.
    EXPECT_TRUE(finding("comment-author", "QXSECRET Carol"));

    // The neutral names and dates cleaning leaves are not findings.
    const FindingsResult after = FindingsBytes(Context::Background(), Clean(Context::Background(), docx()).output);
    ASSERT_FALSE(after.error) << after.error.message();
    // Findings may remain after cleaning, for example the document variables, but none that
    // default cleaning claims to remove. The message allows for a finding without values, since
    // reading the first of an empty list would be undefined.
    for (const Finding& f : after.findings.Items)
        EXPECT_NE(f.RemovedBy, RemovedBy::DefaultCleaning) << f.Key << ": " << (f.Values.empty() ? "" : f.Values[0]);
}

}  // namespace
}  // namespace quorlix
