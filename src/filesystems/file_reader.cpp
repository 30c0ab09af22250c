/*
 * Shared helpers for file readers. AddExtent builds an extent list by merging adjacent ranges, and
 * StoredBytes sums their volume bytes. Extents by default gives one Encoded range, and ReadFully
 * repeats ReadAt until a request is filled, the file ends or a read fails.
 */
#include "filesystems/file_reader.h"

namespace vandrel {

void AddExtent(TFileExtents& extents, TFileExtent extent) {
  // Empty and negative ranges add nothing.
  if (extent.Length <= 0) return;
  if (!extents.empty()) {
    TFileExtent& last = extents.back();
    const bool follows = last.Offset + last.Length == extent.Offset && last.Kind == extent.Kind;
    // A Data range joins only if it also continues on the volume; other kinds need only touch in
    // the file.
    const bool onVolume = extent.Kind != TExtentKind::Data || last.VolumeOffset + last.Length == extent.VolumeOffset;
    if (follows && onVolume) {
      last.Length += extent.Length;
      last.Stored += extent.Stored;
      return;
    }
  }
  extents.push_back(extent);
}

std::int64_t StoredBytes(const TFileExtents& extents) {
  std::int64_t total = 0;
  for (const TFileExtent& e : extents) total += e.Stored;
  return total;
}

TFileExtents FileReader::Extents() {
  TFileExtents extents;
  AddExtent(extents, TFileExtent{0, Size(), TExtentKind::Encoded, -1, Size()});
  return extents;
}

TReadResult ReadFully(FileReader& file, std::int64_t offset, std::uint8_t* out, std::size_t length) {
  std::size_t done = 0;
  while (done < length) {
    TReadResult r = file.ReadAt(offset + static_cast<std::int64_t>(done), std::span(out + done, length - done));
    if (!r.Ok()) {
      // On failure, Bytes counts the bytes gathered before it.
      r.Bytes = static_cast<std::int64_t>(done);
      return r;
    }
    // A zero-byte answer is the end of the file, so the loop cannot spin.
    if (r.Bytes <= 0) break;
    done += static_cast<std::size_t>(r.Bytes);
  }
  return TReadResult::Done(static_cast<std::int64_t>(done));
}

}  // namespace vandrel
