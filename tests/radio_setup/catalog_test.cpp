// The Hamlib catalog: parsing `rigctl -l`, running the real and fake `rigctl`, comparison
// texts and model suggestions, and the catalog object.
#include "radio_setup/catalog.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "process.hpp"
#include "support/temp_dir.hpp"
#include "text.hpp"
#include "unicode_text.hpp"

namespace quillmere {
namespace {

using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_script;

TEST(ParseRigctlList, RowsFromLines) {
  struct Case {
    const char* why;
    std::string line;
    bool kept;
    HamlibRigModel row;
  };
  const Case cases[] = {
      {"five columns", "3085  Icom  IC-705  1.0  ok", true, {3085, "Icom", "IC-705", "1.0", "ok"}},
      {"three columns leave version and status empty", "7  Kenwood  TS-590S", true, {7, "Kenwood", "TS-590S", "", ""}},
      {"four columns leave status empty", "8  Kenwood  TS-590S  1.2", true, {8, "Kenwood", "TS-590S", "1.2", ""}},
      {"a sixth column is ignored", "2  Hamlib  NET rigctl  20230106.0  Stable  RIG_MODEL_NETRIGCTL", true,
       {2, "Hamlib", "NET rigctl", "20230106.0", "Stable"}},
      {"single blanks stay inside a column", "5  TRX Manager Co  TRXManager 5.7.630+  1.0  Beta", true,
       {5, "TRX Manager Co", "TRXManager 5.7.630+", "1.0", "Beta"}},
      {"tabs and wide gaps split alike", "\t 44\t\tElecraft \t K3 \t\t 2.0", true, {44, "Elecraft", "K3", "2.0", ""}},
      {"surrounding blanks removed", "   3085     Icom        IC-705      ", true, {3085, "Icom", "IC-705", "", ""}},
      {"one blank after the number joins it to the maker", "12 Icom  IC-705  1.0", false, {}},
      {"heading line", " Rig #  Mfg  Model  Version  Status  Macro", false, {}},
      {"blank line", "   ", false, {}},
      {"line beginning with a letter", "Icom  IC-705  1.0", false, {}},
      {"only two columns", "3085  Icom", false, {}},
      {"first column not all digits", "30x5  Icom  IC-705", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto rows = parse_rigctl_list(c.line + "\n");
    if (!c.kept) {
      EXPECT_TRUE(rows.empty());
      continue;
    }
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], c.row);
  }
}

TEST(ParseRigctlList, KeepsOutputOrderAndDuplicatesAcrossLineEnds) {
  const std::string output =
      " Rig #  Mfg  Model  Version  Status\r\n"
      "  20  Icom  IC-7000  1  Stable\r\n"
      "Some message in between\n"
      "  10  Icom  IC-7300  2  Stable\r"
      "  20  Icom  IC-7000  1  Stable";
  auto rows = parse_rigctl_list(output);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].model_id, 20);
  EXPECT_EQ(rows[1].model_id, 10);
  EXPECT_EQ(rows[2].model_id, 20);
}

TEST(HamlibRigModel, JsonAndDisplayName) {
  HamlibRigModel row{3085, "Icom", "IC-705", "1.0", "ok"};
  EXPECT_EQ(to_json(row).dump(),
            R"({"model_id":3085,"manufacturer":"Icom","model":"IC-705","backend_version":"1.0","status":"ok",)"
            R"("display_name":"Icom IC-705"})");
  EXPECT_EQ((HamlibRigModel{1, "", "Dummy", "", ""}.display_name()), "Dummy");
  EXPECT_EQ((HamlibRigModel{1, "Hamlib", "", "", ""}.display_name()), "Hamlib");
}

TEST(Normalized, ComparisonText) {
  struct Case {
    const char* why;
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"maker", "Icom", "ICOM"},
      {"model with hyphen", "IC-705", "IC705"},
      {"blank removed", "Silicon Labs", "SILICONLABS"},
      {"punctuation and underscores removed", "usb-Icom_Inc._IC-705_1200-if00", "USBICOMINCIC7051200IF00"},
      {"non-ASCII letters dropped", "Caf\u00e9 \u2603", "CAF"},
      {"full upper case of sharp s", "Stra\u00dfe", "STRASSE"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(normalized(c.in), c.out);
  }
}

SerialCandidate candidate(std::string path, std::optional<std::string> maker, std::optional<std::string> model) {
  SerialCandidate c;
  c.path = std::move(path);
  c.likely_model = "USB serial CAT device";
  c.manufacturer_hint = std::move(maker);
  c.model_hint = std::move(model);
  return c;
}

// (model_id, confidence, serial_path) of each suggestion.
std::vector<std::tuple<long long, std::string, std::string>> summary(const Json& suggestions) {
  std::vector<std::tuple<long long, std::string, std::string>> out;
  for (const auto& s : suggestions) {
    out.emplace_back(s.at("model_id").get<long long>(), s.at("confidence").get<std::string>(),
                     s.at("serial_path").get<std::string>());
  }
  return out;
}

const std::string IC705_BY_ID = "/dev/serial/by-id/usb-Icom_Inc._IC-705_12007709-if00";

TEST(SuggestRadioModels, ScoresOrderAndConfidence) {
  const std::vector<HamlibRigModel> rigs = {
      {3085, "Icom", "IC-705", "20230109.8", "Stable"},
      {20, "Icom", "IC-7000", "", ""},
      {10, "Icom", "IC-7300", "", ""},
      {5, "Yaesu", "FT-991", "", ""},
  };
  const Json suggestions = suggest_radio_models({candidate(IC705_BY_ID, "Icom", "IC-705")}, rigs);
  // IC-705 175 (high); IC-7300 and IC-7000 35 each, lower model_id first; FT-991 0 (dropped).
  using Row = std::tuple<long long, std::string, std::string>;
  EXPECT_EQ(summary(suggestions), (std::vector<Row>{{3085, "high", IC705_BY_ID},
                                                    {10, "possible", IC705_BY_ID},
                                                    {20, "possible", IC705_BY_ID}}));
  EXPECT_EQ(suggestions[0].dump(),
            R"({"model_id":3085,"manufacturer":"Icom","model":"IC-705","backend_version":"20230109.8",)"
            R"("status":"Stable","display_name":"Icom IC-705","serial_path":")" +
                IC705_BY_ID + R"(","confidence":"high"})");
}

TEST(SuggestRadioModels, ScoreRules) {
  struct Case {
    const char* why;
    SerialCandidate serial;
    std::vector<HamlibRigModel> rigs;
    std::vector<std::pair<long long, std::string>> expected;  // model_id, confidence
  };
  const std::vector<Case> cases = {
      {"path bonus alone is possible (60)",
       candidate("/dev/serial/by-id/usb-Icom_Inc._IC-R8600_1-if00", std::nullopt, std::nullopt),
       {{8600, "Icom", "IC-R8600", "", ""}},
       {{8600, "possible"}}},
      {"maker and path together are high (95)",
       candidate("/dev/serial/by-id/usb-Icom_Inc._IC-R8600_1-if00", "Icom", std::nullopt),
       {{8600, "Icom", "IC-R8600", "", ""}},
       {{8600, "high"}}},
      {"a model text under 4 characters earns no path bonus",
       candidate("/dev/serial/by-id/usb-Elecraft_K3_1-if00", std::nullopt, std::nullopt),
       {{2029, "Elecraft", "K3", "", ""}},
       {}},
      {"model hint contained in the row's model is high (80)",
       candidate("/dev/ttyUSB0", std::nullopt, "FT-991"),
       {{1035, "Yaesu", "FT-991A", "", ""}},
       {{1035, "high"}}},
      {"row's model contained in the model hint is high",
       candidate("/dev/ttyUSB0", std::nullopt, "FTDX-10MP"),
       {{1042, "Yaesu", "FTDX-10", "", ""}},
       {{1042, "high"}}},
      {"maker alone is possible (35); other makers dropped",
       candidate("/dev/ttyUSB0", "Yaesu", std::nullopt),
       {{1, "Hamlib", "Dummy", "", ""}, {1035, "Yaesu", "FT-991A", "", ""}},
       {{1035, "possible"}}},
      {"only the best three are kept",
       candidate("/dev/ttyUSB0", "Icom", std::nullopt),
       {{4, "Icom", "A", "", ""}, {3, "Icom", "B", "", ""}, {2, "Icom", "C", "", ""}, {1, "Icom", "D", "", ""}},
       {{1, "possible"}, {2, "possible"}, {3, "possible"}}},
      {"higher score before lower model_id",
       candidate("/dev/ttyUSB0", "Icom", "IC-9700"),
       {{1, "Icom", "IC-705", "", ""}, {3081, "Icom", "IC-9700", "", ""}},
       {{3081, "high"}, {1, "possible"}}},
      {"no hints and a plain tty path give nothing", candidate("/dev/ttyUSB0", std::nullopt, std::nullopt),
       {{3085, "Icom", "IC-705", "", ""}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<std::pair<long long, std::string>> got;
    for (const auto& s : suggest_radio_models({c.serial}, c.rigs)) {
      got.emplace_back(s.at("model_id").get<long long>(), s.at("confidence").get<std::string>());
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST(SuggestRadioModels, EachModelOnceUnderTheFirstCandidateWithoutRefill) {
  const std::vector<HamlibRigModel> rigs = {
      {3085, "Icom", "IC-705", "", ""}, {10, "Icom", "IC-7300", "", ""}, {20, "Icom", "IC-7000", "", ""},
      {30, "Icom", "IC-9700", "", ""}};
  // The same radio twice: by-id link first, then its tty name carrying the same hints.
  const Json suggestions = suggest_radio_models(
      {candidate(IC705_BY_ID, "Icom", "IC-705"), candidate("/dev/ttyACM0", "Icom", "IC-705")}, rigs);
  using Row = std::tuple<long long, std::string, std::string>;
  // The second candidate's top three (3085, 10, 20) were all suggested already; 30 is not
  // moved up into the freed places.
  EXPECT_EQ(summary(suggestions), (std::vector<Row>{{3085, "high", IC705_BY_ID},
                                                    {10, "possible", IC705_BY_ID},
                                                    {20, "possible", IC705_BY_ID}}));
  EXPECT_TRUE(suggest_radio_models({}, rigs).empty());
  EXPECT_TRUE(suggest_radio_models({candidate(IC705_BY_ID, "Icom", "IC-705")}, {}).empty());
}

// Fake `rigctl` programs in a runtime directory that find_binary searches first.
class FakeRigctl : public ::testing::Test {
 protected:
  void install(const std::string& body) { write_script(dir_.path(), "rigctl", body); }
  std::string arguments() const { return test_support::read_file(dir_ / "args"); }

  TempDir dir_;
  ScopedEnv runtime_{"QUILLMERE_RUNTIME_DIR", dir_.path().string()};
};

const char* CRAFTED_LIST =
    "printf ' Rig #  Mfg  Model  Version  Status  Macro\\n'\n"
    "printf '  3085  Icom  IC-705  20230109.8  Stable  RIG_MODEL_IC705\\n'\n"
    "printf '     1  Hamlib  Dummy  20221128.0  Stable  RIG_MODEL_DUMMY\\n'\n";

TEST_F(FakeRigctl, ListRunsWithOneArgumentAndParsesStandardOutputOnly) {
  install("printf '%s:%s' \"$#\" \"$1\" > \"$(dirname \"$0\")/args\"\n" + std::string(CRAFTED_LIST) +
          "echo '  99  Noise  On-stderr' >&2\n");
  auto rows = list_hamlib_rigs();
  EXPECT_EQ(arguments(), "1:-l");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (HamlibRigModel{3085, "Icom", "IC-705", "20230109.8", "Stable"}));
  EXPECT_EQ(rows[1], (HamlibRigModel{1, "Hamlib", "Dummy", "20221128.0", "Stable"}));
}

TEST_F(FakeRigctl, NonZeroExitGivesEmptyListEvenWithRows) {
  install(std::string(CRAFTED_LIST) + "exit 3\n");
  EXPECT_TRUE(list_hamlib_rigs().empty());
}

TEST_F(FakeRigctl, VersionLine) {
  struct Case {
    const char* why;
    std::string body;
    std::optional<std::string> version;
  };
  const Case cases[] = {
      {"first line of standard output, stripped",
       "printf '%s:%s' \"$#\" \"$1\" > \"$(dirname \"$0\")/args\"\nprintf '  Hamlib 9.9  \\nsecond\\n'", "Hamlib 9.9"},
      {"standard error when standard output is empty", "echo 'rigctl Hamlib 4.5.4' >&2", "rigctl Hamlib 4.5.4"},
      {"the exit status is not looked at", "echo 'rigctl Hamlib 4.6'; exit 2", "rigctl Hamlib 4.6"},
      {"standard output wins over standard error", "echo out; echo err >&2", "out"},
      {"nothing printed gives no version", "exit 0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    install(c.body);
    EXPECT_EQ(hamlib_version(), c.version);
  }
  install(cases[0].body);
  hamlib_version();
  EXPECT_EQ(arguments(), "1:--version");
}

TEST_F(FakeRigctl, CatalogPayloadCombinesEverything) {
  install("if [ \"$1\" = --version ]; then echo 'rigctl Hamlib 4.5.4'; exit 0; fi\n" + std::string(CRAFTED_LIST));
  AudioCandidate audio{1, "CODEC", "USB-Audio - USB Audio CODEC", true, "plughw:CARD=CODEC,DEV=0",
                       "plughw:CARD=CODEC,DEV=0"};
  const Json payload = catalog_payload({candidate(IC705_BY_ID, "Icom", "IC-705")}, {audio});
  std::vector<std::string> keys;
  for (auto it = payload.begin(); it != payload.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"hamlib_version", "model_count", "models", "suggestions",
                                            "serial_candidates", "audio_candidates", "baud_rates", "ptt_types",
                                            "transmit_locked", "note"}));
  EXPECT_EQ(payload["hamlib_version"], "rigctl Hamlib 4.5.4");
  EXPECT_EQ(payload["model_count"], 2);
  EXPECT_EQ(payload["models"][1]["display_name"], "Hamlib Dummy");
  ASSERT_EQ(payload["suggestions"].size(), 1u);
  EXPECT_EQ(payload["suggestions"][0]["model_id"], 3085);
  EXPECT_EQ(payload["serial_candidates"][0]["path"], IC705_BY_ID);
  EXPECT_EQ(payload["audio_candidates"][0]["capture_device"], "plughw:CARD=CODEC,DEV=0");
  EXPECT_EQ(payload["baud_rates"].dump(),
            R"(["auto","1200","2400","4800","9600","19200","38400","57600","115200","230400"])");
  EXPECT_EQ(payload["ptt_types"].dump(), R"(["RIG","DTR","RTS","NONE"])");
  EXPECT_EQ(payload["transmit_locked"], true);
  EXPECT_EQ(payload["note"],
            "The model list comes from this Pi's installed Hamlib catalog. Hardware detection can suggest a radio, "
            "but the operator must confirm the exact model and radio-side CAT settings.");
}

TEST(MissingRigctl, EmptyCatalogWithTheRestFilledIn) {
  const std::string missing = "quillmere-no-such-rigctl";
  EXPECT_TRUE(list_hamlib_rigs(missing).empty());
  EXPECT_EQ(hamlib_version(missing), std::nullopt);
  const Json payload = catalog_payload({candidate(IC705_BY_ID, "Icom", "IC-705")}, {}, missing);
  EXPECT_TRUE(payload["hamlib_version"].is_null());
  EXPECT_EQ(payload["model_count"], 0);
  EXPECT_TRUE(payload["models"].empty());
  EXPECT_TRUE(payload["suggestions"].empty());
  EXPECT_EQ(payload["serial_candidates"].size(), 1u);
  EXPECT_EQ(payload["baud_rates"].size(), 10u);
  EXPECT_EQ(payload["ptt_types"].size(), 4u);
  EXPECT_EQ(payload["transmit_locked"], true);
}

// Killed at the time limits: 10 s for the list, 5 s for the version.
TEST(SlowFakeRigctl, HangingProgramIsKilledAtItsLimit) {
  TempDir dir;
  ScopedEnv runtime("QUILLMERE_RUNTIME_DIR", dir.path().string());
  write_script(dir.path(), "rigctl", "exec sleep 60");
  using Clock = std::chrono::steady_clock;
  auto seconds_since = [](Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  auto start = Clock::now();
  EXPECT_TRUE(list_hamlib_rigs().empty());
  double list_seconds = seconds_since(start);
  EXPECT_GE(list_seconds, 9.5);
  EXPECT_LT(list_seconds, 20.0);

  start = Clock::now();
  EXPECT_EQ(hamlib_version(), std::nullopt);
  double version_seconds = seconds_since(start);
  EXPECT_GE(version_seconds, 4.5);
  EXPECT_LT(version_seconds, 15.0);
}

// The real `rigctl` of Hamlib (Debian libhamlib-utils).
class RealRigctl : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(which("rigctl").has_value()) << "rigctl is missing: install libhamlib-utils"; }

  ScopedEnv no_runtime_dir_{"QUILLMERE_RUNTIME_DIR", ""};
};

TEST_F(RealRigctl, ListMatchesItsOwnOutput) {
  const ProcessResult real = run_captured({{"rigctl", "-l"}, std::nullopt, std::nullopt}, 30.0);
  ASSERT_EQ(real.exit_code, 0);
  size_t numbered = 0;
  std::istringstream lines(real.out);
  for (std::string line; std::getline(lines, line);) {
    const std::string t = trim(line);
    if (!t.empty() && t[0] >= '0' && t[0] <= '9') ++numbered;
  }
  const auto rows = list_hamlib_rigs();
  ASSERT_GT(numbered, 100u);
  EXPECT_EQ(rows.size(), numbered);
  auto find = [&](long long id) -> const HamlibRigModel* {
    for (const auto& r : rows) {
      if (r.model_id == id) return &r;
    }
    return nullptr;
  };
  const HamlibRigModel* ic705 = find(3085);
  ASSERT_NE(ic705, nullptr);
  EXPECT_EQ(ic705->manufacturer, "Icom");
  EXPECT_EQ(ic705->model, "IC-705");
  EXPECT_EQ(ic705->status, "Stable");
  EXPECT_FALSE(ic705->backend_version.empty());
  const HamlibRigModel* dummy = find(1);
  ASSERT_NE(dummy, nullptr);
  EXPECT_EQ(dummy->display_name(), "Hamlib Dummy");
  EXPECT_EQ(rows.front().model_id, 1);  // output order kept
}

TEST_F(RealRigctl, VersionIsTheFirstLineOfItsOutput) {
  const ProcessResult real = run_captured({{"rigctl", "--version"}, std::nullopt, std::nullopt}, 30.0);
  const std::string text = real.out.empty() ? real.err : real.out;
  const std::string first = trim(text.substr(0, text.find('\n')));
  ASSERT_EQ(first.rfind("rigctl Hamlib ", 0), 0u) << first;
  EXPECT_EQ(hamlib_version(), first);
}

}  // namespace
}  // namespace quillmere
