// The part of the PDF format that speaks to qpdf, behind standard types
// only. qpdf's headers are read by pdf_qpdf.cpp alone, which is compiled as
// C++17: qpdf 11.3's JSON.hh does not compile as C++20 with clang before 15.
// This header must stay valid C++17 for that reason: no qpdf type and no
// project header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quorlix::pdfqpdf {

// What the walk found in a document, and what it took out when cleaning.
struct Survey {
    int pages = 0;
    bool reconstructed = false;  // qpdf rebuilt the cross-reference table to read it
    bool encrypted = false;
    int encryptionRevision = 0;
    bool linearized = false;
    bool hasInfo = false;
    std::vector<std::pair<std::string, std::string>> info;  // key without the slash, value as text
    int metadataStreams = 0;
    std::vector<std::string> xmp;  // packets read, the catalog's first
    int pieceInfo = 0;
    int lastModified = 0;
    int thumbnails = 0;
    int annotationAuthors = 0;
    int annotationDates = 0;
    std::vector<std::string> authors;
    int jpegs = 0;                       // images whose filter chain ends in DCTDecode
    std::vector<std::string> jpegsLeft;  // images whose filters keep them out of reach, and why
    int attachments = 0;
    int attachmentDates = 0;
    int javascript = 0;
    int signatures = 0;
    bool outputIntents = false;
    std::vector<std::string> privateKeys;
    std::vector<std::string> alsoRemoved;  // thorough
    bool pdfa = false;
    bool pdfaPacketWritten = false;  // the catalog packet was replaced by the minimal one
    std::string pdfaPart, pdfaConformance, pdfaAmendment, pdfaRevision;
    bool keptID = false;  // the file identifier stays, as the encryption key is derived from it
    // Objects in the cross-reference table that the last revision does not
    // reach (object and cross-reference streams, the encryption dictionary
    // and linearization data aside): a rewrite drops them.
    int unreachable = 0;
};

struct WalkOptions {
    bool apply = false;  // remove what the options remove, then rewrite
    bool thorough = false;
    bool keepICC = false;
};

enum class Status { Ok, NeedsPassword, Unsupported, Malformed, Signed, Stopped };

struct Outcome {
    Status status = Status::Ok;
    std::string detail;  // qpdf's message, for Unsupported and Malformed
};

// The caller's side of the walk: its context, and the JPEG images placed on
// the pages, which go through the registry as files inside files.
class Images {
public:
    virtual ~Images() = default;
    // True when the caller's context has ended: the walk stops with
    // Status::Stopped.
    virtual bool stopped() = 0;
    // A JPEG image, `jpeg` being its bytes inside any Flate layers, named
    // "object 12 (JPEG image)". Inspecting, only the first `jpeg.size()`
    // bytes may be given (`whole` false), enough for its headers. Cleaning,
    // returns 1 with `cleaned` set when the cleaned bytes replace the image,
    // 0 when it stays as it is, and -1 when cleaning failed: the walk then
    // stops with Status::Stopped and the caller keeps the reason.
    virtual int image(const std::string& name, const std::string& jpeg, bool whole, std::string& cleaned) = 0;
};

// Reads the document without changing it.
Outcome survey(const std::uint8_t* data, std::size_t size, Images& images, Survey& s);

// Runs the walk with removals, then has qpdf write the last revision into
// `output`, with a file identifier derived from the cleaned content.
// `output` is left empty when the walk removed nothing and the file holds
// no object the rewrite would drop, no earlier revision (`earlierRevisions`)
// and no damage: the input is then its own cleaned form.
Outcome clean(const std::uint8_t* data, std::size_t size, const WalkOptions& options, int earlierRevisions,
              Images& images, Survey& s, std::vector<std::uint8_t>& output);

}  // namespace quorlix::pdfqpdf
