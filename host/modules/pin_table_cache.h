// The pin descriptions of one library, read once: every instance of a module describes the same pins (texts,
// types, defaults), only the fields they bind differ. Parsing the texts (lists of hundreds of items) for each of
// thousands of instances cost most of a large patch's set-up time and memory; instances now share one parsed
// table and keep just their own field addresses.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "modules/pin_info.h"
#include "vx_abi.h"

namespace vx::host {

using PinTable = std::vector<PinInfo>; // variableAddress is null in a shared table

class PinTableCache {
public:
    // Reads `record`'s descriptions (describePin 0, 1, ... until it answers 0) and answers the parsed table, with
    // the field each pin binds in `addresses`. An instance whose descriptions equal those already parsed shares
    // that table; one that differs gets a table of its own. Throws HostError (Module) as describeAllPins does.
    std::shared_ptr<const PinTable> describe(VxModuleRecord* record, const std::string& where, std::vector<void*>& addresses);

private:
    std::mutex mutex_; // instances may be made on several threads
    std::shared_ptr<const PinTable> shared_;
};

} // namespace vx::host
