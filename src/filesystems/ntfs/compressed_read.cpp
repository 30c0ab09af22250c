// Reading a compressed attribute: the compression units a read covers,
// their allocated clusters unpacked by LZNT1 side by side.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/error_codes.h"
#include "common/log.h"
#include "common/work_pool.h"
#include "filesystems/ntfs/lznt1.h"
#include "filesystems/ntfs/ntfs.h"

namespace vandrel {

bool TNTFS::ReadCompressed(TNtfsFileHandle& h, std::int64_t position, std::uint8_t* out, std::size_t length) {
  if (length == 0) return true;
  const std::int64_t cs = clusterSize_;
  const std::int64_t unitClusters = std::int64_t{1} << h.Desc.CompressionUnit;
  const std::int64_t unitBytes = unitClusters * cs;
  const TNTFS_Unpack unpack(clusterSize_, static_cast<std::uint32_t>(unitBytes));

  // Unit `unit` into `data` (zeros where it has nothing); false when it
  // cannot be read, with `damaged` when its packed form is no LZNT1.
  const auto readUnit = [&](std::int64_t unit, std::vector<std::uint8_t>& data, bool& damaged) {
    thread_local std::vector<std::uint8_t> packed;
    data.assign(static_cast<std::size_t>(unitBytes), 0);
    packed.clear();
    const std::int64_t first = unit * unitClusters;
    std::int64_t allocated = 0;
    bool unitRead = true;
    for (std::int64_t vcn = first; vcn < first + unitClusters;) {
      const TRunNode* run = FindRun(h.Desc.Runs, vcn);
      if (run == nullptr) {
        const std::int64_t next = NextRunStart(h.Desc.Runs, vcn);
        vcn = next < 0 ? first + unitClusters : std::min(next, first + unitClusters);
        continue;
      }
      const std::int64_t count = std::min(run->Vcn + run->Length, first + unitClusters) - vcn;
      if (run->Lcn >= 0) {
        // Allocated clusters of a unit come first; they hold its packed form.
        const std::size_t at = packed.size();
        packed.resize(at + static_cast<std::size_t>(count * cs));
        if (!ReadVolume((run->Lcn + (vcn - run->Vcn)) * cs, packed.data() + at, static_cast<std::size_t>(count * cs)))
          unitRead = false;
        allocated += count;
      } else if (run->Lcn == kLcnOutside) {
        unitRead = false;
      }
      vcn += count;
    }
    if (allocated == unitClusters) {
      std::memcpy(data.data(), packed.data(), data.size());
    } else if (allocated > 0 && unitRead && !unpack.DecompressUnit(packed, data)) {
      // A damaged chunk fails its whole unit: bytes after it have no known
      // place, and zeros would pass for data.
      damaged = true;
      unitRead = false;
    }
    return unitRead;
  };

  const std::int64_t firstUnit = position / unitBytes;
  const auto count = static_cast<std::size_t>((position + static_cast<std::int64_t>(length) - 1) / unitBytes - firstUnit + 1);
  std::vector<std::vector<std::uint8_t>> units(count);
  std::vector<std::uint8_t> read(count, 0);
  std::vector<std::uint8_t> damaged(count, 0);
  {
    std::lock_guard lock(h.UnitLock);
    if (h.UnitIndex >= firstUnit && h.UnitIndex < firstUnit + static_cast<std::int64_t>(count)) {
      const auto i = static_cast<std::size_t>(h.UnitIndex - firstUnit);
      units[i] = h.Unit;
      read[i] = 2;  // from the last read
    }
  }
  // The units of one request unpack side by side.
  TWorkPool::Shared().Run(count, [&](std::size_t i) {
    if (read[i] == 2) return;
    bool bad = false;
    read[i] = readUnit(firstUnit + static_cast<std::int64_t>(i), units[i], bad) ? 1 : 0;
    damaged[i] = bad ? 1 : 0;
  });

  bool ok = true;
  std::int64_t kept = -1;
  for (std::size_t i = 0; i < count; ++i) {
    const std::int64_t unit = firstUnit + static_cast<std::int64_t>(i);
    const std::int64_t offset = position - unit * unitBytes;
    const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(length), unitBytes - offset));
    std::memcpy(out, units[i].data() + offset, n);
    if (damaged[i] != 0) {
      LogEvent(kSenderNtfs, kErrRead, 0,
               "record " + std::to_string(h.MftNumber) + ": compression unit " + std::to_string(unit) + " damaged", 3);
      std::lock_guard lock(h.UnitLock);
      h.Damage = TDamage::CompressedDataDamaged;
    }
    // A unit that could not be read is not kept: the next read tries again
    // and fails again.
    if (read[i] == 0) ok = false;
    if (read[i] == 1) kept = static_cast<std::int64_t>(i);
    out += n;
    position += static_cast<std::int64_t>(n);
    length -= n;
  }
  if (kept >= 0) {
    std::lock_guard lock(h.UnitLock);
    h.Unit.swap(units[static_cast<std::size_t>(kept)]);
    h.UnitIndex = firstUnit + kept;
  }
  return ok;
}

}  // namespace vandrel
