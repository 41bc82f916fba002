// StationProfile validation, defaults and the stored JSON form.
#include "logbook/station_profile.hpp"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

Json minimal() {
  return Json{{"id", "p1"}, {"name", "Bench"}, {"station_call", "W1AW"}, {"operator_call", "W1AW"}, {"grid", "FN31"}};
}

TEST(StationProfile, FillsDefaultsAndIgnoresUnknownMembers) {
  Json j = minimal();
  j["unknown"] = 5;
  std::vector<ProfileFailure> failures;
  auto p = profile_from_json(j, failures);
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(failures.empty());
  EXPECT_EQ(p->radio_model, "Icom IC-705");
  EXPECT_EQ(p->location, "Test bench");
  EXPECT_EQ(p->default_power_w, 10.0);
  EXPECT_EQ(p->enabled_bands, (std::vector<std::string>{"160m", "80m", "60m", "40m", "30m", "20m", "17m", "15m",
                                                         "12m", "10m", "6m", "2m", "70cm"}));
  EXPECT_TRUE(p->antenna_approved_bands.empty());
  EXPECT_EQ(p->tuner_mode, "none");
  EXPECT_FALSE(p->tqsl_location.has_value());
  EXPECT_FALSE(p->qrz_book_name.has_value());
  EXPECT_EQ(p->n3fjp_host, "127.0.0.1");
  EXPECT_EQ(p->n3fjp_port, 1100);
}

TEST(StationProfile, ReportsEveryBrokenRule) {
  struct Case {
    Json change;  // members merged into the minimal profile (null entries erase the member)
    std::vector<std::pair<Json, std::string>> failures;  // loc, type
    const char* why;
  };
  const Case cases[] = {
      {Json{{"id", nullptr}}, {{Json::array({"id"}), "missing"}}, "missing required id"},
      {Json{{"name", 5}}, {{Json::array({"name"}), "string_type"}}, "number for text"},
      {Json{{"default_power_w", 0.09}}, {{Json::array({"default_power_w"}), "greater_than_equal"}}, "below 0.1"},
      {Json{{"default_power_w", 100.01}}, {{Json::array({"default_power_w"}), "less_than_equal"}}, "above 100"},
      {Json{{"default_power_w", "10"}}, {{Json::array({"default_power_w"}), "float_type"}}, "text for a real"},
      {Json{{"n3fjp_port", 1100.5}}, {{Json::array({"n3fjp_port"}), "int_type"}}, "real for an integer"},
      {Json{{"enabled_bands", Json::array({"20m", 3})}}, {{Json::array({"enabled_bands", 1}), "string_type"}},
       "list item of the wrong type"},
      {Json{{"antenna_approved_bands", "20m"}}, {{Json::array({"antenna_approved_bands"}), "list_type"}},
       "text for a list"},
      {Json{{"tqsl_location", 1}, {"grid", Json::array()}},
       {{Json::array({"grid"}), "string_type"}, {Json::array({"tqsl_location"}), "string_type"}},
       "two failures at once, in field order"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Json j = minimal();
    for (auto it = c.change.begin(); it != c.change.end(); ++it) {
      if (it.value().is_null() && (it.key() == "id")) {
        j.erase(it.key());
      } else {
        j[it.key()] = it.value();
      }
    }
    std::vector<ProfileFailure> failures;
    EXPECT_FALSE(profile_from_json(j, failures).has_value());
    ASSERT_EQ(failures.size(), c.failures.size());
    for (size_t i = 0; i < failures.size(); ++i) {
      EXPECT_EQ(Json(failures[i].loc), c.failures[i].first);
      EXPECT_EQ(failures[i].type, c.failures[i].second);
      EXPECT_FALSE(failures[i].msg.empty());
    }
    EXPECT_THROW(profile_from_json(j), InvalidValue);
  }
}

TEST(StationProfile, AcceptsTheInclusiveLimitsAndNullOptionals) {
  for (double power : {0.1, 100.0, 1.0}) {
    Json j = minimal();
    j["default_power_w"] = power;
    j["tqsl_location"] = nullptr;
    j["qrz_book_name"] = "Main";
    auto p = profile_from_json(j);
    EXPECT_EQ(p.default_power_w, power);
    EXPECT_EQ(p.qrz_book_name, std::optional<std::string>("Main"));
  }
  Json j = minimal();
  j["default_power_w"] = 5;  // an integer is a number too
  EXPECT_EQ(profile_from_json(j).default_power_w, 5.0);
  EXPECT_THROW(profile_from_json(Json::array()), InvalidValue);
}

TEST(StationProfile, StoredFormIsCompactInFieldOrderWithUnescapedText) {
  EXPECT_EQ(profile_payload(default_705()),
            "{\"id\":\"ic705-demo\",\"name\":\"IC-705 \u2014 New Station\",\"station_call\":\"N0CALL\","
            "\"operator_call\":\"N0CALL\",\"grid\":\"AA00AA\",\"radio_model\":\"Icom IC-705\","
            "\"location\":\"Test bench\",\"default_power_w\":10.0,\"enabled_bands\":[\"160m\",\"80m\",\"60m\","
            "\"40m\",\"30m\",\"20m\",\"17m\",\"15m\",\"12m\",\"10m\",\"6m\",\"2m\",\"70cm\"],"
            "\"antenna_approved_bands\":[],\"tuner_mode\":\"none\",\"tqsl_location\":null,\"qrz_book_name\":null,"
            "\"n3fjp_host\":\"127.0.0.1\",\"n3fjp_port\":1100}");
  // The stored form reads back to the same record.
  EXPECT_EQ(profile_from_json(Json::parse(profile_payload(default_7300()))), default_7300());
}

TEST(StationProfile, DefaultsDifferOnlyInIdNameAndModel) {
  StationProfile a = default_705();
  StationProfile b = default_7300();
  EXPECT_EQ(b.id, "ic7300-demo");
  EXPECT_EQ(b.name, "IC-7300 \u2014 New Station");
  EXPECT_EQ(b.radio_model, "Icom IC-7300");
  b.id = a.id;
  b.name = a.name;
  b.radio_model = a.radio_model;
  EXPECT_EQ(a, b);
  EXPECT_TRUE(a.antenna_approved_bands.empty());
}

}  // namespace
}  // namespace quillmere
