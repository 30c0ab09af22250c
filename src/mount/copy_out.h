// Copying files out of a volume into a host folder: the engine behind
// `vandrel-cli cp` and the window's "Copy to…". It walks folders, writes
// each file under a temporary name and moves it to its name only when
// complete, leaves what reads as zeros as holes, copies NTFS named streams
// as NAME:STREAM files beside their file, and tells its front end through
// TCopyObserver what it copied, skipped or could not read.
//
// Everything runs on the caller's thread, observer calls included. A front
// end that copies off its window's thread runs Copy on a worker and passes
// what the observer hears to its window itself.
//
// A file larger than the user's file size limit fails as that file's error
// only when SIGXFSZ is ignored: front ends ignore it before copying.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "filesystems/file_system.h"
#include "mount/entry_data.h"
#include "mount/tree_walk_guard.h"

namespace vandrel {

// What became of one item of the copy.
enum class TCopyResult {
  Copied,   // complete
  Damaged,  // in place, its unreadable ranges left as holes (zeros)
  Skipped,  // left out on purpose: a FIFO, a device, volume metadata, a name clash answered Skip
  Failed,   // not copied (cannot open, cannot create, write error)
};

// One item's outcome; a `--report` line is one of these.
struct TCopyRecord {
  std::string SourcePath;  // in the volume: "/a/b", or "/a/b:stream" for a named stream
  TCopyResult Result = TCopyResult::Copied;
  std::string Target;      // the host path written; empty when nothing was
  std::int64_t Size = -1;  // bytes of the copy; -1 for what is not a file (links, skipped, failed)
  // Why it was damaged, skipped or failed; empty when copied. Skipped:
  // what the item is ("a FIFO", "stream of volume metadata", ...).
  std::string Reason;
  std::vector<TUnreadRange> Unread;  // Damaged: byte ranges not read, with their volume sectors
  std::int32_t SectorSize = 0;       // bytes per sector of the volume the sectors count in
};

// Where the copy stands, for a progress display.
struct TCopyProgress {
  std::string SourcePath;       // the file being copied
  std::string Name;             // its name, for a label
  std::uint64_t FileDone = 0;   // bytes of it through, holes included
  std::uint64_t FileSize = 0;
  std::uint64_t TotalDone = 0;  // bytes of every file so far
  std::uint64_t TotalSize = 0;  // what Measure found; 0 when not measured
};

// A file to be written where something already is.
struct TCopyClash {
  std::string SourcePath;
  std::string Target;
  bool Replaceable = false;  // a regular file is there (only such is ever overwritten)
};

enum class TClashChoice {
  Skip,       // leave the item out (recorded as Skipped)
  Rename,     // write it as "NAME (2).EXT", the first such name that is free
  Overwrite,  // replace the regular file there; anything else there is kept and the item fails
  Fail,       // the item fails: "TARGET exists (Hint)"
};

struct TClashAnswer {
  TClashChoice Choice = TClashChoice::Fail;
  bool ForAll = false;  // answer every later clash of this copy the same way, without asking
  std::string Hint;     // with Fail: said in brackets after "exists"
};

// What the engine tells and asks its front end.
class TCopyObserver {
 public:
  virtual ~TCopyObserver() = default;
  // A file (or named stream) begins, moves on, ends (copied or not).
  virtual void FileStarted(const TCopyProgress& /*progress*/) {}
  virtual void FileProgress(const TCopyProgress& /*progress*/) {}
  virtual void FileFinished(const TCopyProgress& /*progress*/) {}
  // Something is at a file's target. The default fails the item.
  virtual TClashAnswer Clash(const TCopyClash& /*clash*/) { return {}; }
  // Each item's outcome, copied ones included, as soon as it is known.
  virtual void Record(const TCopyRecord& /*record*/) {}
  // A problem of the walk that belongs to no single item: a folder that
  // cannot be listed or is not descended into. `text` names the volume path.
  virtual void Problem(const std::string& /*text*/) {}
  // Asked between blocks of every file and between items; true cancels
  // the copy: the file being written is removed, nothing more is written.
  virtual bool Cancelled() { return false; }
};

class TCopyOut {
 public:
  // Everything is written inside `root`, an existing folder (or one Copy
  // makes: the folder an item is copied as); no name from the volume and
  // no link already there leads a write outside it.
  TCopyOut(const std::filesystem::path& root, TCopyObserver& observer);

  // Counts the bytes of the files under `entry` (itself, when a file) for
  // TCopyProgress::TotalSize; each call adds to the total. Optional.
  std::uint64_t Measure(const TFileEntry& entry);

  // Copies `entry`, found at `sourcePath` in its volume, as `target`: a
  // file with its named streams, a link as a link with the text the volume
  // stores, a folder with everything under it (merged into a folder
  // already there). Special files are skipped with a record.
  void Copy(const TFileEntry& entry, const std::string& sourcePath, const std::filesystem::path& target);

  // Whether anything was not copied whole: damaged, failed, a folder not
  // listed or not descended into. Skipped items alone are not a failure.
  bool Failed() const { return failed_; }
  bool WasCancelled() const { return cancelled_; }

 private:
  bool CopyFile(const TFileEntry& entry, const std::string& sourcePath, const std::filesystem::path& target,
                const std::string& stream);
  void CopyStreams(const TFileEntry& entry, const std::string& sourcePath, const std::filesystem::path& target);
  void CopyLink(const TFileEntry& entry, const std::string& sourcePath, const std::filesystem::path& target);
  void CopyTree(const TFileEntry& directory, const std::string& sourcePath, const std::filesystem::path& target,
                TreeWalkGuard& guard);
  void CopyChild(const TFileEntry& child, const std::string& childPath, const std::filesystem::path& childTarget,
                 TreeWalkGuard& guard);
  void Skip(const std::string& sourcePath, const std::string& what);
  void Fail(const std::string& sourcePath, const std::string& reason);
  bool Inside(const std::filesystem::path& target, const std::string& sourcePath);
  bool CheckCancel();

  std::filesystem::path root_;
  TCopyObserver& observer_;
  bool failed_ = false;
  bool cancelled_ = false;
  bool haveStandingAnswer_ = false;
  TClashAnswer standingAnswer_;
  std::uint64_t totalDone_ = 0;
  std::uint64_t totalSize_ = 0;
};

}  // namespace vandrel
