// The patch `vxhost demo` renders: built in, so it needs no input files.
#pragma once

#include "patch/patch.h"

namespace vx::host {

PatchSpec demoPatch();

} // namespace vx::host
