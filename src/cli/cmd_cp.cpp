// `cp [-r] ADDR PATH DEST`: copy files out of a volume.
#include <csignal>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>

#include <nlohmann/json.hpp>

#include "cli/progress.h"
#include "cli/volume_files.h"
#include "mount/copy_out.h"

namespace vandrel::cli {
namespace {

namespace fs = std::filesystem;

// CLI11 writes into these fields through the shared_ptr the registrar holds, before RunCp reads
// them.
struct CpOptions {
  std::string address;
  std::string path;
  std::string destination;
  std::string report;
  bool recursive = false;
  bool force = false;
};

// The return after the switch covers values outside the four enumerators.
const char* ResultText(TCopyResult result) {
  switch (result) {
    case TCopyResult::Copied: return "copied";
    case TCopyResult::Damaged: return "damaged";
    case TCopyResult::Skipped: return "skipped";
    case TCopyResult::Failed: return "failed";
  }
  return "failed";
}

// The copy as the terminal shows it: a progress bar per file, a line for
// each item not copied whole, and with --report one JSON line per item, as
// imaging tools keep an error log beside an image.
class CliCopyObserver : public TCopyObserver {
 public:
  // `top` is the path the user named: its own lines need no path before
  // them. `namedTarget` is replaced without --force (the user named it).
  CliCopyObserver(const std::string& reportPath, std::string top, std::string namedTarget, bool force)
      : top_(std::move(top)), namedTarget_(std::move(namedTarget)), force_(force) {
    // Without --report no file is opened, and Write then returns at once because the stream is not
    // open.
    if (reportPath.empty()) return;
    // trunc replaces a report left by an earlier run rather than appending to it.
    report_.open(reportPath, std::ios::binary | std::ios::trunc);
    if (!report_) throw CliError(kExitFailure, "cannot create the report " + reportPath + ": " + std::strerror(errno));
  }

  // Each file gets a fresh bar, and shown_ is reset so the first FileProgress delta starts from
  // zero.
  void FileStarted(const TCopyProgress& progress) override {
    bar_ = std::make_unique<ProgressBar>(progress.Name, progress.FileSize, ProgressBar::Wanted(false));
    shown_ = 0;
  }
  // FileDone is cumulative and the bar wants increments: reports of 4096 and then 10240 call
  // Add(4096) and then Add(6144).
  void FileProgress(const TCopyProgress& progress) override {
    if (bar_) bar_->Add(progress.FileDone - shown_);
    shown_ = progress.FileDone;
  }
  // Resetting the bar ends its display before the next file starts one.
  void FileFinished(const TCopyProgress& /*progress*/) override { bar_.reset(); }

  // An existing file is overwritten only with --force, or when it is exactly the path the user
  // named as DEST; otherwise that item fails with a hint.
  TClashAnswer Clash(const TCopyClash& clash) override {
    if (force_ || clash.Target == namedTarget_) return {TClashChoice::Overwrite, false, ""};
    return {TClashChoice::Fail, false, "--force replaces it"};
  }

  // Every record goes to the report, but only items not copied reach stderr; the item the user
  // named is printed by its reason alone, without its path.
  void Record(const TCopyRecord& record) override {
    Write(record);
    if (record.Result == TCopyResult::Copied) return;
    std::cerr << "vandrel-cli: ";
    if (record.Result == TCopyResult::Skipped)
      std::cerr << TerminalText(record.SourcePath) << ": " << TerminalText(record.Reason) << ", not copied\n";
    else if (record.SourcePath == top_)
      std::cerr << TerminalText(record.Reason) << "\n";
    else
      std::cerr << TerminalText(record.SourcePath) << ": " << TerminalText(record.Reason) << "\n";
  }

  void Problem(const std::string& text) override { std::cerr << "vandrel-cli: " << TerminalText(text) << "\n"; }

 private:
  // One JSON object per line, flushed each time, so the report stays complete up to the last item
  // even if the run stops early.
  void Write(const TCopyRecord& record) {
    if (!report_.is_open()) return;
    nlohmann::json j;
    j["path"] = record.SourcePath;
    j["result"] = ResultText(record.Result);
    if (!record.Target.empty()) j["target"] = record.Target;
    if (record.Size >= 0) j["size"] = record.Size;
    if (!record.Reason.empty()) j["reason"] = record.Reason;
    if (!record.Unread.empty()) {
      nlohmann::json ranges = nlohmann::json::array();
      for (const TUnreadRange& range : record.Unread) {
        nlohmann::json sectors = nlohmann::json::array();
        // Each unread byte range carries the sector runs behind it, and sector_size lets a reader
        // map one onto the other.
        for (const TSectorRange& s : range.Sectors) sectors.push_back({{"first", s.First}, {"count", s.Count}});
        ranges.push_back({{"offset", range.Offset}, {"length", range.Length}, {"sectors", sectors}});
      }
      j["unread"] = ranges;
      j["sector_size"] = record.SectorSize;
    }
    // The replace handler swaps invalid UTF-8 in names from disk instead of letting dump throw.
    report_ << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    report_.flush();
  }

  std::ofstream report_;
  std::string top_;
  std::string namedTarget_;
  bool force_;
  std::unique_ptr<ProgressBar> bar_;
  std::uint64_t shown_ = 0;
};

// When DEST is an existing folder the copy goes inside it under the source name, or "root" for the
// volume root or an unnamed entry; otherwise DEST is the target itself and becomes namedTarget,
// which may be replaced without --force.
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
  // A symbolic link to a directory is copied as a link and needs no -r.
  if (entry.IsDirectory() && (entry.Attributes & kAttrSymlink) == 0 && !options.recursive)
    throw CliError(kExitFailure, sourcePath + " is a directory (use -r)");
  CliCopyObserver observer(options.report, sourcePath, intoFolder ? std::string() : target.string(), options.force);
  // A copy past the user's file size limit fails as that file's error.
  std::signal(SIGXFSZ, SIG_IGN);
  const bool tree = entry.IsDirectory() && (entry.Attributes & kAttrSymlink) == 0;
  // A tree's parent folders are made first; passing ec keeps create_directories from throwing.
  if (tree && target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  // The copy's base is the target folder itself for a tree, or the absolute parent folder of the
  // target for a single file.
  TCopyOut copy(tree ? target : fs::absolute(target).parent_path(), observer);
  copy.Copy(entry, sourcePath, target);
  // Any failure the copy recorded turns into the failure exit code.
  return copy.Failed() ? kExitFailure : kExitOk;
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
