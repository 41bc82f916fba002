// Discovery: clue extraction, the model-token rule, the serial and sound-card listings and
// the Windows assembly of ports and PortAudio devices (made-up lists).
#include "radio/discovery.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;
using Opt = std::optional<std::string>;

struct TokenCase {
  const char* why;
  const char* name;  // a port name as it stands ("_" and "-" still in it)
  Opt token;
};

TEST(ModelToken, FollowsTheIcomAndPrefixForms) {
  const TokenCase cases[] = {
      {"prefix FTDX wins over FT, the hyphen becomes the blank", "FTDX-10", "FTDX-10"},
      {"underscore becomes the blank", "FT_991A", "FT-991A"},
      {"Icom form in lower case is upper-cased", "ic705", "IC705"},
      {"letters after the digits stay in the token", "TS-590SG", "TS-590SG"},
      {"KX prefix", "KX3", "KX3"},
      {"single-letter prefix X", "X6100", "X6100"},
      {"K3 prefix alone is no token", "K3", std::nullopt},
      {"K3 followed only by letters is no token", "K3S", std::nullopt},
      {"K4 followed only by letters is no token", "K4D", std::nullopt},
      {"trailing slash is left outside, inner slash kept", "TS-480/HX/", "TS-480/HX"},
      {"Icom form with its blank", "usb-Icom_Inc._IC-705_12007709-if00", "IC-705"},
      {"Icom form needs two digits", "IC-7_radio", std::nullopt},
      {"a run of separators is one blank", "FT__-_991A", "FT-991A"},
      {"two blanks end the token search at that place", "IC  7300", std::nullopt},
      {"token must start at a boundary", "aIC705 bFT8", std::nullopt},
      {"a digit after the first slash does not count", "TS/480", std::nullopt},
      {"maker word beginning with a prefix letter is no token", "Xiegu", std::nullopt},
      {"prefix inside a serial number is no token", "A5XK3RJT", std::nullopt},
      {"first token from the left wins", "adapter TM-V71 and IC-705", "TM-V71"},
      {"chip name with prefix FT", "usb-FTDI_FT232R_USB_UART_A5XK3RJT-if00-port0", "FT232R"},
      {"ASCII punctuation is a boundary", "(IC7300)", "IC7300"},
      {"prefix with a blank and a digit later in the run", "TH D74A", "TH-D74A"},
      {"the blank after a prefix lets the next word complete the token", "Elecraft_K3-if00", "K3-IF00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(model_hint_in(readable_name(c.name)), c.token) << c.name;
  }
}

struct HintCase {
  const char* why;
  const char* text;
  Platform platform;
  const char* likely_model;
  Opt manufacturer;
  Opt model;
  Opt interface;
};

TEST(SerialHints, GiveMakerModelInterfaceAndLikelyModel) {
  const HintCase cases[] = {
      {"Icom by-id link", "/dev/serial/by-id/usb-Icom_Inc._IC-705_12007709-if00", Platform::Posix, "Icom IC-705",
       "Icom", "IC-705", "USB interface 0"},
      {"adapter chip maker without a model", "/dev/serial/by-id/usb-Silicon_Labs_CP2102_USB_to_UART_Bridge_Controller_0001-if00-port0",
       Platform::Posix, "Silicon Labs radio or interface", "Silicon Labs", std::nullopt, "USB interface 0"},
      {"FTDI chip model through the FT prefix", "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A5XK3RJT-if00-port0",
       Platform::Posix, "FTDI FT232R", "FTDI", "FT232R", "USB interface 0"},
      {"plain tty gives nothing", "/dev/ttyUSB0", Platform::Posix, "USB serial CAT device", std::nullopt, std::nullopt,
       std::nullopt},
      {"model without maker stays out of the likely-model text", "/dev/serial/by-id/usb-KX3_cable-if02",
       Platform::Posix, "USB serial CAT device", std::nullopt, "KX3", "USB interface 2"},
      {"family order decides, not the place in the name", "/dev/serial/by-id/usb-FTDI_Yaesu_FT-991A-if00",
       Platform::Posix, "Yaesu FT-991A", "Yaesu", "FT-991A", "USB interface 0"},
      {"two-digit interface number", "/dev/serial/by-id/usb-Kenwood_TS-890-if10", Platform::Posix, "Kenwood TS-890",
       "Kenwood", "TS-890", "USB interface 10"},
      {"IF in capitals, a third digit ignored, not at a word start", "/dev/serial/by-id/usb-zIF023", Platform::Posix,
       "USB serial CAT device", std::nullopt, std::nullopt, "USB interface 2"},
      {"one digit is no interface", "/dev/serial/by-id/usb-Elecraft_K3S-if0", Platform::Posix,
       "Elecraft radio or interface", "Elecraft", std::nullopt, std::nullopt},
      {"interface looks at the name, not the readable text", "/dev/serial/by-id/usb-Xiegu_X6100-if_01", Platform::Posix,
       "Xiegu X6100", "Xiegu", "X6100", std::nullopt},
      {"only the last component counts", "/dev/Icom/ttyUSB3", Platform::Posix, "USB serial CAT device", std::nullopt,
       std::nullopt, std::nullopt},
      {"backslash is no separator elsewhere than Windows", "ACPI\\Icom\\0", Platform::Posix,
       "Icom radio or interface", "Icom", std::nullopt, std::nullopt},
      {"Windows judges only the text after the last backslash",
       "COM1 Communications Port (COM1) (Standard port types) Icom ACPI\\PNP0501\\0", Platform::Windows,
       "USB serial CAT device", std::nullopt, std::nullopt, std::nullopt},
      {"Windows clue text with a USB hardware id", "COM4 Silicon Labs CP210x (COM4) Silicon Labs IC-7300 USB VID:PID=10C4:EA60 SER=IC-7300 12345678 A",
       Platform::Windows, "Silicon Labs IC-7300", "Silicon Labs", "IC-7300", std::nullopt},
      {"FlexRadio maker", "/dev/serial/by-id/usb-FlexRadio_Systems_FLEX-6400", Platform::Posix,
       "FlexRadio radio or interface", "FlexRadio", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const SerialHints hints = serial_hints(c.text, c.platform);
    EXPECT_EQ(hints.likely_model, c.likely_model);
    EXPECT_EQ(hints.manufacturer_hint, c.manufacturer);
    EXPECT_EQ(hints.model_hint, c.model);
    EXPECT_EQ(hints.interface_hint, c.interface);
  }
}

std::vector<std::string> paths_of(const std::vector<SerialCandidate>& candidates) {
  std::vector<std::string> paths;
  for (const auto& c : candidates) paths.push_back(c.path);
  return paths;
}

TEST(SerialDiscovery, ListsByIdLinksThenTtyUsbThenTtyAcmEachSortedByText) {
  TempDir root;
  const fs::path dev = root / "dev";
  fs::create_directories(dev / "serial" / "by-id");
  fs::create_symlink("../../ttyUSB0", dev / "serial" / "by-id" / "usb-Icom_Inc._IC-705_12007709-if00");
  fs::create_symlink("../../ttyUSB1", dev / "serial" / "by-id" / "usb-FTDI_FT232R_USB_UART_A5XK3RJT-if00-port0");
  write_file(dev / "serial" / "by-id" / ".hidden-usb-Yaesu", "");
  for (const char* tty : {"ttyUSB2", "ttyUSB10", "ttyUSB0", "ttyACM1", "ttyACM0", "ttyS0", "tty0", "xttyUSB9"}) {
    write_file(dev / tty, "");
  }

  const auto candidates = discover_serial_radios(root.path());
  EXPECT_EQ(paths_of(candidates), (std::vector<std::string>{
                                      "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A5XK3RJT-if00-port0",
                                      "/dev/serial/by-id/usb-Icom_Inc._IC-705_12007709-if00",
                                      "/dev/ttyUSB0",
                                      "/dev/ttyUSB10",
                                      "/dev/ttyUSB2",
                                      "/dev/ttyACM0",
                                      "/dev/ttyACM1",
                                  }));
  ASSERT_EQ(candidates.size(), 7u);
  // The by-id link is reported as the link, not as the tty it points to, and is stable.
  EXPECT_EQ(to_json(candidates[1]).dump(),
            R"({"path":"/dev/serial/by-id/usb-Icom_Inc._IC-705_12007709-if00","likely_model":"Icom IC-705",)"
            R"("manufacturer_hint":"Icom","model_hint":"IC-705","interface_hint":"USB interface 0","stable_path":true})");
  EXPECT_EQ(to_json(candidates[2]).dump(),
            R"({"path":"/dev/ttyUSB0","likely_model":"USB serial CAT device","manufacturer_hint":null,)"
            R"("model_hint":null,"interface_hint":null,"stable_path":false})");
  EXPECT_FALSE(candidates[6].stable_path);
}

TEST(SerialDiscovery, MissingDirectoriesContributeNothing) {
  TempDir root;
  EXPECT_TRUE(discover_serial_radios(root.path()).empty());
  EXPECT_TRUE(discover_serial_radios(root / "no-such-root").empty());

  write_file(root / "dev" / "ttyACM0", "");  // no serial/by-id directory
  EXPECT_EQ(paths_of(discover_serial_radios(root.path())), std::vector<std::string>{"/dev/ttyACM0"});
}

struct CardLineCase {
  const char* why;
  const char* line;
  bool listed;
  long long index;
  const char* id;
  const char* label;
  bool likely;
};

TEST(AudioDiscovery, CardLinesFollowTheAlsaForm) {
  const CardLineCase cases[] = {
      {"USB codec card", " 1 [CODEC          ]: USB-Audio - USB Audio CODEC", true, 1, "CODEC",
       "USB-Audio - USB Audio CODEC", true},
      {"onboard card is no likely radio", " 0 [PCH            ]: HDA-Intel - HDA Intel PCH", true, 0, "PCH",
       "HDA-Intel - HDA Intel PCH", false},
      {"maker word in the id only", "10 [IcomIC705      ]: USB-Audio - IC-705", true, 10, "IcomIC705",
       "USB-Audio - IC-705", true},
      {"upper-case likely words", "2 [Device]: USB-Audio - USB SOUND DEVICE", true, 2, "Device",
       "USB-Audio - USB SOUND DEVICE", true},
      {"no blank needed after the colon, surrounding blanks trimmed", "3 [Y]:FT-991A Yaesu  ", true, 3, "Y",
       "FT-991A Yaesu", true},
      {"the id's padding stays in the joined text, so no word spans id and label", " 4 [USB            ]: Sound Blaster",
       true, 4, "USB", "Sound Blaster", false},
      {"ALSA's indented second line", "                      Burr-Brown from TI USB Audio CODEC at usb-0000:00:14.0-2",
       false, 0, "", "", false},
      {"no white space between number and bracket", "5[ID]: label", false, 0, "", "", false},
      {"no colon after the bracket", "6 [ID] label", false, 0, "", "", false},
      {"empty id", "7 []: label", false, 0, "", "", false},
      {"no label", "8 [ID]:", false, 0, "", "", false},
      {"no card number", "x [ID]: label", false, 0, "", "", false},
      {"bracket inside the id", "9 [a]b]: label", false, 0, "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto cards = parse_asound_cards(c.line);
    ASSERT_EQ(cards.size(), c.listed ? 1u : 0u);
    if (!c.listed) continue;
    EXPECT_EQ(cards[0].card_index, c.index);
    EXPECT_EQ(cards[0].device_id, c.id);
    EXPECT_EQ(cards[0].label, c.label);
    EXPECT_EQ(cards[0].likely_radio_audio, c.likely);
    const std::string selector = std::string("plughw:CARD=") + c.id + ",DEV=0";
    EXPECT_EQ(cards[0].capture_device, selector);
    EXPECT_EQ(cards[0].playback_device, selector);
  }
}

TEST(AudioDiscovery, ReadsTheCardListFile) {
  TempDir dir;
  const fs::path cards = dir / "cards";
  write_file(cards,
             " 0 [PCH            ]: HDA-Intel - HDA Intel PCH\r\n"
             "                      HDA Intel PCH at 0xf7f10000 irq 32\r\n"
             " 1 [CODEC          ]: USB-Audio - USB Audio CODEC\r\n"
             "                      Burr-Brown from TI USB Audio CODEC at usb-0000:00:14.0-2, full speed\r\n"
             " 2 [Bad            ]: USB-Audio - Caf\xff\r\n");
  const auto found = discover_audio_devices(cards);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(to_json(found[1]).dump(),
            R"({"card_index":1,"device_id":"CODEC","label":"USB-Audio - USB Audio CODEC","likely_radio_audio":true,)"
            R"("capture_device":"plughw:CARD=CODEC,DEV=0","playback_device":"plughw:CARD=CODEC,DEV=0"})");
  EXPECT_EQ(found[0].device_id, "PCH");
  EXPECT_EQ(found[2].label, "USB-Audio - Caf\xef\xbf\xbd");  // the bad byte is replaced, not an error

  EXPECT_TRUE(discover_audio_devices(dir / "missing").empty());
  write_file(dir / "empty", "");
  EXPECT_TRUE(discover_audio_devices(dir / "empty").empty());
  // Any other failure to read the file is the caller's to see.
  EXPECT_THROW(discover_audio_devices(dir.path()), std::exception);
}

TEST(WindowsPorts, ClueTextJoinsThePresentNonEmptyFieldsInOrder) {
  PortInfo port{"COM5", "USB Serial Port (COM5)", "", "FT232R USB UART", std::nullopt, "USB VID:PID=0403:6001 SER=A5XK3RJT",
                "A5XK3RJT"};
  EXPECT_EQ(port_clue_text(port), "COM5 USB Serial Port (COM5) FT232R USB UART USB VID:PID=0403:6001 SER=A5XK3RJT");
  port.manufacturer = "FTDI";
  port.interface = "CAT";
  EXPECT_EQ(port_clue_text(port),
            "COM5 USB Serial Port (COM5) FTDI FT232R USB UART CAT USB VID:PID=0403:6001 SER=A5XK3RJT");
  EXPECT_EQ(port_clue_text(PortInfo{"COM1", {}, {}, {}, {}, {}, {}}), "COM1");
}

TEST(WindowsPorts, CandidatesAreSortedByNameAndJudgedByTheirClueText) {
  std::vector<PortInfo> ports = {
      {"COM2", "USB Serial Port (COM2)", "FTDI", std::nullopt, std::nullopt, "USB VID:PID=0403:6001 SER=A5XK3RJT",
       "A5XK3RJT"},
      {"COM10", "", "Silicon Labs", "IC-7300", "Icom CAT", "USB VID:PID=10C4:EA60", ""},
      {"COM1", "Communications Port (COM1)", "(Standard port types)", std::nullopt, std::nullopt, "ACPI\\PNP0501\\0",
       std::nullopt},
      {"COM3", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  const auto candidates = serial_candidates_from_ports(ports);
  ASSERT_EQ(paths_of(candidates), (std::vector<std::string>{"COM1", "COM10", "COM2", "COM3"}));

  // The hardware id's backslashes leave only "0" to judge.
  EXPECT_EQ(candidates[0].likely_model, "USB serial CAT device");
  EXPECT_EQ(candidates[0].manufacturer_hint, std::nullopt);
  EXPECT_EQ(candidates[0].interface_hint, Opt("Communications Port (COM1)"));
  EXPECT_FALSE(candidates[0].stable_path);

  // Empty description: the interface text stands in (and its maker word counts in the
  // clue text); an empty serial number is not stable.
  EXPECT_EQ(candidates[1].likely_model, "Icom IC-7300");
  EXPECT_EQ(candidates[1].model_hint, Opt("IC-7300"));
  EXPECT_EQ(candidates[1].interface_hint, Opt("Icom CAT"));
  EXPECT_FALSE(candidates[1].stable_path);

  EXPECT_EQ(candidates[2].likely_model, "FTDI radio or interface");
  EXPECT_EQ(candidates[2].model_hint, std::nullopt);
  EXPECT_EQ(candidates[2].interface_hint, Opt("USB Serial Port (COM2)"));
  EXPECT_TRUE(candidates[2].stable_path);

  EXPECT_EQ(candidates[3].interface_hint, std::nullopt);
  EXPECT_EQ(candidates[3].likely_model, "USB serial CAT device");
}

TEST(WindowsAudio, ListsCaptureDevicesWithSdSelectors) {
  const std::vector<AudioDeviceInfo> devices = {
      {0, "Speakers (Realtek)", 0, 2},
      {1, "Microphone (USB Audio CODEC)", 1, 0},
      {2, "Line In", std::nullopt, 2},  // input channels not reported: no capture
      {3, std::nullopt, 2, 2},
      {4, "Capture only", 2, std::nullopt},
      {5, "", 1, 1},
  };
  const auto found = audio_candidates_from_devices(devices);
  ASSERT_EQ(found.size(), 4u);

  EXPECT_EQ(to_json(found[0]).dump(),
            R"j({"card_index":1,"device_id":"1","label":"Microphone (USB Audio CODEC)","likely_radio_audio":true,)j"
            R"j("capture_device":"sd:1","playback_device":""})j");
  EXPECT_EQ(found[1].label, "Windows audio device 3");
  EXPECT_EQ(found[1].playback_device, "sd:3");
  EXPECT_FALSE(found[1].likely_radio_audio);
  EXPECT_EQ(found[2].card_index, 4);
  EXPECT_EQ(found[2].capture_device, "sd:4");
  EXPECT_EQ(found[2].playback_device, "");
  EXPECT_EQ(found[3].label, "Windows audio device 5");
}

TEST(WindowsLayer, ElsewhereTheEnumerationsAreNotAvailable) {
  if (is_windows()) GTEST_SKIP() << "only meaningful elsewhere than Windows";
  EXPECT_EQ(enumerate_serial_ports(), std::nullopt);
  EXPECT_EQ(enumerate_portaudio_devices(), std::nullopt);
}

}  // namespace
}  // namespace quillmere
