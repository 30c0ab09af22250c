// NTFS decoders over any bytes: MFT records with their attributes,
// runlists and attribute lists, index nodes and reparse data (LZNT1 units
// have their own target).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/log.h"
#include "filesystems/ntfs/attribute_list.h"
#include "filesystems/ntfs/boot_sector.h"
#include "filesystems/ntfs/index.h"
#include "filesystems/ntfs/record.h"
#include "filesystems/ntfs/record_description.h"
#include "filesystems/ntfs/reparse.h"
#include "filesystems/ntfs/runlist.h"

using namespace vandrel;

// The first byte picks the decoder by its value modulo 3 and the rest is the buffer it gets; a
// first byte of 4, for example, selects the index block case, since 4 % 3 is 1.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (SetLogEnabled(false), true);
  (void)quiet;
  // A mode byte alone would leave the decoders nothing to read.
  if (size < 2) return 0;
  const std::uint8_t mode = data[0];
  std::vector<std::uint8_t> bytes(data + 1, data + size);
  switch (mode % 3) {
    case 0: {
      // A record: fixup, attributes, each runlist, list and name decoded.
      static_cast<void>(ApplyFixup(bytes));
      TNtfsRecordInfo info;
      std::vector<TNtfsAttrHeader> headers;
      ParseRecordAttributes(bytes, info, headers);
      for (const TNtfsAttrHeader& h : headers) {
        if (h.NonResident) {
          // The header's runlist range must lie inside the record before it is sliced; an offset
          // past the end means the parser handed out a range it never checked.
          if (!Fits(bytes, h.RunlistOffset, h.RunlistLength)) __builtin_trap();
          std::vector<TRunNode> runs;
          DecodeRunlist(ByteSpan(bytes).subspan(h.RunlistOffset, h.RunlistLength), h.StartVcn, 1 << 20, runs);
          // Runs are decoded against a volume of 1 << 20 clusters: each run needs a positive
          // length, and a run with a non-negative Lcn must end within those clusters.
          for (const TRunNode& r : runs)
            if (r.Length <= 0 || (r.Lcn >= 0 && r.Lcn + r.Length > (1 << 20))) __builtin_trap();
          continue;
        }
        if (!Fits(bytes, h.ValueOffset, h.ValueLength)) __builtin_trap();
        const ByteSpan value = ByteSpan(bytes).subspan(h.ValueOffset, h.ValueLength);
        std::vector<TNtfsListEntry> list;
        // The same resident value goes through the attribute list, file name and index root
        // decoders whatever the attribute's type, so each of them meets foreign bytes.
        ParseAttributeList(value, list);
        TNtfsFileName name;
        ParseFileName(value, name);
        ByteSpan entries;
        bool large = false;
        std::vector<TNtfsIndexEntry> index;
        if (IndexRootEntries(value, entries, large)) ParseIndexEntries(entries, index);
      }
      TNtfsRecordDescription description;
      DescribeRecord(bytes, 1 << 20, description);
      TNtfsBoot boot;
      ParseNtfsBoot(bytes, boot);
      break;
    }
    case 1: {
      // An index block.
      static_cast<void>(ApplyFixup(bytes));
      ByteSpan entries;
      std::vector<TNtfsIndexEntry> index;
      if (IndexBlockEntries(bytes, entries)) ParseIndexEntries(entries, index);
      // The whole block is also read as bare entries, with no block header in front.
      ParseIndexEntries(bytes, index);
      break;
    }
    default: {
      // A junction's reparse data.
      std::string target;
      // A target parsed from the data must stay within three times the input's length.
      if (ParseMountPointTarget(bytes, target) && target.size() > 3 * bytes.size()) __builtin_trap();
      break;
    }
  }
  return 0;
}
