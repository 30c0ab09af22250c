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

  // Unit `unit` into `data` (unitBytes; zeros where it has nothing); false
  // when it cannot be read, with `damaged` when its packed form is no LZNT1.
  const auto readUnit = [&](std::int64_t unit, std::uint8_t* data, bool& damaged) {
    thread_local std::vector<std::uint8_t> packed;
    const MutableByteSpan target(data, static_cast<std::size_t>(unitBytes));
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
      std::memcpy(target.data(), packed.data(), target.size());
    } else if (allocated == 0 || !unitRead) {
      std::fill(target.begin(), target.end(), std::uint8_t{0});
    } else if (!unpack.DecompressUnit(packed, target)) {
      // A damaged chunk fails its whole unit: bytes after it have no known
      // place, and zeros would pass for data.
      damaged = true;
      unitRead = false;
    }
    return unitRead;
  };

  const std::int64_t firstUnit = position / unitBytes;
  const auto count = static_cast<std::size_t>((position + static_cast<std::int64_t>(length) - 1) / unitBytes - firstUnit + 1);
  const std::int64_t end = position + static_cast<std::int64_t>(length);
  // Units the request covers whole unpack straight into `out`; the first
  // and last may need a buffer of their own.
  const auto whole = [&](std::size_t i) {
    const std::int64_t start = (firstUnit + static_cast<std::int64_t>(i)) * unitBytes;
    return start >= position && start + unitBytes <= end;
  };
  const auto target = [&](std::size_t i, std::vector<std::uint8_t>& own) {
    if (whole(i)) return out + ((firstUnit + static_cast<std::int64_t>(i)) * unitBytes - position);
    own.resize(static_cast<std::size_t>(unitBytes));
    return own.data();
  };
  std::vector<std::vector<std::uint8_t>> own(count);
  std::vector<std::uint8_t> read(count, 0);
  std::vector<std::uint8_t> damaged(count, 0);
  {
    std::lock_guard lock(h.UnitLock);
    if (h.UnitIndex >= firstUnit && h.UnitIndex < firstUnit + static_cast<std::int64_t>(count)) {
      const auto i = static_cast<std::size_t>(h.UnitIndex - firstUnit);
      std::memcpy(target(i, own[i]), h.Unit.data(), static_cast<std::size_t>(unitBytes));
      read[i] = 2;  // from the last read
    }
  }
  // The units of one request unpack side by side.
  TWorkPool::Shared().Run(count, [&](std::size_t i) {
    if (read[i] == 2) return;
    bool bad = false;
    read[i] = readUnit(firstUnit + static_cast<std::int64_t>(i), target(i, own[i]), bad) ? 1 : 0;
    damaged[i] = bad ? 1 : 0;
  });

  bool ok = true;
  std::int64_t kept = -1;
  for (std::size_t i = 0; i < count; ++i) {
    const std::int64_t unit = firstUnit + static_cast<std::int64_t>(i);
    if (!whole(i)) {
      const std::int64_t from = std::max(position, unit * unitBytes);
      const std::int64_t to = std::min(end, (unit + 1) * unitBytes);
      std::memcpy(out + (from - position), own[i].data() + (from - unit * unitBytes), static_cast<std::size_t>(to - from));
    }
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
  }
  // The last unit read stays for the next request, which often begins in it.
  if (kept >= 0) {
    const auto i = static_cast<std::size_t>(kept);
    const std::uint8_t* bytes =
        whole(i) ? out + ((firstUnit + kept) * unitBytes - position) : own[i].data();
    std::lock_guard lock(h.UnitLock);
    h.Unit.assign(bytes, bytes + unitBytes);
    h.UnitIndex = firstUnit + kept;
  }
  return ok;
}

}  // namespace vandrel
