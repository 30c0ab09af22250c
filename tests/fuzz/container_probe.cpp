// The container signature probe over arbitrary first and last bytes, and
// the QCOW2 cluster map (which reads the image's own tables beside libqcow)
// over arbitrary files.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "storage/containers/container.h"
#include "storage/containers/qcow_cluster_map.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const std::size_t tail = std::min(size, vandrel::kContainerProbeBytes);
  const vandrel::TContainerKind kind = vandrel::ProbeContainer(bytes.first(std::min(size, vandrel::kContainerProbeBytes)),
                                                               bytes.last(tail));
  (void)vandrel::ContainerKindName(kind);

  static const int fd = ::memfd_create("qcow", 0);
  if (fd < 0 || ::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  vandrel::TQcowClusterMap map;
  std::string failure;
  if (!map.Open("/proc/self/fd/" + std::to_string(fd), failure)) return 0;
  // Reads spread over the first clusters and far out, as a disk's would be.
  std::vector<std::uint8_t> buffer(1 << 16);
  for (std::uint64_t offset : {0ULL, 4096ULL, 1ULL << 20, 1ULL << 30, 1ULL << 40}) {
    std::string reason;
    (void)map.Apply(offset, buffer.data(), buffer.size(), reason);
  }
  return 0;
}
