// The box and handler types of the ISO base media file format that the
// movie and HEIF/AVIF walkers (and JPEG XL's container) name, written once.
#pragma once

#include <cstdint>

#include "formats/movies/box.hpp"

namespace quorlix {

// Box types.
inline constexpr std::uint32_t TypeAuxC = fourCC("auxC");
// Like `cdsc`, `dimg` and `thmb`, this names a kind of item reference: inside `iref` it appears as
// the type of a child box.
inline constexpr std::uint32_t TypeAuxl = fourCC("auxl");
inline constexpr std::uint32_t TypeCdsc = fourCC("cdsc");
inline constexpr std::uint32_t TypeCmov = fourCC("cmov");
// The 64-bit counterpart of `stco`. Both tables hold chunk offsets counted from the start of the
// file, so moving media data means rewriting whichever one a track has.
inline constexpr std::uint32_t TypeCo64 = fourCC("co64");
inline constexpr std::uint32_t TypeColr = fourCC("colr");
inline constexpr std::uint32_t TypeData = fourCC("data");
inline constexpr std::uint32_t TypeDimg = fourCC("dimg");
// Codes compare as numbers, so case counts: `Exif` with a capital E does not match `exif`.
inline constexpr std::uint32_t TypeExif = fourCC("Exif");
// Padding, as is `skip`: readers ignore the payload, so a box can take this type without shifting
// anything after it.
inline constexpr std::uint32_t TypeFree = fourCC("free");
// 'f', 't', 'y', 'p' are 0x66, 0x74, 0x79, 0x70, so the value is 0x66747970, the same number
// readBox puts in `Box::type`.
inline constexpr std::uint32_t TypeFtyp = fourCC("ftyp");
inline constexpr std::uint32_t TypeHdlr = fourCC("hdlr");
inline constexpr std::uint32_t TypeIdat = fourCC("idat");
inline constexpr std::uint32_t TypeIinf = fourCC("iinf");
// Its extents can be file offsets or positions inside `idat`, depending on the construction
// method, so the two cases need different handling when bytes move.
inline constexpr std::uint32_t TypeIloc = fourCC("iloc");
inline constexpr std::uint32_t TypeIlst = fourCC("ilst");
inline constexpr std::uint32_t TypeInfe = fourCC("infe");
inline constexpr std::uint32_t TypeIpco = fourCC("ipco");
// Associations name properties by their 1-based position in `ipco`; taking a property out of there
// renumbers those behind it.
inline constexpr std::uint32_t TypeIpma = fourCC("ipma");
inline constexpr std::uint32_t TypeIprp = fourCC("iprp");
inline constexpr std::uint32_t TypeIref = fourCC("iref");
inline constexpr std::uint32_t TypeIspe = fourCC("ispe");
inline constexpr std::uint32_t TypeItai = fourCC("itai");
inline constexpr std::uint32_t TypeKeys = fourCC("keys");
inline constexpr std::uint32_t TypeKind = fourCC("kind");
inline constexpr std::uint32_t TypeLoci = fourCC("loci");
inline constexpr std::uint32_t TypeMdat = fourCC("mdat");
inline constexpr std::uint32_t TypeMdhd = fourCC("mdhd");
inline constexpr std::uint32_t TypeMdia = fourCC("mdia");
inline constexpr std::uint32_t TypeMeta = fourCC("meta");
inline constexpr std::uint32_t TypeMfra = fourCC("mfra");
// An item type, found in an `infe` entry, where a content type string follows to say what the item
// holds.
inline constexpr std::uint32_t TypeMime = fourCC("mime");
inline constexpr std::uint32_t TypeMinf = fourCC("minf");
inline constexpr std::uint32_t TypeMini = fourCC("mini");
inline constexpr std::uint32_t TypeMoof = fourCC("moof");
inline constexpr std::uint32_t TypeMoov = fourCC("moov");
inline constexpr std::uint32_t TypeMvex = fourCC("mvex");
inline constexpr std::uint32_t TypeMvhd = fourCC("mvhd");
inline constexpr std::uint32_t TypePitm = fourCC("pitm");
inline constexpr std::uint32_t TypeSefd = fourCC("sefd");
inline constexpr std::uint32_t TypeSkip = fourCC("skip");
inline constexpr std::uint32_t TypeStbl = fourCC("stbl");
inline constexpr std::uint32_t TypeStco = fourCC("stco");
inline constexpr std::uint32_t TypeStsc = fourCC("stsc");
inline constexpr std::uint32_t TypeStsd = fourCC("stsd");
inline constexpr std::uint32_t TypeStsz = fourCC("stsz");
// The compact form of `stsz`, with sample sizes in 4, 8 or 16 bits; a track carries one or the
// other.
inline constexpr std::uint32_t TypeStz2 = fourCC("stz2");
inline constexpr std::uint32_t TypeTaic = fourCC("taic");
inline constexpr std::uint32_t TypeTfhd = fourCC("tfhd");
inline constexpr std::uint32_t TypeThmb = fourCC("thmb");
inline constexpr std::uint32_t TypeTkhd = fourCC("tkhd");
inline constexpr std::uint32_t TypeTraf = fourCC("traf");
inline constexpr std::uint32_t TypeTrak = fourCC("trak");
inline constexpr std::uint32_t TypeTref = fourCC("tref");
inline constexpr std::uint32_t TypeTrex = fourCC("trex");
inline constexpr std::uint32_t TypeTrun = fourCC("trun");
inline constexpr std::uint32_t TypeTsel = fourCC("tsel");
inline constexpr std::uint32_t TypeUdes = fourCC("udes");
inline constexpr std::uint32_t TypeUdta = fourCC("udta");
// The trailing space is part of the code: fourCC takes exactly four characters and the closing
// zero, so "uri" alone would not compile.
inline constexpr std::uint32_t TypeUri = fourCC("uri ");
inline constexpr std::uint32_t TypeUuid = fourCC("uuid");
inline constexpr std::uint32_t TypeXMP = fourCC("XMP_");

// Handler types (hdlr).
inline constexpr std::uint32_t HandlerMeta = fourCC("meta");
inline constexpr std::uint32_t HandlerCamm = fourCC("camm");
inline constexpr std::uint32_t HandlerPict = fourCC("pict");
// Handler codes are compared with the handler field inside `hdlr`, not with a box's type, so a
// value may equal a box type's, as `meta` does, without a clash.
inline constexpr std::uint32_t HandlerText = fourCC("text");
inline constexpr std::uint32_t HandlerSbtl = fourCC("sbtl");
inline constexpr std::uint32_t HandlerSubt = fourCC("subt");

// Colour types (colr).
inline constexpr std::uint32_t ColourProf = fourCC("prof");
// Like `prof`, it marks a `colr` box whose remaining payload is an ICC profile.
inline constexpr std::uint32_t ColourRICC = fourCC("rICC");

// Extended types of `uuid` boxes: a C2PA manifest store and an XMP packet.
inline constexpr std::uint8_t C2PAUuid[16] = {0xD8, 0xFE, 0xC3, 0xD6, 0x1B, 0x0E, 0x48, 0x3C,
                                              0x92, 0x97, 0x58, 0x28, 0x87, 0x7E, 0xC4, 0x81};
// These 16 bytes follow the box header. readBox does not count them in `header`, so they sit at
// `payload()` and the content starts 16 bytes later.
inline constexpr std::uint8_t XMPUuid[16] = {0xBE, 0x7A, 0xCF, 0xCB, 0x97, 0xA9, 0x42, 0xE8,
                                             0x9C, 0x71, 0x99, 0x94, 0x91, 0xE3, 0xAF, 0xAC};

}  // namespace quorlix
