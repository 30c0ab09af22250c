// exFAT directory entries: 32-byte entries whose first byte is the type
// (in-use bit 0x80 clear once deleted). A file is an entry set: the file
// entry, its stream extension (sizes, first cluster, NoFatChain) and file
// name entries of 15 UTF-16 units each, under one set checksum. The root
// also holds the bitmap, up-case table, label and GUID entries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/endian.h"

namespace vandrel {

inline constexpr std::size_t kExFatEntrySize = 32;
inline constexpr std::uint8_t kExFatInUse = 0x80;
inline constexpr std::uint8_t kExFatEntryEnd = 0x00;
inline constexpr std::uint8_t kExFatEntryBitmap = 0x81;
inline constexpr std::uint8_t kExFatEntryUpcase = 0x82;
inline constexpr std::uint8_t kExFatEntryLabel = 0x83;
inline constexpr std::uint8_t kExFatEntryFile = 0x85;
inline constexpr std::uint8_t kExFatEntryGuid = 0xA0;
inline constexpr std::uint8_t kExFatEntryStream = 0xC0;
inline constexpr std::uint8_t kExFatEntryName = 0xC1;

// Fields shared by every entry.
inline constexpr std::size_t kExFatEntryType = 0;
// File entry.
inline constexpr std::size_t kExFatFileSecondaryCount = 1;
inline constexpr std::size_t kExFatFileSetChecksum = 2;
inline constexpr std::size_t kExFatFileAttributes = 4;
inline constexpr std::size_t kExFatFileCreateTimestamp = 8;
inline constexpr std::size_t kExFatFileModifiedTimestamp = 12;
inline constexpr std::size_t kExFatFileAccessedTimestamp = 16;
inline constexpr std::size_t kExFatFileCreate10ms = 20;
inline constexpr std::size_t kExFatFileModified10ms = 21;
inline constexpr std::size_t kExFatFileCreateUtcOffset = 22;
inline constexpr std::size_t kExFatFileModifiedUtcOffset = 23;
inline constexpr std::size_t kExFatFileAccessedUtcOffset = 24;
// Stream extension entry.
inline constexpr std::size_t kExFatStreamFlags = 1;
inline constexpr std::size_t kExFatStreamNameLength = 3;
inline constexpr std::size_t kExFatStreamNameHash = 4;
inline constexpr std::size_t kExFatStreamValidDataLength = 8;
inline constexpr std::size_t kExFatStreamFirstCluster = 20;
inline constexpr std::size_t kExFatStreamDataLength = 24;
inline constexpr std::uint8_t kExFatFlagAllocationPossible = 0x01;
inline constexpr std::uint8_t kExFatFlagNoFatChain = 0x02;
// File name entry.
inline constexpr std::size_t kExFatNameUnits = 2;
inline constexpr std::size_t kExFatNameUnitsPerEntry = 15;
inline constexpr std::size_t kExFatMaxNameLength = 255;
// A file entry's secondaries: a stream and up to 17 name entries (more,
// the vendor entries, may follow in principle; the format caps it at 18).
inline constexpr std::uint8_t kExFatMinSecondaries = 2;
inline constexpr std::uint8_t kExFatMaxSecondaries = 18;
// Bitmap and up-case entries: where their data lies.
inline constexpr std::size_t kExFatBitmapFlags = 1;
inline constexpr std::size_t kExFatUpcaseChecksum = 4;
inline constexpr std::size_t kExFatDataFirstCluster = 20;
inline constexpr std::size_t kExFatDataLength = 24;
// Volume label and GUID entries.
inline constexpr std::size_t kExFatLabelCharacterCount = 1;
inline constexpr std::size_t kExFatLabelUnits = 2;
inline constexpr std::size_t kExFatMaxLabelLength = 11;
inline constexpr std::size_t kExFatGuidSetChecksum = 2;
inline constexpr std::size_t kExFatGuidValue = 6;
// Attribute bits a file entry stores (the Windows ones).
inline constexpr std::uint16_t kExFatAttributeMask = 0x0037;

// What is wrong with an entry set, the first fault found.
enum class TExFatSetFault : std::uint8_t {
  None,
  BadSecondaryCount,  // fewer than a stream and a name, more than allowed, or past the folder's end
  NoStream,           // the first secondary is no stream extension
  BadNameLength,      // zero, or more units than the name entries hold
  NoNameEntry,        // a name entry is missing where the length needs one
  BadChecksum,        // the set checksum does not match (the set is still read)
};

struct TExFatEntrySet {
  bool Deleted = false;         // the in-use bits were clear
  TExFatSetFault Fault = TExFatSetFault::None;
  std::size_t Entries = 1;      // entries the set spans, the file entry included
  std::uint16_t Attributes = 0;
  std::uint32_t CreateTimestamp = 0, ModifiedTimestamp = 0, AccessedTimestamp = 0;
  std::uint8_t Create10ms = 0, Modified10ms = 0;
  std::uint8_t CreateUtcOffset = 0, ModifiedUtcOffset = 0, AccessedUtcOffset = 0;
  std::uint8_t StreamFlags = 0;
  std::uint8_t NameLength = 0;
  std::uint64_t ValidDataLength = 0;
  std::uint64_t DataLength = 0;
  std::uint32_t FirstCluster = 0;
  std::vector<std::uint16_t> Name;

  bool NoFatChain() const { return (StreamFlags & kExFatFlagNoFatChain) != 0; }
  bool IsDirectory() const { return (Attributes & 0x10) != 0; }
};

// The entry set whose file entry is entry `index` of the folder's bytes
// (a live one, or a deleted one when `deleted`). Counts, name length and
// the stream are checked before use; a set that cannot be read as one
// says so in Fault and has Entries = 1, so the walk goes on past it.
TExFatEntrySet ParseExFatEntrySet(ByteSpan folder, std::size_t index, bool deleted);
// The set checksum over `count` entries from `first` (its own field left
// out); deleted sets are summed with their in-use bits set again.
std::uint16_t ExFatSetChecksum(ByteSpan entries, bool restoreInUse);

// An exFAT timestamp (local date and time, 2 s), its 10 ms increment and
// UTC offset (bit 7: valid; 15-minute steps) as FILETIME; 0 when invalid.
std::uint64_t ExFatTimeToFileTime(std::uint32_t timestamp, std::uint8_t tenMs, std::uint8_t utcOffset);

// The label of a volume label entry (UTF-8), empty when there is none.
std::string ExFatLabelFromEntry(ByteSpan entry);
// A GUID entry's value as text, "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx".
std::string ExFatGuidText(ByteSpan entry);

}  // namespace vandrel
