#include "radio/radio_routes.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>

#include "decoder/decoder_service.hpp"
#include "failure_trace.hpp"
#include "logbook/database.hpp"
#include "radio/discovery.hpp"
#include "radio/radio_tables.hpp"
#include "radio/radio_owner.hpp"
#include "service/api_schemas.hpp"

namespace quillmere {
namespace {

// Records the event of a change the radio has already made. The change stands whatever
// happens here, and the operator must see what the radio now does: a failed write (a busy
// or broken database) is reported on standard error, not to the client.
void record_done_change(const RadioRoutesWiring& c, const std::string& severity, const std::string& type,
                        const Json& detail) {
  try {
    c.database.add_event(severity, type, detail);
  } catch (const std::exception& e) {
    trace_failure("lost event " + type + ": " + e.what());
  }
}

Json configured_radio(const Settings& s) {
  Json j = Json::object();
  j["model_id"] = s.rig_model_id;
  j["model"] = s.rig_name;
  j["connection_type"] = s.rig_connection;
  j["rig_port"] = s.rig_port;
  j["baud"] = s.rig_baud;
  j["ptt"] = s.rig_ptt;
  j["civ_address"] = s.rig_civ_address;
  j["audio_device"] = s.audio_device;
  return j;
}

// The decoder's status record as its snapshot reports it (also when it never started).
Json decoder_status(const RadioRoutesWiring& c) {
  Json status = c.decoder.snapshot(1)["status"];
  if (status.is_object()) status.erase("enabled");
  return status;
}

http::Response detect(const RadioRoutesWiring& c) {
  Json serial = Json::array();
  for (const auto& candidate : discover_serial_radios(c.system.dev_root)) serial.push_back(to_json(candidate));
  Json audio = Json::array();
  for (const auto& candidate : discover_audio_devices(c.system.asound_cards)) audio.push_back(to_json(candidate));

  const auto [frequency, mode] = c.radio.run([](const RigctldClient& rig) {
    return std::pair{rig.frequency(), rig.mode()};
  });
  const bool connected = frequency.has_value();

  Json answer = Json::object();
  answer["serial_candidates"] = std::move(serial);
  answer["audio_candidates"] = std::move(audio);
  answer["rigctld_frequency_hz"] = frequency ? Json(*frequency) : Json(nullptr);
  answer["rigctld_mode"] = mode ? Json(*mode) : Json(nullptr);
  answer["configured"] = configured_radio(c.settings);
  answer["connected"] = connected;
  answer["radio_name"] = c.settings.rig_name;
  answer["transport"] = c.settings.rig_connection == "network" ? "NETWORK" : "USB";
  mark_transmit_locked(answer);
  answer["decoder"] = decoder_status(c);
  answer["next_step"] = connected ? "CAT and receive audio are ready" : "Open Settings → Radio → Get my radio connected";
  return http::Response::json(answer);
}

// A radio that answers any read is connected; the readings it did not give are named.
http::Response meters(const RadioRoutesWiring& c) {
  const MeterReading reading = c.radio.run([](const RigctldClient& rig) { return rig.meters(); });
  const bool keyed = reading.ptt.value_or(false);
  const std::vector<std::string> present = meters_present(reading.telemetry);
  const bool connected = !present.empty() || reading.ptt.has_value();
  Json missing = Json::array();
  for (const char* name : METER_READINGS) {
    if (std::find(present.begin(), present.end(), name) == present.end()) missing.push_back(name);
  }
  if (!reading.ptt) missing.push_back("ptt");

  Json answer = Json::object();
  answer["connected"] = connected;
  answer["ptt"] = keyed;
  answer["state"] = keyed ? "tx" : (connected ? "rx_idle" : "disconnected");
  answer["telemetry"] = to_json(reading.telemetry);
  mark_transmit_locked(answer);
  answer["missing_readings"] = std::move(missing);
  return http::Response::json(answer);
}

// The radio must read back the mode asked for: no read-back, or another mode, is refused.
http::Response change_mode(const RadioRoutesWiring& c, const http::Request& request) {
  const ModeChoice* choice = find_mode_choice(request.args.at("mode").get<std::string>());
  if (!choice) throw http::HttpError(400, "Unsupported radio mode");
  const std::string hamlib_mode(choice->hamlib_mode);

  const std::optional<std::string> confirmed = c.radio.run([&hamlib_mode, choice](const RigctldClient& rig) {
    return rig.set_mode(hamlib_mode, choice->passband_hz);
  });
  if (!confirmed) throw http::HttpError(503, c.settings.rig_name + " did not confirm the mode change");
  if (*confirmed != hamlib_mode) throw http::HttpError(503, "The radio did not enter " + std::string(choice->label));

  Json detail = Json::object();
  detail["requested_mode"] = choice->label;
  detail["confirmed_mode"] = *confirmed;
  mark_transmit_locked(detail);
  record_done_change(c, "info", "radio_mode_changed", detail);

  Json answer = Json::object();
  answer["radio"] = c.settings.rig_name;
  answer["selected_mode"] = choice->label;
  answer["confirmed_mode"] = *confirmed;
  mark_transmit_locked(answer);
  return http::Response::json(answer);
}

// Mode first, then frequency, each confirmed by the radio's read-back; a radio that took
// another mode with the new band is set again (RigctldClient::tune).
http::Response change_band(const RadioRoutesWiring& c, const http::Request& request) {
  const BandFrequency* band = find_band(request.args.at("band").get<std::string>());
  if (!band) throw http::HttpError(400, "Unsupported FT8 band");
  const bool use_data = request.args.at("use_data").get<bool>();
  const ModeChoice* sideband = mode_choice_by_label(use_data ? "USB-D" : "USB");
  if (!sideband) throw std::logic_error("the mode table lacks the FT8 sideband rows");
  const std::string hamlib_mode(sideband->hamlib_mode);

  // What was set stays set when a later step is not confirmed: nothing is rolled back.
  const Tuning tuned = c.radio.run([&hamlib_mode, sideband, band](const RigctldClient& rig) {
    return rig.tune(band->frequency_hz, hamlib_mode, sideband->passband_hz);
  });
  if (tuned.mode != hamlib_mode) throw http::HttpError(503, "The radio did not enter " + std::string(sideband->label));
  if (!tuned.frequency_hz) throw http::HttpError(503, "The radio did not confirm the frequency change");
  if (*tuned.frequency_hz != band->frequency_hz) {
    throw http::HttpError(503, "The radio did not tune to " + std::string(band->band));
  }

  Json detail = Json::object();
  detail["band"] = band->band;
  detail["mode"] = "FT8";
  detail["frequency_hz"] = *tuned.frequency_hz;
  mark_transmit_locked(detail);
  record_done_change(c, "info", "receive_frequency_changed", detail);

  Json answer = Json::object();
  answer["radio"] = c.settings.rig_name;
  answer["band"] = band->band;
  answer["mode"] = "FT8";
  answer["use_data"] = use_data;
  answer["radio_mode"] = *tuned.mode;
  answer["requested_frequency_hz"] = band->frequency_hz;
  answer["confirmed_frequency_hz"] = *tuned.frequency_hz;
  mark_transmit_locked(answer);
  return http::Response::json(answer);
}

// The de-key is sent at once, whatever the transmit permission and whatever waits for the
// radio, and recorded whatever its result.
http::Response stop_tx(const RadioRoutesWiring& c) {
  const bool stopped = c.radio.stop_tx();
  Json detail = Json::object();
  detail["source"] = "api";
  record_done_change(c, "warning", "stop_all_tx", detail);

  Json answer = Json::object();
  answer["stopped"] = stopped;
  answer["automation_enabled"] = false;
  answer["transmit_locked"] = !c.settings.live_radio;
  return http::Response::json(answer);
}

}  // namespace

void register_radio_routes(http::Router& router, const RadioRoutesWiring& wiring) {
  const RadioRoutesWiring c = wiring;
  const auto radio_lane = c.radio.lane();
  add_api_schemas(router);
  router.add({.method = "GET",
              .path = "/api/v1/radio/detect",
              .summary = "Detected serial ports and sound devices, the radio's frequency and mode, the decoder status",
              .answers = {ok_answer("RadioDetection", "What was found; an unreachable radio reads as null")},
              .handler = [c](const http::Request&) { return detect(c); },
              .lane = radio_lane});
  router.add({.method = "GET",
              .path = "/api/v1/radio/meters",
              .summary = "One meter reading and the PTT state",
              .answers = {ok_answer("RadioMeters", "The reading; an unreachable radio reads as disconnected")},
              .handler = [c](const http::Request&) { return meters(c); },
              .lane = radio_lane});
  router.add({.method = "POST",
              .path = "/api/v1/radio/mode",
              .summary = "Change the radio's mode to a label of the mode table, confirmed by read-back",
              .params = {{.name = "mode",
                          .type = http::ParamType::String,
                          .description = "A mode label (letter case and white space around it are ignored)",
                          .choices = radio_mode_labels(),
                          .example = "USB-D"}},
              .answers = {ok_answer("ModeChange", "The radio confirmed the mode"),
                          http::refusal(400, "Not a label of the mode table", "Unsupported radio mode"),
                          http::refusal(503, "The radio did not confirm the change (refused it, or is unreachable)",
                                        c.settings.rig_name + " did not confirm the mode change"),
                          http::refusal(503, "The radio reads back another mode than the label's", "The radio did not enter DV")},
              .handler = [c](const http::Request& request) { return change_mode(c, request); },
              .lane = radio_lane});
  router.add({.method = "POST",
              .path = "/api/v1/radio/frequency",
              .summary = "Change to a band's FT8 dial frequency in upper sideband, confirmed by read-back",
              .params = {{.name = "band",
                          .type = http::ParamType::String,
                          .description = "An FT8 band (letter case and white space around it are ignored)",
                          .choices = ft8_band_names(),
                          .example = "20m"},
                         {.name = "use_data",
                          .type = http::ParamType::Boolean,
                          .default_value = Json(true),
                          .description = "Use the data variant of upper sideband (PKTUSB)"}},
              .answers = {ok_answer("BandChange", "The radio confirmed the mode and the frequency"),
                          http::refusal(400, "Not a band of the FT8 table", "Unsupported FT8 band"),
                          http::refusal(503,
                                        "The radio did not confirm the sideband, or reads back another mode (before the "
                                        "frequency change the frequency is left as it was)",
                                        "The radio did not enter USB-D"),
                          http::refusal(503, "The radio did not confirm the frequency (the sideband stays set)",
                                        "The radio did not confirm the frequency change"),
                          http::refusal(503, "The radio reads back another frequency than the band's FT8 dial frequency",
                                        "The radio did not tune to 2m")},
              .handler = [c](const http::Request& request) { return change_band(c, request); },
              .lane = radio_lane});
  router.add({.method = "POST",
              .path = "/api/v1/tx/stop",
              .admin = true,
              .summary = "Emergency de-key: release PTT",
              .answers = {ok_answer("DeKey", "The release was sent (an unreachable radio: stopped false)")},
              .handler = [c](const http::Request&) { return stop_tx(c); },
              .lane = c.dekey_lane});
}

}  // namespace quillmere
