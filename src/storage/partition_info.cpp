/*
 * Implements partition entries: the out-of-line special members, a copy of an entry's description
 * without its owned partition object, and the tables that turn a kind into a display name or a
 * short id.
 */
#include "storage/partition_info.h"

#include "storage/hard_drive.h"

namespace vandrel {

TPartitionInformation::TPartitionInformation() = default;
TPartitionInformation::~TPartitionInformation() = default;
TPartitionInformation::TPartitionInformation(TPartitionInformation&&) noexcept = default;
TPartitionInformation& TPartitionInformation::operator=(TPartitionInformation&&) noexcept = default;

// Copies every field except Partition. A unique_ptr cannot be copied, so the copy starts with no
// partition object.
TPartitionInformation TPartitionInformation::CopyDescription() const {
  TPartitionInformation copy;
  copy.Kind = Kind;
  copy.Start = Start;
  copy.Count = Count;
  copy.Type = Type;
  copy.DetectedType = DetectedType;
  copy.Label = Label;
  copy.Name = Name;
  copy.WindowsPath = WindowsPath;
  copy.Ordinal = Ordinal;
  copy.MbrEntry = MbrEntry;
  copy.GptEntry = GptEntry;
  copy.Metadata = Metadata;
  return copy;
}

// Both tables hold 11 texts for kinds 0 to 10. A kind above pkLogicalVolume gives an empty name
// here, and "unknown" in PartitionKindId.
const char* PartitionKindName(std::uint8_t kind) {
  static const char* const kNames[] = {"MBR Partition",  "Without Partition Table", "Floppy disk",
                                       "Virtual Volume", "Recovered Partition",     "Direct Conected Disk",
                                       "GPT Partition",  "Unallocated space",       "Dynamic Disk",
                                       "Linux raid disk", "Logical volume"};
  return kind <= pkLogicalVolume ? kNames[kind] : "";
}

const char* PartitionKindId(std::uint8_t kind) {
  static const char* const kIds[] = {"mbr", "whole", "floppy", "virtual", "recovered",
                                     "direct", "gpt", "free", "dynamic", "linux-raid", "lvm"};
  return kind <= pkLogicalVolume ? kIds[kind] : "unknown";
}

}  // namespace vandrel
