#include "config.hpp"

#include <gtest/gtest.h>

#include <map>

#include "support/temp_dir.hpp"

namespace quillmere {
namespace {

using test_support::TempDir;

EnvLookup env_of(std::map<std::string, std::string> values) {
  return [values](const std::string& key) -> std::optional<std::string> {
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Config, DefaultsOnLinuxAndWindows) {
  TempDir dir;
  Settings s = Settings::from_env(env_of({{"FT8_DATA_DIR", dir.path().string()}}), Platform::Posix);
  EXPECT_EQ(s.data_dir, std::filesystem::canonical(dir.path()));
  EXPECT_FALSE(s.live_radio);
  EXPECT_EQ(s.admin_token, "");
  EXPECT_EQ(s.rigctld_host, "127.0.0.1");
  EXPECT_EQ(s.rigctld_port, 4532);
  EXPECT_EQ(s.rigctld_timeout_seconds, 8.0);
  EXPECT_TRUE(s.fail_closed);
  EXPECT_EQ(s.audio_device, "plughw:CARD=CODEC,DEV=0");
  EXPECT_TRUE(s.decoder_enabled);
  EXPECT_EQ(s.station_call, "N0CALL");
  EXPECT_EQ(s.station_grid, "AA00AA");
  EXPECT_EQ(s.rig_model_id, 3085);
  EXPECT_EQ(s.rig_name, "Icom IC-705");
  EXPECT_EQ(s.rig_connection, "serial");
  EXPECT_EQ(s.rig_baud, "auto");
  EXPECT_EQ(s.rig_ptt, "RIG");
  EXPECT_EQ(s.country_file, "/usr/share/hamradio-files/cty.csv");
  EXPECT_EQ(s.udp_server, "") << "companion programs are off";
  EXPECT_EQ(s.udp_id, "Quillmere");
  EXPECT_EQ(s.udp_multicast_ttl, 1);
  EXPECT_EQ(s.udp_interface, "");
  EXPECT_EQ(s.event_retention_days, 90);
  EXPECT_EQ(s.spot_retention_days, 30);
  EXPECT_EQ(s.min_free_mb, 200);

  Settings w = Settings::from_env(env_of({{"FT8_DATA_DIR", dir.path().string()}}), Platform::Windows);
  EXPECT_EQ(w.audio_device, "default");
  EXPECT_FALSE(w.decoder_enabled);
  EXPECT_EQ(w.country_file, program_directory() / "cty.csv") << "the installer puts the file beside the program";
}

TEST(Config, CountryFilePath) {
  TempDir dir;
  test_support::ScopedEnv home("HOME", dir.path().string());
  struct Case {
    const char* value;
    std::filesystem::path expected;
    const char* why;
  } cases[] = {
      {"  /opt/cty/cty.csv ", "/opt/cty/cty.csv", "blanks around the path are stripped"},
      {"   ", "/usr/share/hamradio-files/cty.csv", "blank means unset"},
      {"~/cty.csv", dir.path() / "cty.csv", "~ is the home directory"},
      {"files/../cty.csv", std::filesystem::current_path() / "cty.csv", "relative to the working directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Settings s = Settings::from_env(env_of({{"FT8_DATA_DIR", dir.path().string()}, {"FT8_COUNTRY_FILE", c.value}}),
                                    Platform::Posix);
    EXPECT_EQ(s.country_file, c.expected);
  }
}

TEST(Config, ParsingRules) {
  TempDir dir;
  Settings s = Settings::from_env(env_of({{"FT8_DATA_DIR", dir.path().string()},
                                          {"FT8_LIVE_RADIO", "true"},
                                          {"FT8_FAIL_CLOSED", "1 "},
                                          {"FT8_DECODER_ENABLED", "yes"},
                                          {"FT8_STATION_CALL", "  k1abc "},
                                          {"FT8_STATION_GRID", " fn42 "},
                                          {"FT8_RIG_PTT", " dtr"},
                                          {"FT8_RIGCTLD_HOST", " radio.local "},
                                          {"FT8_AUDIO_DEVICE", " hw:1 "},
                                          {"FT8_RIGCTLD_PORT", " +4533 "},
                                          {"FT8_ADMIN_TOKEN", " t "},
                                          {"FT8_RIG_NAME", "  Yaesu FT-991A "},
                                          {"FT8_EVENT_RETENTION_DAYS", " 30"},
                                          {"FT8_SPOT_RETENTION_DAYS", "0"},
                                          {"FT8_MIN_FREE_MB", "0"},
                                          {"QUILLMERE_ALLOWED_HOSTS", " Shack.Example ,, radio-pi.lan,"},
                                          {"FT8_UDP_SERVER", " 239.255.0.1:2237 "},
                                          {"FT8_UDP_ID", " Shack Pi "},
                                          {"FT8_UDP_MULTICAST_TTL", " 0 "},
                                          {"FT8_UDP_INTERFACE", " eth0 "}}),
                                  Platform::Posix);
  EXPECT_FALSE(s.live_radio) << "only \"1\" turns live radio mode on";
  EXPECT_FALSE(s.fail_closed) << "\"1 \" is not exactly \"1\"";
  EXPECT_FALSE(s.decoder_enabled);
  EXPECT_EQ(s.station_call, "K1ABC");
  EXPECT_EQ(s.station_grid, "FN42");
  EXPECT_EQ(s.rig_ptt, "DTR");
  EXPECT_EQ(s.rigctld_host, " radio.local ") << "host is used unchanged";
  EXPECT_EQ(s.audio_device, " hw:1 ") << "device is used unchanged";
  EXPECT_EQ(s.rigctld_port, 4533);
  EXPECT_EQ(s.admin_token, " t ") << "token is not stripped";
  EXPECT_EQ(s.rig_name, "Yaesu FT-991A");
  EXPECT_EQ(s.event_retention_days, 30);
  EXPECT_EQ(s.spot_retention_days, 0) << "0 keeps no spot";
  EXPECT_EQ(s.min_free_mb, 0) << "no free-space floor";
  EXPECT_EQ(s.allowed_hosts, (std::vector<std::string>{"shack.example", "radio-pi.lan"}))
      << "names are trimmed and lower-cased, empty entries dropped";
  EXPECT_EQ(s.udp_server, "239.255.0.1:2237");
  EXPECT_EQ(s.udp_id, "Shack Pi");
  EXPECT_EQ(s.udp_multicast_ttl, 0);
  EXPECT_EQ(s.udp_interface, "eth0");
}

TEST(Config, LiveRadioNeedsA24CharacterToken) {
  TempDir dir;
  auto load = [&](const std::string& token) {
    return Settings::from_env(
        env_of({{"FT8_DATA_DIR", dir.path().string()}, {"FT8_LIVE_RADIO", "1"}, {"FT8_ADMIN_TOKEN", token}}),
        Platform::Posix);
  };
  try {
    load(std::string(23, 'x'));
    FAIL() << "a 23-character token was accepted";
  } catch (const ConfigError& e) {
    EXPECT_STREQ(e.what(), "Live radio mode requires a unique FT8_ADMIN_TOKEN of at least 24 characters");
  }
  EXPECT_TRUE(load(std::string(24, 'x')).live_radio);
  EXPECT_TRUE(load(" " + std::string(22, 'x') + " ").live_radio) << "blanks count towards the length";
}

TEST(Config, BadIntegersAndPortsAreConfigurationErrors) {
  TempDir dir;
  struct Case {
    const char* key;
    const char* value;
    const char* why;
  } cases[] = {
      {"FT8_RIGCTLD_PORT", "45x32", "not integer text"},
      {"FT8_RIGCTLD_PORT", "", "empty"},
      {"FT8_RIGCTLD_PORT", "65536", "beyond the TCP port range"},
      {"FT8_RIGCTLD_PORT", "-1", "below the TCP port range"},
      {"FT8_RIG_MODEL_ID", "IC705", "model number not integer text"},
      {"FT8_UDP_MULTICAST_TTL", "one", "time to live not integer text"},
      {"FT8_UDP_MULTICAST_TTL", "256", "time to live beyond a byte"},
      {"FT8_UDP_MULTICAST_TTL", "-1", "negative time to live"},
      {"FT8_UDP_ID", "  ", "an id of blanks only"},
      {"FT8_UDP_ID", "\xff\xfeQ", "an id that is not UTF-8"},
      {"FT8_EVENT_RETENTION_DAYS", "0", "events kept for no day"},
      {"FT8_EVENT_RETENTION_DAYS", "ninety", "retention not integer text"},
      {"FT8_EVENT_RETENTION_DAYS", "36501", "retention beyond a hundred years"},
      {"FT8_SPOT_RETENTION_DAYS", "-1", "a negative spot retention"},
      {"FT8_SPOT_RETENTION_DAYS", "3651", "spots kept beyond ten years"},
      {"FT8_MIN_FREE_MB", "-1", "a negative free-space floor"},
      {"FT8_MIN_FREE_MB", "200MB", "floor with a unit"},
      {"FT8_MIN_FREE_MB", "1048577", "floor beyond a tebibyte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    try {
      Settings::from_env(env_of({{"FT8_DATA_DIR", dir.path().string()}, {c.key, c.value}}), Platform::Posix);
      ADD_FAILURE() << "accepted";
      ADD_FAILURE() << c.key << "=" << c.value << " was accepted";
    } catch (const ConfigError& e) {
      EXPECT_NE(std::string(e.what()).find(c.key), std::string::npos) << "the message names the key: " << e.what();
    }
  }
  EXPECT_THROW(Settings::from_env(env_of({{"FT8_DATA_DIR", dir.path().string()}, {"FT8_UDP_ID", std::string(65, 'x')}}),
                                  Platform::Posix),
               ConfigError)
      << "an id of 65 characters";
  EXPECT_EQ(Settings::from_env(env_of({{"FT8_DATA_DIR", dir.path().string()}, {"FT8_UDP_ID", std::string(64, 'x')}}),
                               Platform::Posix)
                .udp_id.size(),
            64u);
}

TEST(Config, ExchangeTimeLimitIsSecondsAboveZero) {
  TempDir dir;
  auto load = [&](const std::string& value) {
    return Settings::from_env(env_of({{"FT8_DATA_DIR", dir.path().string()}, {"FT8_RIGCTLD_TIMEOUT_SECONDS", value}}),
                              Platform::Posix);
  };
  EXPECT_EQ(load(" 12 ").rigctld_timeout_seconds, 12.0);
  EXPECT_EQ(load("0.5").rigctld_timeout_seconds, 0.5);
  EXPECT_EQ(load("120").rigctld_timeout_seconds, 120.0);
  for (const char* bad : {"0", "-3", "", "eight", "8s", "nan", "1e400", "120.5"}) {
    SCOPED_TRACE(bad);
    try {
      load(bad);
      ADD_FAILURE() << "accepted";
    } catch (const ConfigError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("FT8_RIGCTLD_TIMEOUT_SECONDS must be a number of seconds above 0 "
                                                   "and at most 120, got '") + bad + "'");
    }
  }
}

TEST(Config, Jt9TimeLimitIsSecondsAboveZero) {
  TempDir dir;
  auto load = [&](std::optional<std::string> value) {
    std::map<std::string, std::string> env{{"FT8_DATA_DIR", dir.path().string()}};
    if (value) env["FT8_JT9_TIME_LIMIT_SECONDS"] = *value;
    return Settings::from_env(env_of(env), Platform::Posix);
  };
  EXPECT_EQ(load(std::nullopt).jt9_time_limit_seconds, 20.0);
  EXPECT_EQ(load("600").jt9_time_limit_seconds, 600.0);
  EXPECT_EQ(load("3600").jt9_time_limit_seconds, 3600.0);
  for (const char* bad : {"0", "-1", "3601", "slow"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(load(std::string(bad)), ConfigError);
  }
}

TEST(Config, DataDirectoryIsCreatedFirstAndResolved) {
  TempDir dir;
  const auto target = dir.path() / "a" / "b";
  // Created even though a later key fails.
  EXPECT_THROW(Settings::from_env(env_of({{"FT8_DATA_DIR", target.string()}, {"FT8_RIGCTLD_PORT", "x"}}),
                                  Platform::Posix),
               ConfigError);
  EXPECT_TRUE(std::filesystem::is_directory(target));

  test_support::ScopedEnv home("HOME", dir.path().string());
  Settings s = Settings::from_env(env_of({{"FT8_DATA_DIR", "~/station"}}), Platform::Posix);
  EXPECT_EQ(s.data_dir, std::filesystem::canonical(dir.path()) / "station");

  test_support::write_file(dir.path() / "file", "x");
  EXPECT_THROW(Settings::from_env(env_of({{"FT8_DATA_DIR", (dir.path() / "file").string()}}), Platform::Posix),
               ConfigError);
}

TEST(Platform, DefaultDataDirectory) {
  auto env = env_of({{"LOCALAPPDATA", ""}, {"APPDATA", "C:/Users/op/AppData/Roaming"}});
  EXPECT_EQ(default_data_dir(Platform::Windows, env, "/home/op", "/cwd"),
            std::filesystem::path("C:/Users/op/AppData/Roaming") / "Quillmere");
  EXPECT_EQ(default_data_dir(Platform::Windows, env_of({}), "/home/op", "/cwd"),
            std::filesystem::path("/home/op/Quillmere"));
  EXPECT_EQ(default_data_dir(Platform::Posix, env, "/home/op", "/srv/station"), std::filesystem::path("/srv/station/data"));
}

TEST(Config, ReceptionReportsAreOffByDefaultAndNeedTheStationsCallAndLocator) {
  TempDir dir;
  auto load = [&](std::map<std::string, std::string> values) {
    values["FT8_DATA_DIR"] = dir.path().string();
    return Settings::from_env(env_of(values), Platform::Posix);
  };
  const Settings off = load({});
  EXPECT_FALSE(off.spot_reports);
  EXPECT_EQ(off.spot_report_server(), "report.pskreporter.info:4739");
  EXPECT_EQ(off.antenna, "");
  EXPECT_FALSE(load({{"FT8_SPOT_REPORTS", "true"}}).spot_reports) << "only \"1\" turns reports on";

  const Settings on = load({{"FT8_SPOT_REPORTS", "1"},
                            {"FT8_STATION_CALL", "k1qlm"},
                            {"FT8_STATION_GRID", "fn42ab"},
                            {"FT8_SPOT_REPORT_SERVER", " 127.0.0.1:14739 "},
                            {"FT8_ANTENNA", "  End-fed half wave, 20 m  "}});
  EXPECT_TRUE(on.spot_reports);
  EXPECT_EQ(on.spot_report_host, "127.0.0.1");
  EXPECT_EQ(on.spot_report_port, 14739);
  EXPECT_EQ(on.antenna, "End-fed half wave, 20 m");
  EXPECT_EQ(load({{"FT8_SPOT_REPORT_SERVER", "[::1]:4739"}}).spot_report_server(), "[::1]:4739");
  EXPECT_EQ(load({{"FT8_SPOT_REPORT_SERVER", "  "}}).spot_report_server(), "report.pskreporter.info:4739")
      << "blank is unset";

  struct Case {
    std::map<std::string, std::string> values;
    const char* why;
  } placeholders[] = {
      {{{"FT8_SPOT_REPORTS", "1"}}, "neither call nor locator set"},
      {{{"FT8_SPOT_REPORTS", "1"}, {"FT8_STATION_GRID", "FN42"}}, "the placeholder call"},
      {{{"FT8_SPOT_REPORTS", "1"}, {"FT8_STATION_CALL", "K1QLM"}}, "the placeholder locator"},
      {{{"FT8_SPOT_REPORTS", "1"}, {"FT8_STATION_CALL", " "}, {"FT8_STATION_GRID", "FN42"}}, "an empty call"},
  };
  for (const auto& c : placeholders) {
    SCOPED_TRACE(c.why);
    try {
      load(c.values);
      ADD_FAILURE() << "the start went on";
    } catch (const ConfigError& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find("FT8_STATION_CALL"), std::string::npos) << message;
      EXPECT_NE(message.find("FT8_STATION_GRID"), std::string::npos) << message;
    }
  }
}

TEST(Config, BadReportServerOrAntennaNamesItsKey) {
  TempDir dir;
  struct Case {
    const char* key;
    std::string value;
    const char* why;
  } cases[] = {
      {"FT8_SPOT_REPORT_SERVER", "report.pskreporter.info", "no port"},
      {"FT8_SPOT_REPORT_SERVER", ":4739", "no host"},
      {"FT8_SPOT_REPORT_SERVER", "host:0", "port 0"},
      {"FT8_SPOT_REPORT_SERVER", "host:65536", "port beyond the range"},
      {"FT8_SPOT_REPORT_SERVER", "host:47x9", "port not a number"},
      {"FT8_SPOT_REPORT_SERVER", "::1:4739", "an IPv6 address without brackets"},
      {"FT8_SPOT_REPORT_SERVER", "two words:4739", "a blank in the host"},
      {"FT8_ANTENNA", std::string(65, 'a'), "longer than 64 characters"},
      {"FT8_ANTENNA", "dipole\nEVIL", "a control character"},
      {"FT8_ANTENNA", "\xff\xfe", "not UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    try {
      Settings::from_env(env_of({{"FT8_DATA_DIR", dir.path().string()}, {c.key, c.value}}), Platform::Posix);
      ADD_FAILURE() << "accepted";
    } catch (const ConfigError& e) {
      EXPECT_NE(std::string(e.what()).find(c.key), std::string::npos) << e.what();
    }
  }
  const std::string umlauts = "Groundplane \xc3\xbc" + std::string(51, 'x');  // 64 characters, 65 bytes
  EXPECT_EQ(Settings::from_env(env_of({{"FT8_DATA_DIR", dir.path().string()}, {"FT8_ANTENNA", umlauts}}), Platform::Posix)
                .antenna,
            umlauts);
}

TEST(Platform, FindBinaryCandidateOrder) {
  TempDir dir;
  const auto runtime = dir.path() / "rt";
  const auto resource = dir.path() / "res";
  std::vector<std::string> searched;
  auto path_search = [&](const std::string& name) -> std::optional<std::string> {
    searched.push_back(name);
    if (name == "jt9") return "/usr/bin/jt9";
    return std::nullopt;
  };
  auto env = env_of({{"QUILLMERE_RUNTIME_DIR", runtime.string()}});

  // Nothing in the candidate places: PATH is searched for the suffixed name, then the bare one.
  EXPECT_EQ(find_binary("jt9", Platform::Windows, env, resource, path_search), "/usr/bin/jt9");
  EXPECT_EQ(searched, (std::vector<std::string>{"jt9.exe", "jt9"}));

  // A directory named like the program is skipped; regular files are taken in order.
  std::filesystem::create_directories(runtime / "jt9.exe");
  test_support::write_file(resource / "runtime" / "hamlib" / "bin" / "jt9.exe", "");
  test_support::write_file(resource / "jt9.exe", "");
  EXPECT_EQ(find_binary("jt9", Platform::Windows, env, resource, path_search),
            (resource / "runtime" / "hamlib" / "bin" / "jt9.exe").string());
  test_support::write_file(resource / "runtime" / "bin" / "jt9.exe", "");
  EXPECT_EQ(find_binary("jt9", Platform::Windows, env, resource, path_search),
            (resource / "runtime" / "bin" / "jt9.exe").string());
  test_support::write_file(runtime / "rigctl.EXE", "");
  EXPECT_EQ(find_binary("rigctl.EXE", Platform::Windows, env, resource, path_search), (runtime / "rigctl.EXE").string())
      << "a name ending in .exe in any case gets no second suffix";

  // Elsewhere no suffix is added.
  test_support::write_file(runtime / "rigctl", "");
  EXPECT_EQ(find_binary("rigctl", Platform::Posix, env, resource, path_search), (runtime / "rigctl").string());
  searched.clear();
  EXPECT_EQ(find_binary("sox", Platform::Posix, env_of({}), resource, path_search), std::nullopt);
  EXPECT_EQ(searched, (std::vector<std::string>{"sox", "sox"}));
}

}  // namespace
}  // namespace quillmere
