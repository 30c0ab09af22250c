// Which files of each reader hold bytes that are not the image's own, for
// the read check of fs_walk.h.
#pragma once

#include "filesystems/ext/ext2.h"
#include "filesystems/ntfs/lznt1.h"
#include "filesystems/ntfs/ntfs.h"
#include "fuzz/fs_walk.h"

namespace vandrel::fuzz {

// Encrypted data is served as its export; a resident value lies inside its
// record, not at a sector boundary. Compressed data is decoded only in the
// one unit NTFS writes (16 clusters of at most 4 KiB): in any other a read
// must fail or hand out the image's own bytes.
inline bool NtfsTransformed(FileSystem& fs, const TFileEntry& file) {
  if ((file.Attributes & kAttrEncrypted) != 0) return true;
  auto& ntfs = static_cast<TNTFS&>(fs);
  TNtfs_File_Streams streams;
  TNtfsAttrDesc data;
  if (!ntfs.LoadRecord(file.ObjectId, streams) || !ntfs.CollectAttribute(streams, kNtfsAttrData, "", data)) return true;
  if (data.Resident || (data.Flags & kNtfsFlagEncrypted) != 0) return true;
  if ((data.Flags & kNtfsFlagCompressed) != 0)
    return CompressionUnitSupported(data.CompressionUnit, ntfs.Boot().ClusterSize);
  return false;
}

// Inline data and fast link targets lie inside the inode.
inline bool ExtTransformed(FileSystem& fs, const TFileEntry& file) {
  if ((file.Attributes & kAttrSymlink) != 0) return true;
  Ext2Inode inode;
  if (file.ObjectId <= 0 || file.ObjectId > UINT32_MAX ||
      !static_cast<TExt2&>(fs).ReadInode(static_cast<std::uint32_t>(file.ObjectId), inode))
    return true;
  return (inode.flags & kExt2FlagInlineData) != 0;
}

}  // namespace vandrel::fuzz
