// Reads one file (or one of its named streams) from start to end for a
// copy: ranges that read as zeros are passed over without reading them,
// ranges that cannot be read are counted, listed with the volume sectors
// they lie in, and handed on as zeros.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "filesystems/file_system.h"

namespace vandrel {

// Sectors of the file's volume, in its own sector size.
struct TSectorRange {
  std::int64_t First = 0;
  std::int64_t Count = 0;
};

// A byte range of a file that could not be read, and the volume sectors it
// lies in: none when the range is stored nowhere a sector can name (beyond
// the file's map, compressed, a run outside the volume).
struct TUnreadRange {
  std::uint64_t Offset = 0;
  std::uint64_t Length = 0;
  std::vector<TSectorRange> Sectors;
};

// Where the file's bytes go, in order.
class TDataSink {
 public:
  virtual ~TDataSink() = default;
  // The next `size` bytes. False stops the read (the sink keeps its reason).
  virtual bool Write(const std::uint8_t* data, std::size_t size) = 0;
  // The next `length` bytes read as zeros (a hole, an unwritten range, an
  // unreadable one); the default hands zeros to Write.
  virtual bool Skip(std::uint64_t length);
  // Whether the sink takes bytes of host files (an image) straight from the
  // kernel through Transfer.
  virtual bool TakesHostRanges() const { return false; }
  // Moves the next `length` bytes from `offset` of the host file `fd`;
  // answers how many it moved (0: none, the bytes are then read as usual).
  virtual std::uint64_t Transfer(int /*fd*/, std::int64_t /*offset*/, std::uint64_t /*length*/) { return 0; }
  // `bytes` more of the file are through.
  virtual void Advanced(std::uint64_t /*bytes*/) {}
  // Asked between blocks; true ends the read where it is.
  virtual bool Stop() { return false; }
};

struct TEntryData {
  bool Opened = false;     // false: the file could not be opened; nothing was read
  bool Stopped = false;    // the sink asked to stop, or refused bytes
  std::uint64_t Bytes = 0;  // bytes handed on, zeros and holes included
  std::uint64_t UnreadBytes = 0;
  std::vector<TUnreadRange> Unread;  // adjacent ranges joined; bounded
  std::int32_t SectorSize = 0;       // of the volume the sectors count in
  // "NAME: damaged (...)" and/or "N unreadable byte(s) written as zeros";
  // empty when every byte was read.
  std::string Problem;
};

// Streams the entry's data, or its named stream `streamName`, to `sink`.
TEntryData ReadEntryData(const TFileEntry& entry, const std::string& streamName, TDataSink& sink);

}  // namespace vandrel
