/*
 * Opens a private reader over a storage volume and answers the browser's questions through it:
 * entries by path, folder listings, link targets, NTFS named streams and readers of a file's
 * bytes. Open is the only way to build one. It opens the volume, picks a reader, opens and
 * prepares it, and hands both to the private constructor. Entries the reader returns without a
 * storage or file system get this volume and reader filled in, so later reads can go through them.
 * Listings are cached by path under a mutex, and the oldest inserted path is dropped first.
 */
#include "ui/browsed_volume.h"

#include <algorithm>

#include "common/log.h"
#include "filesystems/dir_list_ex.h"
#include "storage/bus_manager.h"

namespace vandrel {

namespace {
// Listings kept: the folder shown, its parent and a few the tree opened.
constexpr std::size_t kCachedListings = 4;
// Attribute type of NTFS data streams.
constexpr std::int64_t kDataAttribute = 0x80;
}  // namespace

std::unique_ptr<TBrowsedVolume> TBrowsedVolume::Open(TStorage* volume, std::string& error) {
  error.clear();
  // A null volume and one that fails to open both get this one message.
  if (volume == nullptr || !volume->Open(true, false, false)) {
    error = "The volume cannot be opened for reading.";
    return nullptr;
  }
  // The reader closes the volume when it goes; without one we do.
  std::unique_ptr<FileSystem> reader = MakeReader(*volume, TReaderChoice::kByKind);
  if (!reader) {
    volume->Close(false);
    error = "No file system this program reads was found on the volume.";
    return nullptr;
  }
  try {
    // From here on no failure closes the volume itself: the reader now holds it and closes it when
    // the unique_ptr is destroyed on return.
    if (!reader->Open()) {
      error = "The volume's file system cannot be read: its geometry or its root folder is damaged.";
      return nullptr;
    }
    // Prepare sits in the same try, so an exception from either call becomes an error text instead
    // of escaping Open.
    reader->Prepare();
  } catch (const std::exception& failure) {
    LogText(std::string("Browse: ") + failure.what());
    error = std::string("The volume's file system cannot be read: ") + failure.what();
    return nullptr;
  }
  return std::unique_ptr<TBrowsedVolume>(new TBrowsedVolume(volume, std::move(reader)));
}

TBrowsedVolume::TBrowsedVolume(TStorage* volume, std::unique_ptr<FileSystem> reader)
    : volume_(volume), reader_(std::move(reader)) {}

TBrowsedVolume::~TBrowsedVolume() = default;

TFileEntry TBrowsedVolume::Root() const {
  TFileEntry root = reader_->RootEntry();
  // The root is always marked a directory, whatever the reader reports.
  root.Attributes |= kAttrDirectory;
  root.Storage = volume_;
  root.Fs = reader_.get();
  return root;
}

bool TBrowsedVolume::Lookup(const std::string& path, TFileEntry& out) {
  // The bare delimiter is answered by Root, not by the reader, so the root always resolves.
  if (path == std::string(1, kPathDelimiter)) {
    out = Root();
    return true;
  }
  if (!reader_->LookupPath(path, out, true, nullptr)) return false;
  if (out.Storage == nullptr) out.Storage = volume_;
  if (out.Fs == nullptr) out.Fs = reader_.get();
  return true;
}

std::shared_ptr<const TFolderListing> TBrowsedVolume::List(const TFileEntry& folder, const std::string& path) {
  {
    std::lock_guard lock(cacheMutex_);
    // On a hit the stored listing is shared. The lock is released while listing, so a slow folder
    // does not block other callers. Two callers missing on one path both list it; emplace keeps
    // the first, and the second returns its own copy without storing it.
    if (auto found = cache_.find(path); found != cache_.end()) return found->second;
  }
  auto listing = std::make_shared<TFolderListing>(reader_->ListFolder(folder));
  for (TFileEntry& entry : listing->Entries) {
    if (entry.Storage == nullptr) entry.Storage = volume_;
    if (entry.Fs == nullptr) entry.Fs = reader_.get();
  }
  std::lock_guard lock(cacheMutex_);
  if (cache_.emplace(path, listing).second) {
    cacheOrder_.push_back(path);
    // Eviction follows insertion order, because a hit does not move a path. With 4 kept, storing a
    // fifth distinct path erases the first one stored.
    if (cacheOrder_.size() > kCachedListings) {
      cache_.erase(cacheOrder_.front());
      cacheOrder_.erase(cacheOrder_.begin());
    }
  }
  return listing;
}

std::string TBrowsedVolume::LinkTarget(const TFileEntry& entry) {
  std::string target;
  // A non-link entry and a failed read both give "", and clear() also drops any partial target.
  if ((entry.Attributes & kAttrSymlink) == 0 || !reader_->ReadLinkTarget(entry, target)) target.clear();
  return target;
}

std::vector<TFileEntry> TBrowsedVolume::NamedStreams(const TFileEntry& entry) {
  std::vector<TFileEntry> found;
  if (entry.IsDirectory() || !reader_->HasStreams()) return found;
  TDirListEx streams;
  if (!reader_->ListStreams(entry, streams)) return found;
  for (std::int32_t i = 0; i < streams.Count(); ++i) {
    const TFileEntry* stream = streams.Items(i);
    // The stream's ParentId is compared with the data attribute type. Entries with an empty name
    // are left out, so the file's main data never appears here.
    if (stream != nullptr && stream->ParentId == kDataAttribute && !stream->Name.empty()) found.push_back(*stream);
  }
  return found;
}

std::unique_ptr<FileReader> TBrowsedVolume::OpenData(const TFileEntry& entry, const std::string& stream) {
  try {
    // An empty stream name selects the file's own data. Exceptions are logged and become nullptr.
    return stream.empty() ? reader_->OpenFile(entry) : reader_->OpenStream(entry, TStreamId::Named(stream));
  } catch (const std::exception& failure) {
    LogText(std::string("Browse: ") + failure.what());
    return nullptr;
  }
}

}  // namespace vandrel
