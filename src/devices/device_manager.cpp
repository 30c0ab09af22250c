/*
 * Owns the bus managers in fixed slots, numbers their devices as one list, and keeps the
 * file-system readers it attaches to volumes. The constructor builds the disks first and hands
 * them to the array, dynamic-volume and logical-volume managers, which read through the slots
 * below them. Removal and destruction therefore run from the top slot down. Scan refreshes every
 * slot repeatedly until the device count stops changing. CreateReader opens a volume, builds a
 * reader and attaches it; the volume's OnReleaseReader callback brings it back to DropReader when
 * the volume lets the reader go.
 */
#include "devices/device_manager.h"

#include "common/func.h"
#include "devices/volume_services.h"
#include "common/log.h"
#include "common/error_codes.h"
#include "platform/errors.h"
#include "volumes/ldm/ldm_manager.h"
#include "volumes/lvm/lvm_manager.h"
#include "volumes/raid/raid_manager.h"
#include "storage/hard_drive.h"
#include "storage/hdd_manager.h"

namespace vandrel {

TDeviceManager::TDeviceManager(DeviceManagerOptions options, TScanObserver* observer) : observer_(observer) {
  auto disks = std::make_unique<THddManager>();
  // Physical scanning drives both the floppy probe and the disk probe.
  disks->FloppyScan = options.scanPhysical;
  disks->PhysicalScan = options.scanPhysical;
  THddManager* diskManager = disks.get();
  Install(kSlotDisks, std::move(disks));
  auto raid = std::make_unique<TRaidManager>(diskManager);
  TRaidManager* raidManager = raid.get();
  Install(kSlotRaid, std::move(raid));
  auto ldm = std::make_unique<TLdmManager>(diskManager, raidManager);
  TBusManager* ldmManager = ldm.get();
  Install(kSlotLdm, std::move(ldm));
  Install(kSlotLvm, std::make_unique<TLvmManager>(
                        diskManager, std::vector<TBusManager*>{diskManager, raidManager, ldmManager}));
  LogText("DISK_RECOVERY_PROGRESS_TIME: " + std::to_string(300));
}

TDeviceManager::~TDeviceManager() {
  // Arrays and dynamic volumes read through the disks of the lower slots
  // (a reader left open closes its storage as it goes): the upper slots go first.
  for (auto manager = managers_.rbegin(); manager != managers_.rend(); ++manager) manager->reset();
  // Volumes this manager does not hold keep living: they forget the readers.
  std::map<TStorage*, std::unique_ptr<FileSystem>> left;
  {
    std::lock_guard lock(readersMutex_);
    // The map is swapped out under the lock so the readers are destroyed without it held; a
    // DropReader reached meanwhile finds the map empty and returns.
    left.swap(readers_);
  }
  for (auto& [volume, reader] : left) {
    volume->Reader = nullptr;
    volume->OnReleaseReader = nullptr;
    reader.reset();
  }
}

void TDeviceManager::AttachReader(TStorage* volume, std::unique_ptr<FileSystem> reader) {
  if (volume == nullptr) return;
  // Only a reader this manager attached is dropped here; for any other reader, DropReader finds
  // nothing and the new reader simply takes over the pointer.
  if (volume->Reader != nullptr) DropReader(*volume);
  FileSystem* attached = reader.get();
  {
    std::lock_guard lock(readersMutex_);
    readers_[volume] = std::move(reader);
  }
  volume->Reader = attached;
  // The callback captures this manager; the destructor clears it on every volume still holding a
  // reader from here.
  volume->OnReleaseReader = [this](TStorage& gone) { DropReader(gone); };
}

void TDeviceManager::DropReader(TStorage& volume) {
  std::unique_ptr<FileSystem> reader;
  {
    std::lock_guard lock(readersMutex_);
    auto found = readers_.find(&volume);
    if (found == readers_.end()) return;
    // The reader is moved out under the lock and destroyed after the lock is released, so its
    // destructor runs without readersMutex_ held.
    reader = std::move(found->second);
    readers_.erase(found);
  }
  // As a reset of an owning pointer would: the volume forgets it first.
  volume.Reader = nullptr;
  reader.reset();
}

void TDeviceManager::Install(int slot, std::unique_ptr<TBusManager> manager) {
  // Managers report status through StatusRelay, which always answers true.
  manager->SetOnStatusText([this](const std::string& text) { return StatusRelay(text); });
  manager->VolumeServices = &DeviceVolumeServices();
  // slot must lie in 0..kSlotCount-1; unlike Manager, nothing here checks it.
  managers_[static_cast<std::size_t>(slot)] = std::move(manager);
}

TBusManager* TDeviceManager::Manager(int slot) const {
  // An out-of-range slot and an empty one (1 and 6..9 unless Install fills them) both give null.
  if (slot < 0 || slot >= kSlotCount) return nullptr;
  return managers_[static_cast<std::size_t>(slot)].get();
}

// Relies on slot 0 holding the THddManager the constructor installed.
THddManager* TDeviceManager::Disks() const { return static_cast<THddManager*>(Manager(kSlotDisks)); }

std::int32_t TDeviceManager::RefreshManager(TBusManager* manager) {
  // A failed refresh and a null manager both count as 0.
  if (manager != nullptr && manager->Refresh()) return manager->DeviceCount();
  return 0;
}

void TDeviceManager::RefreshAll() {
  for (auto& manager : managers_) RefreshManager(manager.get());
}

void TDeviceManager::Scan(const std::string& text) {
  // scanning_ turns a nested or repeated call into a no-op until End resets it.
  if (scanning_) return;
  scanning_ = true;
  if (observer_ != nullptr) observer_->ScanBegins(text);
  struct End {
    TDeviceManager& self;
    // Runs on every way out of Scan, an exception included, so the observer always hears ScanEnds
    // and the flag is cleared.
    ~End() {
      if (self.observer_ != nullptr) self.observer_->ScanEnds();
      self.scanning_ = false;
    }
  } end{*this};
  // Each pass can only add what the one before formed; the bound stops
  // volumes that keep forming one another.
  constexpr int kMaxPasses = 4;
  // Starting at -1 keeps the first pass from matching. Counts of 5, 7, 7 stop after the third
  // pass; counts that keep growing stop after the fourth.
  std::int32_t before = -1;
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    RefreshAll();
    const std::int32_t now = StorageCount();
    if (now == before) break;
    before = now;
  }
}

std::int32_t TDeviceManager::StorageCount() {
  std::int32_t total = 0;
  for (auto& manager : managers_)
    if (manager) total += manager->DeviceCount();
  return total;
}

TStorage* TDeviceManager::GetStorage(std::int32_t index) {
  if (index < 0) return nullptr;
  // With 3 disks and 2 arrays, global index 4 skips the 3 disks and becomes array index 1; empty
  // slots add nothing.
  for (auto& manager : managers_) {
    if (!manager) continue;
    const std::int32_t count = manager->DeviceCount();
    if (index < count) return manager->GetDevice(index);
    index -= count;
  }
  return nullptr;
}

std::int32_t TDeviceManager::IndexOf(const TStorage* storage) {
  const std::int32_t count = StorageCount();
  for (std::int32_t i = 0; i < count; ++i)
    if (GetStorage(i) == storage) return i;
  return -1;
}

TStorage* TDeviceManager::AddByPath(const std::string& path, std::int32_t slot) {
  std::string target = path;
  if (slot < 0) slot = kSlotDisks;
  // "@@img.bin" opens "img.bin" in slot 4, overriding any slot passed.
  if (target.starts_with("@@")) {
    target.erase(0, 2);
    slot = kSlotExtra;
  }
  TBusManager* manager = Manager(slot);
  if (manager == nullptr) return nullptr;
  TStorage* storage = manager->OpenByPath(target);
  if (storage == nullptr) return nullptr;
  // AddedImageOf and RemoveImage test this mark on the holding device.
  storage->MarkUserAdded();
  if (auto* device = dynamic_cast<TDevice*>(storage)) {
    for (std::int32_t i = 0; i < device->PartitionCount(); ++i)
      if (TPartition* partition = device->GetPartition(i)) partition->MarkUserAdded();
  }
  return storage;
}

std::string TDeviceManager::DisplayName(TStorage* volume, bool shortName) {
  return volume == nullptr ? std::string("\\") : volume->GetName(shortName);
}

std::string TDeviceManager::SizeText(const TStorage* volume) {
  if (volume == nullptr || volume->Size == 0) return "(empty)";
  return FormatSize(static_cast<std::uint64_t>(volume->Size));
}

TStorage* TDeviceManager::HoldingDevice(TStorage* storage) {
  TStorage* top = storage;
  // Partitions of partitions (extended tables) are few levels deep.
  for (int up = 0; up < 16; ++up) {
    auto* partition = dynamic_cast<TPartition*>(top);
    if (partition == nullptr || partition->Parent() == nullptr) break;
    top = partition->Parent();
  }
  return top;
}

bool TDeviceManager::ReadsFrom(TStorage* storage, const TStorage* image) {
  // Arrays of arrays are few levels deep; the bound only stops a cycle.
  std::vector<std::pair<TStorage*, int>> pending{{storage, 0}};
  while (!pending.empty()) {
    auto [next, depth] = pending.back();
    pending.pop_back();
    TStorage* top = HoldingDevice(next);
    if (top == nullptr) continue;
    if (top == image) return true;
    // Members of arrays eight levels down are not expanded.
    if (auto* raid = dynamic_cast<TRaidDevice*>(top); raid != nullptr && depth < 8)
      for (const TRaidMember& member : raid->Information().Members)
        if (member.Disk != nullptr) pending.emplace_back(member.Disk, depth + 1);
  }
  return false;
}

TStorage* TDeviceManager::AddedImageOf(TStorage* storage) const {
  TStorage* top = HoldingDevice(storage);
  if (top == nullptr || !top->UserAdded()) return nullptr;
  // Added storage held by any other slot gives null.
  return top->Manager == Manager(kSlotDisks) || top->Manager == Manager(kSlotExtra) ? top : nullptr;
}

bool TDeviceManager::RemoveImage(TStorage* image) {
  auto* device = dynamic_cast<TDevice*>(image);
  if (device == nullptr || !device->UserAdded()) return false;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Upper slots first: their devices read through the lower ones, so they
  // go before what they read from.
  std::vector<std::unique_ptr<TDevice>> gone;
  bool found = false;
  for (int slot = kSlotCount - 1; slot >= 0; --slot) {
    TBusManager* manager = Manager(slot);
    if (manager == nullptr) continue;
    for (std::int32_t i = manager->DeviceCount() - 1; i >= 0; --i) {
      TDevice* candidate = manager->GetDevice(i);
      if (candidate == nullptr || !ReadsFrom(candidate, image)) continue;
      // found becomes true only when the image itself was among the devices taken; arrays and
      // volumes reading from it are taken regardless.
      found = found || candidate == image;
      gone.push_back(manager->TakeDevice(candidate));
    }
  }
  // Taken devices are destroyed in the order they were taken, highest slot first, after the walk
  // is over.
  for (auto& taken : gone) taken.reset();
  // The other members of a removed array are listed by themselves again.
  RefreshManager(Manager(kSlotRaid));
  RefreshManager(Manager(kSlotLdm));
  RefreshManager(Manager(kSlotLvm));
  return found;
}

bool TDeviceManager::CreateReader(TStorage* volume, bool replace, TReaderChoice choice) {
  if (volume == nullptr) return false;
  if (volume->Reader != nullptr) {
    // An existing reader without replace counts as success and is left untouched.
    if (!replace) return true;
    // Closing with true releases the attached reader before the volume is opened again.
    volume->Close(true);
  }
  volume->Flush();
  if (!volume->Open(true, false, false)) {
    LogText("Can't open storage: " + volume->GetName(false));
    return false;
  }
  // Only array and dynamic-volume storage is checked for damage; a damaged array still gets its
  // reader after the warning.
  if (volume->StorageSource == ssRaid || volume->StorageSource == ssLdm) {
    if (TRaidDevice* raid = RaidDeviceOf(volume)) {
      if (raid->RaidState == rsBroken)
        Warn(raid->GetName(false) + ": RAID is damaged. Recovery is possible, but some data may be lost.");
      else if (raid->RaidState == rsRecoverable)
        Warn(raid->GetName(false) + ": RAID is damaged. Recovery is possible.");
    }
  }
  try {
    std::unique_ptr<FileSystem> reader = MakeReader(*volume, choice);
    if (!reader) {
      // Without a reader, the open made above is undone.
      volume->Close(false);
      return false;
    }
    // A reader that could not open its volume stays attached and lists
    // nothing: the volume keeps its row and says so when browsed.
    reader->SetProgressCallback([this](int percent, const std::string& text) { return ProgressRelay(percent, text); });
    if (!reader->Open()) LogText("No usable file system on " + volume->GetName(false));
    reader->Prepare();
    AttachReader(volume, std::move(reader));
    return true;
  } catch (const std::exception& e) {
    // Exceptions from building, opening or preparing the reader are logged and answer false.
    LogEvent(kSenderIo, kErrException, 0, e.what(), 3);
    return false;
  } catch (...) {
    return false;
  }
}

int TDeviceManager::ProgressRelay(int percent, const std::string& text) {
  // No observer means keep going (1); an observer answering false gives 0, which asks the step to
  // stop.
  return observer_ == nullptr || observer_->Progress(percent, text) ? 1 : 0;
}

bool TDeviceManager::StatusRelay(const std::string& text) {
  if (observer_ != nullptr) observer_->Status(text);
  return true;
}

void TDeviceManager::Warn(const std::string& text) {
  LogText(text);
  if (observer_ != nullptr) observer_->Warning(text);
}

}  // namespace vandrel
