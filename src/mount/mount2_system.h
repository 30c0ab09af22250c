// The mount service: shows one storage as a read-only volume through FUSE.
//
// The volume holds:
//   /Storage      the raw storage as one read-only file
//   /FileSystem   the tree of the storage's file-system reader, present
//                 only while the storage has a reader attached
//
// Use from a program (the desktop window, the command-line tool):
//   MountUnitStartup(settingsFile);           // once, at program start
//   devices.CreateReader(storage, true, TReaderChoice::kByKind);
//   auto service = std::make_unique<TMountStorage2System>(storage, &devices);
//   std::string error;
//   if (!service->Init("E:", error)) { show error; service.reset(); }
//   ... service->Mounted(), service->MountFolder(), service->MountPoint() ...
//   service->Finish(); service.reset();      // dismount
// "E:" is the folder <mount root>/E (settings "main"/"mount_root", else
// ~/Vandrel); any other mount point is taken as a folder path. Init,
// Finish and destruction run on one thread (the user-interface thread);
// FUSE answers the kernel on its own worker threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace vandrel {

class TDeviceManager;
class TFuseVolume;
class TMountTree;
class TStorage;

// Where the mount root and the link setting are read from.
void MountUnitStartup(const std::string& settingsFile);
void MountUnitShutdown();
const std::string& MountSettingsFile();

// What FUSE this machine has and whether this user can mount with it, in
// one or two lines; false when volumes cannot be mounted.
bool FuseStatusText(std::string& text);

class TMountStorage2System {
 public:
  TMountStorage2System(TStorage* storage, TDeviceManager* devices);
  ~TMountStorage2System();
  TMountStorage2System(const TMountStorage2System&) = delete;
  TMountStorage2System& operator=(const TMountStorage2System&) = delete;

  // Mounts the volume at its folder; false with the reason.
  bool Init(const std::string& mountPoint, std::string& errorText);
  // Unmounts; a volume still in use is cut off from its readers.
  bool Finish();

  const std::string& MountPoint() const { return mountPoint_; }
  // The folder the volume is shown in ("" when not mounted).
  std::string MountFolder() const;
  // Mounted and still answering (false once unmounted from outside).
  bool Mounted() const;
  // UTC FILETIME of Init.
  std::uint64_t MountTime() const { return mountTime_; }
  TStorage* Storage() const { return storage_; }
  // The volume's inodes while mounted (nullptr otherwise).
  const TMountTree* Tree() const { return tree_.get(); }

 private:
  TStorage* storage_ = nullptr;
  std::uint64_t mountTime_ = 0;
  std::string mountPoint_;
  // The session reads through the tree: it goes first.
  std::unique_ptr<TMountTree> tree_;
  std::unique_ptr<TFuseVolume> volume_;
};

}  // namespace vandrel
