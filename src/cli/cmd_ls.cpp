// `ls [-R] ADDR [PATH]`: the files of a volume.
#include <nlohmann/json.hpp>

#include <ctime>
#include <iostream>

#include "cli/volume_files.h"
#include "common/func.h"

namespace vandrel::cli {
namespace {

// Options that CLI11 fills in the registrar and RunLs reads; path is "/", the volume root, when
// PATH is not given.
struct LsOptions {
  std::string address;
  std::string path = "/";
  bool recursive = false;
};

// Turns Unix seconds into a UTC "YYYY-MM-DD HH:MM" string with gmtime_r. An mtime of 0, meaning no
// write time, prints as 1970-01-01 00:00. The result is "-" only when gmtime_r cannot convert the
// value.
std::string FormatTime(std::int64_t unixSeconds) {
  std::tm tm{};
  const std::time_t t = static_cast<std::time_t>(unixSeconds);
  if (::gmtime_r(&t, &tm) == nullptr) return "-";
  char text[32] = {};
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &tm);
  return text;
}

// Prints one entry, either as a one-line JSON object (so a listing is one object per line) or as
// an ls -l style line. `path` is the full path that is printed, not entry.Name.
void PrintEntry(const TFileEntry& entry, const std::string& path, bool json) {
  // A LastWriteTime of 0 means no time was recorded, so it stays 0 instead of going through
  // FileTimeToUnix.
  const std::int64_t mtime = entry.LastWriteTime != 0 ? FileTimeToUnix(entry.LastWriteTime) : 0;
  const TSpecialInfo special = SpecialInfo(entry);
  const bool device = special.Kind == TSpecialKind::CharDevice || special.Kind == TSpecialKind::BlockDevice;
  if (json) {
    nlohmann::json j;
    j["path"] = path;
    j["type"] = EntryTypeName(entry);
    // Directories report size 0 in both formats, whatever entry.Size holds.
    j["size"] = entry.IsDirectory() ? 0 : entry.Size;
    j["mtime"] = mtime;
    j["attributes"] = entry.Attributes;
    // When the damaged flag is set but Damage is None, the SizeBeyondMap text is used, so a
    // flagged entry always gets a "damage" field.
    if ((entry.Attributes & kAttrDamaged) != 0)
      j["damage"] = entry.Damage != TDamage::None ? DamageText(entry.Damage) : DamageText(TDamage::SizeBeyondMap);
    if ((entry.Attributes & kAttrSymlink) != 0) j["target"] = LinkTarget(entry);
    if ((entry.Attributes & kAttrJunction) != 0) j["reparse"] = "junction";
    if (special.Kind != TSpecialKind::Unknown) j["special"] = SpecialKindName(special.Kind);
    if (device) {
      j["major"] = special.Major;
      j["minor"] = special.Minor;
    }
    // dump(-1) gives compact single-line output; error_handler_t::replace swaps invalid UTF-8 in
    // on-disk names for replacement characters instead of throwing.
    std::cout << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    return;
  }
  // Special files by the letters `ls -l` gives them, devices with their
  // numbers in place of a size.
  const char* const kSpecialLetters = "opcbs";
  // A symlink wins over a directory, and a directory wins over a special file. The special letter
  // is picked by the numeric value of special.Kind, so the order of "opcbs" must follow the order
  // of TSpecialKind's enumerators.
  const char type = (entry.Attributes & kAttrSymlink) ? 'l'
                    : entry.IsDirectory()              ? 'd'
                    : (entry.Attributes & kAttrSpecial) ? kSpecialLetters[static_cast<int>(special.Kind)]
                                                        : '-';
  // The second column marks entries flagged deleted with 'x'.
  const char deleted = (entry.Attributes & kAttrDeleted) ? 'x' : ' ';
  // "%8u, %4u" is at least 14 characters wide, the same as "%14lld", so device numbers line up
  // with the sizes of other entries.
  const std::string size = device ? Sprintf("%8u, %4u", special.Major, special.Minor)
                                  : Sprintf("%14lld", static_cast<long long>(entry.IsDirectory() ? 0 : entry.Size));
  // Paths and link targets go through TerminalText, so no on-disk name can send control sequences
  // to the terminal.
  std::cout << type << deleted << ' ' << size << ' ' << FormatTime(mtime) << ' ' << TerminalText(path);
  if ((entry.Attributes & kAttrSymlink) != 0) std::cout << " -> " << TerminalText(LinkTarget(entry));
  std::cout << "\n";
}

// Prints all children of `directory` before descending, then recurses into the subdirectories in
// the same order. So each directory's own entries appear before any of its descendants.
// `incomplete` is only ever set, never cleared, across the whole walk.
void ListDirectory(const TFileEntry& directory, const std::string& path, bool recursive, bool json,
                   TreeWalkGuard& guard, bool& incomplete) {
  std::vector<TFileEntry> children;
  // A failed listing still prints whatever children it returned; it only marks the result
  // incomplete.
  if (!ListChildren(directory, path, children)) incomplete = true;
  for (const TFileEntry& child : children) PrintEntry(child, JoinPath(path, child.Name), json);
  if (!recursive) return;
  for (const TFileEntry& child : children) {
    // Symlinked directories are listed but never entered.
    if (!child.IsDirectory() || (child.Attributes & kAttrSymlink) != 0) continue;
    const std::string childPath = JoinPath(path, child.Name);
    // guard.Check vets each subdirectory before descent. A skipped one marks the listing
    // incomplete only when ReportSkip says the skip leaves it so.
    const auto verdict = guard.Check(child);
    if (verdict != TreeWalkGuard::Verdict::Enter) {
      if (ReportSkip(verdict, childPath)) incomplete = true;
      continue;
    }
    // `inside` lives only for this iteration, so whatever it registers with the guard covers
    // exactly the recursive call below.
    const TreeWalkGuard::Inside inside(guard, child);
    ListDirectory(child, childPath, recursive, json, guard, incomplete);
  }
}

// LookupEntry throws CliError for a missing path. A non-directory path prints just that entry and
// succeeds without the beyond-disk check. A directory is walked, and the exit code is kExitFailure
// when the walk was incomplete or the volume runs past its disk.
int RunLs(Session& session, const LsOptions& options) {
  TStorage* volume = OpenVolume(session, ParseAddress(options.address));
  const TFileEntry entry = LookupEntry(volume, options.path);
  const std::string path = NormalizePath(options.path);
  const bool json = session.Options().json;
  if (!entry.IsDirectory()) {
    PrintEntry(entry, path, json);
    return kExitOk;
  }
  // The guard is seeded with the starting directory before the walk begins.
  TreeWalkGuard guard(entry);
  bool incomplete = false;
  ListDirectory(entry, path, options.recursive, json, guard, incomplete);
  // What lies past the disk's end cannot be listed: the listing is partial.
  if (const std::string beyond = BeyondDiskEndText(volume); !beyond.empty()) {
    std::cerr << "vandrel-cli: " << options.address << ": " << beyond << "\n";
    incomplete = true;
  }
  return incomplete ? kExitFailure : kExitOk;
}

// The options live in a shared_ptr because CLI11 writes into its fields at parse time, after this
// lambda has returned, and the runner lambda captures the same object to read them.
const CommandRegistrar kRegistrar{{"ls", "List the files of a volume", [](CLI::App& command) {
                                     auto options = std::make_shared<LsOptions>();
                                     command.add_flag("-R,--recursive", options->recursive, "List subdirectories too");
                                     command.add_option("ADDR", options->address, "Volume address D:P or D")->required();
                                     command.add_option("PATH", options->path, "Directory or file (default /)");
                                     return std::function<int(Session&)>(
                                         [options](Session& session) { return RunLs(session, *options); });
                                   }}};

}  // namespace
}  // namespace vandrel::cli
