/*
 * Gives instances with equal pin descriptions one parsed table. describe() reads the raw records,
 * compares them with the stored table and parses only when they differ or none is stored yet. The
 * first table stored stays for the life of the cache and is not changed, so its readers need no
 * lock.
 */
#include "modules/pin_table_cache.h"

#include "modules/instance.h"

namespace vx::host {

namespace {
// A missing text matches only a null pointer, not an empty string.
bool sameText(const std::optional<std::string>& parsed, const char* text) {
    return parsed ? text && *parsed == text : !text;
}

// Whether a raw description says what `pin` was parsed from, binding a field as every parsed one does (one that
// binds none goes to readPinDescription, which says so).
bool describesAlike(const PinInfo& pin, const SEPinProperties& properties) {
    return properties.name && properties.variableAddress && pin.name == properties.name && pin.direction == properties.direction &&
           pin.datatype == properties.datatype && pin.flags == properties.flags &&
           sameText(pin.defaultText, properties.defaultValue) && sameText(pin.listOrRange, properties.listOrRange);
}
} // namespace

std::shared_ptr<const PinTable> PinTableCache::describe(VxModuleRecord* record, const std::string& where,
                                                        std::vector<void*>& addresses) {
    const std::vector<SEPinProperties> raw = describeRawPins(record, where);
    addresses.clear();
    for (const SEPinProperties& properties : raw) addresses.push_back(properties.variableAddress);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (shared_ && shared_->size() == raw.size()) {
            bool alike = true;
            for (std::size_t i = 0; i < raw.size() && alike; ++i) alike = describesAlike((*shared_)[i], raw[i]);
            if (alike) return shared_;
        }
    }
    // Parsed outside the lock, so two threads may both get here; the first to store wins and the
    // other keeps its own table.
    auto table = std::make_shared<PinTable>();
    for (std::size_t i = 0; i < raw.size(); ++i) {
        table->push_back(readPinDescription(static_cast<int32_t>(i), raw[i], where));
        // The address belongs to one instance; a sharer must use its own from addresses.
        table->back().variableAddress = nullptr;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!shared_) shared_ = table;
    return table;
}

} // namespace vx::host
