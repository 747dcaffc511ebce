/*
 * Parses the built-in demo text into a new patch per call.
 */
#include "cli/demo_patch.h"

#include "demo_patch_text.h"

namespace vx::host {

PatchSpec demoPatch() { return parsePatch(kDemoPatchText, "(built-in demo patch)", "."); }

} // namespace vx::host
