// ID3v2 blanking and decoding, and the tags at the end of a file; see
// id3.hpp.
#include "formats/audio/id3.hpp"

#include <string>

#include "core/bytes.hpp"

namespace quorlix {

namespace {

// Handles ID3v2 tags wherever they stand and strips the tags at the end of a recording. A leading
// tag goes through id3At, readID3, optional decodeID3 and blankID3, which adds a same-size edit to
// the AudioWalk. Trailing tags get no edit: cutTrailingTags peels them off from the end by
// lowering out.end. Decoding only adds names, values and pictures to the same AudioWalk, so a
// frame that can't be decoded does not stop its tag from being removed.
constexpr std::size_t ID3HeaderSize = 10;

// A 28-bit number in four bytes of seven bits each; nullopt when a byte has
// its top bit set.
std::optional<std::uint32_t> synchsafe(ByteView input, std::size_t offset) noexcept {
    if (!inBounds(input.size(), offset, 4)) return std::nullopt;
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        if (input[offset + i] & 0x80) return std::nullopt;
        // Each byte adds seven bits, so 00 00 02 01 is 2 * 128 + 1 = 257. Four bytes reach 2^28 -
        // 1 at most.
        value = (value << 7) | input[offset + i];
    }
    return value;
}

void putSynchsafe(Bytes& out, std::uint32_t value) {
    for (int shift = 21; shift >= 0; shift -= 7) out.push_back(static_cast<std::uint8_t>((value >> shift) & 0x7F));
}

// The header and the one empty frame a blanked tag of `size` bytes holds.
Bytes blankTagHead(std::uint8_t major, std::size_t size) {
    // The flags byte is zero, so the new header announces no unsynchronisation, extended header or
    // footer, none of which the blanked body has.
    Bytes head = {'I', 'D', '3', major, 0, 0};
    putSynchsafe(head, static_cast<std::uint32_t>(size - ID3HeaderSize));
    // Everything after the ten header bytes counts as body, an old footer included: a 2.4 tag with
    // a 100-byte body and a footer is 120 bytes long and is rewritten with size 110.
    const std::size_t room = size - ID3HeaderSize;
    if (major == 2) {
        // The empty frame takes 7 bytes in version 2.2 (3 name, 3 size, 1 encoding) and 11 later
        // (4 name, 4 size, 2 flags, 1 encoding). A smaller tag gets the header alone, so the head
        // never outgrows the region it overwrites.
        if (room >= 7) head.insert(head.end(), {'T', 'S', 'S', 0, 0, 1, 0});
    } else if (room >= 11) {
        head.insert(head.end(), {'T', 'S', 'S', 'E', 0, 0, 0, 1, 0, 0, 0});
    }
    return head;
}

// ID3v2.2 frame names as their later versions spell them.
std::string_view laterName(std::string_view v22) noexcept {
    static constexpr std::pair<std::string_view, std::string_view> names[] = {
        {"TT1", "TIT1"}, {"TT2", "TIT2"}, {"TT3", "TIT3"}, {"TP1", "TPE1"}, {"TP2", "TPE2"}, {"TP3", "TPE3"},
        {"TP4", "TPE4"}, {"TCM", "TCOM"}, {"TXT", "TEXT"}, {"TAL", "TALB"}, {"TYE", "TYER"}, {"TDA", "TDAT"},
        {"TIM", "TIME"}, {"TRD", "TRDA"}, {"TEN", "TENC"}, {"TSS", "TSSE"}, {"TCR", "TCOP"}, {"TPB", "TPUB"},
        {"COM", "COMM"}, {"ULT", "USLT"}, {"PIC", "APIC"}, {"TXX", "TXXX"}, {"WXX", "WXXX"}, {"TCO", "TCON"},
        {"TOA", "TOPE"}, {"TOL", "TOLY"}, {"TRK", "TRCK"}, {"TKE", "TKEY"}, {"TLA", "TLAN"},
    };
    for (auto [old, later] : names)
        if (old == v22) return later;
    // A name without an entry stays at three letters; decodeFrame still reports it when it starts
    // with T or W.
    return v22;
}

// The text of an ID3 string in `encoding` (0 Latin-1, 1 UTF-16 with BOM,
// 2 UTF-16BE, 3 UTF-8).
std::string encodedText(std::uint8_t encoding, ByteView bytes) {
    switch (encoding) {
        case 0: return latin1Text(bytes);
        // Without a byte-order mark, encoding 1 is read as little-endian. This matters for the
        // later strings of a list when only the first carries a mark.
        case 1: return utf16Text(bytes, false);
        case 2: return utf16Text(bytes, true);
        default: return utf8Text(bytes);
    }
}

// The length of the string at the start of `bytes` in `encoding`, with its
// terminator (or all of `bytes` when it has none).
std::size_t encodedLength(std::uint8_t encoding, ByteView bytes) noexcept {
    if (encoding == 1 || encoding == 2) {
        // Steps by whole characters, so two zeros from neighbouring characters don't count as a
        // terminator: in 41 00 00 01 the zeros at 1 and 2 belong to different characters.
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
            if (bytes[i] == 0 && bytes[i + 1] == 0) return i + 2;
        return bytes.size();
    }
    for (std::size_t i = 0; i < bytes.size(); ++i)
        if (bytes[i] == 0) return i + 1;
    return bytes.size();
}

// Every string of a text frame (version 2.4 separates several by zeros),
// joined with ", ".
std::string textValues(std::uint8_t encoding, ByteView bytes) {
    std::string joined;
    for (int n = 0; !bytes.empty() && n < 64; ++n) {
        const std::size_t length = encodedLength(encoding, bytes);
        std::string one = encodedText(encoding, bytes.first(length));
        if (!one.empty()) joined += (joined.empty() ? "" : ", ") + one;
        // The length includes the terminator and is at least 1 for non-empty input, so each round
        // moves forward.
        bytes = bytes.subspan(length);
    }
    return joined;
}

void decodeFrame(std::string name, ByteView data, bool v22, AudioWalk& out) {
    if (data.empty()) return;
    const std::uint8_t encoding = data[0];
    // Must come before the tests for T and W, which would match these names too and take the
    // description for the value. The description follows the frame's encoding, but the URL of WXXX
    // is read as Latin-1.
    if (name == "TXXX" || name == "WXXX") {
        ByteView rest = data.subspan(1);
        const std::size_t length = encodedLength(encoding, rest);
        std::string description = encodedText(encoding, rest.first(length));
        std::string value = name == "TXXX" ? textValues(encoding, rest.subspan(length)) : latin1Text(rest.subspan(length));
        out.tag(name + ":" + description, std::move(value));
    } else if (name[0] == 'T') {
        out.tag(std::move(name), textValues(encoding, data.subspan(1)));
    } else if (name[0] == 'W') {
        // URL frames have no encoding byte, so the text starts at the first byte of the data.
        out.tag(std::move(name), latin1Text(data));
    } else if (name == "COMM" || name == "USLT") {
        if (data.size() < 4) return;
        // Skips the encoding byte and the three-letter language.
        ByteView rest = data.subspan(4);
        const std::size_t length = encodedLength(encoding, rest);
        std::string description = encodedText(encoding, rest.first(length));
        out.tag(description.empty() ? name : name + ":" + description, encodedText(encoding, rest.subspan(length)));
    } else if (name == "APIC") {
        // Version 2.2 names a 3-letter image format; later ones a MIME type.
        std::size_t at = 1;
        std::string mime;
        if (v22) {
            if (data.size() < 4) return;
            mime = "image/" + latin1Text(data.subspan(1, 3));
            at = 4;
        } else {
            const std::size_t length = encodedLength(0, data.subspan(1));
            mime = latin1Text(data.subspan(1, length));
            // Leaves `at` on the picture type byte, as the 2.2 branch does. With "image/png" and
            // its zero the length is 10, so the type is at 11 and the description starts at 12.
            at = 1 + length;
        }
        if (at >= data.size()) return;
        ByteView rest = data.subspan(at + 1);  // after the picture type
        const std::size_t length = encodedLength(encoding, rest);
        std::string description = encodedText(encoding, rest.first(length));
        ByteView picture = rest.subspan(length);
        out.tag("APIC", mime + ", " + std::to_string(picture.size()) + " bytes" +
                            (description.empty() ? "" : ", \"" + description + "\""));
        // The bytes are copied because `data` may point into a buffer that decodeID3 frees on
        // return. The MIME string is moved only here, after the tag above has used it.
        out.pictures.push_back({std::move(mime), Bytes(picture.begin(), picture.end())});
    } else if (name == "PRIV" || name == "GEOB" || name == "UFID") {
        out.tag(std::move(name), latin1Text(data));
    }
}

// Removes the unsynchronisation of `bytes`: each 0xFF 0x00 loses its zero.
Bytes resynchronised(ByteView bytes) {
    Bytes out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out.push_back(bytes[i]);
        // Skipping the zero means it is not examined again: FF 00 00 becomes FF 00, and FF 00 E0
        // becomes FF E0.
        if (bytes[i] == 0xFF && i + 1 < bytes.size() && bytes[i + 1] == 0) ++i;
    }
    return out;
}

}  // namespace

bool id3At(ByteView input, std::size_t offset) noexcept {
    if (!inBounds(input.size(), offset, ID3HeaderSize)) return false;
    ByteView h = input.subspan(offset, ID3HeaderSize);
    // Besides the three letters, the version must be 2 to 4, the revision not 0xFF and each size
    // byte below 0x80, which keeps chance matches rare.
    return hasPrefix(h, "ID3") && h[3] >= 2 && h[3] <= 4 && h[4] != 0xFF && synchsafe(h, 6).has_value();
}

Error readID3(ByteView input, std::size_t offset, ID3Tag& tag) {
    if (!id3At(input, offset)) return malformed("invalid ID3v2 tag header");
    tag.offset = offset;
    tag.major = input[offset + 3];
    tag.flags = input[offset + 5];
    tag.size = ID3HeaderSize + *synchsafe(input, offset + 6);
    // The stored size leaves out both header and footer. Only version 2.4 has the footer flag, so
    // a stored 100 makes 120 bytes with it and 110 without.
    if (tag.major == 4 && (tag.flags & 0x10)) tag.size += ID3HeaderSize;
    if (!inBounds(input.size(), offset, tag.size)) return malformed("ID3v2 tag runs past the end");
    return Error();
}

void blankID3(ByteView input, const ID3Tag& tag, AudioWalk& out) {
    out.remove("ID3v2." + std::to_string(tag.major) + " tag");
    Bytes head = blankTagHead(tag.major, tag.size);
    ByteView current = input.subspan(tag.offset, tag.size);
    // The header takes part in the comparison, so a tag with empty contents but other flags or
    // another revision is still rewritten.
    if (std::equal(head.begin(), head.end(), current.begin()) && allZero(current.subspan(head.size()))) {
        --out.removed;  // already blank: nothing left to remove
        out.found.pop_back();
        return;
    }
    out.edits.push_back(blankRegion(tag.offset, tag.size, std::move(head)));
}

Error walkLeadingID3(ByteView input, std::size_t offset, bool decode, AudioWalk& out, std::size_t& after) {
    // Tags written one after another, each possibly followed by zeros a
    // writer left as padding outside the tag.
    while (id3At(input, offset)) {
        ID3Tag tag;
        if (Error err = readID3(input, offset, tag)) return err;
        if (decode && tag.size <= AudioDecodeLimit) decodeID3(input.subspan(tag.offset, tag.size), out);
        blankID3(input, tag, out);
        // A tag is at least ten bytes long, so the loop always advances.
        offset += tag.size;
    }
    after = offset;
    return Error();
}

void decodeID3(ByteView bytes, AudioWalk& out) {
    if (!id3At(bytes, 0)) return;
    const std::uint8_t major = bytes[3], flags = bytes[5];
    const std::size_t bodySize = std::min<std::size_t>(*synchsafe(bytes, 6), bytes.size() - ID3HeaderSize);
    Bytes body(bytes.begin() + ID3HeaderSize, bytes.begin() + static_cast<std::ptrdiff_t>(ID3HeaderSize + bodySize));
    // Up to version 2.3 the scheme covers the whole body and must be undone before any size or
    // frame is read. Version 2.4 is handled frame by frame below.
    if (major < 4 && (flags & 0x80)) body = resynchronised(body);
    ByteView b = body;
    std::size_t at = 0;
    if (flags & 0x40) {  // extended header
        if (major == 3) {
            const auto size = loadU32BE(b, 0);
            if (!size) return;
            // The 2.3 size does not count its own four bytes, while the 2.4 size is synchsafe and
            // counts them: a stored 6 puts the first frame at 10 in version 2.3 and at 6 in 2.4.
            at = 4 + std::size_t{*size};
        } else if (major == 4) {
            const auto size = synchsafe(b, 0);
            if (!size) return;
            at = *size;
        }
    }
    const bool v22 = major == 2;
    const std::size_t headerSize = v22 ? 6 : 10;
    // A zero where a name should start marks the padding, which ends the frames.
    for (int frames = 0; frames < 4096 && inBounds(b.size(), at, headerSize) && b[at] != 0; ++frames) {
        std::string name(reinterpret_cast<const char*>(b.data() + at), v22 ? 3 : 4);
        std::uint64_t size = 0;
        std::uint8_t format = 0;
        if (v22) {
            size = (std::uint64_t{b[at + 3]} << 16) | (std::uint64_t{b[at + 4]} << 8) | b[at + 5];
            name = std::string(laterName(name));
        } else if (major == 3) {
            size = *loadU32BE(b, at + 4);
            format = b[at + 9];
        } else {
            const auto s = synchsafe(b, at + 4);
            // Some writers store a plain 32-bit size in 2.4 tags. A byte with its top bit set
            // shows this: 00 00 01 80 is not synchsafe and is read as 384.
            size = s ? *s : *loadU32BE(b, at + 4);
            format = b[at + 9];
        }
        at += headerSize;
        if (!inBounds(b.size(), at, size)) return;
        ByteView data = b.subspan(at, static_cast<std::size_t>(size));
        // Moves past the frame before its flags are looked at, so each `continue` below lands on
        // the next header.
        at += static_cast<std::size_t>(size);
        // Declared outside the branches because `data` may view it until decodeFrame returns.
        Bytes own;
        if (major == 3) {
            if (format & 0xC0) continue;  // compressed or encrypted
            if (format & 0x20) data = data.subspan(std::min<std::size_t>(1, data.size()));
        } else if (major == 4) {
            if (format & 0x0C) continue;  // compressed or encrypted
            // The group byte comes first and the four-byte data length after it, so they are
            // dropped in this order, before the zeros are removed. The minimum keeps a frame
            // shorter than these fields from overrunning.
            if (format & 0x40) data = data.subspan(std::min<std::size_t>(1, data.size()));
            if (format & 0x01) data = data.subspan(std::min<std::size_t>(4, data.size()));
            if (format & 0x02) {
                own = resynchronised(data);
                data = own;
            }
        }
        decodeFrame(std::move(name), data, v22, out);
    }
}

namespace {

std::string asciiField(ByteView input, std::size_t offset, std::size_t length) {
    return latin1Text(input.subspan(offset, length));
}

void decodeID3v1(ByteView tag, AudioWalk& out) {
    // Fields have fixed widths and are filled up with zeros; latin1Text stops at the first one, so
    // shorter values come out without their filling.
    out.tag("ID3v1 title", asciiField(tag, 3, 30));
    out.tag("ID3v1 artist", asciiField(tag, 33, 30));
    out.tag("ID3v1 album", asciiField(tag, 63, 30));
    out.tag("ID3v1 year", asciiField(tag, 93, 4));
    out.tag("ID3v1 comment", asciiField(tag, 97, 30));
}

void decodeID3v1Extended(ByteView tag, AudioWalk& out) {
    out.tag("ID3v1 title", asciiField(tag, 4, 60));
    out.tag("ID3v1 artist", asciiField(tag, 64, 60));
    out.tag("ID3v1 album", asciiField(tag, 124, 60));
}

// The items of an APEv2 tag: `items` runs from the first item to the footer.
void decodeAPE(ByteView items, std::uint32_t count, AudioWalk& out) {
    std::size_t at = 0;
    for (std::uint32_t i = 0; i < count && i < 4096; ++i) {
        const auto size = loadU32LE(items, at);
        const auto flags = loadU32LE(items, at + 4);
        // A missing size or flags word means the items ended before `count` was reached; what was
        // decoded so far stays.
        if (!size || !flags) return;
        at += 8;
        std::size_t keyEnd = at;
        while (keyEnd < items.size() && items[keyEnd] != 0) ++keyEnd;
        if (keyEnd >= items.size() || !inBounds(items.size(), keyEnd + 1, *size)) return;
        std::string key = latin1Text(items.subspan(at, keyEnd - at));
        ByteView value = items.subspan(keyEnd + 1, *size);
        at = keyEnd + 1 + *size;
        // Bits 1 and 2 give the item's type: flags of 2 yield 1, binary, and flags of 0 yield
        // text.
        if (((*flags >> 1) & 3) == 1) {  // binary: a cover is a file name, a zero, the picture
            std::size_t name = 0;
            while (name < value.size() && value[name] != 0) ++name;
            // Without a zero in the value, name + 1 would lie past its end; the minimum turns that
            // into an empty picture.
            ByteView picture = value.subspan(std::min(name + 1, value.size()));
            out.tag("APE " + key, std::to_string(picture.size()) + " bytes");
            if (key.rfind("Cover Art", 0) == 0) out.pictures.push_back({"", Bytes(picture.begin(), picture.end())});
            continue;
        }
        // Several values are separated by zeros.
        std::string text(reinterpret_cast<const char*>(value.data()), value.size());
        for (char& c : text)
            if (c == '\0') c = ',';
        out.tag("APE " + key, std::move(text));
    }
}

// Lyrics3 v2 fields: a 3-letter name, a 5-digit size, the text.
void decodeLyrics3(ByteView fields, AudioWalk& out) {
    std::size_t at = 0;
    for (int n = 0; n < 64 && at + 8 <= fields.size(); ++n) {
        std::size_t size = 0;
        for (std::size_t i = 3; i < 8; ++i) {
            const std::uint8_t d = fields[at + i];
            if (d < '0' || d > '9') return;
            size = size * 10 + (d - '0');
        }
        // A field whose size runs past the end stops the decoding. "ETT00005" takes 8 + 5 bytes,
        // so the next field starts 13 further on.
        if (!inBounds(fields.size(), at + 8, size)) return;
        const std::string name = latin1Text(fields.subspan(at, 3));
        if (name != "IND") out.tag("Lyrics3 " + name, latin1Text(fields.subspan(at + 8, size)));
        at += 8 + size;
    }
}

std::optional<std::size_t> decimal(ByteView input, std::size_t offset, std::size_t digits) noexcept {
    if (!inBounds(input.size(), offset, digits)) return std::nullopt;
    std::size_t value = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        const std::uint8_t d = input[offset + i];
        if (d < '0' || d > '9') return std::nullopt;
        value = value * 10 + (d - '0');
    }
    return value;
}

// The offset of "LYRICSBEGIN" in [from, to), searched backwards.
std::optional<std::size_t> lyricsBegin(ByteView input, std::size_t from, std::size_t to) noexcept {
    constexpr std::string_view begin = "LYRICSBEGIN";
    // `at` is the end of the candidate, not its start, so the loop can stop at `from` without
    // going below zero. The match nearest the end wins.
    for (std::size_t at = to; at >= from + begin.size(); --at)
        if (hasPrefix(input.subspan(at - begin.size()), begin)) return at - begin.size();
    return std::nullopt;
}

}  // namespace

void cutTrailingTags(ByteView input, std::size_t floor, bool decode, AudioWalk& out) {
    // Every round cuts at least one byte, so the loop ends; the bound only
    // keeps a file of many thousand tiny tags short.
    for (int round = 0; round < 1024; ++round) {
        // Each branch works from the current out.end and starts over after a cut, so a tag hidden
        // behind another is found in the next round. out.end must not be below `floor` on entry,
        // since `room` is unsigned.
        const std::size_t end = out.end;
        const std::size_t room = end - floor;
        if (room >= 128 && hasPrefix(input.subspan(end - 128), "TAG")) {
            std::size_t cut = end - 128;
            if (decode) decodeID3v1(input.subspan(cut, 128), out);
            // The extended tag stands directly before the plain one and is looked for only with
            // it. With the end at 1000, the cuts are 872 and then 645.
            if (cut - floor >= 227 && hasPrefix(input.subspan(cut - 227), "TAG+")) {
                cut -= 227;
                if (decode) decodeID3v1Extended(input.subspan(cut, 227), out);
            }
            out.remove("ID3v1 tag");
            out.end = cut;
            continue;
        }
        if (room >= 32 && hasPrefix(input.subspan(end - 32), "APETAGEX")) {
            const std::size_t footer = end - 32;
            const std::uint32_t size = *loadU32LE(input, footer + 12);
            const std::uint32_t count = *loadU32LE(input, footer + 16);
            const std::uint32_t flags = *loadU32LE(input, footer + 20);
            // The stored size covers items and footer but not the optional 32-byte header, which
            // the top flag bit announces: a size of 100 cuts 132 bytes with a header.
            const std::uint64_t total = std::uint64_t{size} + ((flags & 0x80000000u) ? 32 : 0);
            if (size < 32 || total > room) break;
            if (decode) decodeAPE(input.subspan(end - size, size - 32), count, out);
            out.remove("APEv2 tag");
            out.end = end - static_cast<std::size_t>(total);
            continue;
        }
        if (room >= 15 && hasPrefix(input.subspan(end - 9), "LYRICS200")) {
            // The tag ends in six digits and the nine-byte marker. The digits count from
            // LYRICSBEGIN up to themselves, so 000111 places the start at end - 126 and leaves 100
            // bytes of fields.
            const auto size = decimal(input, end - 15, 6);
            if (!size || *size + 15 > room || !hasPrefix(input.subspan(end - 15 - *size), "LYRICSBEGIN")) break;
            const std::size_t start = end - 15 - *size;
            if (decode) decodeLyrics3(input.subspan(start + 11, *size - std::min<std::size_t>(*size, 11)), out);
            out.remove("Lyrics3 tag");
            out.end = start;
            continue;
        }
        if (room >= 20 && hasPrefix(input.subspan(end - 9), "LYRICSEND")) {
            // Version 1 holds at most 5100 bytes of lyrics.
            const std::size_t from = end - std::min<std::size_t>(room, 5100 + 20);
            const auto start = lyricsBegin(input, from, end - 9);
            if (!start) break;
            if (decode) out.tag("Lyrics3 LYR", latin1Text(input.subspan(*start + 11, end - 9 - *start - 11)));
            out.remove("Lyrics3 tag");
            out.end = *start;
            continue;
        }
        if (room >= 20 && hasPrefix(input.subspan(end - 10), "3DI")) {
            // The footer repeats the size in its last four bytes, which lets the header be found
            // from behind: a size of 100 puts it at end - 120. The tag is cut only if a valid
            // header really stands there.
            const auto size = synchsafe(input, end - 4);
            if (!size || std::uint64_t{*size} + 20 > room) break;
            const std::size_t start = end - 20 - *size;
            if (!id3At(input, start)) break;
            if (decode) decodeID3(input.subspan(start, end - start), out);
            out.remove("ID3v2." + std::to_string(input[start + 3]) + " tag");
            out.end = start;
            continue;
        }
        break;
    }
}

}  // namespace quorlix
