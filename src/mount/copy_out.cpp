/*
 * Copies entries from a volume into a host folder under root_. Copy sorts each entry into link,
 * folder, special file or plain file. CopyTree makes each folder and passes every listed child
 * through CopyChild, which checks with Inside and the TreeWalkGuard before going deeper. CopyFile
 * settles name clashes with the observer, keeping a ForAll answer, then streams the data through
 * FileSink into an OutputFile that is placed under its name only after it is finished. CopyStreams
 * repeats CopyFile for each named stream. failed_ and cancelled_ stay set for the rest of the
 * copy, and totalDone_ and totalSize_ feed the progress.
 */
#include "mount/copy_out.h"

#include <algorithm>

#include "filesystems/dir_list_ex.h"
#include "filesystems/folder_listing.h"
#include "platform/errors.h"
#include "platform/output_files.h"

namespace vandrel {

namespace fs = std::filesystem;
using platform::HostObjectKind;

namespace {

// NTFS records below this one are the volume's own files.
constexpr std::int64_t kFirstUserRecord = 64;
// Names tried for Rename before the item fails.
constexpr int kMaxRenameTries = 10000;

// Prefers the entry's own file system and falls back to its storage's reader; null when it has
// neither.
FileSystem* EntryReader(const TFileEntry& entry) {
  if (entry.Fs != nullptr) return entry.Fs;
  return entry.Storage != nullptr ? entry.Storage->Reader : nullptr;
}

const char* KindText(HostObjectKind kind) {
  switch (kind) {
    case HostObjectKind::kDirectory: return "a directory";
    case HostObjectKind::kSymlink: return "a symbolic link";
    case HostObjectKind::kFifo: return "a FIFO";
    case HostObjectKind::kCharDevice: return "a character device";
    case HostObjectKind::kBlockDevice: return "a block device";
    case HostObjectKind::kSocket: return "a socket";
    case HostObjectKind::kRegular: return "a regular file";
    case HostObjectKind::kNone:
    case HostObjectKind::kOther: break;
  }
  // kNone and kOther fall through to the generic wording.
  return "not a regular file";
}

std::string LastErrorText() { return platform::OsErrorText(platform::LastOsError()); }

std::string WillNotWriteOver(const fs::path& target, HostObjectKind kind) {
  return "will not write over " + target.string() + ": it is " + KindText(kind);
}

// NTFS metadata kept only as indexes or named streams ($Secure, and $ObjId,
// $Quota, $Reparse in $Extend): no unnamed data to copy, so nothing failed.
bool IsMetadataWithoutData(const TFileEntry& entry) {
  // Only NTFS entries whose name starts with '$' are candidates; every other entry is copied
  // normally.
  if (entry.Fs == nullptr || entry.Fs->GetKind() != TFileSystemKind::kNtfs || entry.Name.empty() || entry.Name[0] != '$') return false;
  TDirListEx streams;
  if (!entry.Fs->ListStreams(entry, streams)) return false;
  for (std::int32_t i = 0; i < streams.Count(); ++i) {
    const TFileEntry* stream = streams.Items(i);
    // An unnamed stream with ParentId 0x80 is data to copy, so the entry is not skipped; a listing
    // that fails also leads to a normal copy.
    if (stream != nullptr && stream->ParentId == 0x80 && stream->Name.empty()) return false;
  }
  return true;
}

// What a special file is, in words.
std::string SpecialText(const TFileEntry& entry) {
  TSpecialInfo info;
  FileSystem* reader = EntryReader(entry);
  // With no reader or a failed read, info goes back to its defaults before the switch, so only
  // kinds the reader reports get a specific name.
  if (reader == nullptr || !reader->ReadSpecialInfo(entry, info)) info = TSpecialInfo{};
  switch (info.Kind) {
    case TSpecialKind::Fifo: return "a FIFO";
    case TSpecialKind::Socket: return "a socket";
    case TSpecialKind::CharDevice: return "a character device";
    case TSpecialKind::BlockDevice: return "a block device";
    case TSpecialKind::Unknown: break;
  }
  return "a special file";
}

void SetTime(const TFileEntry& entry, const fs::path& target) {
  // A zero write time means none is known, and the target keeps its own time; a missing access
  // time takes the write time.
  if (entry.LastWriteTime == 0) return;
  const std::int64_t modified = FileTimeToUnix(entry.LastWriteTime);
  platform::SetTimes(target.string(), modified, entry.LastAccessTime != 0 ? FileTimeToUnix(entry.LastAccessTime) : modified);
}

// "NAME (n).EXT" beside `target`, the first that is free.
bool FreeName(const fs::path& target, fs::path& out) {
  // Tries n from 2 upward: for "report.txt" it checks "report (2).txt", then "report (3).txt", and
  // so on. It gives up once a candidate's name is too long, since a larger n only makes it longer.
  const std::string stem = target.stem().string();
  const std::string extension = target.extension().string();
  for (int n = 2; n < kMaxRenameTries; ++n) {
    const fs::path candidate = target.parent_path() / (stem + " (" + std::to_string(n) + ")" + extension);
    if (candidate.filename().string().size() > kMaxNameBytes) return false;
    if (platform::HostObjectAt(candidate.string()) == HostObjectKind::kNone) {
      out = candidate;
      return true;
    }
  }
  return false;
}

// The copy's file as the reader's sink: holes stay holes, the observer
// hears the progress and is asked about cancelling between blocks.
class FileSink : public TDataSink {
 public:
  FileSink(platform::OutputFile& out, TCopyObserver& observer, TCopyProgress& progress, std::uint64_t& totalDone,
           bool& cancelled)
      : out_(out), observer_(observer), progress_(progress), totalDone_(totalDone), cancelled_(cancelled) {}
  bool Write(const std::uint8_t* data, std::size_t size) override {
    if (out_.Write(data, size)) return true;
    // The OS error is saved at once, so later calls cannot replace it before CopyFile reports it.
    error_ = platform::LastOsError();
    return false;
  }
  bool Skip(std::uint64_t length) override {
    // A hole moves the output on without writing bytes; this always reports success.
    out_.Skip(length);
    return true;
  }
  void Advanced(std::uint64_t bytes) override {
    // The file's count and the copy's shared total grow together, and the observer then hears
    // both.
    progress_.FileDone += bytes;
    totalDone_ += bytes;
    progress_.TotalDone = totalDone_;
    observer_.FileProgress(progress_);
  }
  bool Stop() override {
    // cancelled_ is shared with TCopyOut, so once it is set the observer is not asked again and
    // every later check stops.
    if (!cancelled_ && observer_.Cancelled()) cancelled_ = true;
    return cancelled_;
  }
  int Error() const { return error_; }

 private:
  platform::OutputFile& out_;
  TCopyObserver& observer_;
  TCopyProgress& progress_;
  std::uint64_t& totalDone_;
  bool& cancelled_;
  int error_ = 0;
};

}  // namespace

// Root is made absolute and resolved in the same way Inside resolves targets, so the two compare
// alike; on error the path is kept as given.
TCopyOut::TCopyOut(const fs::path& root, TCopyObserver& observer) : observer_(observer) {
  std::error_code ec;
  root_ = fs::weakly_canonical(fs::absolute(root, ec), ec);
  if (ec) root_ = root;
}

bool TCopyOut::CheckCancel() {
  // Sticky: one true answer from the observer cancels the rest of the copy.
  if (!cancelled_ && observer_.Cancelled()) cancelled_ = true;
  return cancelled_;
}

void TCopyOut::Skip(const std::string& sourcePath, const std::string& what) {
  TCopyRecord record;
  record.SourcePath = sourcePath;
  record.Result = TCopyResult::Skipped;
  record.Reason = what;
  observer_.Record(record);
}

void TCopyOut::Fail(const std::string& sourcePath, const std::string& reason) {
  TCopyRecord record;
  record.SourcePath = sourcePath;
  record.Result = TCopyResult::Failed;
  record.Reason = reason;
  observer_.Record(record);
  // Unlike Skip, a failure marks the whole copy as failed.
  failed_ = true;
}

// Names from disk are single components already; the final path is still
// checked, its existing part resolved, before anything is written.
bool TCopyOut::Inside(const fs::path& target, const std::string& sourcePath) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(target, ec);
  const fs::path resolved = ec ? fs::path() : fs::weakly_canonical(absolute, ec);
  // Compared component by component. With root /home/u/out, the target /home/u/out/a passes;
  // /home/u/outx fails because "out" differs from "outx"; root itself fails because no component
  // follows. Links already on disk are resolved first, so a link leading out is caught.
  const auto [r, t] = std::mismatch(root_.begin(), root_.end(), resolved.begin(), resolved.end());
  if (!ec && r == root_.end() && t != resolved.end()) return true;
  Fail(sourcePath, "refusing to write outside " + root_.string() + ": " + target.string());
  return false;
}

std::uint64_t TCopyOut::Measure(const TFileEntry& entry) {
  std::uint64_t bytes = 0;
  const auto fileBytes = [](const TFileEntry& e) {
    // Only regular files count; links, special files and folders add 0, and a negative size counts
    // as 0.
    const bool plain = (e.Attributes & (kAttrSymlink | kAttrSpecial)) == 0 && !e.IsDirectory();
    return plain ? static_cast<std::uint64_t>(std::max<std::int64_t>(e.Size, 0)) : 0;
  };
  // A link to a folder is counted as a link, so its target is never walked.
  if (!entry.IsDirectory() || (entry.Attributes & kAttrSymlink) != 0) {
    bytes = fileBytes(entry);
  } else {
    TreeWalkGuard guard(entry);
    std::string problem;
    // A generic lambda passes itself as `self` so it can recurse.
    const auto walk = [&](const auto& self, const TFileEntry& directory, const std::string& path) -> void {
      std::vector<TFileEntry> children;
      ListChildren(directory, path, children, problem);
      for (const TFileEntry& child : children) {
        // A cancel stops the walk with a partial count, which is still added to totalSize_.
        if (CheckCancel()) return;
        bytes += fileBytes(child);
        if (!child.IsDirectory() || (child.Attributes & kAttrSymlink) != 0) continue;
        // The same guard checks as the copy's decide which folders are descended into; listing
        // problems are not reported by Measure.
        if (guard.Check(child) != TreeWalkGuard::Verdict::Enter) continue;
        const TreeWalkGuard::Inside inside(guard, child);
        self(self, child, JoinPath(path, child.Name));
      }
    };
    walk(walk, entry, std::string(1, kPathDelimiter));
  }
  totalSize_ += bytes;
  return bytes;
}

void TCopyOut::Copy(const TFileEntry& entry, const std::string& sourcePath, const fs::path& target) {
  if (CheckCancel()) return;
  // Links are tested first, so a link to a folder is copied as a link.
  if ((entry.Attributes & kAttrSymlink) != 0) {
    CopyLink(entry, sourcePath, target);
  } else if (entry.IsDirectory()) {
    // Each top-level Copy starts with a fresh guard.
    TreeWalkGuard guard(entry);
    CopyTree(entry, sourcePath, target, guard);
  } else if ((entry.Attributes & kAttrSpecial) != 0) {
    Skip(sourcePath, SpecialText(entry));
  } else if (CopyFile(entry, sourcePath, target, "")) {
    CopyStreams(entry, sourcePath, target);
  }
}

bool TCopyOut::CopyFile(const TFileEntry& entry, const std::string& sourcePath, const fs::path& target,
                        const std::string& stream) {
  if (CheckCancel()) return false;
  fs::path at = target;
  const HostObjectKind there = platform::HostObjectAt(at.string());
  bool replace = false;
  if (there != HostObjectKind::kNone) {
    // Once a ForAll answer is stored, later clashes use it without asking.
    TClashAnswer answer = standingAnswer_;
    if (!haveStandingAnswer_) {
      answer = observer_.Clash(TCopyClash{sourcePath, at.string(), there == HostObjectKind::kRegular});
      if (answer.ForAll) {
        standingAnswer_ = answer;
        haveStandingAnswer_ = true;
      }
    }
    switch (answer.Choice) {
      case TClashChoice::Skip:
        Skip(sourcePath, at.string() + " exists");
        return false;
      case TClashChoice::Rename:
        // `at` becomes the free name found beside the target; `replace` stays false, so nothing is
        // written over.
        if (!FreeName(target, at)) {
          Fail(sourcePath, "no free name beside " + target.string());
          return false;
        }
        break;
      case TClashChoice::Overwrite:
        // Only a regular file is ever replaced; anything else makes the item fail.
        if (there != HostObjectKind::kRegular) {
          Fail(sourcePath, WillNotWriteOver(at, there));
          return false;
        }
        replace = true;
        break;
      case TClashChoice::Fail:
        if (there != HostObjectKind::kRegular) Fail(sourcePath, WillNotWriteOver(at, there));
        else Fail(sourcePath, at.string() + " exists" + (answer.Hint.empty() ? "" : " (" + answer.Hint + ")"));
        return false;
    }
  }
  platform::OutputFile out;
  if (!out.Create(at.string())) {
    Fail(sourcePath, "cannot create " + at.string() + ": " + LastErrorText());
    return false;
  }
  // FileSize clamps a negative size to 0; TotalDone starts from the bytes done so far.
  TCopyProgress progress{sourcePath, entry.Name, 0, static_cast<std::uint64_t>(std::max<std::int64_t>(entry.Size, 0)),
                         totalDone_, totalSize_};
  observer_.FileStarted(progress);
  // The sink shares totalDone_ and cancelled_, so progress and a cancel reach the engine directly.
  FileSink sink(out, observer_, progress, totalDone_, cancelled_);
  const TEntryData data = ReadEntryData(entry, stream, sink);
  // FileFinished is sent whether or not the copy went through.
  observer_.FileFinished(progress);
  if (!data.Opened) {
    Fail(sourcePath, "cannot open: " + entry.Name);
    return false;
  }
  if (cancelled_) return false;  // the temporary goes with `out`
  // A sink that stops without a cancel means a write failed; the sink's saved error is preferred
  // over the current OS error.
  if (data.Stopped || !out.Finish()) {
    Fail(sourcePath, "write error: " + platform::OsErrorText(sink.Error() != 0 ? sink.Error() : platform::LastOsError()));
    return false;
  }
  // A file appears under its name only once it is complete.
  if (!out.Place(replace)) {
    Fail(sourcePath, "cannot create " + at.string() + ": " + LastErrorText());
    return false;
  }
  // Times are set on the placed name, after the last write.
  SetTime(entry, at);
  TCopyRecord record;
  record.SourcePath = sourcePath;
  // A read problem still places the file, with its unread ranges left as holes, and records it as
  // Damaged.
  record.Result = data.Problem.empty() ? TCopyResult::Copied : TCopyResult::Damaged;
  record.Target = at.string();
  record.Size = static_cast<std::int64_t>(data.Bytes);
  record.Reason = data.Problem;
  record.Unread = data.Unread;
  record.SectorSize = data.SectorSize;
  observer_.Record(record);
  if (!data.Problem.empty()) failed_ = true;
  return true;
}

void TCopyOut::CopyStreams(const TFileEntry& entry, const std::string& sourcePath, const fs::path& target) {
  if (entry.Fs == nullptr || !entry.Fs->HasStreams()) return;
  TDirListEx streams;
  if (!entry.Fs->ListStreams(entry, streams)) return;
  for (std::int32_t i = 0; i < streams.Count() && !CheckCancel(); ++i) {
    const TFileEntry* stream = streams.Items(i);
    // Only named streams with ParentId 0x80 are copied here; the unnamed one is the file's main
    // data.
    if (stream == nullptr || stream->ParentId != 0x80 || stream->Name.empty()) continue;
    const std::string streamPath = sourcePath + ":" + stream->Name;
    // The file's name, a colon, then the stream's name as PresentName gives it.
    const std::string name = target.filename().string() + ":" + PresentName(stream->Name);
    // The volume's own files keep journals and the bad-cluster map as
    // streams as large as the volume.
    if (!entry.Name.empty() && entry.Name[0] == '$' && entry.ObjectId < kFirstUserRecord) {
      Skip(streamPath, "stream of volume metadata");
      continue;
    }
    if (name.size() > kMaxNameBytes) {
      Fail(streamPath, "named stream not copied: " + name + " is longer than a file name may be");
      continue;
    }
    const fs::path streamTarget = target.parent_path() / name;
    if (!Inside(streamTarget, streamPath)) continue;
    CopyFile(entry, streamPath, streamTarget, stream->Name);
  }
}

void TCopyOut::CopyLink(const TFileEntry& entry, const std::string& sourcePath, const fs::path& target) {
  std::string text;
  FileSystem* reader = EntryReader(entry);
  if (reader == nullptr || !reader->ReadLinkTarget(entry, text) || text.empty()) {
    Fail(sourcePath, "cannot read the link " + entry.Name);
    return;
  }
  if (!platform::MakeLink(target.string(), text)) {
    // The error is saved before HostObjectAt, which may change it.
    const int error = platform::LastOsError();
    const HostObjectKind there = platform::HostObjectAt(target.string());
    if (there != HostObjectKind::kNone) Fail(sourcePath, WillNotWriteOver(target, there));
    else Fail(sourcePath, "cannot create " + target.string() + ": " + platform::OsErrorText(error));
    return;
  }
  TCopyRecord record;
  record.SourcePath = sourcePath;
  record.Target = target.string();
  observer_.Record(record);
}

void TCopyOut::CopyTree(const TFileEntry& directory, const std::string& sourcePath, const fs::path& target,
                        TreeWalkGuard& guard) {
  if (!platform::MakeFolder(target.string())) {
    const int error = platform::LastOsError();
    const HostObjectKind there = platform::HostObjectAt(target.string());
    if (there != HostObjectKind::kNone) Fail(sourcePath, WillNotWriteOver(target, there));
    else Fail(sourcePath, "cannot create " + target.string() + ": " + platform::OsErrorText(error));
    return;
  }
  std::vector<TFileEntry> children;
  std::string problem;
  ListChildren(directory, sourcePath, children, problem);
  // A listing problem is reported and marks failure, but the children that were listed are still
  // copied.
  if (!problem.empty()) {
    observer_.Problem(problem);
    failed_ = true;
  }
  for (const TFileEntry& child : children) {
    if (CheckCancel()) return;
    CopyChild(child, JoinPath(sourcePath, child.Name), target / child.Name, guard);
  }
  // Set after the children, since creating them changes the folder's write time.
  SetTime(directory, target);
}

void TCopyOut::CopyChild(const TFileEntry& child, const std::string& childPath, const fs::path& childTarget,
                         TreeWalkGuard& guard) {
  // Every child path is checked for containment before anything is made for it.
  if (!Inside(childTarget, childPath)) return;
  if ((child.Attributes & kAttrSymlink) != 0) {
    CopyLink(child, childPath, childTarget);
  } else if (child.IsDirectory()) {
    const auto verdict = guard.Check(child);
    if (verdict != TreeWalkGuard::Verdict::Enter) {
      observer_.Problem(TreeWalkGuard::SkipText(verdict, childPath));
      // Only some verdicts mark the copy as incomplete; the rest are just reported.
      if (TreeWalkGuard::LeavesIncomplete(verdict)) failed_ = true;
      return;
    }
    const TreeWalkGuard::Inside inside(guard, child);
    CopyTree(child, childPath, childTarget, guard);
    // A folder's own named streams are copied after its contents.
    CopyStreams(child, childPath, childTarget);
  } else if (IsMetadataWithoutData(child)) {
    Skip(childPath, "volume metadata without a data stream");
  } else if ((child.Attributes & kAttrSpecial) == 0) {
    CopyFile(child, childPath, childTarget, "");
    CopyStreams(child, childPath, childTarget);
  } else {
    Skip(childPath, SpecialText(child));
  }
}

}  // namespace vandrel
