/*
 * Parses an LVM2 physical volume label and reads the current metadata text. FindLvmLabel scans up
 * to four 512-byte sectors for the label and checks its sector field, type and checksum. It then
 * reads the PV header the label points to: the UUID, the device size, and two zero-terminated
 * lists of disk areas, data areas first and metadata areas second. ReadLvmMetadataText takes one
 * metadata area and reads its 512-byte header through a caller-supplied reader. It checks the
 * header against the PV header's entry, then joins the current text from the ring buffer behind
 * the header and verifies its checksum.
 */
#include "volumes/lvm/lvm_label.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

#include "common/crc32.h"
#include "volumes/lvm/lvm_text.h"

namespace vandrel {
namespace {

constexpr std::uint32_t kLvmInitialCrc = 0xF597A6CF;

// Label header.
constexpr std::uint64_t kLabelId = 0;          // "LABELONE"
constexpr std::uint64_t kLabelSectorXl = 8;    // the sector it sits in
constexpr std::uint64_t kLabelCrcXl = 16;      // over bytes 20..511
constexpr std::uint64_t kLabelOffsetXl = 20;   // PV header, from the label's start
constexpr std::uint64_t kLabelType = 24;       // "LVM2 001"
constexpr std::uint64_t kLabelHeaderBytes = 32;

// PV header.
constexpr std::uint64_t kPvUuid = 0;
constexpr std::uint64_t kPvUuidBytes = 32;
constexpr std::uint64_t kPvDeviceSize = 32;
constexpr std::uint64_t kPvDiskAreas = 40;
constexpr std::uint64_t kDiskLocnBytes = 16;

// Metadata area header.
constexpr std::uint64_t kMdaChecksum = 0;      // over bytes 4..511
constexpr std::uint64_t kMdaMagic = 4;
constexpr std::string_view kMdaMagicText{" LVM2 x[5A%r0N*>", 16};
constexpr std::uint64_t kMdaVersion = 20;
constexpr std::uint64_t kMdaStart = 24;
constexpr std::uint64_t kMdaSize = 32;
constexpr std::uint64_t kMdaRawLocns = 40;
// A raw location: offset, size, checksum of the text, flags.
constexpr std::uint64_t kRawLocnOffset = 0;
constexpr std::uint64_t kRawLocnSize = 8;
constexpr std::uint64_t kRawLocnChecksum = 16;
constexpr std::uint64_t kRawLocnFlags = 20;
constexpr std::uint32_t kRawLocnIgnored = 1;
constexpr std::uint64_t kMdaHeaderBytes = 512;

// Reads a zero-terminated list of disk locations from the PV header.
bool ReadAreas(ByteSpan sector, std::uint64_t& at, std::vector<TLvmDiskArea>& areas) {
  // One sector holds a handful of entries; more means no terminator.
  for (int n = 0; n < 16; ++n) {
    // Each entry is a 64-bit offset followed by a 64-bit size; an entry that runs past the sector
    // fails the whole list.
    if (!Fits(sector, at, kDiskLocnBytes)) return false;
    TLvmDiskArea area{Le64(sector, at), Le64(sector, at + 8)};
    at += kDiskLocnBytes;
    // A zero offset ends the list and is not stored. `at` is left just past it, which is where the
    // next list begins.
    if (area.offset == 0) return true;
    areas.push_back(area);
  }
  // Sixteen entries without a terminator count as a damaged list.
  return false;
}

}  // namespace

std::uint32_t LvmCrc(ByteSpan bytes) { return ~Crc32(bytes, ~kLvmInitialCrc); }

TLvmLabelStatus FindLvmLabel(ByteSpan firstSectors, TLvmPvLabel& label) {
  TLvmLabelStatus status = TLvmLabelStatus::kNone;
  // status keeps the last failure seen, so a damaged label in one sector is reported only if no
  // other sector holds a good one. It stays kNone when no sector starts with the label id.
  for (std::uint32_t s = 0; s < kLvmLabelScanSectors; ++s) {
    const std::uint64_t at = static_cast<std::uint64_t>(s) * kLvmSectorBytes;
    // A buffer shorter than four sectors ends the scan at its last whole sector.
    if (!Fits(firstSectors, at, kLvmSectorBytes)) break;
    const ByteSpan sector = firstSectors.subspan(at, kLvmSectorBytes);
    if (!BytesEqual(sector, kLabelId, "LABELONE")) continue;
    // The label records its own sector index, so a label whose field names a different sector is
    // rejected.
    if (Le64(sector, kLabelSectorXl) != s || !BytesEqual(sector, kLabelType, "LVM2 001")) {
      status = TLvmLabelStatus::kBadHeader;
      continue;
    }
    // The checksum covers the sector from the PV header offset field at byte 20 to its end.
    if (LvmCrc(sector.subspan(kLabelOffsetXl)) != Le32(sector, kLabelCrcXl)) {
      status = TLvmLabelStatus::kBadChecksum;
      continue;
    }
    const std::uint64_t pv = Le32(sector, kLabelOffsetXl);
    // The PV header must start after the 32-byte label header, with room for the UUID and the
    // device size inside the sector.
    if (pv < kLabelHeaderBytes || !Fits(sector, pv, kPvDiskAreas)) {
      status = TLvmLabelStatus::kBadHeader;
      continue;
    }
    TLvmPvLabel found;
    found.labelSector = s;
    found.uuid = LoadText(sector, pv + kPvUuid, kPvUuidBytes);
    found.deviceSize = Le64(sector, pv + kPvDeviceSize);
    std::uint64_t areas = pv + kPvDiskAreas;
    // A UUID that does not come back as 32 characters is rejected. The metadata list is read from
    // where the data list ended.
    if (found.uuid.size() != kPvUuidBytes || !ReadAreas(sector, areas, found.dataAreas) ||
        !ReadAreas(sector, areas, found.metadataAreas)) {
      status = TLvmLabelStatus::kBadHeader;
      continue;
    }
    label = std::move(found);
    return TLvmLabelStatus::kOk;
  }
  return status;
}

TLvmMetadataText ReadLvmMetadataText(const TLvmDiskArea& area, const TLvmByteReader& read) {
  TLvmMetadataText result;
  std::array<std::uint8_t, kMdaHeaderBytes> header{};
  // The area must be larger than its header, and its end must not overflow 64 bits.
  if (area.size <= kMdaHeaderBytes || area.offset > std::numeric_limits<std::uint64_t>::max() - area.size) {
    result.error = "metadata area too small or out of range";
    return result;
  }
  if (!read(area.offset, header)) {
    result.error = "metadata area header unreadable";
    return result;
  }
  const ByteSpan h(header);
  if (!BytesEqual(h, kMdaMagic, kMdaMagicText)) {
    result.error = "metadata area header without its magic";
    return result;
  }
  if (LvmCrc(h.subspan(kMdaMagic)) != Le32(h, kMdaChecksum)) {
    result.error = "metadata area header checksum mismatch";
    return result;
  }
  // The header's own start and size must repeat the PV header's entry for this area.
  if (Le32(h, kMdaVersion) != 1 || Le64(h, kMdaStart) != area.offset || Le64(h, kMdaSize) != area.size) {
    result.error = "metadata area header disagrees with the PV header";
    return result;
  }
  // The first raw location is the current text.
  TLvmRawLocation locn{Le64(h, kMdaRawLocns + kRawLocnOffset), Le64(h, kMdaRawLocns + kRawLocnSize),
                       Le32(h, kMdaRawLocns + kRawLocnChecksum),
                       (Le32(h, kMdaRawLocns + kRawLocnFlags) & kRawLocnIgnored) != 0};
  // An offset or size of zero means no text has been written.
  if (locn.offset == 0 || locn.size == 0) {
    result.error = "metadata area holds no text";
    return result;
  }
  if (locn.ignored) {
    result.error = "metadata area marked ignored";
    return result;
  }
  // The text may not exceed kLvmTextMaxBytes, nor the ring that follows the header.
  if (locn.size > kLvmTextMaxBytes || locn.size > area.size - kMdaHeaderBytes) {
    result.error = "metadata text claims " + std::to_string(locn.size) + " bytes";
    return result;
  }
  // The text must start inside the ring, past the header and before the area's end.
  if (locn.offset < kMdaHeaderBytes || locn.offset >= area.size) {
    result.error = "metadata text outside its area";
    return result;
  }
  // The area is a ring after its header: a text reaching its end goes on
  // right after the header.
  const std::uint64_t first = std::min(locn.size, area.size - locn.offset);
  // For example, take an area of 1048576 bytes with a 1000-byte text at offset 1048000. first is
  // 576 bytes, read at the area's end, and the other 424 bytes are read from byte 512 of the area.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(locn.size));
  std::span<std::uint8_t> out(bytes);
  if (!read(area.offset + locn.offset, out.first(static_cast<std::size_t>(first))) ||
      (first < locn.size && !read(area.offset + kMdaHeaderBytes, out.subspan(static_cast<std::size_t>(first))))) {
    result.error = "metadata text unreadable";
    return result;
  }
  // The checksum covers the joined text, not the two pieces as they are stored.
  if (LvmCrc(bytes) != locn.checksum) {
    result.error = "metadata text checksum mismatch";
    return result;
  }
  result.text.assign(bytes.begin(), bytes.end());
  return result;
}

}  // namespace vandrel
