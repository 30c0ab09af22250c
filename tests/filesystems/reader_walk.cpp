/*
 * Opens an image file as a drive with a reader on it, lists a reader's tree into live and deleted
 * maps keyed by path, reads a whole file in fixed-size chunks, and splits a shell command's output
 * into lines. ListTree gives the root entry the reader's storage and the reader itself before Walk
 * recurses from it.
 */
#include "filesystems/reader_walk.h"

#include <sstream>

#include "support/fixtures.h"

namespace vandrel::test {

// Prepare runs even when Open fails, and opened keeps that outcome; a drive that fails to open
// returns with reader null.
ImageReader OpenImageReader(const std::string& path, TReaderChoice choice) {
  ImageReader result;
  result.drive = std::make_unique<THardDrive>(nullptr, path, 0, 0, 0, kAddressByPath);
  if (!result.drive->ValidDevice || !result.drive->Open(true, false, false)) return result;
  result.reader = MakeReader(*result.drive, choice);
  if (result.reader) {
    result.opened = result.reader->Open();
    result.reader->Prepare();
  }
  return result;
}

namespace {

// Subdirectories are gathered and descended only after FindClose. Depth counts down from maxDepth,
// so maxDepth 1 lists the root's entries alone.
void Walk(FileSystem& fs, const TFileEntry& directory, const std::string& prefix, int depth, TreeListing& out) {
  if (depth <= 0) return;
  TFileEntry entry;
  const FsHandle handle = fs.FindFirst(directory, entry);
  if (handle == kNoHandle) return;
  std::vector<TFileEntry> subdirs;
  while (fs.FindNext(handle, entry)) {
    if (entry.Name == "..") continue;
    const std::string path = prefix + "/" + entry.Name;
    // Deleted entries, directories included, are recorded but never descended into.
    if ((entry.Attributes & kAttrDeleted) != 0) {
      out.deleted[path] = entry;
      continue;
    }
    out.live[path] = entry;
    if (entry.IsDirectory()) subdirs.push_back(entry);
  }
  fs.FindClose(handle);
  for (const TFileEntry& sub : subdirs) Walk(fs, sub, prefix + "/" + sub.Name, depth - 1, out);
}

}  // namespace

TreeListing ListTree(FileSystem& fs, int maxDepth) {
  TreeListing out;
  TFileEntry root = fs.RootEntry();
  root.Storage = fs.Storage();
  root.Fs = &fs;
  Walk(fs, root, "", maxDepth, out);
  return out;
}

bool ReadWhole(FileSystem& fs, const TFileEntry& entry, std::vector<std::uint8_t>& out, std::int32_t chunk) {
  out.clear();
  const std::unique_ptr<FileReader> file = fs.OpenFile(entry);
  if (!file) return false;
  const std::int64_t size = file->Size();
  // A chunk of zero or less becomes the block size, with 4096 as the floor; a 1024-byte block
  // gives 4096.
  if (chunk <= 0) chunk = std::max<std::int32_t>(fs.GetBlockSize(), 4096);
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(chunk));
  while (static_cast<std::int64_t>(out.size()) < size) {
    const TReadResult got = file->ReadAt(static_cast<std::int64_t>(out.size()), buffer);
    // A zero-byte read before the size is reached counts as failure, which also keeps the loop
    // from spinning.
    if (!got.Ok() || got.Bytes <= 0) return false;
    out.insert(out.end(), buffer.begin(), buffer.begin() + got.Bytes);
  }
  return static_cast<std::int64_t>(out.size()) == size;
}

std::vector<std::string> CommandLines(const std::string& command) {
  std::string output;
  if (!RunCommand(command, output)) return {};
  std::vector<std::string> lines;
  std::istringstream stream(output);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

}  // namespace vandrel::test
