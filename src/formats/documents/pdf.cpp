// PDF documents on qpdf; see pdf.hpp.
//
// One walk over the objects reachable from the trailer serves inspection,
// findings and cleaning: it counts what the document carries and, when
// cleaning, takes out what the options remove. Cleaning then has qpdf write
// the last revision whole, with a file identifier derived from the cleaned
// content, so that cleaning the same file twice gives the same bytes.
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
#define POINTERHOLDER_TRANSITION 4
#include <zlib.h>

// JSON.hh first: clang reads QPDFObjectHandle.hh's use of JSON only once
// the class is complete.
#include <qpdf/JSON.hh>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>
#endif

namespace quorlix {

bool isPDF(ByteView input) noexcept { return hasPrefix(input, "%PDF-"); }

namespace {

std::string_view text(ByteView bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

// Position of `needle` in `hay` at or after `from` and before `to`, or npos.
std::size_t findIn(std::string_view hay, std::string_view needle, std::size_t from, std::size_t to) {
    to = std::min(to, hay.size());
    if (from >= to) return std::string_view::npos;
    const std::size_t at = hay.substr(from, to - from).find(needle);
    return at == std::string_view::npos ? at : from + at;
}

// The decimal number after `at` (spaces skipped), or -1.
long long numberAt(std::string_view s, std::size_t at) {
    while (at < s.size() && (s[at] == ' ' || s[at] == '\r' || s[at] == '\n' || s[at] == '\t')) ++at;
    long long value = -1;
    for (std::size_t digits = 0; at < s.size() && s[at] >= '0' && s[at] <= '9' && digits < 15; ++at, ++digits)
        value = (value < 0 ? 0 : value * 10) + (s[at] - '0');
    return value;
}

}  // namespace

int pdfEarlierRevisions(ByteView input) noexcept {
    const std::string_view s = text(input);
    const std::size_t tailFrom = s.size() > 2048 ? s.size() - 2048 : 0;
    const std::size_t last = s.substr(tailFrom).rfind("startxref");
    if (last == std::string_view::npos) return 0;
    long long offset = numberAt(s, tailFrom + last + 9);
    std::set<long long> seen;
    int sections = 0;
    // Each cross-reference section names the one before it with /Prev; the
    // chain is followed as far as it leads, each offset once.
    while (offset >= 0 && static_cast<std::size_t>(offset) < s.size() && seen.insert(offset).second &&
           sections < 10000) {
        ++sections;
        const std::size_t at = static_cast<std::size_t>(offset);
        std::size_t from = at, to = std::string_view::npos;
        if (s.compare(at, 4, "xref") == 0) {
            from = findIn(s, "trailer", at, s.size());
            if (from == std::string_view::npos) break;
            to = findIn(s, "startxref", from, s.size());
        } else {
            to = findIn(s, "stream", at, at + 65536);
        }
        if (to == std::string_view::npos) to = std::min(s.size(), from + 65536);
        const std::size_t prev = findIn(s, "/Prev", from, to);
        offset = prev == std::string_view::npos ? -1 : numberAt(s, prev + 5);
    }
    const bool linearized = findIn(s, "/Linearized", 0, 1024) != std::string_view::npos;
    return std::max(0, sections - 1 - (linearized && sections > 1 ? 1 : 0));
}

namespace {

#ifdef QUORLIX_HAVE_QPDF

// What the walk found in a document, and what it took out when cleaning.
struct Survey {
    int pages = 0;
    int earlierRevisions = 0;
    bool reconstructed = false;
    bool encrypted = false;
    int encryptionRevision = 0;
    bool linearized = false;
    bool hasInfo = false;
    std::vector<std::pair<std::string, std::string>> info;  // key without the slash, value as text
    int metadataStreams = 0;
    std::vector<std::string> xmp;  // packets read, the catalog's first
    bool catalogXMP = false;
    int pieceInfo = 0;
    int lastModified = 0;
    int thumbnails = 0;
    int annotationAuthors = 0;
    int annotationDates = 0;
    std::vector<std::string> authors;
    int jpegs = 0;
    int jpegsWithMetadata = 0;
    int jpegsCleaned = 0;
    std::vector<std::string> jpegKinds;  // "EXIF", "XMP", ... each once
    std::vector<std::string> jpegLines;
    std::vector<std::string> jpegsLeft;  // images whose filters keep them out of reach
    Findings jpegFindings;
    std::optional<EXIFData> firstEXIF;
    int attachments = 0;
    int attachmentDates = 0;
    int javascript = 0;
    int signatures = 0;
    bool outputIntents = false;
    std::vector<std::string> privateKeys;
    std::vector<std::string> alsoRemoved;  // thorough
    bool pdfa = false;
    std::string pdfaPart, pdfaConformance, pdfaAmendment, pdfaRevision;
    bool removedID = false;
};

void addOnce(std::vector<std::string>& list, const std::string& item) {
    if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

// The value of the XMP property `name` ("pdfaid:part"), as an attribute or
// an element; empty when absent.
std::string xmpProperty(std::string_view xml, std::string_view name) {
    for (std::size_t at = xml.find(name); at != std::string_view::npos; at = xml.find(name, at + 1)) {
        std::size_t p = at + name.size();
        if (p < xml.size() && xml[p] == '=') {
            if (p + 1 >= xml.size()) break;
            const char quote = xml[p + 1];
            const std::size_t end = xml.find(quote, p + 2);
            if (end == std::string_view::npos) break;
            return std::string(xml.substr(p + 2, end - p - 2));
        }
        if (p < xml.size() && xml[p] == '>' && at > 0 && xml[at - 1] == '<') {
            const std::size_t end = xml.find('<', p + 1);
            if (end == std::string_view::npos) break;
            return std::string(xml.substr(p + 1, end - p - 1));
        }
    }
    return {};
}

bool plainValue(const std::string& v) {
    return !v.empty() && v.size() <= 8 &&
           std::all_of(v.begin(), v.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// The minimal catalog XMP packet of a PDF/A file: its identification and
// nothing else. Uncompressed, as PDF/A wants metadata streams.
std::string minimalPDFAPacket(const Survey& s) {
    std::string props = "   <pdfaid:part>" + s.pdfaPart + "</pdfaid:part>\n";
    if (!s.pdfaConformance.empty()) props += "   <pdfaid:conformance>" + s.pdfaConformance + "</pdfaid:conformance>\n";
    if (!s.pdfaAmendment.empty()) props += "   <pdfaid:amd>" + s.pdfaAmendment + "</pdfaid:amd>\n";
    if (!s.pdfaRevision.empty()) props += "   <pdfaid:rev>" + s.pdfaRevision + "</pdfaid:rev>\n";
    return "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
           "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
           " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
           "  <rdf:Description rdf:about=\"\" xmlns:pdfaid=\"http://www.aiim.org/pdfa/ns/id/\">\n" +
           props +
           "  </rdf:Description>\n"
           " </rdf:RDF>\n"
           "</x:xmpmeta>\n"
           "<?xpacket end=\"w\"?>";
}

// The most bytes a metadata packet or the Flate layer of a JPEG image is
// inflated to; anything larger is left as it stands (and reported).
constexpr std::size_t XMPReadLimit = std::size_t{16} << 20;
constexpr std::size_t ImageInflateLimit = std::size_t{256} << 20;

// zlib's inflate of `in`, at most `limit` bytes; false when the data is
// damaged or larger.
bool inflateBounded(ByteView in, std::size_t limit, std::string& out) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return false;
    out.clear();
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(std::min<std::size_t>(in.size(), 0x7fffffff));
    std::size_t left = in.size() - z.avail_in;
    char chunk[65536];
    int rc = Z_OK;
    while (rc == Z_OK) {
        if (z.avail_in == 0 && left > 0) {
            const std::size_t n = std::min<std::size_t>(left, 0x7fffffff);
            z.avail_in = static_cast<uInt>(n);
            left -= n;
        }
        z.next_out = reinterpret_cast<Bytef*>(chunk);
        z.avail_out = sizeof chunk;
        rc = inflate(&z, Z_NO_FLUSH);
        const std::size_t got = sizeof chunk - z.avail_out;
        if (out.size() + got > limit) {
            rc = Z_MEM_ERROR;
            break;
        }
        out.append(chunk, got);
        if (rc == Z_BUF_ERROR && z.avail_in == 0 && left == 0) break;
    }
    inflateEnd(&z);
    return rc == Z_STREAM_END;
}

bool deflateAll(const std::string& in, std::string& out) {
    uLongf size = compressBound(static_cast<uLong>(in.size()));
    out.assign(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(in.data()),
                  static_cast<uLong>(in.size()), Z_DEFAULT_COMPRESSION) != Z_OK)
        return false;
    out.resize(size);
    return true;
}

// The filters of a stream as names ("/FlateDecode"), or false when the
// entry is neither a name nor an array of names.
bool filterNames(QPDFObjectHandle dict, std::vector<std::string>& names) {
    QPDFObjectHandle f = dict.getKey("/Filter");
    if (f.isNull()) return true;
    if (f.isName()) {
        names.push_back(f.getName());
        return true;
    }
    if (!f.isArray()) return false;
    for (int i = 0, n = f.getArrayNItems(); i < n; ++i) {
        QPDFObjectHandle item = f.getArrayItem(i);
        if (!item.isName()) return false;
        names.push_back(item.getName());
    }
    return true;
}

bool isFlate(const std::string& name) { return name == "/FlateDecode" || name == "/Fl"; }
bool isDCT(const std::string& name) { return name == "/DCTDecode" || name == "/DCT"; }

// A Flate layer with a predictor cannot be undone here.
bool plainFlateParms(QPDFObjectHandle dict, std::size_t flateLayers) {
    QPDFObjectHandle parms = dict.getKey("/DecodeParms");
    if (parms.isNull()) return true;
    auto plain = [](QPDFObjectHandle p) {
        if (!p.isDictionary()) return true;
        QPDFObjectHandle pred = p.getKey("/Predictor");
        return !pred.isInteger() || pred.getIntValue() <= 1;
    };
    if (parms.isDictionary()) return flateLayers == 0 || plain(parms);
    if (!parms.isArray()) return true;
    for (int i = 0, n = parms.getArrayNItems(); i < n && static_cast<std::size_t>(i) < flateLayers; ++i)
        if (!plain(parms.getArrayItem(i))) return false;
    return true;
}

// The decoded data of a small stream whose filters are none or Flate, or
// false.
bool smallStreamText(QPDFObjectHandle stream, std::string& out) {
    std::vector<std::string> filters;
    if (!filterNames(stream.getDict(), filters) || filters.size() > 1) return false;
    if (!filters.empty() && !isFlate(filters[0])) return false;
    std::shared_ptr<Buffer> raw = stream.getRawStreamData();
    const ByteView bytes(raw->getBuffer(), raw->getSize());
    if (filters.empty()) {
        if (bytes.size() > XMPReadLimit) return false;
        out.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return true;
    }
    return inflateBounded(bytes, XMPReadLimit, out);
}

std::string objectName(QPDFObjectHandle h) {
    return "object " + std::to_string(h.getObjectID()) + " (JPEG image)";
}

const char* const markupSubtypes[] = {"/Text",     "/FreeText", "/Line",     "/Square",   "/Circle",
                                      "/Polygon",  "/PolyLine", "/Highlight", "/Underline", "/Squiggly",
                                      "/StrikeOut", "/Stamp",    "/Caret",    "/Ink",      "/FileAttachment",
                                      "/Sound",    "/Redact",   "/Popup"};

bool isMarkup(QPDFObjectHandle d) {
    QPDFObjectHandle sub = d.getKey("/Subtype");
    if (!sub.isName() || !d.hasKey("/Rect")) return false;
    const std::string name = sub.getName();
    return std::any_of(std::begin(markupSubtypes), std::end(markupSubtypes),
                       [&](const char* m) { return name == m; });
}

bool isAnnotation(QPDFObjectHandle d) {
    QPDFObjectHandle type = d.getKey("/Type");
    return (type.isName() && type.getName() == "/Annot") || (d.getKey("/Subtype").isName() && d.hasKey("/Rect") &&
                                                             (d.hasKey("/P") || d.hasKey("/AP") || isMarkup(d)));
}

// The keys of a document catalog that readers use (ISO 32000-2 Table 29 and
// the PDF/A, PDF/UA and collection additions); any other key is an
// application's private data.
const char* const catalogKeys[] = {
    "/Type",       "/Version",        "/Extensions",  "/Pages",      "/PageLabels",   "/Names",
    "/Dests",      "/ViewerPreferences", "/PageLayout", "/PageMode",  "/Outlines",     "/Threads",
    "/OpenAction", "/AA",             "/URI",         "/AcroForm",   "/Metadata",     "/StructTreeRoot",
    "/MarkInfo",   "/Lang",           "/SpiderInfo",  "/OutputIntents", "/PieceInfo", "/OCProperties",
    "/Perms",      "/Legal",          "/Requirements", "/Collection", "/NeedsRendering", "/DSS",
    "/AF",         "/DPartRoot"};

bool standardCatalogKey(const std::string& key) {
    return std::any_of(std::begin(catalogKeys), std::end(catalogKeys), [&](const char* k) { return key == k; });
}

// Control characters shown as '?', so that a value cannot drive a terminal.
std::string printable(std::string v) {
    for (char& c : v)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return v;
}

std::string valueText(QPDFObjectHandle v) {
    if (v.isString()) return printable(v.getUTF8Value());
    if (v.isName()) return v.getName().substr(1);
    if (v.isInteger()) return std::to_string(v.getIntValue());
    if (v.isBool()) return v.getBoolValue() ? "true" : "false";
    return "(" + std::string(v.getTypeName()) + ")";
}

// The walk. With `apply` set, it removes what `options` remove; `nesting`
// then cleans the JPEG images, otherwise it reads their findings when
// `readImages` is set.
class Walk {
public:
    Walk(QPDF& q, const Context& ctx, const CleanOptions& options, bool apply, bool readImages, Survey& s)
        : q_(q), ctx_(ctx), options_(options), apply_(apply), readImages_(readImages), s_(s) {}

    Error run() {
        QPDFObjectHandle trailer = q_.getTrailer();
        QPDFObjectHandle root = q_.getRoot();
        rootID_ = root.getObjGen();
        readCatalogXMP(root);
        if (QPDFObjectHandle info = trailer.getKey("/Info"); info.isDictionary()) {
            s_.hasInfo = true;
            for (const std::string& key : info.getKeys()) {
                if (s_.info.size() >= 256) break;
                s_.info.emplace_back(key.substr(1), valueText(info.getKey(key)));
            }
        } else if (trailer.hasKey("/Info")) {
            s_.hasInfo = true;
        }
        if (QPDFObjectHandle pages = root.getKey("/Pages"); pages.isDictionary()) {
            QPDFObjectHandle count = pages.getKey("/Count");
            if (count.isInteger()) s_.pages = static_cast<int>(std::clamp<long long>(count.getIntValue(), 0, 1 << 30));
        }
        if (apply_) {
            trailer.removeKey("/Info");
            // The key of RC4 and AES-128 encryption is derived from the
            // first identifier: it stays with such files.
            if (!(s_.encrypted && s_.encryptionRevision <= 4) && trailer.hasKey("/ID")) {
                trailer.removeKey("/ID");
                s_.removedID = true;
            }
        }
        std::vector<QPDFObjectHandle> stack;
        for (const std::string& key : trailer.getKeys())
            if (key == "/Root") stack.push_back(trailer.getKey(key));
        std::set<QPDFObjGen> seen;
        std::size_t steps = 0;
        while (!stack.empty()) {
            if ((++steps & 255) == 0)
                if (Error err = ctx_.err()) return err;
            QPDFObjectHandle h = stack.back();
            stack.pop_back();
            if (h.isIndirect() && !seen.insert(h.getObjGen()).second) continue;
            if (h.isArray()) {
                for (int i = 0, n = h.getArrayNItems(); i < n; ++i) stack.push_back(h.getArrayItem(i));
                continue;
            }
            if (!h.isDictionary() && !h.isStream()) continue;
            QPDFObjectHandle d = h.isStream() ? h.getDict() : h;
            if (Error err = visit(h, d)) return err;
            for (const std::string& key : d.getKeys()) {
                if (key == "/Parent" || key == "/P" || key == "/Encrypt") continue;
                stack.push_back(d.getKey(key));
            }
        }
        if (apply_ && s_.pdfa && !root.hasKey("/Metadata")) writeMinimalXMP(root);
        return Error();
    }

private:
    void readCatalogXMP(QPDFObjectHandle root) {
        QPDFObjectHandle m = root.getKey("/Metadata");
        if (!m.isStream()) return;
        std::string xml;
        if (!smallStreamText(m, xml)) return;
        s_.catalogXMP = true;
        s_.pdfaPart = xmpProperty(xml, "pdfaid:part");
        s_.pdfaConformance = xmpProperty(xml, "pdfaid:conformance");
        s_.pdfaAmendment = xmpProperty(xml, "pdfaid:amd");
        s_.pdfaRevision = xmpProperty(xml, "pdfaid:rev");
        s_.pdfa = plainValue(s_.pdfaPart);
        if (!plainValue(s_.pdfaConformance)) s_.pdfaConformance.clear();
        if (!plainValue(s_.pdfaAmendment)) s_.pdfaAmendment.clear();
        if (!plainValue(s_.pdfaRevision)) s_.pdfaRevision.clear();
    }

    void writeMinimalXMP(QPDFObjectHandle root) {
        QPDFObjectHandle stream = QPDFObjectHandle::newStream(&q_, minimalPDFAPacket(s_));
        stream.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/Metadata"));
        stream.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/XML"));
        root.replaceKey("/Metadata", stream);
    }

    Error visit(QPDFObjectHandle h, QPDFObjectHandle d) {
        const bool catalog = h.isIndirect() && h.getObjGen() == rootID_;
        if (d.hasKey("/Metadata")) {
            QPDFObjectHandle m = d.getKey("/Metadata");
            // A PDF/A catalog's packet that is already the minimal one is
            // what cleaning writes: nothing to remove there.
            bool minimal = false;
            if (catalog && s_.pdfa && m.isStream()) {
                std::string xml;
                minimal = smallStreamText(m, xml) && xml == minimalPDFAPacket(s_);
            }
            if (m.isStream() && !minimal) {
                ++s_.metadataStreams;
                std::string xml;
                if (s_.xmp.size() < 16 && smallStreamText(m, xml)) {
                    if (catalog)
                        s_.xmp.insert(s_.xmp.begin(), std::move(xml));
                    else
                        s_.xmp.push_back(std::move(xml));
                }
            }
            if (apply_ && !minimal) d.removeKey("/Metadata");
        }
        if (d.hasKey("/PieceInfo")) {
            ++s_.pieceInfo;
            if (apply_) d.removeKey("/PieceInfo");
        }
        if (d.hasKey("/LastModified")) {
            ++s_.lastModified;
            if (apply_) d.removeKey("/LastModified");
        }
        if (d.hasKey("/Thumb")) {
            ++s_.thumbnails;
            if (apply_) d.removeKey("/Thumb");
        }
        if (isAnnotation(d)) {
            if (isMarkup(d) && d.hasKey("/T")) {
                ++s_.annotationAuthors;
                QPDFObjectHandle t = d.getKey("/T");
                if (t.isString() && s_.authors.size() < 64) addOnce(s_.authors, printable(t.getUTF8Value()));
                if (apply_) d.removeKey("/T");
            }
            for (const char* key : {"/M", "/CreationDate"}) {
                if (std::string_view(key) == "/CreationDate" && !isMarkup(d)) continue;
                if (!d.hasKey(key)) continue;
                ++s_.annotationDates;
                if (apply_) d.removeKey(key);
            }
            QPDFObjectHandle sub = d.getKey("/Subtype");
            if (sub.isName() && sub.getName() == "/FileAttachment") {
                ++s_.attachments;
                if (apply_ && options_.Thorough) {
                    d.removeKey("/FS");
                    addOnce(s_.alsoRemoved, "attachments");
                }
            }
        }
        if (QPDFObjectHandle ft = d.getKey("/FT"); ft.isName() && ft.getName() == "/Sig" && d.hasKey("/V")) {
            ++s_.signatures;
            if (apply_ && options_.Thorough) {
                d.removeKey("/V");
                addOnce(s_.alsoRemoved, "signatures");
            }
        }
        if (QPDFObjectHandle js = d.getKey("/S"); js.isName() && js.getName() == "/JavaScript") ++s_.javascript;
        // An attached file keeps its content; the dates of the file it was
        // made from go.
        if (QPDFObjectHandle type = d.getKey("/Type"); type.isName() && type.getName() == "/EmbeddedFile") {
            if (QPDFObjectHandle params = d.getKey("/Params"); params.isDictionary()) {
                for (const char* key : {"/CreationDate", "/ModDate"}) {
                    if (!params.hasKey(key)) continue;
                    ++s_.attachmentDates;
                    if (apply_) params.removeKey(key);
                }
            }
        }
        if (catalog) visitCatalog(d);
        if (h.isStream()) return visitStream(h, d);
        return Error();
    }

    void visitCatalog(QPDFObjectHandle d) {
        if (QPDFObjectHandle names = d.getKey("/Names"); names.isDictionary()) {
            if (names.hasKey("/EmbeddedFiles")) {
                ++s_.attachments;
                if (apply_ && options_.Thorough) {
                    names.removeKey("/EmbeddedFiles");
                    addOnce(s_.alsoRemoved, "attachments");
                }
            }
            if (names.hasKey("/JavaScript")) {
                ++s_.javascript;
                if (apply_ && options_.Thorough) {
                    names.removeKey("/JavaScript");
                    addOnce(s_.alsoRemoved, "JavaScript");
                }
            }
        }
        if (apply_ && options_.Thorough) {
            QPDFObjectHandle open = d.getKey("/OpenAction");
            if (open.isDictionary() && open.getKey("/S").isName() && open.getKey("/S").getName() == "/JavaScript") {
                d.removeKey("/OpenAction");
                addOnce(s_.alsoRemoved, "JavaScript");
            }
            if (d.hasKey("/AA")) {
                d.removeKey("/AA");
                addOnce(s_.alsoRemoved, "JavaScript");
            }
            if (d.hasKey("/Perms")) {
                d.removeKey("/Perms");
                if (QPDFObjectHandle form = d.getKey("/AcroForm"); form.isDictionary()) form.removeKey("/SigFlags");
                addOnce(s_.alsoRemoved, "signatures");
            }
        }
        if (d.hasKey("/OutputIntents")) {
            s_.outputIntents = true;
            // PDF/A needs its output intent.
            if (apply_ && options_.Thorough && !options_.KeepICC && !s_.pdfa) {
                d.removeKey("/OutputIntents");
                addOnce(s_.alsoRemoved, "ICC profile");
            }
        }
        for (const std::string& key : d.getKeys()) {
            if (standardCatalogKey(key)) continue;
            if (s_.privateKeys.size() < 64) s_.privateKeys.push_back(key.substr(1));
            if (apply_ && options_.Thorough) {
                d.removeKey(key);
                addOnce(s_.alsoRemoved, "private catalog keys");
            }
        }
    }

    // An image whose last filter is DCTDecode is a JPEG file: it goes to the
    // registry as a file inside this one. Flate layers before it are undone
    // here and done again over the cleaned JPEG, so the filter chain stays
    // as it was.
    Error visitStream(QPDFObjectHandle h, QPDFObjectHandle d) {
        std::vector<std::string> filters;
        if (!filterNames(d, filters) || filters.empty() || !isDCT(filters.back())) return Error();
        for (std::size_t i = 0; i + 1 < filters.size(); ++i)
            if (!isFlate(filters[i])) {
                s_.jpegsLeft.push_back(objectName(h) + ": filters other than Flate around it");
                return Error();
            }
        const std::size_t flateLayers = filters.size() - 1;
        ++s_.jpegs;
        if (!plainFlateParms(d, flateLayers)) {
            s_.jpegsLeft.push_back(objectName(h) + ": a Flate predictor around it");
            return Error();
        }
        std::shared_ptr<Buffer> raw = h.getRawStreamData();
        std::string jpeg(reinterpret_cast<const char*>(raw->getBuffer()), raw->getSize());
        raw.reset();
        for (std::size_t i = 0; i < flateLayers; ++i) {
            std::string inner;
            if (!inflateBounded(ByteView(reinterpret_cast<const std::uint8_t*>(jpeg.data()), jpeg.size()),
                                ImageInflateLimit, inner)) {
                s_.jpegsLeft.push_back(objectName(h) + ": its Flate data could not be read within bounds");
                return Error();
            }
            jpeg.swap(inner);
        }
        const ByteView bytes(reinterpret_cast<const std::uint8_t*>(jpeg.data()), jpeg.size());
        if (!isJPEG(bytes)) return Error();
        const std::string name = objectName(h);
        InfoResult info = InfoBytes(ctx_, bytes);
        if (!info.error) {
            const Info& i = info.info;
            if (i.HasEXIF || i.HasXMP || i.HasIPTC || i.HasComments || i.HasC2PA) ++s_.jpegsWithMetadata;
            if (i.HasEXIF) addOnce(s_.jpegKinds, "EXIF");
            if (i.HasXMP) addOnce(s_.jpegKinds, "XMP");
            if (i.HasIPTC) addOnce(s_.jpegKinds, "IPTC");
            if (i.HasComments) addOnce(s_.jpegKinds, "comments");
            if (i.HasC2PA) addOnce(s_.jpegKinds, "C2PA");
        }
        if (!apply_) {
            if (readImages_) {
                NestingScope nesting(ctx_, options_);
                Findings found = nesting.findings({bytes, name, "image/jpeg"});
                for (Finding& f : found.Items) s_.jpegFindings.Items.push_back(std::move(f));
                for (std::string& n : found.Notes) s_.jpegFindings.Notes.push_back(std::move(n));
                if (!s_.firstEXIF) {
                    DetailedInfoResult detail = InfoBytesDetailed(ctx_, bytes);
                    if (!detail.error && detail.info.EXIFData) s_.firstEXIF = detail.info.EXIFData;
                }
            }
            return Error();
        }
        NestingScope nesting(ctx_, options_);
        EmbeddedResult r = nesting.clean({bytes, name, "image/jpeg"});
        if (r.error) return r.error;
        for (const std::string& line : r.lines) s_.jpegLines.push_back(line);
        if (!r.cleaned) return Error();
        ++s_.jpegsCleaned;
        const Removed& rem = r.report.Removed;
        exif_ |= rem.EXIF;
        xmp_ |= rem.XMP;
        iptc_ |= rem.IPTC;
        comments_ |= rem.Comments;
        c2pa_ |= rem.C2PA;
        std::string data(reinterpret_cast<const char*>(r.output.data()), r.output.size());
        for (std::size_t i = 0; i < flateLayers; ++i) {
            std::string outer;
            if (!deflateAll(data, outer)) return Error::New("out of memory");
            data.swap(outer);
        }
        h.replaceStreamData(data, d.getKey("/Filter"), d.getKey("/DecodeParms"));
        return Error();
    }

public:
    bool exif_ = false, xmp_ = false, iptc_ = false, comments_ = false, c2pa_ = false;

private:
    QPDF& q_;
    Context ctx_;
    CleanOptions options_;
    bool apply_;
    bool readImages_;
    Survey& s_;
    QPDFObjGen rootID_;
};

Error fromQPDF(const QPDFExc& e) {
    if (e.getErrorCode() == qpdf_e_password) return Error::Detail(ErrUnsupportedImage, "PDF needs a password");
    if (e.getErrorCode() == qpdf_e_unsupported)
        return Error::Detail(ErrUnsupportedImage, "PDF: " + e.getMessageDetail());
    return malformed("PDF: " + e.getMessageDetail());
}

// Opens the document; the warnings say whether qpdf had to rebuild the
// cross-reference table.
Error open(QPDF& q, ByteView input, Survey& s) {
    q.setSuppressWarnings(true);
    q.setAttemptRecovery(true);
    q.processMemoryFile("PDF", reinterpret_cast<const char*>(input.data()), input.size());
    int R = 0, P = 0;
    s.encrypted = q.isEncrypted(R, P);
    s.encryptionRevision = R;
    s.linearized = q.isLinearized();
    s.earlierRevisions = pdfEarlierRevisions(input);
    return Error();
}

void noteWarnings(QPDF& q, Survey& s) {
    for (const QPDFExc& w : q.getWarnings()) {
        const std::string m = w.getMessageDetail();
        if (m.find("reconstruct") != std::string::npos || m.find("file is damaged") != std::string::npos)
            s.reconstructed = true;
    }
}

// Runs `body`, turning qpdf's exceptions into errors.
template <class Body>
Error guarded(Body body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const QPDFExc& e) {
        return fromQPDF(e);
    } catch (const std::exception& e) {
        return malformed(std::string("PDF: ") + e.what());
    }
}

Error surveyPDF(const Context& ctx, ByteView input, bool readImages, Survey& s) {
    return guarded([&]() -> Error {
        QPDF q;
        if (Error err = open(q, input, s)) return err;
        Walk walk(q, ctx, CleanOptions{}, false, readImages, s);
        Error err = walk.run();
        noteWarnings(q, s);
        return err;
    });
}

std::vector<std::string> kindsFound(const Survey& s) {
    std::vector<std::string> kinds;
    auto add = [&](int n, const std::string& what) {
        if (n > 0) kinds.push_back(what + (n > 1 ? " (" + std::to_string(n) + ")" : ""));
    };
    if (s.hasInfo) kinds.emplace_back("document information (/Info)");
    add(s.metadataStreams, "XMP");
    add(s.earlierRevisions, "earlier revisions");
    add(s.pieceInfo, "private application data (PieceInfo)");
    add(s.lastModified, "modification dates");
    add(s.thumbnails, "page thumbnails");
    add(s.annotationAuthors, "annotation authors");
    add(s.annotationDates, "annotation dates");
    add(s.attachmentDates, "attached files' dates");
    if (s.jpegsWithMetadata > 0) {
        std::string k;
        for (const std::string& kind : s.jpegKinds) k += (k.empty() ? "" : ", ") + kind;
        kinds.push_back("JPEG images with metadata (" + std::to_string(s.jpegsWithMetadata) + ": " + k + ")");
    }
    add(s.attachments, "attachments");
    add(s.javascript, "JavaScript");
    add(s.signatures, "signatures");
    add(static_cast<int>(s.privateKeys.size()), "private catalog keys");
    if (s.encrypted) kinds.push_back("encryption (revision " + std::to_string(s.encryptionRevision) + ")");
    if (s.pdfa) kinds.push_back("PDF/A-" + s.pdfaPart + s.pdfaConformance);
    return kinds;
}

std::int64_t removableCount(const Survey& s) {
    return (s.hasInfo ? 1 : 0) + s.metadataStreams + s.pieceInfo + s.lastModified + s.thumbnails +
           s.annotationAuthors + s.annotationDates + s.attachmentDates + s.jpegsWithMetadata;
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
    std::shared_ptr<Buffer> written;
    bool exif = false, xmp = false, iptc = false, comments = false, c2pa = false;
    Error err = guarded([&]() -> Error {
        QPDF q;
        if (Error e = open(q, input, s)) return e;
        Walk walk(q, ctx, options, true, false, s);
        if (Error e = walk.run()) return e;
        // A signature covers the bytes of the file as they are: any rewrite
        // breaks it. Nothing has been written yet.
        if (s.signatures > 0 && !options.Thorough)
            return Error::Detail(ErrUnsupportedImage,
                                 "signed PDF: rewriting it would break the signature (-thorough removes the "
                                 "signature with its signer's name and certificate)");
        exif = walk.exif_, xmp = walk.xmp_, iptc = walk.iptc_, comments = walk.comments_, c2pa = walk.c2pa_;
        if (Error e = ctx.err()) return e;
        // A page tree that loops or is broken is refused here, before a
        // reader meets it in the output.
        q.getAllPages();
        QPDFWriter w(q);
        w.setOutputMemory();
        w.setDecodeLevel(qpdf_dl_none);
        w.setCompressStreams(false);
        w.setObjectStreamMode(qpdf_o_preserve);
        w.setLinearization(s.linearized);
        if (s.encrypted) {
            // Encryption with an empty user password stays; its output is
            // made reproducible with qpdf's fixed second identifier and IVs
            // (anyone can decrypt such a file, so nothing is given away).
            w.setStaticID(true);
            w.setStaticAesIV(true);
        } else {
            w.setDeterministicID(true);
        }
        w.write();
        written = w.getBufferSharedPointer();
        noteWarnings(q, s);
        return Error();
    });
    if (err) {
        result.error = std::move(err);
        return result;
    }
    const ByteView out(written->getBuffer(), written->getSize());
    if (out.size() == input.size() && std::equal(out.begin(), out.end(), input.begin()))
        result.plan.keep(0, input.size());
    else
        result.plan.insert(out);
    written.reset();

    Report& r = result.report;
    r.Format = "pdf";
    r.InputBytes = static_cast<std::int64_t>(input.size());
    r.OutputBytes = static_cast<std::int64_t>(result.plan.outputSize());
    r.Removed.XMP = s.metadataStreams > 0 || xmp;
    r.Removed.EXIF = exif;
    r.Removed.IPTC = iptc;
    r.Removed.Comments = comments;
    r.Removed.C2PA = c2pa;
    r.Removed.MetadataItems = (s.hasInfo ? 1 : 0) + s.metadataStreams + s.pieceInfo + s.lastModified + s.thumbnails +
                              s.annotationAuthors + s.annotationDates + s.attachmentDates + s.jpegsCleaned;
    if (s.earlierRevisions > 0)
        r.NotRemoved.push_back("none of the " + std::to_string(s.earlierRevisions) +
                               " earlier revisions: the rewrite keeps the last one only");
    if (s.reconstructed)
        r.NotRemoved.push_back("note: the file was damaged; its cross-reference table was rebuilt to read it");
    if (s.encrypted)
        r.NotRemoved.push_back(s.encryptionRevision <= 4
                                   ? "encryption (empty user password), and the file identifier its key is derived from"
                                   : "encryption (empty user password)");
    if (s.pdfa) r.NotRemoved.push_back("PDF/A identification, as a minimal XMP packet (PDF/A requires one)");
    if (!options.Thorough) {
        if (s.attachments > 0) r.NotRemoved.push_back("attachments: -thorough removes them");
        if (s.javascript > 0) r.NotRemoved.push_back("JavaScript: -thorough removes it");
    }
    for (const std::string& left : s.jpegsLeft) r.NotRemoved.push_back(left);
    if (options.any()) {
        OptionReport kept;
        kept.Options = options;
        kept.ICCKept = s.outputIntents && (!options.Thorough || options.KeepICC || s.pdfa);
        kept.AlsoRemoved = s.alsoRemoved;
        r.Kept = std::move(kept);
    }
    return result;
#endif
}

namespace {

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
    if (Error err = surveyPDF(ctx, input, detailed, s)) {
        result.error = std::move(err);
        return result;
    }
    DetailedInfo& info = result.info;
    info.Format = "pdf";
    info.InputBytes = static_cast<std::int64_t>(input.size());
    info.HasXMP = s.metadataStreams > 0;
    info.MetadataItems = removableCount(s);
    info.MovieMetadata = kindsFound(s);
    info.Note = std::to_string(s.pages) + (s.pages == 1 ? " page" : " pages");
    if (s.earlierRevisions > 0) info.Note += "; earlier versions of this document are still inside the file";
    if (detailed) {
        for (auto& [key, value] : s.info) info.MovieTags.emplace_back(key, value);
        if (!s.xmp.empty()) info.XMPData = XMPData{s.xmp.front()};
        info.EXIFData = s.firstEXIF;
    }
    return result;
#endif
}

}  // namespace

InfoResult infoPDF(const Context& ctx, ByteView input) {
    DetailedInfoResult r = inspectPDF(ctx, input, false);
    return {static_cast<Info&&>(std::move(r.info)), std::move(r.error)};
}

DetailedInfoResult infoPDFDetailed(const Context& ctx, ByteView input) { return inspectPDF(ctx, input, true); }

namespace findings {

Error pdfFindings(const Context& ctx, ByteView input, FindingList& list) {
#ifndef QUORLIX_HAVE_QPDF
    (void)ctx, (void)input, (void)list;
    return leftOut();
#else
    Survey s;
    if (Error err = surveyPDF(ctx, input, true, s)) return err;
    using C = FindingCategory;
    const Where info{"document information", RemovedBy::DefaultCleaning};
    for (const auto& [key, value] : s.info) {
        if (key == "Author")
            list.add(C::People, "author", "Author", value, info);
        else if (key == "Company" || key == "Manager")
            list.add(C::People, "company", key == "Company" ? "Company" : "Manager", value, info);
        else if (key == "Creator" || key == "Producer")
            list.add(C::Software, key == "Creator" ? "creator-tool" : "producer",
                     key == "Creator" ? "Program that made the document" : "Program that wrote the PDF", value, info);
        else if (key == "CreationDate" || key == "ModDate")
            list.add(C::Time, key == "CreationDate" ? "created" : "modified",
                     key == "CreationDate" ? "Created" : "Modified", value, info);
        else
            list.add(C::Text, "info-" + key, key, value, info);
    }
    for (std::size_t i = 0; i < s.xmp.size(); ++i) readXMP(list, s.xmp[i], {"XMP", RemovedBy::DefaultCleaning});
    if (!s.authors.empty())
        list.add(C::People, "annotation-author", "Annotation authors", s.authors,
                 {"annotations", RemovedBy::DefaultCleaning});
    if (s.earlierRevisions > 0)
        list.add(C::Text, "earlier-versions", "Earlier versions of this document are still inside the file",
                 std::to_string(s.earlierRevisions) + (s.earlierRevisions == 1 ? " earlier revision" : " earlier revisions"),
                 {"earlier revisions", RemovedBy::DefaultCleaning});
    if (s.thumbnails > 0)
        list.add(C::HiddenPicture, "thumbnail", "Page thumbnails, may show what was later removed",
                 std::to_string(s.thumbnails), {"thumbnail", RemovedBy::DefaultCleaning});
    if (s.pieceInfo > 0)
        list.add(C::Software, "private-data", "Private application data (may hold an editable original)",
                 std::to_string(s.pieceInfo), {"PieceInfo", RemovedBy::DefaultCleaning});
    if (s.attachments > 0)
        list.add(C::Text, "attachments", "Attached files", std::to_string(s.attachments),
                 {"attachments", RemovedBy::Thorough});
    if (s.javascript > 0)
        list.add(C::Software, "javascript", "JavaScript", std::to_string(s.javascript), {"JavaScript", RemovedBy::Thorough});
    if (s.signatures > 0)
        list.add(C::People, "signature", "Digital signatures (signer's name and certificate)",
                 std::to_string(s.signatures), {"signature", RemovedBy::Thorough});
    for (Finding& f : s.jpegFindings.Items) {
        const Where where{f.Container, f.RemovedBy};
        list.add(f.Category, f.Key, f.Title, f.Values, where);
    }
    for (std::string& n : s.jpegFindings.Notes) list.note(std::move(n));
    if (s.reconstructed) list.note("the file is damaged: its cross-reference table was rebuilt to read it");
    return Error();
#endif
}

}  // namespace findings

}  // namespace quorlix
