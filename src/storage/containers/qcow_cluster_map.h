// What a QCOW2 image's own cluster tables say about each guest cluster,
// read beside libqcow for what that library gets wrong: it reads a
// version 3 "all zeros" cluster as bytes of the file (its header, or the
// stale cluster the entry still points at), and it follows table entries
// that point outside the file. The map tells which clusters read as zeros
// and which entries are damaged; libqcow still reads all the data.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/files.h"

namespace vandrel {

class TQcowClusterMap {
 public:
  // Reads the header and the L1 table; false with `failure` set when they
  // are damaged or use a feature this map does not know.
  bool Open(const std::string& path, std::string& failure);
  // The backing image's map, for clusters this one leaves unallocated.
  void SetParent(const TQcowClusterMap* parent) { parent_ = parent; }

  // Puts zeros where the layer that holds a cluster marks it all-zero, in
  // `buffer` read by libqcow at `offset`; false with `reason` set when a
  // table entry on the way is damaged (the read must fail).
  bool Apply(std::uint64_t offset, std::uint8_t* buffer, std::size_t length, std::string& reason) const;

 private:
  enum class TEntry : std::uint8_t { Unallocated, Zero, Data, Damaged };
  TEntry Lookup(std::uint64_t cluster) const;
  // The L2 table at `offset` into the one-table cache; false when unreadable.
  bool LoadL2(std::uint64_t offset) const;

  platform::BlockFile file_;
  std::uint64_t fileSize_ = 0;
  std::uint32_t version_ = 0;
  std::uint32_t clusterBits_ = 16;
  std::vector<std::uint64_t> l1_;
  const TQcowClusterMap* parent_ = nullptr;

  // Guards the cached L2 table: reads of the image may run on several threads.
  mutable std::mutex mutex_;
  mutable std::uint64_t cachedOffset_ = 0;
  mutable std::vector<std::uint8_t> cached_;
};

}  // namespace vandrel
