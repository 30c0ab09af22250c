// Where an open file's bytes lie in host files, so that the kernel can move
// them to the reader without passing through ours (splice).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "filesystems/file_reader.h"

namespace vandrel {

class TStorage;

// A run of the file: bytes of one host file, or zeros.
struct THostPiece {
  std::int64_t FileOffset = 0;
  std::int64_t Length = 0;
  int Fd = -1;  // the map's own handle; -1 for zeros
  std::int64_t HostOffset = 0;
};

// Built once per open file from the file's extents and its volume's host
// ranges. It holds its own duplicates of the host handles, so a piece stays
// valid however the storages open and close their files meanwhile. Ranges
// that only the reader gives (compressed, damaged, rebuilt, in a container)
// have no piece: reads that touch them go through the reader.
class THostMap {
 public:
  // The pieces a map holds at most; a file more scattered than that is
  // mapped as far as they reach (a RAID 0 of small chunks under a large file).
  static constexpr std::size_t kMaxPieces = 1u << 16;

  THostMap() = default;
  ~THostMap();
  THostMap(const THostMap&) = delete;
  THostMap& operator=(const THostMap&) = delete;

  // Nothing when no byte of the file lies as it is in a host file.
  static std::unique_ptr<THostMap> Build(const TFileExtents& extents, TStorage& volume, std::int64_t fileSize);

  // The pieces that make up [offset, offset + length), cut to that range;
  // false when some byte of it has none.
  bool Cover(std::int64_t offset, std::int64_t length, std::vector<THostPiece>& out) const;
  // The piece holding byte `offset`; nullptr when it has none.
  const THostPiece* PieceAt(std::int64_t offset) const;
  const std::vector<THostPiece>& Pieces() const { return pieces_; }

 private:
  // The map's duplicate of a storage's handle, made on first use.
  int OwnHandle(int fd);
  void Add(THostPiece piece);

  std::vector<THostPiece> pieces_;
  std::vector<std::pair<int, int>> handles_;  // (storage's handle, ours)
};

}  // namespace vandrel
