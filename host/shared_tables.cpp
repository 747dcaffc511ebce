/*
 * Hands out named blocks of floats shared across the process, kept in one registry behind one
 * mutex. The first request for a name creates the block zeroed and answers true; later ones get
 * the same pointer with false. Blocks are never removed or resized here.
 */
#include "shared_tables.h"

#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace vx::host {

namespace {
struct Registry {
    std::mutex mutex;
    std::map<std::string, std::vector<float>> blocks;
};

Registry& registry() {
    static Registry instance;
    return instance;
}
} // namespace

SharedTableAnswer SharedTables::request(const std::string& name, int32_t floats) {
    if (floats <= 0) return {};
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto found = r.blocks.find(name);
    if (found != r.blocks.end()) {
        // A block smaller than asked for would let the caller write past its end.
        if (found->second.size() < static_cast<std::size_t>(floats)) return {};
        return {found->second.data(), false};
    }
    // References into a std::map survive later insertions, so pointers already handed out stay
    // valid as other names are added.
    auto& block = r.blocks[name];
    block.assign(static_cast<std::size_t>(floats), 0.0f);
    return {block.data(), true};
}

std::size_t SharedTables::blockCount() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.blocks.size();
}

std::size_t SharedTables::totalFloats() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    std::size_t total = 0;
    for (const auto& [name, block] : r.blocks) total += block.size();
    return total;
}

} // namespace vx::host
