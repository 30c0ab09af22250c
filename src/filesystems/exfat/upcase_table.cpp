/*
 * Loads and applies the exFAT up-case table. Load checks the stored bytes against their checksum
 * and then expands them into a unit-by-unit map. Equal converts both names to UTF-16 and compares
 * them unit by unit through Fold.
 */
#include "filesystems/exfat/upcase_table.h"

#include "common/log.h"
#include "common/text.h"

namespace vandrel {

std::uint32_t ExFatTableChecksum(ByteSpan bytes) {
  std::uint32_t sum = 0;
  // Rotates the sum right by one bit, then adds the byte.
  for (const std::uint8_t b : bytes) sum = ((sum & 1) != 0 ? 0x80000000u : 0u) + (sum >> 1) + b;
  return sum;
}

bool TExFatUpcase::Load(ByteSpan stored, std::uint32_t expectedChecksum) {
  map_.clear();
  if (ExFatTableChecksum(stored) != expectedChecksum) {
    LogText("exFAT: up-case table checksum mismatch; names fold by ASCII only");
    return false;
  }
  std::vector<std::uint16_t> map;
  map.reserve(0x10000);
  for (std::size_t at = 0; at + 2 <= stored.size() && map.size() < 0x10000; at += 2) {
    const std::uint16_t unit = Le16(stored, at);
    // 0xFFFF followed by n adds n identity entries; a final 0xFFFF with no count after it is kept
    // as an ordinary unit.
    if (unit == 0xFFFF && at + 4 <= stored.size()) {
      // A run of units that map to themselves.
      const std::uint32_t count = Le16(stored, at + 2);
      for (std::uint32_t i = 0; i < count && map.size() < 0x10000; ++i) map.push_back(static_cast<std::uint16_t>(map.size()));
      at += 2;
      continue;
    }
    map.push_back(unit);
  }
  map_ = std::move(map);
  return true;
}

std::uint16_t TExFatUpcase::Fold(std::uint16_t unit) const {
  // Units past the loaded map fold to themselves; only when there is no map at all do a to z fold
  // to A to Z.
  if (unit < map_.size()) return map_[unit];
  if (map_.empty() && unit >= 'a' && unit <= 'z') return static_cast<std::uint16_t>(unit - 'a' + 'A');
  return unit;
}

bool TExFatUpcase::Equal(std::string_view a, std::string_view b) const {
  const std::u16string ua = Utf8ToUtf16(a);
  const std::u16string ub = Utf8ToUtf16(b);
  if (ua.size() != ub.size()) return false;
  for (std::size_t i = 0; i < ua.size(); ++i)
    if (Fold(static_cast<std::uint16_t>(ua[i])) != Fold(static_cast<std::uint16_t>(ub[i]))) return false;
  return true;
}

}  // namespace vandrel
