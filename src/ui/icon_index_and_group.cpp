/*
 * Maps a storage object to a picture index and a disk-list group, names each group, and renders
 * the SVG pictures those indices refer to. PictureAndGroup sets a base from the storage type, then
 * lets the source and the partition kind override it in a fixed order, so later checks win.
 * TPictureList::Picture renders each requested index once and caches the pixmap, using picture 16
 * for any index it has no file for.
 */
#include "ui/icon_index_and_group.h"

#include <QFile>
#include <QPainter>
#include <QSvgRenderer>

#include "common/messages.h"
#include "storage/hard_drive.h"

namespace vandrel {

// Order matters. Example: a recovered partition of an image file gets {1, HardDisks} from the
// switch, {2, Images} from the image rule, then group Recovered with picture 2 kept.
TPictureAndGroup PictureAndGroup(TStorage* storage) {
  TPictureAndGroup result;
  // A null storage yields a default-constructed result.
  if (storage == nullptr) return result;
  const TStorageType type = storage->StorageType;
  const TStorageSource source = storage->StorageSource;
  auto* partition = dynamic_cast<TPartition*>(storage);
  // -1 when the storage is not a partition, so none of the kind checks below can match.
  const int kind = partition != nullptr ? partition->Information.Kind : -1;
  switch (type) {
    case stHardDrive: result = {0, kGroupPhysical}; break;
    case stPartition: result = {1, kGroupHardDisks}; break;
    case stFloppy: result = {3, kGroupRemovable}; break;
    case stCD: result = {5, kGroupRemovable}; break;
    case stContainer: result = {4, kGroupContainers}; break;
    case stRaidVolume:
    case stDynamicDisk: result = {17, kGroupHardDisks}; break;
    default: result = {source == ssLdm ? 17 : 16, kGroupHardDisks}; break;
  }
  // Network sources replace both the picture and the group chosen by type.
  if (source == ssNetwork) result = {2, kGroupRemote};
  // An image's volumes stay with the image, under "Disk Images".
  if (source == ssImageFile) {
    result.picture = 2;
    result.group = kGroupImages;
  }
  // Devices read from RAID move to the Raid group but keep their picture; the array volume itself
  // stays with the hard disks.
  if (source == ssRaid && type != stRaidVolume) result.group = kGroupRaid;
  if (source == ssRemovable && type != stFloppy) {
    result.picture = 4;
    result.group = type == stHardDrive ? kGroupPhysical : kGroupRemovable;
  }
  if (partition != nullptr && (kind == pkVirtual || kind == pkRecovered)) result.group = kGroupRecovered;
  // Only the picture changes here; the group set above stays.
  if ((type == stPartition || type == stRaidVolume) && partition != nullptr && kind == pkUnallocated)
    result.picture = 16;
  return result;
}

// Some captions come from the message table and others are fixed English text; unknown groups get
// an empty caption.
std::string GroupCaption(int group) {
  switch (group) {
    case kGroupCommonFolders: return Message(84);
    case kGroupHardDisks: return Message(85);
    case kGroupRemovable: return Message(86);
    case kGroupPhysical: return Message(87);
    case kGroupRemote: return "Remote disks";
    case kGroupRaid: return "Raid disks";
    case kGroupImages: return Message(88);
    case kGroupRecovered: return "Recovered Partitions";
    case kGroupContainers: return "Containers";
    default: return {};
  }
}

// A missing resource or an invalid SVG yields a fully transparent pixmap of the requested size,
// not an error.
QPixmap RenderPicture(const char* name, int width, int height, const QColor& ink) {
  QFile file(QStringLiteral(":/pictures/%1.svg").arg(QString::fromLatin1(name)));
  QByteArray svg = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  // An invalid ink keeps the SVG's own colours; otherwise each occurrence of that fixed colour
  // text becomes the ink's colour name.
  if (ink.isValid()) svg.replace("#1f2a35", ink.name().toLatin1());
  QSvgRenderer renderer(svg);
  QPixmap pixmap(width, height);
  pixmap.fill(Qt::transparent);
  if (!renderer.isValid()) return pixmap;
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  renderer.render(&painter);
  return pixmap;
}

QPixmap TPictureList::Picture(int index) const {
  auto found = cache_.find(index);
  if (found != cache_.end()) return found->second;
  // The cache key is the requested index, so an unknown index such as 9 renders disk_16 and is
  // stored under 9.
  static const int known[] = {0, 1, 2, 3, 4, 5, 16, 17};
  int used = 16;
  for (int candidate : known)
    if (candidate == index) used = index;
  const std::string name = "disk_" + std::to_string(used);
  QPixmap pixmap = RenderPicture(name.c_str(), size_, size_);
  cache_.emplace(index, pixmap);
  return pixmap;
}

}  // namespace vandrel
