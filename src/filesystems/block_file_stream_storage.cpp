/*
 * Exposes a file, or one of its streams, opened through a file-system reader as storage that can
 * be read at any offset. Each constructor first lets Prepare copy the entry and choose the block
 * and sector sizes, then opens the file or stream, then lets AfterOpen record its size; reads
 * return nothing until that has succeeded. DoReadAt serves reads block by block and keeps the last
 * block it read into a buffer of its own in a one-entry cache guarded by cacheLock_. Runs of whole
 * aligned blocks go straight to the caller's buffer through ReadBlocks.
 */
#include "filesystems/block_file_stream_storage.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>

#include "common/log.h"
#include "common/error_codes.h"
#include "storage/bus_manager.h"

namespace vandrel {
namespace {

constexpr std::int32_t kDefaultBlockSize = 65536;
// A reader that answers an absurd block size still gets bounded buffers.
constexpr std::int32_t kMaxBlockSize = 16 * 1024 * 1024;
// Largest piece handed to one 32-bit read call.
constexpr std::int64_t kMaxChunk = 1 << 30;

}  // namespace

// --------------------------------------------------- TBlockFileStreamStorage

TBlockFileStreamStorage::TBlockFileStreamStorage(const TFileEntry& entry) {
  Prepare(entry);
  if (FileSystem* reader = Reader()) file_ = reader->OpenFile(entry_);
  AfterOpen();
}

TBlockFileStreamStorage::TBlockFileStreamStorage(const TFileEntry& entry, std::uint32_t kind, std::string_view name,
                                                 int flags, bool flagged, bool sectorRounded) {
  TFileEntry copy = entry;
  // The flag goes on a copy, so the caller's entry is left as it was.
  if (flagged || sectorRounded) copy.Attributes |= kAttrOpenRaw;
  Prepare(copy);
  if (FileSystem* reader = Reader()) file_ = reader->OpenStream(entry_, TStreamId{kind, flags, name});
  AfterOpen();
  if (opened_ && sectorRounded) {
    sectorRounding_ = true;
    const std::int64_t s = sectorSize_;
    // The size rounds up to whole sectors, 1000 with 512-byte sectors becoming 1024; the bound
    // keeps the addition from overflowing.
    if (size_ > 0 && size_ <= std::numeric_limits<std::int64_t>::max() - s) size_ = (size_ + s - 1) / s * s;
  }
}

TBlockFileStreamStorage::~TBlockFileStreamStorage() = default;

FileSystem* TBlockFileStreamStorage::Reader() const {
  // The entry's own file system wins; otherwise the reader of its storage is used; otherwise there
  // is none and nothing opens.
  return entry_.Fs != nullptr ? entry_.Fs : (entry_.Storage != nullptr ? entry_.Storage->GetReader() : nullptr);
}

void TBlockFileStreamStorage::Prepare(const TFileEntry& entry) {
  entry_ = entry;
  if (FileSystem* reader = Reader()) {
    const std::int32_t block = reader->GetBlockSize();
    // A reader block of 4096 is used as is and 64 MiB is cut to 16 MiB; zero or less falls back to
    // 65536 below.
    if (block > 0) blockSize_ = std::min(block, kMaxBlockSize);
    if (reader->SectorSize() > 0) sectorSize_ = reader->SectorSize();
  }
  if (blockSize_ <= 0) blockSize_ = kDefaultBlockSize;
}

void TBlockFileStreamStorage::AfterOpen() {
  if (!file_) return;
  // A negative size counts as empty.
  size_ = std::max<std::int64_t>(0, file_->Size());
  opened_ = true;
}

std::int64_t TBlockFileStreamStorage::ReadBlocks(std::int64_t blockStart, std::uint8_t* out, std::int64_t length) {
  // The file ends inside the last block: its bytes are all there is to get.
  const std::int64_t needed = std::min(length, size_ - blockStart);
  std::int64_t got = 0;
  while (got < needed) {
    // Asks for the rest of the buffer, not only the needed bytes, in pieces of at most 1 GiB; a
    // failed or empty read ends the loop.
    const std::int64_t ask = std::min(length - got, kMaxChunk);
    const TReadResult r = file_->ReadAt(blockStart + got, std::span(out + got, static_cast<std::size_t>(ask)));
    std::int64_t n = r.Ok() ? r.Bytes : 0;
    if (n < 1) break;
    n = std::min<std::int64_t>(n, ask);
    if (sectorRounding_) {
      // The rest of the sector is counted as read, but the reader did not
      // write it: zeros, not what the buffer held before.
      const std::int64_t rounded = std::min<std::int64_t>((n + sectorSize_ - 1) / sectorSize_ * sectorSize_, length - got);
      std::memset(out + got + n, 0, static_cast<std::size_t>(std::max<std::int64_t>(rounded - n, 0)));
      n = std::max(n, rounded);
    }
    got += n;
  }
  // Whatever was not read is zeroed, so the caller never sees stale bytes; the return value lets
  // it compare against what the file holds.
  if (got < length) std::memset(out + got, 0, static_cast<std::size_t>(length - got));
  return got;
}

TBlockFileStreamStorage::Block TBlockFileStreamStorage::CachedBlock(std::int64_t blockStart) const {
  std::lock_guard lock(cacheLock_);
  // The pointer is copied under the lock; the caller then reads the bytes without the lock while
  // its copy keeps them alive.
  return cachedStart_ == blockStart ? cached_ : Block();
}

void TBlockFileStreamStorage::KeepBlock(std::int64_t blockStart, Block block) {
  std::lock_guard lock(cacheLock_);
  cached_ = std::move(block);
  cachedStart_ = blockStart;
}

std::int64_t TBlockFileStreamStorage::DoReadAt(std::int64_t offset, void* buffer, std::int64_t count, bool& failed) {
  // Counts are clamped to the file's end; an offset at or past it, or a storage that never opened,
  // reads nothing.
  const std::int64_t n = std::max<std::int64_t>(0, std::min(count, size_ - offset));
  if (n == 0 || !opened_) return 0;
  auto* out = static_cast<std::uint8_t*>(buffer);
  const std::int64_t b = blockSize_;
  std::int64_t delivered = 0;
  try {
    while (delivered < n) {
      const std::int64_t at = offset + delivered;
      const std::int64_t within = at % b;
      // Example with b = 65536: offset 70000 lies 4464 bytes into the block at 65536.
      const std::int64_t blockStart = at - within;
      const std::int64_t want = n - delivered;
      Block block = CachedBlock(blockStart);
      if (!block && within == 0 && want >= b) {
        // Whole blocks land in the caller's buffer without a detour.
        const std::int64_t whole = std::min(want / b * b, kMaxChunk / b * b);
        const std::int64_t expected = std::min(whole, size_ - blockStart);
        // A short read still counts the whole run as delivered, its tail zeroed; only failed
        // reports it.
        if (ReadBlocks(blockStart, out + delivered, whole) < expected) failed = true;
        delivered += whole;
        continue;
      }
      if (!block) {
        // Read into a block of this call's own: another thread may be
        // copying out of the cached one.
        auto fresh = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(b));
        const std::int64_t expected = std::min(b, size_ - blockStart);
        // A block that fell short is not kept: the next read tries again.
        if (ReadBlocks(blockStart, fresh->data(), b) < expected) {
          failed = true;
        } else {
          KeepBlock(blockStart, fresh);
        }
        block = std::move(fresh);
      }
      const std::int64_t k = std::min(b - within, want);
      std::memcpy(out + delivered, block->data() + within, static_cast<std::size_t>(k));
      delivered += k;
    }
  } catch (const std::exception& e) {
    LogEvent(kSenderIo, kErrException, 0, std::string("Exception TBlockFileStreamStorage.Read: ") + e.what(), 3);
    failed = true;
  }
  return delivered;
}

std::int64_t TBlockFileStreamStorage::Seek64(std::int64_t offset, int origin) {
  switch (origin) {
    case kSeekBegin: position_ = offset; break;
    case kSeekCurrent: position_ = SaturatingAdd(position_, offset); break;
    case kSeekEnd:
      // From the end, the offset's size counts either way: with size 1000, -200 and 200 both give
      // 800, and anything past 1000 gives 0. The minimum int64 cannot be negated and is taken as
      // the whole size.
      position_ = size_ - (offset == std::numeric_limits<std::int64_t>::min() ? size_ : std::min(size_, offset < 0 ? -offset : offset));
      break;
    default: break;
  }
  // A position outside 0..size_ lands on size_, so seeking before the start reads nothing rather
  // than failing.
  if (position_ < 0 || position_ > size_) position_ = size_;
  return position_;
}

}  // namespace vandrel
