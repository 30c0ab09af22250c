// The on-disk part of an LVM2 physical volume: the label ("LABELONE" in one
// of the first four 512-byte sectors) with its PV header, and the metadata
// areas it points to, whose header names where the current text lies in
// the area's ring buffer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/endian.h"

namespace vandrel {

// LVM counts in 512-byte sectors whatever the device's sector size.
inline constexpr std::uint32_t kLvmSectorBytes = 512;
// The label lies in one of the first four sectors.
inline constexpr std::uint32_t kLvmLabelScanSectors = 4;

struct TLvmDiskArea {
  std::uint64_t offset = 0;  // bytes from the PV's start
  std::uint64_t size = 0;    // bytes; 0 for a data area means "to the end"
};

struct TLvmPvLabel {
  std::uint32_t labelSector = 0;
  std::string uuid;  // 32 characters, without the dashes the text writes
  std::uint64_t deviceSize = 0;
  std::vector<TLvmDiskArea> dataAreas;
  std::vector<TLvmDiskArea> metadataAreas;
};

// LVM's CRC-32: the IEEE polynomial, started at its own value, not inverted.
std::uint32_t LvmCrc(ByteSpan bytes);

enum class TLvmLabelStatus : std::uint8_t { kNone, kOk, kBadChecksum, kBadHeader };

// Looks for the label in `firstSectors` (the first four 512-byte sectors of
// a storage, or fewer).
TLvmLabelStatus FindLvmLabel(ByteSpan firstSectors, TLvmPvLabel& label);

// The raw location of the current text in a metadata area.
struct TLvmRawLocation {
  std::uint64_t offset = 0;  // bytes from the area's start
  std::uint64_t size = 0;
  std::uint32_t checksum = 0;
  bool ignored = false;
};

// Reads `out.size()` bytes of the PV at byte `offset`; false when it cannot.
using TLvmByteReader = std::function<bool(std::uint64_t offset, std::span<std::uint8_t> out)>;

struct TLvmMetadataText {
  std::string text;
  std::string error;  // set when the area holds no usable text
};

// The current metadata text of the area `area`, checked against its header
// and its checksum; a text wrapping round the ring buffer is joined.
TLvmMetadataText ReadLvmMetadataText(const TLvmDiskArea& area, const TLvmByteReader& read);

}  // namespace vandrel
