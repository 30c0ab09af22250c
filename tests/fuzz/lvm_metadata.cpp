// Fuzz target for LVM's text metadata: the input is parsed as a metadata
// text and, when it parses, read as a volume group; it is also taken as the
// start of a PV whose label and metadata area are followed.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "volumes/lvm/lvm_label.h"
#include "volumes/lvm/lvm_metadata.h"
#include "volumes/lvm/lvm_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vandrel;
  const TLvmTextResult parsed = ParseLvmText(std::string_view(reinterpret_cast<const char*>(data), size));
  if (parsed.root) {
    std::string error;
    (void)ParseLvmVg(*parsed.root, error);
  }
  const ByteSpan bytes(data, size);
  TLvmPvLabel label;
  if (FindLvmLabel(bytes, label) == TLvmLabelStatus::kOk) {
    const TLvmByteReader read = [bytes](std::uint64_t offset, std::span<std::uint8_t> out) {
      if (offset > bytes.size() || out.size() > bytes.size() - offset) return false;
      std::memcpy(out.data(), bytes.data() + offset, out.size());
      return true;
    };
    for (const TLvmDiskArea& area : label.metadataAreas) {
      const TLvmMetadataText text = ReadLvmMetadataText(area, read);
      if (text.error.empty()) (void)ParseLvmText(text.text);
    }
  }
  return 0;
}
