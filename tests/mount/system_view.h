// What the mount tests against real images share: their prerequisites, the
// system's own view of an image (the kernel for ext, ntfs-3g for NTFS, a
// copy made by mtools for FAT) and a vandrel-cli mount of it.
#pragma once

#include <string>
#include <vector>

namespace vandrel::test {

// Why a mount test of this kind cannot run here ("" when it can): root,
// /dev/fuse and the kind's reference tool.
std::string MissingForMountTest(const std::string& kind);

// The system's view of `image` in the empty folder `folder`; false with the
// tool's output in `error`.
bool MakeSystemView(const std::string& kind, const std::string& image, const std::string& folder, std::string& error);
// Takes a mounted view away again (a copy stays).
void ReleaseSystemView(const std::string& kind, const std::string& folder);

// vandrel-cli mounts the image's first volume at `folder` and serves it in
// the background; false with the tool's output in `error`.
bool MountWithCli(const std::string& image, const std::string& folder, std::string& error);
bool UnmountWithCli(const std::string& folder, std::string& error);

// Every path under `folder` with its type and (files) size, then every
// file's sha256, sorted: two trees are the same when their texts are.
// Devices, FIFOs and sockets are left out (they carry no data), and so are
// the lines of the paths in `leaveOut` ("./dir/name").
std::string DescribeTree(const std::string& folder, const std::vector<std::string>& leaveOut = {});
// The lines of `text` that do not end in " " and one of the paths.
std::string LeaveOutPaths(const std::string& text, const std::vector<std::string>& leaveOut);

// Mounts the image at `folder` with vandrel-cli, runs the shell `command`
// with $VOLUME naming the mounted file system, and unmounts again. False
// when the command fails; its stdout in `out`, its stderr in `err`.
bool RunInCliMount(const std::string& image, const std::string& folder, const std::string& command, std::string& out,
                   std::string& err);

}  // namespace vandrel::test
