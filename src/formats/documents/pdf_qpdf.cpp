// The part of the PDF format that speaks to qpdf; see pdf_qpdf.hpp.
//
// One walk over the objects reachable from the trailer serves inspection,
// findings and cleaning: it counts what the document carries and, when
// cleaning, takes out what the options remove. Cleaning then has qpdf write
// the last revision whole, with a file identifier derived from the cleaned
// content, so that cleaning the same file twice gives the same bytes.
#include "formats/documents/pdf_qpdf.hpp"

#define POINTERHOLDER_TRANSITION 4
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <new>
#include <set>

#include <qpdf/Buffer.hh>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>

#include "io/huge_pages.hpp"

namespace quorlix::pdfqpdf {

namespace {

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

// How much of a JPEG image inspection reads: its headers and metadata
// segments, which come before the compressed picture.
constexpr std::size_t InspectPrefix = std::size_t{1} << 20;

// A pipeline that keeps the first bytes written to it and then stops the
// stream's reading by throwing.
struct PrefixFull : std::exception {};
class Prefix : public Pipeline {
public:
    Prefix(std::size_t limit, std::string& out) : Pipeline("prefix", nullptr), limit_(limit), out_(out) {}
    void write(unsigned char const* data, size_t len) override {
        const std::size_t n = std::min(len, limit_ - out_.size());
        out_.append(reinterpret_cast<const char*>(data), n);
        if (out_.size() >= limit_) throw PrefixFull();
    }
    void finish() override {}

private:
    std::size_t limit_;
    std::string& out_;
};

// A pipeline that appends the written bytes to a vector.
class ToVector : public Pipeline {
public:
    explicit ToVector(std::vector<std::uint8_t>& out) : Pipeline("output", nullptr), out_(out) {}
    void write(unsigned char const* data, size_t len) override { out_.insert(out_.end(), data, data + len); }
    void finish() override {}

private:
    std::vector<std::uint8_t>& out_;
};

// zlib's inflate of `in`, at most `limit` bytes; false when the data is
// damaged or larger.
bool inflateBounded(const std::string& in, std::size_t limit, std::string& out, bool prefix = false) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return false;
    out.clear();
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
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
            // A prefix is all that was asked for: what fits is kept.
            if (prefix) out.append(chunk, limit - out.size());
            rc = prefix ? Z_STREAM_END : Z_MEM_ERROR;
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
    if (filters.empty()) {
        if (raw->getSize() > XMPReadLimit) return false;
        out.assign(reinterpret_cast<const char*>(raw->getBuffer()), raw->getSize());
        return true;
    }
    const std::string bytes(reinterpret_cast<const char*>(raw->getBuffer()), raw->getSize());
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
    Walk(QPDF& q, const WalkOptions& options, Images& images, Survey& s)
        : q_(q), options_(options), apply_(options.apply), images_(images), s_(s) {}

    Status run() {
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
        // The key of RC4 and AES-128 encryption is derived from the first
        // identifier: it stays with such files.
        s_.keptID = s_.encrypted && s_.encryptionRevision <= 4 && trailer.hasKey("/ID");
        if (apply_) {
            if (trailer.hasKey("/Info")) remove(trailer, "/Info");
            // The identifier ties every copy of the document to the others:
            // it goes, and the rewrite derives a new one from the content
            // (the same content gives the same identifier, so a cleaned file
            // cleans again to the same bytes).
            if (!s_.keptID && trailer.hasKey("/ID")) remove(trailer, "/ID");
        }
        std::vector<QPDFObjectHandle> stack;
        for (const std::string& key : trailer.getKeys())
            if (key == "/Root") stack.push_back(trailer.getKey(key));
        std::size_t steps = 0;
        while (!stack.empty()) {
            if ((++steps & 255) == 0)
                if (images_.stopped()) return Status::Stopped;
            QPDFObjectHandle h = stack.back();
            stack.pop_back();
            if (h.isIndirect() && !seen_.insert(h.getObjGen()).second) continue;
            if (h.isArray()) {
                for (int i = 0, n = h.getArrayNItems(); i < n; ++i) stack.push_back(h.getArrayItem(i));
                continue;
            }
            if (!h.isDictionary() && !h.isStream()) continue;
            QPDFObjectHandle d = h.isStream() ? h.getDict() : h;
            if (Status st = visit(h, d); st != Status::Ok) return st;
            for (const std::string& key : d.getKeys()) {
                if (key == "/Parent" || key == "/P" || key == "/Encrypt") continue;
                stack.push_back(d.getKey(key));
            }
        }
        if (apply_ && s_.pdfa && !root.hasKey("/Metadata")) {
            writeMinimalXMP(root);
            s_.pdfaPacketWritten = true;
        }
        return Status::Ok;
    }

private:
    void readCatalogXMP(QPDFObjectHandle root) {
        QPDFObjectHandle m = root.getKey("/Metadata");
        if (!m.isStream()) return;
        std::string xml;
        if (!smallStreamText(m, xml)) return;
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

    Status visit(QPDFObjectHandle h, QPDFObjectHandle d) {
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
            if (apply_ && !minimal) remove(d, "/Metadata");
        }
        if (d.hasKey("/PieceInfo")) {
            ++s_.pieceInfo;
            if (apply_) remove(d, "/PieceInfo");
        }
        if (d.hasKey("/LastModified")) {
            ++s_.lastModified;
            if (apply_) remove(d, "/LastModified");
        }
        if (d.hasKey("/Thumb")) {
            ++s_.thumbnails;
            if (apply_) remove(d, "/Thumb");
        }
        if (isAnnotation(d)) {
            if (isMarkup(d) && d.hasKey("/T")) {
                ++s_.annotationAuthors;
                QPDFObjectHandle t = d.getKey("/T");
                if (t.isString() && s_.authors.size() < 64) addOnce(s_.authors, printable(t.getUTF8Value()));
                if (apply_) remove(d, "/T");
            }
            for (const char* key : {"/M", "/CreationDate"}) {
                if (std::string_view(key) == "/CreationDate" && !isMarkup(d)) continue;
                if (!d.hasKey(key)) continue;
                ++s_.annotationDates;
                if (apply_) remove(d, key);
            }
            QPDFObjectHandle sub = d.getKey("/Subtype");
            if (sub.isName() && sub.getName() == "/FileAttachment") {
                ++s_.attachments;
                if (apply_ && options_.thorough) {
                    remove(d, "/FS");
                    addOnce(s_.alsoRemoved, "attachments");
                }
            }
        }
        if (QPDFObjectHandle ft = d.getKey("/FT"); ft.isName() && ft.getName() == "/Sig" && d.hasKey("/V")) {
            ++s_.signatures;
            if (apply_ && options_.thorough) {
                remove(d, "/V");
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
                    if (apply_) remove(params, key);
                }
            }
        }
        if (catalog) visitCatalog(d);
        if (h.isStream()) return visitStream(h, d);
        return Status::Ok;
    }

    void visitCatalog(QPDFObjectHandle d) {
        if (QPDFObjectHandle names = d.getKey("/Names"); names.isDictionary()) {
            if (names.hasKey("/EmbeddedFiles")) {
                ++s_.attachments;
                if (apply_ && options_.thorough) {
                    remove(names, "/EmbeddedFiles");
                    addOnce(s_.alsoRemoved, "attachments");
                }
            }
            if (names.hasKey("/JavaScript")) {
                ++s_.javascript;
                if (apply_ && options_.thorough) {
                    remove(names, "/JavaScript");
                    addOnce(s_.alsoRemoved, "JavaScript");
                }
            }
        }
        if (apply_ && options_.thorough) {
            QPDFObjectHandle open = d.getKey("/OpenAction");
            if (open.isDictionary() && open.getKey("/S").isName() && open.getKey("/S").getName() == "/JavaScript") {
                remove(d, "/OpenAction");
                addOnce(s_.alsoRemoved, "JavaScript");
            }
            if (d.hasKey("/AA")) {
                remove(d, "/AA");
                addOnce(s_.alsoRemoved, "JavaScript");
            }
            if (d.hasKey("/Perms")) {
                remove(d, "/Perms");
                if (QPDFObjectHandle form = d.getKey("/AcroForm"); form.isDictionary()) remove(form, "/SigFlags");
                addOnce(s_.alsoRemoved, "signatures");
            }
        }
        if (d.hasKey("/OutputIntents")) {
            s_.outputIntents = true;
            // PDF/A needs its output intent.
            if (apply_ && options_.thorough && !options_.keepICC && !s_.pdfa) {
                remove(d, "/OutputIntents");
                addOnce(s_.alsoRemoved, "ICC profile");
            }
        }
        for (const std::string& key : d.getKeys()) {
            if (standardCatalogKey(key)) continue;
            if (s_.privateKeys.size() < 64) s_.privateKeys.push_back(key.substr(1));
            if (apply_ && options_.thorough) {
                remove(d, key);
                addOnce(s_.alsoRemoved, "private catalog keys");
            }
        }
    }

    // An image whose last filter is DCTDecode is a JPEG file: it goes to the
    // caller, and through the registry, as a file inside this one. Flate
    // layers before it are undone here and done again over the cleaned JPEG,
    // so the filter chain stays as it was. Inspecting, only the first bytes
    // are read: the headers say what the image carries.
    Status visitStream(QPDFObjectHandle h, QPDFObjectHandle d) {
        std::vector<std::string> filters;
        if (!filterNames(d, filters) || filters.empty() || !isDCT(filters.back())) return Status::Ok;
        for (std::size_t i = 0; i + 1 < filters.size(); ++i)
            if (!isFlate(filters[i])) {
                s_.jpegsLeft.push_back(objectName(h) + ": filters other than Flate around it");
                return Status::Ok;
            }
        const std::size_t flateLayers = filters.size() - 1;
        ++s_.jpegs;
        if (!plainFlateParms(d, flateLayers)) {
            s_.jpegsLeft.push_back(objectName(h) + ": a Flate predictor around it");
            return Status::Ok;
        }
        const bool whole = apply_;
        std::string jpeg;
        if (whole) {
            std::shared_ptr<Buffer> raw = h.getRawStreamData();
            jpeg.assign(reinterpret_cast<const char*>(raw->getBuffer()), raw->getSize());
        } else {
            // Each Flate layer may grow the data by up to about a
            // thousandfold; a prefix of the raw data that large is enough.
            std::size_t want = InspectPrefix;
            for (std::size_t i = 0; i < flateLayers && want < ImageInflateLimit; ++i) want = want * 2 + 65536;
            Prefix prefix(want, jpeg);
            h.pipeStreamData(&prefix, 0, qpdf_dl_none, true);
        }
        for (std::size_t i = 0; i < flateLayers; ++i) {
            std::string inner;
            if (!inflateBounded(jpeg, whole ? ImageInflateLimit : InspectPrefix, inner, !whole)) {
                s_.jpegsLeft.push_back(objectName(h) + ": its Flate data could not be read within bounds");
                return Status::Ok;
            }
            jpeg.swap(inner);
        }
        if (jpeg.size() < 3 || static_cast<unsigned char>(jpeg[0]) != 0xFF ||
            static_cast<unsigned char>(jpeg[1]) != 0xD8 || static_cast<unsigned char>(jpeg[2]) != 0xFF)
            return Status::Ok;
        std::string cleaned;
        const int r = images_.image(objectName(h), jpeg, whole, cleaned);
        if (r < 0) return Status::Stopped;
        if (r == 0 || !apply_) return Status::Ok;
        jpeg.clear();
        jpeg.shrink_to_fit();
        for (std::size_t i = 0; i < flateLayers; ++i) {
            std::string outer;
            if (!deflateAll(cleaned, outer)) throw std::bad_alloc();
            cleaned.swap(outer);
        }
        h.replaceStreamData(cleaned, d.getKey("/Filter"), d.getKey("/DecodeParms"));
        changed_ = true;
        return Status::Ok;
    }

    void remove(QPDFObjectHandle d, const std::string& key) {
        d.removeKey(key);
        changed_ = true;
    }

public:
    // Whether the walk took anything out.
    bool changed() const { return changed_; }

    // Objects the cross-reference table holds that the walk did not reach:
    // object and cross-reference streams, the encryption dictionary, and a
    // linearized file's parameter dictionary and hint stream (found at the
    // offset the parameters give) are the file's structure, not content.
    int unreachable() {
        QPDFObjGen encrypt;
        if (QPDFObjectHandle e = q_.getTrailer().getKey("/Encrypt"); e.isIndirect()) encrypt = e.getObjGen();
        std::vector<std::pair<QPDFObjGen, QPDFXRefEntry>> left;
        for (const auto& [og, entry] : q_.getXRefTable())
            if (entry.getType() != 0 && seen_.count(og) == 0 && og != encrypt) left.emplace_back(og, entry);
        long long hints = -1;
        std::set<QPDFObjGen> structure;
        for (const auto& [og, entry] : left) {
            QPDFObjectHandle h = q_.getObjectByObjGen(og);
            if (h.isNull()) {
                structure.insert(og);
            } else if (h.isStream()) {
                QPDFObjectHandle type = h.getDict().getKey("/Type");
                if (type.isName() && (type.getName() == "/ObjStm" || type.getName() == "/XRef")) structure.insert(og);
            } else if (h.isDictionary() && h.hasKey("/Linearized")) {
                structure.insert(og);
                QPDFObjectHandle hint = h.getKey("/H");
                if (hint.isArray() && hint.getArrayNItems() >= 2 && hint.getArrayItem(0).isInteger())
                    hints = hint.getArrayItem(0).getIntValue();
            }
        }
        int count = 0;
        for (const auto& [og, entry] : left) {
            if (structure.count(og) != 0) continue;
            if (entry.getType() == 1 && hints >= 0 && entry.getOffset() == hints) continue;
            if (++count >= 1000000) break;
        }
        return count;
    }

private:
    QPDF& q_;
    WalkOptions options_;
    bool apply_;
    Images& images_;
    Survey& s_;
    QPDFObjGen rootID_;
    std::set<QPDFObjGen> seen_;
    bool changed_ = false;
};

Outcome fromQPDF(const QPDFExc& e) {
    if (e.getErrorCode() == qpdf_e_password) return {Status::NeedsPassword, {}};
    if (e.getErrorCode() == qpdf_e_unsupported) return {Status::Unsupported, e.getMessageDetail()};
    return {Status::Malformed, e.getMessageDetail()};
}

void open(QPDF& q, const std::uint8_t* data, std::size_t size, Survey& s) {
    q.setSuppressWarnings(true);
    q.setAttemptRecovery(true);
    q.processMemoryFile("PDF", reinterpret_cast<const char*>(data), size);
    int R = 0, P = 0;
    s.encrypted = q.isEncrypted(R, P);
    s.encryptionRevision = R;
    s.linearized = q.isLinearized();
}

// The warnings say whether qpdf had to rebuild the cross-reference table.
void noteWarnings(QPDF& q, Survey& s) {
    for (const QPDFExc& w : q.getWarnings()) {
        const std::string m = w.getMessageDetail();
        if (m.find("reconstruct") != std::string::npos || m.find("file is damaged") != std::string::npos)
            s.reconstructed = true;
    }
}

// Runs `body`, turning qpdf's exceptions into outcomes. Running out of
// memory goes on to the caller.
template <class Body>
Outcome guarded(Body body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const QPDFExc& e) {
        return fromQPDF(e);
    } catch (const std::exception& e) {
        return {Status::Malformed, e.what()};
    }
}

}  // namespace

Outcome survey(const std::uint8_t* data, std::size_t size, Images& images, Survey& s) {
    return guarded([&]() -> Outcome {
        QPDF q;
        open(q, data, size, s);
        Walk walk(q, WalkOptions{}, images, s);
        const Status st = walk.run();
        noteWarnings(q, s);
        return {st, {}};
    });
}

Outcome clean(const std::uint8_t* data, std::size_t size, const WalkOptions& options, int earlierRevisions,
              Images& images, Survey& s, std::vector<std::uint8_t>& output) {
    output.clear();
    return guarded([&]() -> Outcome {
        QPDF q;
        open(q, data, size, s);
        WalkOptions apply = options;
        apply.apply = true;
        Walk walk(q, apply, images, s);
        if (Status st = walk.run(); st != Status::Ok) return {st, {}};
        // A signature covers the bytes of the file as they are: any rewrite
        // breaks it. Nothing has been written yet.
        if (s.signatures > 0 && !options.thorough) return {Status::Signed, {}};
        if (images.stopped()) return {Status::Stopped, {}};
        // A page tree that loops or is broken is refused here, before a
        // reader meets it in the output.
        q.getAllPages();
        noteWarnings(q, s);
        // A file with nothing to take out (no identifier either), one
        // revision, no object outside it and no damage is what a rewrite of
        // it would be: it stays as it is, read lazily (no stream data but the
        // JPEG images').
        if (!walk.changed() && earlierRevisions == 0 && !s.reconstructed) {
            s.unreachable = walk.unreachable();
            if (s.unreachable == 0) return {Status::Ok, {}};
        }
        ToVector sink(output);
        output.reserve(size + size / 8 + 4096);
        io::adviseHugePages(output.data(), output.capacity());
        QPDFWriter w(q);
        w.setOutputPipeline(&sink);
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
        noteWarnings(q, s);
        return {Status::Ok, {}};
    });
}

}  // namespace quorlix::pdfqpdf
