// HEIF/AVIF cleaning and inspection; see heif.hpp.
#include "formats/images/heif.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/bytes.hpp"
#include "metadata/metadata.hpp"
#include "formats/movies/box.hpp"
#include "formats/movies/box_types.hpp"
#include "formats/movies/video.hpp"

namespace quorlix {

namespace {

// Compared as an exact, case-sensitive string in `parseItemInfo`, so an entry with any other
// content type is not taken for XMP.
constexpr std::string_view XMPContentType = "application/rdf+xml";

// Item payloads that inspection decodes are read up to this size.
constexpr std::uint64_t DecodeLimit = std::uint64_t{16} << 20;

// For files whose structure may be in order but which this code declines to handle, as opposed to
// `malformed`, which reports a broken structure. Cleaning refuses in both cases and returns no
// plan.
Error unsupported(std::string_view detail) { return Error::Detail(ErrUnsupportedImage, detail); }

// ---- the parsed structure ------------------------------------------------------

enum class ItemKind { Image, EXIF, XMP, OtherMetadata };

// One entry of the item list. `kind` starts as Image, so an item that no rule in `parseItemInfo`
// recognises counts as picture data and stays unless thorough mode finds it unneeded.
struct Item {
    std::uint32_t id = 0;
    std::uint32_t type = 0;
    ItemKind kind = ItemKind::Image;
    Box box;  // its `infe`
    // Offsets into the whole input, not into the entry. Equal values mean an empty name, which
    // leaves nothing to blank.
    std::size_t nameBegin = 0, nameEnd = 0;  // the item name inside `box`, without its zero
};

// One stretch of an item's bytes. A length of 0 stands for "up to the end of the source":
// `itemBytes` resolves it, `removedRanges` treats it as reaching to the end for a kept item and
// refuses it for a removed one.
struct Extent {
    std::uint64_t offset = 0;  // base offset included
    std::uint64_t length = 0;
};

// Where an item's bytes lie. Method 0 counts offsets from the start of the file, 1 from the start
// of the `idat` payload, and 2 builds the item from other items. A data reference other than 0
// points to another file.
struct Location {
    std::uint32_t id = 0;
    std::uint8_t method = 0;
    std::uint16_t dataReference = 0;
    std::vector<Extent> extents;
    // The rebuild copies this range unchanged for a kept item, so its offsets stay as written and
    // the data they point to must not move.
    std::size_t begin = 0, end = 0;  // the entry inside `iloc`
};

// One typed link between items. The direction matters: a thumbnail, auxiliary or describing item
// is `from` and the picture it serves is in `to`, while a derived image is `from` and its inputs
// are in `to`.
struct Reference {
    Box box;
    std::uint32_t from = 0;
    std::vector<std::uint32_t> to;
};

// The properties tied to one item. The numbers have their flag bit already masked off; `begin` and
// `end` mark the untouched entry in the input, which is what the rebuild copies.
struct Association {
    std::uint32_t item = 0;
    std::vector<std::uint16_t> properties;  // 1-based indexes into ipco
    std::size_t begin = 0, end = 0;
};

// One `ipma` box. A file may hold several, and the rebuild matches them to the boxes by order
// alone, so the entries must be stored in the order the boxes are met.
struct AssociationBox {
    Box box;
    std::uint8_t version = 0;
    std::vector<Association> entries;
};

// What cleaning and inspection know about one meta box. It holds values and offsets into the
// input, so the same input must be passed along with it. The vectors keep file order, which the
// rebuild relies on to write kept entries back in their old sequence.
struct Meta {
    Box box;
    std::vector<Box> children;
    std::optional<std::uint32_t> primary;

    std::optional<Box> iinf;
    std::uint8_t iinfVersion = 0;
    std::vector<Item> items;
    std::unordered_map<std::uint32_t, std::size_t> itemIndex;  // item ID -> index into items

    std::optional<Box> iloc;
    std::uint8_t ilocVersion = 0;
    std::vector<Location> locations;

    std::optional<Box> iref;
    std::uint8_t irefVersion = 0;
    std::vector<Reference> references;

    std::optional<Box> iprp;
    std::vector<Box> iprpChildren;
    // The children of `ipco` in file order, including any that are already free boxes.
    // Associations address them by position, so dropping one here would shift the numbers of those
    // behind it.
    std::vector<Box> properties;
    std::vector<AssociationBox> associations;

    std::optional<Box> idat;

    std::vector<Box> xmpBoxes;  // XMP `uuid` boxes among the children
};

// The top-level boxes plus shortcuts to those that cleaning needs. `mdatPayloads` must be sorted
// by offset, because `removedRanges` searches it by halves. `lastMdat` marks the point after which
// unknown boxes count as vendor data.
struct TopLevel {
    std::vector<Box> boxes;
    std::optional<std::size_t> meta;      // index into boxes
    std::optional<std::size_t> moov;      // index into boxes: an image sequence's movie
    std::optional<std::size_t> lastMdat;  // index into boxes
    std::vector<Interval> mdatPayloads;   // in file order
};

// The size check comes first so that the comparison cannot read past a short box. A match
// therefore also guarantees 16 payload bytes, and callers that skip the UUID with `payload() + 16`
// depend on that.
bool uuidIs(ByteView input, const Box& box, const std::uint8_t (&uuid)[16]) {
    if (!box.is(TypeUuid) || box.payloadSize() < 16) return false;
    return std::equal(uuid, uuid + 16, input.begin() + static_cast<std::ptrdiff_t>(box.payload()));
}

// Reads the children of a box from `begin` to its end.
Error readChildren(const Context& ctx, ByteView input, std::size_t begin, std::size_t end, std::vector<Box>& out) {
    // Each step jumps to the end of the box just read, so the boxes are taken back to back. An
    // empty range gives no boxes and no error; whether that is allowed is for the caller to
    // decide.
    for (std::size_t at = begin; at < end;) {
        if (Error err = ctx.err()) return err;
        Box b;
        if (Error err = readBox(input, at, end, b)) return err;
        out.push_back(b);
        at = b.end();
    }
    return Error();
}

// Reads the outermost boxes and refuses layouts the rest cannot handle. A second `meta` or `moov`
// is an error because one index is kept for each, while `mdat` may repeat and each payload is
// collected.
Error walkTopLevel(const Context& ctx, ByteView input, TopLevel& top) {
    if (Error err = readChildren(ctx, input, 0, input.size(), top.boxes)) return err;
    if (top.boxes.empty() || !top.boxes.front().is(TypeFtyp)) return malformed("ftyp box must come first");
    for (std::size_t i = 0; i < top.boxes.size(); ++i) {
        const Box& b = top.boxes[i];
        if (b.is(TypeMoof)) return unsupported("fragmented ISO-BMFF file (moof box)");
        if (b.is(TypeMini)) return unsupported("packed HEIF file (mini box)");
        if (b.is(TypeMeta)) {
            if (top.meta) return malformed("more than one meta box");
            top.meta = i;
        }
        if (b.is(TypeMoov)) {
            if (top.moov) return malformed("more than one movie box");
            top.moov = i;
        }
        if (b.is(TypeMdat)) {
            top.lastMdat = i;
            top.mdatPayloads.push_back({b.payload(), b.end()});
        }
    }
    return Error();
}

// ---- meta children ---------------------------------------------------------------

Error parseItemInfo(const Context& ctx, ByteView input, const Box& iinf, Meta& meta) {
    // The entries are read as boxes up to the end of `iinf`, and the stated count is only compared
    // with what was found. A false count thus cannot drive a loop or an allocation, and the
    // rebuild can write a new count from the kept entries.
    FieldReader r(input, iinf.payload(), iinf.end());
    meta.iinfVersion = r.u8();
    r.skip(3);
    std::uint32_t count = meta.iinfVersion == 0 ? r.u16() : r.u32();
    if (!r.ok()) return malformed("truncated item info box");
    std::vector<Box> entries;
    if (Error err = readChildren(ctx, input, r.pos(), iinf.end(), entries)) return err;
    if (entries.size() != count) return malformed("item info count does not match its entries");
    std::unordered_set<std::uint32_t> seen;
    for (const Box& e : entries) {
        if (Error err = ctx.err()) return err;
        if (!e.is(TypeInfe)) return malformed("item info holds a box other than infe");
        FieldReader f(input, e.payload(), e.end());
        std::uint8_t version = f.u8();
        f.skip(3);
        Item item;
        item.box = e;
        std::string_view contentType;
        // Notes where the name lies while reading past it. The reader also steps over the ending
        // zero, so the content type that may follow is read from the right place, while `nameEnd`
        // stays in front of that zero.
        auto readName = [&] {
            item.nameBegin = f.pos();
            item.nameEnd = item.nameBegin + f.cstring().size();
        };
        // Versions 0 and 1 have a 16-bit ID and no item type, so `type` stays 0 and only the
        // content type can mark such an entry as metadata. Version 2 adds the type, and version 3
        // also widens the ID to 32 bits. The two skipped bytes are the protection index.
        if (version < 2) {
            item.id = f.u16();
            f.skip(2);
            readName();
            contentType = f.cstring();
        } else if (version <= 3) {
            item.id = version == 2 ? f.u16() : f.u32();
            f.skip(2);
            item.type = f.u32();
            if (!f.ok()) return malformed("truncated item info entry");
            readName();
            if (item.type == TypeMime) contentType = f.cstring();
        } else {
            return unsupported("item info entry version " + std::to_string(version));
        }
        if (!f.ok()) return malformed("truncated item info entry");
        // The order of the tests matters: a `mime` item is XMP when its content type matches and
        // falls through to OtherMetadata when it does not. Plain cleaning removes the first and
        // keeps the second, so a swap would leave XMP in the output.
        if (item.type == TypeExif)
            item.kind = ItemKind::EXIF;
        else if ((item.type == TypeMime || version < 2) && contentType == XMPContentType)
            item.kind = ItemKind::XMP;
        else if (item.type == TypeMime || item.type == TypeUri)
            item.kind = ItemKind::OtherMetadata;
        // Removal, locations, references and associations all go by item ID. With two entries
        // under one ID, removing one would take the other with it, so the file is refused.
        if (!seen.insert(item.id).second) return malformed("duplicate item ID");
        meta.itemIndex[item.id] = meta.items.size();
        meta.items.push_back(item);
    }
    return Error();
}

// The widths a location field may have, in bytes. Zero means that the field is absent from the
// entries.
bool validFieldSize(unsigned size) { return size == 0 || size == 4 || size == 8; }

Error parseItemLocations(const Context& ctx, ByteView input, const Box& iloc, Meta& meta) {
    FieldReader r(input, iloc.payload(), iloc.end());
    std::uint8_t version = r.u8();
    r.skip(3);
    std::uint8_t sizes1 = r.u8(), sizes2 = r.u8();
    if (!r.ok()) return malformed("truncated item location box");
    if (version > 2) return unsupported("item location version " + std::to_string(version));
    // Each byte packs two widths, the high four bits first. With `sizes1` 0x48, offsets take 4
    // bytes and lengths take 8. With `sizes2` 0x40, the base takes 4 bytes and the extent index is
    // absent.
    const unsigned offsetSize = sizes1 >> 4, lengthSize = sizes1 & 15, baseSize = sizes2 >> 4;
    // Version 0 has no extent index and leaves these four bits reserved, so they are ignored there
    // instead of being checked as a width.
    const unsigned indexSize = version >= 1 ? (sizes2 & 15) : 0;
    if (!validFieldSize(offsetSize) || !validFieldSize(lengthSize) || !validFieldSize(baseSize) ||
        !validFieldSize(indexSize))
        return malformed("invalid item location field size");
    std::uint32_t count = version < 2 ? r.u16() : r.u32();
    meta.ilocVersion = version;
    std::unordered_set<std::uint32_t> seen;
    // The reader's state is tested on every round, so a count far larger than the box ends the
    // loop at the first failed read, and the check after the loop reports it.
    for (std::uint32_t i = 0; i < count && r.ok(); ++i) {
        if (Error err = ctx.err()) return err;
        Location loc;
        loc.begin = r.pos();
        loc.id = version < 2 ? r.u16() : r.u32();
        // The method is the low four bits of a 16-bit field. Version 0 lacks the field, and
        // `method` keeps its 0, meaning offsets into the file.
        if (version >= 1) loc.method = static_cast<std::uint8_t>(r.u16() & 15);
        loc.dataReference = r.u16();
        std::uint64_t base = r.read(baseSize);
        std::uint16_t extents = r.u16();
        for (std::uint16_t e = 0; e < extents && r.ok(); ++e) {
            // The value is not used, but it must be read so that the offset after it starts at the
            // right byte.
            r.read(indexSize);
            Extent x;
            std::uint64_t offset = r.read(offsetSize);
            x.length = r.read(lengthSize);
            // Tested before adding, since an unsigned sum would wrap silently and point the extent
            // at unrelated bytes near the start of the file.
            if (offset > UINT64_MAX - base) return malformed("item location offset overflows");
            x.offset = base + offset;
            loc.extents.push_back(x);
        }
        loc.end = r.pos();
        if (!seen.insert(loc.id).second) return malformed("duplicate item location");
        meta.locations.push_back(std::move(loc));
    }
    if (!r.ok()) return malformed("truncated item location box");
    // The rebuild writes only the header fields and the kept entries. Leftover bytes would be
    // dropped without notice, so a box that has any is refused.
    if (!r.atEnd()) return malformed("item locations do not fill their box");
    return Error();
}

// Reads the typed links between items. Version 0 has 16-bit item IDs and other versions 32-bit
// ones, for the source as well as the targets, and `rebuildMeta` must write the same width back.
Error parseReferences(const Context& ctx, ByteView input, const Box& iref, Meta& meta) {
    FieldReader r(input, iref.payload(), iref.end());
    meta.irefVersion = r.u8();
    r.skip(3);
    if (!r.ok()) return malformed("truncated item reference box");
    const unsigned idSize = meta.irefVersion == 0 ? 2 : 4;
    std::vector<Box> children;
    if (Error err = readChildren(ctx, input, r.pos(), iref.end(), children)) return err;
    for (const Box& c : children) {
        FieldReader f(input, c.payload(), c.end());
        Reference ref;
        ref.box = c;
        ref.from = static_cast<std::uint32_t>(f.read(idSize));
        std::uint16_t count = f.u16();
        for (std::uint16_t i = 0; i < count && f.ok(); ++i) ref.to.push_back(static_cast<std::uint32_t>(f.read(idSize)));
        // A reference that loses a target is written anew from its source, count and targets, so
        // bytes beyond those three could not be carried over.
        if (!f.ok() || !f.atEnd()) return malformed("item reference does not fill its box");
        meta.references.push_back(std::move(ref));
    }
    return Error();
}

// Splits `iprp` into the shared properties and the tables that tie them to items. Only one `ipco`
// is allowed, since a property number is a position in that single list; children of other types
// stay in `iprpChildren` and are copied as they are.
Error parseProperties(const Context& ctx, ByteView input, const Box& iprp, Meta& meta) {
    if (Error err = readChildren(ctx, input, iprp.payload(), iprp.end(), meta.iprpChildren)) return err;
    bool ipcoSeen = false;
    for (const Box& c : meta.iprpChildren) {
        if (c.is(TypeIpco)) {
            if (ipcoSeen) return malformed("more than one property container");
            ipcoSeen = true;
            if (Error err = readChildren(ctx, input, c.payload(), c.end(), meta.properties)) return err;
        } else if (c.is(TypeIpma)) {
            AssociationBox a;
            a.box = c;
            FieldReader r(input, c.payload(), c.end());
            a.version = r.u8();
            // The flags are 24 bits wide, put together from two bytes and one more: 00 00 and 01
            // give 1. The lowest bit decides whether an association takes two bytes or one.
            std::uint32_t flags = static_cast<std::uint32_t>(r.read(2)) << 8;
            flags |= r.u8();
            std::uint32_t count = r.u32();
            const unsigned assocSize = (flags & 1) ? 2 : 1;
            for (std::uint32_t i = 0; i < count && r.ok(); ++i) {
                if (Error err = ctx.err()) return err;
                Association e;
                e.begin = r.pos();
                e.item = a.version < 1 ? r.u16() : r.u32();
                std::uint8_t n = r.u8();
                for (std::uint8_t k = 0; k < n && r.ok(); ++k) {
                    std::uint64_t v = r.read(assocSize);
                    // The top bit only says whether a reader must understand the property, so it
                    // is cut off to leave the 1-based number: 0x83 in the short form and 0x8003 in
                    // the long form both give 3. The copied entry keeps the bit.
                    e.properties.push_back(static_cast<std::uint16_t>(v & (assocSize == 2 ? 0x7FFF : 0x7F)));
                }
                e.end = r.pos();
                a.entries.push_back(std::move(e));
            }
            if (!r.ok() || !r.atEnd()) return malformed("property associations do not fill their box");
            meta.associations.push_back(std::move(a));
        }
    }
    return Error();
}

// Reads the children first and then parses those that cleaning needs. Every box stays in
// `children`, parsed or not, because the rebuild walks that list and copies whatever it does not
// edit. Boxes without a size are refused, as the rebuild writes explicit sizes.
Error parseMeta(const Context& ctx, ByteView input, const Box& box, Meta& meta) {
    meta.box = box;
    if (box.toEnd) return unsupported("meta box without a size");
    if (box.payloadSize() < 4) return malformed("truncated meta box");
    if (Error err = readChildren(ctx, input, box.payload() + 4, box.end(), meta.children)) return err;
    // Fills an empty slot and returns true, or returns false when the box was seen before. The
    // contents are parsed only after a true result, so a repeated box cannot add its entries to
    // those of the first.
    auto once = [](std::optional<Box>& slot, const Box& b) {
        if (slot) return false;
        slot = b;
        return true;
    };
    for (const Box& c : meta.children) {
        if (c.toEnd) return malformed("box without a size inside meta");
        bool unique = true;
        if (c.is(TypeIinf)) {
            unique = once(meta.iinf, c);
            if (unique)
                if (Error err = parseItemInfo(ctx, input, c, meta)) return err;
        } else if (c.is(TypeIloc)) {
            unique = once(meta.iloc, c);
            if (unique)
                if (Error err = parseItemLocations(ctx, input, c, meta)) return err;
        } else if (c.is(TypeIref)) {
            unique = once(meta.iref, c);
            if (unique)
                if (Error err = parseReferences(ctx, input, c, meta)) return err;
        } else if (c.is(TypeIprp)) {
            unique = once(meta.iprp, c);
            if (unique)
                if (Error err = parseProperties(ctx, input, c, meta)) return err;
        } else if (c.is(TypeIdat)) {
            unique = once(meta.idat, c);
        } else if (uuidIs(input, c, XMPUuid)) {
            meta.xmpBoxes.push_back(c);
        } else if (c.is(TypePitm)) {
            // The primary item is the picture a viewer shows. Its ID is 16 bits wide in version 0
            // and 32 bits otherwise. `selectImages` never removes this item, and `planItems`
            // refuses the file when the item itself is metadata.
            FieldReader r(input, c.payload(), c.end());
            std::uint8_t version = r.u8();
            r.skip(3);
            std::uint32_t id = version == 0 ? r.u16() : r.u32();
            if (!r.ok()) return malformed("truncated primary item box");
            if (meta.primary) unique = false;
            meta.primary = id;
        }
        if (!unique) return malformed("repeated box inside meta");
    }
    return Error();
}

// ---- what cleaning removes -----------------------------------------------------------

bool hasItem(const Meta& meta, std::uint32_t id) { return meta.itemIndex.count(id) > 0; }

// The aux type of an item's `auxC` property, lower-cased; empty without one.
std::string auxType(ByteView input, const Meta& meta,
                    const std::unordered_map<std::uint32_t, std::vector<const Association*>>& byItem, std::uint32_t id) {
    auto found = byItem.find(id);
    if (found == byItem.end()) return {};
    for (const Association* a : found->second)
        for (std::uint16_t index : a->properties) {
            // Number 0 means "no property", and numbers past the end of the list name nothing;
            // both are passed over. The rest are 1-based, so number 3 is `properties[2]`.
            if (index == 0 || index > meta.properties.size()) continue;
            const Box& p = meta.properties[index - 1];
            if (!p.is(TypeAuxC)) continue;
            FieldReader r(input, p.payload(), p.end());
            r.skip(4);
            std::string type(r.cstring());
            // The cast to unsigned char is needed: `std::tolower` has undefined behaviour for the
            // negative values that bytes above 127 can have as plain char.
            for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return type;
        }
    return {};
}

// True for a colour property that carries an ICC profile. A `colr` property of another colour type
// is not matched and so is never freed. The size test must come before the load, whose result is
// used without a check.
bool iccProperty(ByteView input, const Box& p) {
    if (!p.is(TypeColr) || p.payloadSize() < 4) return false;
    std::uint32_t colourType = *loadU32BE(input, p.payload());
    return colourType == ColourProf || colourType == ColourRICC;
}

// The decisions of `select`, which `removedRanges`, `rebuildMeta` and `planItems` then carry out.
// It must be complete before they run, since they have to agree on what goes: an entry dropped
// from the lists without its bytes being zeroed would leave the data in the file.
struct Selection {
    std::unordered_map<std::uint32_t, bool> removed;  // item ID -> removed
    std::vector<bool> freed;                          // per property of ipco
    std::vector<std::string> alsoRemoved;
    bool exif = false, xmp = false, icc = false;
    std::int64_t count = 0;  // items removed and properties freed
    // Kept apart from `count` because these boxes are not items: they force a rebuild and add to
    // the reported total, but do not count when `removedRanges` looks for removals that clash with
    // constructed items.
    std::int64_t boxes = 0;  // XMP boxes inside meta turned into free boxes
    bool blankNames = false;  // thorough: kept items lose their names

    // Whether the meta box is rewritten.
    bool rebuilds() const { return count > 0 || boxes > 0 || blankNames; }

    // An ID that was never entered counts as kept. The lookup does not insert, so it can be used
    // while the counts in `selectImages` are built.
    bool isRemoved(std::uint32_t id) const {
        auto it = removed.find(id);
        return it != removed.end() && it->second;
    }
    // Keeps one mention of each kind, in the order first met, however many items of that kind go.
    void note(std::string_view kind) {
        if (std::find(alsoRemoved.begin(), alsoRemoved.end(), kind) == alsoRemoved.end())
            alsoRemoved.emplace_back(kind);
    }
};

// Thorough mode: images that do not draw the primary picture, and what only
// serves them.
Error selectImages(const Context& ctx, ByteView input, const Meta& meta, Selection& sel) {
    // The maps here hold pointers into `meta`, which is const for the whole call, so its vectors
    // cannot move underneath them.
    std::unordered_map<std::uint32_t, std::vector<const Association*>> associations;
    for (const AssociationBox& a : meta.associations)
        for (const Association& e : a.entries) associations[e.item].push_back(&e);
    std::unordered_map<std::uint32_t, std::vector<const Reference*>> from, to;
    // An ID listed twice in one reference is entered twice in `to`. The counts below are raised
    // and lowered once for each mention, so both sides stay in step and an unsigned count does not
    // drop below zero.
    for (const Reference& ref : meta.references) {
        from[ref.from].push_back(&ref);
        for (std::uint32_t id : ref.to) to[id].push_back(&ref);
    }
    // True when the ID may be removed, which is the case for each item but the primary one.
    // Without a primary item it holds for all IDs.
    auto keepable = [&](std::uint32_t id) { return !meta.primary || *meta.primary != id; };
    // Marks a starting point of the removal. IDs that a reference names but the item list lacks
    // are ignored, as there is no entry to drop.
    auto remove = [&](std::uint32_t id, std::string_view kind) {
        if (!keepable(id) || sel.isRemoved(id) || !hasItem(meta, id)) return;
        sel.removed[id] = true;
        sel.note(kind);
    };
    for (const Reference& ref : meta.references) {
        if (ref.box.is(TypeThmb)) remove(ref.from, "thumbnail");
        if (ref.box.is(TypeAuxl)) {
            std::string type = auxType(input, meta, associations, ref.from);
            // Alpha is kept because it changes how the picture is drawn, even if the type also
            // names depth or matte. A type that holds none of the three words, or an item without
            // a type, stays too.
            if (type.find("alpha") == std::string::npos &&
                (type.find("depth") != std::string::npos || type.find("matte") != std::string::npos))
                remove(ref.from, "auxiliary image");
        }
    }
    // What only describes or serves removed images goes with them: their
    // own auxiliary images and metadata, and the inputs of removed derived
    // images that no kept item uses.
    static const std::vector<const Reference*> none;
    // Returns a reference, so a missing ID must yield something that outlives the call; the static
    // empty list serves for that. It also avoids `operator[]`, which would add entries to the map.
    auto refs = [](const auto& map, std::uint32_t id) -> const std::vector<const Reference*>& {
        auto it = map.find(id);
        return it == map.end() ? none : it->second;
    };
    // The rule only ever removes more as more is removed, so one work list
    // reaches the same items as passes until nothing changes, in time linear
    // in the references: each item keeps counts of what it serves and of
    // who uses it, and a removal updates the counts of its neighbours only.
    struct Counts {
        std::size_t servesRemoved = 0, servesKept = 0;  // thmb, auxl, cdsc targets
        std::size_t usedByKept = 0, inputOfRemoved = 0;  // references to it from others
    };
    auto servesType = [](const Reference* ref) {
        return ref->box.is(TypeThmb) || ref->box.is(TypeAuxl) || ref->box.is(TypeCdsc);
    };
    std::unordered_map<std::uint32_t, Counts> counts;
    // Each listed item gets its counts here, after the first removals are marked and before any
    // further one. Later steps use `counts.count` as the test for a listed item, so unlisted IDs
    // must not be entered.
    for (const Item& item : meta.items) {
        Counts& c = counts[item.id];
        c = Counts{};
        for (const Reference* ref : refs(from, item.id)) {
            if (!servesType(ref)) continue;
            for (std::uint32_t id : ref->to) ++(sel.isRemoved(id) ? c.servesRemoved : c.servesKept);
        }
        for (const Reference* ref : refs(to, item.id)) {
            // A reference from an item to itself must not count as use, or the item would hold
            // itself in the file. The update below skips the same case, and the two must agree.
            if (ref->from == item.id) continue;
            // Use by an unlisted ID counts as use by a kept item, since such an ID is never marked
            // as removed. The doubtful case therefore keeps the item.
            if (!sel.isRemoved(ref->from)) ++c.usedByKept;
            if (ref->box.is(TypeDimg) && sel.isRemoved(ref->from)) ++c.inputOfRemoved;
        }
    }
    std::vector<std::uint32_t> work;
    work.reserve(meta.items.size());
    for (const Item& item : meta.items) work.push_back(item.id);
    // Every item is looked at once, and again whenever a neighbour goes. An item is removed at
    // most once and only a removal adds work, so the list runs empty. The order of the work does
    // not change the result.
    while (!work.empty()) {
        if (Error err = ctx.err()) return err;
        const std::uint32_t id = work.back();
        work.pop_back();
        if (sel.isRemoved(id) || !keepable(id)) continue;
        const Counts& c = counts[id];
        const bool serves = c.servesRemoved > 0, servesKept = c.servesKept > 0;
        // Two ways to go. An item describing only a removed thumbnail has servesRemoved 1 and
        // servesKept 0 and goes; if it describes the main picture too, servesKept is 1 and it
        // stays. A tile of a removed grid has inputOfRemoved 1 and goes unless a kept item also
        // refers to it, which makes usedByKept 1.
        if (!((serves && !servesKept) || (c.inputOfRemoved > 0 && c.usedByKept == 0 && !servesKept))) continue;
        sel.removed[id] = true;
        // Items that serve this one now serve a removed item.
        for (const Reference* ref : refs(to, id)) {
            // References of other types were not counted as serving, so they must not change these
            // counts either. The item is queued again because its last kept target may just have
            // gone.
            if (!servesType(ref) || !counts.count(ref->from)) continue;
            Counts& user = counts[ref->from];
            --user.servesKept;
            ++user.servesRemoved;
            work.push_back(ref->from);
        }
        // What this one used loses a kept user.
        for (const Reference* ref : refs(from, id)) {
            for (std::uint32_t target : ref->to) {
                // Mirrors the counting above: the item's references to itself were never added, so
                // taking them off here would make the count wrap around.
                if (target == id || !counts.count(target)) continue;
                Counts& used = counts[target];
                --used.usedByKept;
                // A target of any reference type loses a user, but only an input of a derived
                // image gains a reason to go. Without this split, an item merely mentioned by a
                // removed one would be dropped.
                if (ref->box.is(TypeDimg)) ++used.inputOfRemoved;
                work.push_back(target);
            }
        }
    }
    return Error();
}

// Decides what goes, in a fixed order. Metadata items are marked first, so that `selectImages`
// sees them as removed when it counts users. The totals come after both, and item names last,
// since only names of items that stay matter.
Error select(const Context& ctx, ByteView input, const Meta& meta, const CleanOptions& options, Selection& sel) {
    for (const Item& item : meta.items) {
        switch (item.kind) {
            // EXIF and XMP items go in every mode. The chained assignment marks the item and sets
            // the flag for the report in one step.
            case ItemKind::EXIF: sel.removed[item.id] = sel.exif = true; break;
            case ItemKind::XMP: sel.removed[item.id] = sel.xmp = true; break;
            case ItemKind::OtherMetadata:
                if (options.Thorough) {
                    sel.removed[item.id] = true;
                    sel.note("metadata item");
                }
                break;
            case ItemKind::Image: break;
        }
    }
    // Sized even when thorough mode is off, because the rebuild reads one flag for each property
    // in either mode.
    sel.freed.assign(meta.properties.size(), false);
    if (options.Thorough) {
        if (Error err = selectImages(ctx, input, meta, sel)) return err;
        for (std::size_t i = 0; i < meta.properties.size(); ++i) {
            const Box& p = meta.properties[i];
            if (p.is(TypeUdes) || p.is(TypeItai) || p.is(TypeTaic)) {
                // A property is turned into a free box instead of being taken out. Associations
                // name properties by position: with the second of three gone, number 3 would point
                // past the end.
                sel.freed[i] = true;
                sel.note("private property");
            } else if (!options.KeepICC && iccProperty(input, p)) {
                sel.freed[i] = true;
                sel.icc = true;
            }
        }
    }
    for (const auto& [id, gone] : sel.removed) sel.count += gone ? 1 : 0;
    for (bool f : sel.freed) sel.count += f ? 1 : 0;
    // XMP kept in a box of meta's own goes as it does at the top level.
    sel.boxes = static_cast<std::int64_t>(meta.xmpBoxes.size());
    // Joined with the value from the items, so XMP is reported whether it was stored as an item,
    // as a box, or as both.
    sel.xmp |= sel.boxes > 0;
    // An item's name is free text that no decoder reads ("Holiday 2024",
    // a camera's own labels).
    if (options.Thorough)
        for (const Item& item : meta.items)
            if (!sel.isRemoved(item.id) && item.nameEnd > item.nameBegin) sel.blankNames = true;
    if (sel.blankNames) sel.note("item name");
    return Error();
}

// ---- the rebuilt meta ------------------------------------------------------------------

// Closes a box started at `start` of `out` with the header form of `like`.
void finishBox(Bytes& out, std::size_t start, const Box& like) {
    std::uint64_t size = out.size() - start;
    // The long form holds 1 in the usual size field, and the real size follows the type as eight
    // bytes, hence the offset of 8. The short form has its size in the first four bytes. Both are
    // big-endian: 0x1234 is stored as 00 00 12 34.
    if (like.largeSize) {
        for (unsigned i = 0; i < 8; ++i) out[start + 8 + i] = static_cast<std::uint8_t>(size >> (8 * (7 - i)));
    } else {
        for (unsigned i = 0; i < 4; ++i) out[start + i] = static_cast<std::uint8_t>(size >> (8 * (3 - i)));
    }
}

// Writes a header with size 0 and returns its position, which must go to `finishBox` once the
// contents are in. Inner boxes must be closed before the outer one, as a size is whatever has been
// written since the start.
std::size_t startBox(Bytes& out, const Box& like) {
    std::size_t start = out.size();
    appendBoxHeader(out, like.type, 0, like.largeSize);
    return start;
}

// A `free` box over `box`: same header form and size, zeroed body.
void appendFreeOver(Bytes& out, const Box& box) {
    // Header form and size match the box it covers, so nothing after it moves. The body is zeroed
    // as well, since readers skip a free box but its old contents would still be in the file.
    appendBoxHeader(out, TypeFree, box.size, box.largeSize);
    out.insert(out.end(), box.size - box.header, 0);
}

// An item entry with its name emptied: the fields after the name move up and
// zeros fill the end, so the entry keeps its size and a `mime` item its
// content type.
void appendWithoutName(Bytes& out, ByteView input, const Item& item) {
    // For the name "Holiday" the first copy ends before the H, the second starts at the zero
    // behind the y, and seven zeros are added at the end. The name's own ending zero survives, so
    // the entry reads as one with an empty name.
    appendRange(out, input, item.box.offset, item.nameBegin - item.box.offset);
    appendRange(out, input, item.nameEnd, item.box.end() - item.nameEnd);
    out.insert(out.end(), item.nameEnd - item.nameBegin, 0);
}

// The rebuilt box. `idatPayload` is set when an `idat` was copied, and tells `planItems` where to
// zero item bytes that now lie at a different distance from the start of the box.
struct MetaRebuild {
    Bytes bytes;
    std::optional<std::size_t> idatPayload;  // where the idat payload lies in `bytes`
};

// Writes the box again, child by child in the old order. Lists that name items lose the entries of
// removed ones, properties and XMP boxes become free boxes, and other children are copied. Nothing
// is added, so the result should not be larger than the original; `planItems` checks this and
// fills the gap.
Error rebuildMeta(ByteView input, const Meta& meta, const Selection& sel, MetaRebuild& out) {
    Bytes& b = out.bytes;
    std::size_t metaStart = startBox(b, meta.box);
    appendRange(b, input, meta.box.payload(), 4);
    const bool wide = meta.ilocVersion == 2;
    for (const Box& c : meta.children) {
        if (c.is(TypeIinf)) {
            std::size_t start = startBox(b, c);
            appendRange(b, input, c.payload(), 4);
            std::uint32_t kept = 0;
            for (const Item& item : meta.items) kept += sel.isRemoved(item.id) ? 0 : 1;
            // The count must have the width that `parseItemInfo` read: two bytes in version 0,
            // four otherwise.
            appendBE(b, kept, meta.iinfVersion == 0 ? 2 : 4);
            for (const Item& item : meta.items) {
                if (sel.isRemoved(item.id)) continue;
                if (sel.blankNames)
                    appendWithoutName(b, input, item);
                else
                    appendRange(b, input, item.box.offset, item.box.size);
            }
            finishBox(b, start, c);
        } else if (c.is(TypeIloc)) {
            std::size_t start = startBox(b, c);
            // Six bytes: four of version and flags, then the two bytes of field widths. They must
            // stay as they are, because the kept entries are copied in exactly that layout.
            appendRange(b, input, c.payload(), 6);
            std::uint32_t kept = 0;
            for (const Location& loc : meta.locations) kept += sel.isRemoved(loc.id) ? 0 : 1;
            appendBE(b, kept, wide ? 4 : 2);
            for (const Location& loc : meta.locations)
                if (!sel.isRemoved(loc.id)) appendRange(b, input, loc.begin, loc.end - loc.begin);
            finishBox(b, start, c);
        } else if (c.is(TypeIref)) {
            std::size_t start = startBox(b, c);
            appendRange(b, input, c.payload(), 4);
            const unsigned idSize = meta.irefVersion == 0 ? 2 : 4;
            for (const Reference& ref : meta.references) {
                // All references of a removed item go with it. Those of kept items are checked
                // target by target, so that none is left naming an ID that is no longer listed.
                if (sel.isRemoved(ref.from)) continue;
                std::vector<std::uint32_t> to;
                for (std::uint32_t id : ref.to)
                    if (!sel.isRemoved(id)) to.push_back(id);
                // Nothing was lost, so the reference is copied byte for byte; only a shortened
                // list is written anew.
                if (to.size() == ref.to.size()) {
                    appendRange(b, input, ref.box.offset, ref.box.size);
                    continue;
                }
                // A derived image that loses an input would draw otherwise.
                if (ref.box.is(TypeDimg)) return unsupported("a removed item is an input of a derived image");
                if (to.empty()) continue;  // readers refuse empty references
                std::size_t rs = startBox(b, ref.box);
                appendBE(b, ref.from, idSize);
                appendBE(b, to.size(), 2);
                for (std::uint32_t id : to) appendBE(b, id, idSize);
                finishBox(b, rs, ref.box);
            }
            finishBox(b, start, c);
        } else if (c.is(TypeIprp)) {
            std::size_t start = startBox(b, c);
            // Counts the `ipma` boxes as they come by. `parseProperties` stored one entry for each
            // in the same order, so both loops must go through `iprpChildren` alike.
            std::size_t nextAssoc = 0;
            for (const Box& pc : meta.iprpChildren) {
                if (pc.is(TypeIpco)) {
                    std::size_t ps = startBox(b, pc);
                    for (std::size_t i = 0; i < meta.properties.size(); ++i) {
                        const Box& p = meta.properties[i];
                        if (sel.freed[i])
                            appendFreeOver(b, p);
                        else
                            appendRange(b, input, p.offset, p.size);
                    }
                    finishBox(b, ps, pc);
                } else if (pc.is(TypeIpma)) {
                    const AssociationBox& a = meta.associations[nextAssoc++];
                    std::size_t as = startBox(b, pc);
                    appendRange(b, input, pc.payload(), 4);
                    std::uint32_t kept = 0;
                    for (const Association& e : a.entries) kept += sel.isRemoved(e.item) ? 0 : 1;
                    appendBE(b, kept, 4);
                    for (const Association& e : a.entries)
                        if (!sel.isRemoved(e.item)) appendRange(b, input, e.begin, e.end - e.begin);
                    finishBox(b, as, pc);
                } else {
                    appendRange(b, input, pc.offset, pc.size);
                }
            }
            finishBox(b, start, c);
        } else if (uuidIs(input, c, XMPUuid)) {
            appendFreeOver(b, c);
        } else {
            // Must be read before the copy, while the end of `b` is still the place where this box
            // will start.
            if (c.is(TypeIdat)) out.idatPayload = b.size() + c.header;
            appendRange(b, input, c.offset, c.size);
        }
    }
    finishBox(b, metaStart, meta.box);
    return Error();
}

// ---- extents ----------------------------------------------------------------------------

// The bytes of removed items to zero: file ranges (method 0) and ranges of
// the idat payload (method 1). Refuses what cannot be zeroed safely.
Error removedRanges(const TopLevel& top, const Meta& meta, const Selection& sel,
                    std::vector<Interval>& file, std::vector<Interval>& idat) {
    // Byte ranges that kept items use, gathered to make sure that no zeroed range touches them.
    // File and `idat` ranges are kept apart, since their offsets count from different starts.
    std::vector<Interval> keptFile, keptIdat;
    bool keptConstructed = false;
    for (const Location& loc : meta.locations) {
        const bool removed = sel.isRemoved(loc.id);
        if (!removed) {
            keptConstructed |= loc.method == 2;
            // Neither kind names bytes of this file directly, so there is no range to protect.
            // Constructed items are dealt with after the loop.
            if (loc.dataReference != 0 || loc.method == 2) continue;
            for (const Extent& x : loc.extents) {
                // A length of 0 means "to the end": treat it as reaching the end of the file.
                std::uint64_t end = x.length == 0 || x.length > UINT64_MAX - x.offset ? UINT64_MAX : x.offset + x.length;
                (loc.method == 0 ? keptFile : keptIdat).push_back({x.offset, end});
            }
            continue;
        }
        if (loc.method == 2) return unsupported("metadata item stored inside another item");
        if (loc.method > 2) return malformed("unknown item construction method");
        if (loc.dataReference != 0) return unsupported("metadata item stored in another file");
        for (const Extent& x : loc.extents) {
            // Such an extent runs to the end of its source, so zeroing it could wipe whatever
            // follows the metadata.
            if (x.length == 0) return unsupported("metadata item extent without a length");
            if (x.length > UINT64_MAX - x.offset) return malformed("item extent overflows");
            Interval i{x.offset, x.offset + x.length};
            if (loc.method == 1) {
                // The offset counts from the start of the `idat` payload, so comparing the end
                // with the payload size is enough. The check also ensures that an `idat` exists
                // wherever a range for it is recorded.
                if (!meta.idat || i.end > meta.idat->payloadSize()) return malformed("item extent outside idat");
                idat.push_back(i);
                continue;
            }
            // The last mdat payload that starts at or before the extent must hold it.
            auto after = std::upper_bound(top.mdatPayloads.begin(), top.mdatPayloads.end(), i.begin,
                                          [](std::uint64_t v, const Interval& m) { return v < m.begin; });
            // With payloads 100-200 and 300-400, an extent of 150-180 finds the first one and
            // fits. One of 190-210 also finds the first but ends beyond 200, and one starting at
            // 50 has no payload before it; both are refused, as zeroing them would hit box headers
            // or other data.
            if (after == top.mdatPayloads.begin() || std::prev(after)->end < i.end)
                return malformed("metadata item extent outside mdat");
            file.push_back(i);
        }
    }
    // A constructed item takes its bytes from other items, and this code does not work out which.
    // It may draw on something that is going, so the file is refused as soon as anything is
    // removed beside it.
    if (keptConstructed && (!file.empty() || !idat.empty() || sel.count > 0))
        return unsupported("items constructed from other items");
    file = joined(std::move(file));
    idat = joined(std::move(idat));
    std::vector<Interval> kf = joined(std::move(keptFile)), ki = joined(std::move(keptIdat));
    // Some files let two items share bytes. Zeroing them for the removed item would damage the
    // kept one, so an overlap stops the cleaning instead of leaving the metadata in place
    // unreported.
    for (const Interval& i : file)
        if (intersects(kf, i)) return unsupported("a metadata item shares bytes with a kept item");
    for (const Interval& i : idat)
        if (intersects(ki, i)) return unsupported("a metadata item shares bytes with a kept item");
    return Error();
}

// ---- checks shared by cleaning and inspection ------------------------------------------------

struct Parsed {
    TopLevel top;
    std::optional<Meta> meta;
};

Error parseFile(const Context& ctx, ByteView input, Parsed& p) {
    if (Error err = walkTopLevel(ctx, input, p.top)) return err;
    if (p.top.meta) {
        p.meta.emplace();
        // The primary item must be in the list, as it is the one item that picture selection
        // protects; an ID that matches nothing would protect nothing. A meta box that lists no
        // items at all is let through.
        if (Error err = parseMeta(ctx, input, p.top.boxes[*p.top.meta], *p.meta)) return err;
        if (p.meta->primary && !hasItem(*p.meta, *p.meta->primary) && !p.meta->items.empty())
            return malformed("primary item not listed");
    }
    return Error();
}

// Top-level boxes that describe the file but draw nothing.
enum class TopKind { Keep, C2PA, XMP, Vendor, Samsung };

// Sorts top-level boxes for cleaning and inspection alike, so that both agree. Known types are
// tested before position, which keeps a free or movie box after the image data from counting as a
// vendor trailer. In a file without `mdat` no box counts as one.
TopKind classifyTop(ByteView input, const TopLevel& top, std::size_t i) {
    const Box& b = top.boxes[i];
    if (b.is(TypeUuid)) {
        if (uuidIs(input, b, C2PAUuid)) return TopKind::C2PA;
        if (uuidIs(input, b, XMPUuid)) return TopKind::XMP;
        return TopKind::Keep;
    }
    static constexpr std::uint32_t known[] = {TypeFtyp, TypeMeta, TypeMdat, TypeMoov, TypeFree, TypeSkip,
                                              fourCC("idat"), fourCC("styp"), fourCC("sidx"), fourCC("pdin")};
    if (std::find(std::begin(known), std::end(known), b.type) != std::end(known)) return TopKind::Keep;
    // Samsung's trailer: capture time, the mobile network's country and
    // other device data, wherever it stands.
    if (b.type == fourCC("sefd")) return TopKind::Samsung;
    // Boxes after the image data are vendor trailers (motion videos, maker data).
    return top.lastMdat && i > *top.lastMdat ? TopKind::Vendor : TopKind::Keep;
}

const char* familyName(ByteView input) { return bmffFamily(input) == BMFFFamily::AVIF ? "avif" : "heif"; }

// The metadata items of `meta` that cleaning removes: the meta box rebuilt
// without them and their bytes zeroed where they stand.
Error planItems(const Context& ctx, ByteView input, const TopLevel& top, const Meta& meta, const CleanOptions& options,
                Selection& sel, Removed& removed, std::vector<Edit>& edits, bool& iccInOutput) {
    // The order is fixed: select, refuse what cannot be done, rebuild, then record edits. Edits
    // are added last, so a refusal leaves the caller's list untouched.
    if (Error err = select(ctx, input, meta, options, sel)) return err;
    if (meta.primary && sel.isRemoved(*meta.primary)) return unsupported("the primary item is metadata");
    for (const Box& prop : meta.properties) iccInOutput |= iccProperty(input, prop);
    // `select` frees either all ICC properties or none, so one freed profile means that none
    // remains.
    iccInOutput &= !sel.icc;
    std::vector<Interval> fileRanges, idatRanges;
    if (Error err = removedRanges(top, meta, sel, fileRanges, idatRanges)) return err;
    if (sel.rebuilds()) {
        MetaRebuild rebuilt;
        if (Error err = rebuildMeta(input, meta, sel, rebuilt)) return err;
        if (rebuilt.bytes.size() > meta.box.size) return malformed("rebuilt meta box grew");
        std::size_t lost = meta.box.size - rebuilt.bytes.size();
        // The gap is filled with a free box, whose header alone takes 8 bytes. A gap of 1 to 7
        // bytes cannot be filled, and leaving it would shift the data that the kept locations
        // point to.
        if (lost > 0 && lost < 8) return malformed("meta box shrank by less than a free box");
        // A range here comes from a removed item, which makes `rebuilds()` true, and
        // `removedRanges` has checked that `idat` exists, so `idatPayload` has a value whenever
        // this loop runs.
        for (const Interval& i : idatRanges)
            std::fill_n(rebuilt.bytes.begin() + static_cast<std::ptrdiff_t>(*rebuilt.idatPayload + i.begin),
                        i.end - i.begin, 0);
        // Only the header is written. If a box of 500 bytes shrinks to 460, the literal holds 468
        // bytes and the edit still covers 500; `planHEIF` fills the other 32 with zeros, which
        // become the body of the free box.
        if (lost > 0) appendBoxHeader(rebuilt.bytes, TypeFree, lost, false);
        edits.push_back({meta.box.offset, meta.box.size, std::move(rebuilt.bytes)});
    }
    // An edit without a literal becomes zeros over its whole length. The bytes stay in `mdat` as
    // padding, so the offsets of the items behind them remain right.
    for (const Interval& i : fileRanges)
        edits.push_back({static_cast<std::size_t>(i.begin), static_cast<std::size_t>(i.end - i.begin), {}});
    // These are assignments, so whatever `removed` held before is lost. Callers must add the
    // counts of other sources after this call, as `planHEIF` does with the movie box.
    removed.EXIF = sel.exif;
    removed.XMP = sel.xmp;
    removed.ICCP = sel.icc;
    removed.MetadataItems = sel.count + sel.boxes;
    return Error();
}

}  // namespace

// Collects edits from the meta box, the movie box and the top-level boxes, then turns them into
// one plan that runs through the file. Each edit replaces a range with as many bytes as it had, so
// the output is as long as the input and absolute offsets need no correction.
CleanPlan planHEIF(const Context& parent, ByteView input, const CleanOptions& options) {
    auto [ctx, release] = deadlineContext(parent);
    ContextRelease guard(std::move(release));

    Parsed p;
    if (Error err = parseFile(ctx, input, p)) return {{}, {}, err};

    Removed removed;
    std::vector<Edit> edits;
    Selection sel;
    bool iccInOutput = false;
    if (p.meta)
        if (Error err = planItems(ctx, input, p.top, *p.meta, options, sel, removed, edits, iccInOutput))
            return {{}, {}, err};

    // An image sequence's movie box goes by the rules of a movie's.
    std::vector<std::string> notRemoved;
    // Movie tracks point into the same `mdat` payloads as the items do. If both sides want to
    // remove the same bytes, the overlap check below refuses the file.
    if (p.top.moov) {
        MovieBoxPlan movie;
        if (Error err = planMovieBox(ctx, input, p.top.boxes[*p.top.moov], p.top.mdatPayloads, options, movie))
            return {{}, {}, err};
        edits.insert(edits.end(), std::make_move_iterator(movie.edits.begin()),
                     std::make_move_iterator(movie.edits.end()));
        removed.XMP |= movie.removed.XMP;
        removed.C2PA |= movie.removed.C2PA;
        removed.MetadataItems += movie.removed.MetadataItems;
        for (const std::string& kind : movie.alsoRemoved) sel.note(kind);
        notRemoved = std::move(movie.notRemoved);
    }

    std::vector<std::string> keptVendor;
    for (std::size_t i = 0; i < p.top.boxes.size(); ++i) {
        const Box& b = p.top.boxes[i];
        TopKind kind = classifyTop(input, p.top, i);
        if (kind == TopKind::Vendor && !options.Thorough) {
            // A box after the picture data may hold anything; the report names it.
            std::string type;
            // Takes the type's four bytes from the highest to the lowest, which gives the letters
            // in the order they stand in the file.
            for (int shift = 24; shift >= 0; shift -= 8) type += static_cast<char>((b.type >> shift) & 0xFF);
            keptVendor.push_back(std::move(type));
            continue;
        }
        if (kind == TopKind::Keep) continue;
        removed.C2PA |= kind == TopKind::C2PA;
        removed.XMP |= kind == TopKind::XMP;
        if (kind == TopKind::Vendor) sel.note("vendor");
        ++removed.MetadataItems;
        Bytes header;
        // A box that ran to the end keeps doing so.
        if (b.toEnd)
            appendBoxHeader(header, TypeFree, 0, false);
        else
            appendBoxHeader(header, TypeFree, b.size, b.largeSize);
        // The literal is just the new header; the plan fills the rest of the old box with zeros.
        edits.push_back({b.offset, b.size, std::move(header)});
    }

    // The edits come from three sources in no common order, but the plan is built front to back
    // and needs them sorted by offset.
    std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.offset < b.offset; });
    CleanPlan result;
    std::size_t pos = 0;
    for (const Edit& e : edits) {
        // An edit that starts before the previous one ended would make the distance to keep wrap
        // around, and would write the same bytes twice.
        if (e.offset < pos) return {{}, {}, unsupported("removed data overlaps other removed data")};
        result.plan.keep(pos, e.offset - pos);
        result.plan.insert(e.literal);
        // The literal must not be longer than the range it replaces, or this difference wraps.
        // Whoever adds a new kind of edit has to keep to that.
        result.plan.zeros(e.length - e.literal.size());
        pos = e.offset + e.length;
    }
    // Keeps what follows the last edit. Without any edits `pos` is still 0, and the whole input is
    // kept as it is.
    result.plan.keep(pos, input.size() - pos);
    for (std::string& type : keptVendor) result.plan.noteKept(ContainerKind::Vendor, std::move(type));

    result.report.Format = familyName(input);
    result.report.InputBytes = static_cast<std::int64_t>(input.size());
    result.report.OutputBytes = static_cast<std::int64_t>(result.plan.outputSize());
    result.report.Removed = removed;
    result.report.NotRemoved = std::move(notRemoved);
    if (options.any()) {
        OptionReport kept;
        kept.Options = options;
        kept.ICCKept = iccInOutput;
        if (options.Thorough) kept.AlsoRemoved = sel.alsoRemoved;
        result.report.Kept = std::move(kept);
    }
    return result;
}

// ---- inspection ----------------------------------------------------------------------------

namespace {

// The bytes of an item, its extents joined; empty when they cannot be read.
Bytes itemBytes(ByteView input, const Meta& meta, std::uint32_t id) {
    // Used for reading only, so problems lead to an empty result instead of an error: a damaged
    // metadata item should not stop the inspection of the picture. At most one location can match,
    // since duplicate IDs were refused during parsing.
    Bytes out;
    for (const Location& loc : meta.locations) {
        if (loc.id != id) continue;
        if (loc.dataReference != 0 || loc.method > 1) return {};
        std::uint64_t base = 0, limit = input.size();
        // For method 1, offsets count from the `idat` payload. With that payload at 1000, an
        // extent of offset 20 and length 30 covers 1020 to 1049, and `limit` is the payload's size
        // instead of the file's.
        if (loc.method == 1) {
            if (!meta.idat) return {};
            base = meta.idat->payload();
            limit = meta.idat->payloadSize();
        }
        for (const Extent& x : loc.extents) {
            std::uint64_t length = x.length;
            if (length == 0 && x.offset <= limit) length = limit - x.offset;
            // The total is checked before each copy, so many extents over the same bytes cannot
            // add up to more than the limit. Going over it discards the item instead of cutting it
            // short.
            if (!inBounds(limit, x.offset, length) || out.size() + length > DecodeLimit) return {};
            appendRange(out, input, static_cast<std::size_t>(base + x.offset), static_cast<std::size_t>(length));
        }
        return out;
    }
    return out;
}

bool tiffHeaderAt(ByteView v, std::size_t at) {
    // `std::min` keeps `subspan` within the view when `at` lies past the end. The lengths are
    // given because the magic numbers contain a zero byte, at which a plain string literal would
    // end.
    return hasPrefix(v.subspan(std::min(at, v.size())), std::string_view("II*\0", 4)) ||
           hasPrefix(v.subspan(std::min(at, v.size())), std::string_view("MM\0*", 4));
}

// The EXIF item starts with the distance from the end of that field to the
// TIFF header; writers that got it wrong are read by the header's magic.
std::optional<std::size_t> tiffStart(ByteView payload) {
    // A distance of 6 puts the header at 10, behind the 4-byte field and the six skipped bytes.
    // The sum is made in 64 bits so that a huge distance cannot wrap. If no header stands there,
    // the scan takes the first one found from the start of the payload.
    std::optional<std::size_t> tiff;
    if (auto skip = loadU32BE(payload, 0); skip && std::uint64_t{*skip} + 4 <= payload.size() &&
                                           tiffHeaderAt(payload, 4 + static_cast<std::size_t>(*skip)))
        tiff = 4 + static_cast<std::size_t>(*skip);
    for (std::size_t at = 0; !tiff && at + 4 <= payload.size(); ++at)
        if (tiffHeaderAt(payload, at)) tiff = at;
    return tiff;
}

std::optional<ParsedEXIF> decodeEXIFItem(ByteView payload) {
    std::optional<std::size_t> tiff = tiffStart(payload);
    if (!tiff) return std::nullopt;
    // `parseEXIF` is given the payload with the identifier in front, which the item itself does
    // not have in that form, so the bytes are put together anew from the TIFF header on.
    // Unreadable data yields no value, and callers go on.
    Bytes framed(EXIFIdentifier.begin(), EXIFIdentifier.end());
    appendRange(framed, payload, *tiff, payload.size() - *tiff);
    ParsedEXIF parsed = parseEXIF(framed);
    if (parsed.error) return std::nullopt;
    return parsed;
}

std::optional<XMPData> decodeXMP(ByteView packet) {
    // The signature is put in front for `parseXMP` here too, as a packet from an item or a `uuid`
    // box is bare XML.
    Bytes framed(XMPSignature.begin(), XMPSignature.end());
    appendRange(framed, packet, 0, packet.size());
    ParsedXMP parsed = parseXMP(framed);
    if (parsed.error) return std::nullopt;
    return std::move(parsed.data);
}

}  // namespace

// Reports what is present, without changing anything. A broken box structure is an error, but the
// flags and counts come from the structure alone, so metadata that cannot be decoded is still
// reported as present, just without its data.
DetailedInfoResult inspectHEIF(const Context& parent, ByteView input, bool detailed) {
    auto [ctx, release] = deadlineContext(parent);
    ContextRelease guard(std::move(release));

    Parsed p;
    if (Error err = parseFile(ctx, input, p)) return {{}, err};
    DetailedInfo info;
    info.Format = familyName(input);
    info.InputBytes = static_cast<std::int64_t>(input.size());
    if (p.meta) {
        const Meta& meta = *p.meta;
        for (const Item& item : meta.items) {
            if (item.kind != ItemKind::EXIF && item.kind != ItemKind::XMP) continue;
            ++info.MetadataItems;
            // With several items of one kind, the last one that can be decoded supplies the data.
            // XMP from boxes is used only when no item or earlier box has given any.
            if (item.kind == ItemKind::EXIF) {
                info.HasEXIF = true;
                if (detailed)
                    if (auto exif = decodeEXIFItem(itemBytes(input, meta, item.id))) info.EXIFData = std::move(exif->data);
            } else {
                info.HasXMP = true;
                if (detailed)
                    if (auto xmp = decodeXMP(itemBytes(input, meta, item.id))) info.XMPData = std::move(*xmp);
            }
        }
        for (const Box& prop : meta.properties) info.HasICCP |= iccProperty(input, prop);
        for (const Box& b : meta.xmpBoxes) {
            info.HasXMP = true;
            ++info.MetadataItems;
            if (detailed && !info.XMPData)
                if (auto xmp = decodeXMP(input.subspan(b.payload() + 16, b.payloadSize() - 16)))
                    info.XMPData = std::move(*xmp);
        }
    }
    for (std::size_t i = 0; i < p.top.boxes.size(); ++i) {
        const Box& b = p.top.boxes[i];
        // Vendor boxes fall to the default and are not counted here, as plain cleaning keeps them
        // too.
        switch (classifyTop(input, p.top, i)) {
            case TopKind::C2PA:
                info.HasC2PA = true;
                ++info.MetadataItems;
                break;
            case TopKind::Samsung: ++info.MetadataItems; break;
            case TopKind::XMP:
                info.HasXMP = true;
                ++info.MetadataItems;
                if (detailed && !info.XMPData)
                    if (auto xmp = decodeXMP(input.subspan(b.payload() + 16, b.payloadSize() - 16)))
                        info.XMPData = std::move(*xmp);
                break;
            default: break;
        }
    }
    if (p.top.moov)
        if (Error err = inspectMovieBox(ctx, input, p.top.boxes[*p.top.moov], p.top.mdatPayloads, detailed, info))
            return {{}, err};
    return {std::move(info), Error()};
}

// ---- what the findings read --------------------------------------------------------------

namespace {

// The width and height of an item's `ispe` property; zeros without one.
std::pair<std::uint32_t, std::uint32_t> imageSize(ByteView input, const Meta& meta, std::uint32_t id) {
    for (const AssociationBox& a : meta.associations)
        for (const Association& e : a.entries) {
            // Looks through all association boxes, since an item may have entries in more than
            // one. The first size property that can be read in full is taken.
            if (e.item != id) continue;
            for (std::uint16_t index : e.properties) {
                if (index == 0 || index > meta.properties.size()) continue;
                const Box& p = meta.properties[index - 1];
                if (!p.is(TypeIspe)) continue;
                FieldReader r(input, p.payload(), p.end());
                // Steps over the version and flags, so that the width is not read from them.
                r.skip(4);
                std::uint32_t w = r.u32(), h = r.u32();
                if (r.ok()) return {w, h};
            }
        }
    return {0, 0};
}

}  // namespace

// Hands out raw metadata for the findings, not the decoded fields. The order is items, then XMP
// boxes inside meta, then top-level boxes. On a parse error nothing has been added to `out`;
// packets that fail to decode are left out silently.
Error readHEIFMetadata(const Context& parent, ByteView input, HEIFMetadata& out) {
    auto [ctx, release] = deadlineContext(parent);
    ContextRelease guard(std::move(release));

    Parsed p;
    if (Error err = parseFile(ctx, input, p)) return err;
    if (p.meta) {
        const Meta& meta = *p.meta;
        for (const Item& item : meta.items) {
            if (item.kind == ItemKind::EXIF) {
                Bytes payload = itemBytes(input, meta, item.id);
                // The stored bytes begin at the TIFF header, so offsets inside the EXIF data can
                // be used directly as positions in the vector.
                if (std::optional<std::size_t> at = tiffStart(payload))
                    out.exif.emplace_back(payload.begin() + static_cast<std::ptrdiff_t>(*at), payload.end());
            } else if (item.kind == ItemKind::XMP) {
                if (auto xmp = decodeXMP(itemBytes(input, meta, item.id))) out.xmp.push_back(std::move(xmp->RawXML));
            }
        }
        for (const Box& b : meta.xmpBoxes)
            if (auto xmp = decodeXMP(input.subspan(b.payload() + 16, b.payloadSize() - 16)))
                out.xmp.push_back(std::move(xmp->RawXML));
        // One entry for each thumbnail reference from a listed item. The size is 0 by 0 when the
        // thumbnail has no readable size property, so the number of entries still tells how many
        // there are.
        for (const Reference& ref : meta.references)
            if (ref.box.is(TypeThmb) && hasItem(meta, ref.from)) out.thumbnails.push_back(imageSize(input, meta, ref.from));
    }
    for (std::size_t i = 0; i < p.top.boxes.size(); ++i) {
        const Box& b = p.top.boxes[i];
        switch (classifyTop(input, p.top, i)) {
            case TopKind::XMP:
                if (auto xmp = decodeXMP(input.subspan(b.payload() + 16, b.payloadSize() - 16)))
                    out.xmp.push_back(std::move(xmp->RawXML));
                break;
            case TopKind::C2PA: {
                // A full box header and a purpose ended by a zero follow the extended type.
                FieldReader r(input, b.payload() + 16, b.end());
                r.skip(4);
                r.cstring();
                // The entry is made only after the purpose has been read, so a box cut short
                // leaves no empty entry behind. What follows the purpose is copied as it stands.
                if (r.ok()) appendRange(out.c2pa.emplace_back(), input, r.pos(), r.remaining());
                break;
            }
            default: break;
        }
    }
    return Error();
}

// Plans the cleaning of a meta box that the caller has located. `mdats` must be in file order, as
// `removedRanges` searches it by halves. The edits are not sorted and their literals may be
// shorter than their ranges; the caller has to sort them and fill the rest with zeros.
Error planImageItems(const Context& ctx, ByteView input, const Box& metaBox, std::vector<Interval> mdats,
                     const CleanOptions& options, ImageItemsPlan& out) {
    Meta meta;
    if (Error err = parseMeta(ctx, input, metaBox, meta)) return err;
    // Only the payload list is filled, which is all that `planItems` reads from it. Code added
    // there that uses the box list or its indexes would find them empty on this path.
    TopLevel top;
    top.mdatPayloads = std::move(mdats);
    Selection sel;
    bool icc = false;
    if (Error err = planItems(ctx, input, top, meta, options, sel, out.removed, out.edits, icc)) return err;
    out.alsoRemoved = std::move(sel.alsoRemoved);
    return Error();
}

// The reading counterpart of `planImageItems`. Flags and counts are set before decoding, so an
// unreadable item still counts, while `exif` and `xmp` hold only what could be extracted and may
// have fewer entries than `metadataItems`.
Error readImageItems(const Context& ctx, ByteView input, const Box& metaBox, ImageItems& out) {
    Meta meta;
    if (Error err = parseMeta(ctx, input, metaBox, meta)) return err;
    for (const Item& item : meta.items) {
        if (item.kind == ItemKind::EXIF) {
            out.hasEXIF = true;
            ++out.metadataItems;
            Bytes payload = itemBytes(input, meta, item.id);
            if (std::optional<std::size_t> at = tiffStart(payload))
                out.exif.emplace_back(payload.begin() + static_cast<std::ptrdiff_t>(*at), payload.end());
        } else if (item.kind == ItemKind::XMP) {
            out.hasXMP = true;
            ++out.metadataItems;
            if (auto xmp = decodeXMP(itemBytes(input, meta, item.id))) out.xmp.push_back(std::move(xmp->RawXML));
        }
    }
    for (const Box& b : meta.xmpBoxes) {
        out.hasXMP = true;
        ++out.metadataItems;
        if (auto xmp = decodeXMP(input.subspan(b.payload() + 16, b.payloadSize() - 16))) out.xmp.push_back(std::move(xmp->RawXML));
    }
    return Error();
}

}  // namespace quorlix
