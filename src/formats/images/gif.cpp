// GIF cleaning and inspection; see gif.hpp.
#include "formats/images/gif.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "metadata/metadata.hpp"

namespace quorlix {

namespace {

// Signature and logical screen descriptor.
constexpr std::size_t GIFHeaderSize = 13;
constexpr std::uint8_t BlockImage = 0x2C;
constexpr std::uint8_t BlockExtension = 0x21;
constexpr std::uint8_t BlockTrailer = 0x3B;
constexpr std::uint8_t LabelGraphicControl = 0xF9;
constexpr std::uint8_t LabelComment = 0xFE;
constexpr std::uint8_t LabelPlainText = 0x01;
constexpr std::uint8_t LabelApplication = 0xFF;
// The identifier and authentication code of an application extension.
constexpr std::size_t ApplicationIDSize = 11;

enum class BlockKind { Image, GraphicControl, Comment, PlainText, Loop, XMP, ICC, C2PA, Application, Unknown };

struct Block {
    std::size_t offset = 0, end = 0;
    BlockKind kind = BlockKind::Image;
};

// Where the blocks begin and where the trailer stands. The blocks themselves
// are handed to a visitor as they are met, never listed: an input of tiny
// extensions would otherwise cost many times its size.
struct Walk {
    std::size_t firstBlock = 0;  // after the global colour table
    std::size_t trailer = 0;     // offset of the trailer byte
};

// Size of the colour table a packed field announces.
std::size_t colourTableSize(std::uint8_t packed) { return (packed & 0x80) ? 3u << ((packed & 7) + 1) : 0; }

// Skips sub-blocks from `at` through their zero terminator.
Error skipSubBlocks(ByteView input, std::size_t& at) {
    for (;;) {
        if (at >= input.size()) return malformed("truncated GIF sub-block");
        std::size_t n = input[at];
        ++at;
        if (n == 0) return Error();
        if (input.size() - at < n) return malformed("truncated GIF sub-block");
        at += n;
    }
}

BlockKind applicationKind(ByteView input, std::size_t idAt) {
    if (!inBounds(input.size(), idAt, ApplicationIDSize) || input[idAt - 1] != ApplicationIDSize)
        return BlockKind::Application;
    ByteView id = input.subspan(idAt, ApplicationIDSize);
    if (hasPrefix(id, "NETSCAPE2.0") || hasPrefix(id, "ANIMEXTS1.0")) return BlockKind::Loop;
    if (hasPrefix(id, "XMP DataXMP")) return BlockKind::XMP;
    if (hasPrefix(id, "ICCRGBG1012")) return BlockKind::ICC;
    if (hasPrefix(id, "C2PA_GIF")) return BlockKind::C2PA;
    return BlockKind::Application;
}

// An animation extension as thorough cleaning writes it: a graphic control
// extension with its four fields alone, a loop extension with its identifier
// and loop count alone. Further sub-blocks, and bytes past those fields in
// the first one, draw nothing and may carry text.
struct Canonical {
    enum class Form { AsIs, Rewritten, Empty };  // Empty: the fields are missing
    Form form = Form::AsIs;
    std::array<std::uint8_t, 3 + ApplicationIDSize + 5> bytes{};
    std::size_t size = 0;
};

// 21 F9 04 <packed> <delay lo> <delay hi> <transparent index> 00.
Canonical canonicalGraphicControl(ByteView input, const Block& b) {
    constexpr std::size_t fields = 4;
    Canonical c;
    const std::size_t data = b.offset + 2;  // the walk has checked the sub-blocks up to b.end
    if (input[data] < fields) {
        c.form = Canonical::Form::Empty;
        return c;
    }
    if (input[data] == fields && b.end == data + 1 + fields + 1) return c;
    c.form = Canonical::Form::Rewritten;
    c.bytes[0] = BlockExtension;
    c.bytes[1] = LabelGraphicControl;
    c.bytes[2] = fields;
    std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(data + 1), fields, c.bytes.begin() + 3);
    c.size = 3 + fields + 1;
    return c;
}

// 21 FF 0B <identifier> 03 01 <loop lo> <loop hi> 00, the loop count taken
// from the first sub-block that carries one (01 and two bytes).
Canonical canonicalLoop(ByteView input, const Block& b) {
    constexpr std::size_t loopSize = 3;
    Canonical c;
    const std::size_t first = b.offset + 3 + ApplicationIDSize;
    std::size_t found = 0;
    for (std::size_t at = first; at < b.end && input[at] != 0; at += 1 + input[at]) {
        if (input[at] >= loopSize && input[at + 1] == 1) {
            found = at;
            break;
        }
    }
    if (found == 0) {
        c.form = Canonical::Form::Empty;
        return c;
    }
    if (found == first && input[first] == loopSize && b.end == first + 1 + loopSize + 1) return c;
    c.form = Canonical::Form::Rewritten;
    std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(b.offset), 3 + ApplicationIDSize, c.bytes.begin());
    std::size_t n = 3 + ApplicationIDSize;
    c.bytes[n++] = loopSize;
    c.bytes[n++] = 1;
    c.bytes[n++] = input[found + 2];
    c.bytes[n++] = input[found + 3];
    c.bytes[n++] = 0;
    c.size = n;
    return c;
}

template <class Visit>
Error walkGIF(const Context& ctx, ByteView input, Walk& w, Visit visit) {
    if (input.size() < GIFHeaderSize) return malformed("truncated GIF header");
    std::size_t at = GIFHeaderSize + colourTableSize(input[10]);
    if (at > input.size()) return malformed("truncated GIF colour table");
    w.firstBlock = at;
    for (;;) {
        if (Error err = ctx.err()) return err;
        if (at >= input.size()) return malformed("GIF ends before its trailer");
        Block b;
        b.offset = at;
        switch (input[at]) {
            case BlockTrailer: w.trailer = at; return Error();
            case BlockImage: {
                if (input.size() - at < 11) return malformed("truncated GIF image descriptor");
                at += 10 + colourTableSize(input[at + 9]);
                if (at >= input.size()) return malformed("truncated GIF image descriptor");
                ++at;  // LZW minimum code size
                b.kind = BlockKind::Image;
                break;
            }
            case BlockExtension: {
                if (input.size() - at < 2) return malformed("truncated GIF extension");
                std::uint8_t label = input[at + 1];
                at += 2;
                switch (label) {
                    case LabelGraphicControl: b.kind = BlockKind::GraphicControl; break;
                    case LabelComment: b.kind = BlockKind::Comment; break;
                    case LabelPlainText: b.kind = BlockKind::PlainText; break;
                    case LabelApplication: b.kind = applicationKind(input, at + 1); break;
                    default: b.kind = BlockKind::Unknown; break;
                }
                break;
            }
            default: return malformed("unknown GIF block");
        }
        if (Error err = skipSubBlocks(input, at)) return err;
        b.end = at;
        visit(b);
    }
}

// Keeps or drops each block as the walk meets it, straight into the plan.
// A graphic control extension goes with the plain-text block it governs
// (the first one before the next image); only thorough cleaning drops plain
// text, so only there are the blocks after a graphic control extension held
// back, as merged kept ranges, until its fate is known. Thorough cleaning
// also writes animation extensions in their canonical form.
class Decider {
public:
    Decider(const CleanOptions& options, EditPlan* plan, ByteView input)
        : options_(options), plan_(plan), input_(input) {}

    void block(const Block& b) {
        bool drop = false;
        Canonical canonical;
        switch (b.kind) {
            case BlockKind::Comment: drop = removed.Comments = true; break;
            case BlockKind::XMP: drop = removed.XMP = true; break;
            case BlockKind::C2PA: drop = removed.C2PA = true; break;
            case BlockKind::Application: drop = true; break;
            case BlockKind::ICC:
                drop = options_.Thorough && !options_.KeepICC;
                removed.ICCP |= drop;
                iccKept |= !drop;
                break;
            case BlockKind::PlainText:
                drop = options_.Thorough;
                if (drop) note("plain text");
                break;
            case BlockKind::Unknown:
                drop = options_.Thorough;
                if (drop) note("unknown");
                if (!drop && plan_ != nullptr) {
                    static constexpr char hex[] = "0123456789ABCDEF";
                    const std::uint8_t label = input_[b.offset + 1];
                    plan_->noteKept(ContainerKind::Unknown, std::string("extension 0x") + hex[label >> 4] + hex[label & 15]);
                }
                break;
            case BlockKind::GraphicControl:
            case BlockKind::Loop:
                if (!options_.Thorough) break;
                canonical = b.kind == BlockKind::Loop ? canonicalLoop(input_, b) : canonicalGraphicControl(input_, b);
                drop = canonical.form == Canonical::Form::Empty;
                if (canonical.form != Canonical::Form::AsIs) note("extra extension data");
                break;
            case BlockKind::Image: break;
        }
        if (b.kind == BlockKind::GraphicControl && options_.Thorough && !drop) {
            hold(b, true, canonical);
            return;
        }
        if (!held_.empty()) {
            if (b.kind == BlockKind::PlainText) settle(drop);
            if (b.kind == BlockKind::Image) settle(false);
        }
        if (drop) {
            ++removed.GIFExtensions;
            return;
        }
        if (held_.empty())
            keep(b, canonical);
        else
            hold(b, false, canonical);
    }

    // The end of the blocks: a graphic control extension still held governs
    // no plain text and stays.
    void finish() { settle(false); }

    Removed removed;
    bool iccKept = false;
    std::vector<std::string> alsoRemoved;

private:
    struct Held {
        std::size_t offset, end;
        bool control;  // a graphic control extension, whose fate is pending
        Canonical canonical;
    };

    void note(std::string_view kind) {
        if (std::find(alsoRemoved.begin(), alsoRemoved.end(), kind) == alsoRemoved.end())
            alsoRemoved.emplace_back(kind);
    }
    void keep(std::size_t offset, std::size_t end, const Canonical& canonical) {
        if (plan_ == nullptr) return;
        if (canonical.form == Canonical::Form::Rewritten)
            plan_->insert(ByteView(canonical.bytes.data(), canonical.size));
        else
            plan_->keep(offset, end - offset);
    }
    void keep(const Block& b, const Canonical& canonical) { keep(b.offset, b.end, canonical); }
    void hold(const Block& b, bool control, const Canonical& canonical) {
        const bool asIs = canonical.form == Canonical::Form::AsIs;
        if (asIs && !held_.empty() && held_.back().control == control && held_.back().end == b.offset &&
            held_.back().canonical.form == Canonical::Form::AsIs) {
            held_.back().end = b.end;
        } else {
            held_.push_back({b.offset, b.end, control, canonical});
        }
        if (control) ++heldControls_;
    }
    void settle(bool dropControls) {
        for (const Held& h : held_)
            if (!h.control || !dropControls) keep(h.offset, h.end, h.canonical);
        if (dropControls) removed.GIFExtensions += heldControls_;
        held_.clear();
        heldControls_ = 0;
    }

    const CleanOptions options_;  // a copy: inspection passes a temporary
    EditPlan* plan_;
    ByteView input_;
    std::vector<Held> held_;
    std::int64_t heldControls_ = 0;
};

}  // namespace

CleanPlan planGIF(const Context& parent, ByteView input, const CleanOptions& options) {
    auto [ctx, release] = deadlineContext(parent);
    ContextRelease guard(std::move(release));

    CleanPlan result;
    Decider d(options, &result.plan, input);
    Walk w;
    bool started = false;
    auto visit = [&](const Block& b) {
        if (!started) {
            result.plan.keep(0, w.firstBlock);
            started = true;
        }
        d.block(b);
    };
    if (Error err = walkGIF(ctx, input, w, visit)) return {{}, {}, err};
    if (!started) result.plan.keep(0, w.firstBlock);
    d.finish();
    result.plan.keep(w.trailer, 1);
    if (w.trailer + 1 < input.size()) ++d.removed.GIFExtensions;  // what follows the trailer

    result.report.Format = "gif";
    result.report.InputBytes = static_cast<std::int64_t>(input.size());
    result.report.OutputBytes = static_cast<std::int64_t>(result.plan.outputSize());
    result.report.Removed = d.removed;
    if (options.any()) {
        OptionReport kept;
        kept.Options = options;
        kept.ICCKept = d.iccKept;
        if (options.Thorough) kept.AlsoRemoved = std::move(d.alsoRemoved);
        result.report.Kept = std::move(kept);
    }
    return result;
}

DetailedInfoResult inspectGIF(const Context& parent, ByteView input, bool detailed) {
    auto [ctx, release] = deadlineContext(parent);
    ContextRelease guard(std::move(release));

    DetailedInfo info;
    info.Format = "gif";
    info.InputBytes = static_cast<std::int64_t>(input.size());
    Decider d(CleanOptions{}, nullptr, input);
    auto visit = [&](const Block& b) {
        d.block(b);
        info.HasComments |= b.kind == BlockKind::Comment;
        info.HasC2PA |= b.kind == BlockKind::C2PA;
        info.HasICCP |= b.kind == BlockKind::ICC;
        if (b.kind != BlockKind::XMP) return;
        info.HasXMP = true;
        if (!detailed) return;
        // The packet runs from the identifier to the "magic trailer", whose
        // first byte (0x01) never occurs in XML text.
        std::size_t from = b.offset + 3 + ApplicationIDSize;
        ByteView rest = input.subspan(from, b.end - from);
        std::size_t n = 0;
        while (n < rest.size() && rest[n] != 0x01) ++n;
        Bytes framed(XMPSignature.begin(), XMPSignature.end());
        appendRange(framed, rest, 0, n);
        if (ParsedXMP xmp = parseXMP(framed); !xmp.error && !xmp.data.RawXML.empty()) info.XMPData = std::move(xmp.data);
    };
    Walk w;
    if (Error err = walkGIF(ctx, input, w, visit)) return {{}, err};
    d.finish();
    info.GIFExtensions = d.removed.GIFExtensions + (w.trailer + 1 < input.size() ? 1 : 0);
    return {std::move(info), Error()};
}

namespace {

// The data of the sub-blocks from `at` to the terminator, after skipping the
// first `skipBlocks` of them (a fixed part or an application identifier).
Bytes subBlockData(ByteView input, std::size_t at, std::size_t end, int skipBlocks) {
    Bytes out;
    for (int block = 0; at < end;) {
        std::size_t n = input[at++];
        if (n == 0 || n > end - at) break;
        if (block++ >= skipBlocks) appendRange(out, input, at, n);
        at += n;
    }
    return out;
}

std::string asText(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

Error readGIFMetadata(const Context& parent, ByteView input, GIFMetadata& out) {
    auto [ctx, release] = deadlineContext(parent);
    ContextRelease guard(std::move(release));

    Walk w;
    Error err = walkGIF(ctx, input, w, [&](const Block& b) {
        const std::size_t data = b.offset + 2;  // introducer and label
        switch (b.kind) {
            case BlockKind::Comment: out.comments.push_back(asText(subBlockData(input, data, b.end, 0))); break;
            case BlockKind::PlainText: out.plainTexts.push_back(asText(subBlockData(input, data, b.end, 1))); break;
            case BlockKind::XMP: {
                // The packet's own bytes run up to the "magic trailer", whose
                // first byte (0x01) never occurs in XML text.
                std::size_t from = data + 1 + ApplicationIDSize;
                std::size_t n = 0;
                while (from + n < b.end && input[from + n] != 0x01) ++n;
                out.xmp.emplace_back(reinterpret_cast<const char*>(input.data() + from), n);
                break;
            }
            case BlockKind::C2PA: out.c2pa.push_back(subBlockData(input, data, b.end, 1)); break;
            default: break;
        }
    });
    return err;
}

}  // namespace quorlix
