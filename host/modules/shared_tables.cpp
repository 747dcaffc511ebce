#include "modules/shared_tables.h"

#include <map>
#include <memory>
#include <mutex>
#include <new>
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

namespace {
constexpr int32_t kMaxTableFloats = 1 << 28;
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
    // More than any module needs (1 GiB): answered as no memory rather than zeroing gigabytes for a library that
    // asks for 2^31 floats.
    if (floats > kMaxTableFloats) return {};
    auto& block = r.blocks[name];
    try {
        block.assign(static_cast<std::size_t>(floats), 0.0f);
    } catch (const std::bad_alloc&) {
        r.blocks.erase(name);
        return {};
    }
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
