// PDF documents on qpdf; see pdf.hpp. The walk and the rewrite are in
// pdf_qpdf.cpp; this side turns what they found into reports and findings,
// and sends the JPEG images placed on the pages through the registry.
#include "formats/documents/pdf.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "engine/nested.hpp"

#ifdef QUORLIX_HAVE_QPDF
#include "formats/documents/pdf_qpdf.hpp"
#endif

namespace quorlix {

// Answers for PDF input in three ways: a cleaning plan with its report, an inspection result, and
// a list of findings. planPDF runs pdfqpdf::clean, while inspectPDF and pdfFindings share
// surveyPDF; both routes fill a Survey for the document and, through RegistryImages, an
// ImageSurvey for its JPEG images. fromOutcome turns the walk's status into an Error, which has to
// be tested before either survey is used. Earlier revisions are counted separately from the raw
// bytes. Without qpdf the entry points return leftOut, but recognition and the revision count
// still work.
bool isPDF(ByteView input) noexcept { return hasPrefix(input, "%PDF-"); }

namespace {

std::string_view text(ByteView bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

// Position of `needle` in `hay` at or after `from` and before `to`, or npos.
std::size_t findIn(std::string_view hay, std::string_view needle, std::size_t from, std::size_t to) {
    // Clamping lets callers pass a limit such as at + 65536 that runs past the end. The search
    // runs in a cut view, so the whole needle has to lie before `to`.
    to = std::min(to, hay.size());
    if (from >= to) return std::string_view::npos;
    const std::size_t at = hay.substr(from, to - from).find(needle);
    return at == std::string_view::npos ? at : from + at;
}

// The decimal number after `at` (spaces skipped), or -1.
long long numberAt(std::string_view s, std::size_t at) {
    while (at < s.size() && (s[at] == ' ' || s[at] == '\r' || s[at] == '\n' || s[at] == '\t')) ++at;
    // Staying at -1 until a digit is seen keeps "no number" apart from a real 0. The limit of
    // fifteen digits keeps the value within long long; a longer run is cut off there.
    long long value = -1;
    for (std::size_t digits = 0; at < s.size() && s[at] >= '0' && s[at] <= '9' && digits < 15; ++at, ++digits)
        value = (value < 0 ? 0 : value * 10) + (s[at] - '0');
    return value;
}

}  // namespace

// Counts the cross-reference sections reachable from the end of the file, less those an untouched
// file has. A plain file has one section and gives 0; one incremental update makes it two and
// gives 1. A file without a final startxref also gives 0.
int pdfEarlierRevisions(ByteView input) noexcept {
    const std::string_view s = text(input);
    const std::size_t tailFrom = s.size() > 2048 ? s.size() - 2048 : 0;
    // Each update appends its own startxref, so the search runs backwards to start from the newest
    // section.
    const std::size_t last = s.substr(tailFrom).rfind("startxref");
    if (last == std::string_view::npos) return 0;
    long long offset = numberAt(s, tailFrom + last + 9);
    // Ends a chain that circles: if two sections name each other, each is counted once and the
    // loop stops.
    std::set<long long> seen;
    int sections = 0;
    // Each cross-reference section names the one before it with /Prev; the
    // chain is followed as far as it leads, each offset once.
    while (offset >= 0 && static_cast<std::size_t>(offset) < s.size() && seen.insert(offset).second &&
           sections < 10000) {
        ++sections;
        const std::size_t at = static_cast<std::size_t>(offset);
        std::size_t from = at, to = std::string_view::npos;
        // A table has its /Prev in the trailer that follows it, a cross-reference stream in its
        // own dictionary, before the word "stream". The search is held to that range because other
        // objects, such as outline items, use a /Prev key with another meaning.
        if (s.compare(at, 4, "xref") == 0) {
            from = findIn(s, "trailer", at, s.size());
            if (from == std::string_view::npos) break;
            to = findIn(s, "startxref", from, s.size());
        } else {
            to = findIn(s, "stream", at, at + 65536);
        }
        // When the closing word is not found, a window of 65536 bytes stands in for the end of the
        // section.
        if (to == std::string_view::npos) to = std::min(s.size(), from + 65536);
        const std::size_t prev = findIn(s, "/Prev", from, to);
        offset = prev == std::string_view::npos ? -1 : numberAt(s, prev + 5);
    }
    // Linearization splits the table in two even in a file that was never updated, so one more
    // section is taken off: 2 - 1 - 1 = 0, and 3 - 1 - 1 = 1 after an update. The max covers a
    // chain with no section at all, which would give -1.
    const bool linearized = findIn(s, "/Linearized", 0, 1024) != std::string_view::npos;
    return std::max(0, sections - 1 - (linearized && sections > 1 ? 1 : 0));
}

namespace {

#ifdef QUORLIX_HAVE_QPDF

using pdfqpdf::Status;
using pdfqpdf::Survey;

// What the JPEG images placed on the pages carried, and what cleaning took
// from them.
struct ImageSurvey {
    // Counts images whose headers showed metadata, whether inspecting or cleaning. `cleaned`
    // counts those given new bytes, so the two can differ, for instance when an image was handed
    // over only in part.
    int withMetadata = 0;
    int cleaned = 0;
    std::vector<std::string> kinds;  // "EXIF", "XMP", ... each once
    std::vector<std::string> notRemoved;
    Findings findings;
    // Filled only when inspecting with findings wanted; it stays empty on the cleaning path.
    std::optional<EXIFData> firstEXIF;
    Removed removed;
};

void addOnce(std::vector<std::string>& list, const std::string& item) {
    if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

ByteView bytesOf(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// The JPEG images, as files inside the document: inspected through the
// registry, or cleaned with the caller's options.
class RegistryImages final : public pdfqpdf::Images {
public:
    // The context and options are copied, but `s` is held by reference, so the caller's
    // ImageSurvey has to outlive the handler. `readFindings` has an effect only when `clean` is
    // false.
    RegistryImages(const Context& ctx, const CleanOptions& options, bool clean, bool readFindings, ImageSurvey& s)
        : ctx_(ctx), options_(options), clean_(clean), readFindings_(readFindings), s_(s) {}

    bool stopped() override { return static_cast<bool>(ctx_.err()); }

    // Returns 1 with the new bytes in `cleaned`, 0 when there is nothing to replace, and -1 after
    // storing the failure in error_, where fromOutcome finds it through error().
    int image(const std::string& name, const std::string& jpeg, bool whole, std::string& cleaned) override {
        const ByteView bytes = bytesOf(jpeg);
        // The headers are enough to say what an image carries; a prefix that
        // does not reach the picture's data is read as a whole file would be.
        InfoResult info = InfoBytes(ctx_, bytes);
        // An image whose headers cannot be read is left out of the counts without ending the walk.
        // When cleaning, nesting.clean below still decides whether it is a failure.
        if (!info.error) {
            const Info& i = info.info;
            // One image adds one here however many kinds it carries: a JPEG with EXIF and XMP
            // raises the count by 1 but puts two names into `kinds`.
            if (i.HasEXIF || i.HasXMP || i.HasIPTC || i.HasComments || i.HasC2PA) ++s_.withMetadata;
            if (i.HasEXIF) addOnce(s_.kinds, "EXIF");
            if (i.HasXMP) addOnce(s_.kinds, "XMP");
            if (i.HasIPTC) addOnce(s_.kinds, "IPTC");
            if (i.HasComments) addOnce(s_.kinds, "comments");
            if (i.HasC2PA) addOnce(s_.kinds, "C2PA");
        }
        if (!clean_) {
            if (readFindings_) {
                NestingScope nesting(ctx_, options_);
                Findings found = nesting.findings({bytes, name, "image/jpeg"});
                for (Finding& f : found.Items) s_.findings.Items.push_back(std::move(f));
                for (std::string& n : found.Notes) s_.findings.Notes.push_back(std::move(n));
                // Once one image has supplied EXIF, later images are spared the second, detailed
                // read.
                if (!s_.firstEXIF) {
                    DetailedInfoResult detail = InfoBytesDetailed(ctx_, bytes);
                    if (!detail.error && detail.info.EXIFData) s_.firstEXIF = detail.info.EXIFData;
                }
            }
            return 0;
        }
        // The output would replace the entire image, so one of which only a prefix is at hand has
        // to be left alone.
        if (!whole) return 0;
        NestingScope nesting(ctx_, options_);
        EmbeddedResult r = nesting.clean({bytes, name, "image/jpeg"});
        if (r.error) {
            error_ = std::move(r.error);
            return -1;
        }
        // Recorded before the test on `cleaned`, so that an image that was not rewritten can still
        // report what stays in it. The image's name goes in front because the lines of all images
        // end up in one list.
        for (const std::string& what : r.report.NotRemoved) s_.notRemoved.push_back(name + ": " + what);
        if (!r.cleaned) return 0;
        ++s_.cleaned;
        const Removed& rem = r.report.Removed;
        // Or-ing gathers the flags over the images; plain assignment would let a later image
        // without EXIF hide that an earlier one lost it.
        s_.removed.EXIF |= rem.EXIF;
        s_.removed.XMP |= rem.XMP;
        s_.removed.IPTC |= rem.IPTC;
        s_.removed.Comments |= rem.Comments;
        s_.removed.C2PA |= rem.C2PA;
        cleaned.assign(reinterpret_cast<const char*>(r.output.data()), r.output.size());
        return 1;
    }

    // Why the walk stopped: an image that failed, or the context's end.
    Error error() const { return error_ ? error_ : ctx_.err(); }

private:
    Context ctx_;
    CleanOptions options_;
    bool clean_;
    bool readFindings_;
    ImageSurvey& s_;
    Error error_;
};

Error fromOutcome(const pdfqpdf::Outcome& o, const RegistryImages& images) {
    switch (o.status) {
        case Status::Ok: return Error();
        case Status::NeedsPassword: return Error::Detail(ErrUnsupportedImage, "PDF needs a password");
        case Status::Unsupported: return Error::Detail(ErrUnsupportedImage, "PDF: " + o.detail);
        case Status::Signed:
            return Error::Detail(ErrUnsupportedImage,
                                 "signed PDF: rewriting it would break the signature (-thorough removes the "
                                 "signature with its signer's name and certificate)");
        case Status::Stopped: {
            // An image's own failure goes before the end of the context. The fallback text keeps a
            // stop with neither cause from returning an empty Error, which callers take for
            // success.
            Error err = images.error();
            return err ? err : Error::New("PDF: the walk stopped");
        }
        case Status::Malformed: break;
    }
    return malformed("PDF: " + o.detail);
}

// Inspection runs with default options, so what is found does not depend on how a caller would
// clean. `readImages` asks for the images' findings and EXIF as well; their kinds are counted
// either way.
Error surveyPDF(const Context& ctx, ByteView input, bool readImages, Survey& s, ImageSurvey& images) {
    RegistryImages handler(ctx, CleanOptions{}, false, readImages, images);
    return fromOutcome(pdfqpdf::survey(input.data(), input.size(), handler, s), handler);
}

std::vector<std::string> kindsFound(const Survey& s, const ImageSurvey& images, int earlierRevisions) {
    std::vector<std::string> kinds;
    auto add = [&](int n, const std::string& what) {
        // A count of 0 adds nothing, 1 adds the bare name "XMP", and 3 adds "XMP (3)".
        if (n > 0) kinds.push_back(what + (n > 1 ? " (" + std::to_string(n) + ")" : ""));
    };
    if (s.hasInfo) kinds.emplace_back("document information (/Info)");
    add(s.metadataStreams, "XMP");
    add(earlierRevisions, "earlier revisions");
    add(s.pieceInfo, "private application data (PieceInfo)");
    add(s.lastModified, "modification dates");
    add(s.thumbnails, "page thumbnails");
    add(s.annotationAuthors, "annotation authors");
    add(s.annotationDates, "annotation dates");
    add(s.attachmentDates, "attached files' dates");
    if (images.withMetadata > 0) {
        std::string k;
        // Two images that carry EXIF and XMP between them give "JPEG images with metadata (2:
        // EXIF, XMP)"; the number counts images, not kinds.
        for (const std::string& kind : images.kinds) k += (k.empty() ? "" : ", ") + kind;
        kinds.push_back("JPEG images with metadata (" + std::to_string(images.withMetadata) + ": " + k + ")");
    }
    add(s.attachments, "attachments");
    add(s.javascript, "JavaScript");
    add(s.signatures, "signatures");
    add(static_cast<int>(s.privateKeys.size()), "private catalog keys");
    if (s.encrypted) kinds.push_back("encryption (revision " + std::to_string(s.encryptionRevision) + ")");
    if (s.pdfa) kinds.push_back("PDF/A-" + s.pdfaPart + s.pdfaConformance);
    return kinds;
}

// Keep this sum in step with MetadataItems in planPDF, which adds the same document counters but
// takes images.cleaned in place of images.withMetadata. Earlier revisions are listed by kindsFound
// yet counted in neither.
std::int64_t removableCount(const Survey& s, const ImageSurvey& images) {
    return (s.hasInfo ? 1 : 0) + s.metadataStreams + s.pieceInfo + s.lastModified + s.thumbnails +
           s.annotationAuthors + s.annotationDates + s.attachmentDates + images.withMetadata;
}

#endif  // QUORLIX_HAVE_QPDF

#ifndef QUORLIX_HAVE_QPDF
Error leftOut() {
    return Error::Detail(ErrUnsupportedImage, "PDF: this build of quorlix leaves PDF out (built without qpdf)");
}
#endif

}  // namespace

CleanPlan planPDF(const Context& parent, ByteView input, const CleanOptions& options) {
    CleanPlan result;
#ifndef QUORLIX_HAVE_QPDF
    (void)parent, (void)input, (void)options;
    result.error = leftOut();
    return result;
#else
    std::pair<Context, Context::CancelFunc> deadline = deadlineContext(parent);
    const Context& ctx = deadline.first;
    ContextRelease guard(std::move(deadline.second));
    Survey s;
    ImageSurvey images;
    Bytes written;
    const int earlierRevisions = pdfEarlierRevisions(input);
    RegistryImages handler(ctx, options, true, false, images);
    pdfqpdf::WalkOptions walk;
    walk.thorough = options.Thorough;
    walk.keepICC = options.KeepICC;
    const pdfqpdf::Outcome outcome =
        pdfqpdf::clean(input.data(), input.size(), walk, earlierRevisions, handler, s, written);
    if (Error err = fromOutcome(outcome, handler)) {
        result.error = std::move(err);
        return result;
    }
    // An Ok outcome says nothing about the context, so one that ended while the walk was finishing
    // is caught here, before a plan is built.
    if (Error err = ctx.err()) {
        result.error = std::move(err);
        return result;
    }
    // A damaged file is read through a rebuilt cross-reference table, and
    // the rewrite of what was rebuilt may still hold what a reading of the
    // rewrite drops. It is rewritten until it stands still, so that
    // cleaning the output again changes nothing; a file that does not
    // settle is refused.
    for (int pass = 0; s.reconstructed && !written.empty(); ++pass) {
        // Passes 0, 1 and 2 may each rewrite the previous output, so a file is refused after at
        // most four rewrites, counting the first.
        if (pass == 3) {
            result.error = malformed("PDF: the damaged file does not settle when rewritten");
            return result;
        }
        // The repeat gets surveys of its own, so that the report below describes the caller's
        // input and not what was left after the first rewrite.
        Survey again;
        ImageSurvey againImages;
        RegistryImages againHandler(ctx, options, true, false, againImages);
        Bytes next;
        // The revisions are counted afresh because `written` has its own cross-reference chain,
        // unrelated to that of the input.
        const pdfqpdf::Outcome o = pdfqpdf::clean(written.data(), written.size(), walk, pdfEarlierRevisions(written),
                                                  againHandler, again, next);
        if (Error err = fromOutcome(o, againHandler)) {
            result.error = std::move(err);
            return result;
        }
        // Empty output and identical output both mean that nothing changed, so `written` already
        // holds the settled form and is kept.
        if (next.empty() || next == written) break;
        written = std::move(next);
    }
    // No output: the input is its own cleaned form.
    if (written.empty() || (written.size() == input.size() && std::equal(written.begin(), written.end(), input.begin())))
        result.plan.keep(0, input.size());
    else
        result.plan.insertOwned(std::move(written));

    Report& r = result.report;
    r.Format = "pdf";
    r.InputBytes = static_cast<std::int64_t>(input.size());
    // Has to follow the choice of plan above, since the size is taken from the plan.
    r.OutputBytes = static_cast<std::int64_t>(result.plan.outputSize());
    r.Removed.XMP = s.metadataStreams > 0 || images.removed.XMP;
    r.Removed.EXIF = images.removed.EXIF;
    r.Removed.IPTC = images.removed.IPTC;
    r.Removed.Comments = images.removed.Comments;
    r.Removed.C2PA = images.removed.C2PA;
    // Images count by `cleaned`, since those merely seen lost nothing. With /Info, two XMP streams
    // and three JPEGs of which two were rewritten, the figure is 1 + 2 + 2 = 5.
    r.Removed.MetadataItems = (s.hasInfo ? 1 : 0) + s.metadataStreams + s.pieceInfo + s.lastModified + s.thumbnails +
                              s.annotationAuthors + s.annotationDates + s.attachmentDates + images.cleaned;
    // What stays that may still say who or link copies, each with the
    // option that removes it, or that none does: the file's identifier when
    // its encryption key is derived from it, attachments and JavaScript
    // before -thorough, and what stays in the images. A cleaning that keeps
    // any of it is never called clean.
    if (s.keptID)
        r.NotRemoved.push_back(
            "file identifier (/ID) in the trailer: no option removes it (the encryption key is derived from it)");
    // The counts alone do not tell whether these items stayed, so the option decides whether they
    // are listed.
    if (!options.Thorough) {
        if (s.attachments > 0) r.NotRemoved.push_back("attachments in the document: -thorough removes them");
        if (s.javascript > 0) r.NotRemoved.push_back("JavaScript in the document: -thorough removes it");
    }
    for (const std::string& left : s.jpegsLeft) r.NotRemoved.push_back(left + "; its metadata stays");
    for (const std::string& left : images.notRemoved) r.NotRemoved.push_back(left);
    if (s.pdfaPacketWritten)
        r.NotRemoved.push_back("PDF/A identification, as a minimal XMP packet (PDF/A requires one)");
    if (s.reconstructed)
        r.NotRemoved.push_back("note: the file was damaged; its cross-reference table was rebuilt to read it");
    if (options.any()) {
        OptionReport kept;
        kept.Options = options;
        // Without Thorough, an output intent is enough to report the profile as kept. With
        // Thorough it also takes KeepICC or a PDF/A file. `Kept` stays unset when no option was
        // given.
        kept.ICCKept = s.outputIntents && (!options.Thorough || options.KeepICC || s.pdfa);
        kept.AlsoRemoved = s.alsoRemoved;
        r.Kept = std::move(kept);
    }
    return result;
#endif
}

namespace {

// Both inspection entry points end here. With `detailed` false the nested findings and the EXIF
// read are skipped, but the images are still looked at, so the counts and kinds are the same in
// both results.
DetailedInfoResult inspectPDF(const Context& parent, ByteView input, bool detailed) {
    DetailedInfoResult result;
#ifndef QUORLIX_HAVE_QPDF
    (void)parent, (void)input, (void)detailed;
    result.error = leftOut();
    return result;
#else
    auto [ctx, release] = deadlineContext(parent);
    ContextRelease guard(std::move(release));
    Survey s;
    ImageSurvey images;
    if (Error err = surveyPDF(ctx, input, detailed, s, images)) {
        result.error = std::move(err);
        return result;
    }
    DetailedInfo& info = result.info;
    info.Format = "pdf";
    info.InputBytes = static_cast<std::int64_t>(input.size());
    info.HasXMP = s.metadataStreams > 0;
    const int earlierRevisions = pdfEarlierRevisions(input);
    info.MetadataItems = removableCount(s, images);
    // PDF data travels in fields named for movies: the kinds found go here, and the /Info entries
    // go into MovieTags when details are wanted.
    info.MovieMetadata = kindsFound(s, images, earlierRevisions);
    info.Note = std::to_string(s.pages) + (s.pages == 1 ? " page" : " pages");
    if (s.reconstructed) info.Note += "; the file is damaged: its cross-reference table was rebuilt to read it";
    if (earlierRevisions > 0) info.Note += "; earlier versions of this document are still inside the file";
    if (detailed) {
        for (auto& [key, value] : s.info) info.MovieTags.emplace_back(key, value);
        // Only the first packet fits into this field; pdfFindings reads each one.
        if (!s.xmp.empty()) info.XMPData = XMPData{s.xmp.front()};
        info.EXIFData = images.firstEXIF;
    }
    return result;
#endif
}

}  // namespace

InfoResult infoPDF(const Context& ctx, ByteView input) {
    DetailedInfoResult r = inspectPDF(ctx, input, false);
    // Moves just the Info part out of the detailed result. The error is a separate member, so it
    // is still intact when it is moved next.
    return {static_cast<Info&&>(std::move(r.info)), std::move(r.error)};
}

DetailedInfoResult infoPDFDetailed(const Context& ctx, ByteView input) { return inspectPDF(ctx, input, true); }

namespace findings {

#ifdef QUORLIX_HAVE_QPDF
namespace {

// "D:20240102030405+01'00'" as "2024-01-02 03:04:05 +01:00", "...Z" as
// "... UTC"; a value that is not such a date is shown as it is.
std::string readableDate(std::string_view v) {
    if (v.starts_with("D:")) v.remove_prefix(2);
    std::size_t digits = 0;
    while (digits < v.size() && digits < 14 && v[digits] >= '0' && v[digits] <= '9') ++digits;
    // The digits have to reach the day and then come in pairs: "2024" and "202401023" are both
    // returned as text, unparsed.
    if (digits < 8 || digits % 2 != 0) return std::string(v);
    std::string out = std::string(v.substr(0, 4)) + "-" + std::string(v.substr(4, 2)) + "-" + std::string(v.substr(6, 2));
    // The first pair after the day follows a space and later ones a colon, so a date without
    // seconds just ends sooner: "202401020304" gives "2024-01-02 03:04".
    for (std::size_t at = 8; at < digits; at += 2) out += std::string(at == 8 ? " " : ":") + std::string(v.substr(at, 2));
    std::string_view zone = v.substr(digits);
    if (zone.starts_with("Z")) {
        out += " UTC";
    } else if (zone.size() >= 3 && (zone[0] == '+' || zone[0] == '-')) {
        out += " " + std::string(zone.substr(0, 3));
        // In "+01'00'" the quote stands at 3 and the minutes at 4 and 5. A bare "+01" has no quote
        // and gets ":00".
        const std::size_t quote = zone.find('\'');
        if (quote == 3 && zone.size() >= 6) out += ":" + std::string(zone.substr(4, 2));
        else out += ":00";
    }
    return out;
}

}  // namespace
#endif

Error pdfFindings(const Context& ctx, ByteView input, FindingList& list) {
#ifndef QUORLIX_HAVE_QPDF
    (void)ctx, (void)input, (void)list;
    return leftOut();
#else
    Survey s;
    ImageSurvey images;
    // A failed survey returns before anything is added, so `list` is then unchanged.
    if (Error err = surveyPDF(ctx, input, true, s, images)) return err;
    const int earlierRevisions = pdfEarlierRevisions(input);
    using C = FindingCategory;
    const Where info{"document information", RemovedBy::DefaultCleaning};
    for (const auto& [key, value] : s.info) {
        // Known keys get a category and a fixed name; Company and Manager share the key "company"
        // and differ by title. Other entries are not dropped: a custom "Project" is listed as text
        // under "info-Project".
        if (key == "Author")
            list.add(C::People, "author", "Author", value, info);
        else if (key == "Company" || key == "Manager")
            list.add(C::People, "company", key == "Company" ? "Company" : "Manager", value, info);
        else if (key == "Creator" || key == "Producer")
            list.add(C::Software, key == "Creator" ? "creator-tool" : "producer",
                     key == "Creator" ? "Program that made the document" : "Program that wrote the PDF", value, info);
        else if (key == "CreationDate" || key == "ModDate")
            list.add(C::Time, key == "CreationDate" ? "created" : "modified",
                     key == "CreationDate" ? "Created" : "Modified", readableDate(value), info);
        else
            list.add(C::Text, "info-" + key, key, value, info);
    }
    for (std::size_t i = 0; i < s.xmp.size(); ++i) readXMP(list, s.xmp[i], {"XMP", RemovedBy::DefaultCleaning});
    if (!s.authors.empty())
        list.add(C::People, "annotation-author", "Annotation authors", s.authors,
                 {"annotations", RemovedBy::DefaultCleaning});
    if (earlierRevisions > 0)
        list.add(C::Text, "earlier-versions", "Earlier versions of this document are still inside the file",
                 std::to_string(earlierRevisions) + (earlierRevisions == 1 ? " earlier revision" : " earlier revisions"),
                 {"earlier revisions", RemovedBy::DefaultCleaning});
    if (s.thumbnails > 0)
        list.add(C::HiddenPicture, "thumbnail", "Page thumbnails, may show what was later removed",
                 std::to_string(s.thumbnails), {"thumbnail", RemovedBy::DefaultCleaning});
    if (s.pieceInfo > 0)
        list.add(C::Software, "private-data", "Private application data (may hold an editable original)",
                 std::to_string(s.pieceInfo), {"PieceInfo", RemovedBy::DefaultCleaning});
    // Attachments, JavaScript and signatures are marked Thorough, unlike the entries above, to
    // agree with planPDF, which lists the first two as not removed without that option, and with
    // the refusal text for signed files.
    if (s.attachments > 0)
        list.add(C::Text, "attachments", "Attached files", std::to_string(s.attachments),
                 {"attachments", RemovedBy::Thorough});
    if (s.javascript > 0)
        list.add(C::Software, "javascript", "JavaScript", std::to_string(s.javascript), {"JavaScript", RemovedBy::Thorough});
    if (s.signatures > 0)
        list.add(C::People, "signature", "Digital signatures (signer's name and certificate)",
                 std::to_string(s.signatures), {"signature", RemovedBy::Thorough});
    for (Finding& f : images.findings.Items) {
        // Keeps the image's own container and remover, so that the finding points at the picture
        // inside and not at the document as a whole.
        const Where where{f.Container, f.RemovedBy};
        list.add(f.Category, f.Key, f.Title, f.Values, where);
    }
    for (std::string& n : images.findings.Notes) list.note(std::move(n));
    if (s.reconstructed) list.note("the file is damaged: its cross-reference table was rebuilt to read it");
    return Error();
#endif
}

}  // namespace findings

}  // namespace quorlix
