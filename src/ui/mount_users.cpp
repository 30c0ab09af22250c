/*
 * Finds the processes that hold a folder by reading the /proc links of each process, never the
 * folder itself. ProgramsUsing strips trailing slashes from the folder and walks the numeric /proc
 * entries. For each one, UsesFolder compares the targets of the cwd, root and fd links, using
 * Inside, which matches on whole path components. A process that cannot be read, because it has
 * exited or belongs to another user, simply does not match.
 */
#include "ui/mount_users.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace vandrel {
namespace {

// Compares whole components: "/mnt/a" holds "/mnt/a" and "/mnt/a/b", but not "/mnt/ab".
bool Inside(const std::string& path, const std::string& folder) {
  return path == folder || (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

// Where a /proc link points; readlink only, so nothing in the mount is asked.
std::string LinkTarget(const std::filesystem::path& link) {
  std::error_code error;
  const std::filesystem::path target = std::filesystem::read_symlink(link, error);
  // An unreadable link yields "". That could match only an empty folder, which ProgramsUsing never
  // passes.
  return error ? std::string() : target.string();
}

bool UsesFolder(const std::filesystem::path& process, const std::string& folder) {
  // The working folder and root are checked before the open files, since they are cheaper than
  // listing fd.
  for (const char* link : {"cwd", "root"})
    if (Inside(LinkTarget(process / link), folder)) return true;
  std::error_code error;
  // increment(error) ends the loop on the first error, so an fd folder that cannot be listed
  // counts as not using the folder.
  for (std::filesystem::directory_iterator fd(process / "fd", error), end; !error && fd != end; fd.increment(error))
    if (Inside(LinkTarget(fd->path()), folder)) return true;
  return false;
}

}  // namespace

std::vector<std::string> ProgramsUsing(const std::string& folder) {
  std::vector<std::string> programs;
  if (folder.empty()) return programs;
  std::string plain = folder;
  while (plain.size() > 1 && plain.back() == '/') plain.pop_back();
  std::error_code error;
  for (std::filesystem::directory_iterator entry("/proc", error), end; !error && entry != end; entry.increment(error)) {
    const std::string pid = entry->path().filename().string();
    // Only entries whose names start with a digit are processes; entries such as "self" are
    // skipped.
    if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid.front()))) continue;
    if (!UsesFolder(entry->path(), plain)) continue;
    std::string name;
    // comm holds the short program name on one line; an unreadable or empty name becomes "a
    // program".
    std::getline(std::ifstream(entry->path() / "comm"), name);
    programs.push_back((name.empty() ? std::string("a program") : name) + " (pid " + pid + ")");
  }
  return programs;
}

}  // namespace vandrel
