/*
 * Forwards the driver dialog's status query to FuseStatusText in the mount system.
 */
#include "ui/driver_link.h"

#include "mount/mount2_system.h"

namespace vandrel {

bool FuseStatusTextLink(std::string& text) { return FuseStatusText(text); }

}  // namespace vandrel
