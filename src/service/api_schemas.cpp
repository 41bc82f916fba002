#include "service/api_schemas.hpp"

#include <functional>
#include <limits>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

#include "logbook/sqlite.hpp"
#include "logbook/station_profile.hpp"
#include "logbook/watchlist.hpp"
#include "radio/radio_owner.hpp"
#include "radio/radio_tables.hpp"
#include "platform_support.hpp"
#include "radio_setup/catalog.hpp"
#include "text.hpp"
#include "version.hpp"

namespace quillmere {

std::vector<std::string> ft8_band_names() {
  std::vector<std::string> out;
  for (const auto& band : FT8_DIAL_FREQUENCIES) out.emplace_back(band.band);
  return out;
}

std::vector<std::string> radio_mode_labels() {
  std::vector<std::string> out;
  for (const auto& mode : RADIO_MODE_CHOICES) out.emplace_back(mode.label);
  return out;
}

namespace {

using http::schema_ref;
using Member = std::pair<std::string, Json>;

// An answer's object: every member required, in order, and nothing else.
Json record(const std::vector<Member>& members, const std::string& description = "") {
  Json schema = Json::object();
  schema["type"] = "object";
  if (!description.empty()) schema["description"] = description;
  Json required = Json::array();
  Json properties = Json::object();
  for (const auto& [name, member] : members) {
    required.push_back(name);
    properties[name] = member;
  }
  schema["required"] = required;
  schema["properties"] = properties;
  schema["additionalProperties"] = false;
  return schema;
}

// A request's object: the members listed in `required` must be there; members it does not
// define are ignored by the service, so they are allowed.
Json request_record(const std::vector<Member>& members, const std::vector<std::string>& required,
                    const std::string& description) {
  Json schema = record(members, description);
  schema["required"] = required;
  schema["additionalProperties"] = true;
  return schema;
}

Json typed(const char* type, const std::string& description = "") {
  Json schema = {{"type", type}};
  if (!description.empty()) schema["description"] = description;
  return schema;
}
Json text(const std::string& description = "") { return typed("string", description); }
Json integer(const std::string& description = "") { return typed("integer", description); }
Json real(const std::string& description = "") { return typed("number", description); }
Json boolean(const std::string& description = "") { return typed("boolean", description); }
Json count(const std::string& description = "") {
  Json schema = integer(description);
  schema["minimum"] = 0;
  return schema;
}
Json list_of(Json items, const std::string& description = "") {
  Json schema = typed("array", description);
  schema["items"] = std::move(items);
  return schema;
}
Json one_of_texts(const std::vector<std::string>& values, const std::string& description = "") {
  Json schema = text(description);
  schema["enum"] = values;
  return schema;
}
Json constant(Json value, const std::string& description = "") {
  Json schema = typed(value.is_boolean() ? "boolean" : value.is_string() ? "string" : "number", description);
  schema["const"] = std::move(value);
  return schema;
}
Json utc_time(const std::string& description = "") {
  Json schema = text(description);
  schema["format"] = "date-time";
  return schema;
}
// The same schema, or null.
Json nullable(Json schema) {
  if (schema.contains("type") && schema["type"].is_string() && !schema.contains("const") && !schema.contains("enum")) {
    schema["type"] = Json::array({schema["type"], "null"});
    return schema;
  }
  return {{"anyOf", Json::array({std::move(schema), {{"type", "null"}}})}};
}
Json locked() { return constant(true, "Transmission stays locked"); }


// White space as the request validation trims it (the Unicode set), for patterns.
constexpr const char* WS =
    "[\\t-\\r \\x1c-\\x1f\\x85\\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]";

// `body`, with any white space around it.
std::string trimmed(const std::string& body) { return std::string("^") + WS + "*(?:" + body + ")" + WS + "*$"; }

// A word in any letter case: "[Rr][Ii][Gg]". `folds` adds further letters that upper-case to
// one of the word's (the dotless i, the long s).
std::string any_case(const std::string& word, bool folds) {
  std::string out;
  for (char c : word) {
    if (c >= 'A' && c <= 'Z') {
      out += '[';
      out += c;
      out += static_cast<char>(c - 'A' + 'a');
      if (folds && c == 'I') out += "\\u0131";
      if (folds && c == 'S') out += "\\u017f";
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

std::string alternatives(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : "|") + w;
  return out;
}

Json pattern_text(const std::string& pattern, const std::string& description) {
  Json schema = text(description);
  schema["pattern"] = pattern;
  return schema;
}

// ---- shared records ---------------------------------------------------------------------

Json telemetry() {
  auto reading = [](const char* what) { return nullable(real(what)); };
  return record({{"timestamp", utc_time("When the reading was made")},
                 {"swr", reading("Standing-wave ratio")},
                 {"alc_percent", reading("ALC, percent")},
                 {"forward_power_w", reading("Forward power, watts")},
                 {"reflected_power_w", reading("Reflected power, watts (derived from SWR and forward power)")},
                 {"temperature_c", reading("Temperature, degrees Celsius")},
                 {"voltage_v", reading("Supply voltage, volts")},
                 {"current_a", reading("Supply current, amperes")},
                 {"audio_drive_percent", reading("Audio drive, percent")}},
                "One meter reading; a value the radio did not give is null");
}

Json station_status() {
  return record({{"radio_state", one_of_texts({"simulated", "disconnected", "receive_only", "ready", "transmitting",
                                               "fault"},
                                              "The service itself reports receive_only or disconnected")},
                 {"radio_model", text("The configured radio's name")},
                 {"profile_id", text()},
                 {"dial_frequency_hz", integer("14074000 when the radio gave no frequency or 0")},
                 {"mode", text()},
                 {"monitoring", boolean()},
                 {"tx_enabled", boolean()},
                 {"automation_enabled", boolean()},
                 {"swr_watch", boolean()},
                 {"swr_bypass", boolean()},
                 {"telemetry", schema_ref("Telemetry")},
                 {"country_file", nullable(record({{"path", text()},
                                                   {"entities", count("DXCC entities the file names")},
                                                   {"updated", text("The day of the file's data, YYYY-MM-DD")},
                                                   {"updated_from", one_of_texts({"version", "file_time"})}},
                                                  "The country file read at start"))},
                 {"country_file_error", nullable(text("Why no country file is in use"))},
                 {"readings_read",
                  list_of(one_of_texts({"dial_frequency_hz", "swr", "alc_percent", "forward_power_w", "voltage_v",
                                        "current_a"}),
                          "The readings that came from the radio; dial_frequency_hz holds a stand-in when not listed")},
                 {"radio_slow",
                  boolean("The radio has not answered the next read for over a second: these are its last readings")},
                 {"data_dir_free_mb", nullable(count("Free space of the data directory's disk, MiB (null: unknown)"))}},
                "The station status, also each message of the live feed");
}

Json serial_candidate() {
  return record({{"path", text()},
                 {"likely_model", text()},
                 {"manufacturer_hint", nullable(text())},
                 {"model_hint", nullable(text())},
                 {"interface_hint", nullable(text())},
                 {"stable_path", boolean("A /dev/serial/by-id link, which keeps its name")}},
                "A serial port that may be a radio's CAT port");
}

Json audio_candidate() {
  return record({{"card_index", integer()},
                 {"device_id", text()},
                 {"label", text()},
                 {"likely_radio_audio", boolean()},
                 {"capture_device", text("The capture device selector, as FT8_AUDIO_DEVICE takes it")},
                 {"playback_device", text()}},
                "A sound card that may be a radio's USB codec");
}

std::vector<Member> decoder_status_members() {
  return {{"running", boolean()},
          {"state", one_of_texts({"stopped", "synchronizing", "collecting", "decoding", "error", "audio_disconnected",
                                  "disabled"})},
          {"capture_connected", boolean()},
          {"last_cycle_utc", nullable(utc_time("Start of the cycle decoded last"))},
          {"last_decode_utc", nullable(utc_time())},
          {"last_message_count", count()},
          {"total_messages", count()},
          {"cycles_completed", count()},
          {"cycles_skipped", count()},
          {"cycles_dropped", count()},
          {"last_error", nullable(text())},
          {"station_call", text()},
          {"station_grid", text()},
          {"transmit_locked", locked()}};
}

Json decoder_health() {
  auto members = decoder_status_members();
  members.emplace_back("enabled", boolean("Decoding is switched on in the configuration"));
  return record(members, "The decoder's health");
}

std::vector<Member> decode_record_members() {
  return {{"cycle_utc", utc_time("Start of the 15-second cycle")},
          {"utc", pattern_text("^[0-9]{6}$", "The decoder's time field, HHMMSS")},
          {"db", integer("Signal-to-noise ratio, dB")},
          {"dt", real("Time offset, seconds")},
          {"audio_hz", integer("Audio offset, Hz")},
          {"message", text()},
          {"marker", text("The decoder's marker (\"~\"), or empty")},
          {"dial_frequency_hz", nullable(integer())},
          {"station_call", nullable(text())},
          {"grid", nullable(text())},
          {"is_cq", boolean()},
          {"status", one_of_texts({"CQ", "Decoded"})},
          {"transmit_locked", locked()},
          {"sequence", integer()},
          {"decoded_at", real("Wall-clock seconds since the Unix epoch")},
          {"decoded_at_utc", utc_time()}};
}

// The DXCC entity of a decoded station, from the country file; null without the file or an entity.
std::vector<Member> entity_members() {
  return {{"dxcc", nullable(integer("ADIF entity number of the station's DXCC entity"))},
          {"entity", nullable(text("The entity's name in the country file"))},
          {"continent", nullable(one_of_texts({"AF", "AN", "AS", "EU", "NA", "OC", "SA"}))}};
}

Json decode_record() {
  auto members = decode_record_members();
  members.emplace_back("watched", boolean("The station or its locator is on the watch list"));
  for (auto& member : entity_members()) members.push_back(std::move(member));
  return record(members, "One decoded message");
}

// When a station was last heard on its other bands, from the band history.
Json other_bands() {
  Json list = list_of(record({{"band", text()}, {"last_heard_utc", utc_time()}}),
                      "The other bands the band history heard the call on, newest first");
  list["maxItems"] = 5;
  return list;
}

Json roster_entry() {
  return record({{"call", text()},
                 {"grid", nullable(text())},
                 {"db", integer()},
                 {"audio_hz", integer()},
                 {"distance_miles", nullable(integer("From the station's own locator"))},
                 {"status", one_of_texts({"CQ", "Decoded"})},
                 {"seen", text("Age in words: \"Now\", \"15 sec\", \"2 min\"")},
                 {"seen_seconds", real()},
                 {"message", text()},
                 {"worked", boolean("The call is in the logbook")},
                 {"band", nullable(text("The band of the dial frequency it was heard on"))},
                 {"worked_on_band", boolean()},
                 {"new_grid", boolean("A locator square not yet in the logbook")},
                 {"watched", boolean()},
                 entity_members()[0],
                 entity_members()[1],
                 entity_members()[2],
                 {"cq_zone", nullable(integer("CQ zone, 1-40"))},
                 {"itu_zone", nullable(integer("ITU zone, 1-90"))},
                 {"new_dxcc", boolean("The logbook has no QSO with this entity (false without an entity)")},
                 {"new_dxcc_on_band",
                  boolean("The logbook has no QSO with this entity on this band (false without an entity or a band)")},
                 {"last_heard_other_bands", other_bands()}},
                "A station heard recently, from its newest decode");
}

Json decodes() {
  Json off = record({{"enabled", constant(false)},
                     {"running", constant(false)},
                     {"state", constant("disabled")},
                     {"transmit_locked", locked()}},
                    "Decoding is switched off in the configuration");
  return record({{"status", {{"anyOf", Json::array({schema_ref("DecoderHealth"), off})}}},
                 {"decodes", list_of(schema_ref("DecodeRecord"), "Newest first")},
                 {"latest_cycle", list_of(schema_ref("DecodeRecord"), "The decodes of the last cycle")},
                 {"roster", list_of(schema_ref("RosterEntry"), "Most recently heard first, at most 50")},
                 {"transmit_locked", locked()},
                 {"worked_count", count("Callsigns in the logbook")}});
}

Json spot() {
  return record({{"decoded_at_utc", utc_time("When the cycle's decodes were stored")},
                 {"cycle_utc", utc_time("Start of the 15-second cycle")},
                 {"band", nullable(text("The band of the dial frequency"))},
                 {"dial_frequency_hz", nullable(integer())},
                 {"audio_hz", integer("Audio offset, Hz")},
                 {"db", integer("Signal-to-noise ratio, dB")},
                 {"dt", real("Time offset, seconds")},
                 {"message", text()},
                 {"call", nullable(text("The station of the message"))},
                 {"grid", nullable(text())},
                 {"distance_miles", nullable(integer("From the station's own locator"))},
                 {"is_cq", boolean()},
                 {"dxcc", nullable(integer("ADIF number of the call's DXCC entity"))},
                 {"entity", nullable(text())},
                 {"continent", nullable(text())}},
                "One stored decode");
}

Json spot_page() {
  return record({{"total", count("Spots that match the filters")},
                 {"limit", integer()},
                 {"offset", integer()},
                 {"spots", list_of(schema_ref("Spot"), "Newest cycle first")},
                 {"transmit_locked", locked()}});
}

Json band_activity() {
  Json hour = record({{"hour_utc", utc_time("Start of the UTC hour")},
                      {"decodes", count()},
                      {"stations", count("Distinct calls")},
                      {"locators", count("Distinct locators")},
                      {"best_db", nullable(integer("Best signal-to-noise ratio, dB"))},
                      {"farthest_miles", nullable(integer("Farthest distance of a locator heard"))}});
  Json band = record({{"band", text()},
                      {"open_now", count("Distinct calls of the last 15 minutes")},
                      {"hours", list_of(hour, "Every hour of the window, oldest first")}});
  return record({{"hours", integer("Hours covered, the current one last")},
                 {"band", nullable(text("The band asked for"))},
                 {"from_utc", utc_time("Start of the first hour")},
                 {"bands", list_of(band, "The bands heard in the window, in the band plan's order")},
                 {"transmit_locked", locked()}});
}

Json clock_health() {
  return record({{"state", one_of_texts({"ok", "check_clock", "unknown"})},
                 {"median_dt_seconds", nullable(real())},
                 {"decodes_used", count()},
                 {"cycles_used", count()},
                 {"transmit_locked", locked()}},
                "The station clock judged from the time offsets of the newest decodes");
}

Json spectrum() {
  Json bin = integer();
  bin["minimum"] = 0;
  bin["maximum"] = 255;
  Json bins = list_of(bin, "256 levels from low_hz to high_hz; empty before the first frame");
  bins["maxItems"] = 256;
  return record({{"connected", boolean()},
                 {"sequence", count()},
                 {"sample_rate", integer()},
                 {"low_hz", integer()},
                 {"high_hz", integer()},
                 {"bins", bins},
                 {"peak_dbfs", nullable(real())},
                 {"rms_dbfs", nullable(real())},
                 {"updated_at", nullable(real("Wall-clock seconds of the last frame or failure"))},
                 {"error", nullable(text())},
                 {"transmit_locked", locked()}},
                "The latest receive-audio spectrum and levels");
}

Json clear_frequency() {
  Json recommendation = record({{"audio_hz", integer()}, {"score", real()}, {"occupied_width_hz", integer()}});
  return record({{"connected", boolean()},
                 {"sequence", count()},
                 {"recommendation", nullable(recommendation)},
                 {"transmit_locked", locked()}},
                "The quietest audio offset of the latest spectrum; null before the first spectrum");
}

Json radio_detection() {
  Json configured = record({{"model_id", integer()},
                            {"model", text()},
                            {"connection_type", text()},
                            {"rig_port", text()},
                            {"baud", text()},
                            {"ptt", text()},
                            {"civ_address", text()},
                            {"audio_device", text()}},
                           "The configured radio");
  return record({{"serial_candidates", list_of(schema_ref("SerialCandidate"))},
                 {"audio_candidates", list_of(schema_ref("AudioCandidate"))},
                 {"rigctld_frequency_hz", nullable(integer())},
                 {"rigctld_mode", nullable(text("The daemon's text"))},
                 {"configured", configured},
                 {"connected", boolean("A frequency was read")},
                 {"radio_name", text()},
                 {"transport", one_of_texts({"NETWORK", "USB"})},
                 {"transmit_locked", locked()},
                 {"decoder", schema_ref("DecoderStatus")},
                 {"next_step", text()}});
}

Json radio_meters() {
  return record({{"connected", boolean("At least one meter or the PTT answered")},
                 {"ptt", boolean("False also when the PTT was not read (see missing_readings)")},
                 {"state", one_of_texts({"tx", "rx_idle", "disconnected"})},
                 {"telemetry", schema_ref("Telemetry")},
                 {"transmit_locked", locked()},
                 {"missing_readings",
                  list_of(one_of_texts({"swr", "alc_percent", "forward_power_w", "voltage_v", "current_a", "ptt"}),
                          "The readings the radio did not give")}});
}

Json mode_change() {
  return record({{"radio", text()},
                 {"selected_mode", one_of_texts(radio_mode_labels())},
                 {"confirmed_mode", text("The mode the radio reported after the change")},
                 {"transmit_locked", locked()}});
}

Json band_change() {
  return record({{"radio", text()},
                 {"band", one_of_texts(ft8_band_names())},
                 {"mode", constant("FT8")},
                 {"use_data", boolean()},
                 {"radio_mode", text("The mode the radio reported after the change")},
                 {"requested_frequency_hz", integer()},
                 {"confirmed_frequency_hz", integer("The frequency the radio reported after the change")},
                 {"transmit_locked", locked()}});
}

Json de_key() {
  return record({{"stopped", boolean("The radio reads released (or, when it cannot report PTT, accepted the release)")},
                 {"automation_enabled", constant(false)},
                 {"transmit_locked", boolean("False only with FT8_LIVE_RADIO=1")}});
}

std::vector<Member> rig_model_members() {
  return {{"model_id", integer("Hamlib's rig model number")},
          {"manufacturer", text()},
          {"model", text()},
          {"backend_version", text()},
          {"status", text()},
          {"display_name", text()}};
}

Json rig_suggestion() {
  auto members = rig_model_members();
  members.emplace_back("serial_path", text("The serial port that led to it"));
  members.emplace_back("confidence", one_of_texts({"high", "possible"}));
  return record(members, "A model that may be the radio on a detected port");
}

Json catalog() {
  auto texts = [](auto values) {
    std::vector<std::string> out;
    for (auto v : values) out.emplace_back(v);
    return out;
  };
  return record({{"hamlib_version", nullable(text())},
                 {"model_count", count()},
                 {"models", list_of(schema_ref("HamlibRigModel"))},
                 {"suggestions", list_of(schema_ref("RigSuggestion"))},
                 {"serial_candidates", list_of(schema_ref("SerialCandidate"))},
                 {"audio_candidates", list_of(schema_ref("AudioCandidate"))},
                 {"baud_rates", list_of(one_of_texts(texts(ALLOWED_BAUD_RATES)))},
                 {"ptt_types", list_of(one_of_texts(texts(ALLOWED_PTT_TYPES)))},
                 {"transmit_locked", locked()},
                 {"note", text()}});
}

std::vector<Member> guidance_members() {
  return {{"family", text()},
          {"default_baud", text()},
          {"default_ptt", text()},
          {"civ_address", text("Hexadecimal (\"0xA4\"), or empty when none is proposed")},
          {"steps", list_of(text())}};
}

Json guidance_answer() {
  auto members = guidance_members();
  members.emplace_back("transmit_locked", locked());
  return record(members, "What to set on the radio itself");
}

Json setup_probe() {
  Json checks = record({{"model_available", boolean()},
                        {"connection_present", boolean()},
                        {"audio_device_detected", boolean()},
                        {"current_cat_connected", boolean()}});
  return record({{"checks", checks},
                 {"connection_detail",
                  one_of_texts({"Serial device is present", "Serial device is not currently present",
                                "Network endpoint accepted a connection", "Network endpoint did not answer"})},
                 {"current_frequency_hz", nullable(integer())},
                 {"current_mode", nullable(text())},
                 {"ready_to_apply", boolean()},
                 {"transmit_locked", locked()},
                 {"ptt_test_performed", constant(false)},
                 {"guidance", schema_ref("Guidance")}});
}

Json setup_queued() {
  return record({{"queued", constant(true)},
                 {"state", constant("applying")},
                 {"transmit_locked", locked()},
                 {"message", text()}});
}

Json setup_status() {
  Json schema = record({{"state", text("\"idle\", \"applying\", or what the applier reports")},
                        {"transmit_locked", locked()},
                        {"current", {{"description", "The configuration in force as the applier wrote it; null: none"}}},
                        {"cat_frequency_hz", nullable(integer())},
                        {"cat_mode", nullable(text())},
                        {"radio_name", text()}},
                       "The applier's progress: its status file's members come after `current`");
  schema["properties"]["message"] = text();
  schema["properties"]["requested_at_utc"] = utc_time();
  schema["additionalProperties"] = true;  // whatever else the applier reports
  return schema;
}

Json safety_decision() {
  return record({{"action", one_of_texts({"clear", "warn", "reduce_power", "stop"})},
                 {"reason", text()},
                 {"requested_power_w", real()},
                 {"allowed_power_w", real()},
                 {"next_audio_drive_percent", nullable(real())}});
}

Json preflight() {
  return record({{"live_radio", boolean()},
                 {"profile_id", text()},
                 {"band", text()},
                 {"telemetry", schema_ref("Telemetry")},
                 {"decision", schema_ref("SafetyDecision")}});
}

Json readiness_report() {
  std::vector<Member> checks;
  for (const char* name : {"transmit_lock", "station_identity", "cat_frequency", "usb_data_mode", "ptt_idle",
                           "utc_time_sync", "usb_playback_device", "swr_meter_available", "alc_meter_available",
                           "power_meter_available", "offline_waveform", "interlock_simulation"}) {
    checks.emplace_back(name, boolean());
  }
  std::vector<Member> interlocks;
  for (const char* name : {"normal", "swr_warning", "power_reduction", "swr_stop", "missing_swr_stop", "alc_lower_only",
                           "watchdog_timeout", "emergency_stop", "locked_ptt_request"}) {
    interlocks.emplace_back(name, text());
  }
  return record({{"phase", constant("receive_only_transmit_preparation")},
                 {"non_rf_preparation_complete", boolean()},
                 {"ready_for_supervised_rf_test", constant(false)},
                 {"transmit_locked", boolean("False only with FT8_LIVE_RADIO=1")},
                 {"ptt_commands_allowed", constant(false)},
                 {"frequency_hz", nullable(integer())},
                 {"radio_mode", nullable(text())},
                 {"checks", record(checks)},
                 {"limits", record({{"maximum_power_w", real()},
                                    {"maximum_keyed_seconds", real()},
                                    {"swr_warn", real()},
                                    {"swr_reduce", real()},
                                    {"swr_stop", real()},
                                    {"swr_hard_stop", real()},
                                    {"maximum_alc_percent", real()},
                                    {"audio_offset_hz", integer()}})},
                 {"message_sequence", list_of(text(), "The six messages of a first QSO; empty without a valid "
                                                      "station identity")},
                 {"interlock_simulation", record(interlocks)},
                 {"telemetry", schema_ref("Telemetry")},
                 {"errors", list_of(text())},
                 {"warnings", list_of(text())},
                 {"remaining_operator_checks", list_of(text())}},
                "First-transmit readiness, read only");
}

Json worked_calls() {
  return record({{"calls", list_of(text(), "Trimmed and upper-cased, in code-point order")}, {"count", count()}});
}

Json log_awards() {
  Json by_band = {{"type", "object"},
                  {"description", "Entities worked on each band, by the band table's name (\"20m\"), in band order"},
                  {"additionalProperties", count()}};
  Json entity = record({{"dxcc", integer("ADIF entity number")},
                        {"entity", text("The entity's name in the country file")},
                        {"bands", list_of(text(), "The bands it was worked on, in band order")}});
  Json dxcc = record({{"worked", count("DXCC entities worked")},
                      {"by_band", by_band},
                      {"entities", list_of(entity, "Sorted by name")}});
  Json continent = record({{"continent", one_of_texts({"AF", "AS", "EU", "NA", "OC", "SA"})}, {"worked", boolean()}});
  Json zone = record({{"zone", integer("CQ zone")}, {"worked", boolean()}});
  return record({{"dxcc", dxcc},
                 {"continents", list_of(continent, "AF, AS, EU, NA, OC and SA, in that order")},
                 {"cq_zones", list_of(zone, "Zones 1 to 40, in order")},
                 {"transmit_locked", locked()}},
                "Award progress of the logbook table: DXCC entities, continents and CQ zones worked");
}

Json log_awards_example() {
  Json continents = Json::array();
  for (const char* c : {"AF", "AS", "EU", "NA", "OC", "SA"}) {
    continents.push_back({{"continent", c}, {"worked", std::string(c) == "EU" || std::string(c) == "NA"}});
  }
  Json zones = Json::array();
  for (int z = 1; z <= 40; ++z) zones.push_back({{"zone", z}, {"worked", z == 5 || z == 14}});
  return {{"dxcc",
           {{"worked", 2},
            {"by_band", {{"40m", 1}, {"20m", 2}}},
            {"entities",
             Json::array({{{"dxcc", 230}, {"entity", "Fed. Rep. of Germany"}, {"bands", Json::array({"40m", "20m"})}},
                          {{"dxcc", 291}, {"entity", "United States"}, {"bands", Json::array({"20m"})}}})}}},
          {"continents", continents},
          {"cq_zones", zones},
          {"transmit_locked", true}};
}

Json qso_page() {
  Json qso = record({{"id", integer()},
                     {"call", text()},
                     {"qso_date", text("YYYYMMDD as the ADIF record gave it")},
                     {"time_on", text("HHMM or HHMMSS as the ADIF record gave it")},
                     {"band", text()},
                     {"mode", text()},
                     {"gridsquare", text()},
                     {"source", text()},
                     {"created_at", text("When it was stored: YYYY-MM-DD HH:MM:SS, UTC")}});
  return record({{"total", count("QSOs that match the filters")},
                 {"limit", integer()},
                 {"offset", integer()},
                 {"qsos", list_of(qso, "Newest first")},
                 {"transmit_locked", locked()}});
}

Json import_summary() {
  return record({{"records_received", count()},
                 {"imported", count()},
                 {"duplicates", count("Records already in the logbook")},
                 {"invalid", count("Records not stored: without a callsign, or of more than 1 MiB of text")},
                 {"worked_calls", count("Callsigns in the logbook after the import")}});
}

Json watch_list() {
  return record({{"entries", list_of(text())}, {"transmit_locked", locked()}},
                "Calls (K1ABC), prefixes ending in * (DL*) and locator fields or squares (JO, FN42)");
}

Json watch_list_change() {
  // Trimmed and upper-cased first; then 1-16 of A-Z, 0-9 and "/", a "*" only at the end.
  Json entry = pattern_text(trimmed("[A-Za-z0-9/]{1,16}|[A-Za-z0-9/]{0,15}\\*"),
                            "A call, a prefix ending in *, or a locator field or square; letter case and white "
                            "space around it are ignored");
  Json entries = list_of(entry);
  entries["maxItems"] = static_cast<long long>(MAX_WATCHLIST_ENTRIES);
  return request_record({{"entries", entries}}, {"entries"}, "The new watch list, replacing the old one whole");
}

std::vector<Member> profile_members() {
  Json power = real("Watts");
  power["minimum"] = MIN_POWER_W;
  power["maximum"] = MAX_POWER_W;
  // Any whole number a 64-bit integer holds, as the profile's validation takes it.
  Json port = integer();
  port["format"] = "int64";
  port["minimum"] = std::numeric_limits<long long>::min();
  port["maximum"] = std::numeric_limits<long long>::max();
  return {{"id", text()},
          {"name", text()},
          {"station_call", text()},
          {"operator_call", text()},
          {"grid", text()},
          {"radio_model", text()},
          {"location", text()},
          {"default_power_w", power},
          {"enabled_bands", list_of(text())},
          {"antenna_approved_bands", list_of(text())},
          {"tuner_mode", text()},
          {"tqsl_location", nullable(text())},
          {"qrz_book_name", nullable(text())},
          {"n3fjp_host", text()},
          {"n3fjp_port", port}};
}

Json station_profile_request() {
  Json schema = request_record(profile_members(), {"id", "name", "station_call", "operator_call", "grid"},
                               "A station profile; a field left out takes its default");
  const StationProfile defaults;
  Json& p = schema["properties"];
  p["radio_model"]["default"] = defaults.radio_model;
  p["location"]["default"] = defaults.location;
  p["default_power_w"]["default"] = defaults.default_power_w;
  p["enabled_bands"]["default"] = defaults.enabled_bands;
  p["antenna_approved_bands"]["default"] = defaults.antenna_approved_bands;
  p["tuner_mode"]["default"] = defaults.tuner_mode;
  p["n3fjp_host"]["default"] = defaults.n3fjp_host;
  p["n3fjp_port"]["default"] = defaults.n3fjp_port;
  return schema;
}

Json stored_station_profile() { return record(profile_members(), "A station profile as stored: every field"); }

Json radio_setup_request() {
  auto bounded_text = [](int min, int max, const std::string& description) {
    Json schema = text(description);
    schema["minLength"] = min;
    schema["maxLength"] = max;
    return schema;
  };
  Json model_id = integer("Hamlib's rig model number");
  model_id["minimum"] = 1;
  model_id["maximum"] = 999999;
  // A name must hold something besides white space.
  const std::string not_blank = std::string("[^") + (WS + 1);
  Json manufacturer = bounded_text(1, 80, "White space is collapsed");
  manufacturer["pattern"] = not_blank;
  Json model_name = bounded_text(1, 120, "White space is collapsed");
  model_name["pattern"] = not_blank;

  std::vector<std::string> bauds;
  for (auto baud : ALLOWED_BAUD_RATES) bauds.push_back(any_case(to_upper_ascii(std::string(baud)), false));
  std::vector<std::string> ptts;
  for (auto ptt : ALLOWED_PTT_TYPES) ptts.push_back(any_case(std::string(ptt), true));
  Json baud = pattern_text(trimmed(alternatives(bauds)), "auto or a speed in bits per second; letter case ignored");
  baud["default"] = "auto";
  Json ptt = pattern_text(trimmed(alternatives(ptts)), "RIG, DTR, RTS or NONE; letter case ignored");
  ptt["default"] = "RIG";
  // Empty, or 0x and one or two hexadecimal digits, or one to three decimal digits; 0-255.
  Json civ = pattern_text(trimmed("|0[xX][0-9A-Fa-f]{1,2}|25[0-5]|2[0-4][0-9]|[01][0-9][0-9]|[0-9][0-9]?"),
                          "CI-V address, 0-255: decimal or 0x hexadecimal; empty or null for none");
  civ["maxLength"] = 12;
  civ = nullable(civ);
  civ["default"] = nullptr;
  Json audio = bounded_text(1, 200, "A capture device selector");
  audio["pattern"] = trimmed("(?:plug)?hw:CARD=[A-Za-z0-9_.-]+,DEV=[0-9]+|sd:[0-9]+|default");
  audio["default"] = default_audio_device();
  Json connection = one_of_texts({"serial", "network"});
  connection["default"] = "serial";
  // The port's form depends on the connection type (the allOf below); either form is a port.
  const std::string device_path =
      "(?!.*/\\.\\.(?:/|$))(?:/dev/serial/by-id/|/dev/tty)[A-Za-z0-9_./:@+-]+|(?:\\\\\\\\\\.\\\\)?[Cc][Oo][Mm][0-9]+";
  const std::string host_port =
      "[A-Za-z0-9_.:-]+:0*(?:[1-9][0-9]{0,3}|[1-5][0-9]{4}|6[0-4][0-9]{3}|65[0-4][0-9]{2}|655[0-2][0-9]|6553[0-5])";
  Json port = bounded_text(1, 300, "serial: /dev/serial/by-id/..., /dev/tty... or COMn; network: host:port");
  port["pattern"] = trimmed(device_path + "|" + host_port);

  Json schema = request_record({{"model_id", model_id},
                                {"manufacturer", manufacturer},
                                {"model_name", model_name},
                                {"connection_type", connection},
                                {"rig_port", port},
                                {"baud", baud},
                                {"ptt_type", ptt},
                                {"civ_address", civ},
                                {"audio_device", audio}},
                               {"model_id", "manufacturer", "model_name", "rig_port"},
                               "A proposed radio setup");
  schema["allOf"] = Json::array(
      {{{"if",
         {{"properties", {{"connection_type", {{"const", "network"}}}}}, {"required", Json::array({"connection_type"})}}},
        {"then", {{"properties", {{"rig_port", {{"pattern", trimmed(host_port)}}}}}}},
        {"else", {{"properties", {{"rig_port", {{"pattern", trimmed(device_path)}}}}}}}}});
  return schema;
}

Json api_description() {
  return {{"type", "object"},
          {"description", "This document (OpenAPI 3.1)"},
          {"required", Json::array({"openapi", "info", "paths", "components"})},
          {"properties", {{"openapi", {{"type", "string"}}}}},
          {"additionalProperties", true}};
}

// ---- examples ---------------------------------------------------------------------------

Json telemetry_example() {
  return {{"timestamp", "2026-05-01T12:00:15.250000+00:00"},
          {"swr", 1.1},
          {"alc_percent", 0.0},
          {"forward_power_w", 0.0},
          {"reflected_power_w", 0.0},
          {"temperature_c", nullptr},
          {"voltage_v", 13.8},
          {"current_a", 0.6},
          {"audio_drive_percent", nullptr}};
}

Json decoder_status_example() {
  return {{"running", true},
          {"state", "collecting"},
          {"capture_connected", true},
          {"last_cycle_utc", "2026-05-01T12:00:00+00:00"},
          {"last_decode_utc", "2026-05-01T12:00:14.100000+00:00"},
          {"last_message_count", 1},
          {"total_messages", 42},
          {"cycles_completed", 12},
          {"cycles_skipped", 1},
          {"cycles_dropped", 0},
          {"last_error", nullptr},
          {"station_call", "K1ABC"},
          {"station_grid", "FN42"},
          {"transmit_locked", true}};
}

Json serial_example() {
  return {{"path", "/dev/serial/by-id/usb-Icom_Inc._IC-705_12007709-if00"},
          {"likely_model", "Icom IC-705"},
          {"manufacturer_hint", "Icom"},
          {"model_hint", "IC-705"},
          {"interface_hint", nullptr},
          {"stable_path", true}};
}

Json audio_example() {
  return {{"card_index", 1},
          {"device_id", "CODEC"},
          {"label", "USB Audio CODEC"},
          {"likely_radio_audio", true},
          {"capture_device", "plughw:CARD=CODEC,DEV=0"},
          {"playback_device", "plughw:CARD=CODEC,DEV=0"}};
}

Json rig_model_example() {
  return {{"model_id", 3085},  {"manufacturer", "Icom"}, {"model", "IC-705"},
          {"backend_version", "20230109.8"}, {"status", "Stable"}, {"display_name", "Icom IC-705"}};
}

Json decode_example() {
  return {{"cycle_utc", "2026-05-01T12:00:00+00:00"},
          {"utc", "120000"},
          {"db", -10},
          {"dt", 0.1},
          {"audio_hz", 1500},
          {"message", "CQ DL1XYZ JO62"},
          {"marker", "~"},
          {"dial_frequency_hz", 14074000},
          {"station_call", "DL1XYZ"},
          {"grid", "JO62"},
          {"is_cq", true},
          {"status", "CQ"},
          {"transmit_locked", true},
          {"sequence", 42},
          {"decoded_at", 1777636814.1},
          {"decoded_at_utc", "2026-05-01T12:00:14.100000+00:00"},
          {"watched", true},
          {"dxcc", 230},
          {"entity", "Fed. Rep. of Germany"},
          {"continent", "EU"}};
}

Json profile_example() {
  const StationProfile p = default_705();
  return {{"id", p.id},
          {"name", p.name},
          {"station_call", "K1ABC"},
          {"operator_call", "K1ABC"},
          {"grid", "FN42"},
          {"radio_model", p.radio_model},
          {"location", p.location},
          {"default_power_w", 5.0},
          {"enabled_bands", Json::array({"40m", "20m"})},
          {"antenna_approved_bands", Json::array({"20m"})},
          {"tuner_mode", p.tuner_mode},
          {"tqsl_location", nullptr},
          {"qrz_book_name", nullptr},
          {"n3fjp_host", p.n3fjp_host},
          {"n3fjp_port", p.n3fjp_port}};
}

struct Entry {
  std::function<Json()> schema;
  std::function<Json()> example;
};

const std::map<std::string, Entry>& entries() {
  static const std::map<std::string, Entry> table = {
      {"Telemetry", {telemetry, telemetry_example}},
      {"StationStatus",
       {station_status,
        [] {
          return Json{{"radio_state", "receive_only"}, {"radio_model", "Icom IC-705"}, {"profile_id", "ic705-demo"},
                      {"dial_frequency_hz", 14074000},  {"mode", "FT8"},                {"monitoring", true},
                      {"tx_enabled", false},            {"automation_enabled", false},  {"swr_watch", true},
                      {"swr_bypass", false},            {"telemetry", telemetry_example()},
                      {"country_file",
                       {{"path", "/usr/share/hamradio-files/cty.csv"},
                        {"entities", 346},
                        {"updated", "2023-05-02"},
                        {"updated_from", "version"}}},
                      {"country_file_error", nullptr},
                      {"readings_read", {"dial_frequency_hz", "swr", "alc_percent", "forward_power_w", "voltage_v",
                                         "current_a"}},
                      {"radio_slow", false},
                      {"data_dir_free_mb", 51200}};
        }}},
      {"SerialCandidate", {serial_candidate, serial_example}},
      {"AudioCandidate", {audio_candidate, audio_example}},
      {"DecoderStatus",
       {[] { return record(decoder_status_members(), "The decoder's status"); }, decoder_status_example}},
      {"DecoderHealth",
       {decoder_health,
        [] {
          Json j = decoder_status_example();
          j["enabled"] = true;
          return j;
        }}},
      {"DecodeRecord", {decode_record, decode_example}},
      {"RosterEntry",
       {roster_entry,
        [] {
          return Json{{"call", "DL1XYZ"},      {"grid", "JO62"},   {"db", -10},          {"audio_hz", 1500},
                      {"distance_miles", 3861}, {"status", "CQ"},   {"seen", "Now"},      {"seen_seconds", 2.4},
                      {"message", "CQ DL1XYZ JO62"}, {"worked", false}, {"band", "20m"}, {"worked_on_band", false},
                      {"new_grid", true},       {"watched", true},   {"dxcc", 230},
                      {"entity", "Fed. Rep. of Germany"}, {"continent", "EU"}, {"cq_zone", 14}, {"itu_zone", 28},
                      {"new_dxcc", false},      {"new_dxcc_on_band", true},
                      {"last_heard_other_bands",
                       Json::array({{{"band", "40m"}, {"last_heard_utc", "2026-05-01T06:15:14.800000+00:00"}}})}};
        }}},
      {"Decodes",
       {decodes,
        [] {
          Json health = decoder_status_example();
          health["enabled"] = true;
          return Json{{"status", health},
                      {"decodes", Json::array({decode_example()})},
                      {"latest_cycle", Json::array({decode_example()})},
                      {"roster", Json::array({api_example("RosterEntry")})},
                      {"transmit_locked", true},
                      {"worked_count", 312}};
        }}},
      {"ClockHealth",
       {clock_health,
        [] {
          return Json{{"state", "ok"}, {"median_dt_seconds", 0.12}, {"decodes_used", 40}, {"cycles_used", 8},
                      {"transmit_locked", true}};
        }}},
      {"Spectrum",
       {spectrum,
        [] {
          return Json{{"connected", true},      {"sequence", 1024},    {"sample_rate", 48000},
                      {"low_hz", 100},          {"high_hz", 3500},     {"bins", Json::array({12, 40, 255, 31})},
                      {"peak_dbfs", -18.5},     {"rms_dbfs", -32.0},   {"updated_at", 1777636814.1},
                      {"error", nullptr},       {"transmit_locked", true}};
        }}},
      {"ClearFrequency",
       {clear_frequency,
        [] {
          return Json{{"connected", true},
                      {"sequence", 1024},
                      {"recommendation", {{"audio_hz", 1840}, {"score", 12.4}, {"occupied_width_hz", 120}}},
                      {"transmit_locked", true}};
        }}},
      {"RadioDetection",
       {radio_detection,
        [] {
          return Json{{"serial_candidates", Json::array({serial_example()})},
                      {"audio_candidates", Json::array({audio_example()})},
                      {"rigctld_frequency_hz", 14074000},
                      {"rigctld_mode", "PKTUSB"},
                      {"configured",
                       {{"model_id", 3085},
                        {"model", "Icom IC-705"},
                        {"connection_type", "serial"},
                        {"rig_port", ""},
                        {"baud", "auto"},
                        {"ptt", "RIG"},
                        {"civ_address", ""},
                        {"audio_device", "plughw:CARD=CODEC,DEV=0"}}},
                      {"connected", true},
                      {"radio_name", "Icom IC-705"},
                      {"transport", "USB"},
                      {"transmit_locked", true},
                      {"decoder", decoder_status_example()},
                      {"next_step", "CAT and receive audio are ready"}};
        }}},
      {"RadioMeters",
       {radio_meters,
        [] {
          return Json{{"connected", true}, {"ptt", false}, {"state", "rx_idle"}, {"telemetry", telemetry_example()},
                      {"transmit_locked", true}, {"missing_readings", Json::array()}};
        }}},
      {"ModeChange",
       {mode_change,
        [] {
          return Json{{"radio", "Icom IC-705"}, {"selected_mode", "USB-D"}, {"confirmed_mode", "PKTUSB"},
                      {"transmit_locked", true}};
        }}},
      {"BandChange",
       {band_change,
        [] {
          return Json{{"radio", "Icom IC-705"},        {"band", "20m"},         {"mode", "FT8"},
                      {"use_data", true},              {"radio_mode", "PKTUSB"}, {"requested_frequency_hz", 14074000},
                      {"confirmed_frequency_hz", 14074000}, {"transmit_locked", true}};
        }}},
      {"DeKey",
       {de_key, [] { return Json{{"stopped", true}, {"automation_enabled", false}, {"transmit_locked", true}}; }}},
      {"HamlibRigModel",
       {[] { return record(rig_model_members(), "One row of Hamlib's catalog"); }, rig_model_example}},
      {"RigSuggestion",
       {rig_suggestion,
        [] {
          Json j = rig_model_example();
          j["serial_path"] = serial_example()["path"];
          j["confidence"] = "high";
          return j;
        }}},
      {"Catalog",
       {catalog,
        [] {
          Json bauds = Json::array();
          for (auto b : ALLOWED_BAUD_RATES) bauds.push_back(std::string(b));
          Json ptts = Json::array();
          for (auto p : ALLOWED_PTT_TYPES) ptts.push_back(std::string(p));
          return Json{{"hamlib_version", "rigctl Hamlib 4.5.4 Jan 10 01:31:41Z 2023 SHA=921cc5"},
                      {"model_count", 1},
                      {"models", Json::array({rig_model_example()})},
                      {"suggestions", Json::array({api_example("RigSuggestion")})},
                      {"serial_candidates", Json::array({serial_example()})},
                      {"audio_candidates", Json::array({audio_example()})},
                      {"baud_rates", bauds},
                      {"ptt_types", ptts},
                      {"transmit_locked", true},
                      {"note", std::string(CATALOG_NOTE)}};
        }}},
      {"Guidance",
       {[] { return record(guidance_members(), "What to set on the radio itself"); },
        [] {
          return Json{{"family", "Icom IC-705"},
                      {"default_baud", "115200"},
                      {"default_ptt", "RIG"},
                      {"civ_address", "0xA4"},
                      {"steps", Json::array({"On the IC-705 open MENU \u2192 SET \u2192 Connectors \u2192 CI-V."})}};
        }}},
      {"GuidanceAnswer",
       {guidance_answer,
        [] {
          Json j = api_example("Guidance");
          j["transmit_locked"] = true;
          return j;
        }}},
      {"SetupProbe",
       {setup_probe,
        [] {
          return Json{{"checks",
                       {{"model_available", true},
                        {"connection_present", true},
                        {"audio_device_detected", true},
                        {"current_cat_connected", true}}},
                      {"connection_detail", "Serial device is present"},
                      {"current_frequency_hz", 14074000},
                      {"current_mode", "PKTUSB"},
                      {"ready_to_apply", true},
                      {"transmit_locked", true},
                      {"ptt_test_performed", false},
                      {"guidance", api_example("Guidance")}};
        }}},
      {"SetupQueued",
       {setup_queued,
        [] {
          return Json{{"queued", true}, {"state", "applying"}, {"transmit_locked", true},
                      {"message", "Receive-only radio configuration is being applied"}};
        }}},
      {"SetupStatus",
       {setup_status,
        [] {
          return Json{{"state", "applying"},
                      {"transmit_locked", true},
                      {"current", nullptr},
                      {"message", "Receive-only radio configuration is being applied"},
                      {"requested_at_utc", "2026-05-01T12:00:01.500000+00:00"},
                      {"cat_frequency_hz", 14074000},
                      {"cat_mode", "PKTUSB"},
                      {"radio_name", "Icom IC-705"}};
        }}},
      {"SafetyDecision",
       {safety_decision,
        [] {
          return Json{{"action", "clear"}, {"reason", "Telemetry is within limits"}, {"requested_power_w", 10.0},
                      {"allowed_power_w", 10.0}, {"next_audio_drive_percent", nullptr}};
        }}},
      {"Preflight",
       {preflight,
        [] {
          return Json{{"live_radio", false}, {"profile_id", "ic705-demo"}, {"band", "20m"},
                      {"telemetry", telemetry_example()}, {"decision", api_example("SafetyDecision")}};
        }}},
      {"ReadinessReport",
       {readiness_report,
        [] {
          Json checks = Json::object();
          for (const char* name : {"transmit_lock", "station_identity", "cat_frequency", "usb_data_mode", "ptt_idle",
                                   "utc_time_sync", "usb_playback_device", "swr_meter_available", "alc_meter_available",
                                   "power_meter_available", "offline_waveform", "interlock_simulation"}) {
            checks[name] = true;
          }
          return Json{{"phase", "receive_only_transmit_preparation"},
                      {"non_rf_preparation_complete", true},
                      {"ready_for_supervised_rf_test", false},
                      {"transmit_locked", true},
                      {"ptt_commands_allowed", false},
                      {"frequency_hz", 14074000},
                      {"radio_mode", "PKTUSB"},
                      {"checks", checks},
                      {"limits",
                       {{"maximum_power_w", 1.0},
                        {"maximum_keyed_seconds", 14.0},
                        {"swr_warn", 1.8},
                        {"swr_reduce", 2.0},
                        {"swr_stop", 2.5},
                        {"swr_hard_stop", 3.0},
                        {"maximum_alc_percent", 5.0},
                        {"audio_offset_hz", 1500}}},
                      {"message_sequence", Json::array({"CQ K1ABC FN42", "K1ABC N0CALL AA00", "N0CALL K1ABC -10",
                                                        "K1ABC N0CALL R-10", "N0CALL K1ABC RR73", "K1ABC N0CALL 73"})},
                      {"interlock_simulation",
                       {{"normal", "clear"},
                        {"swr_warning", "warn"},
                        {"power_reduction", "reduce_power"},
                        {"swr_stop", "stop"},
                        {"missing_swr_stop", "stop"},
                        {"alc_lower_only", "warn"},
                        {"watchdog_timeout", "stop"},
                        {"emergency_stop", "dekey_only"},
                        {"locked_ptt_request", "blocked"}}},
                      {"telemetry", telemetry_example()},
                      {"errors", Json::array()},
                      {"warnings", Json::array()},
                      {"remaining_operator_checks",
                       Json::array({"Connect a rated dummy load or a known-good antenna for the selected band"})}};
        }}},
      {"Spot",
       {spot,
        [] {
          return Json{{"decoded_at_utc", "2026-05-01T12:00:14.800000+00:00"},
                      {"cycle_utc", "2026-05-01T12:00:00+00:00"},
                      {"band", "20m"},
                      {"dial_frequency_hz", 14074000},
                      {"audio_hz", 1200},
                      {"db", -12},
                      {"dt", 0.1},
                      {"message", "CQ JA1ABC PM95"},
                      {"call", "JA1ABC"},
                      {"grid", "PM95"},
                      {"distance_miles", 6712},
                      {"is_cq", true},
                      {"dxcc", 339},
                      {"entity", "Japan"},
                      {"continent", "AS"}};
        }}},
      {"SpotPage",
       {spot_page,
        [] {
          return Json{{"total", 1}, {"limit", 100}, {"offset", 0}, {"spots", Json::array({api_example("Spot")})},
                      {"transmit_locked", true}};
        }}},
      {"BandActivity",
       {band_activity,
        [] {
          return Json{{"hours", 1},
                      {"band", nullptr},
                      {"from_utc", "2026-05-01T12:00:00+00:00"},
                      {"bands", Json::array({{{"band", "20m"},
                                              {"open_now", 9},
                                              {"hours", Json::array({{{"hour_utc", "2026-05-01T12:00:00+00:00"},
                                                                      {"decodes", 120},
                                                                      {"stations", 31},
                                                                      {"locators", 24},
                                                                      {"best_db", 8},
                                                                      {"farthest_miles", 6712}}})}}})},
                      {"transmit_locked", true}};
        }}},
      {"WorkedCalls", {worked_calls, [] { return Json{{"calls", Json::array({"DL1XYZ", "K1ABC"})}, {"count", 2}}; }}},
      {"LogAwards", {log_awards, log_awards_example}},
      {"QsoPage",
       {qso_page,
        [] {
          return Json{{"total", 1},
                      {"limit", 50},
                      {"offset", 0},
                      {"qsos", Json::array({{{"id", 7},
                                             {"call", "DL1XYZ"},
                                             {"qso_date", "20260501"},
                                             {"time_on", "1200"},
                                             {"band", "20M"},
                                             {"mode", "FT8"},
                                             {"gridsquare", "JO62"},
                                             {"source", "import"},
                                             {"created_at", "2026-05-01 12:05:00"}}})},
                      {"transmit_locked", true}};
        }}},
      {"ImportSummary",
       {import_summary,
        [] {
          return Json{{"records_received", 2}, {"imported", 1}, {"duplicates", 1}, {"invalid", 0},
                      {"worked_calls", 312}};
        }}},
      {"WatchList",
       {watch_list, [] { return Json{{"entries", Json::array({"K1ABC", "DL*", "JO"})}, {"transmit_locked", true}}; }}},
      {"WatchListChange", {watch_list_change, [] { return Json{{"entries", Json::array({"K1ABC", "dl*", "JO"})}}; }}},
      {"StationProfile", {station_profile_request, profile_example}},
      {"StoredStationProfile", {stored_station_profile, profile_example}},
      {"RadioSetupRequest",
       {radio_setup_request,
        [] {
          return Json{{"model_id", 3085},
                      {"manufacturer", "Icom"},
                      {"model_name", "IC-705"},
                      {"connection_type", "serial"},
                      {"rig_port", "/dev/serial/by-id/usb-Icom_Inc._IC-705_12007709-if00"},
                      {"baud", "115200"},
                      {"ptt_type", "RIG"},
                      {"civ_address", "0xA4"},
                      {"audio_device", "plughw:CARD=CODEC,DEV=0"}};
        }}},
      {"ApiDescription",
       {api_description,
        [] {
          return Json{{"openapi", "3.1.0"},
                      {"info", {{"title", "Quillmere"}, {"version", VERSION}}},
                      {"paths", Json::object()},
                      {"components", Json::object()}};
        }}},
  };
  return table;
}

}  // namespace

void add_api_schemas(http::Router& router) {
  for (const auto& [name, entry] : entries()) router.add_schema(name, entry.schema());
}

Json api_schema(const std::string& name) { return entries().at(name).schema(); }

Json api_example(const std::string& name) { return entries().at(name).example(); }

http::Answer ok_answer(const std::string& name, const std::string& description) {
  return http::Answer{
      .status = 200, .description = description, .schema = schema_ref(name), .example = api_example(name)};
}

std::string call_pattern(int max_length) {
  const std::string ends = std::string("[^<>;") + (WS + 1);  // neither a bracket nor white space
  return std::string("^") + WS + "*[<>;]*" + ends + "(?:[\\s\\S]{0," + std::to_string(max_length - 2) + "}" + ends +
         ")?[<>;]*" + WS + "*$";
}

http::Answer database_busy_answer() { return http::busy_answer(sqlite::DatabaseBusy().what()); }

}  // namespace quillmere
