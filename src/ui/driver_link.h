// The mount service's FUSE status, as the driver dialog asks for it.
#pragma once

#include <string>

namespace vandrel {

bool FuseStatusTextLink(std::string& text);

}  // namespace vandrel
