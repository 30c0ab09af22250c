// Which programs use a mounted folder: a dismount under them cuts them off,
// so the window names them and asks first.
#pragma once

#include <string>
#include <vector>

namespace vandrel {

// "name (pid N)" of every process whose working folder, root or an open
// file lies in `folder` or below, as far as /proc shows them.
std::vector<std::string> ProgramsUsing(const std::string& folder);

}  // namespace vandrel
