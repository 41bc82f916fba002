#include "logbook/station_profile.hpp"

#include <climits>
#include <cmath>
#include <cstdio>

#include "json_text.hpp"

namespace quillmere {

const std::vector<std::string>& default_enabled_bands() {
  static const std::vector<std::string> bands = {"160m", "80m", "60m", "40m", "30m", "20m", "17m",
                                                 "15m",  "12m", "10m", "6m",  "2m",  "70cm"};
  return bands;
}

namespace {

// Collects failures while reading members of one JSON object.
class Reader {
 public:
  Reader(const Json& object, std::vector<ProfileFailure>& failures) : object_(object), failures_(failures) {}

  // A required text (no fallback) or a text with a default.
  void text(const char* name, std::string& out, bool required) {
    const Json* v = member(name);
    if (v == nullptr) {
      if (required) fail({name}, "Field required", "missing");
      return;
    }
    if (!v->is_string()) {
      fail({name}, "Input should be a valid string", "string_type");
      return;
    }
    out = v->get<std::string>();
  }

  void optional_text(const char* name, std::optional<std::string>& out) {
    const Json* v = member(name);
    if (v == nullptr || v->is_null()) {
      out.reset();
      return;
    }
    if (!v->is_string()) {
      fail({name}, "Input should be a valid string", "string_type");
      return;
    }
    out = v->get<std::string>();
  }

  void real(const char* name, double& out, double minimum, double maximum) {
    const Json* v = member(name);
    if (v == nullptr) return;
    if (!v->is_number()) {
      fail({name}, "Input should be a valid number", "float_type");
      return;
    }
    double x = v->get<double>();
    if (!std::isfinite(x)) {
      fail({name}, "Input should be a finite number", "finite_number");
      return;
    }
    if (x < minimum) {
      fail({name}, "Input should be greater than or equal to " + number_text(minimum), "greater_than_equal");
      return;
    }
    if (x > maximum) {
      fail({name}, "Input should be less than or equal to " + number_text(maximum), "less_than_equal");
      return;
    }
    out = x;
  }

  void integer(const char* name, long long& out) {
    const Json* v = member(name);
    if (v == nullptr) return;
    if (!v->is_number_integer()) {
      fail({name}, "Input should be a valid integer", "int_type");
      return;
    }
    if (v->is_number_unsigned() && v->get<unsigned long long>() > static_cast<unsigned long long>(LLONG_MAX)) {
      fail({name}, "Input should be a valid integer", "int_type");
      return;
    }
    out = v->get<long long>();
  }

  void text_list(const char* name, std::vector<std::string>& out) {
    const Json* v = member(name);
    if (v == nullptr) return;
    if (!v->is_array()) {
      fail({name}, "Input should be a valid list", "list_type");
      return;
    }
    std::vector<std::string> items;
    bool ok = true;
    for (size_t i = 0; i < v->size(); ++i) {
      const Json& item = (*v)[i];
      if (!item.is_string()) {
        fail({name, i}, "Input should be a valid string", "string_type");
        ok = false;
        continue;
      }
      items.push_back(item.get<std::string>());
    }
    if (ok) out = std::move(items);
  }

 private:
  const Json* member(const char* name) const {
    auto it = object_.find(name);
    return it == object_.end() ? nullptr : &*it;
  }

  void fail(std::vector<Json> loc, std::string msg, std::string type) {
    failures_.push_back(ProfileFailure{std::move(loc), std::move(msg), std::move(type)});
  }

  static std::string number_text(double x) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%g", x);
    return buffer;
  }

  const Json& object_;
  std::vector<ProfileFailure>& failures_;
};

}  // namespace

std::optional<StationProfile> profile_from_json(const Json& value, std::vector<ProfileFailure>& failures) {
  const size_t before = failures.size();
  if (!value.is_object()) {
    failures.push_back(ProfileFailure{{}, "Input should be a valid dictionary or object", "model_type"});
    return std::nullopt;
  }
  StationProfile p;
  Reader r(value, failures);
  r.text("id", p.id, true);
  r.text("name", p.name, true);
  r.text("station_call", p.station_call, true);
  r.text("operator_call", p.operator_call, true);
  r.text("grid", p.grid, true);
  r.text("radio_model", p.radio_model, false);
  r.text("location", p.location, false);
  r.real("default_power_w", p.default_power_w, MIN_POWER_W, MAX_POWER_W);
  r.text_list("enabled_bands", p.enabled_bands);
  r.text_list("antenna_approved_bands", p.antenna_approved_bands);
  r.text("tuner_mode", p.tuner_mode, false);
  r.optional_text("tqsl_location", p.tqsl_location);
  r.optional_text("qrz_book_name", p.qrz_book_name);
  r.text("n3fjp_host", p.n3fjp_host, false);
  r.integer("n3fjp_port", p.n3fjp_port);
  if (failures.size() != before) return std::nullopt;
  return p;
}

StationProfile profile_from_json(const Json& value) {
  std::vector<ProfileFailure> failures;
  auto profile = profile_from_json(value, failures);
  if (profile) return *profile;
  std::string message = "Invalid station profile:";
  for (const auto& f : failures) {
    std::string where;
    for (const auto& piece : f.loc) where += (where.empty() ? "" : ".") + (piece.is_string() ? piece.get<std::string>() : piece.dump());
    message += " " + (where.empty() ? std::string("(object)") : where) + ": " + f.msg + ";";
  }
  message.pop_back();
  throw InvalidValue(message);
}

Json to_json(const StationProfile& p) {
  Json j = Json::object();
  j["id"] = p.id;
  j["name"] = p.name;
  j["station_call"] = p.station_call;
  j["operator_call"] = p.operator_call;
  j["grid"] = p.grid;
  j["radio_model"] = p.radio_model;
  j["location"] = p.location;
  j["default_power_w"] = p.default_power_w;
  j["enabled_bands"] = p.enabled_bands;
  j["antenna_approved_bands"] = p.antenna_approved_bands;
  j["tuner_mode"] = p.tuner_mode;
  j["tqsl_location"] = p.tqsl_location ? Json(*p.tqsl_location) : Json(nullptr);
  j["qrz_book_name"] = p.qrz_book_name ? Json(*p.qrz_book_name) : Json(nullptr);
  j["n3fjp_host"] = p.n3fjp_host;
  j["n3fjp_port"] = p.n3fjp_port;
  return j;
}

std::string profile_payload(const StationProfile& profile) { return compact_text(to_json(profile)); }

StationProfile default_705() {
  StationProfile p;
  p.id = "ic705-demo";
  p.name = "IC-705 \u2014 New Station";
  p.station_call = DEFAULT_STATION_CALL;
  p.operator_call = DEFAULT_STATION_CALL;
  p.grid = DEFAULT_STATION_GRID;
  p.radio_model = "Icom IC-705";
  p.default_power_w = 10.0;
  return p;
}

StationProfile default_7300() {
  StationProfile p = default_705();
  p.id = "ic7300-demo";
  p.name = "IC-7300 \u2014 New Station";
  p.radio_model = "Icom IC-7300";
  return p;
}

}  // namespace quillmere
