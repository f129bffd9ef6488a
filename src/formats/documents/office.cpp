// Cleaning and inspecting office documents. XML parts are parsed with
// pugixml and edited by byte ranges located through the parse, so that every
// byte of a part that is not edited stays as it was; parts nothing edits are
// not even inflated.
#include <pugixml.hpp>

#include <algorithm>
#include <map>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "engine/nested.hpp"
#include "formats/movies/box.hpp"
#include "formats/documents/office.hpp"
#include "formats/documents/zip.hpp"

namespace quorlix {

namespace {

// The largest XML part edited or read.
constexpr std::size_t XmlPartLimit = std::size_t{128} << 20;

// Stands in where a name has to remain in the markup. The edit methods report no change when the
// value is already this one, so a cleaned document counts nothing on a second pass.
constexpr std::string_view NeutralName = "Author";
// The fixed time for places where a date stays present: annotations and tracked changes in
// OpenDocument, and the change history of a shared workbook.
constexpr std::string_view NeutralDate = "1970-01-01T00:00:00";

// "w:author" becomes "author", and a name without a colon is returned whole. Comparing local names
// accepts whatever prefix a writer has bound to the namespace. The result is a view into the
// argument.
std::string_view localName(std::string_view qualified) {
    const std::size_t colon = qualified.find(':');
    return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

// "meta.xml" of "Object 1/meta.xml".
std::string_view baseName(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// substr() clamps the length, so a string shorter than the prefix simply compares unequal.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
// The size test has to come first: without it the subtraction would wrap for a short string and
// substr() would throw.
bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Makes a value fit to stand in element text or in a double-quoted attribute, for setText() and
// setAttribute(), which write into the raw bytes behind the parser's back.
std::string escaped(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// One XML part, parsed, with the byte-range edits made to it.
class XmlPart {
public:
    // Parses `text`. Refuses a part with a document type declaration (no
    // entity is ever expanded from one) or in another encoding than UTF-8.
    Error parse(std::string_view name, Bytes text) {
        // Two copies of the text are held. pugixml parses buffer_ in place and overwrites parts of
        // it, while original_ keeps the bytes as they came. A name or value starts at the same
        // offset in both, which is what lets a parsed node be found again in the original.
        original_ = std::move(text);
        // A byte order mark of UTF-16, or a zero as the second byte, gives the encoding away; the
        // parser below is told to expect UTF-8 and would misread such a part.
        if (original_.size() >= 2 && (original_[0] == 0xFF || original_[0] == 0xFE || original_[1] == 0))
            return Error::Detail(ErrUnsupportedImage, std::string(name) + ": XML in UTF-16");
        buffer_.assign(original_.begin(), original_.end());
        // The default flags leave a document type declaration out of the tree; parse_doctype puts
        // it there, so that the loop below can see and refuse it.
        const pugi::xml_parse_result r = doc_.load_buffer_inplace(
            buffer_.data(), buffer_.size(), pugi::parse_default | pugi::parse_doctype, pugi::encoding_utf8);
        if (!r) return malformed(std::string(name) + ": " + r.description());
        // The parser stops at a zero byte, and takes more than one document
        // element: what it would not see, or what no reader takes, is refused
        // rather than kept unread.
        if (std::find(original_.begin(), original_.end(), 0) != original_.end())
            return malformed(std::string(name) + ": XML with a zero byte");
        // Looks at the top-level nodes alone: a declaration of a document type is refused wherever
        // it stands among them, and so is a second element.
        int elements = 0;
        for (pugi::xml_node n : doc_.children()) {
            if (n.type() == pugi::node_doctype)
                return Error::Detail(ErrUnsupportedImage, std::string(name) + ": XML with a document type declaration");
            if (n.type() == pugi::node_element && ++elements > 1)
                return malformed(std::string(name) + ": XML with more than one document element");
        }
        return {};
    }

    pugi::xml_node root() const { return doc_.document_element(); }

    // Removes an element with everything in it. The document element is
    // emptied instead: a part without one is no longer XML.
    bool removeElement(pugi::xml_node node) {
        // The tree is not changed here or in the other edit methods; they record byte ranges in
        // edits_. A caller may therefore go on iterating from a node or attribute it has just
        // removed.
        if (node.parent().type() == pugi::node_document) {
            bool changed = removeContent(node);
            for (pugi::xml_attribute a : node.attributes()) changed |= removeAttribute(a);
            return changed;
        }
        // An element that cannot be located in the original bytes is left alone and false is
        // returned, so the caller does not count it as removed.
        const std::size_t start = elementStart(node);
        if (start == npos) return false;
        const std::size_t end = elementEnd(start);
        if (end == npos) return false;
        edits_.push_back({start, end - start, {}});
        return true;
    }

    // Removes what an element holds, keeping its tags.
    bool removeContent(pugi::xml_node node) {
        // An element without children reports no change, which keeps a part that was emptied
        // before from being counted again.
        if (!node.first_child()) return false;
        const std::size_t start = elementStart(node);
        if (start == npos) return false;
        // For "<x>ab</x>" at offset 0, open is 3, end is 9 and close is 5, so the two bytes from 3
        // are cut. In a self-closing element end equals open, and there is nothing to cut.
        const std::size_t open = tagEnd(start), end = elementEnd(start);
        if (open == npos || end == npos || end <= open) return false;
        const std::size_t close = closeStart(end);
        if (close == npos || close < open) return false;
        edits_.push_back({open, close - open, {}});
        return true;
    }

    // Replaces an element's text, when it differs.
    bool setText(pugi::xml_node node, std::string_view text) {
        // child_value() gives the first piece of text only. An element counts as holding the
        // wanted text when that piece is equal and no further node follows it; otherwise the whole
        // content is replaced.
        if (std::string_view(node.child_value()) == text && !node.first_child().next_sibling()) return false;
        const std::size_t start = elementStart(node);
        if (start == npos) return false;
        const std::size_t open = tagEnd(start), end = elementEnd(start);
        if (open == npos || end == npos) return false;
        // open is just past the '>', so the byte two before it is the slash of a self-closing tag.
        if (original_[open - 2] == '/') return false;  // <x/>: nothing to hide
        const std::size_t close = closeStart(end);
        if (close == npos || close < open) return false;
        const std::string value = escaped(text);
        edits_.push_back({open, close - open, Bytes(value.begin(), value.end())});
        return true;
    }

    // The white space before the name goes too: removing b from <a b="1" c="2"> leaves <a c="2">.
    bool removeAttribute(pugi::xml_attribute a) {
        std::size_t start = offsetOf(a.name());
        const std::size_t end = valueEnd(a);
        if (start == npos || end == npos) return false;
        while (start > 0 && isSpace(original_[start - 1])) --start;
        edits_.push_back({start, end - start, {}});
        return true;
    }

    // Sets an attribute's value, when it differs.
    bool setAttribute(pugi::xml_attribute a, std::string_view value) {
        // The comparison uses the value as the parser decoded it, with entities resolved, not the
        // raw bytes.
        if (std::string_view(a.value()) == value) return false;
        const std::size_t start = offsetOf(a.value());
        const std::size_t end = valueEnd(a);
        if (start == npos || end == npos) return false;
        const std::string v = escaped(value);
        // valueEnd() is past the closing quote, so one is taken off and both quotes stay. For
        // w:author="Ann" the range is the three bytes of the name; an empty value gives a range of
        // length 0, which becomes an insertion.
        edits_.push_back({start, end - 1 - start, Bytes(v.begin(), v.end())});
        return true;
    }

    // False means that the part's original compressed bytes can be used again; keep() then stores
    // no new content for it.
    bool edited() const { return !edits_.empty(); }

    // The part with its edits; an edit inside one made before it is dropped.
    Bytes result() {
        // Ordered by offset, and at the same offset the longer edit first, so that the removal of
        // an element comes before edits to what it holds.
        std::sort(edits_.begin(), edits_.end(), [](const Edit& a, const Edit& b) {
            return a.offset != b.offset ? a.offset < b.offset : a.length > b.length;
        });
        Bytes out;
        out.reserve(original_.size());
        std::size_t pos = 0;
        for (const Edit& e : edits_) {
            // With edits over 10 to 50 and over 20 to 25, pos is 50 after the first and the second
            // is skipped. An edit that starts exactly at pos is adjacent, not nested, and is
            // applied.
            if (e.offset < pos) continue;
            out.insert(out.end(), original_.begin() + static_cast<std::ptrdiff_t>(pos),
                       original_.begin() + static_cast<std::ptrdiff_t>(e.offset));
            out.insert(out.end(), e.literal.begin(), e.literal.end());
            pos = e.offset + e.length;
        }
        out.insert(out.end(), original_.begin() + static_cast<std::ptrdiff_t>(pos), original_.end());
        return out;
    }

private:
    static constexpr std::size_t npos = std::string::npos;
    static bool isSpace(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

    // Turns a pointer that the parser handed out into an offset valid in both copies. For a
    // missing node or attribute pugixml returns an empty string of its own, outside the buffer,
    // which gives npos.
    std::size_t offsetOf(const char* p) const {
        if (p < buffer_.data() || p >= buffer_.data() + buffer_.size()) return npos;
        return static_cast<std::size_t>(p - buffer_.data());
    }
    // The byte before the name must be '<'. It is looked up in original_, because the parser may
    // have overwritten it in the buffer to end the text before the tag.
    std::size_t elementStart(pugi::xml_node node) const {
        const std::size_t at = offsetOf(node.name());
        return at == npos || at == 0 || original_[at - 1] != '<' ? npos : at - 1;
    }
    // Returns the position just past the match, not its start, so that the result serves directly
    // as the next place to scan from.
    std::size_t find(std::string_view what, std::size_t from) const {
        const auto it = std::search(original_.begin() + static_cast<std::ptrdiff_t>(std::min(from, original_.size())),
                                    original_.end(), what.begin(), what.end());
        return it == original_.end() ? npos : static_cast<std::size_t>(it - original_.begin()) + what.size();
    }
    // Just past the '>' of the tag opening at `start`.
    std::size_t tagEnd(std::size_t start) const {
        // Quotes are tracked because '>' may stand unescaped in an attribute value: in <a b="x>y">
        // the first one does not end the tag.
        char quote = 0;
        for (std::size_t j = start + 1; j < original_.size(); ++j) {
            const char c = static_cast<char>(original_[j]);
            if (quote) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                return j + 1;
            }
        }
        return npos;
    }
    // Just past the end of the element starting at `start`.
    std::size_t elementEnd(std::size_t start) const {
        // Counts open elements until the one at start is closed. In "<a><b/></a>" the first tag
        // makes depth 1, the self-closing one leaves it, and the closing tag brings it to 0, so 11
        // is returned.
        std::size_t depth = 0;
        std::size_t i = start;
        while (i < original_.size()) {
            if (original_[i] != '<') {
                ++i;
                continue;
            }
            auto at = [&](std::string_view s) {
                return i + s.size() <= original_.size() &&
                       std::equal(s.begin(), s.end(), original_.begin() + static_cast<std::ptrdiff_t>(i));
            };
            std::size_t next;
            // Comments, CDATA sections and processing instructions are jumped over whole; a tag
            // written inside one of them would otherwise upset the depth.
            if (at("<!--")) next = find("-->", i + 4);
            else if (at("<![CDATA[")) next = find("]]>", i + 9);
            else if (at("<?")) next = find("?>", i + 2);
            else if (at("</")) {
                next = find(">", i + 2);
                // A closing tag before anything was opened means that start was not at an element.
                if (next == npos || depth == 0) return npos;
                if (--depth == 0) return next;
            } else {
                next = tagEnd(i);
                if (next == npos) return npos;
                // A self-closing tag changes no depth. At depth 0 it is the very element asked
                // for, which ends right here.
                if (original_[next - 2] != '/') ++depth;
                else if (depth == 0) return next;
            }
            if (next == npos) return npos;
            i = next;
        }
        return npos;
    }
    // Where the closing tag ending at `end` starts.
    std::size_t closeStart(std::size_t end) const {
        // Searching backwards works because a closing tag holds no other '<' between its start and
        // its end.
        for (std::size_t j = end; j-- > 0;)
            if (original_[j] == '<') return j;
        return npos;
    }
    // Just past the closing quote of an attribute's value.
    std::size_t valueEnd(pugi::xml_attribute a) const {
        const std::size_t v = offsetOf(a.value());
        if (v == npos || v == 0) return npos;
        // The value is delimited by whichever quote opened it, and the other kind may occur
        // inside, so the scan looks for that same character. The original bytes are used, since
        // the parser replaces the closing quote in its buffer.
        const std::uint8_t quote = original_[v - 1];
        if (quote != '"' && quote != '\'') return npos;
        for (std::size_t j = v; j < original_.size(); ++j)
            if (original_[j] == quote) return j + 1;
        return npos;
    }

    // The bytes that the offsets in edits_ refer to; result() copies the unedited stretches from
    // here.
    Bytes original_;
    // The nodes and strings of doc_ point into this buffer, so it must not be changed or resized
    // after parsing. Declared before doc_, it also outlives it on destruction.
    std::string buffer_;
    pugi::xml_document doc_;
    // In the order the edits were made, possibly nested in one another; result() sorts them and
    // sets the nested ones aside.
    std::vector<Edit> edits_;
};

// Every element under `root`, depth first, in document order; `visit`
// returns false to skip what an element holds (it went with the element).
// No recursion: the nesting of a hostile part is bounded only by its size.
template <typename Visit>
void eachElement(pugi::xml_node root, Visit visit) {
    // The walk starts below root, so root itself is not visited. A caller that wants the document
    // element visited passes the document node instead.
    pugi::xml_node node = root.first_child();
    while (node) {
        if (node.type() == pugi::node_element && visit(node) && node.first_child()) {
            node = node.first_child();
            continue;
        }
        while (node != root && !node.next_sibling()) node = node.parent();
        // Climbing back to root means that its subtree is finished; without this test the walk
        // would go on to root's own siblings.
        if (node == root) break;
        node = node.next_sibling();
    }
}

// The part a relationship of `source` points to, as a name in the package,
// or empty for an external target.
std::string resolveTarget(std::string_view source, std::string_view target) {
    // Holds the path as a stack of folder names. For source "word/document.xml" and target
    // "../docProps/custom.xml" it starts as "word", ".." takes that off, and the result is
    // "docProps/custom.xml".
    std::vector<std::string> parts;
    if (!target.empty() && target.front() == '/') {
        // A leading slash counts from the root of the package, so the folder of the source is not
        // put in front.
        target.remove_prefix(1);
    } else {
        const std::size_t slash = source.rfind('/');
        std::string_view dir = slash == std::string_view::npos ? std::string_view{} : source.substr(0, slash);
        while (!dir.empty()) {
            const std::size_t s = dir.find('/');
            parts.emplace_back(dir.substr(0, s));
            dir = s == std::string_view::npos ? std::string_view{} : dir.substr(s + 1);
        }
    }
    while (!target.empty()) {
        const std::size_t s = target.find('/');
        const std::string_view piece = target.substr(0, s);
        if (piece == "..") {
            // A ".." above the root of the package is ignored.
            if (!parts.empty()) parts.pop_back();
        } else if (!piece.empty() && piece != ".") {
            parts.emplace_back(piece);
        }
        target = s == std::string_view::npos ? std::string_view{} : target.substr(s + 1);
    }
    std::string out;
    for (const std::string& p : parts) out += (out.empty() ? "" : "/") + p;
    return out;
}

// The part whose relationships a .rels part holds: "word/_rels/document.xml.rels"
// is "word/document.xml"'s, "_rels/.rels" the package's ("").
std::string relsSource(std::string_view rels) {
    // Expects a name that contains "_rels/" and ends in ".rels", as the caller has checked. The
    // ending holds no slash, so at least its five characters are left after the folder and can be
    // taken off.
    const std::size_t slash = rels.rfind("_rels/");
    std::string dir(rels.substr(0, slash));
    std::string_view file = rels.substr(slash + 6);
    file.remove_suffix(5);  // ".rels"
    return dir + std::string(file);
}

// The folders whose files nested() opens as pictures or documents in their own right. The first
// six belong to Office Open XML, "Pictures/" to OpenDocument.
bool isMedia(std::string_view name) {
    return startsWith(name, "word/media/") || startsWith(name, "xl/media/") || startsWith(name, "ppt/media/") ||
           startsWith(name, "word/embeddings/") || startsWith(name, "xl/embeddings/") ||
           startsWith(name, "ppt/embeddings/") || startsWith(name, "Pictures/");
}

// What one walk of a document finds and what cleaning does with it.
struct OfficeWalk {
    std::string format;
    // Set by run() from the format name; it picks the signature folder, the cleaning path and
    // whether a mimetype part is written first.
    bool odf = false;
    ZipArchive zip;
    // Names of the parts left out of the written package. The relationships, content types and
    // manifest are checked against it, so it has to be filled before they are read.
    std::set<std::string> dropped;
    std::map<std::string, Bytes> replaced;  // new contents by part name
    std::set<std::string> storedParts;      // replaced parts stored, not deflated
    // Cleaning into a plan: photos and documents inside are cleaned straight
    // into its literals, each at an offset and size.
    EditPlan* plan = nullptr;
    // The offset in the plan's literals and the size of each cleaned inner file, by part name. It
    // takes the place of replaced for those files when there is a plan.
    std::map<std::string, std::pair<std::size_t, std::size_t>> stashed;
    // Counts single changes, while found lists each kind once: three comment authors add 3 here
    // and one line there.
    std::int64_t removed = 0;
    std::vector<std::string> found;  // what the document carries, each once
    std::vector<std::string> notRemoved;
    std::vector<std::string> alsoRemoved;
    std::vector<std::pair<std::string, std::string>> tags;
    bool decode = false;
    // Findings wanted: the files inside are read, not cleaned.
    bool findings = false;
    // Inspection: a signed document is read, not refused.
    bool inspect = false;
    std::vector<Finding> inside;

    // A linear search instead of a set, so that the lines keep the order in which things were
    // first found.
    void note(std::string what) {
        if (std::find(found.begin(), found.end(), what) == found.end()) found.push_back(std::move(what));
    }
    // `changed` is what an edit method returned, so a value that was neutral already, or an
    // element that could not be located, adds nothing to the report.
    void count(bool changed, std::string what) {
        if (!changed) return;
        ++removed;
        note(std::move(what));
    }
    // A name or date that cleaning replaces by a neutral one, decoded unless
    // it already is that neutral value (the file was cleaned before).
    void replacedValue(std::string name, std::string_view value) {
        if (decode && value != NeutralName && value != NeutralDate) tags.emplace_back(std::move(name), value);
    }
    void keptLine(std::string line) {
        if (std::find(notRemoved.begin(), notRemoved.end(), line) == notRemoved.end())
            notRemoved.push_back(std::move(line));
    }
};

// Runs the steps of one walk in a fixed order and leaves the result in the OfficeWalk; the package
// itself is written later by planOffice(). Context, input, options and walk are held by reference
// and must outlive the object.
class OfficeCleaner {
public:
    OfficeCleaner(const Context& ctx, ByteView input, const CleanOptions& options, OfficeWalk& walk)
        : ctx_(ctx), input_(input), options_(options), w_(walk) {}

    Error run() {
        if (Error err = readZip(input_, w_.zip)) return err;
        w_.format = std::string(officeFormat(input_));
        // The OpenDocument names have three letters and start with 'o', as in "odt"; a name such
        // as "docx" fails on its length.
        w_.odf = w_.format.size() == 3 && w_.format[0] == 'o';
        // Comes first so that a signed document is refused before other parts are inflated, and so
        // that signature parts dropped by the thorough mode are known when the references are
        // cleaned.
        if (Error err = signatures()) return err;
        if (w_.odf) {
            if (Error err = cleanODF()) return err;
        } else {
            if (Error err = cleanOOXML()) return err;
        }
        // Comes last, because the room it reserves is worked out from the parts already dropped
        // and replaced.
        return nested();
    }

private:
    Error load(const ZipEntry& e, XmlPart& part) {
        // The size in the directory is tested before anything is inflated, which keeps an
        // oversized part from taking memory first.
        if (e.size > XmlPartLimit) return malformed(e.name + ": XML part too large");
        Bytes text;
        if (Error err = inflateEntry(input_, e, text)) return err;
        return part.parse(e.name, std::move(text));
    }
    // A part without edits is not stored, so planOffice() copies its entry instead of compressing
    // it again.
    void keep(const ZipEntry& e, XmlPart& part) {
        if (part.edited()) w_.replaced[e.name] = part.result();
    }
    void drop(const std::string& name, std::string what) {
        // insert() tells whether the name is new, so a part that two rules match is counted once.
        if (w_.dropped.insert(name).second) w_.count(true, std::move(what));
    }
    // Reports the direct children that hold text, under their local names, each value cut at 4096
    // bytes. Deeper elements are not read.
    void decodeChildren(pugi::xml_node node) {
        if (!w_.decode) return;
        for (pugi::xml_node c : node.children())
            if (c.type() == pugi::node_element && *c.child_value())
                w_.tags.emplace_back(std::string(localName(c.name())), std::string(c.child_value()).substr(0, 4096));
    }

    Error signatures() {
        bool signedDoc = false;
        for (const ZipEntry& e : w_.zip.entries) {
            // OpenDocument keeps its signatures in files under META-INF/ with "signatures" in the
            // name, Office Open XML in a folder of its own.
            const bool sig = w_.odf ? startsWith(e.name, "META-INF/") && e.name.find("signatures") != std::string::npos
                                    : startsWith(e.name, "_xmlsignatures/");
            if (!sig) continue;
            signedDoc = true;
            if (options_.Thorough) drop(e.name, "digital signature");
        }
        if (signedDoc) w_.note("digital signature");
        // There are three outcomes: the thorough mode has dropped the signature above, inspection
        // goes on and merely notes it, and the default cleaning stops here.
        if (signedDoc && !options_.Thorough && !w_.inspect)
            return Error::Detail(ErrUnsupportedImage,
                                 "signed document: cleaning would break its signature; -thorough removes the signature");
        // Inspection reaches this line too, but its callers do not read alsoRemoved; planOffice()
        // reports the list in the thorough mode only.
        if (signedDoc) w_.alsoRemoved.emplace_back("digital signature");
        return {};
    }

    // ---- Office Open XML --------------------------------------------------------

    Error cleanOOXML() {
        // Decides by name alone which parts go, before any XML is read: the relationships and
        // content types further down need the complete list.
        for (const ZipEntry& e : w_.zip.entries) {
            if (e.name == "docProps/custom.xml") drop(e.name, "custom properties (docProps/custom.xml)");
            else if (startsWith(e.name, "docProps/thumbnail")) drop(e.name, "thumbnail (" + e.name + ")");
            else if (e.name.find("/printerSettings/") != std::string::npos)
                drop(e.name, "printer settings (" + e.name + ")");
            // Macros are part of what the document does, so they stay and the report says so.
            if (endsWith(e.name, "vbaProject.bin")) {
                w_.note("macros (" + e.name + ")");
                w_.keptLine("macros (" + e.name + ") kept");
            }
        }
        // Has to run before the relationships are read, since the thorough mode may drop more
        // parts here.
        if (Error err = customXml()) return err;
        // Relationships first: the parts they serve lose the references.
        for (const ZipEntry& e : w_.zip.entries) {
            if (w_.dropped.count(e.name) || !endsWith(e.name, ".rels") || e.name.find("_rels/") == std::string::npos)
                continue;
            if (ctx_.err()) return ctx_.err();
            XmlPart part;
            if (Error err = load(e, part)) return err;
            const std::string source = relsSource(e.name);
            for (pugi::xml_node rel : part.root().children()) {
                if (localName(rel.name()) != "Relationship") continue;
                const std::string_view type = rel.attribute("Type").value();
                // An external target is an address or a path outside the package, so it is not
                // compared with the names of dropped parts.
                const bool external = std::string_view(rel.attribute("TargetMode").value()) == "External";
                const std::string target = resolveTarget(source, rel.attribute("Target").value());
                bool gone = !external && w_.dropped.count(target);
                // The template relationship goes even when it is external, as its target is the
                // path being removed.
                if (endsWith(type, "/attachedTemplate")) {
                    gone = true;
                    w_.count(true, "attached template path");
                    if (w_.decode) w_.tags.emplace_back("template", rel.attribute("Target").value());
                }
                // The id is remembered under the part that uses it, and only when the relationship
                // could be cut. ooxmlPart() then takes out the attributes that refer to it; an id
                // whose relationship still stands keeps its references.
                if (gone && part.removeElement(rel)) removedIds_[source].insert(rel.attribute("Id").value());
            }
            keep(e, part);
        }
        for (const ZipEntry& e : w_.zip.entries) {
            if (w_.dropped.count(e.name) || w_.replaced.count(e.name)) continue;
            // mayHold() is asked before load(), since the saving lies in not inflating the part at
            // all.
            if (!endsWith(e.name, ".xml") || !mayHold(e.name)) continue;
            if (ctx_.err()) return ctx_.err();
            XmlPart part;
            if (Error err = load(e, part)) return err;
            if (e.name == "[Content_Types].xml") contentTypes(part);
            else if (e.name == "docProps/core.xml") {
                decodeChildren(part.root());
                // The root element stays while its content goes, so the part, its relationship and
                // its content type remain valid. However many properties there were, this counts
                // as one item.
                w_.count(part.removeContent(part.root()), "document properties (docProps/core.xml)");
            } else if (e.name == "docProps/app.xml") {
                appProperties(part);
            } else {
                ooxmlPart(e.name, part);
            }
            keep(e, part);
        }
        return {};
    }

    // The values of every `attribute="..."` in `text`, found by their text.
    static std::vector<std::string> attributeValues(const Bytes& text, std::string_view attribute) {
        // A plain text search that spares a parse: w:storeItemID="{A}" yields {A}. It sees
        // double-quoted values only, and one without a closing quote runs to the end of the text.
        std::vector<std::string> out;
        const std::string needle = std::string(attribute) + "=\"";
        for (auto it = text.begin();;) {
            it = std::search(it, text.end(), needle.begin(), needle.end());
            if (it == text.end()) break;
            it += static_cast<std::ptrdiff_t>(needle.size());
            const auto end = std::find(it, text.end(), '"');
            out.emplace_back(it, end);
            it = end;
        }
        return out;
    }

    // Custom XML parts (customXml/itemN.xml with its itemPropsN.xml): data a
    // content control may be bound to, which stays; the others (SharePoint
    // columns and the like) are -thorough's to remove.
    Error customXml() {
        // Works in two passes: the first collects the ids that content controls in Word parts
        // refer to, the second judges each itemProps part by them. The ids have to be complete
        // before the first part is judged.
        std::vector<std::string> bound;
        std::vector<const ZipEntry*> props;
        for (const ZipEntry& e : w_.zip.entries) {
            const bool controls = startsWith(e.name, "word/") && endsWith(e.name, ".xml");
            const bool itemProps = startsWith(e.name, "customXml/itemProps") && endsWith(e.name, ".xml");
            if (itemProps) props.push_back(&e);
            // The default cleaning keeps all custom XML, so it has no use for the ids and skips
            // inflating the Word parts here.
            if (!controls || !options_.Thorough) continue;
            // These parts are searched as raw text and do not pass through load(), so its size
            // limit is applied here as well.
            if (e.size > XmlPartLimit) return malformed(e.name + ": XML part too large");
            Bytes text;
            if (Error err = inflateEntry(input_, e, text)) return err;
            for (std::string& id : attributeValues(text, "w:storeItemID")) bound.push_back(std::move(id));
        }
        bool kept = false;
        for (const ZipEntry* p : props) {
            if (p->size > XmlPartLimit) return malformed(p->name + ": XML part too large");
            Bytes text;
            if (Error err = inflateEntry(input_, *p, text)) return err;
            // The sources the document's citations cite (Word writes an
            // empty list into every document) are content: kept, unreported.
            constexpr std::string_view bibliography = "officeDocument/2006/bibliography\"";
            if (std::search(text.begin(), text.end(), bibliography.begin(), bibliography.end()) != text.end())
                continue;
            w_.note("custom XML parts");
            kept = true;
            if (!options_.Thorough) continue;
            bool isBound = false;
            // Ids are compared as written, braces included. One match with a content control is
            // enough to keep the item.
            for (const std::string& id : attributeValues(text, "ds:itemID"))
                isBound |= std::find(bound.begin(), bound.end(), id) != bound.end();
            if (isBound) continue;
            // customXml/itemProps1.xml goes with customXml/item1.xml and its relationships.
            const std::string n = p->name.substr(19);  // "1.xml"
            // For "1.xml" these are itemProps1.xml, item1.xml and _rels/item1.xml.rels. Names the
            // package does not have are skipped and not counted.
            for (const std::string& name : {p->name, "customXml/item" + n, "customXml/_rels/item" + n + ".rels"})
                if (w_.zip.find(name) && w_.dropped.insert(name).second) ++w_.removed;
            if (std::find(w_.alsoRemoved.begin(), w_.alsoRemoved.end(), "custom XML parts") == w_.alsoRemoved.end())
                w_.alsoRemoved.emplace_back("custom XML parts");
        }
        // Said once for the package, after the loop, however many items were kept.
        if (kept && !options_.Thorough)
            w_.keptLine("custom XML parts (customXml/) kept: -thorough removes those no content control binds");
        return {};
    }

    // Whether a part may hold what the default or thorough cleaning edits:
    // the parts that hold none (worksheets, shared strings, slides, drawings,
    // custom XML), often the largest, are neither inflated nor parsed.
    bool mayHold(const std::string& name) const {
        // Parts outside the three main folders, such as [Content_Types].xml and those in
        // docProps/, are always looked at.
        if (!startsWith(name, "word/") && !startsWith(name, "xl/") && !startsWith(name, "ppt/")) return true;
        // Any Word part may carry revision-save IDs, authors or dates, so none is skipped by name.
        if (startsWith(name, "word/")) return true;
        // A worksheet or slide that lost a relationship must be parsed all the same, or it would
        // go on naming an id that no longer exists. This is why the relationships are handled
        // first.
        if (auto it = removedIds_.find(name); it != removedIds_.end() && !it->second.empty()) return true;
        if (startsWith(name, "xl/"))
            return name == "xl/workbook.xml" || name.find("comments") != std::string::npos ||
                   startsWith(name, "xl/persons/") || startsWith(name, "xl/threadedComments/") ||
                   name == "xl/revisions/revisionHeaders.xml" || name == "xl/revisions/userNames.xml" ||
                   startsWith(name, "xl/revisions/revisionLog") || startsWith(name, "xl/pivotCache/pivotCacheDefinition") ||
                   name == "xl/connections.xml";
        return name == "ppt/commentAuthors.xml" || name == "ppt/authors.xml" || startsWith(name, "ppt/comments/");
    }

    // Takes out the Override entries of dropped parts. Nothing is counted, as the part itself was.
    // PartName begins with a slash and the names in the package do not, so the slash is stripped
    // before the lookup.
    void contentTypes(XmlPart& part) {
        for (pugi::xml_node o : part.root().children()) {
            if (localName(o.name()) != "Override") continue;
            std::string_view name = o.attribute("PartName").value();
            if (!name.empty() && name.front() == '/') name.remove_prefix(1);
            if (w_.dropped.count(std::string(name))) part.removeElement(o);
        }
    }

    void appProperties(XmlPart& part) {
        // Only these elements go; others in app.xml, such as page and word counts, stay.
        static constexpr std::string_view names[] = {"Company",    "Manager", "Template",    "TotalTime",
                                                     "Application", "AppVersion", "HyperlinkBase"};
        for (pugi::xml_node c : part.root().children()) {
            if (c.type() != pugi::node_element) continue;
            const std::string_view name = localName(c.name());
            if (std::find(std::begin(names), std::end(names), name) == std::end(names)) continue;
            if (w_.decode && *c.child_value()) w_.tags.emplace_back(std::string(name), c.child_value());
            w_.count(part.removeElement(c), "application properties (docProps/app.xml)");
        }
    }

    void ooxmlPart(const std::string& name, XmlPart& part) {
        // operator[] adds an empty set for a part that lost nothing, which is why mayHold() tests
        // for emptiness as well as presence. References into a map stay valid when entries are
        // added.
        const std::set<std::string>& gone = removedIds_[name];
        const bool word = startsWith(name, "word/"), excel = startsWith(name, "xl/"), slides = startsWith(name, "ppt/");
        const bool excelComments = excel && name.find("comments") != std::string::npos;
        // Attributes called name or initials are common in other parts, where they mean something
        // else; the rules for people apply in these parts only.
        const bool people = name == "word/people.xml" || startsWith(name, "xl/persons/") || name == "ppt/authors.xml" ||
                            name == "ppt/commentAuthors.xml";
        // A shared workbook's change history: who saved each change and
        // when (revisionHeaders.xml), who had it open (userNames.xml), and
        // the authors of comments changed on the way (revisionLogN.xml).
        const bool revisions = startsWith(name, "xl/revisions/");
        // Who last refreshed a pivot table's data, and when.
        const bool pivotCache = startsWith(name, "xl/pivotCache/pivotCacheDefinition");
        if (name == "xl/connections.xml") {
            // The sources of external data: connection strings and the
            // files they read, which may name accounts and folders. They
            // are what refreshing the data needs: kept, and said.
            w_.note("data connections");
            w_.keptLine("data connections (xl/connections.xml) kept: they may name files, folders and accounts");
            return;
        }
        // From the document node: the root element's own attributes count too
        // (a pivot cache's refreshedBy).
        eachElement(part.root().parent(), [&](pugi::xml_node el) {
            const std::string_view q = el.name(), local = localName(q);
            if (q == "w:rsids" || q == "w14:docId" || q == "w15:docId") {
                w_.count(part.removeElement(el), "revision-save IDs");
                // Returning false skips the children. result() would drop edits inside the removed
                // element anyway, but they would still have been counted.
                return false;
            }
            if (q == "w:attachedTemplate" || q == "x15ac:absPath" || local == "printerSettings") {
                // The element itself is removed unless it lies in a Choice within an
                // AlternateContent block, in which case that whole block goes.
                pugi::xml_node target = el;
                // The saved-to folder sits alone in an alternate-content block.
                if (q == "x15ac:absPath" && localName(el.parent().name()) == "Choice" &&
                    localName(el.parent().parent().name()) == "AlternateContent")
                    target = el.parent().parent();
                if (w_.decode && q == "x15ac:absPath") w_.tags.emplace_back("absPath", el.attribute("url").value());
                w_.count(part.removeElement(target), q == "x15ac:absPath" ? "path the workbook was saved in"
                                                     : q == "w:attachedTemplate" ? "attached template path"
                                                                                 : "printer settings");
                return false;
            }
            if (q == "w:docVars") {
                w_.note("document variables");
                if (options_.Thorough) {
                    // The counter is raised directly, because the kind was noted above for both
                    // modes.
                    if (part.removeElement(el)) ++w_.removed;
                    w_.alsoRemoved.emplace_back("document variables");
                } else {
                    w_.keptLine("document variables (w:docVars) kept: -thorough removes them");
                }
                return false;
            }
            if (q == "w:mailMerge") {
                // Where a mail merge takes its addresses: a connection string
                // and a file, which it needs, and which may name folders.
                w_.note("mail merge data source");
                w_.keptLine("mail merge data source (w:mailMerge) kept: it may name files, folders and accounts");
                // Skipping the children leaves the whole merge description as it is.
                return false;
            }
            if (q == "w15:presenceInfo" || q == "p15:presenceInfo") {
                w_.count(part.removeElement(el), "account IDs of people");
                return false;
            }
            // The entry is renamed, not removed: comments refer to their author by position in
            // this list, and a missing entry would shift the ones behind it.
            if (excelComments && local == "author" && localName(el.parent().name()) == "authors") {
                w_.replacedValue("author", el.child_value());
                w_.count(part.setText(el, NeutralName), "comment authors");
            }
            // Takes the three build attributes and keeps the element with whatever else it says,
            // such as the application's name.
            if (q == "fileVersion") {
                for (pugi::xml_attribute a : el.attributes()) {
                    const std::string_view an = a.name();
                    if (an == "lastEdited" || an == "lowestEdited" || an == "rupBuild")
                        w_.count(part.removeAttribute(a), "application build numbers");
                }
            }
            // An attribute is handled by the first branch that fits, so it gets at most one edit.
            // The flags worked out above tie the more general names to the parts where they have
            // this meaning.
            for (pugi::xml_attribute a = el.first_attribute(); a; a = a.next_attribute()) {
                const std::string_view an = a.name(), al = localName(an);
                // The prefix covers the whole family, such as w:rsidR and w:rsidRDefault.
                if (word && startsWith(an, "w:rsid")) {
                    w_.count(part.removeAttribute(a), "revision-save IDs");
                } else if (an == "w:author" || an == "w15:author") {
                    w_.replacedValue("author", a.value());
                    // The schema requires an author on comments and tracked changes, so the value
                    // is replaced; dates and initials are optional and can be removed in the next
                    // branch.
                    w_.count(part.setAttribute(a, NeutralName), "comment and tracked-change authors");
                } else if (an == "w:initials" || an == "w:date" || an == "w16cex:dateUtc") {
                    w_.count(part.removeAttribute(a), "comment and tracked-change dates and initials");
                } else if (people && (al == "name" || al == "displayName")) {
                    w_.replacedValue("person", a.value());
                    // All people end up with the same name. The identifiers that link comments to
                    // them are not touched, so the links still hold.
                    w_.count(part.setAttribute(a, NeutralName), "names of people");
                } else if (people && al == "initials") {
                    w_.count(part.setAttribute(a, "A"), "names of people");
                } else if (people && (al == "userId" || al == "providerId")) {
                    // The attribute stays with an empty value, so its element keeps its shape.
                    w_.count(part.setAttribute(a, ""), "account IDs of people");
                } else if (revisions && (an == "userName" || (an == "name" && local == "userInfo") ||
                                         (an == "author" && local == "rcmt"))) {
                    w_.replacedValue("author", a.value());
                    w_.count(part.setAttribute(a, NeutralName), "names in the change history");
                } else if ((pivotCache && an == "refreshedBy") || (local == "fileSharing" && an == "userName")) {
                    // fileSharing is tied to the element name instead of a part, and the count
                    // below uses pivotCache to tell the two cases apart.
                    w_.replacedValue("author", a.value());
                    w_.count(part.setAttribute(a, NeutralName),
                             pivotCache ? "who refreshed pivot tables" : "name of who asked for read-only opening");
                } else if (pivotCache && (an == "refreshedDate" || an == "refreshedDateIso")) {
                    w_.count(part.removeAttribute(a), "when pivot tables were refreshed");
                } else if (revisions && an == "dateTime") {
                    // Required by the schema: a fixed time rather than none.
                    w_.replacedValue("date", a.value());
                    w_.count(part.setAttribute(a, NeutralDate), "dates in the change history");
                } else if ((slides && (an == "dt" || an == "created")) || (excel && an == "dT")) {
                    // Presentations write comment times as dt or created, threaded comments in
                    // workbooks as dT; the case of the letter matters.
                    w_.count(part.removeAttribute(a), "comment dates");
                } else if (!gone.empty() && al == "id" && an != "id" && gone.count(a.value())) {
                    part.removeAttribute(a);
                }
            }
            return true;
        });
    }

    // ---- OpenDocument -------------------------------------------------------------

    Error cleanODF() {
        bool manifestEncrypted = false;
        for (const ZipEntry& e : w_.zip.entries) {
            // The manifest may come anywhere in the package, so the thumbnails are dropped in a
            // pass of their own before it is read.
            if (startsWith(e.name, "Thumbnails/")) drop(e.name, "thumbnail (" + e.name + ")");
            if (startsWith(e.name, "Basic/") && endsWith(e.name, ".xml") && e.name != "Basic/script-lc.xml") {
                w_.note("macros (Basic/)");
                w_.keptLine("macros (Basic/) kept");
            }
        }
        for (const ZipEntry& e : w_.zip.entries) {
            if (w_.dropped.count(e.name) || !endsWith(e.name, ".xml")) continue;
            const bool manifest = e.name == "META-INF/manifest.xml";
            // The document's own parts, and those of the objects embedded in
            // it (a chart or a formula in "Object 1/"), which keep their own
            // properties and comments.
            const std::string_view base = baseName(e.name);
            // Compares the base name, so that "Object 1/meta.xml" is treated like "meta.xml"; the
            // manifest is matched by its full path.
            if (!manifest && base != "meta.xml" && base != "settings.xml" && base != "content.xml" &&
                base != "styles.xml")
                continue;
            if (ctx_.err()) return ctx_.err();
            XmlPart part;
            if (base == "content.xml" || base == "styles.xml") {
                // Annotations and tracked changes name their authors in
                // dc: elements; a part without one holds none.
                if (e.size > XmlPartLimit) return malformed(e.name + ": XML part too large");
                // Inflated here instead of through load(), so that the search can run before the
                // parse. A content part without "<dc:" is left as it is and costs no parsing.
                Bytes text;
                if (Error err = inflateEntry(input_, e, text)) return err;
                constexpr std::string_view needle = "<dc:";
                if (std::search(text.begin(), text.end(), needle.begin(), needle.end()) == text.end()) continue;
                if (Error err = part.parse(e.name, std::move(text))) return err;
            } else if (Error err = load(e, part)) {
                return err;
            }
            if (manifest) {
                // Encryption data sits inside a file entry, so the walk goes on into the children
                // instead of stopping at the entry.
                eachElement(part.root(), [&](pugi::xml_node el) {
                    if (localName(el.name()) == "encryption-data") manifestEncrypted = true;
                    if (localName(el.name()) != "file-entry") return true;
                    const std::string path = el.attribute("manifest:full-path").value();
                    // The manifest may list the folder "Thumbnails/" itself, which is no dropped
                    // name; its entry goes when at least one file below it was dropped.
                    if (w_.dropped.count(path) || (path == "Thumbnails/" && !w_.dropped.empty() &&
                                                   std::any_of(w_.dropped.begin(), w_.dropped.end(), [](const std::string& d) {
                                                       return startsWith(d, "Thumbnails/");
                                                   })))
                        part.removeElement(el);
                    return true;
                });
            } else if (base == "meta.xml") {
                // Properties are the children of office:meta. The statistics stay, being counts of
                // pages, words and the like; each other element is removed and counted by itself.
                for (pugi::xml_node meta : part.root().children("office:meta")) {
                    for (pugi::xml_node c : meta.children()) {
                        if (c.type() != pugi::node_element || std::string_view(c.name()) == "meta:document-statistic")
                            continue;
                        if (w_.decode) {
                            std::string value = c.child_value();
                            // Some properties, such as the template, carry a link instead of text,
                            // so the link's target is reported in its place.
                            if (value.empty() && c.attribute("xlink:href")) value = c.attribute("xlink:href").value();
                            if (!value.empty())
                                w_.tags.emplace_back(std::string(localName(c.name())), value.substr(0, 4096));
                        }
                        w_.count(part.removeElement(c), "document properties (meta.xml)");
                    }
                }
            } else if (base == "settings.xml") {
                eachElement(part.root(), [&](pugi::xml_node el) {
                    // Settings are all config-item elements and differ only in their config:name,
                    // so the rules go by that attribute.
                    if (localName(el.name()) != "config-item") return true;
                    const std::string_view item = el.attribute("config:name").value();
                    if (item == "PrinterName" || item == "PrinterSetup") {
                        if (w_.decode && item == "PrinterName") w_.tags.emplace_back("printer", el.child_value());
                        w_.count(part.removeElement(el), "printer settings");
                    } else if (item == "Rsid" || item == "RsidRoot") {
                        w_.count(part.removeElement(el), "revision-save IDs");
                    }
                    return true;
                });
            } else {
                eachElement(part.root(), [&](pugi::xml_node el) {
                    const std::string_view q = el.name();
                    // Text and spreadsheet comments are office:annotation,
                    // slide comments officeooo:annotation.
                    const std::string_view parent = localName(el.parent().name());
                    // dc:creator and dc:date count only directly below an annotation or a change
                    // record; elsewhere in the content they are left alone.
                    const bool personal = parent == "annotation" || parent == "change-info";
                    if (personal && q == "dc:creator") {
                        w_.replacedValue("author", el.child_value());
                        // Name and date keep their elements and get neutral values, while the
                        // initials below are removed altogether.
                        w_.count(part.setText(el, NeutralName), "annotation and tracked-change authors");
                    } else if (personal && q == "dc:date") {
                        w_.count(part.setText(el, NeutralDate), "annotation and tracked-change dates");
                    } else if (personal && q == "meta:creator-initials") {
                        w_.count(part.removeElement(el), "annotation and tracked-change authors");
                        return false;
                    }
                    return true;
                });
            }
            keep(e, part);
        }
        // The flag is set while the manifest is walked and is answered after the loop. The error
        // makes planOffice() return without a plan.
        if (manifestEncrypted) return Error::Detail(ErrUnsupportedImage, "encrypted document");
        return {};
    }

    // ---- photos and documents inside ------------------------------------------------

    Error nested() {
        // Handles the files inside the package, one after another: read for findings, cleaned into
        // the plan's literals, or cleaned into memory when there is no plan.
        NestingScope nesting(ctx_, options_);
        // One buffer for every inflated photo: its pages are touched once.
        Bytes scratch;
        if (w_.plan != nullptr && !w_.findings) {
            // Room for every cleaned file inside and for the rest of the
            // package's literals, taken once.
            std::uint64_t room = 64;
            for (const ZipEntry& e : w_.zip.entries) {
                // An allowance for headers and names, not an exact count: "word/document.xml" has
                // 17 characters and adds 2 * (46 + 17) = 126 bytes.
                room += 2 * (46 + e.name.size());
                if (!w_.dropped.count(e.name) && isMedia(e.name)) room += e.size;
            }
            for (const auto& [name, bytes] : w_.replaced) room += bytes.size();
            // Capped at the budget for nested files, so that large declared sizes do not reserve
            // more than that.
            w_.plan->reserveLiterals(static_cast<std::size_t>(std::min<std::uint64_t>(room, NestingBudgetBytes)));
        }
        for (const ZipEntry& e : w_.zip.entries) {
            // Entries of size 0, such as folders, have nothing to clean.
            if (w_.dropped.count(e.name) || !isMedia(e.name) || e.size == 0) continue;
            if (ctx_.err()) return ctx_.err();
            ByteView bytes;
            // scratch is used again for the next entry, so `bytes` must not be kept beyond this
            // pass of the loop.
            if (Error err = entryBytes(input_, e, scratch, bytes)) return err;
            // An OLE object (an old-style embedded document, an equation) has
            // property streams of its own that may name its author.
            constexpr std::uint8_t oleMagic[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
            // The size is compared first, as std::equal() would otherwise read past a file shorter
            // than the signature.
            const bool ole = bytes.size() >= sizeof oleMagic &&
                             std::equal(std::begin(oleMagic), std::end(oleMagic), bytes.begin());
            if (w_.findings) {
                Findings found = nesting.findings({bytes, e.name, {}});
                for (Finding& f : found.Items) w_.inside.push_back(std::move(f));
                if (ole)
                    w_.inside.push_back({FindingCategory::People, "ole-object",
                                         "Embedded OLE object, not read: may name its author", {e.name},
                                         "embedded object", RemovedBy::Nothing});
                continue;
            }
            // With a plan the cleaned bytes go straight into its literals and the result says
            // where they are; without one they come back in r.output.
            EmbeddedResult r = w_.plan != nullptr ? nesting.clean({bytes, e.name, {}}, *w_.plan)
                                                  : nesting.clean({bytes, e.name, {}});
            // A failure in one inner file fails the whole document, so that it is not passed off
            // as cleaned.
            if (r.error) return r.error;
            for (const std::string& line : r.report.NotRemoved) w_.keptLine(e.name + ": " + line);
            // Said only when no cleaner recognised the file; for a recognised one the lines of its
            // own report have been taken over above.
            if (ole && !r.recognised) {
                w_.note("embedded OLE objects");
                w_.keptLine(e.name + ": kept as it is (an OLE object, which quorlix does not read: it may name its author)");
            }
            // An inner file that needed no change has no entry in stashed or replaced, and its
            // compressed bytes are copied.
            if (!r.cleaned) continue;
            w_.count(true, "metadata of pictures inside (" + e.name + ")");
            // A cleaned photo gains little from deflating again: it is stored
            // when that keeps it no larger than it was.
            const std::size_t size = w_.plan != nullptr ? r.stashedSize : r.output.size();
            // If an entry took 50,000 bytes compressed and the cleaned picture has 48,000, it is
            // stored; with 51,000 it is left to be deflated.
            if (size <= e.compressedSize) w_.storedParts.insert(e.name);
            if (w_.plan != nullptr)
                w_.stashed[e.name] = {r.stashedAt, r.stashedSize};
            else
                w_.replaced[e.name] = std::move(r.output);
        }
        return {};
    }

    const Context& ctx_;
    ByteView input_;
    const CleanOptions& options_;
    OfficeWalk& w_;
    // Relationship ids removed, by the name of the part that uses them. Filled while the .rels
    // parts are read, then used by mayHold() and ooxmlPart().
    std::map<std::string, std::set<std::string>> removedIds_;
};

// The boundary for exceptions: allocation, the standard library and the parser may throw below,
// and callers get an Error instead. bad_alloc is caught first because it is itself a
// std::exception.
Error walkOffice(const Context& ctx, ByteView input, const CleanOptions& options, OfficeWalk& walk) {
    try {
        return OfficeCleaner(ctx, input, options, walk).run();
    } catch (const std::bad_alloc&) {
        return outOfMemory();
    } catch (const std::exception& e) {
        return malformed(e.what());
    }
}

}  // namespace

// Walks the document first and then describes the new package as a plan: stretches kept from the
// input, and literals for what changed. An error at any stage returns an empty plan.
CleanPlan planOffice(const Context& parent, ByteView input, const CleanOptions& options) {
    auto [ctx, release] = deadlineContext(parent);
    // Releases the deadline on every way out, the early returns included.
    ContextRelease guard(std::move(release));
    OfficeWalk walk;
    CleanPlan result;
    // The walk writes into the plan inside `result` through this pointer, so `result` has to stay
    // where it is until the walk is over.
    walk.plan = &result.plan;
    if (Error err = walkOffice(ctx, input, options, walk)) return {{}, {}, err};
    try {
        // The walk reserved the literals (nested()), photos, parts and headers.
        ZipWriter out(input, result.plan);
        // An OpenDocument package starts with its media type, stored.
        if (const ZipEntry* mime = walk.odf ? walk.zip.find("mimetype") : nullptr) {
            Bytes type;
            if (Error err = inflateEntry(input, *mime, type)) return {{}, {}, err};
            // The format wants this entry first and uncompressed, so that the type can be read at
            // a fixed place; the loop below therefore skips it.
            out.add("mimetype", type, true);
        }
        // Keeps the order of the original package. What is neither dropped, replaced nor stashed
        // is copied as it stands.
        for (const ZipEntry& e : walk.zip.entries) {
            if (walk.dropped.count(e.name) || (walk.odf && e.name == "mimetype")) continue;
            if (auto it = walk.replaced.find(e.name); it != walk.replaced.end())
                out.add(e.name, it->second, walk.storedParts.count(e.name) > 0);
            else if (auto at = walk.stashed.find(e.name); at != walk.stashed.end())
                out.addStashed(e.name, at->second.first, at->second.second, walk.storedParts.count(e.name) > 0);
            else
                out.copy(e);
        }
        out.finish();
    } catch (const std::bad_alloc&) {
        return {{}, {}, outOfMemory()};
    }
    // When the rebuilt package would equal the input, the plan is swapped for a single kept range
    // over the whole file, without literals.
    if (result.plan.reproduces(input)) {
        result.plan = EditPlan();
        result.plan.keep(0, input.size());
    }
    result.report.Format = walk.format;
    result.report.InputBytes = static_cast<std::int64_t>(input.size());
    result.report.OutputBytes = static_cast<std::int64_t>(result.plan.outputSize());
    result.report.Removed.MetadataItems = walk.removed;
    result.report.NotRemoved = std::move(walk.notRemoved);
    if (options.any()) {
        OptionReport kept;
        kept.Options = options;
        // Moved only in the thorough mode, since the walk may fill the list in inspection as well.
        if (options.Thorough) kept.AlsoRemoved = std::move(walk.alsoRemoved);
        result.report.Kept = std::move(kept);
    }
    return result;
}

namespace {

// Runs the same walk as cleaning, without a plan, and throws the edited parts away; what counts is
// the tally. The numbers therefore agree with what the default cleaning would remove.
DetailedInfoResult inspectOffice(const Context& parent, ByteView input, bool detailed) {
    auto [ctx, release] = deadlineContext(parent);
    ContextRelease guard(std::move(release));
    OfficeWalk walk;
    walk.decode = detailed;
    // Inspection counts what the default cleaning removes, and reads a
    // signed document instead of refusing it.
    walk.inspect = true;
    if (Error err = walkOffice(ctx, input, {}, walk)) return {{}, err};
    DetailedInfo info;
    info.Format = walk.format;
    info.InputBytes = static_cast<std::int64_t>(input.size());
    info.MetadataItems = walk.removed;
    // The fields named after movies carry the document's findings and tags.
    info.MovieMetadata = std::move(walk.found);
    if (detailed) info.MovieTags = std::move(walk.tags);
    return {std::move(info), Error()};
}

}  // namespace

// Collects decoded values and the findings of inner files instead of cleaning those files. Both
// output lists are overwritten on success and left untouched on an error.
Error readOffice(const Context& parent, ByteView input, std::vector<std::pair<std::string, std::string>>& values,
                 std::vector<Finding>& inside) {
    auto [ctx, release] = deadlineContext(parent);
    ContextRelease guard(std::move(release));
    OfficeWalk walk;
    walk.decode = true;
    walk.findings = true;
    walk.inspect = true;
    if (Error err = walkOffice(ctx, input, {}, walk)) return err;
    values = std::move(walk.tags);
    inside = std::move(walk.inside);
    return {};
}

InfoResult infoOffice(const Context& ctx, ByteView input) {
    DetailedInfoResult r = inspectOffice(ctx, input, false);
    // Keeps the general part of the detailed result: the cast moves the Info base out and leaves
    // the rest behind.
    return {static_cast<Info&&>(std::move(r.info)), std::move(r.error)};
}

DetailedInfoResult detailedOffice(const Context& ctx, ByteView input) { return inspectOffice(ctx, input, true); }

}  // namespace quorlix
