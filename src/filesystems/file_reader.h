// An open file of a reader: positional reads with one result type, and the
// map of where the file's bytes lie.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "filesystems/damage.h"

namespace vandrel {

// What one read gave: the bytes delivered, or why none could be. A read
// that meets damage after some good bytes answers those bytes; the next
// read, at the damaged offset, answers the damage.
struct TReadResult {
  std::int64_t Bytes = 0;          // delivered when Ok(); 0 at the end of the file
  TDamage Damage = TDamage::None;  // the data at the offset is damaged
  int OsError = 0;                 // errno of a failure that is no damage

  bool Ok() const { return Damage == TDamage::None && OsError == 0; }
  static TReadResult Done(std::int64_t bytes) { return TReadResult{bytes, TDamage::None, 0}; }
  static TReadResult Damaged(TDamage why) { return TReadResult{0, why, 0}; }
  static TReadResult Failed(int osError) { return TReadResult{0, TDamage::None, osError}; }
};

// How a range of a file is stored.
enum class TExtentKind : std::uint8_t {
  Data,       // the bytes lie as they are at VolumeOffset
  Encoded,    // stored, but only ReadAt gives them (compressed, encrypted, resident, inline)
  Zeros,      // allocated, reads as zeros (unwritten extent, past the initialized size)
  Hole,       // sparse: nothing stored, reads as zeros
  Damaged,    // ReadAt fails here
};

// One range of a file, in file byte offsets.
struct TFileExtent {
  std::int64_t Offset = 0;
  std::int64_t Length = 0;
  TExtentKind Kind = TExtentKind::Encoded;
  // Data: byte offset in the reader's volume where the range begins.
  std::int64_t VolumeOffset = -1;
  // Bytes the range takes on the volume (less than Length for packed data).
  std::int64_t Stored = 0;
};

// The ranges of a file in ascending order, covering [0, size) without gaps.
using TFileExtents = std::vector<TFileExtent>;

// Appends a range to `extents`, joining it to the last one where both are
// of one kind and (for Data) continue on the volume.
void AddExtent(TFileExtents& extents, TFileExtent extent);
// Bytes of the volume the file takes (for st_blocks).
std::int64_t StoredBytes(const TFileExtents& extents);

// One open file or stream, owned by whoever opened it. The reader that
// opened it must outlive it. ReadAt may be called from several threads at
// once; it keeps no position.
class FileReader {
 public:
  FileReader() = default;
  virtual ~FileReader() = default;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  virtual std::int64_t Size() const = 0;
  // Up to buffer.size() bytes at `offset`.
  virtual TReadResult ReadAt(std::int64_t offset, std::span<std::uint8_t> buffer) = 0;
  // Where the bytes lie; the default says only ReadAt gives them.
  virtual TFileExtents Extents();
  // Damage known of the file as a whole (its size beyond its map, a torn
  // record), or the first a read met.
  virtual TDamage Damage() const { return TDamage::None; }
  // Size of the reads that suit the file (a cluster, a compression unit).
  virtual std::int32_t TransferSize() const { return 65536; }
};

// Reads until `length` bytes at `offset` are in `out` or the file ends;
// the first failure ends it. Bytes counts what was delivered either way.
TReadResult ReadFully(FileReader& file, std::int64_t offset, std::uint8_t* out, std::size_t length);

}  // namespace vandrel
