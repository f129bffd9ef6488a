// Sample documents for trying the tool out: a Word document and a PDF that
// carry what such files give away (author, company, template path, comment
// authors, revision IDs, a photo with a GPS position, an earlier revision).
#pragma once

#include <string>
#include <vector>

#include "pdf_builder.hpp"
#include "sample_images.hpp"
#include "zip_builder.hpp"

namespace samples {

// Assembles two office files in memory, with no input. The Word file is a list of named parts,
// mostly XML text, passed to the zip builder; its parts find each other through relationship IDs
// and paths, so a name changed in one part must change in the others. The PDF is built in two
// passes: a complete first revision, then an update appended to its bytes, which leaves the
// replaced text in the file. Both embed the picture that sampleJPEG returns.
inline Bytes sampleDOCX() {
    const auto b = [](std::string_view s) { return zipfix::bytes(s); };
    // Spliced into the root tags of document.xml and comments.xml. It declares the w and r
    // prefixes, and the drawing below relies on both without declaring them itself.
    const std::string w = R"(xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" )"
                          R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships")";
    // Serves as a prefix for relationship types: adding "/image" or "/comments" gives the full
    // type. The package namespace in the next string goes on the Relationships root element
    // instead.
    const std::string rels = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
    const std::string pkg = "http://schemas.openxmlformats.org/package/2006/relationships";
    // Sizes are in EMU, 914400 to the inch, so the picture shows at 1 by 0.75 inch; the extent and
    // the shape's ext carry the same pair. The r:embed value must equal an Id in
    // word/_rels/document.xml.rels, otherwise the picture has no target.
    const std::string drawing =
        R"(<w:drawing><wp:inline xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing">)"
        R"(<wp:extent cx="914400" cy="685800"/><wp:docPr id="1" name="Photo"/><a:graphic )"
        R"(xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main"><a:graphicData )"
        R"(uri="http://schemas.openxmlformats.org/drawingml/2006/picture"><pic:pic )"
        R"(xmlns:pic="http://schemas.openxmlformats.org/drawingml/2006/picture"><pic:nvPicPr><pic:cNvPr id="1" )"
        R"(name="photo.jpeg"/><pic:cNvPicPr/></pic:nvPicPr><pic:blipFill><a:blip r:embed="rIdPhoto"/>)"
        R"(<a:stretch><a:fillRect/></a:stretch></pic:blipFill><pic:spPr><a:xfrm><a:off x="0" y="0"/>)"
        R"(<a:ext cx="914400" cy="685800"/></a:xfrm><a:prstGeom prst="rect"><a:avLst/></a:prstGeom></pic:spPr>)"
        R"(</pic:pic></a:graphicData></a:graphic></wp:inline></w:drawing>)";
    // Each part needs a content type, from an Override for its path or a Default for its
    // extension; the photo gets its type from the jpeg Default. Relationship targets are relative
    // to the folder of the source part, so "media/image1.jpeg" means word/media/image1.jpeg.
    // Comment id 0 ties the range marks and the reference in document.xml to the entry in
    // comments.xml.
    std::vector<zipfix::Entry> entries = {
        {"[Content_Types].xml",
         b(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
           R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
           R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
           R"(<Default Extension="xml" ContentType="application/xml"/><Default Extension="jpeg" ContentType="image/jpeg"/>)"
           R"(<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.)"
           R"(wordprocessingml.document.main+xml"/><Override PartName="/word/comments.xml" ContentType="application/)"
           R"(vnd.openxmlformats-officedocument.wordprocessingml.comments+xml"/><Override PartName="/docProps/core.xml" )"
           R"(ContentType="application/vnd.openxmlformats-package.core-properties+xml"/><Override )"
           R"(PartName="/docProps/app.xml" ContentType="application/vnd.openxmlformats-officedocument.)"
           R"(extended-properties+xml"/></Types>)")},
        {"_rels/.rels",
         b(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Relationships xmlns=")" + pkg +
           R"("><Relationship Id="rId1" Type=")" + rels + R"(/officeDocument" Target="word/document.xml"/>)"
           R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/package/2006/relationships/metadata/)"
           R"(core-properties" Target="docProps/core.xml"/><Relationship Id="rId3" Type=")" + rels +
           R"(/extended-properties" Target="docProps/app.xml"/></Relationships>)")},
        {"docProps/core.xml",
         b(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><cp:coreProperties xmlns:cp="http://schemas.)"
           R"(openxmlformats.org/package/2006/metadata/core-properties" xmlns:dc="http://purl.org/dc/elements/1.1/" )"
           R"(xmlns:dcterms="http://purl.org/dc/terms/" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">)"
           R"(<dc:title>Offer for the Harbour Street flat</dc:title><dc:creator>Sample Author</dc:creator>)"
           R"(<cp:lastModifiedBy>Sample Reviewer</cp:lastModifiedBy><cp:revision>12</cp:revision>)"
           R"(<dcterms:created xsi:type="dcterms:W3CDTF">2024-05-01T08:30:00Z</dcterms:created>)"
           R"(<dcterms:modified xsi:type="dcterms:W3CDTF">2024-05-03T17:45:00Z</dcterms:modified>)"
           R"(</cp:coreProperties>)")},
        {"docProps/app.xml",
         b(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Properties xmlns="http://schemas.)"
           R"(openxmlformats.org/officeDocument/2006/extended-properties"><Template>C:\Users\sample.author\AppData\)"
           R"(Roaming\Microsoft\Templates\Offer.dotm</Template><TotalTime>184</TotalTime><Pages>1</Pages>)"
           R"(<Application>Microsoft Office Word</Application><Company>Sample Estates Ltd</Company>)"
           R"(<AppVersion>16.0000</AppVersion></Properties>)")},
        {"word/_rels/document.xml.rels",
         b(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Relationships xmlns=")" + pkg +
           R"("><Relationship Id="rIdPhoto" Type=")" + rels + R"(/image" Target="media/image1.jpeg"/>)"
           R"(<Relationship Id="rIdComments" Type=")" + rels + R"(/comments" Target="comments.xml"/>)"
           R"(</Relationships>)")},
        {"word/document.xml",
         b(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><w:document )" + w +
           R"(><w:body><w:p w:rsidR="00A1B2C3" w:rsidRDefault="00A1B2C3"><w:commentRangeStart w:id="0"/><w:r>)"
           R"(<w:t>We offer the asking price for the flat.</w:t></w:r><w:commentRangeEnd w:id="0"/><w:r>)"
           R"(<w:commentReference w:id="0"/></w:r></w:p><w:p><w:ins w:id="1" w:author="Sample Reviewer" )"
           R"(w:date="2024-05-03T17:40:00Z"><w:r><w:t>Completion in June.</w:t></w:r></w:ins></w:p><w:p><w:r>)" +
           drawing + R"(</w:r></w:p><w:sectPr/></w:body></w:document>)")},
        {"word/comments.xml",
         b(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><w:comments )" + w +
           R"(><w:comment w:id="0" w:author="Sample Reviewer" w:initials="SR" w:date="2024-05-03T17:41:00Z">)"
           R"(<w:p><w:r><w:t>Can we go lower?</w:t></w:r></w:p></w:comment></w:comments>)")},
        {"word/media/image1.jpeg", sampleJPEG(), false},
    };
    // The loop takes entries by reference so that the extra data lands in the list that is
    // archived, the photo included.
    for (zipfix::Entry& e : entries) e.extra = zipfix::writerExtras();
    return zipfix::archive(entries);
}

// A PDF as an office suite exports it, then edited: the first revision's
// text is replaced by an appended update that also adds the properties.
inline Bytes samplePDF() {
    // Held in a variable because the begin and end iterators used below must come from the same
    // container.
    const Bytes photo = sampleJPEG();
    // The catalog and the page resources already name objects 7 and 6, so both must be added to
    // the map before build runs.
    pdf::Objects objects = pdf::document("Draft: we could pay more", "",
                                         "/Metadata 7 0 R", "/XObject << /Im1 6 0 R >>");
    // The iterator pair copies the JPEG with its zero bytes, and stream takes /Length from that
    // full size. DCTDecode lets the JPEG data stand as it is.
    objects[6] = pdf::stream("/Type /XObject /Subtype /Image /Width 64 /Height 48 /ColorSpace /DeviceGray "
                             "/BitsPerComponent 8 /Filter /DCTDecode",
                             std::string(photo.begin(), photo.end()));
    objects[7] = pdf::stream("/Type /Metadata /Subtype /XML", kXMP);
    // The highest object number is 7, so build writes /Size 8. This trailer has no /Info entry.
    const std::string first = pdf::build(objects, "/Root 1 0 R");
    const std::string info = "<< /Author (Sample Author) /Creator (Microsoft Word) /Producer (Sample PDF Maker 2.1) "
                             "/CreationDate (D:20240501083000+02'00') /Company (Sample Estates Ltd) >>";
    // The matrix scales the image to 128 by 96 points at (72, 560), so its top edge at 656 stays
    // below the text line at 700. The q and Q pair keeps that scaling away from the text. The page
    // helper doesn't escape its text, so parentheses in it must balance.
    const std::string content = "q 128 0 0 96 72 560 cm /Im1 Do Q " + pdf::page("Offer: the asking price");
    // Object 5 is redefined under its old number, so the page's /Contents reference reaches the
    // new text without a change to the page. Object 8 is new, which makes the size 9. /Prev gets
    // the first table's offset, through which readers find the untouched objects, and /Root is
    // repeated because the newest trailer must name the catalog too.
    return pdf::bytes(pdf::update(first, pdf::lastXref(first), 9,
                                  {{5, pdf::stream("", content)}, {8, info}}, "/Root 1 0 R /Info 8 0 R"));
}

}  // namespace samples
