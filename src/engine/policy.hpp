// What cleaning does with each container of a file. Every format's walker
// gives each segment, chunk, item or block one kind from a shared vocabulary;
// a policy then decides, from the kind alone, whether it stays. The default
// policy is cleaning as it has always been, with each format's own rules
// written out as table entries; the options change the table, not the
// walkers. Inspection reads the same kinds.
#pragma once

#include <cstdint>
#include <string_view>

#include "quorlix/quorlix.hpp"

namespace quorlix {

enum class ContainerKind : std::uint8_t {
    Structure,     // draws the picture: frame, tables, scans, image data, the file's framing
    Colour,        // tells how to read the samples: JFIF, Adobe, sRGB, gAMA, cICP...
    Animation,     // frame control and loop counts
    ICC,           // an ICC colour profile
    EXIF,
    XMP,
    ExtendedXMP,   // JPEG APP1 extended XMP: the parts of an XMP packet too large for one segment
    IPTC,          // JPEG APP13 (Photoshop resources, IPTC)
    Comment,       // JPEG COM, GIF comment extensions
    Text,          // PNG tEXt/zTXt/iTXt, RIFF INFO-style text chunks
    Time,          // PNG tIME
    C2PA,          // C2PA manifest store (JUMBF)
    Thumbnail,     // JFXX and FlashPix thumbnails, a JFIF thumbnail
    Vendor,        // application segments and chunks of one maker or program
    Auxiliary,     // standard data decoders do not need (PNG hIST, sPLT)
    Unknown,       // nothing this program knows of
    TrailingData,  // bytes after the end of the image
};

// A short name for reports: "EXIF", "thumbnail", "trailing data"...
std::string_view kindName(ContainerKind kind) noexcept;

enum class PolicyFormat : std::uint8_t { JPEG, PNG, WebP, Other };

class Policy {
public:
    Policy(PolicyFormat format, const CleanOptions& options) noexcept : format_(format), options_(options) {}

    // Whether a container of `kind` is left out. `c2paFound` tells whether
    // the C2PA reader found a manifest store in the input: without one the
    // default rules keep JPEG APP11 and PNG caBX, which other data uses too.
    bool drops(ContainerKind kind, bool c2paFound) const noexcept;

    // The flag of `removed` a dropped container of `kind` sets, if any, and
    // otherwise (options only) the name added to AlsoRemoved.
    void noteRemoved(ContainerKind kind, Removed& removed, OptionReport* extras) const;

    // Whether a kept container of `kind` is one the report names: thorough
    // cleaning would remove it, and it may hold text that says where or who
    // (vendor and unknown data, text, EXIF or XMP a walk keeps). Colour
    // profiles, thumbnails and what draws the picture are not named.
    bool namesKept(ContainerKind kind) const noexcept;

    const CleanOptions& options() const noexcept { return options_; }
    bool thorough() const noexcept { return options_.Thorough; }

private:
    PolicyFormat format_;
    CleanOptions options_;
};

// A report for a cleaning with options, or nothing without them.
std::optional<OptionReport> optionReport(const CleanOptions& options);

}  // namespace quorlix
