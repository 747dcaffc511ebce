// What every deliverable has in common: its exports, its entry points and its description records; and how the
// host's loader reports a library it cannot use.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "host_error.h"
#include "modules/instance.h"
#include "test_support.h"
#include "vx_deliverables.h"

namespace vx::test {
namespace {


// Each test gets a new fixture for the deliverable named by its parameter. Members are initialised
// in declaration order, so the library must stay first: both function pointers are taken from it,
// and holding the shared pointer keeps it alive while they are called.
class EveryDeliverable : public ::testing::TestWithParam<std::string> {
protected:
    std::shared_ptr<host::ModuleLibrary> library = moduleLibrary(GetParam());
    VxMakeModuleFn make = library->makeModuleFunction();
    VxGetModulePropertiesFn properties = library->getModulePropertiesFunction();
    // A minimal host: the first two callbacks do nothing, and the last one hands back a null
    // pointer and answers 0, so a module gets no memory from it.
    VxHostServices services{VX_ABI_VERSION, [](void*, int32_t, int32_t, int32_t) {}, [](void*) {},
                            [](void*, const char*, float** p, int32_t, float) {
                                *p = nullptr;
                                return 0;
                            }};
};

TEST_P(EveryDeliverable, ExportsExactlyTheTwoEntryPoints) {
    // Lists the dynamic symbols that the library itself defines, leaving out those it imports. The
    // quotes keep a path with spaces in one piece for the shell.
    const std::string command = "nm -D --defined-only '" + library->path() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> symbols;
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
        // Each buffer is one larger than the width in the scan format, which leaves room for the
        // terminator.
        char address[64], type[8], name[400];
        if (std::sscanf(line, "%63s %7s %399s", address, type, name) == 3) symbols.insert(name);
    }
    // A non-zero status means that the listing failed, which would make the set below meaningless.
    ASSERT_EQ(pclose(pipe), 0);
    // Comparing whole sets fails on an extra symbol as well as on a missing one.
    EXPECT_EQ(symbols, (std::set<std::string>{"getModuleProperties", "makeModule"}));
}

TEST_P(EveryDeliverable, EntryPointsAnswerOnlyIndexZeroAndKnownKinds) {
    EXPECT_EQ(make(1, VX_KIND_PROCESS, &services, nullptr), nullptr);
    EXPECT_EQ(make(-1, VX_KIND_PROCESS, &services, nullptr), nullptr);
    for (int32_t kind : {0, 3, -1}) EXPECT_EQ(make(0, kind, &services, nullptr), nullptr) << "kind " << kind;

    ModuleDescription description;
    // The fill pattern makes writes visible: a refused index must leave the record byte for byte
    // as it was, and later the reserved words must still hold the pattern.
    std::memset(&description, 0xA5, sizeof description);
    ModuleDescription untouched = description;
    EXPECT_EQ(properties(1, &description), 0);
    EXPECT_EQ(std::memcmp(&description, &untouched, sizeof description), 0);

    ASSERT_EQ(properties(0, &description), 1);
    EXPECT_EQ(description.sdkVersion, 2230);
    EXPECT_NE(description.name, nullptr);
    EXPECT_NE(description.uniqueId, nullptr);
    EXPECT_NE(description.aboutText, nullptr);
    EXPECT_EQ(description.reserved3, untouched.reserved3); // the words a module does not write stay the host's
    EXPECT_EQ(description.reserved4, untouched.reserved4);
}

TEST_P(EveryDeliverable, RefusesAHostOfAnotherInterfaceVersion) {
    // Only the version differs from the services accepted elsewhere, so a null answer can be put
    // down to it.
    VxHostServices other = services;
    other.abiVersion = VX_ABI_VERSION + 1;
    EXPECT_EQ(make(0, VX_KIND_PROCESS, &other, nullptr), nullptr);
}

TEST_P(EveryDeliverable, TwoInstancesAreDistinctAndTheGuiObjectAnswersDefaults) {
    VxModuleRecord* first = make(0, VX_KIND_PROCESS, &services, nullptr);
    VxModuleRecord* second = make(0, VX_KIND_PROCESS, &services, nullptr);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_NE(first->instance, second->instance);
    EXPECT_EQ(first->abiVersion, static_cast<uint32_t>(VX_ABI_VERSION));
    // Each record is released through its own destroy function, with the record itself as the
    // argument.
    first->destroy(first);
    second->destroy(second);

    VxModuleRecord* gui = make(0, VX_KIND_GUI, &services, nullptr);
    ASSERT_NE(gui, nullptr);
    EXPECT_EQ(gui->kind, VX_KIND_GUI);
    SEPinProperties pin{};
    // The GUI object has no pins, not even at index 0. Its open and process have no result to
    // check; they only have to return.
    EXPECT_EQ(gui->describePin(gui, 0, &pin), 0);
    gui->open(gui);
    gui->process(gui, 0, 16, 0);
    gui->destroy(gui);
}

TEST_P(EveryDeliverable, PinDescriptionsFollowTheTextConventions) {
    VxModuleRecord* record = make(0, VX_KIND_PROCESS, &services, nullptr);
    ASSERT_NE(record, nullptr);
    int32_t index = 0;
    // Runs until describePin answers 0. The record is cleared between pins, so a text left from
    // the previous pin can neither satisfy nor break a check.
    for (SEPinProperties pin{}; record->describePin(record, index, &pin); pin = SEPinProperties{}, ++index) {
        ASSERT_NE(pin.name, nullptr);
        ASSERT_NE(pin.variableAddress, nullptr);
        // Outputs carry neither a default nor a list or range text.
        if (pin.direction == DR_OUT) {
            EXPECT_EQ(pin.defaultValue, nullptr) << pin.name;
            EXPECT_EQ(pin.listOrRange, nullptr) << pin.name;
        }
        EXPECT_EQ(pin.reserved7, 0);
    }
    // Without this, a module that describes no pins would pass with the loop body never run.
    EXPECT_GT(index, 0);
    // Past the last pin the record is left as it was.
    SEPinProperties past;
    std::memset(&past, 0x5A, sizeof past);
    SEPinProperties before = past;
    // After the loop, index equals the number of pins and is thus the first one past the end.
    EXPECT_EQ(record->describePin(record, index, &past), 0);
    EXPECT_EQ(std::memcmp(&past, &before, sizeof past), 0);
    record->destroy(record);
}

// Runs each of the tests above once per name in kDeliverables.
INSTANTIATE_TEST_SUITE_P(Modules, EveryDeliverable, ::testing::ValuesIn(std::vector<std::string>(std::begin(kDeliverables), std::end(kDeliverables))));

// Each way a library can be unusable gives one error naming the file and the reason.
TEST(Loader, ReportsEveryBrokenLibraryClearly) {
    TempFolder temp;
    const std::string truncated = temp.file("truncated.so");
    {
        // Keeps the first 2000 bytes of a real library, so the file begins correctly but ends too
        // soon.
        std::ifstream whole(moduleLibrary("x_mix")->path(), std::ios::binary);
        std::vector<char> head(2000);
        whole.read(head.data(), static_cast<std::streamsize>(head.size()));
        // Writes only as many bytes as were read. The temporary stream is closed at the end of the
        // statement, so the file is complete on disk before it is loaded.
        std::ofstream(truncated, std::ios::binary).write(head.data(), whole.gcount());
    }
    struct Case {
        std::string path;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {fixturePath("missing.so"), "no such module library"},
        {fixturePath("not_a_library.so"), "cannot be loaded as a module library"},
        {truncated, "cannot be loaded as a module library"},
        {fixturePath("no_exports.so"), "exports neither getModuleProperties nor makeModule"},
        {fixturePath("only_properties.so"), "does not export makeModule"},
        {fixturePath("properties_zero.so"), "getModuleProperties(0) answered 0"},
        {fixturePath("null_make.so"), "makeModule(0, 1) answered null"},
        {fixturePath("bad_pin_name.so"), "pin 0: description has no name"},
        {fixturePath("bad_pin_type.so"), "unknown data type 3"},
        {fixturePath("bad_list_text.so"), "list text of \"Choice\" does not parse"},
    };
    for (const Case& c : cases) {
        // Loading and instantiation share one try block because a fault may show at either step: a
        // missing file at once, a null makeModule only when it is called.
        try {
            auto library = host::ModuleLibrary::load(c.path);
            host::Instance instance(library);
            // Records the failure without leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << c.path << " loaded";
        } catch (const host::HostError& e) {
            EXPECT_EQ(e.kind(), host::ErrorKind::Module) << c.path;
            const std::string what = e.what();
            EXPECT_NE(what.find(c.path), std::string::npos) << what;
            EXPECT_NE(what.find(c.expected), std::string::npos) << what;
        }
    }
}

// The instances of one library share one parsed pin table, each binding its own fields; an instance whose
// descriptions differ from the shared ones gets a table of its own.
TEST(Loader, InstancesShareTheirLibrarysPinTableButNotTheirFields) {
    auto osc = moduleLibrary("audio_osc_a");
    host::Instance a(osc), b(osc);
    // Compares addresses, not contents: the two instances must refer to the same table object.
    EXPECT_EQ(&a.pins(), &b.pins());
    const int32_t waveform = a.pinIndex("Waveform A");
    a.setListValue(waveform, 3);
    b.setListValue(waveform, 5);
    // Read only after both writes; if the fields were shared, a would now answer 5.
    EXPECT_EQ(a.listValue(waveform), 3);
    EXPECT_EQ(b.listValue(waveform), 5);

    // This fixture describes a list of two items, then three, then two again. The second instance
    // therefore needs its own table, while the third matches the first and goes back to the shared
    // one.
    auto changing = host::ModuleLibrary::load(fixturePath("changing_pins.so"));
    host::Instance first(changing), second(changing), third(changing);
    EXPECT_EQ(first.pins()[0].items.size(), 2u);
    EXPECT_EQ(second.pins()[0].items.size(), 3u);
    EXPECT_EQ(third.pins()[0].items.size(), 2u);
    EXPECT_NE(&first.pins(), &second.pins());
    EXPECT_EQ(&first.pins(), &third.pins());
}

} // namespace
} // namespace vx::test
