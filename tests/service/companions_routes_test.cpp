// GET /api/v1/companions answered in-process, off and on, and held against the schema the API
// description publishes for it.
#include "companions/companions_routes.hpp"

#include <gtest/gtest.h>

#include "companions/companion_link.hpp"
#include "companions/udp_peer.hpp"
#include "support/checked_dispatch.hpp"

namespace quillmere {
namespace {

using test_support::UdpPeer;

std::vector<std::string> member_names(const Json& object) {
  std::vector<std::string> names;
  for (const auto& [key, value] : object.items()) names.push_back(key);
  return names;
}

// The answer has exactly the schema's required members, in their order, down every object
// the schema describes, and each value has the schema's JSON type.
void expect_matches(const Json& value, const Json& schema, const std::string& where) {
  SCOPED_TRACE(where);
  if (schema.contains("const")) {
    EXPECT_EQ(value, schema["const"]);
  }
  if (schema.contains("enum")) {
    EXPECT_NE(std::find(schema["enum"].begin(), schema["enum"].end(), value), schema["enum"].end());
  }
  if (!schema.contains("type")) return;
  const Json types = schema["type"].is_array() ? schema["type"] : Json::array({schema["type"]});
  auto is = [&](const std::string& t) {
    return (t == "object" && value.is_object()) || (t == "array" && value.is_array()) ||
           (t == "string" && value.is_string()) || (t == "integer" && value.is_number_integer()) ||
           (t == "boolean" && value.is_boolean()) || (t == "null" && value.is_null());
  };
  EXPECT_TRUE(std::any_of(types.begin(), types.end(), [&](const Json& t) { return is(t.get<std::string>()); }))
      << value.dump() << " is not " << types.dump();
  if (value.is_object() && schema.contains("required")) {
    EXPECT_EQ(member_names(value), schema["required"].get<std::vector<std::string>>());
    EXPECT_EQ(schema["additionalProperties"], false);
    for (const auto& [key, member] : value.items()) expect_matches(member, schema["properties"][key], where + "." + key);
  }
  if (value.is_array() && schema.contains("items")) {
    for (const auto& item : value) expect_matches(item, schema["items"], where + "[]");
  }
}

Json answer_of(const http::Router& router) {
  http::Request request{.method = "GET", .path = "/api/v1/companions"};
  const http::Response response = router.dispatch(request);
  EXPECT_EQ(response.status, 200);
  return Json::parse(response.body);
}

TEST(CompanionsEndpoint, AnswersAsItsPublishedSchemaSaysOffAndOn) {
  UdpPeer program;
  Settings on;
  on.udp_server = "127.0.0.1:" + std::to_string(program.port());
  for (const Settings& settings : {Settings{}, on}) {
    auto link = std::make_shared<CompanionLink>(settings, CompanionLink::Hooks{});
    http::Router router("");
    register_companion_routes(router, *link);
    const Json doc = router.openapi();
    const Json& described = doc["paths"]["/api/v1/companions"]["get"]["responses"]["200"]["content"]["application/json"];
    ASSERT_TRUE(described.contains("schema"));
    expect_matches(described["example"], described["schema"], "example");

    link->start();
    if (link->enabled()) {
      ASSERT_TRUE(program.receive(MessageType::STATUS));
      MessageWriter heartbeat(MessageType::HEARTBEAT, 3, "Quillmere");
      heartbeat.u32(3);
      program.send(heartbeat.bytes(), *link->local_endpoint());
      for (int i = 0; i < 100 && answer_of(router)["programs"].empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const Json answer = answer_of(router);
    expect_matches(answer, described["schema"], settings.udp_server.empty() ? "off" : "on");
    EXPECT_EQ(answer["enabled"], !settings.udp_server.empty());
    EXPECT_EQ(answer["programs"].size(), settings.udp_server.empty() ? 0u : 1u);
    link->stop();
  }
}

// HighlightCallsign for `call`: the background's colour model as given (1 RGB, 0 invalid) with
// 16-bit components, a black foreground.
std::string highlight(const std::string& call, std::int8_t background_model, std::uint16_t red, std::uint16_t green,
                      std::uint16_t blue, bool last_only) {
  MessageWriter w(MessageType::HIGHLIGHT_CALLSIGN, 3, "Quillmere");
  w.text(call);
  for (const auto& [model, r, g, b] : {std::tuple<std::int8_t, std::uint16_t, std::uint16_t, std::uint16_t>{
                                           background_model, red, green, blue},
                                       {1, 0, 0, 0}}) {
    w.u8(static_cast<std::uint8_t>(model));
    w.u32((0xffffu << 16) | r);  // alpha, red
    w.u32((std::uint32_t(g) << 16) | b);
    w.u8(0);  // pad
    w.u8(0);
  }
  w.boolean(last_only);
  return w.bytes();
}

// The highlights of the answer as "CALL background foreground last_only" lines.
std::vector<std::string> highlights_of(const http::Router& router) {
  const Json answer = Json::parse(test_support::checked_dispatch(router, {.method = "GET", .path = "/api/v1/companions"}).body);
  EXPECT_EQ(member_names(answer).back(), "highlights");
  std::vector<std::string> lines;
  for (const auto& h : answer["highlights"]) {
    lines.push_back(h["call"].get<std::string>() + " " + h["background"].get<std::string>() + " " +
                    h["foreground"].get<std::string>() + (h["last_only"].get<bool>() ? " last" : " all"));
    EXPECT_EQ(h["set_at"].get<std::string>().substr(0, 2), "20") << h.dump();
  }
  return lines;
}

// Polls the answer until its highlights are `expected` (or a second has passed).
std::vector<std::string> wait_highlights(const http::Router& router, const std::vector<std::string>& expected) {
  std::vector<std::string> seen = highlights_of(router);
  for (int i = 0; i < 100 && seen != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    seen = highlights_of(router);
  }
  return seen;
}

TEST(CompanionsEndpoint, HighlightsSentByAProgramShowSortedByCallAndAnInvalidColourClearsOne) {
  UdpPeer program;
  Settings settings;
  settings.udp_server = "127.0.0.1:" + std::to_string(program.port());
  auto link = std::make_shared<CompanionLink>(settings, CompanionLink::Hooks{});
  http::Router router("");
  register_companion_routes(router, *link);
  link->start();
  ASSERT_TRUE(program.receive(MessageType::HEARTBEAT));
  const auto to = *link->local_endpoint();
  EXPECT_TRUE(highlights_of(router).empty());

  program.send(highlight("w1aw", 1, 0xffff, 0x8000, 0x00ff, false), to);
  program.send(highlight("DL1XYZ", 1, 0x1234, 0xabcd, 0xfe01, true), to);
  EXPECT_EQ(wait_highlights(router, {"DL1XYZ #12abfe #000000 last", "W1AW #ff8000 #000000 all"}),
            (std::vector<std::string>{"DL1XYZ #12abfe #000000 last", "W1AW #ff8000 #000000 all"}));

  // A later request for a call replaces its highlight; an invalid colour clears it.
  program.send(highlight("W1AW", 1, 0, 0xffff, 0, true), to);
  program.send(highlight("DL1XYZ", 0, 0, 0, 0, false), to);
  EXPECT_EQ(wait_highlights(router, {"W1AW #00ff00 #000000 last"}), std::vector<std::string>{"W1AW #00ff00 #000000 last"});
  link->stop();
}

}  // namespace
}  // namespace quillmere
