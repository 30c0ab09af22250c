// QEMU copy-on-write images (QCOW version 1 to 3, compressed or not, with
// a backing file) through libqcow.
#include <libqcow.h>

#include "common/func.h"
#include "storage/containers/layered_image.h"
#include "storage/containers/qcow_cluster_map.h"

namespace vandrel {
namespace {

// Adapts libqcow to TLayeredImage: the image is described here, a TQcowClusterMap is opened on the
// same path as its guard, backing files become parents, and every read passes through the map so
// all-zero clusters and damaged table entries are handled.
struct QcowTraits {
  using Handle = libqcow_file_t;
  using Error = libqcow_error_t;
  using Description = TLayeredDescription;
  // libqcow reads zero clusters and out-of-file entries wrongly.
  using Guard = TQcowClusterMap;
  static constexpr auto ErrorSprint = libqcow_error_sprint;
  static constexpr auto ErrorFree = libqcow_error_free;
  static constexpr auto Initialize = libqcow_file_initialize;
  static constexpr auto Read = libqcow_file_read_buffer_at_offset;
  static constexpr auto SetParent = libqcow_file_set_parent_file;
  static int OpenFile(Handle* handle, const std::string& path, Error** error) {
    return libqcow_file_open(handle, path.c_str(), LIBQCOW_OPEN_READ, error);
  }
  static void Close(Handle* handle) { libqcow_file_close(handle, nullptr); }
  static void Free(Handle** handle) { libqcow_file_free(handle, nullptr); }

  static bool Describe(Handle* handle, Description& out, std::string& failure) {
    Error* error = nullptr;
    size64_t size = 0;
    if (libqcow_file_get_media_size(handle, &size, &error) != 1) {
      failure = TakeLibyalError(error, ErrorSprint, ErrorFree);
      return false;
    }
    // bytesPerSector is never set here, so a QCOW image reports 0, no recorded sector size.
    out.mediaSize = size;
    out.kind = TContainerKind::Qcow;
    std::uint32_t version = 0;
    // The version is a fact only when the library returns it; the open never depends on it.
    if (libqcow_file_get_format_version(handle, &version, nullptr) == 1)
      out.facts.emplace_back("Format version", std::to_string(version));
    out.facts.emplace_back("Virtual size", GroupDigits(size) + "b");
    std::uint32_t encryption = 0;
    if (libqcow_file_get_encryption_method(handle, &encryption, nullptr) == 1 && encryption != LIBQCOW_ENCRYPTION_METHOD_NONE) {
      // Without the password every block would read as ciphertext.
      failure = "encrypted image";
      return false;
    }
    std::uint8_t name[4096] = {};
    // A result of 1 means a backing name was read into the buffer, 0 means the image has none and
    // stays a whole image, and -1 fails the open.
    const int backing = libqcow_file_get_utf8_backing_filename(handle, name, sizeof(name), &error);
    if (backing == -1) {
      failure = "backing file name unreadable: " + TakeLibyalError(error, ErrorSprint, ErrorFree);
      return false;
    }
    if (backing == 1) out.parentName = reinterpret_cast<const char*>(name);
    return true;
  }
};

}  // namespace

std::unique_ptr<TImageContainer> OpenQcowImage(const std::string& path, std::string& error) {
  return OpenLayeredImage<QcowTraits>(path, TContainerKind::Qcow, error);
}

}  // namespace vandrel
