// Shared by the RAID fuzz targets: every record that detection produced is
// built into a layout and read at its start, a third in and its end.
#pragma once

#include <cstdint>
#include <vector>

#include "volumes/raid/raid_storage.h"

namespace vandrel::fuzz {

inline void ReadEveryLayout(const TRaidInfoArray& list) {
  std::vector<std::uint8_t> buffer(8 * 512);
  for (const TRaidInfo& info : list) {
    ComputeRaidState(info);
    auto layout = CreateRaidStorage(info);
    if (!layout) continue;
    layout->Open(true, false, false);
    for (std::int64_t at : {std::int64_t{0}, layout->SectorCount / 3, layout->SectorCount - 8})
      if (at >= 0) layout->ReadSectors(buffer.data(), 8, at);
    layout->Close(false);
  }
}

}  // namespace vandrel::fuzz
