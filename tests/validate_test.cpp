// vxhost validate: passes every deliverable, fails modules that break the rules, and names what failed.
#include <gtest/gtest.h>

#include "test_support.h"
#include "vx_deliverables.h"

namespace vx::test {
namespace {

TEST(Validate, PassesEveryModuleAndEndsWithTheCount) {
    std::string command = "validate";
    for (const char* deliverable : kDeliverables) command += std::string(" ") + deliverable;
    const CommandResult result = runVxhost(command + " --seed 7");
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_NE(result.output.find("seed 7"), std::string::npos);
    EXPECT_EQ(result.output.find("FAIL"), std::string::npos) << result.output;
    EXPECT_NE(command.find(" audio_osc_a_hq"), std::string::npos) << command;
    for (const char* name : kDeliverables)
        EXPECT_NE(result.output.find("PASS  " + std::string(VX_TEST_MODULE_DIR) + "/" + name + ".so  "), std::string::npos)
            << name << " was not validated";
    const std::string last = result.output.substr(result.output.rfind('\n', result.output.size() - 2) + 1);
    EXPECT_NE(last.find(" passed, 0 failed"), std::string::npos) << last;
}

TEST(Validate, CatchesModulesThatBreakTheRules) {
    struct Case {
        const char* fixture;
        const char* failure;
    };
    const std::vector<Case> cases = {
        {"overwrites.so", "FAIL"},
        {"null_make.so", "makeModule(0, 1) answered null"},
        {"bad_pin_type.so", "unknown data type 3"},
        {"not_a_library.so", "cannot be loaded as a module library"},
    };
    for (const Case& c : cases) {
        const CommandResult result = runVxhost("validate '" + fixturePath(c.fixture) + "'");
        EXPECT_NE(result.exitCode, 0) << c.fixture << ": " << result.output;
        EXPECT_NE(result.output.find(c.failure), std::string::npos) << c.fixture << ": " << result.output;
        EXPECT_EQ(result.output.find(" passed, 0 failed"), std::string::npos) << c.fixture << ": " << result.output;
    }
    const CommandResult overwrites = runVxhost("validate '" + fixturePath("overwrites.so") + "'");
    EXPECT_NE(overwrites.output.find("wrote outside"), std::string::npos) << overwrites.output;
    // A host may hand an input the buffer of the output feeding it, so writing an input is a fault too.
    const CommandResult writesInput = runVxhost("validate '" + fixturePath("writes_input.so") + "'");
    EXPECT_NE(writesInput.exitCode, 0) << writesInput.output;
    EXPECT_NE(writesInput.output.find("changed input"), std::string::npos) << writesInput.output;
#ifndef VX_TEST_SANITIZED
    const CommandResult allocates = runVxhost("validate '" + fixturePath("allocates.so") + "'");
    EXPECT_NE(allocates.exitCode, 0) << allocates.output;
    EXPECT_NE(allocates.output.find("FAIL  " + fixturePath("allocates.so") + "  no allocation in routines"),
              std::string::npos)
        << allocates.output;
#endif
}

// A legal library with 4095 pins (the most a host reads): the battery scales its work to the pins and ends.
TEST(Validate, ALibraryOfThousandsOfPinsIsValidatedInSeconds) {
    const CommandResult result = runVxhost("validate '" + fixturePath("many_pins.so") + "'");
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_NE(result.output.find(" passed, 0 failed"), std::string::npos) << result.output;
}

} // namespace
} // namespace vx::test
