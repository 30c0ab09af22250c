// Expert Witness images (E01, Ex01), split or not, through libewf.
#include <libewf.h>

#include <mutex>

#include "common/func.h"
#include "storage/containers/container.h"

namespace vandrel {
namespace {

std::string ErrorText(libewf_error_t*& error) {
  return TakeLibyalError(error, libewf_error_sprint, libewf_error_free);
}

// What the acquiring examiner typed in, under the captions `info` shows.
struct HeaderField {
  const char* identifier;
  const char* caption;
};
// Facts asks the image for each identifier in this order and shows it under its caption; a field
// the image does not hold is left out, never shown empty.
constexpr HeaderField kHeaderFields[] = {
    {"case_number", "Case number"},        {"evidence_number", "Evidence number"},
    {"description", "Description"},        {"examiner_name", "Examiner"},
    {"notes", "Notes"},                    {"acquiry_date", "Acquiry date"},
    {"system_date", "System date"},        {"acquiry_operating_system", "Acquiry operating system"},
    {"acquiry_software_version", "Acquiry software version"},
    {"model", "Model"},                    {"serial_number", "Serial number"},
};
// Facts asks for each of these stored hashes; only those the image holds appear, captioned with
// "Stored " before the name.
constexpr const char* kHashNames[] = {"MD5", "SHA1"};

// One libewf handle opened over every segment file at once. Open must succeed before ReadAt or
// Facts; after that, the mutex serialises every use of the handle.
class TEwfImage final : public TImageContainer {
 public:
  explicit TEwfImage(const std::string& path) : TImageContainer(TContainerKind::Ewf, path) {}
  ~TEwfImage() override {
    if (handle_ == nullptr) return;
    libewf_handle_close(handle_, nullptr);
    libewf_handle_free(&handle_, nullptr);
  }

  bool Open(std::string& failure) {
    libewf_error_t* error = nullptr;
    char** names = nullptr;
    int count = 0;
    // The library finds the other segments (.E02, .E03, ...) from the first.
    if (libewf_glob(path_.c_str(), path_.size(), LIBEWF_FORMAT_UNKNOWN, &names, &count, &error) != 1) {
      failure = ErrorText(error);
      return false;
    }
    // Every globbed segment goes into Files, whose count Facts later reports as the number of
    // segment files.
    for (int i = 0; i < count; ++i) Files.emplace_back(names[i]);
    bool opened = libewf_handle_initialize(&handle_, &error) == 1 &&
                  libewf_handle_open(handle_, names, count, LIBEWF_OPEN_READ, &error) == 1;
    libewf_glob_free(names, count, nullptr);
    if (!opened) {
      failure = ErrorText(error);
      // Initialize may have succeeded before the open failed; freeing the handle here leaves
      // handle_ null, so the destructor skips it.
      if (handle_ != nullptr) libewf_handle_free(&handle_, nullptr);
      return false;
    }
    size64_t size = 0;
    std::uint32_t sector = 0;
    if (libewf_handle_get_media_size(handle_, &size, &error) != 1 ||
        libewf_handle_get_bytes_per_sector(handle_, &sector, &error) != 1) {
      // The handle stays open on this path; the destructor closes it when the caller drops the
      // image.
      failure = ErrorText(error);
      return false;
    }
    mediaSize_ = size;
    bytesPerSector_ = sector;
    // A chunk whose checksum fails comes back as zeros, never as its
    // damaged bytes; the read of it fails below.
    libewf_handle_set_read_zero_chunk_on_error(handle_, 1, nullptr);
    // Header dates such as the acquiry date then come out in ISO 8601 in Facts.
    libewf_handle_set_header_values_date_format(handle_, LIBEWF_DATE_FORMAT_ISO8601, nullptr);
    return true;
  }

  bool ReadAt(std::uint64_t offset, std::uint8_t* buffer, std::size_t length) override {
    // One lock covers both the read and the checksum check, since both use the handle.
    std::lock_guard lock(mutex_);
    const bool read = ReadWhole(offset, buffer, length, [this](std::uint8_t* to, std::size_t bytes, std::uint64_t at, std::string& reason) {
      libewf_error_t* error = nullptr;
      const ssize_t got = libewf_handle_read_random(handle_, to, bytes, static_cast<off64_t>(at), &error);
      if (got < 0) reason = ErrorText(error);
      return static_cast<std::int64_t>(got);
    });
    // Getting every byte is not enough: the library zero-fills a chunk that fails its checksum, so
    // a recorded checksum error inside the range fails the read.
    return read && !ChecksumFailed(offset, length);
  }

  std::vector<std::pair<std::string, std::string>> Facts() override {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, std::string>> facts;
    facts.emplace_back("Segment files", std::to_string(Files.size()));
    std::uint8_t text[1024];
    for (const HeaderField& field : kHeaderFields) {
      const std::string id = field.identifier;
      if (libewf_handle_get_utf8_header_value(handle_, reinterpret_cast<const std::uint8_t*>(id.data()), id.size(), text,
                                              sizeof(text), nullptr) == 1)
        facts.emplace_back(field.caption, reinterpret_cast<const char*>(text));
    }
    for (const char* name : kHashNames) {
      const std::string id = name;
      if (libewf_handle_get_utf8_hash_value(handle_, reinterpret_cast<const std::uint8_t*>(id.data()), id.size(), text,
                                            sizeof(text), nullptr) == 1)
        facts.emplace_back(std::string("Stored ") + name, reinterpret_cast<const char*>(text));
    }
    return facts;
  }

 private:
  // Whether a chunk in the range failed its checksum (the library records
  // each such chunk as it reads it); logs the sectors.
  bool ChecksumFailed(std::uint64_t offset, std::size_t length) {
    std::uint32_t count = 0;
    // No recorded errors, or a failed count, means no overlap; the count covers every chunk read
    // so far, not just this read.
    if (libewf_handle_get_number_of_checksum_errors(handle_, &count, nullptr) != 1 || count == 0) return false;
    // The read becomes the half-open sector range [first, end): with 512-byte sectors, offset 1000
    // and length 100 give first 1 and end 3, and an error at sector 2 for 1 sector overlaps since
    // 2 < 3 and 3 > 1.
    const std::uint64_t first = offset / bytesPerSector_;
    const std::uint64_t end = (offset + length + bytesPerSector_ - 1) / bytesPerSector_;
    for (std::uint32_t i = 0; i < count; ++i) {
      std::uint64_t start = 0;
      std::uint64_t sectors = 0;
      if (libewf_handle_get_checksum_error(handle_, i, &start, &sectors, nullptr) != 1) continue;
      if (start < end && start + sectors > first) {
        // The logged range is the damaged chunk's sectors, not the range that was asked for.
        LogReadFailure(start * bytesPerSector_, static_cast<std::size_t>(sectors * bytesPerSector_), "checksum error");
        return true;
      }
    }
    return false;
  }

  std::mutex mutex_;
  libewf_handle_t* handle_ = nullptr;
};

}  // namespace

std::unique_ptr<TImageContainer> OpenEwfImage(const std::string& path, std::string& error) {
  auto image = std::make_unique<TEwfImage>(path);
  if (!image->Open(error)) return nullptr;
  // A zero sector size is refused here because ChecksumFailed divides offsets by it on every read.
  if (image->BytesPerSector() == 0) {
    error = "no sector size recorded";
    return nullptr;
  }
  return image;
}

}  // namespace vandrel
