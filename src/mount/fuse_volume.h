// One mounted volume: a FUSE session over the low-level API, answering the
// kernel's requests from a TMountTree on its own worker threads. Every
// request that would change the volume is answered "read-only file system".
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace vandrel {

class TMountTree;

// A mount that failed or could not be taken down; the text says why.
class EMountError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How a read of bytes that lie as they are in a host file is answered.
enum class TMountReads : std::uint8_t {
  Copy,    // through the file's reader, like every other read
  Handle,  // libfuse reads the host file itself
  Splice,  // the kernel moves the host file's pages (libfuse falls back to Handle where it cannot)
};

struct TFuseVolumeOptions {
  std::string label;  // becomes the file-system name the system shows
  unsigned threads = 4;
  int timeoutMs = 5000;
  // Whether the kernel may follow the volume's links (nosymfollow when not).
  bool followLinks = false;
  TMountReads reads = TMountReads::Splice;
};

class TFuseVolume {
 public:
  // Mounts `tree` at the empty folder `folder`; returns once the volume
  // answers. Raises EMountError.
  TFuseVolume(TMountTree& tree, std::string folder, const TFuseVolumeOptions& options);
  ~TFuseVolume();
  TFuseVolume(const TFuseVolume&) = delete;
  TFuseVolume& operator=(const TFuseVolume&) = delete;

  const std::string& Folder() const;
  // The session still serves (false once unmounted from outside).
  bool Serving() const;
  // Takes the volume off its folder and ends the session. Without `force`
  // a busy volume stays and EMountError says so; with it, the volume is
  // detached at once and requests of files still open fail.
  void Stop(bool force);
  // Stop could not end the session (a request that never returns): its
  // threads may still use the tree, which must then outlive the program.
  bool Abandoned() const;

  class TSession;

 private:
  std::unique_ptr<TSession> session_;
};

// Why FUSE cannot be used here and what to do, in plain words ("" when it
// can).
std::string FuseProblem();
// libfuse's version ("3.14.0").
std::string FuseVersionText();

}  // namespace vandrel
