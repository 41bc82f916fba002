#include "radio_setup/catalog.hpp"

#include <algorithm>
#include <set>

#include "platform_support.hpp"
#include "process.hpp"
#include "text.hpp"
#include "unicode_text.hpp"
#include "utf8.hpp"

namespace quillmere {

namespace {

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Runs `{program} {argument}` with both outputs captured; nothing when it could not start
// or passed its time limit.
std::optional<ProcessResult> run_rigctl(const std::string& rigctl_binary, const std::string& argument,
                                        double timeout_seconds) {
  const std::string program = find_binary(rigctl_binary).value_or(rigctl_binary);
  try {
    return run_captured(Command{{program, argument}, std::nullopt, std::nullopt}, timeout_seconds);
  } catch (const std::exception&) {  // ProcessError, ProcessTimeout, or a failure to set up pipes
    return std::nullopt;
  }
}

// The last component of a device path ("/dev/serial/by-id/usb-X" → "usb-X").
std::string last_component(std::string_view path) {
  auto is_separator = [](char c) { return c == '/' || (is_windows() && c == '\\'); };
  size_t end = path.size();
  while (end > 0 && is_separator(path[end - 1])) --end;
  size_t begin = end;
  while (begin > 0 && !is_separator(path[begin - 1])) --begin;
  return std::string(path.substr(begin, end - begin));
}

}  // namespace

std::string HamlibRigModel::display_name() const { return trim(manufacturer + " " + model); }

Json to_json(const HamlibRigModel& row) {
  Json out = Json::object();
  out["model_id"] = row.model_id;
  out["manufacturer"] = row.manufacturer;
  out["model"] = row.model;
  out["backend_version"] = row.backend_version;
  out["status"] = row.status;
  out["display_name"] = row.display_name();
  return out;
}

std::vector<HamlibRigModel> parse_rigctl_list(std::string_view output) {
  std::vector<HamlibRigModel> rows;
  for (const auto& raw_line : split_lines(sanitize_utf8(output))) {
    const std::string line = trim(raw_line);
    if (line.empty() || line[0] < '0' || line[0] > '9') continue;
    std::vector<std::string> columns = split_wide_gaps(line);
    for (auto& column : columns) column = trim(column);
    if (columns.size() < 3 || !all_digits(columns[0])) continue;
    long long model_id = 0;
    if (!parse_integer(columns[0], model_id)) continue;  // more digits than a number holds
    HamlibRigModel row;
    row.model_id = model_id;
    row.manufacturer = columns[1];
    row.model = columns[2];
    if (columns.size() >= 4) row.backend_version = columns[3];
    if (columns.size() >= 5) row.status = columns[4];
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<HamlibRigModel> list_hamlib_rigs(const std::string& rigctl_binary) {
  auto result = run_rigctl(rigctl_binary, "-l", RIGCTL_LIST_TIMEOUT_SECONDS);
  if (!result || result->exit_code != 0) return {};
  return parse_rigctl_list(result->out);
}

std::optional<std::string> hamlib_version(const std::string& rigctl_binary) {
  auto result = run_rigctl(rigctl_binary, "--version", RIGCTL_VERSION_TIMEOUT_SECONDS);
  if (!result) return std::nullopt;
  const std::string& text = result->out.empty() ? result->err : result->out;
  auto lines = split_lines(sanitize_utf8(text));
  if (lines.empty()) return std::nullopt;
  return trim(lines.front());
}

std::string normalized(std::string_view value) {
  std::string out;
  for (char c : to_upper(value)) {
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out += c;
  }
  return out;
}

Json suggest_radio_models(const std::vector<SerialCandidate>& serial_candidates,
                          const std::vector<HamlibRigModel>& rigs) {
  // Comparison texts of the rows, computed once.
  std::vector<std::pair<std::string, std::string>> row_texts;
  row_texts.reserve(rigs.size());
  for (const auto& row : rigs) row_texts.emplace_back(normalized(row.manufacturer), normalized(row.model));

  Json suggestions = Json::array();
  std::set<long long> suggested;
  for (const auto& candidate : serial_candidates) {
    const std::string maker = normalized(candidate.manufacturer_hint.value_or(""));
    const std::string model = normalized(candidate.model_hint.value_or(""));
    const std::string path_text = normalized(last_component(candidate.path));

    struct Scored {
      int score;
      size_t index;
    };
    std::vector<Scored> scored;
    for (size_t i = 0; i < rigs.size(); ++i) {
      const auto& [row_maker, row_model] = row_texts[i];
      int score = 0;
      if (!maker.empty() && maker == row_maker) score += 35;
      if (!model.empty() &&
          (model.find(row_model) != std::string::npos || row_model.find(model) != std::string::npos)) {
        score += 80;
      }
      if (row_model.size() >= 4 && path_text.find(row_model) != std::string::npos) score += 60;
      if (score > 0) scored.push_back({score, i});
    }
    std::stable_sort(scored.begin(), scored.end(), [&](const Scored& a, const Scored& b) {
      if (a.score != b.score) return a.score > b.score;
      return rigs[a.index].model_id < rigs[b.index].model_id;
    });
    if (scored.size() > 3) scored.resize(3);

    for (const auto& [score, index] : scored) {
      const auto& row = rigs[index];
      if (!suggested.insert(row.model_id).second) continue;
      Json suggestion = to_json(row);
      suggestion["serial_path"] = candidate.path;
      suggestion["confidence"] = score >= 80 ? "high" : "possible";
      suggestions.push_back(std::move(suggestion));
    }
  }
  return suggestions;
}

Json catalog_payload(const std::vector<SerialCandidate>& serial_candidates,
                     const std::vector<AudioCandidate>& audio_candidates, const std::string& rigctl_binary) {
  const auto rigs = list_hamlib_rigs(rigctl_binary);
  const auto version = hamlib_version(rigctl_binary);

  Json out = Json::object();
  out["hamlib_version"] = version ? Json(*version) : Json(nullptr);
  out["model_count"] = rigs.size();
  Json models = Json::array();
  for (const auto& row : rigs) models.push_back(to_json(row));
  out["models"] = std::move(models);
  out["suggestions"] = suggest_radio_models(serial_candidates, rigs);
  Json serial = Json::array();
  for (const auto& candidate : serial_candidates) serial.push_back(to_json(candidate));
  out["serial_candidates"] = std::move(serial);
  Json audio = Json::array();
  for (const auto& candidate : audio_candidates) audio.push_back(to_json(candidate));
  out["audio_candidates"] = std::move(audio);
  Json bauds = Json::array();
  for (auto baud : ALLOWED_BAUD_RATES) bauds.push_back(std::string(baud));
  out["baud_rates"] = std::move(bauds);
  Json ptts = Json::array();
  for (auto ptt : ALLOWED_PTT_TYPES) ptts.push_back(std::string(ptt));
  out["ptt_types"] = std::move(ptts);
  mark_transmit_locked(out);
  out["note"] = std::string(CATALOG_NOTE);
  return out;
}

}  // namespace quillmere
