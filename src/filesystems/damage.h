// The kinds of damage every reader names the same way.
#pragma once

#include <cstdint>

namespace vandrel {

// Why an entry, a read or a listing is damaged: one set for every reader,
// so that front ends name the same fault the same way.
enum class TDamage : std::uint8_t {
  None,
  SizeBeyondMap,     // the stored size is more than the map covers or can address
  RunOutsideVolume,  // a run, extent, cluster or block pointer lies outside the volume
  TornRecord,        // a record's update sequence does not match its sectors
  ExtentLoop,        // an extent tree or cluster chain leads back into itself
  FolderUnreadable,  // a folder's entries (all or some) cannot be read
  Unreadable,        // the storage failed to give the bytes
  PastBytesInUse,    // a record's attributes reach past the bytes it says are in use
  AttributeOrder,    // a record's attributes are not in ascending type order
  RunlistShort,      // the runlist ends before the attribute's last cluster
  RunlistLong,       // the runlist goes on past the attribute's last cluster
  ExtentHeaderDamaged,  // an extent tree node's header is not one (magic, counts beyond the node)
  ExtentTreeTooDeep,    // an extent tree claims more levels than the format allows
  CompressionUnitUnsupported,  // compressed data in a unit or on clusters the format never writes
  CompressedDataDamaged,       // a compressed chunk that does not decode within its bounds
  DirectoryLoop,               // a folder entry names one of its own ancestors
  PointsToRoot,                // a folder entry names the root folder
};
// The reason as front ends print it ("size beyond map", ...).
const char* DamageText(TDamage damage);

}  // namespace vandrel
