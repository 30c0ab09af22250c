// `cp [-r] ADDR PATH DEST`: copy files out of a volume.
#include <sys/stat.h>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

#include <nlohmann/json.hpp>

#include "cli/progress.h"
#include "cli/volume_files.h"
#include "filesystems/dir_list_ex.h"
#include "filesystems/folder_listing.h"

namespace vandrel::cli {
namespace {

namespace fs = std::filesystem;

struct CpOptions {
  std::string address;
  std::string path;
  std::string destination;
  std::string report;
  bool recursive = false;
  bool force = false;
};

// The copy's record, one JSON line per file copied, skipped, damaged or
// failed, as imaging tools keep an error log beside an image.
class CopyReport {
 public:
  explicit CopyReport(const std::string& path) {
    if (path.empty()) return;
    out_.open(path, std::ios::binary | std::ios::trunc);
    if (!out_) throw CliError(kExitFailure, "cannot create the report " + path + ": " + std::strerror(errno));
  }
  void Add(const std::string& path, const std::string& result, const std::string& target, std::int64_t size,
           const std::string& reason = "", const TByteRanges& unread = {}) {
    if (!out_.is_open()) return;
    nlohmann::json j;
    j["path"] = path;
    j["result"] = result;
    if (!target.empty()) j["target"] = target;
    if (size >= 0) j["size"] = size;
    if (!reason.empty()) j["reason"] = reason;
    if (!unread.empty()) {
      nlohmann::json ranges = nlohmann::json::array();
      for (const auto& [offset, length] : unread) ranges.push_back({{"offset", offset}, {"length", length}});
      j["unread"] = ranges;
    }
    out_ << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    out_.flush();
  }

 private:
  std::ofstream out_;
};

// Writes a copy with holes where its bytes are zeros: what the volume does
// not hold (holes, sparse runs, the unreadable, a size beyond the map)
// takes no room in the copy.
class SparseFile {
 public:
  explicit SparseFile(int fd) : fd_(fd) {}
  void Write(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kBlock = 4096;
    std::size_t run = 0;  // nonzero bytes waiting at data
    for (std::size_t at = 0; at < size;) {
      const std::size_t piece = std::min(kBlock - (at_ + at) % kBlock, size - at);
      const bool zero = std::all_of(data + at, data + at + piece, [](std::uint8_t b) { return b == 0; });
      if (zero) {
        Flush(data + at - run, run, at_ + at - run);
        run = 0;
      } else {
        run += piece;
      }
      at += piece;
    }
    Flush(data + size - run, run, at_ + size - run);
    at_ += size;
  }
  // The copy's full size, its zero tail included.
  void Finish() {
    if (::ftruncate(fd_, static_cast<off_t>(at_)) != 0) Fail();
  }

 private:
  void Flush(const std::uint8_t* data, std::size_t size, std::uint64_t offset) {
    while (size > 0) {
      const ssize_t wrote = ::pwrite(fd_, data, size, static_cast<off_t>(offset));
      if (wrote <= 0) {
        if (wrote < 0 && errno == EINTR) continue;
        Fail();
      }
      data += wrote;
      size -= static_cast<std::size_t>(wrote);
      offset += static_cast<std::uint64_t>(wrote);
    }
  }
  [[noreturn]] static void Fail() { throw CliError(kExitFailure, std::string("write error: ") + std::strerror(errno)); }

  int fd_;
  std::uint64_t at_ = 0;
};

const char* KindText(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// The permission bits a new file gets from the user's umask.
mode_t NewFileMode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

// Puts the finished `temporary` under `target`'s name. Without `replace`
// an object that appeared there meanwhile is kept, never overwritten.
bool PlaceFile(const std::string& temporary, const std::string& target, bool replace) {
  if (replace) return ::rename(temporary.c_str(), target.c_str()) == 0;
  if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // File systems without RENAME_NOREPLACE: link() never replaces either.
  if (::link(temporary.c_str(), target.c_str()) != 0) return false;
  ::unlink(temporary.c_str());
  return true;
}

// NTFS metadata kept only as indexes or named streams ($Secure, and $ObjId,
// $Quota, $Reparse in $Extend): no unnamed data to copy, so nothing failed.
bool IsMetadataWithoutData(const TFileEntry& entry) {
  if (entry.Fs == nullptr || entry.Fs->GetKind() != TFileSystemKind::kNtfs || entry.Name.empty() || entry.Name[0] != '$') return false;
  TDirListEx streams;
  if (!entry.Fs->ListStreams(entry, streams)) return false;
  for (std::int32_t i = 0; i < streams.Count(); ++i) {
    const TFileEntry* stream = streams.Items(i);
    if (stream != nullptr && stream->ParentId == 0x80 && stream->Name.empty()) return false;
  }
  return true;
}

// NTFS records below this one are the volume's own files.
constexpr std::int64_t kFirstUserRecord = 64;

// A copy that is in place with what could be read; its damage is the message.
class DamagedCopy : public CliError {
 public:
  explicit DamagedCopy(const std::string& message) : CliError(kExitFailure, message) {}
};

class Copier {
 public:
  // Everything is written inside `root`, an existing or new folder.
  Copier(TDeviceManager& devices, const fs::path& root, bool showProgress, bool force, CopyReport& report)
      : devices_(devices),
        root_(fs::weakly_canonical(fs::absolute(root))),
        progress_(showProgress),
        force_(force),
        report_(report) {}

  // Writes the entry's data, or its named `stream`, as a regular file at
  // `target`. Only a regular file is ever replaced there, and only when
  // `replace` (the user named it, or asked for --force); the destination's
  // final name is never followed as a link. A copy with damage is kept,
  // zeros (holes) in place of what could not be read, and thrown as
  // DamagedCopy once it is in place.
  void CopyFile(const TFileEntry& entry, const std::string& sourcePath, const fs::path& target, bool replace,
                const std::string& stream = "") {
    struct stat st {};
    const bool exists = ::lstat(target.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode))
      throw CliError(kExitFailure, "will not write over " + target.string() + ": it is " + KindText(st.st_mode));
    if (exists && !replace) throw CliError(kExitFailure, target.string() + " exists (--force replaces it)");
    // A fresh name of our own beside the target (O_EXCL: nothing planted
    // there is opened or followed).
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::string temporary = (folder / ".vandrel-partial-XXXXXX").string();
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) throw CliError(kExitFailure, "cannot create " + target.string() + ": " + std::strerror(errno));
    ::fchmod(fd, NewFileMode());
    ProgressBar bar(entry.Name, static_cast<std::uint64_t>(std::max<std::int64_t>(entry.Size, 0)),
                    progress_ && ProgressBar::Wanted(false));
    std::string damage;
    TByteRanges unread;
    std::uint64_t size = 0;
    try {
      SparseFile out(fd);
      size = CopyEntryData(
          devices_, entry, stream, [&out](const std::uint8_t* data, std::size_t bytes) { out.Write(data, bytes); },
          [&bar](std::uint64_t bytes) { bar.Add(bytes); }, &damage, &unread);
      out.Finish();
    } catch (...) {
      ::close(fd);
      ::unlink(temporary.c_str());
      throw;
    }
    bar.Finish();
    if (::close(fd) != 0) {
      ::unlink(temporary.c_str());
      throw CliError(kExitFailure, "write error: " + target.string());
    }
    // A file appears under its name only once it is complete.
    if (!PlaceFile(temporary, target.string(), exists)) {
      const std::string why = std::strerror(errno);
      ::unlink(temporary.c_str());
      throw CliError(kExitFailure, "cannot create " + target.string() + ": " + why);
    }
    SetTime(entry, target);
    report_.Add(sourcePath, damage.empty() ? "copied" : "damaged", target.string(), static_cast<std::int64_t>(size), damage,
                unread);
    if (!damage.empty()) throw DamagedCopy(damage);
  }

  // Named data streams (NTFS) as NAME:STREAM files beside the copy.
  void CopyStreams(const TFileEntry& entry, const std::string& sourcePath, const fs::path& target) {
    if (entry.Fs == nullptr || !entry.Fs->HasStreams()) return;
    TDirListEx streams;
    if (!entry.Fs->ListStreams(entry, streams)) return;
    for (std::int32_t i = 0; i < streams.Count(); ++i) {
      const TFileEntry* stream = streams.Items(i);
      if (stream == nullptr || stream->ParentId != 0x80 || stream->Name.empty()) continue;
      const std::string streamPath = sourcePath + ":" + stream->Name;
      const std::string name = target.filename().string() + ":" + PresentName(stream->Name);
      // The volume's own files keep journals and the bad-cluster map as
      // streams as large as the volume.
      if (!entry.Name.empty() && entry.Name[0] == '$' && entry.ObjectId < kFirstUserRecord) {
        std::cerr << "vandrel-cli: " << TerminalText(streamPath) << ": stream of volume metadata, not copied\n";
        report_.Add(streamPath, "skipped", "", -1, "stream of volume metadata");
        continue;
      }
      Guarded(streamPath, [&] {
        if (name.size() > kMaxNameBytes)
          throw CliError(kExitFailure, "named stream not copied: " + name + " is longer than a file name may be");
        const fs::path streamTarget = target.parent_path() / name;
        CheckInside(streamTarget);
        CopyFile(entry, streamPath, streamTarget, force_, stream->Name);
      });
    }
  }

  // A FIFO, socket or device is left out, and says so.
  void SkipSpecial(const TFileEntry& entry, const std::string& sourcePath) {
    const char* kind = "a special file";
    switch (SpecialInfo(entry).Kind) {
      case TSpecialKind::Fifo: kind = "a FIFO"; break;
      case TSpecialKind::Socket: kind = "a socket"; break;
      case TSpecialKind::CharDevice: kind = "a character device"; break;
      case TSpecialKind::BlockDevice: kind = "a block device"; break;
      case TSpecialKind::Unknown: break;
    }
    std::cerr << "vandrel-cli: " << TerminalText(sourcePath) << ": " << kind << ", not copied\n";
    report_.Add(sourcePath, "skipped", "", -1, std::string(kind) + ", not copied");
  }

  // Runs one step of the copy; its failure is told and counted, and the
  // copy goes on with the others.
  template <typename Step>
  void Guarded(const std::string& sourcePath, Step step) {
    try {
      step();
    } catch (const DamagedCopy& e) {
      std::cerr << "vandrel-cli: " << TerminalText(sourcePath) << ": " << TerminalText(e.what()) << "\n";
      failed_ = true;
    } catch (const CliError& e) {
      std::cerr << "vandrel-cli: " << TerminalText(sourcePath) << ": " << TerminalText(e.what()) << "\n";
      report_.Add(sourcePath, "failed", "", -1, e.what());
      failed_ = true;
    }
  }

  // A symbolic link is made again as a link with the text the volume
  // stores: never followed, never written over anything already there.
  static void CopyLink(const TFileEntry& entry, const fs::path& target) {
    const std::string text = LinkTarget(entry);
    if (text.empty()) throw CliError(kExitFailure, "cannot read the link " + entry.Name);
    if (::symlink(text.c_str(), target.c_str()) == 0) return;
    const int error = errno;
    struct stat st {};
    if (error == EEXIST && ::lstat(target.c_str(), &st) == 0)
      throw CliError(kExitFailure, "will not write over " + target.string() + ": it is " + KindText(st.st_mode));
    throw CliError(kExitFailure, "cannot create " + target.string() + ": " + std::strerror(error));
  }

  // A directory at `target`: made, or one already there (not a link to one).
  static void MakeDirectory(const fs::path& target) {
    if (::mkdir(target.c_str(), 0777) == 0) return;
    const int error = errno;
    struct stat st {};
    if (error == EEXIST && ::lstat(target.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return;
      throw CliError(kExitFailure, "will not write over " + target.string() + ": it is " + KindText(st.st_mode));
    }
    throw CliError(kExitFailure, "cannot create " + target.string() + ": " + std::strerror(error));
  }

  void CopyTree(const std::string& sourcePath, const TFileEntry& directory, const fs::path& target, TreeWalkGuard& guard) {
    MakeDirectory(target);
    std::vector<TFileEntry> children;
    if (!ListChildren(directory, sourcePath, children)) failed_ = true;
    for (const TFileEntry& child : children) {
      const std::string childPath = JoinPath(sourcePath, child.Name);
      const fs::path childTarget = target / child.Name;
      Guarded(childPath, [&] {
        CheckInside(childTarget);
        if ((child.Attributes & kAttrSymlink) != 0) {
          CopyLink(child, childTarget);
          report_.Add(childPath, "copied", childTarget.string(), -1);
        } else if (child.IsDirectory()) {
          const auto verdict = guard.Check(child);
          if (verdict != TreeWalkGuard::Verdict::Enter) {
            if (guard.Report(verdict, childPath)) failed_ = true;
            return;
          }
          const TreeWalkGuard::Inside inside(guard, child);
          CopyTree(childPath, child, childTarget, guard);
          CopyStreams(child, childPath, childTarget);
        } else if (IsMetadataWithoutData(child)) {
          std::cerr << "vandrel-cli: " << TerminalText(childPath) << ": volume metadata without a data stream, not copied\n";
          report_.Add(childPath, "skipped", "", -1, "volume metadata without a data stream");
        } else if ((child.Attributes & kAttrSpecial) == 0) {
          Guarded(childPath, [&] { CopyFile(child, childPath, childTarget, force_); });
          CopyStreams(child, childPath, childTarget);
        } else {
          SkipSpecial(child, childPath);
        }
      });
    }
    SetTime(directory, target);
  }

  bool Failed() const { return failed_; }

 private:
  static void SetTime(const TFileEntry& entry, const fs::path& target) {
    if (entry.LastWriteTime == 0) return;
    struct utimbuf times {};
    times.modtime = static_cast<std::time_t>(FileTimeToUnix(entry.LastWriteTime));
    times.actime = entry.LastAccessTime != 0 ? static_cast<std::time_t>(FileTimeToUnix(entry.LastAccessTime)) : times.modtime;
    ::utime(target.c_str(), &times);
  }

  // Names from disk are single components already; the final path is
  // still checked, its existing part resolved, before anything is written.
  void CheckInside(const fs::path& target) const {
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(fs::absolute(target), ec);
    const auto [r, t] = std::mismatch(root_.begin(), root_.end(), resolved.begin(), resolved.end());
    if (ec || r != root_.end() || t == resolved.end())
      throw CliError(kExitFailure, "refusing to write outside " + root_.string() + ": " + target.string());
  }

  TDeviceManager& devices_;
  const fs::path root_;
  bool progress_;
  bool force_;
  CopyReport& report_;
  bool failed_ = false;
};

int RunCp(Session& session, const CpOptions& options) {
  TStorage* volume = OpenVolume(session, ParseAddress(options.address));
  const std::string sourcePath = NormalizePath(options.path);
  const TFileEntry entry = LookupEntry(volume, sourcePath);
  fs::path target = options.destination;
  std::error_code ec;
  const std::string leaf = entry.Name.empty() || sourcePath == "/" ? std::string("root") : entry.Name;
  // A folder the user names may be reached through a link; what is made
  // inside it never is.
  const bool intoFolder = fs::is_directory(target, ec);
  if (intoFolder) target /= leaf;
  CopyReport report(options.report);
  // A copy past the user's file size limit fails as that file's error.
  std::signal(SIGXFSZ, SIG_IGN);
  Copier copier(session.Devices(), entry.IsDirectory() ? target : fs::absolute(target).parent_path(), true, options.force,
                report);
  if ((entry.Attributes & kAttrSymlink) != 0) {
    Copier::CopyLink(entry, target);
    report.Add(sourcePath, "copied", target.string(), -1);
  } else if (entry.IsDirectory()) {
    if (!options.recursive) throw CliError(kExitFailure, sourcePath + " is a directory (use -r)");
    if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
    TreeWalkGuard guard(entry);
    copier.CopyTree(sourcePath, entry, target, guard);
  } else if ((entry.Attributes & kAttrSpecial) != 0) {
    copier.SkipSpecial(entry, sourcePath);
  } else {
    try {
      copier.CopyFile(entry, sourcePath, target, !intoFolder || options.force);
    } catch (const DamagedCopy&) {
      copier.CopyStreams(entry, sourcePath, target);
      throw;
    }
    copier.CopyStreams(entry, sourcePath, target);
  }
  return copier.Failed() ? kExitFailure : kExitOk;
}

const CommandRegistrar kRegistrar{{"cp", "Copy a file or (with -r) a directory out of a volume", [](CLI::App& command) {
                                     auto options = std::make_shared<CpOptions>();
                                     command.add_flag("-r,--recursive", options->recursive, "Copy directories");
                                     command.add_flag("-f,--force", options->force,
                                                      "Replace regular files already at the destination");
                                     command.add_option("--report", options->report,
                                                        "Write one JSON line per file copied, skipped, damaged or failed");
                                     command.add_option("ADDR", options->address, "Volume address D:P or D")->required();
                                     command.add_option("PATH", options->path, "Path inside the volume")->required();
                                     command.add_option("DEST", options->destination, "Target file or folder")->required();
                                     return std::function<int(Session&)>(
                                         [options](Session& session) { return RunCp(session, *options); });
                                   }}};

}  // namespace
}  // namespace vandrel::cli
