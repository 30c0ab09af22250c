/*
 * Recognises disk image containers by magic bytes at a file's start or a VHD footer at its end,
 * names them, and opens the matching format reader; also helpers every container uses.
 * OpenImageContainer reads up to kContainerProbeBytes from each end, ProbeContainer picks the
 * kind, and the per-format opener reopens the file by path. ReadWhole repeats a format's single
 * read until a buffer is full, logging through LogReadFailure in sector numbers. FindParentFile
 * locates the parent a differencing image names.
 */
#include "storage/containers/container.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "common/func.h"
#include "common/log.h"
#include "platform/files.h"

namespace vandrel {
namespace {

bool StartsWith(std::span<const std::uint8_t> bytes, std::string_view magic) {
  // A buffer shorter than the magic never matches.
  return bytes.size() >= magic.size() && std::memcmp(bytes.data(), magic.data(), magic.size()) == 0;
}

// Table entries are tried in order; the first matching magic decides.
struct Signature {
  TContainerKind kind;
  std::string_view magic;
};

// Magic at the start of the first file of each format.
constexpr std::array kHeadSignatures{
    Signature{TContainerKind::Ewf, std::string_view("EVF\x09\x0d\x0a\xff\x00", 8)},
    Signature{TContainerKind::Ewf, std::string_view("EVF2\x0d\x0a\x81\x00", 8)},
    Signature{TContainerKind::Vhdx, "vhdxfile"},
    // Dynamic and differencing VHDs copy their footer to the start.
    Signature{TContainerKind::Vhd, "conectix"},
    Signature{TContainerKind::Vmdk, "KDMV"},
    Signature{TContainerKind::Vmdk, "COWD"},
    Signature{TContainerKind::Vmdk, "# Disk DescriptorFile"},
    Signature{TContainerKind::Qcow, "QFI\xfb"},
};

constexpr std::string_view kVhdFooterCookie = "conectix";

}  // namespace

const char* ContainerKindName(TContainerKind kind) {
  switch (kind) {
    case TContainerKind::Ewf: return "E01 image";
    case TContainerKind::Vhd: return "VHD image";
    case TContainerKind::Vhdx: return "VHDX image";
    case TContainerKind::Vmdk: return "VMDK image";
    case TContainerKind::Qcow: return "QCOW2 image";
    case TContainerKind::Raw: break;
  }
  // Raw, and any value not listed above, gets the generic name.
  return "Disk image";
}

TContainerKind ProbeContainer(std::span<const std::uint8_t> head, std::span<const std::uint8_t> tail) {
  // The head is checked first, so a dynamic VHD is found by the footer copy at its start.
  for (const Signature& signature : kHeadSignatures)
    if (StartsWith(head, signature.magic)) return signature.kind;
  // A fixed VHD is the raw disk followed by a 512-byte footer.
  if (tail.size() >= kContainerProbeBytes &&
      StartsWith(tail.subspan(tail.size() - kContainerProbeBytes), kVhdFooterCookie))
    return TContainerKind::Vhd;
  return TContainerKind::Raw;
}

void TImageContainer::LogReadFailure(std::uint64_t offset, std::size_t length, const std::string& reason) const {
  // 512 is assumed while the sector size is unknown (0).
  const std::uint64_t sector = bytesPerSector_ > 0 ? bytesPerSector_ : 512;
  const std::uint64_t first = offset / sector;
  // Example: offset 1536, length 1024, 512-byte sectors: sectors 3-4. An empty range names one
  // sector.
  const std::uint64_t last = length == 0 ? first : (offset + length - 1) / sector;
  LogText(Sprintf("%s: %s: sectors %llu-%llu unreadable: %s", path_.c_str(), ContainerKindName(kind_),
                  static_cast<unsigned long long>(first), static_cast<unsigned long long>(last), reason.c_str()));
}

bool TImageContainer::ReadWhole(
    std::uint64_t offset, std::uint8_t* buffer, std::size_t length,
    const std::function<std::int64_t(std::uint8_t*, std::size_t, std::uint64_t, std::string&)>& readOnce) const {
  std::size_t done = 0;
  while (done < length) {
    std::string reason;
    const std::int64_t got = readOnce(buffer + done, length - done, offset + done, reason);
    // Zero means the data ended; negative means an error with its reason; more than was asked also
    // counts as failure.
    if (got <= 0 || static_cast<std::uint64_t>(got) > length - done) {
      LogReadFailure(offset + done, length - done, got == 0 ? "past the end of the data" : reason);
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

std::unique_ptr<TImageContainer> OpenImageContainer(const std::string& path, std::string& error) {
  error.clear();
  platform::BlockFile file;
  // Only regular files are probed; devices and folders, and files that cannot be opened, give
  // null.
  if (!file.Open(path, true, false, false) || file.Kind() != platform::FileKind::kRegular) return nullptr;
  const std::int64_t size = file.Size();
  if (size <= 0) return nullptr;
  std::array<std::uint8_t, kContainerProbeBytes> head{};
  std::array<std::uint8_t, kContainerProbeBytes> tail{};
  const std::int64_t headBytes = file.ReadAt(0, head.data(), head.size());
  std::int64_t tailBytes = 0;
  // A file shorter than the probe gets an empty tail, so only its head is checked.
  if (size >= static_cast<std::int64_t>(tail.size()))
    tailBytes = file.ReadAt(static_cast<std::uint64_t>(size) - tail.size(), tail.data(), tail.size());
  file.Close();
  // A failed read (negative count) becomes an empty span.
  const TContainerKind kind =
      ProbeContainer(std::span(head.data(), static_cast<std::size_t>(std::max<std::int64_t>(headBytes, 0))),
                     std::span(tail.data(), static_cast<std::size_t>(std::max<std::int64_t>(tailBytes, 0))));
  std::unique_ptr<TImageContainer> container;
  switch (kind) {
    // A raw image answers null with the error left empty, telling it apart from a container that
    // failed to open.
    case TContainerKind::Raw: return nullptr;
    case TContainerKind::Ewf: container = OpenEwfImage(path, error); break;
    case TContainerKind::Vhd:
    case TContainerKind::Vhdx: container = OpenVhdiImage(path, kind, error); break;
    case TContainerKind::Vmdk: container = OpenVmdkImage(path, error); break;
    case TContainerKind::Qcow: container = OpenQcowImage(path, error); break;
  }
  if (container == nullptr) {
    if (error.empty()) error = "cannot be read";
    // Example: "VHD image /x/a.vhd: cannot be read" when the opener gave no reason.
    error = std::string(ContainerKindName(kind)) + " " + path + ": " + error;
    LogText(error);
  }
  return container;
}

// Tried in order: the stored base name beside the child, an absolute stored path as it is, then a
// relative stored path under the child's folder; empty when none exists. Example: child
// "/img/b.vhd", stored "C:\vm\a.vhd": "/img/a.vhd", then "/img/C:/vm/a.vhd".
std::string FindParentFile(const std::string& childPath, const std::string& storedName) {
  if (storedName.empty()) return {};
  // Windows tools store the parent with backslashes.
  std::string name = storedName;
  std::replace(name.begin(), name.end(), '\\', '/');
  const auto slash = name.rfind('/');
  const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  const auto childSlash = childPath.rfind('/');
  // A child path without a slash gives an empty folder, so the names are tried relative to the
  // working directory.
  const std::string folder = childSlash == std::string::npos ? std::string() : childPath.substr(0, childSlash + 1);
  if (!base.empty() && platform::FileExists(folder + base)) return folder + base;
  if (name.starts_with('/') && platform::FileExists(name)) return name;
  if (!name.starts_with('/') && platform::FileExists(folder + name)) return folder + name;
  return {};
}

}  // namespace vandrel
