// How the host reads list, default and range texts.
#include <gtest/gtest.h>

#include "host_error.h"
#include "modules/pin_info.h"

namespace vx::host {
namespace {

TEST(PinTexts, ListItemsTakeTheirPositionOrTheNumberAfterEquals) {
    struct Case {
        std::string text;
        std::vector<std::pair<std::string, int32_t>> items;
    };
    // Without a number an item takes its position, not its text: "1" in the third row has the
    // value 0. Spaces and tabs around items are dropped, those inside are kept.
    const std::vector<Case> cases = {
        {"OFF,ON", {{"OFF", 0}, {"ON", 1}}},
        {"Single,Dual+,PhaseDist Ext=7", {{"Single", 0}, {"Dual+", 1}, {"PhaseDist Ext", 7}}},
        {" 1\t, 2 ,\t3", {{"1", 0}, {"2", 1}, {"3", 2}}},
        {"a=b,c", {{"a=b", 0}, {"c", 1}}}, // "=" without a number is part of the text
        {"Neg=-3", {{"Neg", -3}}},
    };
    for (const Case& c : cases) {
        const auto items = parseListText(c.text);
        ASSERT_TRUE(items) << c.text;
        // Must stop on a mismatch, as the loop indexes both lists by the expected count.
        ASSERT_EQ(items->size(), c.items.size()) << c.text;
        for (std::size_t i = 0; i < c.items.size(); ++i) {
            EXPECT_EQ((*items)[i].text, c.items[i].first) << c.text;
            EXPECT_EQ((*items)[i].value, c.items[i].second) << c.text;
        }
    }
    // One empty item refuses the whole list, whether it is the only one, in the middle, after a
    // trailing comma or made of blanks.
    for (const char* bad : {"", "A,,B", "A,", " \t"}) EXPECT_FALSE(parseListText(bad)) << '"' << bad << '"';
}

TEST(PinTexts, DefaultsAreReadOnTheVoltageScale) {
    float field = 0.0f;
    // Starts from a zeroed record on each call, so that the default text is the only thing that
    // varies.
    auto floatPin = [&](const char* defaultText) {
        SEPinProperties p{};
        p.variableAddress = &field;
        p.direction = DR_IN;
        p.datatype = DT_FSAMPLE;
        p.name = "In";
        p.defaultValue = defaultText;
        return readPinDescription(0, p, "lib.so");
    };
    EXPECT_EQ(floatPin("0").defaultValue, 0.0);
    EXPECT_EQ(floatPin("5.000").defaultValue, 0.5f);
    EXPECT_EQ(floatPin("10.00").defaultValue, 1.0f);
    // Texts are divided by ten and not clamped: 20000 becomes 2000.
    EXPECT_EQ(floatPin("20000").defaultValue, 2000.0f);
    EXPECT_EQ(floatPin(nullptr).defaultValue, 0.0);
    // A text that is no number is an error, while a missing one reads as 0.
    EXPECT_THROW(floatPin("loud"), HostError);

    int16_t list = 0;
    SEPinProperties p{};
    p.variableAddress = &list;
    p.direction = DR_IN;
    p.datatype = DT_LIST;
    p.name = "Active";
    p.defaultValue = "1";
    p.listOrRange = "OFF,ON";
    const PinInfo pin = readPinDescription(5, p, "lib.so");
    // A list default is the item's value as written; the division by ten is for sample pins.
    EXPECT_EQ(pin.defaultValue, 1.0);
    ASSERT_NE(pin.findItem(" ON\t"), nullptr);
    EXPECT_EQ(pin.findItem("ON")->value, 1);
    // The lookup trims blanks but respects case.
    EXPECT_EQ(pin.findItem("on"), nullptr);
}

} // namespace
} // namespace vx::host
