// VMware disks (monolithic or split, flat or sparse, stream-optimised,
// with a parent) through libvmdk: a descriptor names its extent files.
#include <libvmdk.h>

#include "common/func.h"
#include "storage/containers/layered_image.h"

namespace vandrel {
namespace {

// Maps a libvmdk disk type to the short text shown among the description's facts. The three VMFS
// flat variants share one text, as do the two VMFS sparse ones, and any value not listed gives
// "unknown".
const char* DiskTypeName(int type) {
  switch (type) {
    case LIBVMDK_DISK_TYPE_2GB_EXTENT_FLAT: return "split flat";
    case LIBVMDK_DISK_TYPE_2GB_EXTENT_SPARSE: return "split sparse";
    case LIBVMDK_DISK_TYPE_CUSTOM: return "custom";
    case LIBVMDK_DISK_TYPE_DEVICE: return "device";
    case LIBVMDK_DISK_TYPE_DEVICE_PARITIONED: return "partitioned device";
    case LIBVMDK_DISK_TYPE_MONOLITHIC_FLAT: return "monolithic flat";
    case LIBVMDK_DISK_TYPE_MONOLITHIC_SPARSE: return "monolithic sparse";
    case LIBVMDK_DISK_TYPE_STREAM_OPTIMIZED: return "stream-optimised";
    case LIBVMDK_DISK_TYPE_VMFS_FLAT:
    case LIBVMDK_DISK_TYPE_VMFS_FLAT_PRE_ALLOCATED:
    case LIBVMDK_DISK_TYPE_VMFS_FLAT_ZEROED: return "VMFS flat";
    case LIBVMDK_DISK_TYPE_VMFS_SPARSE:
    case LIBVMDK_DISK_TYPE_VMFS_SPARSE_THIN: return "VMFS sparse";
    default: return "unknown";
  }
}

// The aliases and static function pointers tie OpenLayeredImage to libvmdk's handle, error, read
// and parent calls, so the generic layered opener never names libvmdk itself.
struct VmdkTraits {
  using Handle = libvmdk_handle_t;
  using Error = libvmdk_error_t;
  using Description = TLayeredDescription;
  using Guard = TNoGuard;
  static constexpr auto ErrorSprint = libvmdk_error_sprint;
  static constexpr auto ErrorFree = libvmdk_error_free;
  static constexpr auto Initialize = libvmdk_handle_initialize;
  static constexpr auto Read = libvmdk_handle_read_buffer_at_offset;
  static constexpr auto SetParent = libvmdk_handle_set_parent_handle;
  // Returns -1 at the first step that fails. The descriptor must be open before the extent folder
  // is set, and the folder must be set before the extent files are opened. The last step's own
  // libvmdk result is what the caller sees.
  static int OpenFile(Handle* handle, const std::string& path, Error** error) {
    if (libvmdk_handle_open(handle, path.c_str(), LIBVMDK_OPEN_READ, error) != 1) return -1;
    // Extent files are named relative to the descriptor's folder.
    const auto slash = path.rfind('/');
    // For example, "/img/disk.vmdk" gives "/img". "/disk.vmdk" has its slash at 0, so the max with
    // 1 keeps "/" instead of an empty folder, and a bare "disk.vmdk" gives ".".
    const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, std::max<std::size_t>(slash, 1));
    if (libvmdk_handle_set_extent_data_files_path(handle, folder.c_str(), folder.size(), error) != 1) return -1;
    return libvmdk_handle_open_extent_data_files(handle, error);
  }
  static void Close(Handle* handle) { libvmdk_handle_close(handle, nullptr); }
  static void Free(Handle** handle) { libvmdk_handle_free(handle, nullptr); }

  // Only an unreadable media size or a failed parent-name lookup makes this fail. The disk type
  // and extent count are added as facts only when libvmdk returns them, and their errors are not
  // collected.
  static bool Describe(Handle* handle, Description& out, std::string& failure) {
    Error* error = nullptr;
    size64_t size = 0;
    if (libvmdk_handle_get_media_size(handle, &size, &error) != 1) {
      failure = TakeLibyalError(error, ErrorSprint, ErrorFree);
      return false;
    }
    out.mediaSize = size;
    out.kind = TContainerKind::Vmdk;
    int type = 0;
    if (libvmdk_handle_get_disk_type(handle, &type, nullptr) == 1) out.facts.emplace_back("Disk type", DiskTypeName(type));
    int extents = 0;
    if (libvmdk_handle_get_number_of_extents(handle, &extents, nullptr) == 1)
      out.facts.emplace_back("Extents", std::to_string(extents));
    // Uses the same byte count that went into mediaSize.
    out.facts.emplace_back("Virtual size", GroupDigits(size) + "b");
    std::uint8_t name[4096] = {};
    // The code treats -1 as failure and 1 as a parent name present. Any other result leaves
    // parentName as it was, as for a disk without a parent.
    const int parent = libvmdk_handle_get_utf8_parent_filename(handle, name, sizeof(name), &error);
    if (parent == -1) {
      failure = "parent name unreadable: " + TakeLibyalError(error, ErrorSprint, ErrorFree);
      return false;
    }
    // The buffer starts zero-filled, so the text stays terminated unless all 4096 bytes are
    // written.
    if (parent == 1) out.parentName = reinterpret_cast<const char*>(name);
    return true;
  }
};

}  // namespace

std::unique_ptr<TImageContainer> OpenVmdkImage(const std::string& path, std::string& error) {
  return OpenLayeredImage<VmdkTraits>(path, TContainerKind::Vmdk, error);
}

}  // namespace vandrel
