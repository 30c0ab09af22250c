/*
 * Maps the chunks of single- and double-parity arrays onto members. MapParityChunk splits a chunk
 * number into a row of n-1 data chunks and an index within that row, then places parity and data
 * by the layout's rotation. MapRaid6Row places P and Q for a row. Its DataMember then locates a
 * row's data chunk, and QSlot numbers the data members starting after Q.
 */
#include "volumes/raid/parity_layout.h"

namespace vandrel {

std::optional<TParityChunk> MapParityChunk(TRaidLayout layout, std::int32_t members, std::int64_t chunk) {
  if (members < 2 || chunk < 0) return std::nullopt;
  const std::int64_t n = members;
  const std::int64_t dataMembers = n - 1;
  TParityChunk place;
  // Worked example: 4 members and chunk 7 give row 2, index 1 and rotation 2.
  place.Row = chunk / dataMembers;
  const std::int64_t index = chunk % dataMembers;  // the chunk's place among its row's data
  const std::int64_t rotation = place.Row % n;
  std::int64_t parity = 0;
  std::int64_t data = 0;
  switch (layout) {
    case TRaidLayout::ParityFirst:
      parity = 0;
      data = index + 1;
      break;
    case TRaidLayout::ParityLast:
      parity = n - 1;
      data = index;
      break;
    case TRaidLayout::LeftAsymmetric:
    case TRaidLayout::RightAsymmetric:
      // Left asymmetric parity starts on the last member and moves down one per row, while right
      // asymmetric starts at member 0 and moves up. Data keeps member order and skips parity. In
      // the example, left asymmetric gives parity 1 and data 2.
      parity = layout == TRaidLayout::LeftAsymmetric ? n - 1 - rotation : rotation;
      data = index < parity ? index : index + 1;
      break;
    case TRaidLayout::LeftSymmetric:
    case TRaidLayout::RightSymmetric:
      parity = layout == TRaidLayout::LeftSymmetric ? n - 1 - rotation : rotation;
      // Symmetric data starts just after parity and wraps. In the example, left symmetric gives
      // parity 1 and data (1 + 1 + 1) % 4 = 3.
      data = (parity + 1 + index) % n;
      break;
    case TRaidLayout::ByFamily:
    case TRaidLayout::Interleaved:
    // ByFamily, Interleaved and any other value have no single-parity placement here.
    default:
      return std::nullopt;
  }
  place.DataMember = static_cast<std::int32_t>(data);
  place.ParityMember = static_cast<std::int32_t>(parity);
  return place;
}

std::optional<TRaid6Row> MapRaid6Row(TRaidLayout layout, std::int32_t members, std::int64_t row) {
  // Two parity members plus at least two data members need four members.
  if (members < 4 || row < 0) return std::nullopt;
  const std::int64_t n = members;
  TRaid6Row place;
  place.Members = members;
  place.Layout = layout;
  switch (layout) {
    case TRaidLayout::LeftAsymmetric:
    case TRaidLayout::LeftSymmetric:
      place.P = static_cast<std::int32_t>(n - 1 - row % n);
      // Q follows P and wraps. For example, 5 members at row 0 give P 4 and Q 0.
      place.Q = static_cast<std::int32_t>((place.P + 1) % n);
      break;
    case TRaidLayout::RightAsymmetric:
    case TRaidLayout::RightSymmetric:
      place.P = static_cast<std::int32_t>(row % n);
      place.Q = static_cast<std::int32_t>((place.P + 1) % n);
      break;
    case TRaidLayout::ParityFirst:
      place.P = 0;
      place.Q = 1;
      break;
    case TRaidLayout::ParityLast:
      place.P = members - 2;
      place.Q = members - 1;
      break;
    case TRaidLayout::LeftAsymmetric6:
    case TRaidLayout::LeftSymmetric6:
      // The "6" layouts keep Q on the last member and rotate P over the other n-1.
      place.P = static_cast<std::int32_t>(n - 2 - row % (n - 1));
      place.Q = members - 1;
      break;
    case TRaidLayout::RightAsymmetric6:
    case TRaidLayout::RightSymmetric6:
      place.P = static_cast<std::int32_t>(row % (n - 1));
      place.Q = members - 1;
      break;
    case TRaidLayout::ParityFirst6:
      place.P = 0;
      place.Q = members - 1;
      break;
    default: return std::nullopt;
  }
  return place;
}

std::int32_t TRaid6Row::DataMember(std::int32_t index) const {
  const std::int32_t n = Members;
  switch (Layout) {
    case TRaidLayout::LeftAsymmetric:
    case TRaidLayout::RightAsymmetric:
      // Q D D P when P is last, else the data skips over P and Q.
      if (P == n - 1) return index + 1;
      // With 5 members, P 1 and Q 2, index 0 is member 0 and index 1 is member 3. When P is last,
      // Q wraps to 0, so data starts at member 1.
      return index >= P ? index + 2 : index;
    case TRaidLayout::LeftSymmetric:
    // Data begins right after Q, which is always P + 1 here.
    case TRaidLayout::RightSymmetric: return (P + 2 + index) % n;
    case TRaidLayout::ParityFirst: return index + 2;
    case TRaidLayout::ParityLast: return index;
    case TRaidLayout::LeftAsymmetric6:
    case TRaidLayout::RightAsymmetric6: return index >= P ? index + 1 : index;
    case TRaidLayout::LeftSymmetric6:
    // Rotates data over the n-1 members before the fixed Q.
    case TRaidLayout::RightSymmetric6: return (P + 1 + index) % (n - 1);
    case TRaidLayout::ParityFirst6: return index + 1;
    default: return -1;
  }
}

std::int32_t TRaid6Row::QSlot(std::int32_t member) const {
  // Counting starts at the member after Q, wraps, and skips P and Q. With 5 members, P 4 and Q 0,
  // member 1 is slot 0 and member 3 is slot 2.
  const std::int32_t first = Q == Members - 1 ? 0 : Q + 1;
  std::int32_t slot = 0;
  for (std::int32_t step = 0; step < Members; ++step) {
    const std::int32_t m = (first + step) % Members;
    if (m == P || m == Q) continue;
    if (m == member) return slot;
    ++slot;
  }
  // -1 for P, for Q, or for a member number outside the row.
  return -1;
}

}  // namespace vandrel
