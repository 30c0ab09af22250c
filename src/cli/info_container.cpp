// `info` on an image container (E01, VHD, VMDK, QCOW2) or a volume in one:
// what the container records about the disk it holds.
#include "cli/info_sections.h"
#include "storage/hard_drive.h"

namespace vandrel::cli {
namespace {

std::vector<InfoSection> ContainerSection(Session& /*session*/, TStorage* storage) {
  auto* drive = dynamic_cast<THardDrive*>(TDeviceManager::HoldingDevice(storage));
  if (drive == nullptr || drive->Container() == nullptr) return {};
  TImageContainer& container = *drive->Container();
  InfoSection s{"Image", {}, {}};
  s.facts.emplace_back("Format", ContainerKindName(container.Kind()));
  for (auto& fact : container.Facts()) s.facts.push_back(std::move(fact));
  for (const std::string& file : container.Files) s.rows.push_back({{"File", file}});
  return {s};
}

const InfoRegistrar kContainer{22, ContainerSection};

}  // namespace
}  // namespace vandrel::cli
