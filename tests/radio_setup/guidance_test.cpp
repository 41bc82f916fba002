// Radio family guidance: which family a maker and model select, and the exact texts shown.
#include "radio_setup/guidance.hpp"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

// Each row pairs a maker and model with the guidance expected for it. The order of the families
// counts as much as their match texts: a model holding both IC-705 and IC-7300 has to come out as
// the former, and the Icom maker row takes only what the model rows leave, such as "IC705" without
// its hyphen.
TEST(RadioGuidance, ChoosesTheFirstMatchingFamily) {
  struct Case {
    const char* why;
    const char* manufacturer;
    const char* model;
    const char* family;
    const char* baud;
    const char* civ;
    size_t steps;
  };
  // Maker and model are searched as one text joined by a blank, so "IC-" and "705" become "IC-
  // 705" and miss the IC-705 row. The bytes \xef\xac\x82 are the fl ligature, whose Unicode upper
  // case is the two letters FL. That literal is split in two because the hex escape would
  // otherwise swallow the "e" that follows.
  const Case cases[] = {
      {"IC-705 row", "Icom", "IC-705", "Icom IC-705", "115200", "0xA4", 8},
      {"letter case does not matter", "icom", "ic-7300", "Icom IC-7300", "115200", "0x94", 7},
      {"other Icom models take the maker row", "Icom", "IC-9700", "Icom CI-V", "auto", "", 7},
      {"model without hyphen misses the model row", "Icom", "IC705", "Icom CI-V", "auto", "", 7},
      {"model row wins whatever the maker says", "Yaesu", "IC-705 clone", "Icom IC-705", "115200", "0xA4", 8},
      {"IC-705 is tried before IC-7300", "", "IC-705 IC-7300", "Icom IC-705", "115200", "0xA4", 8},
      {"Yaesu", "Yaesu", "FT-991A", "Yaesu CAT", "38400", "", 7},
      {"Kenwood", "Kenwood", "TS-590SG", "Kenwood CAT", "115200", "", 7},
      {"Elecraft", "Elecraft", "K3", "Elecraft CAT", "38400", "", 6},
      {"FlexRadio", "FlexRadio", "FLEX-6600", "FlexRadio network", "auto", "", 7},
      {"FLEX anywhere in the maker", "Reflex Systems", "R1", "FlexRadio network", "auto", "", 7},
      {"Xiegu", "Xiegu", "G90", "Xiegu CAT", "19200", "", 6},
      {"no match", "Hamlib", "Dummy", "Generic Hamlib radio", "auto", "", 7},
      {"empty maker and model", "", "", "Generic Hamlib radio", "auto", "", 7},
      {"match must not span the joining blank", "IC-", "705", "Generic Hamlib radio", "auto", "", 7},
      {"Unicode upper case of a ligature", "\xef\xac\x82" "exradio", "", "FlexRadio network", "auto", "", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const Json g = radio_guidance(c.manufacturer, c.model);
    EXPECT_EQ(g["family"], c.family);
    EXPECT_EQ(g["default_baud"], c.baud);
    EXPECT_EQ(g["default_ptt"], "RIG");
    EXPECT_EQ(g["civ_address"], c.civ);
    // The count includes the four common steps, so the 8 for the IC-705 means four of its own and
    // the 6 for Elecraft or Xiegu means two.
    EXPECT_EQ(g["steps"].size(), c.steps);
  }
}

TEST(RadioGuidance, ObjectLayoutAndExactSteps) {
  const Json g = radio_guidance("Icom", "IC-705");
  // Comparing the dumped text pins the member order and the unescaped UTF-8 arrows, which a member
  // by member comparison would not notice.
  EXPECT_EQ(g.dump(),
            "{\"family\":\"Icom IC-705\",\"default_baud\":\"115200\",\"default_ptt\":\"RIG\",\"civ_address\":\"0xA4\","
            "\"steps\":["
            "\"On the IC-705 open MENU \xe2\x86\x92 SET \xe2\x86\x92 Connectors \xe2\x86\x92 CI-V.\","
            "\"Set CI-V USB Port to Unlink from [REMOTE] and CI-V USB Baud Rate to 115200 or Auto.\","
            "\"Confirm the CI-V address is A4h and CI-V Transceive is ON.\","
            "\"Under Connectors \xe2\x86\x92 MOD Input, select USB for DATA mode and leave USB MOD Level at the "
            "verified value.\","
            "\"Use a data-capable USB cable, not a charge-only cable.\","
            "\"Keep VOX and speech compression off for digital operation.\","
            "\"Select CAT PTT unless the radio specifically requires another method.\","
            "\"Complete CAT and receive-audio checks before enabling any transmission.\"]}");
}

TEST(RadioGuidance, EveryFamilyEndsWithTheCommonStepsAndProposesAnAllowedSpeed) {
  const auto& common = common_setup_steps();
  ASSERT_EQ(common.size(), 4u);
  for (const auto& row : radio_families()) {
    SCOPED_TRACE(row.family);
    // A row's own match text, given as the maker, has to lead back to that row. This fails when a
    // row placed earlier matches the same text and hides it.
    const Json g = radio_guidance(row.match, "");
    EXPECT_EQ(g["family"], row.family);
    const auto& steps = g["steps"];
    ASSERT_EQ(steps.size(), row.steps.size() + 4);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(steps[row.steps.size() + i], common[i]);
    const std::vector<std::string> allowed = {"auto", "1200", "2400", "4800", "9600",
                                              "19200", "38400", "57600", "115200", "230400"};
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), row.default_baud), allowed.end());
  }
  // The fallback is expected at the very end, since the earlier of two matching rows wins.
  EXPECT_EQ(radio_families().back().family, "Generic Hamlib radio");
}

}  // namespace
}  // namespace quillmere
