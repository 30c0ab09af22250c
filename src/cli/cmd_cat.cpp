// `cat ADDR [PATH]`: a file's bytes, or with no path the raw sectors of any
// storage, to stdout.
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <vector>

#include "cli/progress.h"
#include "cli/volume_files.h"
#include "common/func.h"

namespace vandrel::cli {
namespace {

struct CatOptions {
  std::string address;
  std::string path;
  bool follow = false;
};

// Links one --follow may pass, as many as Linux follows for one open.
constexpr int kMaxLinkHops = 40;

// The volume path a relative link target names from the link's folder;
// throws when the target leaves the volume.
std::string LinkDestination(const std::string& linkPath, const std::string& target) {
  const bool driveLetter = target.size() >= 2 && target[1] == ':' && std::isalpha(static_cast<unsigned char>(target[0]));
  if (target.empty() || target.front() == kPathDelimiter || driveLetter)
    throw CliError(kExitFailure, linkPath + " is a symbolic link to " + target + ", outside this volume");
  std::vector<std::string> parts;
  std::string folder = linkPath.substr(0, linkPath.rfind(kPathDelimiter));
  for (const std::string& text : {folder, target}) {
    std::size_t begin = 0;
    while (begin <= text.size()) {
      std::size_t end = text.find(kPathDelimiter, begin);
      if (end == std::string::npos) end = text.size();
      const std::string part = text.substr(begin, end - begin);
      if (part == "..") {
        if (parts.empty()) throw CliError(kExitFailure, linkPath + " is a symbolic link to " + target + ", outside this volume");
        parts.pop_back();
      } else if (!part.empty() && part != ".") {
        parts.push_back(part);
      }
      begin = end + 1;
    }
  }
  std::string out;
  for (const std::string& part : parts) out += kPathDelimiter + part;
  return out.empty() ? std::string(1, kPathDelimiter) : out;
}

// Moves bytes of a host file to stdout inside the kernel: copy_file_range
// to a regular file, sendfile to anything else that takes it (a pipe,
// /dev/null). Answers the bytes moved; 0 when stdout takes none that way.
class StdoutTransfer {
 public:
  StdoutTransfer() {
    struct stat st {};
    regular_ = ::fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode);
  }

  std::uint64_t operator()(int fd, std::int64_t offset, std::uint64_t length) {
    if (off_) return 0;
    // What the stream holds goes out first.
    std::fflush(stdout);
    auto position = static_cast<off_t>(offset);
    std::uint64_t moved = 0;
    while (moved < length) {
      const std::size_t want = static_cast<std::size_t>(length - moved);
      const ssize_t n = regular_ ? ::copy_file_range(fd, &position, STDOUT_FILENO, nullptr, want, 0)
                                 : ::sendfile(STDOUT_FILENO, fd, &position, want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && regular_ && moved == 0) {
        // Another file system, or one without it: sendfile still may.
        regular_ = false;
        continue;
      }
      // A failure of the output shows again when the rest is written.
      if (n <= 0) {
        off_ = moved == 0;
        break;
      }
      moved += static_cast<std::uint64_t>(n);
    }
    return moved;
  }

 private:
  bool regular_ = false;
  bool off_ = false;  // stdout took nothing this way: read the rest
};

// Raw sectors; unreadable ones are written as zeros, counted and reported,
// so a rescue copy keeps every position of the storage.
int CatRaw(Session& session, const Address& address) {
  TStorage* storage = ResolveAddress(session, address);
  ProgressBar bar(TDeviceManager::DisplayName(storage, true), static_cast<std::uint64_t>(std::max<std::int64_t>(storage->Size, 0)),
                  ProgressBar::Wanted(true));
  const std::int64_t unreadable = ReadRawStorage(
      storage, address.text, [](const std::uint8_t* data, std::size_t size) { WriteAll(stdout, data, size); }, bar,
      StdoutTransfer());
  std::fflush(stdout);
  const std::string beyond = BeyondDiskEndText(storage);
  if (!beyond.empty()) std::cerr << "vandrel-cli: " << address.text << ": " << beyond << ", not written\n";
  if (unreadable > 0) std::cerr << "vandrel-cli: " << unreadable << " unreadable sector(s) written as zeros\n";
  if (unreadable > 0 || !beyond.empty()) return kExitFailure;
  return kExitOk;
}

int RunCat(Session& session, const CatOptions& options) {
  const Address address = ParseAddress(options.address);
  if (options.path.empty()) return CatRaw(session, address);
  TStorage* volume = OpenVolume(session, address);
  std::string path = options.path;
  std::string stream;
  TFileEntry entry;
  const std::string normalized = NormalizePath(path);
  if (!volume->Reader->LookupPath(normalized, entry, true, nullptr)) {
    // "file:stream" names a named stream of the file.
    const auto colon = normalized.rfind(':');
    if (colon == std::string::npos || colon < normalized.rfind(kPathDelimiter)) throw CliError(kExitFailure, "not found: " + normalized);
    stream = normalized.substr(colon + 1);
    path = normalized.substr(0, colon);
  }
  entry = LookupEntry(volume, path);
  path = NormalizePath(path);
  for (int hops = 0; (entry.Attributes & kAttrSymlink) != 0; ++hops) {
    const std::string target = LinkTarget(entry);
    if (!options.follow) throw CliError(kExitFailure, path + " is a symbolic link to " + target + " (--follow reads what it names)");
    if (hops >= kMaxLinkHops) throw CliError(kExitFailure, path + ": too many levels of symbolic links");
    path = LinkDestination(path, target);
    entry = LookupEntry(volume, path);
  }
  if (entry.IsDirectory() && stream.empty()) throw CliError(kExitFailure, "is a directory: " + NormalizePath(path));
  ProgressBar bar(entry.Name, static_cast<std::uint64_t>(std::max<std::int64_t>(entry.Size, 0)), ProgressBar::Wanted(true));
  CopyEntryData(
      session.Devices(), entry, stream, [](const std::uint8_t* data, std::size_t size) { WriteAll(stdout, data, size); },
      [&bar](std::uint64_t bytes) { bar.Add(bytes); }, StdoutTransfer());
  bar.Finish();
  std::fflush(stdout);
  return kExitOk;
}

const CommandRegistrar kRegistrar{
    {"cat", "Write a file (PATH, or PATH:stream) or, without PATH, the raw storage to stdout", [](CLI::App& command) {
       auto options = std::make_shared<CatOptions>();
       command.add_option("ADDR", options->address, "Storage or volume address D:P or D")->required();
       command.add_option("PATH", options->path, "File path inside the volume");
       command.add_flag("--follow", options->follow, "Read what a symbolic link names (inside this volume only)");
       return std::function<int(Session&)>([options](Session& session) { return RunCat(session, *options); });
     }}};

}  // namespace
}  // namespace vandrel::cli
