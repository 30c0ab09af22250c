// A volume as the browser reads it: a reader of its own (a mount may
// replace the volume's attached reader at any time), paths, listings and
// the files' bytes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "filesystems/file_reader.h"
#include "filesystems/file_system.h"

namespace vandrel {

class TBrowsedVolume {
 public:
  // Opens a reader of the volume's kind; nullptr with the reason in
  // `error` when the volume holds no file system this program reads. The
  // volume must outlive the object.
  static std::unique_ptr<TBrowsedVolume> Open(TStorage* volume, std::string& error);
  ~TBrowsedVolume();
  TBrowsedVolume(const TBrowsedVolume&) = delete;
  TBrowsedVolume& operator=(const TBrowsedVolume&) = delete;

  TStorage* Volume() const { return volume_; }
  FileSystem& Reader() const { return *reader_; }
  TFileEntry Root() const;
  // The entry at a normalized path; false when there is none.
  bool Lookup(const std::string& path, TFileEntry& out);
  // A folder's listing; the last few are kept, since the folder tree and
  // the entry list ask for the same folder one after the other. Safe from
  // any thread.
  std::shared_ptr<const TFolderListing> List(const TFileEntry& folder, const std::string& path);
  // A link's target as stored; "" when unreadable.
  std::string LinkTarget(const TFileEntry& entry);
  // The named data streams of a file (NTFS); empty elsewhere.
  std::vector<TFileEntry> NamedStreams(const TFileEntry& entry);
  // The file's data, or one named stream of it; nullptr when it cannot be
  // opened.
  std::unique_ptr<FileReader> OpenData(const TFileEntry& entry, const std::string& stream);

 private:
  TBrowsedVolume(TStorage* volume, std::unique_ptr<FileSystem> reader);

  TStorage* volume_;
  std::unique_ptr<FileSystem> reader_;
  std::mutex cacheMutex_;  // guards cache_ and cacheOrder_
  std::map<std::string, std::shared_ptr<const TFolderListing>> cache_;
  std::vector<std::string> cacheOrder_;
};

}  // namespace vandrel
