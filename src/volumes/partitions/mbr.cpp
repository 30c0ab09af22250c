// The MBR and the chain of extended boot records behind it.
#include "volumes/partitions/mbr.h"

#include <algorithm>
#include <array>
#include <set>
#include <vector>

#include "common/endian.h"
#include "common/func.h"
#include "common/log.h"
#include "common/error_codes.h"
#include "platform/errors.h"
#include "storage/bus_manager.h"

namespace vandrel {

namespace {

constexpr std::size_t kMbrEntries = 446;
constexpr std::size_t kMbrEntrySize = 16;

// Whether sector 0 looks like a partition table: every boot indicator is
// 0x00 or 0x80, and consecutive used entries are adjacent, or no pair was
// tested and not all entries are empty.
bool PlausibleMbr(ByteSpan sector) {
  auto start = [&](int i) { return Le32(sector, kMbrEntries + 16 * i + 8); };
  auto size = [&](int i) { return Le32(sector, kMbrEntries + 16 * i + 12); };
  bool tested = false;
  bool allEmpty = true;
  for (int i = 0; i < 4; ++i) {
    const std::uint8_t bootIndicator = Le8(sector, kMbrEntries + 16 * i);
    if (bootIndicator != 0x00 && bootIndicator != 0x80) return false;
    if (start(i) != 0 || size(i) != 0) allEmpty = false;
  }
  for (int i = 0; i < 3; ++i) {
    if (start(i) == 0 || size(i) == 0 || start(i + 1) == 0 || size(i + 1) == 0) break;
    tested = true;
    const std::uint8_t chsSector = Le8(sector, kMbrEntries + 16 * (i + 1) + 2) & 0x3F;
    if (std::int64_t{start(i + 1)} - chsSector + 1 != std::int64_t{start(i)} + size(i)) return false;
  }
  return tested || !allEmpty;
}

bool IsExtendedType(std::uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

// Walks the MBR and every extended chain behind it to their ends. Each
// table sector is read once (a link back to one already read is a loop)
// and must lie on the disk, so the walk ends on any disk; it keeps its
// own stack, so a long chain cannot exhaust the program's.
class MbrWalk {
 public:
  explicit MbrWalk(TStorageWithPartitions& device)
      : device_(device), sector_(static_cast<std::size_t>(std::max(device.SectorSize, 2048))) {}

  // Answers whether the MBR holds any entry.
  bool Walk() {
    std::vector<Table> stack;
    Table mbr;
    if (!ReadTable(0, 0, true, mbr)) return false;
    bool any = false;
    for (const auto& raw : mbr.entries) any = any || Le32(raw, 12) != 0;
    stack.push_back(std::move(mbr));
    while (!stack.empty()) {
      Table& top = stack.back();
      if (top.next == top.entries.size()) {
        stack.pop_back();
        continue;
      }
      auto& raw = top.entries[top.next++];
      const std::uint8_t type = raw[4];
      const std::uint32_t start = Le32(raw, 8);
      const std::uint32_t size = Le32(raw, 12);
      if (size == 0) continue;
      if (IsExtendedType(type)) {
        if (top.isMbr) ++ordinal_;
        // Links in the MBR count from sector 0, links in extended tables
        // from the chain's first table.
        const std::int64_t link = (top.isMbr ? top.table : top.base) + start;
        const std::int64_t base = top.isMbr ? link : top.base;
        Table next;
        if (FollowLink(link, base, next)) stack.push_back(std::move(next));
        continue;
      }
      AddEntry(top.table, raw);
    }
    return any;
  }

 private:
  struct Table {
    std::int64_t table = 0;
    std::int64_t base = 0;
    bool isMbr = false;
    std::array<std::array<std::uint8_t, kMbrEntrySize>, 4> entries{};
    std::size_t next = 0;
  };

  bool FollowLink(std::int64_t link, std::int64_t base, Table& out) {
    if (link <= 0 || !visited_.insert(link).second) {
      LogText(Sprintf("Partition table at sector %lld links back to a table already read: the chain ends there.",
                      static_cast<long long>(link)));
      return false;
    }
    if (device_.SectorCount > 0 && link >= device_.SectorCount) {
      LogText(Sprintf("Partition table at sector %lld lies beyond the end of the disk.", static_cast<long long>(link)));
      return false;
    }
    return ReadTable(link, base, false, out);
  }

  bool ReadTable(std::int64_t table, std::int64_t base, bool isMbr, Table& out) {
    if (!device_.ReadSectors(sector_.data(), 1, table)) {
      LogEvent(kSenderIo, kErrRead, platform::LastOsError(),
               Sprintf("Disk: %d  Sector: %lld  Size: %d bytes", device_.Address[0], static_cast<long long>(table),
                       device_.SectorSize),
               3);
      return false;
    }
    const ByteSpan bytes(sector_);
    const std::uint16_t magic = Le16(bytes, 510);
    if (magic != 0xAA55) {
      LogEvent(kSenderIo, kErrBlockSignature, 0, Sprintf("Magic: %x", magic), 0);
      return false;
    }
    out.table = table;
    out.base = base;
    out.isMbr = isMbr;
    for (std::size_t i = 0; i < 4; ++i)
      std::copy_n(sector_.begin() + static_cast<std::ptrdiff_t>(kMbrEntries + i * kMbrEntrySize), kMbrEntrySize,
                  out.entries[i].begin());
    return true;
  }

  void AddEntry(std::int64_t table, std::array<std::uint8_t, kMbrEntrySize> raw) {
    const std::uint8_t type = raw[4];
    // Entries of a table count from that table's own sector.
    const std::int64_t absolute = table + Le32(raw, 8);
    const auto stored = static_cast<std::uint32_t>(absolute);
    for (int b = 0; b < 4; ++b) raw[8 + static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(stored >> (8 * b));
    ++ordinal_;
    if (type == 0xEE) return;  // GPT protective entry
    TPartitionInformation entry;
    entry.Kind = pkMbr;
    entry.Start = absolute;
    entry.Count = Le32(raw, 12);
    entry.Type = type;
    entry.MbrEntry = raw;
    entry.Ordinal = ordinal_;
    device_.AddPartitionEntry(std::move(entry));
  }

  TStorageWithPartitions& device_;
  std::vector<std::uint8_t> sector_;
  std::set<std::int64_t> visited_;
  std::int32_t ordinal_ = 0;
};

}  // namespace

bool VolumeAtSectorZero(std::uint8_t type, ByteSpan sector0) {
  if (type == 0) return false;
  // Ext leaves sector 0 alone: a table there is newer than a superblock
  // that a whole-disk file system left at byte 1024.
  if (type == 0x83) return Le16(sector0, 510) != 0xAA55 || !PlausibleMbr(sector0);
  return type == 0x07 || type == 0xFA || !PlausibleMbr(sector0);
}

bool ReadMbr(TStorageWithPartitions& disk) { return MbrWalk(disk).Walk(); }

}  // namespace vandrel
