// JSON writer; see json.hpp.
#include "report/json.hpp"

#ifdef QUORLIX_PORTABLE
#include "portable/unicode.hpp"
#else
#include <utf8proc.h>
#endif

#include <algorithm>
#include <utility>

namespace quorlix::cli {

namespace {

// Turns the library's results (cleaning reports, inspection records, findings and errors) into
// JSON text. Each toJSON overload and errorJSON builds its own JSONWriter, opens one outer object,
// writes members in a fixed order and returns the finished text. The writer appends to a single
// string and places commas from two pieces of state, a flag set after a key and a stack with one
// entry per open container, so a key must be followed by exactly one value and each begin call
// needs its matching end call. Text passes through appendQuoted, which escapes it and replaces
// broken UTF-8, so the output stays valid UTF-8 whatever the input held.
constexpr char hexDigits[] = "0123456789abcdef";

// The formats whose records carry a count of items, boxes or entries.
bool countsItems(const Format& format) {
    // Both the cleaning report and the inspection record ask this function, so a format added here
    // gains the metadata_items member in both. GIF is absent because it reports gif_extensions
    // instead.
    return format == "heif" || format == "avif" || format == "jxl" || format == "tiff" || format == "dng" ||
           format == "pdf" || isMovieFormat(format) || isAudioFormat(format);
}

constexpr std::string_view replacementChar = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed UTF-8 sequence at `at`, or 0 when the byte there
// does not start one. Overlong forms, surrogates and code points above
// U+10FFFF are not well formed.
std::size_t utf8SequenceLength(std::string_view s, std::size_t at) noexcept {
#ifdef QUORLIX_PORTABLE
    std::int32_t cp = 0;
    // The size passed is what remains from `at`, so a sequence cut off by the end of the text is
    // reported as malformed instead of being read past the end. `at` must lie inside the text,
    // since the decoder needs at least one byte.
    return portable::decodeUTF8(reinterpret_cast<const std::uint8_t*>(s.data() + at), s.size() - at, cp);
#else
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + at),
                                               static_cast<utf8proc_ssize_t>(s.size() - at), &cp);
    // utf8proc reports a malformed sequence with a negative length. Casting that straight to
    // size_t would give a huge number, so it is mapped to 0 first.
    return length > 0 ? static_cast<std::size_t>(length) : 0;
#endif
}

void appendUnicodeEscape(std::string& out, unsigned code) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += hexDigits[(code >> shift) & 0xF];
}

// Appends an ASCII character, escaped where JSON or HTML embedding needs it.
void appendASCII(std::string& out, char c) {
    switch (c) {
        case '"': out += "\\\""; return;
        case '\\': out += "\\\\"; return;
        case '\b': out += "\\b"; return;
        case '\f': out += "\\f"; return;
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        // These three are legal in JSON as they stand. Escaping them keeps text such as a closing
        // script tag from ending the element when the JSON is embedded in an HTML page; a JSON
        // parser gives back the same characters.
        case '<':
        case '>':
        case '&': appendUnicodeEscape(out, static_cast<unsigned char>(c)); return;
        default: break;
    }
    if (static_cast<unsigned char>(c) < 0x20)
        appendUnicodeEscape(out, static_cast<unsigned char>(c));
    else
        out += c;
}

// Walks the text one character at a time. ASCII goes through appendASCII, and longer sequences are
// checked first and then copied whole.
void appendQuoted(std::string& out, std::string_view text) {
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            appendASCII(out, text[i]);
            ++i;
            continue;
        }
        std::size_t length = utf8SequenceLength(text, i);
        if (length == 0) {
            // Only one byte is skipped, so decoding resumes at the very next one and no valid
            // character after the damage is lost. The bytes E2 28 give one U+FFFD followed by '(',
            // while E2 80 at the end of the text gives two U+FFFD.
            out += replacementChar;
            ++i;
            continue;
        }
        std::string_view sequence = text.substr(i, length);
        // Line and paragraph separators end a line in JavaScript.
        if (sequence == "\xE2\x80\xA8")
            appendUnicodeEscape(out, 0x2028);
        else if (sequence == "\xE2\x80\xA9")
            appendUnicodeEscape(out, 0x2029);
        else
            out += sequence;
        i += length;
    }
    out += '"';
}

// The ten members that Info and DetailedInfo share, in field order, and the
// count of the new formats for their own formats only.
void writeInfoMembers(JSONWriter& w, const Info& info) {
    w.key("format");
    w.string(info.Format);
    w.key("input_bytes");
    w.integer(info.InputBytes);
    w.key("has_exif");
    w.boolean(info.HasEXIF);
    w.key("has_xmp");
    w.boolean(info.HasXMP);
    w.key("has_iptc");
    w.boolean(info.HasIPTC);
    w.key("has_comments");
    w.boolean(info.HasComments);
    w.key("has_c2pa");
    w.boolean(info.HasC2PA);
    w.key("has_iccp");
    w.boolean(info.HasICCP);
    w.key("png_chunks");
    w.integer(info.PNGChunks);
    w.key("webp_chunks");
    w.integer(info.WebPChunks);
    if (countsItems(info.Format)) {
        w.key("metadata_items");
        w.integer(info.MetadataItems);
    }
    // Members tied to a format are left out for the others, not written as zero, so a reader must
    // accept their absence.
    if (info.Format == "gif") {
        w.key("gif_extensions");
        w.integer(info.GIFExtensions);
    }
    // The MovieMetadata field serves movies, audio and PDF alike; only the key differs. The last
    // branch of the key choice means PDF only because this condition admits nothing else, so a
    // format added here needs its own branch there. The array is written even when it is empty.
    if (isMovieFormat(info.Format) || isAudioFormat(info.Format) || info.Format == "pdf") {
        w.key(isMovieFormat(info.Format)   ? "movie_metadata"
              : isAudioFormat(info.Format) ? "audio_metadata"
                                           : "document_metadata");
        w.beginArray();
        for (const std::string& kind : info.MovieMetadata) w.string(kind);
        w.endArray();
    }
    if (!info.Note.empty()) {
        w.key("note");
        w.string(info.Note);
    }
}

void writeEntry(JSONWriter& w, const IFDEntry& entry) {
    w.beginObject();
    w.key("TagID");
    w.unsignedInteger(entry.TagID);
    w.key("Type");
    w.unsignedInteger(entry.Type);
    w.key("Count");
    w.unsignedInteger(entry.Count);
    w.key("Offset");
    w.unsignedInteger(entry.Offset);
    w.key("Value");
    w.string(entry.Value);
    w.key("RawData");
    // The raw bytes go out as base64 beside the readable Value, since they need not be valid text.
    w.bytes(entry.RawData);
    w.endObject();
}

void writeIFD(JSONWriter& w, const IFD& ifd) {
    w.beginObject();
    w.key("Entries");
    w.beginArray();
    for (const IFDEntry& entry : ifd.Entries) writeEntry(w, entry);
    w.endArray();
    w.endObject();
}

// A missing directory is written as null, so the key is present in every EXIF record.
void writeOptionalIFD(JSONWriter& w, const std::optional<IFD>& ifd) {
    if (ifd)
        writeIFD(w, *ifd);
    else
        w.null();
}

void writeEXIF(JSONWriter& w, const EXIFData& exif) {
    w.beginObject();
    // The byte order is an internal detail of the payload and is not shown.
    w.key("ByteOrder");
    w.beginObject();
    w.endObject();
    w.key("IFDs");
    w.beginArray();
    for (const IFD& ifd : exif.IFDs) writeIFD(w, ifd);
    w.endArray();
    w.key("GPSInfo");
    writeOptionalIFD(w, exif.GPSInfo);
    w.key("ExifIFD");
    writeOptionalIFD(w, exif.ExifIFD);
    w.key("InteropIFD");
    writeOptionalIFD(w, exif.InteropIFD);
    w.endObject();
}

void writeXMP(JSONWriter& w, const XMPData& xmp) {
    w.beginObject();
    w.key("RawXML");
    w.string(xmp.RawXML);
    w.endObject();
}

void writeIPTC(JSONWriter& w, const IPTCData& iptc) {
    // Map members are ordered by the bytes of their names, so the keys are
    // sorted as decimal text: 1305 before 537.
    std::vector<std::pair<std::string, const std::vector<IPTCRecord>*>> groups;
    groups.reserve(iptc.Records.size());
    // Stores pointers to the record lists to avoid copying them. They stay valid because `iptc` is
    // not changed while the groups are in use. The loop variable must remain a reference, or the
    // pointers would refer to a copy that is gone after each step.
    for (const auto& [key, records] : iptc.Records) groups.emplace_back(std::to_string(key), &records);
    std::sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    w.beginObject();
    w.key("Records");
    w.beginObject();
    for (const auto& [name, records] : groups) {
        w.key(name);
        w.beginArray();
        for (const IPTCRecord& record : *records) {
            w.beginObject();
            w.key("Tag");
            w.unsignedInteger(record.Tag);
            w.key("Data");
            w.bytes(record.Data);
            w.key("Value");
            w.string(record.Value);
            w.endObject();
        }
        w.endArray();
    }
    w.endObject();
    w.endObject();
}

}  // namespace

// ---- writer -------------------------------------------------------------------

void JSONWriter::separate() {
    // A value right after its key needs no comma, since key() has already dealt with it. Clearing
    // the flag here makes the next member get its comma again.
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    // The stack is empty at the top level, where no comma belongs. Inside a container the first
    // item only clears the entry and later ones are preceded by a comma: for [1,2], 1 finds true
    // and writes no comma, then 2 finds false and writes one.
    if (!first_.empty()) {
        if (!first_.back()) out_ += ',';
        first_.back() = false;
    }
}

// separate() has to run before the push, because the comma before the brace depends on the
// parent's entry. After the push it would see the new, still empty object and leave the comma out.
void JSONWriter::beginObject() {
    separate();
    out_ += '{';
    first_.push_back(true);
}

// No separate() here, as a closing brace takes no comma. Popping brings back the parent's entry,
// already cleared when this object began, so the next sibling is preceded by a comma.
void JSONWriter::endObject() {
    out_ += '}';
    first_.pop_back();
}

void JSONWriter::beginArray() {
    separate();
    out_ += '[';
    first_.push_back(true);
}

void JSONWriter::endArray() {
    out_ += ']';
    first_.pop_back();
}

// The comma goes before the key, and the flag then stops the following value from adding another
// between the colon and itself.
void JSONWriter::key(std::string_view name) {
    separate();
    appendQuoted(out_, name);
    out_ += ':';
    afterKey_ = true;
}

void JSONWriter::string(std::string_view text) {
    separate();
    appendQuoted(out_, text);
}

void JSONWriter::boolean(bool value) {
    separate();
    out_ += value ? "true" : "false";
}

void JSONWriter::integer(std::int64_t value) {
    separate();
    out_ += std::to_string(value);
}

// Kept apart from integer() so that values above the signed 64-bit maximum are not printed as
// negative numbers.
void JSONWriter::unsignedInteger(std::uint64_t value) {
    separate();
    out_ += std::to_string(value);
}

void JSONWriter::bytes(ByteView data) {
    separate();
    out_ += '"';
    out_ += base64(data);  // the base64 alphabet needs no escaping
    out_ += '"';
}

void JSONWriter::null() {
    separate();
    out_ += "null";
}

// ---- helpers --------------------------------------------------------------------

std::string jsonQuote(std::string_view text) {
    std::string out;
    appendQuoted(out, text);
    return out;
}

std::string base64(ByteView data) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Four characters for each group of three bytes, rounded up: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // `i` advances by 3 only when at least 3 bytes remain, so the unsigned subtraction cannot wrap
    // below zero.
    for (; data.size() - i >= 3; i += 3) {
        // Packs three bytes into 24 bits and cuts them into four 6-bit indexes. The bytes 4D 61 6E
        // give 19, 22, 5 and 46, which is TWFu.
        std::uint32_t v = std::uint32_t{data[i]} << 16 | std::uint32_t{data[i + 1]} << 8 | data[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(v >> shift) & 0x3F];
    }
    std::size_t rest = data.size() - i;
    // One or two leftover bytes are padded with zero bits and the output is filled up to four
    // characters with '='. FF gives /w== and FF FF gives //8=. Empty input and lengths divisible
    // by 3 skip this part.
    if (rest > 0) {
        std::uint32_t v = std::uint32_t{data[i]} << 16;
        if (rest == 2) v |= std::uint32_t{data[i + 1]} << 8;
        out += alphabet[(v >> 18) & 0x3F];
        out += alphabet[(v >> 12) & 0x3F];
        out += rest == 2 ? alphabet[(v >> 6) & 0x3F] : '=';
        out += '=';
    }
    return out;
}

// ---- records ----------------------------------------------------------------------

namespace {

// What a cleaning with options kept and, in thorough mode, also removed.
void writeOptionMembers(JSONWriter& w, const OptionReport& kept) {
    w.key("options");
    w.beginObject();
    w.key("keep_orientation");
    w.boolean(kept.Options.KeepOrientation);
    w.key("keep_icc");
    w.boolean(kept.Options.KeepICC);
    w.key("thorough");
    w.boolean(kept.Options.Thorough);
    w.endObject();
    w.key("kept");
    w.beginObject();
    w.key("orientation");
    // An orientation of 0 stands for none kept and is written as null.
    if (kept.Orientation != 0)
        w.integer(kept.Orientation);
    else
        w.null();
    w.key("icc");
    w.boolean(kept.ICCKept);
    w.endObject();
    // also_removed appears only in thorough mode, and then even if the list is empty.
    if (kept.Options.Thorough) {
        w.key("also_removed");
        w.beginArray();
        for (const std::string& kind : kept.AlsoRemoved) w.string(kind);
        w.endArray();
    }
}

}  // namespace

std::string toJSON(const Report& report) {
    JSONWriter w;
    w.beginObject();
    w.key("format");
    w.string(report.Format);
    w.key("input_bytes");
    w.integer(report.InputBytes);
    w.key("output_bytes");
    w.integer(report.OutputBytes);
    w.key("removed");
    w.beginObject();
    w.key("exif");
    w.boolean(report.Removed.EXIF);
    w.key("xmp");
    w.boolean(report.Removed.XMP);
    w.key("iptc");
    w.boolean(report.Removed.IPTC);
    w.key("comments");
    w.boolean(report.Removed.Comments);
    w.key("c2pa");
    w.boolean(report.Removed.C2PA);
    w.key("png_metadata_chunks");
    w.integer(report.Removed.PNGMetadataChunks);
    w.key("webp_metadata_chunks");
    w.integer(report.Removed.WebPMetadataChunks);
    w.key("iccp");
    w.boolean(report.Removed.ICCP);
    if (countsItems(report.Format)) {
        w.key("metadata_items");
        w.integer(report.Removed.MetadataItems);
    }
    if (report.Format == "jxl") {
        w.key("jpeg_reconstruction");
        w.boolean(report.Removed.JPEGReconstruction);
    }
    if (report.Format == "gif") {
        w.key("gif_extensions");
        w.integer(report.Removed.GIFExtensions);
    }
    // Unlike the counts above, this one depends on its value and not on the format: it is left out
    // when zero.
    if (report.Removed.JPEGPreviewSegments > 0) {
        w.key("jpeg_preview_segments");
        w.integer(report.Removed.JPEGPreviewSegments);
    }
    w.endObject();
    // Must follow the end of the removed object, so that options and kept become members of the
    // report itself.
    if (report.Kept) writeOptionMembers(w, *report.Kept);
    // Movies always say it; the other formats only when something stays.
    if (isMovieFormat(report.Format) || !report.NotRemoved.empty()) {
        w.key("not_removed");
        w.beginArray();
        for (const std::string& what : report.NotRemoved) w.string(what);
        w.endArray();
    }
    w.endObject();
    return w.text();
}

std::string toJSON(const Info& info) {
    JSONWriter w;
    w.beginObject();
    writeInfoMembers(w, info);
    w.endObject();
    return w.text();
}

std::string toJSON(const DetailedInfo& info) {
    JSONWriter w;
    w.beginObject();
    writeInfoMembers(w, info);
    // Depends on decoded data, not on the flag: inspection sets HasEXIF even when the payload
    // fails to decode, so has_exif can be true with no exif_data. The XMP and IPTC parts below
    // work the same way.
    if (info.EXIFData) {
        w.key("exif_data");
        writeEXIF(w, *info.EXIFData);
    }
    if (info.XMPData) {
        w.key("xmp_data");
        writeXMP(w, *info.XMPData);
    }
    if (info.IPTCData) {
        w.key("iptc_data");
        writeIPTC(w, *info.IPTCData);
    }
    if (isMovieFormat(info.Format) || isAudioFormat(info.Format) || info.Format == "pdf") {
        w.key(isMovieFormat(info.Format)   ? "movie_tags"
              : isAudioFormat(info.Format) ? "audio_tags"
                                           : "document_info");
        w.beginArray();
        // Tags are written as an array of name and value objects, which keeps the order of
        // MovieTags and does not rely on names being unique, as object keys would.
        for (const auto& [name, value] : info.MovieTags) {
            w.beginObject();
            w.key("name");
            w.string(name);
            w.key("value");
            w.string(value);
            w.endObject();
        }
        w.endArray();
    }
    w.endObject();
    return w.text();
}

std::string toJSON(const Findings& findings) {
    JSONWriter w;
    w.beginObject();
    w.key("format");
    w.string(findings.Format);
    w.key("findings");
    w.beginArray();
    // Items and their values keep the order they have in the findings; nothing is sorted or merged
    // here.
    for (const Finding& f : findings.Items) {
        w.beginObject();
        w.key("category");
        w.string(categoryName(f.Category));
        w.key("key");
        w.string(f.Key);
        w.key("title");
        w.string(f.Title);
        w.key("values");
        w.beginArray();
        for (const std::string& v : f.Values) w.string(v);
        w.endArray();
        w.key("container");
        w.string(f.Container);
        w.key("removed_by");
        w.string(removedByName(f.RemovedBy));
        w.endObject();
    }
    w.endArray();
    w.key("notes");
    w.beginArray();
    for (const std::string& note : findings.Notes) w.string(note);
    w.endArray();
    w.endObject();
    return w.text();
}

std::string errorJSON(const Error& err) {
    JSONWriter w;
    w.beginObject();
    w.key("error");
    // The names in the message as given: the JSON escapes do the quoting.
    w.string(err.plainMessage());
    w.key("ok");
    w.boolean(false);
    w.endObject();
    return w.text();
}

}  // namespace quorlix::cli
