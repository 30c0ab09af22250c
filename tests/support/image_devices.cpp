/*
 * Gives a test a device manager that knows only the listed image files: physical scanning is off,
 * every path is added first, and a single Scan then runs over the images together.
 */
#include "support/image_devices.h"

#include <gtest/gtest.h>

namespace vandrel::test {

std::unique_ptr<TDeviceManager> OpenImageFiles(const std::vector<std::string>& paths) {
  DeviceManagerOptions options;
  options.scanPhysical = false;
  auto devices = std::make_unique<TDeviceManager>(options);
  // A path the manager rejects fails the test without stopping it, names that path, and the
  // remaining paths are still added.
  for (const auto& path : paths) EXPECT_NE(devices->AddByPath(path, -1), nullptr) << path;
  devices->Scan("Searching disks");
  return devices;
}

std::unique_ptr<TDeviceManager> OpenImageFiles(const std::string& dir, const std::vector<std::string>& names) {
  std::vector<std::string> paths;
  for (const auto& name : names) paths.push_back(dir + "/" + name);
  return OpenImageFiles(paths);
}

}  // namespace vandrel::test
