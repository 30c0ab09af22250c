// A device manager that sees only the given image files, scanned as the
// command-line tool scans them (arrays, dynamic disks and LVM assembled).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "devices/device_manager.h"

namespace vandrel::test {

std::unique_ptr<TDeviceManager> OpenImageFiles(const std::vector<std::string>& paths);
// The same for images named relative to `dir`.
std::unique_ptr<TDeviceManager> OpenImageFiles(const std::string& dir, const std::vector<std::string>& names);

}  // namespace vandrel::test
