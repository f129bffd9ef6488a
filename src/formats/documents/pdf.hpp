// PDF documents, on qpdf. Cleaning is a full rewrite of the document's last
// revision: only objects reachable from it are written, so earlier revisions,
// unreferenced objects and appended updates do not survive. No qpdf type
// appears outside pdf.cpp; a build without qpdf (QUORLIX_PDF off, the
// WebAssembly build) recognises PDFs and refuses them by name.
#pragma once

#include "engine/internal.hpp"
#include "findings/readers.hpp"

namespace quorlix {

// "%PDF-" at the start of the input.
bool isPDF(ByteView input) noexcept;

CleanPlan planPDF(const Context& ctx, ByteView input, const CleanOptions& options);
InfoResult infoPDF(const Context& ctx, ByteView input);
DetailedInfoResult infoPDFDetailed(const Context& ctx, ByteView input);

// How many earlier revisions (incremental updates) the file holds, read from
// its chain of cross-reference sections; a linearized file's first-page
// section is not counted as a revision.
int pdfEarlierRevisions(ByteView input) noexcept;

namespace findings {
// What the document gives away: its /Info entries, XMP packets, annotation
// authors, earlier revisions, attachments, JavaScript, and the findings of
// the JPEG images placed on its pages.
Error pdfFindings(const Context& ctx, ByteView input, FindingList& list);
}  // namespace findings

}  // namespace quorlix
