/*
 * Implements the helpers that mount tests use to compare an image as the system sees it with the
 * same image served by vandrel-cli. Each function builds one shell command, quotes every path with
 * ShellQuote and runs it through RunCommand, whose captured output becomes the error text.
 * MakeSystemView and ReleaseSystemView must get the same kind, because exfat ties a loop device to
 * its mount and fat only makes a copy. DescribeTree turns either view into sortable text, trimmed
 * by LeaveOutPaths.
 */
#include "mount/system_view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "filesystems/reader_walk.h"
#include "mount/fuse_volume.h"
#include "mount/mount2_system.h"
#include "support/fixtures.h"

namespace vandrel::test {

// Root and FUSE are checked before any tool; a kind other than fat, ntfs or exfat needs no extra
// tool.
std::string MissingForMountTest(const std::string& kind) {
  const bool installed = FuseProblem().empty();
  if (!IsRoot() || !installed) return "needs root and a usable /dev/fuse";
  if (kind == "fat" && !HaveTool("mcopy")) return "mtools missing";
  if (kind == "ntfs" && !HaveTool("ntfs-3g")) return "ntfs-3g missing";
  if (kind == "exfat" && !HaveTool("mount.exfat-fuse")) return "exfat-fuse missing";
  return {};
}

bool MakeSystemView(const std::string& kind, const std::string& image, const std::string& folder, std::string& error) {
  if (kind == "ext") return RunCommand("mount -o ro,loop " + ShellQuote(image) + " " + ShellQuote(folder) + " 2>&1", error);
  if (kind == "ntfs") return RunCommand("ntfs-3g -o ro " + ShellQuote(image) + " " + ShellQuote(folder) + " 2>&1", error);
  // exfat-fuse wants a block device when run as root.
  if (kind == "exfat")
    return RunCommand("loop=$(losetup -f -r --show " + ShellQuote(image) + ") && { mount.exfat-fuse -o ro \"$loop\" " +
                          ShellQuote(folder) + " 2>&1 || { losetup -d \"$loop\"; false; }; }",
                      error);
  // Any kind not matched above, fat included, ends here: mcopy -s copies the whole tree into the
  // folder instead of mounting it.
  return RunCommand("MTOOLS_SKIP_CHECK=1 mcopy -s -n -i " + ShellQuote(image) + " ::/ " + ShellQuote(folder) + "/ 2>&1",
                    error);
}

void ReleaseSystemView(const std::string& kind, const std::string& folder) {
  std::string out;
  if (kind == "exfat") {
    // findmnt names the loop device before umount removes the mount, so it can still be detached;
    // the && keeps the device attached when umount fails.
    RunCommand("loop=$(findmnt -n -o SOURCE " + ShellQuote(folder) + "); umount " + ShellQuote(folder) +
                   " && losetup -d \"$loop\"",
               out);
    return;
  }
  // A fat copy is left in place, as nothing was mounted.
  if (kind != "fat") RunCommand("umount " + ShellQuote(folder), out);
}

bool MountWithCli(const std::string& image, const std::string& folder, std::string& error) {
  return RunCommand(std::string(VANDREL_CLI_PATH) + " --images-only --image " + ShellQuote(image) + " mount 0:0 " +
                        ShellQuote(folder) + " --background 2>&1",
                    error);
}

bool UnmountWithCli(const std::string& folder, std::string& error) {
  return RunCommand(std::string(VANDREL_CLI_PATH) + " umount " + ShellQuote(folder) + " 2>&1", error);
}

std::string LeaveOutPaths(const std::string& text, const std::vector<std::string>& leaveOut) {
  std::string kept;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const bool left = std::any_of(leaveOut.begin(), leaveOut.end(), [&](const std::string& path) {
      // A line is dropped only when a space precedes the path at its end: for "./a/b", "d ./a/b"
      // goes but "d ./xa/b" stays; the length test keeps compare from starting before the line.
      return line.size() >= path.size() + 1 && line.compare(line.size() - path.size() - 1, std::string::npos, " " + path) == 0;
    });
    if (!left) kept += line + "\n";
  }
  return kept;
}

std::string DescribeTree(const std::string& folder, const std::vector<std::string>& leaveOut) {
  std::string listing, hashes;
  const std::string cd = "cd " + ShellQuote(folder) + " && ";
  // Devices, FIFOs and sockets are pruned unprinted; files print type, size and path, everything
  // else type and path, sorted in C order so the directory order does not matter.
  EXPECT_TRUE(RunCommand(cd + "find . -mindepth 1 \\( -type b -o -type c -o -type p -o -type s \\) -prune -o "
                              "\\( -type f -printf '%y %s %p\\n' \\) -o -printf '%y %p\\n' | LC_ALL=C sort",
                         listing));
  // Hashed by eight readers at once.
  EXPECT_TRUE(RunCommand(cd + "find . -type f -print0 | xargs -0 -r -P8 -n4 sha256sum | LC_ALL=C sort -k2", hashes));
  // The sha256sum lines also end in " ./path", so one leaveOut entry removes both a path's listing
  // line and its hash line.
  return LeaveOutPaths(listing + hashes, leaveOut);
}

bool RunInCliMount(const std::string& image, const std::string& folder, const std::string& command, std::string& out,
                   std::string& err) {
  out.clear();
  if (!MountWithCli(image, folder, err)) return false;
  const std::string errors = folder + ".stderr";
  // stderr goes to a side file so that `out` holds only stdout; `ok` reflects the shell's exit
  // status.
  const bool ok = RunCommand("VOLUME=" + ShellQuote(folder + "/FileSystem") + "; " + command + " 2>" + ShellQuote(errors), out);
  std::ifstream in(errors);
  err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  std::remove(errors.c_str());
  std::string ignored;
  // Runs even when the command failed, so the mount never outlives the call; a failed unmount is
  // not reported.
  UnmountWithCli(folder, ignored);
  return ok;
}

}  // namespace vandrel::test
