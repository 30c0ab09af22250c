/*
 * Writes host output files through a temporary file that only takes the target's name at the end.
 * Calls run in order: Create, then Write any number of times, then Finish, then Place. Any failure
 * or the destructor calls Discard, which deletes the partial file. Write skips all-zero aligned
 * blocks, leaving holes, and Finish sets the final length.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "platform/errors.h"
#include "platform/output_files.h"

namespace vandrel::platform {

HostObjectKind HostObjectAt(const std::string& path) {
  struct stat st {};
  // lstat is used, so a symlink is reported as a symlink even when it points to a folder.
  if (::lstat(path.c_str(), &st) != 0) return HostObjectKind::kNone;
  if (S_ISREG(st.st_mode)) return HostObjectKind::kRegular;
  if (S_ISDIR(st.st_mode)) return HostObjectKind::kDirectory;
  if (S_ISLNK(st.st_mode)) return HostObjectKind::kSymlink;
  if (S_ISFIFO(st.st_mode)) return HostObjectKind::kFifo;
  if (S_ISCHR(st.st_mode)) return HostObjectKind::kCharDevice;
  if (S_ISBLK(st.st_mode)) return HostObjectKind::kBlockDevice;
  if (S_ISSOCK(st.st_mode)) return HostObjectKind::kSocket;
  return HostObjectKind::kOther;
}

namespace {
// The permission bits a new file gets from the user's umask.
mode_t NewFileMode() {
  // The umask can only be read by setting it, so it is set to 0 and restored at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}
}  // namespace

OutputFile::~OutputFile() { Discard(); }

bool OutputFile::Create(const std::string& target) {
  Discard();
  target_ = target;
  at_ = 0;
  const auto slash = target.rfind('/');
  // The temporary file sits in the target's folder, so the final rename never crosses file
  // systems. A target like "/x" uses "/".
  const std::string folder = slash == std::string::npos ? std::string(".") : target.substr(0, slash == 0 ? 1 : slash);
  std::string temporary = folder + (folder.back() == '/' ? "" : "/") + ".vandrel-partial-XXXXXX";
  fd_ = ::mkstemp(temporary.data());
  if (fd_ < 0) {
    CaptureErrno();
    return false;
  }
  temporary_ = temporary;
  ::fchmod(fd_, NewFileMode());
  return true;
}

bool OutputFile::Write(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kBlock = 4096;
  std::size_t run = 0;  // nonzero bytes waiting at data
  for (std::size_t at = 0; at < size;) {
    // Pieces end on 4096-byte boundaries of the file offset. For example, with at_=1000 and size
    // 5000, the pieces are 3096 and 1904 bytes; if only the second is nonzero, the last Flush
    // writes 1904 bytes at offset 4096.
    const std::size_t piece = std::min(kBlock - (at_ + at) % kBlock, size - at);
    const bool zero = std::all_of(data + at, data + at + piece, [](std::uint8_t b) { return b == 0; });
    if (zero) {
      // A zero piece ends the pending nonzero run, which is written before skipping; the skipped
      // bytes are never written and stay a hole.
      if (!Flush(data + at - run, run, at_ + at - run)) return false;
      run = 0;
    } else {
      run += piece;
    }
    at += piece;
  }
  if (!Flush(data + size - run, run, at_ + size - run)) return false;
  at_ += size;
  return true;
}

bool OutputFile::Flush(const std::uint8_t* data, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    const ssize_t wrote = ::pwrite(fd_, data, size, static_cast<off_t>(offset));
    if (wrote <= 0) {
      // Short writes continue from where they stopped, and EINTR retries. A write of zero bytes is
      // reported as EIO so the caller always sees an error code.
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote == 0) errno = EIO;
      CaptureErrno();
      return false;
    }
    data += wrote;
    size -= static_cast<std::size_t>(wrote);
    offset += static_cast<std::uint64_t>(wrote);
  }
  return true;
}

bool OutputFile::Finish() {
  // Truncating to at_ gives the file its full length even when it ends in skipped zero blocks.
  if (::ftruncate(fd_, static_cast<off_t>(at_)) != 0) {
    CaptureErrno();
    return false;
  }
  const int fd = fd_;
  // fd_ is cleared before close, so a failed close is not followed by a second close in Discard.
  fd_ = -1;
  if (::close(fd) != 0) {
    CaptureErrno();
    return false;
  }
  return true;
}

bool OutputFile::Place(bool replace) {
  // Place needs a finished file: a temporary that exists and a descriptor already closed by
  // Finish.
  if (temporary_.empty() || fd_ >= 0) {
    SetLastOsError(EINVAL);
    return false;
  }
  bool placed = false;
  if (replace) {
    placed = ::rename(temporary_.c_str(), target_.c_str()) == 0;
  } else if (::renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) == 0) {
    placed = true;
  } else if (errno == EINVAL || errno == ENOSYS) {
    // File systems without RENAME_NOREPLACE: link() never replaces either.
    placed = ::link(temporary_.c_str(), target_.c_str()) == 0;
    // After link succeeds, the temporary name is removed, leaving only the target.
    if (placed) ::unlink(temporary_.c_str());
  }
  if (!placed) {
    CaptureErrno();
    return false;
  }
  // Clearing the name keeps Discard from deleting the placed file.
  temporary_.clear();
  return true;
}

void OutputFile::Discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
}

bool MakeFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return true;
  const int error = errno;
  // An existing folder counts as success, but a file or symlink at that path does not; errno from
  // mkdir is saved first because the check may change it.
  if (error == EEXIST && HostObjectAt(path) == HostObjectKind::kDirectory) return true;
  SetLastOsError(error);
  return false;
}

bool MakeLink(const std::string& path, const std::string& text) {
  if (::symlink(text.c_str(), path.c_str()) == 0) return true;
  CaptureErrno();
  return false;
}

void SetTimes(const std::string& path, std::int64_t modified, std::int64_t accessed) {
  struct utimbuf times {};
  times.modtime = static_cast<std::time_t>(modified);
  times.actime = static_cast<std::time_t>(accessed);
  ::utime(path.c_str(), &times);
}

}  // namespace vandrel::platform
