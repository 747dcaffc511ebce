// The validator's battery: the tests vxhost validate runs against one library, split over validator.cpp (rates and
// blocks, input kinds, the entry) and validator_stress.cpp (threads, many instances, pin fuzz). Private to the host
// library.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "validate/checked_instance.h"
#include "modules/module_library.h"
#include "validate/validator.h"

namespace vx::host::detail {

inline std::string format(double value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

class Battery {
public:
    Battery(std::shared_ptr<ModuleLibrary> library, const ValidateOptions& options,
            const std::function<void(const ValidationResult&)>& report)
        : library_(std::move(library)), options_(options), report_(report), module_(library_->path()) {}

    int run() {
        // Each entry reports one or more named results (the names the README's table uses).
        static constexpr void (Battery::*kTests[])() = {
            &Battery::threads,        // "threads"
            &Battery::manyInstances,  // "many instances"
            &Battery::ratesAndBlocks, // "rates and blocks", "no allocation in routines"
            &Battery::inputKinds,     // "input kinds", with the unbounded outputs and denormal cost noted
            &Battery::pinFuzz,        // "pin fuzz"
            &Battery::batchEntry,     // "batch entry"
        };
        for (auto test : kTests) (this->*test)();
        return failed_;
    }

private:
    void result(const std::string& test, ValidationResult::Outcome outcome, const std::string& detail) {
        if (outcome == ValidationResult::Outcome::Fail) ++failed_;
        report_({module_, test, outcome, detail});
    }
    std::string seedText() const { return " (seed " + std::to_string(options_.seed) + ")"; }
    std::size_t libraryPins() {
        if (pinCount_ == 0) pinCount_ = CheckedInstance(library_, 44100.0f, 1).pins().size();
        return pinCount_;
    }

    void ratesAndBlocks();
    void inputKinds();
    void pinFuzz();
    void change(CheckedInstance& h, std::vector<bool>& streaming, int32_t clock, int32_t offset, std::mt19937_64& random);
    std::shared_ptr<ModuleLibrary> privateCopy(std::string& error) const;
    void threads();
    void manyInstances();
    void batchEntry(); // validator_batch.cpp

    std::shared_ptr<ModuleLibrary> library_;
    ValidateOptions options_;
    std::function<void(const ValidationResult&)> report_;
    std::string module_;
    int failed_ = 0;
    std::size_t pinCount_ = 0;
};

} // namespace vx::host::detail
