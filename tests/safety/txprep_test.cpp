// First-transmit readiness: identity rules, the message sequence, the clock, USB playback
// and waveform checks, the interlock self-test and the assembled report.
#include "safety/txprep.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace quillmere {
namespace {

using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;
using test_support::write_script;
namespace fs = std::filesystem;

std::vector<std::string> strings(const Json& array) {
  std::vector<std::string> out;
  for (const auto& item : array) out.push_back(item.get<std::string>());
  return out;
}

std::string identity_error(const std::string& call, const std::string& grid) {
  try {
    normalize_station_identity(call, grid);
    return "";
  } catch (const InvalidValue& error) {
    return error.what();
  }
}

const char* const BAD_CALL = "Station callsign is not valid for the dry-run sequence";
const char* const BAD_GRID = "Station grid must be a four- or six-character Maidenhead locator";

TEST(StationIdentity, Rules) {
  struct Case {
    const char* why;
    const char* call;
    const char* grid;
    const char* error;  // "" when valid
  };
  const Case cases[] = {
      {"default identity", "N0CALL", "AA00AA", ""},
      {"portable suffix", "K1ABC/QRP", "FN31", ""},
      {"lower case and blanks are normalised", "  k1abc/p ", " fn31pr\t", ""},
      {"12 characters is the longest", "ABCDEFGHIJ12", "FN31", ""},
      {"4-character suffix is the longest", "K1ABC/ABCD", "FN31", ""},
      {"highest field and subsquare letters", "K1ABC", "RR99XX", ""},
      {"prefix with a slash: K1ABC is too long for a suffix", "VE3/K1ABC", "FN31", BAD_CALL},
      {"a slash part of up to four characters reads as a suffix", "VE3/W1AW", "FN31", ""},
      {"two characters", "AB", "FN31", BAD_CALL},
      {"13 characters", "ABCDEFGHIJ123", "FN31", BAD_CALL},
      {"5-character suffix", "K1ABC/ABCDE", "FN31", BAD_CALL},
      {"empty suffix", "K1ABC/", "FN31", BAD_CALL},
      {"two suffixes", "K1ABC/P/M", "FN31", BAD_CALL},
      {"hyphen", "K1-ABC", "FN31", BAD_CALL},
      {"inner blank", "K1 ABC", "FN31", BAD_CALL},
      {"non-ASCII letter", "K1ÄBC", "FN31", BAD_CALL},
      {"empty callsign", "", "FN31", BAD_CALL},
      {"five-character grid", "K1ABC", "FN31P", BAD_GRID},
      {"eight-character grid", "K1ABC", "FN31PR12", BAD_GRID},
      {"field letter beyond R", "K1ABC", "SN31", BAD_GRID},
      {"subsquare letter beyond X", "K1ABC", "FN31PY", BAD_GRID},
      {"digits where letters belong", "K1ABC", "1N31", BAD_GRID},
      {"letters where digits belong", "K1ABC", "FNA1", BAD_GRID},
      {"empty grid", "K1ABC", "", BAD_GRID},
      {"callsign is tested first", "VE3/K1ABC", "FN31P", BAD_CALL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(identity_error(c.call, c.grid), c.error);
  }
  const StationIdentity id = normalize_station_identity("  k1abc/qrp ", " fn31pr ");
  EXPECT_EQ(id.callsign, "K1ABC/QRP");
  EXPECT_EQ(id.grid, "FN31PR");
}

TEST(StandardFt8Sequence, SixMessages) {
  EXPECT_EQ(standard_ft8_sequence("N0CALL", "AA00AA"),
            (std::vector<std::string>{"CQ N0CALL AA00", "N0CALL W1AW FN31", "W1AW N0CALL -10", "N0CALL W1AW R-10",
                                      "W1AW N0CALL RR73", "N0CALL W1AW 73"}));
  EXPECT_EQ(standard_ft8_sequence("k1abc/qrp", "fn31pr", "dl1xyz", "jo62qm"),
            (std::vector<std::string>{"CQ K1ABC/QRP FN31", "K1ABC/QRP DL1XYZ JO62", "DL1XYZ K1ABC/QRP -10",
                                      "K1ABC/QRP DL1XYZ R-10", "DL1XYZ K1ABC/QRP RR73", "K1ABC/QRP DL1XYZ 73"}));
  // Both identities are checked: the station's, then the remote's.
  EXPECT_THROW(standard_ft8_sequence("AB", "FN31"), InvalidValue);
  EXPECT_THROW(standard_ft8_sequence("K1ABC", "FN31", "W1AW", "FN3"), InvalidValue);
  EXPECT_THROW(standard_ft8_sequence("K1ABC", "FN31", "W1AW/ABCDE", "FN31"), InvalidValue);
}

// Puts a fake timedatectl (or none) first on PATH; the rest of PATH keeps sh tools working.
class FakeClock {
 public:
  // body: shell script body; empty = no timedatectl at all.
  explicit FakeClock(const std::string& body)
      : path_("PATH", dir_.path().string() + (body.empty() ? "" : ":/usr/bin:/bin")) {
    if (!body.empty()) write_script(dir_.path(), "timedatectl", body);
  }
  fs::path args_file() const { return dir_.path() / "args"; }

 private:
  TempDir dir_;
  ScopedEnv path_;
};

TEST(NtpSynchronized, ClockAnswers) {
  struct Case {
    const char* why;
    std::string body;
    std::optional<bool> expected;
  };
  const Case cases[] = {
      {"synchronised", "echo yes", true},
      {"not synchronised", "echo no", false},
      {"answer is trimmed and lower-cased", "printf '  YeS \\n\\n'", true},
      {"No in capitals", "echo NO", false},
      {"garbage", "echo maybe", std::nullopt},
      {"yes among other words", "echo 'NTPSynchronized=yes'", std::nullopt},
      {"empty answer", "true", std::nullopt},
      {"non-zero exit even with yes", "echo yes; exit 1", std::nullopt},
      {"no systemd: failure on stderr", "echo 'System has not been booted with systemd' >&2; exit 1", std::nullopt},
      {"invalid UTF-8 answer", "printf 'y\\377s'", std::nullopt},
      {"not on PATH", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    FakeClock clock(c.body);
    EXPECT_EQ(ntp_synchronized(), c.expected);
  }
}

TEST(NtpSynchronized, AsksForTheNtpPropertyOnly) {
  FakeClock clock("");
  TempDir dir;
  write_script(dir.path(), "timedatectl", "printf '%s|' \"$@\" > '" + (dir.path() / "args").string() + "'\necho yes");
  ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");
  EXPECT_EQ(ntp_synchronized(), true);
  EXPECT_EQ(test_support::read_file(dir.path() / "args"), "show|--property=NTPSynchronized|--value|");
}

TEST(NtpSynchronized, HangingProgramIsEndedAtTheLimit) {
  {
    FakeClock clock("exec sleep 30");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ntp_synchronized(), std::nullopt);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(elapsed, 2.9);  // the 3-second limit, not an early give-up
    EXPECT_LT(elapsed, 4.5);
  }
  {
    // A program that answers and then keeps running is ended at the limit as well.
    FakeClock clock("echo yes; exec sleep 30");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ntp_synchronized(0.5), std::nullopt);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2.0);
  }
}

TEST(UsbPlaybackPresent, PcmAndCardTexts) {
  const std::string codec_cards =
      " 0 [PCH            ]: HDA-Intel - HDA Intel PCH\n"
      " 1 [CODEC          ]: USB-Audio - USB Audio CODEC\n"
      "                      Burr-Brown from TI USB Audio CODEC at usb-0000:00:14.0-2, full speed\n";
  const std::string codec_pcm =
      "00-00: ALC3246 Analog : ALC3246 Analog : playback 1 : capture 1\n"
      "01-00: USB Audio : USB Audio : playback 1 : capture 1\n";
  struct Case {
    const char* why;
    std::optional<std::string> pcm;    // nothing: file absent
    std::optional<std::string> cards;  // nothing: file absent
    std::string hint;
    bool expected;
  };
  const Case cases[] = {
      {"IC-705 codec with playback", codec_pcm, codec_cards, "CODEC", true},
      {"capture only", "01-00: USB Audio : USB Audio : capture 1\n", codec_cards, "CODEC", false},
      {"hint found only in the PCM list", "01-00: CODEC : USB : playback 1\n", " 0 [X ]: Something\n", "CODEC", true},
      {"only 'usb audio' in the card list", "00-00: A : B : playback 1\n", " 0 [Dev]: USB-Audio - USB Audio Device\n",
       "CODEC", true},
      {"onboard sound only", "00-00: ALC3246 Analog : ALC3246 Analog : playback 1\n",
       " 0 [PCH ]: HDA-Intel - HDA Intel PCH\n", "CODEC", false},
      {"letter case does not matter", "01-00: X : Y : PLAYBACK 1\n", " 1 [codec ]: usb-audio\n", "CoDeC", true},
      {"another hint", "00-00: A : B : playback 1\n", " 0 [IC705 ]: Vendor thing\n", "ic705", true},
      {"undecodable bytes are replaced, not fatal", "01-00: \xff\xfe : playback 1\n", " 1 [CODEC \xc3]: x\n", "CODEC",
       true},
      {"empty files", "", "", "CODEC", false},
      {"card list unreadable", codec_pcm, std::nullopt, "CODEC", false},
      {"PCM list unreadable", std::nullopt, codec_cards, "CODEC", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TempDir dir;
    if (c.pcm) write_file(dir / "pcm", *c.pcm);
    if (c.cards) write_file(dir / "cards", *c.cards);
    EXPECT_EQ(usb_playback_present(dir / "pcm", dir / "cards", c.hint), c.expected);
  }
  // The hint defaults to CODEC.
  TempDir dir;
  write_file(dir / "pcm", "00-00: A : B : playback 1\n");
  write_file(dir / "cards", " 0 [CODEC ]: vendor\n");
  EXPECT_TRUE(usb_playback_present(dir / "pcm", dir / "cards"));
}

TEST(OfflineWaveform, SizeAndFileKind) {
  TempDir dir;
  write_file(dir / "header-only.wav", std::string(44, 'x'));
  write_file(dir / "one-sample.wav", std::string(45, 'x'));
  fs::create_symlink(dir / "one-sample.wav", dir / "link-to-45.wav");
  fs::create_symlink(dir / "header-only.wav", dir / "link-to-44.wav");
  fs::create_symlink(dir / "missing.wav", dir / "dangling.wav");
  fs::create_directory(dir / "folder.wav");
  struct Case {
    const char* why;
    std::optional<fs::path> path;
    bool expected;
  };
  const Case cases[] = {
      {"a bare 44-byte header is not accepted", dir / "header-only.wav", false},
      {"45 bytes is", dir / "one-sample.wav", true},
      {"a symbolic link to a 45-byte file counts", dir / "link-to-45.wav", true},
      {"a symbolic link to a 44-byte file does not", dir / "link-to-44.wav", false},
      {"a dangling link", dir / "dangling.wav", false},
      {"a directory", dir / "folder.wav", false},
      {"a missing file", dir / "missing.wav", false},
      {"no path given", std::nullopt, false},
      {"an empty path", fs::path(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(offline_waveform_present(c.path), c.expected);
  }
}

TEST(FirstTransmitLimits, ConversionsAndInterlocks) {
  const FirstTransmitLimits limits;
  EXPECT_EQ(limits.as_dict().dump(),
            R"({"maximum_power_w":1.0,"maximum_keyed_seconds":14.0,"swr_warn":1.8,"swr_reduce":2.0,)"
            R"("swr_stop":2.5,"swr_hard_stop":3.0,"maximum_alc_percent":5.0,"audio_offset_hz":1500})");
  const SafetyThresholds t = limits.safety_thresholds();
  EXPECT_EQ(t.swr_warn, 1.8);
  EXPECT_EQ(t.swr_reduce, 2.0);
  EXPECT_EQ(t.swr_stop, 2.5);
  EXPECT_EQ(t.swr_hard_stop, 3.0);
  EXPECT_EQ(t.max_alc_percent, 5.0);
  EXPECT_EQ(t.minimum_power_w, 1.0);
  EXPECT_EQ(t.tune_power_w, 1.0);
  EXPECT_EQ(t.tune_timeout_seconds, 14);
  EXPECT_EQ(t.max_temp_c, 65.0);
  FirstTransmitLimits longer;
  longer.maximum_keyed_seconds = 14.9;
  EXPECT_EQ(longer.safety_thresholds().tune_timeout_seconds, 14);  // truncated, not rounded

  EXPECT_EQ(simulate_interlocks().dump(),
            R"({"normal":"clear","swr_warning":"warn","power_reduction":"reduce_power","swr_stop":"stop",)"
            R"("missing_swr_stop":"stop","alc_lower_only":"warn","watchdog_timeout":"stop",)"
            R"("emergency_stop":"dekey_only","locked_ptt_request":"blocked"})");
}

TEST(FirstTransmitLimits, BrokenPolicyIsARunTimeError) {
  struct Case {
    const char* why;
    std::function<void(FirstTransmitLimits&)> change;
    std::string message;
  };
  const Case cases[] = {
      {"warning threshold above the warning case", [](FirstTransmitLimits& l) { l.swr_warn = 2.0; },
       "Safety simulation swr_warning returned clear"},
      {"reduce threshold above the reduction case", [](FirstTransmitLimits& l) { l.swr_reduce = 2.3; },
       "Safety simulation power_reduction returned warn"},
      {"hard stop below the normal case", [](FirstTransmitLimits& l) { l.swr_hard_stop = 1.1; },
       "Safety simulation normal returned stop"},
      {"ALC limit above the ALC case", [](FirstTransmitLimits& l) { l.maximum_alc_percent = 8.0; },
       "Safety simulation alc_lower_only returned clear"},
      {"SWR threshold below 1.0", [](FirstTransmitLimits& l) { l.swr_warn = 0.5; }, "swr_warn must be at least 1.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    FirstTransmitLimits limits;
    c.change(limits);
    try {
      simulate_interlocks(limits);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
}

// A station where everything is present and correct; each case breaks one thing.
class ReadinessFixture : public ::testing::Test {
 public:
  void SetUp() override { reset(); }

  void reset() {
    clock_.reset();
    frequency_ = 14074000;
    mode_ = "PKTUSB";
    ptt_ = false;
    telemetry_ = Telemetry{};
    write_file(dir_ / "pcm", "01-00: USB Audio : USB Audio : playback 1 : capture 1\n");
    write_file(dir_ / "cards", " 1 [CODEC ]: USB-Audio - USB Audio CODEC\n");
    write_file(dir_ / "tx-prep" / "offline-ft8-48k.wav", std::string(45, 'w'));
    inputs_.live_radio = false;
    inputs_.callsign = "N0CALL";
    inputs_.grid = "AA00AA";
    inputs_.frequency_provider = [this] {
      calls_.push_back("frequency");
      return frequency_;
    };
    inputs_.mode_provider = [this] {
      calls_.push_back("mode");
      return mode_;
    };
    inputs_.ptt_provider = [this] {
      calls_.push_back("ptt");
      return ptt_;
    };
    inputs_.telemetry_provider = [this] {
      calls_.push_back("telemetry");
      return telemetry_;
    };
    inputs_.offline_waveform_path = dir_ / "tx-prep" / "offline-ft8-48k.wav";
    inputs_.pcm_path = dir_ / "pcm";
    inputs_.cards_path = dir_ / "cards";
    telemetry_.timestamp = 1717243215.25;
    telemetry_.swr = 1.1;
    telemetry_.alc_percent = 0.0;
    telemetry_.forward_power_w = 0.0;
    telemetry_.reflected_power_w = 0.0;
    telemetry_.voltage_v = 13.8;
    telemetry_.current_a = 0.4;
  }

  void clock(const std::string& body) { clock_.emplace(body); }

  Json report() {
    if (!clock_) clock("echo yes");
    calls_.clear();
    return readiness_report(inputs_);
  }

  TempDir dir_;
  std::optional<FakeClock> clock_;
  ReadinessInputs inputs_;
  std::optional<long long> frequency_ = 14074000;
  std::optional<std::string> mode_ = "PKTUSB";
  std::optional<bool> ptt_ = false;
  Telemetry telemetry_;
  std::vector<std::string> calls_;
};

const char* const NOT_DATA_MODE = "Radio is not currently in USB data mode";
const char* const NO_WAVEFORM = "Offline 48 kHz FT8 waveform has not been attached to this report";
const char* const SWR_GONE = "SWR meter is unavailable; first transmit must fail closed";
const char* const ALC_GONE = "ALC meter is unavailable; first transmit must fail closed";
const char* const POWER_GONE = "Forward-power meter is unavailable; first transmit must fail closed";
const char* const CLOCK_UNCONFIRMED = "UTC clock is not confirmed synchronized";

TEST_F(ReadinessFixture, EverythingPresentIsCompleteButNeverReadyForRf) {
  const Json r = report();
  EXPECT_EQ(calls_, (std::vector<std::string>{"frequency", "mode", "ptt", "telemetry"}));
  std::vector<std::string> members;
  for (const auto& [key, value] : r.items()) members.push_back(key);
  EXPECT_EQ(members, (std::vector<std::string>{
                         "phase", "non_rf_preparation_complete", "ready_for_supervised_rf_test", "transmit_locked",
                         "ptt_commands_allowed", "frequency_hz", "radio_mode", "checks", "limits", "message_sequence",
                         "interlock_simulation", "telemetry", "errors", "warnings", "remaining_operator_checks"}));
  EXPECT_EQ(r["phase"], "receive_only_transmit_preparation");
  EXPECT_EQ(r["non_rf_preparation_complete"], true);
  EXPECT_EQ(r["ready_for_supervised_rf_test"], false);
  EXPECT_EQ(r["transmit_locked"], true);
  EXPECT_EQ(r["ptt_commands_allowed"], false);
  EXPECT_EQ(r["frequency_hz"], 14074000);
  EXPECT_EQ(r["radio_mode"], "PKTUSB");
  EXPECT_EQ(r["checks"].dump(),
            R"({"transmit_lock":true,"station_identity":true,"cat_frequency":true,"usb_data_mode":true,)"
            R"("ptt_idle":true,"utc_time_sync":true,"usb_playback_device":true,"swr_meter_available":true,)"
            R"("alc_meter_available":true,"power_meter_available":true,"offline_waveform":true,)"
            R"("interlock_simulation":true})");
  EXPECT_EQ(r["limits"], FirstTransmitLimits{}.as_dict());
  EXPECT_EQ(strings(r["message_sequence"]),
            (std::vector<std::string>{"CQ N0CALL AA00", "N0CALL W1AW FN31", "W1AW N0CALL -10", "N0CALL W1AW R-10",
                                      "W1AW N0CALL RR73", "N0CALL W1AW 73"}));
  EXPECT_EQ(r["interlock_simulation"], simulate_interlocks());
  EXPECT_EQ(r["telemetry"].dump(),
            R"({"timestamp":"2024-06-01T12:00:15.250000+00:00","swr":1.1,"alc_percent":0.0,"forward_power_w":0.0,)"
            R"("reflected_power_w":0.0,"temperature_c":null,"voltage_v":13.8,"current_a":0.4,)"
            R"("audio_drive_percent":null})");
  EXPECT_EQ(r["errors"], Json::array());
  EXPECT_EQ(r["warnings"], Json::array());
  EXPECT_EQ(strings(r["remaining_operator_checks"]),
            (std::vector<std::string>{
                "Connect a rated dummy load or a known-good antenna for the selected band",
                "Confirm the IC-705 antenna connector and external tuner path",
                "Perform the first 1 W transmission while watching SWR, ALC, and forward power"}));
}

TEST_F(ReadinessFixture, EachMissingPieceShowsUp) {
  struct Case {
    const char* why;
    std::function<void(ReadinessFixture&)> change;
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
    std::vector<std::string> false_checks;
  };
  const Case cases[] = {
      {"invalid callsign is the first error, with no sequence",
       [](ReadinessFixture& f) {
         f.inputs_.callsign = "VE3/K1ABC";
         f.inputs_.live_radio = true;
       },
       {"Station callsign is not valid for the dry-run sequence", "FT8_LIVE_RADIO must remain 0 during preparation"},
       {},
       {"transmit_lock", "station_identity"}},
      {"invalid grid", [](ReadinessFixture& f) { f.inputs_.grid = "FN31P"; }, {BAD_GRID}, {}, {"station_identity"}},
      {"both invalid: only the callsign message",
       [](ReadinessFixture& f) {
         f.inputs_.callsign = "AB";
         f.inputs_.grid = "FN31PR12";
       },
       {BAD_CALL},
       {},
       {"station_identity"}},
      {"live radio on", [](ReadinessFixture& f) { f.inputs_.live_radio = true; },
       {"FT8_LIVE_RADIO must remain 0 during preparation"}, {}, {"transmit_lock"}},
      {"radio unreachable",
       [](ReadinessFixture& f) {
         f.frequency_ = std::nullopt;
         f.mode_ = std::nullopt;
         f.ptt_ = std::nullopt;
         f.telemetry_ = Telemetry::empty_now();
       },
       {"PTT state could not be read", SWR_GONE, ALC_GONE, POWER_GONE},
       {NOT_DATA_MODE},
       {"cat_frequency", "usb_data_mode", "ptt_idle", "swr_meter_available", "alc_meter_available",
        "power_meter_available"}},
      {"PTT keyed", [](ReadinessFixture& f) { f.ptt_ = true; }, {"Radio reports active PTT"}, {}, {"ptt_idle"}},
      {"mode USB is not a data mode", [](ReadinessFixture& f) { f.mode_ = "USB"; }, {}, {NOT_DATA_MODE},
       {"usb_data_mode"}},
      {"mode USB-D", [](ReadinessFixture& f) { f.mode_ = "USB-D"; }, {}, {}, {}},
      {"mode USB-D3", [](ReadinessFixture& f) { f.mode_ = "USB-D3"; }, {}, {}, {}},
      {"mode names are exact", [](ReadinessFixture& f) { f.mode_ = "pktusb"; }, {}, {NOT_DATA_MODE},
       {"usb_data_mode"}},
      {"a frequency of 0 still counts as read", [](ReadinessFixture& f) { f.frequency_ = 0; }, {}, {}, {}},
      {"clock answers no", [](ReadinessFixture& f) { f.clock("echo no"); }, {CLOCK_UNCONFIRMED}, {},
       {"utc_time_sync"}},
      {"clock unknown", [](ReadinessFixture& f) { f.clock("exit 1"); }, {CLOCK_UNCONFIRMED}, {}, {"utc_time_sync"}},
      {"no timedatectl", [](ReadinessFixture& f) { f.clock(""); }, {CLOCK_UNCONFIRMED}, {}, {"utc_time_sync"}},
      {"no ALSA files", [](ReadinessFixture& f) { f.inputs_.cards_path = f.dir_ / "absent"; },
       {"IC-705 USB playback device was not found"}, {}, {"usb_playback_device"}},
      {"SWR meter missing", [](ReadinessFixture& f) { f.telemetry_.swr.reset(); }, {SWR_GONE}, {},
       {"swr_meter_available"}},
      {"ALC meter missing", [](ReadinessFixture& f) { f.telemetry_.alc_percent.reset(); }, {ALC_GONE}, {},
       {"alc_meter_available"}},
      {"power meter missing", [](ReadinessFixture& f) { f.telemetry_.forward_power_w.reset(); }, {POWER_GONE}, {},
       {"power_meter_available"}},
      {"waveform of exactly 44 bytes",
       [](ReadinessFixture& f) { write_file(f.dir_ / "tx-prep" / "offline-ft8-48k.wav", std::string(44, 'w')); }, {},
       {NO_WAVEFORM}, {"offline_waveform"}},
      {"no waveform path", [](ReadinessFixture& f) { f.inputs_.offline_waveform_path.reset(); }, {}, {NO_WAVEFORM},
       {"offline_waveform"}},
      {"providers not given count as unknown reads",
       [](ReadinessFixture& f) {
         f.inputs_.frequency_provider = nullptr;
         f.inputs_.ptt_provider = nullptr;
       },
       {"PTT state could not be read"},
       {},
       {"cat_frequency", "ptt_idle"}},
      {"errors keep their fixed order",
       [](ReadinessFixture& f) {
         f.inputs_.grid = "X";
         f.inputs_.live_radio = true;
         f.ptt_ = true;
         f.mode_ = "FM";
         f.clock("echo no");
         f.inputs_.pcm_path = f.dir_ / "absent";
         f.telemetry_ = Telemetry::empty_now();
         f.inputs_.offline_waveform_path = f.dir_ / "absent.wav";
       },
       {BAD_GRID, "FT8_LIVE_RADIO must remain 0 during preparation", "Radio reports active PTT", CLOCK_UNCONFIRMED,
        "IC-705 USB playback device was not found", SWR_GONE, ALC_GONE, POWER_GONE},
       {NOT_DATA_MODE, NO_WAVEFORM},
       {"transmit_lock", "station_identity", "usb_data_mode", "ptt_idle", "utc_time_sync", "usb_playback_device",
        "swr_meter_available", "alc_meter_available", "power_meter_available", "offline_waveform"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    reset();  // back to the complete station
    c.change(*this);
    const Json r = report();
    EXPECT_EQ(strings(r["errors"]), c.errors);
    EXPECT_EQ(strings(r["warnings"]), c.warnings);
    std::vector<std::string> false_checks;
    for (const auto& [name, value] : r["checks"].items()) {
      if (!value.get<bool>()) false_checks.push_back(name);
    }
    EXPECT_EQ(false_checks, c.false_checks);
    EXPECT_EQ(r["non_rf_preparation_complete"], c.errors.empty() && c.false_checks.empty());
    EXPECT_EQ(r["ready_for_supervised_rf_test"], false);
    EXPECT_EQ(r["ptt_commands_allowed"], false);
    EXPECT_EQ(r["transmit_locked"], !inputs_.live_radio);
    EXPECT_EQ(r["frequency_hz"], frequency_ && inputs_.frequency_provider ? Json(*frequency_) : Json(nullptr));
    EXPECT_EQ(r["radio_mode"], mode_ ? Json(*mode_) : Json(nullptr));
    EXPECT_EQ(r["message_sequence"].size(), r["checks"]["station_identity"] == true ? 6u : 0u);
    EXPECT_EQ(r["interlock_simulation"].size(), 9u);
  }
}

TEST_F(ReadinessFixture, BrokenPolicyFailsTheReport) {
  inputs_.limits.swr_warn = 2.0;
  clock("echo yes");
  try {
    readiness_report(inputs_);
    ADD_FAILURE() << "the report hid a broken policy";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "Safety simulation swr_warning returned clear");
  }
}

}  // namespace
}  // namespace quillmere
