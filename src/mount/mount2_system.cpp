/*
 * Keeps the module's settings-file path, picks the read path from the environment, and readies the
 * mount folder. TMountStorage2System ties these together. Init checks that FUSE is usable,
 * prepares the folder, then builds a TMountTree over the storage and a TFuseVolume serving that
 * tree. Finish stops the volume by force and destroys the volume before the tree, because the
 * session's threads read through the tree. Init and Finish pair up: a second Init while mounted is
 * refused.
 */
#include "mount/mount2_system.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "filesystems/file_system.h"
#include "mount/fuse_volume.h"
#include "mount/mount_tree.h"
#include "platform/mount_points.h"
#include "platform/settings.h"
#include "storage/bus_manager.h"

namespace vandrel {
namespace {

struct ModuleState {
  std::mutex mutex;  // guards settingsFile
  std::string settingsFile;
};

// A function-local static, so the state is built on first use, whatever the order in which statics
// start.
ModuleState& Module() {
  static ModuleState state;
  return state;
}

// How reads of bytes lying as they are in an image are answered; the
// environment may choose another way, so bench/ can set them side by side.
TMountReads MountReads() {
  const char* value = std::getenv("VANDREL_MOUNT_READS");
  const std::string chosen = value != nullptr ? value : "";
  if (chosen == "copy") return TMountReads::Copy;
  if (chosen == "handle") return TMountReads::Handle;
  // An unset or unrecognised value gives Splice.
  return TMountReads::Splice;
}

// Makes the folder ready to take a volume; the reason in plain words when
// it cannot.
bool PrepareFolder(const std::string& folder, const std::string& settings, std::string& errorText) {
  std::string error;
  // Every case returns; the false after the switch only covers a value outside the enumeration.
  switch (platform::InspectMountFolder(folder)) {
    case platform::MountFolderState::kDeadMount:
      // Left by a program that ended without dismounting.
      if (!platform::CleanDeadMount(folder, error)) {
        errorText = "Can't clean the dead mount at " + folder + ": " + error;
        return false;
      }
      LogText("Mount: cleaned up the dead mount at " + folder);
      // Once the dead mount is cleaned, the folder counts as ready with no further check.
      return true;
    case platform::MountFolderState::kMissing:
      if (platform::EnsureFolder(folder, error)) return true;
      errorText = "The folder " + folder + " could not be made (" + error +
                  "). Set a mount root you may write to (\"mount_root\" in section [main] of " + settings +
                  "), or run Vandrel as a user who may write there.";
      return false;
    case platform::MountFolderState::kEmpty: return true;
    case platform::MountFolderState::kLiveMount:
      errorText = "The folder " + folder + " is in use: another volume is mounted there. Choose another letter, "
                  "or dismount what is mounted there first.";
      return false;
    case platform::MountFolderState::kNotEmpty:
      errorText = "The folder " + folder + " is not empty, and a volume is only mounted on an empty folder. "
                  "Choose another letter, or move the files out of that folder.";
      return false;
    case platform::MountFolderState::kNotFolder:
      errorText = folder + " is a file, not a folder. Choose another letter, or move that file away.";
      return false;
  }
  return false;
}

}  // namespace

void MountUnitStartup(const std::string& settingsFile) {
  ModuleState& m = Module();
  std::lock_guard lock(m.mutex);
  // Only records the path. MountSettingsFile falls back to the platform's path while it is empty.
  m.settingsFile = settingsFile;
}

void MountUnitShutdown() {}

const std::string& MountSettingsFile() {
  ModuleState& m = Module();
  std::lock_guard lock(m.mutex);
  // The fallback is stored, so later calls return the same string.
  if (m.settingsFile.empty()) m.settingsFile = platform::SettingsFilePath();
  return m.settingsFile;
}

bool FuseStatusText(std::string& text) {
  // The text always starts with the FUSE version, whether or not mounting is possible.
  const std::string problem = FuseProblem();
  text = "FUSE " + FuseVersionText();
  if (problem.empty()) {
    text += ": volumes can be mounted.";
    return true;
  }
  text += ": volumes cannot be mounted: " + problem;
  return false;
}

TMountStorage2System::TMountStorage2System(TStorage* storage, TDeviceManager* /*devices*/) : storage_(storage) {}

// Destroying the service dismounts through Finish, and Finish's result is dropped.
TMountStorage2System::~TMountStorage2System() { Finish(); }

bool TMountStorage2System::Init(const std::string& mountPoint, std::string& errorText) {
  // The time and mount point are recorded on every call, even one that is then refused.
  mountTime_ = UnixToFileTime(static_cast<std::int64_t>(std::time(nullptr)));
  mountPoint_ = mountPoint;
  if (volume_) {
    errorText = "The volume is mounted already";
    return false;
  }
  // FUSE is checked before anything touches the folder.
  if (const std::string problem = FuseProblem(); !problem.empty()) {
    errorText = "Volumes are mounted through FUSE, which is not usable here: " + problem;
    LogText("Mount: " + errorText);
    return false;
  }
  // A copy, because the returned reference names the module's shared state.
  const std::string settings = MountSettingsFile();
  const std::string folder = platform::MountFolderFor(mountPoint, platform::MountRoot(settings));
  if (!PrepareFolder(folder, settings, errorText)) {
    LogText("Mount: " + errorText);
    return false;
  }
  try {
    tree_ = std::make_unique<TMountTree>(storage_, mountTime_);
    TFuseVolumeOptions options;
    options.label = tree_->Label();
    // hardware_concurrency may return 0; max keeps at least four workers.
    options.threads = std::max(4u, std::thread::hardware_concurrency());
    options.followLinks = platform::MountFollowsLinks(settings);
    options.reads = MountReads();
    // Host maps are built only when reads may use them, since Copy reads never do.
    tree_->SetHostMaps(options.reads != TMountReads::Copy);
    volume_ = std::make_unique<TFuseVolume>(*tree_, folder, options);
  } catch (const std::exception& e) {
    LogText(std::string("Mount: ") + e.what());
    errorText = e.what();
    // The volume is reset before the tree, the same order Finish uses.
    volume_.reset();
    tree_.reset();
    return false;
  }
  LogText("Mount: " + storage_->GetName(true) + " at " + folder);
  return true;
}

bool TMountStorage2System::Finish() {
  if (!volume_) return true;
  bool result = true;
  try {
    // A forced stop, so a busy volume is detached rather than kept. An exception is logged and
    // makes the result false.
    volume_->Stop(true);
  } catch (const std::exception& e) {
    LogText(std::string("Mount: ") + e.what());
    result = false;
  }
  // A session that would not end still reads through the tree.
  if (volume_->Abandoned()) static_cast<void>(tree_.release());
  // After a release, tree_ is null and the reset below deletes nothing; otherwise the tree goes
  // after the volume.
  volume_.reset();
  tree_.reset();
  return result;
}

std::string TMountStorage2System::MountFolder() const { return volume_ ? volume_->Folder() : std::string(); }

// A volume unmounted from outside still exists but no longer serves, so both conditions are
// needed.
bool TMountStorage2System::Mounted() const { return volume_ && volume_->Serving(); }

}  // namespace vandrel
