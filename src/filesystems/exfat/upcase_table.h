// The exFAT up-case table: how the volume folds a name's UTF-16 units to
// compare them. Stored compressed (0xFFFF, n: the next n units map to
// themselves) with a checksum in its directory entry.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/endian.h"

namespace vandrel {

class TExFatUpcase {
 public:
  // Without a table only ASCII letters fold, as the format's minimal table.
  TExFatUpcase() = default;

  // Builds the mapping from the table's stored bytes; false when the
  // checksum fails or the table is malformed (the mapping stays minimal).
  bool Load(ByteSpan stored, std::uint32_t expectedChecksum);

  std::uint16_t Fold(std::uint16_t unit) const;
  // Whether two UTF-8 names are the same name on this volume.
  bool Equal(std::string_view a, std::string_view b) const;

 private:
  std::vector<std::uint16_t> map_;  // index: unit; missing tail maps to itself
};

// The table's checksum, the boot region's rotation over its bytes.
std::uint32_t ExFatTableChecksum(ByteSpan bytes);

}  // namespace vandrel
