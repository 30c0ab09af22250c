// A small reader over a map of folders, for the stream and mount tests:
// it records what it is asked and can be told to misbehave.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "filesystems/file_system.h"

namespace vandrel::test {

// One listed entry. Its data is both the content that reads return and, unless sizeOverride is
// set, the size that listings report.
struct FakeItem {
  std::string name;
  std::uint32_t attributes = kAttrArchive;
  std::vector<std::uint8_t> data;
  std::int64_t sizeOverride = -1;  // the size listed, when not data.size()
  // Used for the creation, access and write times alike.
  std::uint64_t time = 0;
};

// Find, open and read calls take mutex_ and log what they were asked into askedPaths and reads,
// which tests inspect afterwards.
class FakeReader : public FileSystem {
 public:
  explicit FakeReader(TStorage* storage, std::int32_t blockSize = 65536) : FileSystem(storage), blockSize_(blockSize) {}

  // Folder paths as the reader takes them: "/" and "/a/b" (no trailing '/').
  void Add(const std::string& folder, FakeItem item) { folders_[folder].push_back(std::move(item)); }
  // A xorshift generator seeded from seed * 2654435761 + 1, so seed 0 still starts from a state of
  // 1; each byte is the low 8 bits of the state, and the same seed always gives the same bytes.
  static std::vector<std::uint8_t> Pattern(std::size_t size, std::uint32_t seed) {
    std::vector<std::uint8_t> bytes(size);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : bytes) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      b = static_cast<std::uint8_t>(x);
    }
    return bytes;
  }

  TFileSystemKind GetKind() override { return TFileSystemKind::kFat32; }
  bool Open() override { return true; }
  void Prepare() override {}
  bool IsSectorInUse(std::int64_t) override { return false; }
  std::int64_t GetDataStartSector(const TFileEntry&) override { return 0; }
  std::string GetSectorList(const TFileEntry&) override { return {}; }
  std::int32_t GetBlockSize() override { return blockSize_; }

  // One trailing slash is dropped, so "/a/" finds "/a" while "/" stays as it is. An unknown or
  // empty folder returns kNoHandle and stores nothing; handles count up from 101.
  FsHandle FindFirstByPath(std::string_view path, TFileEntry& out) override {
    std::lock_guard lock(mutex_);
    askedPaths.emplace_back(path);
    std::string folder(path);
    if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    const auto it = folders_.find(folder);
    if (it == folders_.end() || it->second.empty()) return kNoHandle;
    const FsHandle handle = ++nextHandle_;
    finds_[handle] = {folder, 0};
    FillLocked(handle, out);
    return handle;
  }
  // A folder entry stands for its path: the root, or the folder item.
  FsHandle FindFirst(const TFileEntry& directory, TFileEntry& out) override {
    std::string path = "/";
    {
      std::lock_guard lock(mutex_);
      // Id 0 stands for the root. Any other id names an item whose path is its folder's key plus
      // its name: item "b" in folder "/a" gives "/a/b", and in "/" it gives "/b", with no doubled
      // slash.
      if (directory.ObjectId != 0) {
        const auto folder = static_cast<std::size_t>(directory.ObjectId >> 20);
        const FakeItem* item = ItemOf(directory.ObjectId);
        if (item == nullptr) return kNoHandle;
        auto it = folders_.begin();
        std::advance(it, static_cast<std::ptrdiff_t>(folder));
        path = (it->first == "/" ? std::string() : it->first) + "/" + item->name;
      }
    }
    return FindFirstByPath(path, out);
  }
  bool FindNext(FsHandle handle, TFileEntry& out) override {
    std::lock_guard lock(mutex_);
    const auto it = finds_.find(handle);
    if (it == finds_.end()) return false;
    // Past the last item this returns false, but the handle stays in finds_ until FindClose, which
    // is what OpenFinds counts.
    ++it->second.second;
    return FillLocked(handle, out);
  }
  void FindClose(FsHandle handle) override {
    std::lock_guard lock(mutex_);
    finds_.erase(handle);
  }
  std::size_t OpenFinds() {
    std::lock_guard lock(mutex_);
    return finds_.size();
  }

  std::unique_ptr<FileReader> OpenFile(const TFileEntry& entry) override {
    std::lock_guard lock(mutex_);
    if (failOpen) return nullptr;
    const FakeItem* item = ItemOf(entry.ObjectId);
    if (item == nullptr) return nullptr;
    // Each File's destructor decrements this count, so OpenFiles shows readers still alive.
    ++openFiles_;
    return std::make_unique<File>(*this, *item);
  }
  std::size_t OpenFiles() {
    std::lock_guard lock(mutex_);
    return openFiles_;
  }

  std::vector<std::string> askedPaths;
  std::vector<std::int32_t> reads;
  bool failOpen = false;
  bool failReads = false;
  // When set, reads act as if the data ended at this offset.
  std::int64_t shortReadsAt = -1;

 private:
  // Object ids: folder index << 20 | item index + 1.
  const FakeItem* ItemOf(std::int64_t id) const {
    const auto folderIndex = static_cast<std::size_t>(id >> 20);
    const auto itemIndex = static_cast<std::size_t>((id & 0xFFFFF) - 1);
    if (folderIndex >= folders_.size()) return nullptr;
    auto it = folders_.begin();
    std::advance(it, static_cast<std::ptrdiff_t>(folderIndex));
    return itemIndex < it->second.size() ? &it->second[itemIndex] : nullptr;
  }
  bool FillLocked(FsHandle handle, TFileEntry& out) {
    const auto& [folder, index] = finds_[handle];
    const auto it = folders_.find(folder);
    if (index >= it->second.size()) return false;
    const FakeItem& item = it->second[index];
    out.Clear();
    out.Name = item.name;
    out.Attributes = item.attributes;
    out.Size = item.sizeOverride >= 0 ? item.sizeOverride : static_cast<std::int64_t>(item.data.size());
    out.CreationTime = out.LastAccessTime = out.LastWriteTime = item.time;
    // The item index is stored plus one, so the first item of the first folder gets id 1 and never
    // the 0 that FindFirst takes as the root.
    out.ObjectId = (static_cast<std::int64_t>(std::distance(folders_.begin(), it)) << 20) |
                   static_cast<std::int64_t>(index + 1);
    out.Fs = this;
    out.Storage = storage_;
    return true;
  }

  std::int32_t blockSize_;
  std::mutex mutex_;
  std::map<std::string, std::vector<FakeItem>> folders_;
  std::map<FsHandle, std::pair<std::string, std::size_t>> finds_;
  // An open item; tells the reader when it is closed.
  class File : public FileReader {
   public:
    File(FakeReader& fs, const FakeItem& item) : fs_(fs), item_(item) {}
    ~File() override {
      std::lock_guard lock(fs_.mutex_);
      --fs_.openFiles_;
    }
    // Reports the real data length, not sizeOverride, so a listing and its file can disagree.
    std::int64_t Size() const override { return static_cast<std::int64_t>(item_.data.size()); }
    TReadResult ReadAt(std::int64_t position, std::span<std::uint8_t> buffer) override {
      std::lock_guard lock(fs_.mutex_);
      fs_.reads.push_back(static_cast<std::int32_t>(buffer.size()));
      if (position < 0 || fs_.failReads) return TReadResult::Damaged(TDamage::Unreadable);
      const auto size = static_cast<std::int64_t>(item_.data.size());
      // With 10000 bytes and shortReadsAt 4096, an 8192-byte read at 0 returns 4096; a read at
      // 4096 then gets n = 0 below the size and fails as Unreadable. A read at or past the real
      // end returns Done(0).
      const std::int64_t limit = fs_.shortReadsAt >= 0 ? std::min(fs_.shortReadsAt, size) : size;
      const std::int64_t n = std::max<std::int64_t>(0, std::min<std::int64_t>(static_cast<std::int64_t>(buffer.size()), limit - position));
      if (n == 0 && position < size) return TReadResult::Damaged(TDamage::Unreadable);
      if (n > 0) std::memcpy(buffer.data(), item_.data.data() + position, static_cast<std::size_t>(n));
      return TReadResult::Done(n);
    }

   private:
    FakeReader& fs_;
    const FakeItem& item_;
  };

  std::size_t openFiles_ = 0;
  FsHandle nextHandle_ = 100;
};

}  // namespace vandrel::test
