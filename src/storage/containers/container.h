// Disk-image containers (forensic and virtual-machine formats) read through
// their own libraries. A container hands out the disk it holds as bytes at
// an offset; the drive over it does the rest.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace vandrel {

enum class TContainerKind : std::uint8_t { Raw, Ewf, Vhd, Vhdx, Vmdk, Qcow };

// "E01 image", "VHDX image", ...; "Disk image" for a raw one.
const char* ContainerKindName(TContainerKind kind);

// Bytes the signature probe looks at from either end of the file.
inline constexpr std::size_t kContainerProbeBytes = 512;

// The container kind a file's first and last bytes show; Raw when none.
// `tail` is the file's last bytes (a fixed VHD keeps its footer there only).
TContainerKind ProbeContainer(std::span<const std::uint8_t> head, std::span<const std::uint8_t> tail);

class TImageContainer {
 public:
  virtual ~TImageContainer() = default;
  TImageContainer(const TImageContainer&) = delete;
  TImageContainer& operator=(const TImageContainer&) = delete;

  TContainerKind Kind() const { return kind_; }
  std::uint64_t MediaSize() const { return mediaSize_; }
  // The sector size the container records; 0 when it records none.
  std::uint32_t BytesPerSector() const { return bytesPerSector_; }

  // Exactly `length` bytes of the disk at `offset`, or false: a chunk the
  // library cannot read or whose check fails is logged with its sectors
  // and never handed out. Safe on several threads (the handle is guarded).
  virtual bool ReadAt(std::uint64_t offset, std::uint8_t* buffer, std::size_t length) = 0;
  // What the container records about the disk, as (caption, value).
  virtual std::vector<std::pair<std::string, std::string>> Facts() = 0;

  // Every file the container was opened from (segments, extents, parents).
  std::vector<std::string> Files;

 protected:
  TImageContainer(TContainerKind kind, std::string path) : kind_(kind), path_(std::move(path)) {}
  // Logs the failed read's sector range with the library's reason.
  void LogReadFailure(std::uint64_t offset, std::size_t length, const std::string& reason) const;
  // Calls `readOnce` (a library read at an offset: bytes read, 0 at the
  // end, -1 with `reason` set) until `length` bytes are in; logs and
  // fails at the first failure.
  bool ReadWhole(std::uint64_t offset, std::uint8_t* buffer, std::size_t length,
                 const std::function<std::int64_t(std::uint8_t*, std::size_t, std::uint64_t, std::string&)>& readOnce) const;

  TContainerKind kind_;
  std::string path_;
  std::uint64_t mediaSize_ = 0;
  std::uint32_t bytesPerSector_ = 0;
};

// Opens the container at `path`. Null with `error` empty for a raw file;
// null with `error` set when the file is a container that cannot be opened
// (a missing parent, a missing segment, damage).
std::unique_ptr<TImageContainer> OpenImageContainer(const std::string& path, std::string& error);

// One opener per format, each in its own file.
std::unique_ptr<TImageContainer> OpenEwfImage(const std::string& path, std::string& error);
std::unique_ptr<TImageContainer> OpenVhdiImage(const std::string& path, TContainerKind kind, std::string& error);
std::unique_ptr<TImageContainer> OpenVmdkImage(const std::string& path, std::string& error);
std::unique_ptr<TImageContainer> OpenQcowImage(const std::string& path, std::string& error);

// The file a differencing image names as its parent, looked for beside the
// child first (images move between machines with their parents), then
// where the child says; empty when it is in neither place.
std::string FindParentFile(const std::string& childPath, const std::string& storedName);

// The text of a libyal error, which it frees.
template <typename Error, typename Sprint, typename Free>
std::string TakeLibyalError(Error*& error, Sprint sprint, Free free) {
  if (error == nullptr) return "unknown error";
  char text[1024] = {};
  sprint(error, text, sizeof(text) - 1);
  free(&error);
  error = nullptr;
  std::string result(text);
  // The library's text is a backtrace, one line per level: the last says most.
  while (!result.empty() && (result.back() == '\n' || result.back() == '\r' || result.back() == ' ')) result.pop_back();
  const auto line = result.rfind('\n');
  return line == std::string::npos ? result : result.substr(line + 1);
}

}  // namespace vandrel
