/*
 * Holds the plumbing shared by the command-line commands: a registry of command specs, a Session
 * whose device manager is built on the first Devices() call, and helpers that turn "D" or "D:P"
 * text into a storage or partition and back. Devices() builds in a fixed order: the disk list,
 * then each image the user named, then a full scan, so arrays spanning those images are found.
 * Scan warnings from every session go to stderr through one shared observer. Failures reach the
 * caller as CliError carrying an exit code.
 */
#include "cli/cli.h"

#include <unistd.h>

#include <cstdio>

#include "cli/volume_files.h"
#include "platform/errors.h"
#include "storage/hard_drive.h"
#include "storage/hdd_manager.h"

namespace vandrel::cli {

// A function-local static lets registrars in other files append during static initialisation,
// whatever order those files initialise in.
std::vector<CommandSpec>& Commands() {
  static std::vector<CommandSpec> commands;
  return commands;
}

namespace {

// Warnings of what a scan or an open found go to stderr with the rest of
// the diagnostics; progress is the commands' own business.
class StderrObserver : public TScanObserver {
 public:
  void Warning(const std::string& text) override { std::fprintf(stderr, "Warning: %s\n", TerminalText(text).c_str()); }
};

// One observer with static lifetime, handed by pointer to every manager a Session builds.
StderrObserver gObserver;

}  // namespace

Session::~Session() = default;

TDeviceManager& Session::Devices() {
  // The manager is built once, and later calls return it as it is, so options_ only takes effect
  // on the first call.
  if (!devices_) {
    DeviceManagerOptions options;
    options.scanPhysical = !options_.imagesOnly;
    devices_ = std::make_unique<TDeviceManager>(options, &gObserver);
    // The disks first, so that the images follow them in the list.
    devices_->RefreshManager(devices_->Disks());
    for (const std::string& image : options_.images) {
      // Clearing the error first keeps a stale value from being reported when AddByPath fails
      // without setting one.
      platform::SetLastOsError(0);
      if (devices_->AddByPath(image, -1) == nullptr) {
        const int error = platform::LastOsError();
        // The disk manager's own failure text wins when it has one; otherwise the OS error text is
        // appended only when it is nonzero.
        const auto* disks = dynamic_cast<const THddManager*>(devices_->Manager(kSlotDisks));
        if (disks != nullptr && !disks->LastOpenFailure.empty())
          throw CliError(kExitFailure, "cannot open image: " + disks->LastOpenFailure);
        throw CliError(kExitFailure,
                       "cannot open image: " + image + (error != 0 ? ": " + platform::OsErrorText(error) : ""));
      }
    }
    // Arrays and dynamic volumes may span the images just added.
    devices_->Scan("Searching disks");
  }
  return *devices_;
}

namespace {

// At most nine digits keeps the value below 2^31, so neither stol nor the cast can overflow; "12"
// parses, while "", "-1" and "1a" are rejected.
bool ParseIndex(const std::string& text, std::int32_t& value) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  value = static_cast<std::int32_t>(std::stol(text));
  return true;
}

}  // namespace

// With no colon, substr(0, npos) takes the whole text and partition keeps the Address default;
// "3:1" gives device 3, partition 1, and "3:" fails on its empty partition text.
Address ParseAddress(const std::string& text) {
  Address address;
  address.text = text;
  const auto colon = text.find(':');
  const std::string devicePart = text.substr(0, colon);
  if (!ParseIndex(devicePart, address.device) ||
      (colon != std::string::npos && !ParseIndex(text.substr(colon + 1), address.partition)))
    throw CliError(kExitUsage, "invalid address '" + text + "' (expected D or D:P)");
  return address;
}

// A negative partition means the storage itself; otherwise the storage must be a TDevice that has
// that partition.
TStorage* ResolveAddress(Session& session, const Address& address) {
  TStorage* storage = session.Devices().GetStorage(address.device);
  if (storage == nullptr) throw CliError(kExitFailure, "no storage at address " + address.text);
  if (address.partition < 0) return storage;
  auto* device = dynamic_cast<TDevice*>(storage);
  TStorage* partition = device != nullptr ? device->GetPartition(address.partition) : nullptr;
  if (partition == nullptr) throw CliError(kExitFailure, "no partition at address " + address.text);
  return partition;
}

// A bare D address on a disk is swapped for a whole-disk entry (no table, floppy or direct disk)
// that covers sector 0 to SectorCount and has a partition object, since that partition carries the
// disk's file system; otherwise the storage itself is returned.
TStorage* ResolveFileSystemVolume(Session& session, const Address& address) {
  TStorage* storage = ResolveAddress(session, address);
  auto* disk = dynamic_cast<TStorageWithPartitions*>(storage);
  if (address.partition >= 0 || disk == nullptr) return storage;
  for (const TPartitionInformation& entry : disk->Partitions) {
    const bool wholeDisk = entry.Kind == pkWithoutTable || entry.Kind == pkFloppy || entry.Kind == pkDirectDisk;
    if (wholeDisk && entry.Start == 0 && entry.Count == disk->SectorCount && entry.Partition) return entry.Partition.get();
  }
  return storage;
}

std::string FormatAddress(std::int32_t device, std::int32_t partition) {
  return partition < 0 ? std::to_string(device) : std::to_string(device) + ":" + std::to_string(partition);
}

bool IsTerminal(int fd) { return ::isatty(fd) != 0; }

}  // namespace vandrel::cli
