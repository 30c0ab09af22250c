// Virtual Hard Disks (VHD and VHDX; fixed, dynamic and differencing)
// through libvhdi.
#include <libvhdi.h>

#include "common/func.h"
#include "storage/containers/layered_image.h"

namespace vandrel {
namespace {

// Names a disk type for Facts; an unlisted value shows as unknown.
const char* DiskTypeName(std::uint32_t type) {
  switch (type) {
    case LIBVHDI_DISK_TYPE_FIXED: return "fixed";
    case LIBVHDI_DISK_TYPE_DYNAMIC: return "dynamic";
    case LIBVHDI_DISK_TYPE_DIFFERENTIAL: return "differencing";
    default: return "unknown";
  }
}

struct VhdiTraits {
  using Handle = libvhdi_file_t;
  using Error = libvhdi_error_t;
  using Description = TLayeredDescription;
  using Guard = TNoGuard;
  static constexpr auto ErrorSprint = libvhdi_error_sprint;
  static constexpr auto ErrorFree = libvhdi_error_free;
  static constexpr auto Initialize = libvhdi_file_initialize;
  static constexpr auto Read = libvhdi_file_read_buffer_at_offset;
  static constexpr auto SetParent = libvhdi_file_set_parent_file;
  static int OpenFile(Handle* handle, const std::string& path, Error** error) {
    return libvhdi_file_open(handle, path.c_str(), LIBVHDI_OPEN_READ, error);
  }
  static void Close(Handle* handle) { libvhdi_file_close(handle, nullptr); }
  static void Free(Handle** handle) { libvhdi_file_free(handle, nullptr); }

  static bool Describe(Handle* handle, Description& out, std::string& failure) {
    Error* error = nullptr;
    size64_t size = 0;
    std::uint32_t diskType = 0;
    // Media size and disk type are required; the sector size, file type and version below are
    // optional.
    if (libvhdi_file_get_media_size(handle, &size, &error) != 1 || libvhdi_file_get_disk_type(handle, &diskType, &error) != 1) {
      failure = TakeLibyalError(error, ErrorSprint, ErrorFree);
      return false;
    }
    out.mediaSize = size;
    std::uint32_t sector = 0;
    // Left at 0 when the library has none; the sector-size fact is then omitted.
    if (libvhdi_file_get_bytes_per_sector(handle, &sector, nullptr) == 1) out.bytesPerSector = sector;
    int fileType = 0;
    libvhdi_file_get_file_type(handle, &fileType, nullptr);
    // The file type decides the kind, replacing the one the caller probed, since
    // TLayeredImage::Open takes kind_ from this description.
    out.kind = fileType == LIBVHDI_FILE_TYPE_VHDX ? TContainerKind::Vhdx : TContainerKind::Vhd;
    std::uint16_t major = 0;
    std::uint16_t minor = 0;
    // If the version query fails, the fact reads 0.0.
    libvhdi_file_get_format_version(handle, &major, &minor, nullptr);
    out.facts.emplace_back("Format version", Sprintf("%u.%u", major, minor));
    out.facts.emplace_back("Disk type", DiskTypeName(diskType));
    out.facts.emplace_back("Virtual size", GroupDigits(size) + "b");
    if (out.bytesPerSector > 0) out.facts.emplace_back("Bytes per sector", std::to_string(out.bytesPerSector));
    // Only a differencing image names a parent to open.
    if (diskType != LIBVHDI_DISK_TYPE_DIFFERENTIAL) return true;
    std::uint8_t name[4096] = {};
    // A parent name that is missing or empty fails the open; when the call returned 1 with an
    // empty name no error is set, so the message ends in "unknown error".
    if (libvhdi_file_get_utf8_parent_filename(handle, name, sizeof(name), &error) != 1 || name[0] == 0) {
      failure = "differencing image without a parent name: " + TakeLibyalError(error, ErrorSprint, ErrorFree);
      return false;
    }
    out.parentName = reinterpret_cast<const char*>(name);
    return true;
  }
};

}  // namespace

// The caller's kind only seeds the image and any parents; Describe sets the real one from each
// file.
std::unique_ptr<TImageContainer> OpenVhdiImage(const std::string& path, TContainerKind kind, std::string& error) {
  return OpenLayeredImage<VhdiTraits>(path, kind, error);
}

}  // namespace vandrel
