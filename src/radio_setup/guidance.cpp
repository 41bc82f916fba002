#include "radio_setup/guidance.hpp"

#include "unicode_text.hpp"


namespace quillmere {

const std::vector<RadioFamily>& radio_families() {
  static const std::vector<RadioFamily> families = {
      {"IC-705",
       "Icom IC-705",
       "115200",
       "RIG",
       "0xA4",
       {"On the IC-705 open MENU \u2192 SET \u2192 Connectors \u2192 CI-V.",
        "Set CI-V USB Port to Unlink from [REMOTE] and CI-V USB Baud Rate to 115200 or Auto.",
        "Confirm the CI-V address is A4h and CI-V Transceive is ON.",
        "Under Connectors \u2192 MOD Input, select USB for DATA mode and leave USB MOD Level at the verified value."}},
      {"IC-7300",
       "Icom IC-7300",
       "115200",
       "RIG",
       "0x94",
       {"Open SET \u2192 Connectors \u2192 CI-V and match the USB baud rate selected here.",
        "Confirm CI-V USB Port is unlinked from REMOTE when using a dedicated high-speed USB CAT port.",
        "Set DATA MOD to USB so digital transmit audio uses the USB codec."}},
      {"ICOM",
       "Icom CI-V",
       "auto",
       "RIG",
       "",
       {"Open the radio CI-V or CAT menu and make its baud rate match this wizard.",
        "Confirm the radio CI-V address; enter it only when automatic addressing does not work.",
        "For USB-equipped models, select USB as the DATA modulation input."}},
      {"YAESU",
       "Yaesu CAT",
       "38400",
       "RIG",
       "",
       {"In the radio menu, set CAT RATE to the same baud rate selected here.",
        "Select USB or DATA-U for FT8 and select USB as the DATA input source when available.",
        "Use the enhanced USB CAT port when the radio exposes both enhanced and standard ports."}},
      {"KENWOOD",
       "Kenwood CAT",
       "115200",
       "RIG",
       "",
       {"Set the radio USB/COM baud rate to match this wizard.",
        "Select USB audio as the DATA input and use DATA or USB mode for FT8.",
        "Disable hardware flow control unless the radio manual explicitly requires it."}},
      {"ELECRAFT",
       "Elecraft CAT",
       "38400",
       "RIG",
       "",
       {"Match the radio RS232/USB baud rate with the wizard setting.",
        "Use DATA A or USB mode and select the radio USB codec for audio when available."}},
      {"FLEX",
       "FlexRadio network",
       "auto",
       "RIG",
       "",
       {"Create and enable a SmartSDR CAT TCP port for this station.",
        "Enter the CAT host and TCP port as host:port and route receive audio through DAX.",
        "Confirm the selected DAX RX channel is enabled before testing audio."}},
      {"XIEGU",
       "Xiegu CAT",
       "19200",
       "RIG",
       "",
       {"Match the radio CAT baud rate with this wizard.",
        "Select USB mode for FT8 and choose the radio USB codec or external interface for audio."}},
      {"",
       "Generic Hamlib radio",
       "auto",
       "RIG",
       "",
       {"Find CAT, computer-control, or serial settings in the radio manual.",
        "Match the radio baud rate to the wizard and select USB/DATA-U for FT8.",
        "If the radio has no built-in USB codec, select the external sound interface used for receive and "
        "transmit audio."}},
  };
  return families;
}

const std::vector<std::string>& common_setup_steps() {
  static const std::vector<std::string> steps = {
      "Use a data-capable USB cable, not a charge-only cable.",
      "Keep VOX and speech compression off for digital operation.",
      "Select CAT PTT unless the radio specifically requires another method.",
      "Complete CAT and receive-audio checks before enabling any transmission.",
  };
  return steps;
}

Json radio_guidance(std::string_view manufacturer, std::string_view model) {
  const std::string joined = to_upper(std::string(manufacturer) + " " + std::string(model));
  const auto& families = radio_families();
  const RadioFamily* chosen = &families.back();
  for (const auto& row : families) {
    if (!row.match.empty() && joined.find(row.match) != std::string::npos) {
      chosen = &row;
      break;
    }
  }
  Json steps = Json::array();
  for (const auto& step : chosen->steps) steps.push_back(step);
  for (const auto& step : common_setup_steps()) steps.push_back(step);
  Json out = Json::object();
  out["family"] = chosen->family;
  out["default_baud"] = chosen->default_baud;
  out["default_ptt"] = chosen->default_ptt;
  out["civ_address"] = chosen->civ_address;
  out["steps"] = std::move(steps);
  return out;
}

}  // namespace quillmere
