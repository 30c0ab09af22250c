/*
 * Builds and answers a sorted list of file runs, each either zeros or a span of a host file
 * reached through a handle that the map duplicated for itself. Build walks the file's extents and
 * asks the volume for the host range under each data extent, piece by piece. Add merges each new
 * piece into the previous one when it continues it. PieceAt and Cover search the pieces by binary
 * search, and Cover cuts them to a requested range. The destructor closes each duplicate that
 * OwnHandle made.
 */
#include "mount/host_map.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "storage/bus_manager.h"

namespace vandrel {

THostMap::~THostMap() {
  for (const auto& handle : handles_) ::close(handle.second);
}

// Each storage handle is duplicated once and then reused. F_DUPFD_CLOEXEC keeps the copy out of
// programs started by exec. A failed duplicate returns a negative value and records nothing, so
// the next call tries again.
int THostMap::OwnHandle(int fd) {
  for (const auto& handle : handles_)
    if (handle.first == fd) return handle.second;
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own >= 0) handles_.emplace_back(fd, own);
  return own;
}

void THostMap::Add(THostPiece piece) {
  if (!pieces_.empty()) {
    THostPiece& last = pieces_.back();
    // Pieces merge when they are adjacent in the file and share a handle; data pieces must also be
    // adjacent in the host file. Example: {0, 4096, fd 7, host 8192} followed by {4096, 4096, 7,
    // 12288} becomes {0, 8192, 7, 8192}.
    const bool follows = last.FileOffset + last.Length == piece.FileOffset && last.Fd == piece.Fd &&
                         (piece.Fd < 0 || last.HostOffset + last.Length == piece.HostOffset);
    if (follows) {
      last.Length += piece.Length;
      return;
    }
  }
  pieces_.push_back(piece);
}

std::unique_ptr<THostMap> THostMap::Build(const TFileExtents& extents, TStorage& volume, std::int64_t fileSize) {
  auto map = std::make_unique<THostMap>();
  for (const TFileExtent& extent : extents) {
    if (map->pieces_.size() >= kMaxPieces) break;
    // Extents are clipped to the file size: offset 0, length 8192 under a 5000-byte file gives
    // 5000, and an extent wholly past the end gets a length of 0 or less and is skipped.
    const std::int64_t length = std::min(extent.Length, fileSize - extent.Offset);
    if (extent.Offset < 0 || length <= 0) continue;
    if (extent.Kind == TExtentKind::Zeros || extent.Kind == TExtentKind::Hole) {
      map->Add(THostPiece{extent.Offset, length, -1, 0});
      continue;
    }
    if (extent.Kind != TExtentKind::Data || extent.VolumeOffset < 0) continue;
    // HostRange may return less than was asked when the bytes span host files, so the loop
    // continues from `done`. A refusal ends this extent and leaves its remainder without a piece.
    // PieceAt's search needs the pieces in ascending file order, so the extents must come in that
    // order.
    for (std::int64_t done = 0; done < length && map->pieces_.size() < kMaxPieces;) {
      const THostRange range = volume.HostRange(extent.VolumeOffset + done, length - done);
      if (range.Fd < 0 || range.Length <= 0 || range.Length > length - done) break;
      const int own = map->OwnHandle(range.Fd);
      if (own < 0) break;
      map->Add(THostPiece{extent.Offset + done, range.Length, own, range.Offset});
      done += range.Length;
    }
  }
  const bool anyData = std::any_of(map->pieces_.begin(), map->pieces_.end(), [](const THostPiece& p) { return p.Fd >= 0; });
  // A map of zeros alone offers nothing over the reader.
  if (!anyData) return nullptr;
  return map;
}

const THostPiece* THostMap::PieceAt(std::int64_t offset) const {
  // The last piece that begins at or before offset.
  auto at = std::upper_bound(pieces_.begin(), pieces_.end(), offset,
                             [](std::int64_t value, const THostPiece& p) { return value < p.FileOffset; });
  // Example: pieces at 0 (length 4096) and at 8192; offset 5000 steps back to the first piece,
  // lies past its end, and so gets nullptr.
  if (at == pieces_.begin()) return nullptr;
  --at;
  return offset < at->FileOffset + at->Length ? &*at : nullptr;
}

bool THostMap::Cover(std::int64_t offset, std::int64_t length, std::vector<THostPiece>& out) const {
  out.clear();
  if (offset < 0 || length <= 0) return false;
  const THostPiece* first = PieceAt(offset);
  if (first == nullptr) return false;
  auto at = pieces_.begin() + (first - pieces_.data());
  std::int64_t position = offset;
  const std::int64_t end = offset + length;
  for (; at != pieces_.end() && position < end; ++at) {
    // A gap between pieces fails the whole range; `out` may then hold the pieces cut so far.
    if (at->FileOffset > position || at->FileOffset + at->Length <= position) return false;
    const std::int64_t skip = position - at->FileOffset;
    const std::int64_t take = std::min(at->Length - skip, end - position);
    // Example: piece {0, 8192, fd, host 4096} with Cover(1000, 2000) gives {1000, 2000, fd, 5096}.
    out.push_back(THostPiece{position, take, at->Fd, at->Fd < 0 ? 0 : at->HostOffset + skip});
    position += take;
  }
  // False when the pieces ran out before the end of the range.
  return position == end;
}

}  // namespace vandrel
