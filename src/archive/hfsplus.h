#pragma once

#include <optional>
#include <string>

#include "archive/source.h"

namespace dromlin {

// "HFS+" or "HFSX" when `volume` holds that volume header at byte 1024, "HFS+
// in an HFS wrapper" when it is an HFS volume that embeds one; nothing otherwise.
std::optional<std::string> probeHfsPlus(const ByteSource& volume);

// The files, folders and symbolic links of an HFS+ or HFSX volume, or of the
// one an HFS wrapper embeds. Names are the catalog's UTF-16 converted to
// UTF-8 as stored (decomposed), with the '/' that the catalog keeps in place
// of a POSIX ':' turned back into ':'. Hard links read as the file they link
// to; HFS+-compressed files (zlib, LZVN or LZFSE, in the attribute or in the
// resource fork) are decoded as `content` is read. The volume's private
// folders (hard-link targets, the journal) are left out, and so are folder
// hard links, which only Time Machine makes and which would let a folder
// appear twice. The journal is not replayed: the volume is read as its
// catalog stands. ArchiveError for damaged data (cycles included);
// UnsupportedLayer for another compression (LZBITMAP, types not known).
VolumeTree readHfsPlus(const ByteSource& volume);

}  // namespace dromlin
