// Named memory that module instances share: one block per name per process, handed out by allocateSharedTable.
#pragma once

#include <cstdint>
#include <string>

namespace vx::host {

struct SharedTableAnswer {
    float* block = nullptr; // null when the name exists with fewer floats than asked for
    bool fill = false;      // true for the first requester only: it must fill the block
};

class SharedTables {
public:
    // The process-wide registry. Safe to call from several threads (instances may be opened concurrently).
    static SharedTableAnswer request(const std::string& name, int32_t floats);
    // How many blocks exist and how many floats they hold, for tests and tools.
    static std::size_t blockCount();
    static std::size_t totalFloats();
};

} // namespace vx::host
