#include "band_plan.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quillmere {
namespace {

// Every band's two edges belong to it; one hertz outside either edge does not.
TEST(BandPlan, EdgesAreIncludedAndOneHertzBeyondIsNot) {
  struct Case {
    long long hz;
    std::optional<std::string> band;
  } cases[] = {
      {1799999, std::nullopt},  {1800000, "160m"},         {2000000, "160m"},         {2000001, std::nullopt},
      {3499999, std::nullopt},  {3500000, "80m"},          {4000000, "80m"},          {4000001, std::nullopt},
      {5059999, std::nullopt},  {5060000, "60m"},          {5450000, "60m"},          {5450001, std::nullopt},
      {6999999, std::nullopt},  {7000000, "40m"},          {7300000, "40m"},          {7300001, std::nullopt},
      {10099999, std::nullopt}, {10100000, "30m"},         {10150000, "30m"},         {10150001, std::nullopt},
      {13999999, std::nullopt}, {14000000, "20m"},         {14350000, "20m"},         {14350001, std::nullopt},
      {18067999, std::nullopt}, {18068000, "17m"},         {18168000, "17m"},         {18168001, std::nullopt},
      {20999999, std::nullopt}, {21000000, "15m"},         {21450000, "15m"},         {21450001, std::nullopt},
      {24889999, std::nullopt}, {24890000, "12m"},         {24990000, "12m"},         {24990001, std::nullopt},
      {27999999, std::nullopt}, {28000000, "10m"},         {29700000, "10m"},         {29700001, std::nullopt},
      {49999999, std::nullopt}, {50000000, "6m"},          {54000000, "6m"},          {54000001, std::nullopt},
      {143999999, std::nullopt}, {144000000, "2m"},        {148000000, "2m"},         {148000001, std::nullopt},
      {419999999, std::nullopt}, {420000000, "70cm"},      {450000000, "70cm"},       {450000001, std::nullopt},
      {14074000, "20m"},        {0, std::nullopt},         {-14074000, std::nullopt}, {1296000000, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hz);
    EXPECT_EQ(band_of_frequency(c.hz), c.band);
  }
  EXPECT_EQ(band_of_frequency(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace quillmere
