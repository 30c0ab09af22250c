// Files and folders a copy makes on the host. A file appears under its
// name only once it is complete; what reads as zeros takes no room.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vandrel::platform {

enum class HostObjectKind { kNone, kRegular, kDirectory, kSymlink, kFifo, kCharDevice, kBlockDevice, kSocket, kOther };

// What is at `path`, its last component not followed; kNone when nothing is.
HostObjectKind HostObjectAt(const std::string& path);

// A new file written under a fresh temporary name beside its target and
// moved there when finished. Until Place succeeds nothing is at the target,
// and the temporary goes when the object does.
class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Makes the temporary in the target's folder (O_EXCL: nothing planted
  // there is opened or followed), with the permissions the user's umask
  // gives new files. False with the last OS error set.
  bool Create(const std::string& target);
  // The next `size` bytes; blocks of zeros become holes. False with the
  // last OS error set.
  bool Write(const std::uint8_t* data, std::size_t size);
  // The next `length` bytes read as zeros: left as a hole, never written.
  void Skip(std::uint64_t length) { at_ += length; }
  // Gives the file its full size, holes at its end included, and closes it.
  bool Finish();
  // Moves the finished file to its target. Without `replace` an object that
  // appeared there meanwhile is kept (the error is then EEXIST).
  bool Place(bool replace);
  // Removes the temporary (a failed or cancelled copy).
  void Discard();

  std::uint64_t Size() const { return at_; }

 private:
  bool Flush(const std::uint8_t* data, std::size_t size, std::uint64_t offset);

  int fd_ = -1;
  std::string temporary_;
  std::string target_;
  std::uint64_t at_ = 0;
};

// A folder at `path`: made, or one already there (not a link to one).
// False with the last OS error set (EEXIST: something else is there).
bool MakeFolder(const std::string& path);
// A symbolic link at `path` holding `text`; never replaces anything.
bool MakeLink(const std::string& path, const std::string& text);
// Modification and access times, seconds since 1970 (UTC).
void SetTimes(const std::string& path, std::int64_t modified, std::int64_t accessed);

}  // namespace vandrel::platform
