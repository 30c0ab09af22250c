/*
 * Decodes exFAT directory data. ParseExFatEntrySet reads a file entry and its secondaries from a
 * folder's raw bytes, checking the secondary count, the stream entry, the name entries and the
 * checksum in that order. Deleted sets are handled by expecting bit 7 clear in every entry type
 * and by setting it again while summing, so one parser serves both live listing and recovery. The
 * other functions turn stored fields into FILETIME values, label text and GUID text.
 */
#include "filesystems/exfat/directory.h"

#include "common/func.h"
#include "common/text.h"
#include "filesystems/fat/directory.h"
#include "filesystems/file_system.h"

namespace vandrel {

std::uint16_t ExFatSetChecksum(ByteSpan entries, bool restoreInUse) {
  std::uint16_t sum = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Bytes 2 and 3 of the set's first entry hold the checksum itself; only those are skipped,
    // since i counts from the set's start.
    if (i == kExFatFileSetChecksum || i == kExFatFileSetChecksum + 1) continue;
    std::uint8_t b = entries[i];
    // Deletion clears bit 7 of each entry's type byte; setting it back gives the sum as it was
    // written.
    if (restoreInUse && i % kExFatEntrySize == kExFatEntryType) b |= kExFatInUse;
    // A 16-bit rotate right by one, then the byte is added.
    sum = static_cast<std::uint16_t>(((sum & 1) != 0 ? 0x8000 : 0) + (sum >> 1) + b);
  }
  return sum;
}

TExFatEntrySet ParseExFatEntrySet(ByteSpan folder, std::size_t index, bool deleted) {
  TExFatEntrySet set;
  set.Deleted = deleted;
  const std::size_t entries = folder.size() / kExFatEntrySize;
  // An index past the folder, an empty folder included, reports a bad count with Entries left at
  // 1.
  if (index >= entries) {
    set.Fault = TExFatSetFault::BadSecondaryCount;
    return set;
  }
  const ByteSpan file = folder.subspan(index * kExFatEntrySize, kExFatEntrySize);
  const std::uint8_t secondaries = Le8(file, kExFatFileSecondaryCount);
  // Index 10 with 3 secondaries needs entries 10..13, so the folder must hold at least 14 entries.
  if (secondaries < kExFatMinSecondaries || secondaries > kExFatMaxSecondaries || index + 1 + secondaries > entries) {
    set.Fault = TExFatSetFault::BadSecondaryCount;
    return set;
  }
  // For a deleted set every type is expected with bit 7 clear, 0x40 for the stream and 0x41 for
  // names.
  const std::uint8_t inUse = deleted ? 0 : kExFatInUse;
  auto typeAt = [&](std::size_t k) { return Le8(folder, (index + k) * kExFatEntrySize + kExFatEntryType); };
  if (typeAt(1) != ((kExFatEntryStream & ~kExFatInUse) | inUse)) {
    set.Fault = TExFatSetFault::NoStream;
    return set;
  }
  const ByteSpan stream = folder.subspan((index + 1) * kExFatEntrySize, kExFatEntrySize);
  set.NameLength = Le8(stream, kExFatStreamNameLength);
  // Rounded up: a 20-unit name needs 2 name entries, and the stream plus those must fit in the
  // secondary count.
  const std::size_t nameEntries = (set.NameLength + kExFatNameUnitsPerEntry - 1) / kExFatNameUnitsPerEntry;
  if (set.NameLength == 0 || nameEntries + 1 > secondaries) {
    set.Fault = TExFatSetFault::BadNameLength;
    return set;
  }
  for (std::size_t k = 0; k < nameEntries; ++k)
    if (typeAt(2 + k) != ((kExFatEntryName & ~kExFatInUse) | inUse)) {
      set.Fault = TExFatSetFault::NoNameEntry;
      return set;
    }

  // Entries spans every secondary the file entry claims, so entries after the name entries are
  // stepped over by the walk and still summed.
  set.Entries = std::size_t{1} + secondaries;
  set.Attributes = Le16(file, kExFatFileAttributes);
  set.CreateTimestamp = Le32(file, kExFatFileCreateTimestamp);
  set.ModifiedTimestamp = Le32(file, kExFatFileModifiedTimestamp);
  set.AccessedTimestamp = Le32(file, kExFatFileAccessedTimestamp);
  set.Create10ms = Le8(file, kExFatFileCreate10ms);
  set.Modified10ms = Le8(file, kExFatFileModified10ms);
  set.CreateUtcOffset = Le8(file, kExFatFileCreateUtcOffset);
  set.ModifiedUtcOffset = Le8(file, kExFatFileModifiedUtcOffset);
  set.AccessedUtcOffset = Le8(file, kExFatFileAccessedUtcOffset);
  set.StreamFlags = Le8(stream, kExFatStreamFlags);
  set.ValidDataLength = Le64(stream, kExFatStreamValidDataLength);
  set.FirstCluster = Le32(stream, kExFatStreamFirstCluster);
  set.DataLength = Le64(stream, kExFatStreamDataLength);
  for (std::size_t k = 0; k < nameEntries; ++k) {
    const std::size_t at = (index + 2 + k) * kExFatEntrySize + kExFatNameUnits;
    // The last name entry is read only up to NameLength units; the rest of it is ignored.
    for (std::size_t u = 0; u < kExFatNameUnitsPerEntry && set.Name.size() < set.NameLength; ++u)
      set.Name.push_back(Le16(folder, at + 2 * u));
  }
  const ByteSpan whole = folder.subspan(index * kExFatEntrySize, set.Entries * kExFatEntrySize);
  // A bad checksum leaves every field filled, so a caller can still use the set.
  if (ExFatSetChecksum(whole, deleted) != Le16(file, kExFatFileSetChecksum)) set.Fault = TExFatSetFault::BadChecksum;
  return set;
}

std::uint64_t ExFatTimeToFileTime(std::uint32_t timestamp, std::uint8_t tenMs, std::uint8_t utcOffset) {
  // Date and time are FAT's fields, date in the high half.
  const std::uint64_t local =
      FatTimeToFileTime(static_cast<std::uint16_t>(timestamp >> 16), static_cast<std::uint16_t>(timestamp));
  // tenMs counts 10 ms units up to 199, adding at most 1.99 s to the 2-second FAT time.
  if (local == 0 || tenMs > 199) return 0;
  constexpr std::int64_t kTicksPerTenMs = 100'000;
  std::int64_t ticks = static_cast<std::int64_t>(local) + std::int64_t{tenMs} * kTicksPerTenMs;
  // The stored time is local; a valid offset (signed 7 bits, 15-minute
  // steps) turns it into UTC.
  if ((utcOffset & 0x80) != 0) {
    // Bit 6 is the sign of the 7-bit value: 0xFC carries 0x7C = 124, minus 128 gives -4, i.e.
    // UTC-1 hour, so one hour is added.
    const std::int64_t quarters = (utcOffset & 0x40) != 0 ? std::int64_t{utcOffset & 0x7F} - 128 : utcOffset & 0x7F;
    ticks -= quarters * 15 * 60 * 10'000'000;
  }
  // A time that would fall before the FILETIME epoch after the shift yields 0.
  return ticks > 0 ? static_cast<std::uint64_t>(ticks) : 0;
}

std::string ExFatLabelFromEntry(ByteSpan entry) {
  // The count is capped at 11 units, so a damaged count reads no further than the entry's label
  // field.
  const std::size_t count = std::min<std::size_t>(Le8(entry, kExFatLabelCharacterCount), kExFatMaxLabelLength);
  std::vector<std::uint16_t> units;
  for (std::size_t i = 0; i < count; ++i) units.push_back(Le16(entry, kExFatLabelUnits + 2 * i));
  return Utf16ToUtf8(units);
}

std::string ExFatGuidText(ByteSpan entry) {
  // Stored as Windows GUIDs are: the first three groups little-endian.
  const ByteSpan g = Fits(entry, kExFatGuidValue, 16) ? entry.subspan(kExFatGuidValue, 16) : ByteSpan{};
  if (g.empty()) return {};
  return Sprintf("%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", Le32(g, 0), Le16(g, 4), Le16(g, 6), g[8], g[9],
                 g[10], g[11], g[12], g[13], g[14], g[15]);
}

}  // namespace vandrel
