// The shape the virtual-disk libraries (libvhdi, libvmdk, libqcow) share:
// a handle opened from one file, read at an offset, and, for a child
// image, a parent handle it reads unwritten blocks from. `Traits` adapts
// one library: its handle and error types and its functions.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "storage/containers/container.h"

namespace vandrel {

// Parent chains longer than this are taken for a loop.
inline constexpr int kMaxParentDepth = 16;

// A library that needs no second look at what it reads (Traits::Guard).
struct TNoGuard {
  bool Open(const std::string& /*path*/, std::string& /*failure*/) { return true; }
  void SetParent(const TNoGuard* /*parent*/) {}
  bool Apply(std::uint64_t /*offset*/, std::uint8_t* /*buffer*/, std::size_t /*length*/, std::string& /*reason*/) const {
    return true;
  }
};

template <typename Traits>
class TLayeredImage final : public TImageContainer {
 public:
  using Handle = typename Traits::Handle;
  using Error = typename Traits::Error;

  TLayeredImage(const std::string& path, TContainerKind kind) : TImageContainer(kind, path) {}
  ~TLayeredImage() override {
    if (handle_ != nullptr) {
      Traits::Close(handle_);
      Traits::Free(&handle_);
    }
    // The parent goes after the child that reads through it.
    parent_.reset();
  }

  bool Open(int depth, std::string& failure) {
    Error* error = nullptr;
    Files.push_back(path_);
    if (Traits::Initialize(&handle_, &error) != 1 || Traits::OpenFile(handle_, path_, &error) != 1) {
      failure = Text(error);
      if (handle_ != nullptr) Traits::Free(&handle_);
      return false;
    }
    typename Traits::Description description;
    if (!Traits::Describe(handle_, description, failure)) return false;
    mediaSize_ = description.mediaSize;
    bytesPerSector_ = description.bytesPerSector;
    kind_ = description.kind;
    facts_ = std::move(description.facts);
    if (!guard_.Open(path_, failure)) return false;
    if (!description.parentName.empty()) return OpenParent(description.parentName, depth, failure);
    return true;
  }

  bool ReadAt(std::uint64_t offset, std::uint8_t* buffer, std::size_t length) override {
    std::lock_guard lock(mutex_);
    const bool read = ReadWhole(offset, buffer, length, [this](std::uint8_t* to, std::size_t bytes, std::uint64_t at, std::string& reason) {
      Error* error = nullptr;
      const ssize_t got = Traits::Read(handle_, to, bytes, static_cast<off64_t>(at), &error);
      if (got < 0) reason = Text(error);
      return static_cast<std::int64_t>(got);
    });
    if (!read) return false;
    std::string reason;
    if (guard_.Apply(offset, buffer, length, reason)) return true;
    LogReadFailure(offset, length, reason);
    return false;
  }

  std::vector<std::pair<std::string, std::string>> Facts() override { return facts_; }

  Handle* RawHandle() { return handle_; }

 private:
  static std::string Text(Error*& error) { return TakeLibyalError(error, Traits::ErrorSprint, Traits::ErrorFree); }

  bool OpenParent(const std::string& name, int depth, std::string& failure) {
    facts_.emplace_back("Parent", name);
    if (depth >= kMaxParentDepth) {
      failure = "too many parents (a loop?) at " + name;
      return false;
    }
    const std::string parentPath = FindParentFile(path_, name);
    if (parentPath.empty()) {
      failure = "parent image " + name + " not found beside it";
      return false;
    }
    parent_ = std::make_unique<TLayeredImage>(parentPath, kind_);
    std::string parentFailure;
    if (!parent_->Open(depth + 1, parentFailure)) {
      failure = "parent image " + parentPath + ": " + parentFailure;
      return false;
    }
    Error* error = nullptr;
    if (Traits::SetParent(handle_, parent_->RawHandle(), &error) != 1) {
      failure = "parent image " + parentPath + ": " + Text(error);
      return false;
    }
    guard_.SetParent(&parent_->guard_);
    Files.insert(Files.end(), parent_->Files.begin(), parent_->Files.end());
    return true;
  }

  std::mutex mutex_;
  Handle* handle_ = nullptr;
  std::unique_ptr<TLayeredImage> parent_;
  typename Traits::Guard guard_;
  std::vector<std::pair<std::string, std::string>> facts_;
};

// What a library tells about an open image.
struct TLayeredDescription {
  std::uint64_t mediaSize = 0;
  std::uint32_t bytesPerSector = 0;
  TContainerKind kind = TContainerKind::Raw;
  std::vector<std::pair<std::string, std::string>> facts;
  // The parent a child image names; empty for a whole image.
  std::string parentName;
};

template <typename Traits>
std::unique_ptr<TImageContainer> OpenLayeredImage(const std::string& path, TContainerKind kind, std::string& error) {
  auto image = std::make_unique<TLayeredImage<Traits>>(path, kind);
  if (!image->Open(0, error)) return nullptr;
  return image;
}

}  // namespace vandrel
