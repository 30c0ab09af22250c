/*
 * Adapts the mount service to the window's mount interfaces. TServiceProvider::Mount reads the
 * mount root from the settings file, rejects a drive-letter mount when that root is a file, and
 * then creates and initialises a TMountStorage2System. On success it hands the service to a
 * TServiceLink, which owns it and finishes it exactly once, either through Finish or in its
 * destructor. UsedLetters finds letters whose folder under the root is already a mount point, and
 * FreeDriveLetters gives the letters not in such a list.
 */
#include "ui/mount_link.h"

#include <cctype>

#include "mount/mount2_system.h"
#include "platform/mount_points.h"

namespace vandrel {
namespace {

// Storage, MountPoint and Folder dereference service_ unchecked, so they hold only until Finish
// has run.
class TServiceLink : public TMountLink {
 public:
  explicit TServiceLink(std::unique_ptr<TMountStorage2System> service) : service_(std::move(service)) {}
  ~TServiceLink() override {
    // Finish resets service_, so a link already finished is not finished again here.
    if (service_) service_->Finish();
  }
  TStorage* Storage() const override { return service_->Storage(); }
  std::string MountPoint() const override { return service_->MountPoint(); }
  std::string Folder() const override { return service_->MountFolder(); }
  void Finish() override {
    service_->Finish();
    // Dropping the service leaves the destructor with nothing to finish.
    service_.reset();
  }

 private:
  std::unique_ptr<TMountStorage2System> service_;
};

class TServiceProvider : public TMountProvider {
 public:
  std::unique_ptr<TMountLink> Mount(TStorage* storage, TDeviceManager& manager, const std::string& letter,
                                    std::string& error) override {
    // The root is read from the settings file on every call, so a changed "mount_root" applies to
    // the next mount.
    const std::string root = platform::MountRoot(MountSettingsFile());
    // The letter's folder cannot be made inside a file: name the file, not
    // the folder that could not be made.
    if (platform::IsDriveLetterPoint(letter) &&
        platform::InspectMountFolder(root) == platform::MountFolderState::kNotFolder) {
      error = letter + " could not be mounted: Vandrel mounts volumes in folders under " + root + ", but " + root +
              " is a file, not a folder.\n\nRename or move that file, or set another folder as \"mount_root\" in "
              "section [main] of " + MountSettingsFile() + ".";
      return nullptr;
    }
    // The service gets the storage and the manager's address; it lives on inside the link only if
    // Init succeeds.
    auto service = std::make_unique<TMountStorage2System>(storage, &manager);
    // Init fills error on failure. That text is kept after a prefix naming the letter and its
    // folder, as in "X: could not be mounted at <folder>.\n\n<Init's text>".
    if (!service->Init(letter, error)) {
      const std::string folder = platform::MountFolderFor(letter, root);
      error = letter + " could not be mounted at " + folder + ".\n\n" + error;
      return nullptr;
    }
    return std::make_unique<TServiceLink>(std::move(service));
  }

  std::string UsedLetters() override {
    const std::string root = platform::MountRoot(MountSettingsFile());
    std::string used;
    // Probes "A:" through "Z:" in order, so the result holds uppercase letters, ascending, each at
    // most once.
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
      const std::string point{letter, ':'};
      if (platform::IsMountPoint(platform::MountFolderFor(point, root))) used += letter;
    }
    return used;
  }
};

}  // namespace

// Matching ignores case, and duplicates or non-letters in used change nothing: used "cZc1" gives
// the 24 letters from A to Y without C.
std::string FreeDriveLetters(const std::string& used) {
  std::string free;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    bool taken = false;
    for (char c : used)
      if (std::toupper(static_cast<unsigned char>(c)) == letter) taken = true;
    if (!taken) free += letter;
  }
  return free;
}

// Each call returns a new, independent provider.
std::unique_ptr<TMountProvider> CreateMountProvider() { return std::make_unique<TServiceProvider>(); }

}  // namespace vandrel
