#define FUSE_USE_VERSION 312
#include "mount/fuse_volume.h"

#include <fuse_lowlevel.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "common/log.h"
#include "mount/mount_tree.h"
#include "platform/mount_points.h"

namespace vandrel {
namespace {

// The volume cannot change beneath the kernel: its caches may keep entries,
// attributes and listings for as long as the mount lives.
constexpr double kCacheSeconds = 86400.0;
// Largest request the kernel hands over (max_pages 256).
constexpr unsigned kMaxRequestBytes = 1u << 20;
// Requests a sequential reader's readahead spans (measured: 4 beat 1 and 16).
constexpr unsigned kReadaheadRequests = 4;

struct TOpenFolder {
  std::uint64_t Ino = 0;
  std::shared_ptr<TMountListing> Listing;  // nullptr for the root's fixed items
};

// The open files and folders of one session. A forced unmount ends the
// session without their releases; what is left is freed when it has ended.
template <typename Handle>
class HandleSet {
 public:
  std::uint64_t Add(std::unique_ptr<Handle> handle) {
    std::lock_guard lock(mutex_);
    Handle* raw = handle.release();
    live_.insert(raw);
    return reinterpret_cast<std::uint64_t>(raw);
  }
  // Empty for a handle this set does not hold (never freed twice).
  std::unique_ptr<Handle> Take(std::uint64_t fh) {
    std::lock_guard lock(mutex_);
    auto* raw = reinterpret_cast<Handle*>(fh);
    if (live_.erase(raw) == 0) return nullptr;
    return std::unique_ptr<Handle>(raw);
  }
  std::vector<std::unique_ptr<Handle>> TakeAll() {
    std::lock_guard lock(mutex_);
    std::vector<std::unique_ptr<Handle>> all;
    for (Handle* raw : live_) all.emplace_back(raw);
    live_.clear();
    return all;
  }

 private:
  std::mutex mutex_;  // guards live_
  std::unordered_set<Handle*> live_;
};

// Mount options take ',' and '\' only escaped.
std::string EscapeOption(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == ',' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string FuseDevicePath() {
  // Tests point this at a node the user may not open, to act out a machine
  // where FUSE is closed to users whatever this machine's /dev/fuse allows.
  const char* path = std::getenv("VANDREL_FUSE_DEVICE");
  return path != nullptr && *path != '\0' ? path : "/dev/fuse";
}

}  // namespace

class TFuseVolume::TSession {
 public:
  TSession(TMountTree& tree, std::string folder) : tree_(tree), folder_(std::move(folder)) {}
  ~TSession() {
    try {
      Stop(true);
    } catch (...) {
    }
  }

  void Start(const TFuseVolumeOptions& options);
  void Stop(bool force);
  const std::string& Folder() const { return folder_; }
  bool Serving() const { return running_.load(); }
  bool Abandoned() const { return abandoned_; }

  static const fuse_lowlevel_ops& Operations();

 private:
  static TSession& Of(fuse_req_t req) { return *static_cast<TSession*>(fuse_req_userdata(req)); }
  static void Reply(fuse_req_t req, int error) { fuse_reply_err(req, error); }
  static fuse_entry_param Entry(std::uint64_t ino, const struct stat& attr) {
    fuse_entry_param e{};
    e.ino = ino;
    e.attr = attr;
    e.attr_timeout = kCacheSeconds;
    e.entry_timeout = kCacheSeconds;
    return e;
  }

  static void OpInit(void* data, fuse_conn_info* conn);
  static void OpLookup(fuse_req_t req, fuse_ino_t parent, const char* name);
  static void OpForget(fuse_req_t req, fuse_ino_t ino, std::uint64_t count);
  static void OpForgetMulti(fuse_req_t req, std::size_t count, fuse_forget_data* forgets);
  static void OpGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
  static void OpReadlink(fuse_req_t req, fuse_ino_t ino);
  static void OpOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
  static void OpReaddir(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t offset, fuse_file_info* fi);
  static void OpReaddirplus(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t offset, fuse_file_info* fi);
  static void OpReleasedir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
  static void OpOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
  static void OpRead(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t offset, fuse_file_info* fi);
  static void OpRelease(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
  static void OpLseek(fuse_req_t req, fuse_ino_t ino, off_t offset, int whence, fuse_file_info* fi);
  static void OpStatfs(fuse_req_t req, fuse_ino_t ino);
  void ListFolder(fuse_req_t req, std::size_t size, off_t offset, fuse_file_info* fi, bool plus);
  // Answers a read whose bytes all lie in host files (or are zeros) from
  // those files; false when some byte only the reader gives.
  bool ReplyFromHost(fuse_req_t req, const TMountOpenFile& file, std::size_t size, off_t offset);

  void Loop(unsigned threads);
  void KeepLinksInside();
  void TuneReadahead();
  bool AbortConnection();
  void MarkInitialised() {
    std::lock_guard lock(stateMutex_);
    initialised_ = true;
    stateChanged_.notify_all();
  }

  TMountTree& tree_;
  std::string folder_;
  fuse_session* session_ = nullptr;
  std::thread loop_;
  std::atomic<bool> running_{false};
  std::mutex stateMutex_;  // guards initialised_ and loopEnded_
  std::condition_variable stateChanged_;
  bool initialised_ = false;
  bool loopEnded_ = false;
  bool abandoned_ = false;
  dev_t device_ = 0;
  TMountReads reads_ = TMountReads::Splice;
  HandleSet<TMountOpenFile> files_;
  HandleSet<TOpenFolder> folders_;
};

// ------------------------------------------------------------- requests

void TFuseVolume::TSession::OpInit(void* data, fuse_conn_info* conn) {
  auto* self = static_cast<TSession*>(data);
  // Listings hand the attributes over, so `ls -l` and `find` look nothing
  // up twice.
  if ((conn->capable & FUSE_CAP_READDIRPLUS) != 0) conn->want |= FUSE_CAP_READDIRPLUS;
  conn->want &= ~static_cast<unsigned>(FUSE_CAP_READDIRPLUS_AUTO);
  if ((conn->capable & FUSE_CAP_ASYNC_READ) != 0) conn->want |= FUSE_CAP_ASYNC_READ;
  if ((conn->capable & FUSE_CAP_CACHE_SYMLINKS) != 0) conn->want |= FUSE_CAP_CACHE_SYMLINKS;
  // The kernel takes host files' pages from a pipe, no copy through ours.
  if (self->reads_ == TMountReads::Splice && (conn->capable & FUSE_CAP_SPLICE_WRITE) != 0)
    conn->want |= FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE;
  else
    conn->want &= ~static_cast<unsigned>(FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE);
  // Raises the kernel's request size (max_pages) for reads too.
  conn->max_write = kMaxRequestBytes;
  conn->max_read = 0;
  conn->max_readahead = kMaxRequestBytes;
  self->MarkInitialised();
}

void TFuseVolume::TSession::OpLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  try {
    std::uint64_t ino = 0;
    struct stat attr {};
    if (const int error = Of(req).tree_.Lookup(parent, name, ino, attr); error != 0) return Reply(req, error);
    const fuse_entry_param e = Entry(ino, attr);
    fuse_reply_entry(req, &e);
  } catch (const std::exception& e) {
    LogText(std::string("Mount: lookup: ") + e.what());
    Reply(req, EIO);
  }
}

void TFuseVolume::TSession::OpForget(fuse_req_t req, fuse_ino_t ino, std::uint64_t count) {
  Of(req).tree_.Forget(ino, count);
  fuse_reply_none(req);
}

void TFuseVolume::TSession::OpForgetMulti(fuse_req_t req, std::size_t count, fuse_forget_data* forgets) {
  for (std::size_t i = 0; i < count; ++i) Of(req).tree_.Forget(forgets[i].ino, forgets[i].nlookup);
  fuse_reply_none(req);
}

void TFuseVolume::TSession::OpGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* /*fi*/) {
  try {
    struct stat attr {};
    if (const int error = Of(req).tree_.GetAttr(ino, attr); error != 0) return Reply(req, error);
    fuse_reply_attr(req, &attr, kCacheSeconds);
  } catch (const std::exception& e) {
    LogText(std::string("Mount: getattr: ") + e.what());
    Reply(req, EIO);
  }
}

void TFuseVolume::TSession::OpReadlink(fuse_req_t req, fuse_ino_t ino) {
  try {
    std::string target;
    if (const int error = Of(req).tree_.ReadLink(ino, target); error != 0) return Reply(req, error);
    fuse_reply_readlink(req, target.c_str());
  } catch (const std::exception& e) {
    LogText(std::string("Mount: readlink: ") + e.what());
    Reply(req, EIO);
  }
}

void TFuseVolume::TSession::OpOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  try {
    auto folder = std::make_unique<TOpenFolder>();
    folder->Ino = ino;
    if (const int error = Of(req).tree_.OpenFolder(ino, folder->Listing); error != 0) return Reply(req, error);
    fi->fh = Of(req).folders_.Add(std::move(folder));
    // The kernel keeps the listing: the volume cannot change.
    fi->cache_readdir = 1;
    fi->keep_cache = 1;
    if (fuse_reply_open(req, fi) != 0) Of(req).folders_.Take(fi->fh);
  } catch (const std::exception& e) {
    LogText(std::string("Mount: opendir: ") + e.what());
    Reply(req, EIO);
  }
}

void TFuseVolume::TSession::ListFolder(fuse_req_t req, std::size_t size, off_t offset, fuse_file_info* fi,
                                       bool plus) {
  auto* folder = reinterpret_cast<TOpenFolder*>(fi->fh);
  std::vector<char> buffer(size);
  std::size_t used = 0;
  std::vector<std::uint64_t> taken;
  std::string name;
  for (auto at = static_cast<std::uint64_t>(std::max<off_t>(offset, 0));; ++at) {
    TMountTree::TFolderItem item;
    if (!tree_.FolderItem(folder->Ino, folder->Listing.get(), at, item)) break;
    if (item.Name.empty()) continue;
    name.assign(item.Name);
    const auto next = static_cast<off_t>(at + 1);
    std::size_t length = 0;
    if (plus) {
      const fuse_entry_param e = Entry(item.Ino, item.Attr);
      length = fuse_add_direntry_plus(req, buffer.data() + used, size - used, name.c_str(), &e, next);
    } else {
      length = fuse_add_direntry(req, buffer.data() + used, size - used, name.c_str(), &item.Attr, next);
    }
    if (length > size - used) break;
    used += length;
    // Each entry of a readdirplus reply is a lookup the kernel counts.
    if (plus && item.Ino >= 16) taken.push_back(item.Ino);
  }
  if (folder->Listing) tree_.CountLookups(*folder->Listing, taken);
  fuse_reply_buf(req, buffer.data(), used);
}

void TFuseVolume::TSession::OpReaddir(fuse_req_t req, fuse_ino_t, std::size_t size, off_t offset, fuse_file_info* fi) {
  try {
    Of(req).ListFolder(req, size, offset, fi, false);
  } catch (const std::exception& e) {
    LogText(std::string("Mount: readdir: ") + e.what());
    Reply(req, EIO);
  }
}

void TFuseVolume::TSession::OpReaddirplus(fuse_req_t req, fuse_ino_t, std::size_t size, off_t offset,
                                          fuse_file_info* fi) {
  try {
    Of(req).ListFolder(req, size, offset, fi, true);
  } catch (const std::exception& e) {
    LogText(std::string("Mount: readdirplus: ") + e.what());
    Reply(req, EIO);
  }
}

void TFuseVolume::TSession::OpReleasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  Of(req).folders_.Take(fi->fh);
  Reply(req, 0);
}

void TFuseVolume::TSession::OpOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  if ((fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & O_TRUNC) != 0) return Reply(req, EROFS);
  try {
    std::unique_ptr<TMountOpenFile> file;
    if (const int error = Of(req).tree_.Open(ino, file); error != 0) return Reply(req, error);
    fi->fh = Of(req).files_.Add(std::move(file));
    // File pages stay cached across opens: the volume cannot change.
    fi->keep_cache = 1;
    fi->noflush = 1;
    if (fuse_reply_open(req, fi) != 0) Of(req).tree_.Release(Of(req).files_.Take(fi->fh));
  } catch (const std::exception& e) {
    LogText(std::string("Mount: open: ") + e.what());
    Reply(req, EIO);
  }
}

// Reads take no lock: the open file's reader reads positionally, several
// workers at once.
void TFuseVolume::TSession::OpRead(fuse_req_t req, fuse_ino_t, std::size_t size, off_t offset, fuse_file_info* fi) {
  try {
    auto* file = reinterpret_cast<TMountOpenFile*>(fi->fh);
    if (file == nullptr || file->Reader == nullptr) return Reply(req, EBADF);
    size = std::min<std::size_t>(size, kMaxRequestBytes * 2);
    // Files opened with a host map exist only when reads may use it.
    if (file->Host != nullptr && Of(req).ReplyFromHost(req, *file, size, offset)) return;
    thread_local std::vector<std::uint8_t> buffer;
    if (buffer.size() < size) buffer.resize(size);
    // The kernel takes a short answer for the file's end: a request is
    // answered whole or fails, and the kernel then asks again page by page,
    // so the good pages around a damaged one still read. Zeros standing in
    // for unreadable data must not pass for the file's content.
    const TReadResult got = ReadFully(*file->Reader, offset, buffer.data(), size);
    if (!got.Ok()) return Reply(req, got.OsError != 0 ? got.OsError : EIO);
    fuse_reply_buf(req, reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(got.Bytes));
  } catch (const std::exception& e) {
    LogText(std::string("Mount: read: ") + e.what());
    Reply(req, EIO);
  }
}

bool TFuseVolume::TSession::ReplyFromHost(fuse_req_t req, const TMountOpenFile& file, std::size_t size, off_t offset) {
  const std::int64_t fileSize = file.Reader->Size();
  if (offset < 0 || offset >= fileSize) return false;
  const std::int64_t length = std::min<std::int64_t>(static_cast<std::int64_t>(size), fileSize - offset);
  thread_local std::vector<THostPiece> pieces;
  if (!file.Host->Cover(offset, length, pieces)) return false;
  // Zeros come from one shared page run; a longer piece takes several.
  static const std::vector<char> zeros(kMaxRequestBytes);
  thread_local std::vector<std::byte> storage;
  std::size_t count = 0;
  for (const THostPiece& piece : pieces)
    count += piece.Fd >= 0 ? 1 : static_cast<std::size_t>((piece.Length + kMaxRequestBytes - 1) / kMaxRequestBytes);
  storage.assign(sizeof(fuse_bufvec) + count * sizeof(fuse_buf), std::byte{0});
  auto* vector = new (storage.data()) fuse_bufvec{};
  vector->count = count;
  std::size_t at = 0;
  for (const THostPiece& piece : pieces) {
    if (piece.Fd >= 0) {
      fuse_buf& buf = vector->buf[at++];
      buf.size = static_cast<std::size_t>(piece.Length);
      buf.flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
      buf.fd = piece.Fd;
      buf.pos = piece.HostOffset;
      continue;
    }
    for (std::int64_t left = piece.Length; left > 0; left -= kMaxRequestBytes) {
      fuse_buf& buf = vector->buf[at++];
      buf.size = static_cast<std::size_t>(std::min<std::int64_t>(left, kMaxRequestBytes));
      buf.mem = const_cast<char*>(zeros.data());
    }
  }
  vector->idx = 0;
  vector->off = 0;
  // A host file that cannot be read fails the request (libfuse answers it
  // with the error); what is left is a reply the kernel did not take.
  const int error = fuse_reply_data(req, vector, FUSE_BUF_SPLICE_MOVE);
  if (error != 0) LogText("Mount: read reply not taken: " + std::string(std::strerror(-error)));
  return true;
}

void TFuseVolume::TSession::OpRelease(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  Of(req).tree_.Release(Of(req).files_.Take(fi->fh));
  Reply(req, 0);
}

// The kernel asks only for SEEK_DATA and SEEK_HOLE; it moves positions itself.
void TFuseVolume::TSession::OpLseek(fuse_req_t req, fuse_ino_t, off_t offset, int whence, fuse_file_info* fi) {
  try {
    auto* file = reinterpret_cast<TMountOpenFile*>(fi->fh);
    if (file == nullptr || file->Reader == nullptr) return Reply(req, EBADF);
    if (whence != SEEK_DATA && whence != SEEK_HOLE) return Reply(req, EINVAL);
    std::int64_t result = 0;
    if (const int error = Of(req).tree_.Seek(*file, offset, whence == SEEK_HOLE, result); error != 0) return Reply(req, error);
    fuse_reply_lseek(req, static_cast<off_t>(result));
  } catch (const std::exception& e) {
    LogText(std::string("Mount: lseek: ") + e.what());
    Reply(req, EIO);
  }
}

void TFuseVolume::TSession::OpStatfs(fuse_req_t req, fuse_ino_t) {
  std::uint64_t blockSize = 512, blocks = 0, available = 0;
  Of(req).tree_.VolumeSize(blockSize, blocks, available);
  struct statvfs st {};
  st.f_bsize = st.f_frsize = static_cast<unsigned long>(blockSize);
  st.f_blocks = static_cast<fsblkcnt_t>(blocks);
  st.f_bfree = st.f_bavail = static_cast<fsblkcnt_t>(available);
  st.f_namemax = 255;
  st.f_flag = ST_RDONLY;
  fuse_reply_statfs(req, &st);
}

const fuse_lowlevel_ops& TFuseVolume::TSession::Operations() {
  static const fuse_lowlevel_ops ops = [] {
    fuse_lowlevel_ops o{};
    o.init = OpInit;
    o.lookup = OpLookup;
    o.forget = OpForget;
    o.forget_multi = OpForgetMulti;
    o.getattr = OpGetattr;
    o.readlink = OpReadlink;
    o.opendir = OpOpendir;
    o.readdir = OpReaddir;
    o.readdirplus = OpReaddirplus;
    o.releasedir = OpReleasedir;
    o.open = OpOpen;
    o.read = OpRead;
    o.lseek = OpLseek;
    o.release = OpRelease;
    o.statfs = OpStatfs;
    // Every request that would change the volume.
    o.setattr = [](fuse_req_t req, fuse_ino_t, struct stat*, int, fuse_file_info*) { Reply(req, EROFS); };
    o.mknod = [](fuse_req_t req, fuse_ino_t, const char*, mode_t, dev_t) { Reply(req, EROFS); };
    o.mkdir = [](fuse_req_t req, fuse_ino_t, const char*, mode_t) { Reply(req, EROFS); };
    o.unlink = [](fuse_req_t req, fuse_ino_t, const char*) { Reply(req, EROFS); };
    o.rmdir = [](fuse_req_t req, fuse_ino_t, const char*) { Reply(req, EROFS); };
    o.symlink = [](fuse_req_t req, const char*, fuse_ino_t, const char*) { Reply(req, EROFS); };
    o.rename = [](fuse_req_t req, fuse_ino_t, const char*, fuse_ino_t, const char*, unsigned) { Reply(req, EROFS); };
    o.link = [](fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*) { Reply(req, EROFS); };
    o.write = [](fuse_req_t req, fuse_ino_t, const char*, std::size_t, off_t, fuse_file_info*) { Reply(req, EROFS); };
    o.create = [](fuse_req_t req, fuse_ino_t, const char*, mode_t, fuse_file_info*) { Reply(req, EROFS); };
    o.setxattr = [](fuse_req_t req, fuse_ino_t, const char*, const char*, std::size_t, int) { Reply(req, EROFS); };
    o.removexattr = [](fuse_req_t req, fuse_ino_t, const char*) { Reply(req, EROFS); };
    o.fallocate = [](fuse_req_t req, fuse_ino_t, int, off_t, off_t, fuse_file_info*) { Reply(req, EROFS); };
    return o;
  }();
  return ops;
}

// ------------------------------------------------------------- session

void TFuseVolume::TSession::Start(const TFuseVolumeOptions& options) {
  fuse_args args = FUSE_ARGS_INIT(0, nullptr);
  reads_ = options.reads;
  const std::string label = options.label.empty() ? std::string("vandrel") : options.label;
  const std::vector<std::string> arguments = {
      // Files of a foreign volume are data: no set-id bits, device nodes or
      // programs run straight off it.
      "vandrel", "-o", "ro", "-o", "nodev", "-o", "nosuid", "-o", "noexec",
      "-o", "fsname=" + EscapeOption(label), "-o", "subtype=vandrel",
  };
  for (const std::string& a : arguments) fuse_opt_add_arg(&args, a.c_str());
  session_ = fuse_session_new(&args, &Operations(), sizeof(fuse_lowlevel_ops), this);
  fuse_opt_free_args(&args);
  if (session_ == nullptr) throw EMountError("Can't create the FUSE session");
  if (fuse_session_mount(session_, folder_.c_str()) != 0) {
    fuse_session_destroy(session_);
    session_ = nullptr;
    throw EMountError("Can't mount the volume at " + folder_ + " (is /dev/fuse usable?)");
  }
  if (!options.followLinks) KeepLinksInside();
  running_ = true;
  const unsigned threads = std::max(1u, options.threads);
  loop_ = std::thread([this, threads] { Loop(threads); });

  std::unique_lock lock(stateMutex_);
  const bool live = stateChanged_.wait_for(lock, std::chrono::milliseconds(options.timeoutMs),
                                           [this] { return initialised_ || loopEnded_; });
  const bool failed = !live || !initialised_;
  lock.unlock();
  if (failed) {
    Stop(true);
    throw EMountError("The volume at " + folder_ + " did not come up in time");
  }
  struct stat st {};
  if (::stat(folder_.c_str(), &st) == 0) device_ = st.st_dev;
  TuneReadahead();
}

// A link on a rescued disk may point anywhere on the host (an absolute
// "/etc"): the kernel shows links but does not follow them. libfuse does
// not pass "nosymfollow" on, so the mount's flags are changed after it;
// only root may, and for others the log says so.
void TFuseVolume::TSession::KeepLinksInside() {
#ifndef MS_NOSYMFOLLOW
  constexpr unsigned long MS_NOSYMFOLLOW = 256;
#endif
  const unsigned long flags = MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_NOSYMFOLLOW;
  if (::mount(nullptr, folder_.c_str(), nullptr, flags, nullptr) == 0) return;
  const int error = errno;
  LogText("Mount: links in the volume at " + folder_ + " can be followed by the kernel (nosymfollow: " +
          std::strerror(error) + ")");
}

void TFuseVolume::TSession::Loop(unsigned threads) {
  fuse_loop_config* config = fuse_loop_cfg_create();
  fuse_loop_cfg_set_max_threads(config, threads);
  fuse_loop_cfg_set_idle_threads(config, threads);
  fuse_loop_cfg_set_clone_fd(config, 0);
  fuse_session_loop_mt(session_, config);
  fuse_loop_cfg_destroy(config);
  // The workers have ended. A volume taken off from outside (umount -l)
  // ends with its last reference, and the kernel drops the releases it had
  // queued: the files still held are closed now, not when the owner stops.
  for (auto& file : files_.TakeAll()) tree_.Release(std::move(file));
  folders_.TakeAll();
  running_ = false;
  std::lock_guard lock(stateMutex_);
  loopEnded_ = true;
  stateChanged_.notify_all();
}

// Sequential reads go faster with a readahead of a few requests, which the
// workers then serve side by side; the kernel starts FUSE volumes at
// 128 KiB. Best effort: needs root.
void TFuseVolume::TSession::TuneReadahead() {
  if (device_ == 0 || !platform::RunningAsRoot()) return;
  const std::string path = "/sys/class/bdi/" + std::to_string(major(device_)) + ":" + std::to_string(minor(device_)) +
                           "/read_ahead_kb";
  std::ofstream out(path);
  if (out) out << (kReadaheadRequests * kMaxRequestBytes / 1024) << "\n";
}

// Ends every request of a detached volume that is still held open.
bool TFuseVolume::TSession::AbortConnection() {
  if (device_ == 0) return false;
  std::ofstream out("/sys/fs/fuse/connections/" + std::to_string(minor(device_)) + "/abort");
  if (!out) return false;
  out << "1\n";
  return static_cast<bool>(out.flush());
}

void TFuseVolume::TSession::Stop(bool force) {
  if (session_ == nullptr) return;
  if (running_) {
    std::string error;
    if (platform::DetachMount(folder_, false, error)) {
      fuse_session_exit(session_);
    } else {
      if (!force && platform::IsMountPoint(folder_)) throw EMountError("Can't unmount " + folder_ + ": " + error);
      // Busy: take it off the folder now and end the requests of the files
      // still open, as a forced removal of the media does.
      const int root = ::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      fuse_session_exit(session_);
      platform::DetachMount(folder_, true, error);
      if (!AbortConnection() && root >= 0) {
        // Without the connection's abort switch (fusectl not mounted) the
        // workers see the end only with their next request, which they drop
        // unanswered: ask from a thread of its own, which the closing of the
        // session's device sets free.
        std::thread([root] {
          struct statfs volume {};
          ::fstatfs(root, &volume);
          ::close(root);
        }).detach();
      } else if (root >= 0) {
        ::close(root);
      }
    }
  }
  std::unique_lock lock(stateMutex_);
  const bool ended = stateChanged_.wait_for(lock, std::chrono::seconds(5), [this] { return loopEnded_; });
  lock.unlock();
  if (!ended) {
    // The session cannot be ended from here; leave it to the process's end
    // rather than free what its threads still use.
    LogText("Mount: the session at " + folder_ + " still serves open files; left to end with the program");
    loop_.detach();
    session_ = nullptr;
    abandoned_ = true;
    return;
  }
  if (loop_.joinable()) loop_.join();
  // No request runs any more: what the kernel never released goes now.
  for (auto& file : files_.TakeAll()) tree_.Release(std::move(file));
  folders_.TakeAll();
  fuse_session_unmount(session_);
  fuse_session_destroy(session_);
  session_ = nullptr;
}

// ------------------------------------------------------------- TFuseVolume

TFuseVolume::TFuseVolume(TMountTree& tree, std::string folder, const TFuseVolumeOptions& options)
    : session_(std::make_unique<TSession>(tree, std::move(folder))) {
  session_->Start(options);
}

TFuseVolume::~TFuseVolume() {
  // Its detached threads still use the session.
  if (session_->Abandoned()) static_cast<void>(session_.release());
}

const std::string& TFuseVolume::Folder() const { return session_->Folder(); }
bool TFuseVolume::Serving() const { return session_->Serving(); }
void TFuseVolume::Stop(bool force) { session_->Stop(force); }
bool TFuseVolume::Abandoned() const { return session_->Abandoned(); }

std::string FuseProblem() {
  const std::string device = FuseDevicePath();
  if (::access(device.c_str(), F_OK) != 0)
    return device + " is missing, the fuse kernel module is not loaded. Install the fuse3 package and load the "
           "module (as root: apt install fuse3, then modprobe fuse).";
  // As the effective user, who opens it.
  if (::euidaccess(device.c_str(), R_OK | W_OK) != 0)
    return "this user may not open " + device + ". Ask the administrator to open " + device +
           " to users (most systems do), or run Vandrel as root.";
  if (!platform::RunningAsRoot() && !platform::ProgramOnPath("fusermount3"))
    return "fusermount3 is missing. Install the fuse3 package (as root: apt install fuse3).";
  return {};
}

std::string FuseVersionText() {
  const char* text = fuse_pkgversion();
  if (text != nullptr && *text != '\0') return text;
  const int v = fuse_version();
  return std::to_string(v / 100) + "." + std::to_string(v % 100);
}

}  // namespace vandrel
