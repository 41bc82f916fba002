// Setup requests: field and record rules, the probe, the queue files and the setup status.
#include "radio_setup/setup_request.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <thread>

#include "http/validation.hpp"
#include "platform_support.hpp"
#include "support/temp_dir.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// The record read from `body`; a test fails when the body is refused.
RadioSetupRequest parsed(const Json& body) {
  std::vector<RecordFailure> failures;
  std::optional<RadioSetupRequest> request = RadioSetupRequest::from_json(body, failures);
  EXPECT_TRUE(request.has_value()) << (failures.empty() ? "" : failures[0].message);
  // EXPECT_TRUE does not stop the test, so a refused body yields a default record here instead of
  // reading an empty optional. The test then goes on and is still marked as failed.
  return request.value_or(RadioSetupRequest{});
}

// Holds just the four fields without a default. Tests start from this accepted body and change one
// thing, so that a failure can only come from the field they touched.
Json valid_body() {
  return Json{{"model_id", 3085}, {"manufacturer", "Icom"}, {"model_name", "IC-705"}, {"rig_port", "/dev/ttyUSB0"}};
}

// The body is taken by value, so the caller's copy stays as it was and calls can be nested to
// change several fields. A field the body does not have yet is added.
Json with(Json body, const std::string& field, const Json& value) {
  body[field] = value;
  return body;
}

// The failures as the route answers them (loc ["body", field]).
std::vector<http::ValidationFailure> failures_of(const Json& body) {
  std::vector<RecordFailure> failures;
  const bool read = RadioSetupRequest::from_json(body, failures).has_value();
  // Both ways of reporting have to agree: a record comes back exactly when the failure list is
  // empty. Since the check sits in this helper, it runs for each body that goes through it.
  EXPECT_EQ(read, failures.empty());
  return http::body_failures(failures);
}

TEST(RadioSetupRequest, DefaultsAndFieldOrder) {
  // The extra member "ignored" is not a field of the record. It must neither cause a failure nor
  // turn up in the output compared below.
  const auto request = parsed(with(valid_body(), "ignored", 1));
  // The text pins the field order as well as the defaults. The audio device is taken from
  // default_audio_device() instead of being spelled out, so the test does not depend on which name
  // that function returns.
  EXPECT_EQ(to_json(request).dump(),
            R"({"model_id":3085,"manufacturer":"Icom","model_name":"IC-705","connection_type":"serial",)"
            R"("rig_port":"/dev/ttyUSB0","baud":"auto","ptt_type":"RIG","civ_address":null,)"
            R"("audio_device":")" +
                default_audio_device() + R"("})");
}

// Each row sends one field through from_json and reads it back through to_json. Normalising strips
// and folds case where the field calls for it, but it does not convert: a CI-V address of "164"
// stays "164" and is not rewritten as hexadecimal.
TEST(RadioSetupRequest, FieldsAreNormalised) {
  struct Case {
    const char* why;
    const char* field;
    Json value;
    Json expected;
  };
  // Eighty times a two-byte character makes 160 bytes but only 80 code points. The row that uses
  // it fails if the bound of 80 on the maker is ever counted in bytes.
  std::string eighty_two_byte;
  for (int i = 0; i < 80; ++i) eighty_two_byte += "\u00e9";
  const Case cases[] = {
      {"name: inner runs become one blank", "manufacturer", "  Icom \t  Inc\n", "Icom Inc"},
      {"name: Unicode blanks count as white space", "model_name", "\u00a0IC-705\u3000mk2 ", "IC-705 mk2"},
      {"name: 80 code points of two bytes each fit", "manufacturer", eighty_two_byte, eighty_two_byte},
      {"baud: lower case", "baud", "AUTO", "auto"},
      {"baud: stripped", "baud", " 38400 ", "38400"},
      {"ptt: upper case", "ptt_type", "rts", "RTS"},
      {"ptt: stripped", "ptt_type", "\tnone ", "NONE"},
      {"civ: null stays absent", "civ_address", nullptr, nullptr},
      {"civ: empty becomes absent", "civ_address", "", nullptr},
      {"civ: blanks become absent", "civ_address", "   ", nullptr},
      {"civ: hex kept as written", "civ_address", "0xa4", "0xa4"},
      {"civ: upper hex", "civ_address", " 0XA4 ", "0XA4"},
      {"civ: decimal kept unconverted", "civ_address", "164", "164"},
      {"civ: leading zero", "civ_address", "094", "094"},
      {"civ: zero", "civ_address", "0", "0"},
      {"civ: one hex digit", "civ_address", "0xF", "0xF"},
      {"civ: largest decimal", "civ_address", "255", "255"},
      {"audio: plughw card", "audio_device", "plughw:CARD=CODEC,DEV=0", "plughw:CARD=CODEC,DEV=0"},
      {"audio: hw card with underscore", "audio_device", " hw:CARD=Device_1,DEV=0 ", "hw:CARD=Device_1,DEV=0"},
      {"audio: card id with dot and hyphen", "audio_device", "hw:CARD=a.b-c,DEV=12", "hw:CARD=a.b-c,DEV=12"},
      {"audio: PortAudio index", "audio_device", "sd:12", "sd:12"},
      {"audio: default", "audio_device", "default", "default"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto request = parsed(with(valid_body(), c.field, c.value));
    // The comparison is between Json values, so an absent CI-V address has to appear as a null
    // member. Leaving the member out would not do, as the case table also expects null for "" and
    // for blanks.
    EXPECT_EQ(to_json(request)[c.field], c.expected);
  }
}

TEST(RadioSetupRequest, FieldRuleMessages) {
  struct Case {
    const char* why;
    const char* field;
    Json value;
    const char* message;
  };
  // The rows below keep only the c_str() pointers of these strings, so the strings have to stay
  // alive and unchanged until the loop has finished.
  const std::string name_msg = "A radio manufacturer and model are required";
  const std::string civ_form = "CI-V address must be decimal or hexadecimal, such as 0xA4";
  const std::string audio_msg = "Select a detected radio audio device";
  // For CI-V the form is checked before the range. "0255" is refused for its four digits although
  // its value would fit, while "256" has an acceptable form and so gets the range message. "0x1A4"
  // fails on form too, because at most two hex digits are taken.
  const Case cases[] = {
      {"blank maker passes the bound, fails the rule", "manufacturer", "   ", name_msg.c_str()},
      {"blank model", "model_name", "\t\n", name_msg.c_str()},
      {"speed not offered", "baud", "300", "Unsupported CAT baud rate"},
      {"speed with inner blank", "baud", "38 400", "Unsupported CAT baud rate"},
      {"PTT method not offered", "ptt_type", "VOX", "Unsupported PTT method"},
      {"hex with three digits", "civ_address", "0x1A4", civ_form.c_str()},
      {"hex suffix form", "civ_address", "A4h", civ_form.c_str()},
      {"hex prefix alone", "civ_address", "0x", civ_form.c_str()},
      {"four decimal digits", "civ_address", "0255", civ_form.c_str()},
      {"sign", "civ_address", "-1", civ_form.c_str()},
      {"decimal above 255", "civ_address", "256", "CI-V address must be between 0 and 255"},
      {"audio: wrong letter case", "audio_device", "Default", audio_msg.c_str()},
      {"audio: numeric ALSA form", "audio_device", "plughw:1,0", audio_msg.c_str()},
      {"audio: PortAudio without index", "audio_device", "sd:", audio_msg.c_str()},
      {"audio: lower-case card keyword", "audio_device", "hw:card=CODEC,DEV=0", audio_msg.c_str()},
      {"audio: empty card id", "audio_device", "hw:CARD=,DEV=0", audio_msg.c_str()},
      {"audio: bad card id character", "audio_device", "hw:CARD=CO DEC,DEV=0", audio_msg.c_str()},
      {"audio: device number missing", "audio_device", "hw:CARD=CODEC,DEV=", audio_msg.c_str()},
      {"audio: trailing text", "audio_device", "hw:CARD=CODEC,DEV=0,x", audio_msg.c_str()},
      {"audio: blanks only", "audio_device", "   ", audio_msg.c_str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto failures = failures_of(with(valid_body(), c.field, c.value));
    // Exactly one failure is required, so a bad field may not add a second message, and the valid
    // port of the base body must stay out of the list.
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].loc, Json::array({"body", c.field}));
    EXPECT_EQ(failures[0].msg, c.message);
  }
}

// Length bounds apply to the text before it is stripped. "Icom" and 77 blanks are 81 characters
// and too long for a maker, although only four would remain. In the same way the CI-V row has 3 +
// 4 + 6 = 13 characters around a valid address.
TEST(RadioSetupRequest, TypesAndBoundsOnTheValueAsReceived) {
  struct Case {
    const char* why;
    const char* field;
    Json value;  // discarded (member removed) when null and `remove`
    bool remove;
    const char* type;
  };
  // Numbers and texts are not converted into each other: "3085" is no model number and 38400 is no
  // speed. The connection type is matched letter for letter, unlike the speed and PTT fields,
  // which accept either case.
  const Case cases[] = {
      {"81 characters fail even when mostly blanks", "manufacturer", "Icom" + std::string(77, ' '), false,
       "string_too_long"},
      {"empty maker", "manufacturer", "", false, "string_too_short"},
      {"model name of 121", "model_name", std::string(121, 'x'), false, "string_too_long"},
      {"port of 301", "rig_port", "/dev/tty" + std::string(293, 'x'), false, "string_too_long"},
      {"empty port", "rig_port", "", false, "string_too_short"},
      {"CI-V of 13 even when blanks", "civ_address", "   0xA4      ", false, "string_too_long"},
      {"audio of 201", "audio_device", std::string(201, 'x'), false, "string_too_long"},
      {"model number 0", "model_id", 0, false, "greater_than_equal"},
      {"model number 1000000", "model_id", 1000000, false, "less_than_equal"},
      {"model number as text", "model_id", "3085", false, "int_type"},
      {"speed as a number", "baud", 38400, false, "string_type"},
      {"PTT as a boolean", "ptt_type", true, false, "string_type"},
      {"CI-V as a number", "civ_address", 164, false, "string_type"},
      {"maker null", "manufacturer", nullptr, false, "string_type"},
      {"connection type in other letter case", "connection_type", "Serial", false, "literal_error"},
      {"model number missing", "model_id", nullptr, true, "missing"},
      {"maker missing", "manufacturer", nullptr, true, "missing"},
      {"model name missing", "model_name", nullptr, true, "missing"},
      {"port missing", "rig_port", nullptr, true, "missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Json body = valid_body();
    // Removing a member and setting it to null are different inputs. A maker that is gone reports
    // "missing", while a maker that is null reports "string_type", so the table needs the extra
    // flag to tell them apart.
    if (c.remove) {
      body.erase(c.field);
    } else {
      body[c.field] = c.value;
    }
    const auto failures = failures_of(body);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].loc, Json::array({"body", c.field}));
    // Only the failure type is compared here, since these failures come from the type and bound
    // checks and not from the field rules, whose messages have their own test.
    EXPECT_EQ(failures[0].type, c.type);
  }
  // Bounds hold at their limits.
  EXPECT_TRUE(failures_of(with(with(valid_body(), "model_id", 999999), "manufacturer", std::string(80, 'm'))).empty());
  // Together with the line above this covers both ends of the model number, 1 and 999999, and a
  // maker of exactly 80 characters. The table has the first refused values on the other side: 0,
  // 1000000 and 81.
  EXPECT_TRUE(failures_of(with(valid_body(), "model_id", 1)).empty());
}

TEST(RadioSetupRequest, BodyThatIsNoRecord) {
  // A body that is no JSON, or not sent as JSON, is refused by the route's body reader.
  for (const auto& [why, body] : std::vector<std::pair<const char*, Json>>{
           {"an array", Json::array({1, 2})}, {"a text", Json("{}")}, {"null", Json()}}) {
    SCOPED_TRACE(why);
    const auto failures = failures_of(body);
    ASSERT_EQ(failures.size(), 1u);
    // With no record to look into, no field can be named, so the location stops at "body". The
    // text "{}" belongs here as well: it is a JSON string and is not parsed a second time.
    EXPECT_EQ(failures[0].loc, Json::array({"body"}));
    EXPECT_EQ(failures[0].type, "model_attributes_type");
  }
}

TEST(RadioSetupRequest, EveryBadFieldReportedTogetherAndThePortOnlyWhenTheyPass) {
  Json body = valid_body();
  body["manufacturer"] = "   ";
  body["baud"] = "300";
  body["ptt_type"] = "VOX";
  body["civ_address"] = "256";
  body["audio_device"] = "Default";
  body["rig_port"] = "/dev/sda";  // bad too, but not reported while fields fail
  body["model_id"] = 0;
  const auto failures = failures_of(body);
  std::vector<std::pair<Json, std::string>> got;
  for (const auto& f : failures) got.emplace_back(f.loc, f.msg);
  // Seven values are bad but six failures are expected, because the connection rule runs only
  // after the single fields have passed. The remaining checks do not stop at the first failure.
  ASSERT_EQ(got.size(), 6u);
  // Only the location is compared for the model number; the other five are compared with their
  // message.
  EXPECT_EQ(got[0].first, Json::array({"body", "model_id"}));
  EXPECT_EQ(got[1], std::make_pair(Json::array({"body", "manufacturer"}),
                                   std::string("A radio manufacturer and model are required")));
  EXPECT_EQ(got[2], std::make_pair(Json::array({"body", "baud"}), std::string("Unsupported CAT baud rate")));
  EXPECT_EQ(got[3], std::make_pair(Json::array({"body", "ptt_type"}), std::string("Unsupported PTT method")));
  EXPECT_EQ(got[4], std::make_pair(Json::array({"body", "civ_address"}),
                                   std::string("CI-V address must be between 0 and 255")));
  EXPECT_EQ(got[5], std::make_pair(Json::array({"body", "audio_device"}),
                                   std::string("Select a detected radio audio device")));

  // The same bad port in an otherwise valid body is now reported. Its location is the whole body
  // and not "rig_port", as the rule looks at the connection type and the port together.
  const auto port_only = failures_of(with(valid_body(), "rig_port", "/dev/sda"));
  ASSERT_EQ(port_only.size(), 1u);
  EXPECT_EQ(port_only[0].loc, Json::array({"body"}));
  EXPECT_EQ(port_only[0].msg, "Select a detected serial device");
}

// Calls validate_connection directly, because through the record a refusal would be mixed with the
// bounds and types of the other fields. The last lines then check once that from_json stores the
// normalised port.
TEST(RadioSetupRequest, ConnectionRule) {
  struct Case {
    const char* why;
    const char* type;
    std::string port;
    std::string result;  // the normalised port, or the message
    bool ok;
  };
  const std::string serial = "Select a detected serial device";
  const std::string form = "Network address must use host:port";
  const std::string range = "Network port must be between 1 and 65535";
  const std::string host = "Network host contains unsupported characters";
  // A network address is split at its last colon, so "::1:4532" gives the host "::1" and the port
  // 4532. The checks run in the order form, range, host: "my radio:0" breaks two rules and gets
  // the range message. The port of 23 digits has to end in the range message as well, so its size
  // must not lead to an overflow or another error.
  const Case cases[] = {
      {"tty device", "serial", "/dev/ttyUSB0", "/dev/ttyUSB0", true},
      {"by-id link", "serial", "/dev/serial/by-id/usb-Icom_Inc._IC-705_12007709-if00",
       "/dev/serial/by-id/usb-Icom_Inc._IC-705_12007709-if00", true},
      {"stripped", "serial", "  /dev/ttyACM0 ", "/dev/ttyACM0", true},
      {"allowed punctuation", "serial", "/dev/tty.usb:1@2+3-4_5/6", "/dev/tty.usb:1@2+3-4_5/6", true},
      {"dots inside a name are fine", "serial", "/dev/tty..x", "/dev/tty..x", true},
      {"COM upper-cased", "serial", "com3", "COM3", true},
      {"COM with device-namespace prefix keeps its case", "serial", "\\\\.\\com12", "\\\\.\\com12", true},
      {"not a serial device", "serial", "/dev/sda", serial, false},
      {"climbing out of /dev", "serial", "/dev/tty/../sda", serial, false},
      {"climbing at the end", "serial", "/dev/serial/by-id/..", serial, false},
      {"prefix alone", "serial", "/dev/tty", serial, false},
      {"by-id directory alone", "serial", "/dev/serial/by-id/", serial, false},
      {"blank inside the path", "serial", "/dev/tty USB0", serial, false},
      {"letter case of the prefix", "serial", "/DEV/ttyUSB0", serial, false},
      {"COM without number", "serial", "COM", serial, false},
      {"COM with letters", "serial", "COM3a", serial, false},
      {"host and port", "network", "127.0.0.1:4532", "127.0.0.1:4532", true},
      {"IPv6 without brackets splits at the last colon", "network", "::1:4532", "::1:4532", true},
      {"name with hyphen and underscore", "network", " flex-6600_a.local:5002 ", "flex-6600_a.local:5002", true},
      {"largest port", "network", "radio:65535", "radio:65535", true},
      {"leading zeros in the port", "network", "radio:0004532", "radio:0004532", true},
      {"no colon", "network", "localhost", form, false},
      {"empty host", "network", ":4532", form, false},
      {"empty port", "network", "radio:", form, false},
      {"port not digits", "network", "radio:45a2", form, false},
      {"signed port", "network", "radio:+4532", form, false},
      {"port zero", "network", "radio:0", range, false},
      {"port above range", "network", "radio:70000", range, false},
      {"port far above range", "network", "radio:99999999999999999999999", range, false},
      {"blank in host", "network", "my radio:4532", host, false},
      {"bracketed IPv6", "network", "[::1]:4532", host, false},
      {"form checked before range before host", "network", "my radio:0", range, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    try {
      std::string port = validate_connection(c.type, c.port);
      // Reached only when nothing was thrown. For a row that should be refused this fails and
      // prints the port that got through.
      EXPECT_TRUE(c.ok) << "accepted as " << port;
      // The result column holds the message for refused rows, so it can be compared with the port
      // only for rows that should pass.
      if (c.ok) {
        EXPECT_EQ(port, c.result);
      }
    } catch (const InvalidValue& error) {
      // A refusal of a row that should pass fails here, and the comparison below then shows which
      // message it got.
      EXPECT_FALSE(c.ok);
      EXPECT_EQ(error.what(), c.result);
    }
  }
  // Through the record: the normalised port is what the request holds.
  const auto request = parsed(with(with(valid_body(), "connection_type", "network"), "rig_port", " ::1:4532 "));
  EXPECT_EQ(request.rig_port, "::1:4532");
}

// --- probe -----------------------------------------------------------------------------

RadioSetupRequest valid_request() {
  // Filled in directly and not read from JSON, so none of the field rules run on it. The queue
  // tests rely on this when they set model names far beyond the 120 characters a body may have.
  // Fields not set here keep the defaults of the record, among them the serial connection.
  RadioSetupRequest r;
  r.model_id = 3085;
  r.manufacturer = "Icom";
  r.model_name = "IC-705";
  r.rig_port = "/dev/ttyUSB0";
  r.audio_device = "plughw:CARD=CODEC,DEV=0";
  return r;
}

// The catalog holds the model number of valid_request(), 3085, and one other. A request for 42
// therefore counts as a model that is not available.
const std::vector<HamlibRigModel> RIGS = {{1, "Hamlib", "Dummy", "", ""}, {3085, "Icom", "IC-705", "", ""}};

// The device text equals the audio_device of valid_request(), which is what makes the audio check
// pass in the tests that hand over this candidate.
AudioCandidate codec() {
  return AudioCandidate{1, "CODEC", "USB Audio CODEC", true, "plughw:CARD=CODEC,DEV=0", "plughw:CARD=CODEC,DEV=0"};
}

// A listening TCP socket on 127.0.0.1 that counts what its clients send.
class Listener {
 public:
  // The port is left at 0, so the system picks a free one, and getsockname then reads back which.
  // Once the socket listens, the system completes connections into the backlog by itself. A probe
  // can therefore connect before accept is called, and the test needs no second thread.
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 8) != 0) {
      throw std::runtime_error("listen failed");
    }
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }
  // Accepts one connection and reads it to its end; the number of bytes received.
  ssize_t bytes_from_next_client() {
    // Waits without a time limit, so call this only after a client has connected.
    int client = ::accept(fd_, nullptr, nullptr);
    if (client < 0) return -1;
    // Limits each read to two seconds. A client that keeps its connection open then produces an
    // error result instead of blocking the test for good.
    timeval tv{2, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buffer[64];
    ssize_t total = 0;
    ssize_t n;
    while ((n = ::read(client, buffer, sizeof buffer)) > 0) total += n;
    ::close(client);
    // A last read of 0 means that the client closed in order, and the total is valid, also when it
    // is 0. A negative read, such as after the time limit, gives -1, so "sent nothing" and "did
    // not close" remain distinct.
    return n < 0 ? -1 : total;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

int unused_port() {
  // The system chooses the number for a real socket, so it was free a moment ago. The return value
  // is read before the destructor closes that socket.
  Listener listener;
  return listener.port();  // closed again when the listener goes
}

TEST(ProbeSetupRequest, ObjectLayoutWhenEverythingIsThere) {
  TempDir root;
  // The probe looks for devices below the root it is given, so an ordinary empty file can play the
  // serial device. The check needs the path to exist and not a working port.
  write_file(root / "dev/ttyUSB0", "");
  const Json probe =
      probe_setup_request(valid_request(), RIGS, {codec()}, 14074000, std::string("PKTUSB"), root.path());
  EXPECT_EQ(probe["guidance"]["family"], "Icom IC-705");
  // Guidance is removed from a copy, because its long texts are covered by their own tests and the
  // full object is still needed below to check where guidance stands.
  Json without_guidance = probe;
  without_guidance.erase("guidance");
  EXPECT_EQ(without_guidance.dump(),
            R"({"checks":{"model_available":true,"connection_present":true,"audio_device_detected":true,)"
            R"("current_cat_connected":true},"connection_detail":"Serial device is present",)"
            R"("current_frequency_hz":14074000,"current_mode":"PKTUSB","ready_to_apply":true,)"
            R"("transmit_locked":true,"ptt_test_performed":false})");
  EXPECT_EQ(probe.back(), probe["guidance"]);  // guidance is the last member
  // The five members are family, default_baud, default_ptt, civ_address and steps.
  EXPECT_EQ(probe["guidance"].size(), 5u);
}

TEST(ProbeSetupRequest, ChecksAndReadiness) {
  TempDir root;
  write_file(root / "dev/ttyUSB0", "");
  fs::create_directories(root / "dev/serial/by-id");
  // The target is relative to dev/serial/by-id, so two steps up lead to dev and the link ends at
  // the ttyUSB0 created above. An absolute target would leave the temporary root. The second link
  // points to ttyUSB9, which does not exist.
  fs::create_symlink("../../ttyUSB0", root / "dev/serial/by-id/usb-Icom-if00");
  fs::create_symlink("../../ttyUSB9", root / "dev/serial/by-id/usb-gone-if00");
  struct Case {
    const char* why;
    std::function<void(RadioSetupRequest&)> change;
    std::vector<AudioCandidate> audio;
    std::vector<HamlibRigModel> rigs;
    // The expected flags follow one rule: ready is true exactly when model, connection and audio
    // are all true.
    bool model, connection, audio_ok, ready;
    const char* detail;
  };
  // Rows differ from the first in a single point, so each check is seen failing while the other
  // two hold. The dangling link shows that presence is judged by the target and not by the link
  // itself.
  const Case cases[] = {
      {"all present", [](RadioSetupRequest&) {}, {codec()}, RIGS, true, true, true, true, "Serial device is present"},
      {"model not in the catalog", [](RadioSetupRequest& r) { r.model_id = 42; }, {codec()}, RIGS, false, true, true,
       false, "Serial device is present"},
      {"empty catalog (no rigctl)", [](RadioSetupRequest&) {}, {codec()}, {}, false, true, true, false,
       "Serial device is present"},
      {"device missing", [](RadioSetupRequest& r) { r.rig_port = "/dev/ttyUSB1"; }, {codec()}, RIGS, true, false,
       true, false, "Serial device is not currently present"},
      {"by-id link followed", [](RadioSetupRequest& r) { r.rig_port = "/dev/serial/by-id/usb-Icom-if00"; }, {codec()},
       RIGS, true, true, true, true, "Serial device is present"},
      {"dangling by-id link", [](RadioSetupRequest& r) { r.rig_port = "/dev/serial/by-id/usb-gone-if00"; }, {codec()},
       RIGS, true, false, true, false, "Serial device is not currently present"},
      {"audio device not detected", [](RadioSetupRequest& r) { r.audio_device = "plughw:CARD=Other,DEV=0"; },
       {codec()}, RIGS, true, true, false, false, "Serial device is present"},
      {"default is never among detected devices", [](RadioSetupRequest& r) { r.audio_device = "default"; },
       {codec()}, RIGS, true, true, false, false, "Serial device is present"},
      {"no audio devices", [](RadioSetupRequest&) {}, {}, RIGS, true, true, false, false, "Serial device is present"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A fresh request for each row keeps the change made by one row from reaching the next.
    RadioSetupRequest request = valid_request();
    c.change(request);
    // rigctld down: no readings, which does not count against readiness.
    const Json probe = probe_setup_request(request, c.rigs, c.audio, std::nullopt, std::nullopt, root.path());
    EXPECT_EQ(probe["checks"]["model_available"], c.model);
    EXPECT_EQ(probe["checks"]["connection_present"], c.connection);
    EXPECT_EQ(probe["checks"]["audio_device_detected"], c.audio_ok);
    // With both readings absent the CAT check is false and the readings are null, yet the first
    // row still expects to be ready. CAT is reported among the checks but is not a condition for
    // applying.
    EXPECT_EQ(probe["checks"]["current_cat_connected"], false);
    EXPECT_TRUE(probe["current_frequency_hz"].is_null());
    EXPECT_TRUE(probe["current_mode"].is_null());
    EXPECT_EQ(probe["ready_to_apply"], c.ready);
    EXPECT_EQ(probe["connection_detail"], c.detail);
  }
}

TEST(ProbeSetupRequest, NetworkEndpoint) {
  Listener listener;
  RadioSetupRequest request = valid_request();
  request.connection_type = "network";
  // The listener's port differs from run to run, so the address is put together here.
  request.rig_port = "127.0.0.1:" + std::to_string(listener.port());
  const Json open = probe_setup_request(request, RIGS, {codec()}, std::nullopt, std::nullopt);
  EXPECT_EQ(open["checks"]["connection_present"], true);
  EXPECT_EQ(open["connection_detail"], "Network endpoint accepted a connection");
  EXPECT_EQ(open["ready_to_apply"], true);
  // The probe connected, sent nothing and closed at once.
  EXPECT_EQ(listener.bytes_from_next_client(), 0);

  // The two rows fail at different stages, one at connecting and one at resolving the name, and
  // must give the same answer without an exception. The top-level name .invalid is reserved and
  // never assigned, so the lookup cannot find a real host.
  for (const auto& [why, port] : std::vector<std::pair<const char*, std::string>>{
           {"closed port", "127.0.0.1:" + std::to_string(unused_port())},
           {"unresolvable name", "quillmere-no-such-host.invalid:4532"}}) {
    SCOPED_TRACE(why);
    request.rig_port = port;
    const Json closed = probe_setup_request(request, RIGS, {codec()}, std::nullopt, std::nullopt);
    EXPECT_EQ(closed["checks"]["connection_present"], false);
    EXPECT_EQ(closed["connection_detail"], "Network endpoint did not answer");
    EXPECT_EQ(closed["ready_to_apply"], false);
  }
}

TEST(ProbeSetupRequest, GuidanceFollowsTheRequestedRadio) {
  // The model number stays 3085, which the catalog lists as an Icom, while the names say Yaesu.
  // The guidance has to follow the names in the request.
  RadioSetupRequest request = valid_request();
  request.manufacturer = "Yaesu";
  request.model_name = "FT-991A";
  const Json probe = probe_setup_request(request, RIGS, {}, 7074000, std::string("PKTUSB"));
  EXPECT_EQ(probe["guidance"]["family"], "Yaesu CAT");
  EXPECT_EQ(probe["checks"]["current_cat_connected"], true);
  // The lock flag belongs to the probe object and is not repeated inside the guidance.
  EXPECT_FALSE(probe["guidance"].contains("transmit_locked"));
}

// --- queue -----------------------------------------------------------------------------

const std::regex TIMESTAMP(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)");

// The mask belongs to the whole process, so the old one is put back when the scope ends, also when
// a failed ASSERT leaves the test early. Otherwise later tests would create their files under the
// strict mask.
class Umask {
 public:
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

mode_t permission_bits(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  // Masks off the file type, which st_mode also carries, so that the result can be compared with a
  // plain value such as 0640.
  return st.st_mode & 07777;
}

std::string temporary_name(const std::string& stem) { return stem + "." + std::to_string(::getpid()) + ".tmp"; }

TEST(QueueRadioSetup, FilesAreByteExact) {
  TempDir dir;
  const fs::path setup = dir / "data/radio-setup";  // parents created too
  RadioSetupRequest request = valid_request();
  // The names hold what JSON output can get wrong: letters outside ASCII, quotes, a backslash and
  // a character beyond U+FFFF. The last one needs a surrogate pair: 0x1D11E less 0x10000 is
  // 0xD11E, whose upper bits 0x34 give d834 and whose lower ten bits 0x11E give dd1e.
  request.manufacturer = "\u00cdcom \u2603";
  request.model_name = "IC-705 \"q\"\\ \U0001D11E";
  request.civ_address = "0xA4";
  // Under this mask a file created with 0640 would end up as 0600. The mode checks below pass only
  // if the permissions are set apart from creating the file.
  Umask strict(0077);  // the files still get group read
  const Json answer = queue_radio_setup(request, setup);
  EXPECT_EQ(answer.dump(),
            R"({"queued":true,"state":"applying","transmit_locked":true,)"
            R"("message":"Receive-only radio configuration is being applied"})");

  const std::string pending = read_file(setup / "pending.json");
  const std::string status = read_file(setup / "status.json");
  // The time cannot be known beforehand, so it is read from the pending file, checked for its form
  // and then put into both expected texts. This also proves that both files carry the same time.
  const std::string stamp = Json::parse(pending)["requested_at_utc"].get<std::string>();
  EXPECT_TRUE(std::regex_match(stamp, TIMESTAMP)) << stamp;
  // The files have their own format, unlike the answers to clients: members sorted by name, two
  // blanks of indent, only ASCII characters and a line end after the last brace.
  EXPECT_EQ(pending,
            "{\n"
            "  \"audio_device\": \"plughw:CARD=CODEC,DEV=0\",\n"
            "  \"baud\": \"auto\",\n"
            "  \"civ_address\": \"0xA4\",\n"
            "  \"connection_type\": \"serial\",\n"
            "  \"manufacturer\": \"\\u00cdcom \\u2603\",\n"
            "  \"model_id\": 3085,\n"
            "  \"model_name\": \"IC-705 \\\"q\\\"\\\\ \\ud834\\udd1e\",\n"
            "  \"ptt_type\": \"RIG\",\n"
            "  \"requested_at_utc\": \"" +
                stamp +
                "\",\n"
                "  \"rig_port\": \"/dev/ttyUSB0\",\n"
                "  \"transmit_locked\": true\n"
                "}\n");
  EXPECT_EQ(status,
            "{\n"
            "  \"message\": \"Receive-only radio configuration is being applied\",\n"
            "  \"requested_at_utc\": \"" +
                stamp +
                "\",\n"
                "  \"state\": \"applying\",\n"
                "  \"transmit_locked\": true\n"
                "}\n");
  EXPECT_EQ(permission_bits(setup / "pending.json"), 0640u);
  EXPECT_EQ(permission_bits(setup / "status.json"), 0640u);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(setup)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"pending.json", "status.json"}));  // no temporary file left

  // Absent CI-V address is null; a second apply replaces both files whole.
  request.civ_address.reset();
  // Both requests go to the same directory, so the second has to overwrite files that are already
  // there.
  request.model_id = 1;
  queue_radio_setup(request, setup);
  const Json second = Json::parse(read_file(setup / "pending.json"));
  EXPECT_TRUE(second["civ_address"].is_null());
  EXPECT_EQ(second["model_id"], 1);
}

TEST(QueueRadioSetup, ReplacesALeftoverTemporaryFileWithoutWritingThroughIt) {
  TempDir dir;
  const fs::path setup = dir / "radio-setup";
  fs::create_directories(setup);
  write_file(dir / "victim", "keep");
  // Opening the temporary name for writing without removing it first would follow this link and
  // overwrite the victim file. The leftover has to be replaced as a directory entry.
  fs::create_symlink(dir / "victim", setup / temporary_name("pending"));
  // The second leftover is an ordinary file with mode 0666. Writing into it would keep that mode,
  // so the check for 0640 at the end shows that a new file took its place.
  write_file(setup / temporary_name("status"), "stale");
  ::chmod((setup / temporary_name("status")).c_str(), 0666);
  queue_radio_setup(valid_request(), setup);
  EXPECT_EQ(read_file(dir / "victim"), "keep");
  EXPECT_EQ(Json::parse(read_file(setup / "pending.json"))["model_id"], 3085);
  EXPECT_EQ(permission_bits(setup / "status.json"), 0640u);
}

TEST(QueueRadioSetup, AFailedWriteLeavesThePreviousFiles) {
  TempDir dir;
  const fs::path setup = dir / "radio-setup";
  queue_radio_setup(valid_request(), setup);
  // Both texts are kept whole, so the comparisons after a failure would reveal a changed time as
  // well as a changed model.
  const std::string old_pending = read_file(setup / "pending.json");
  const std::string old_status = read_file(setup / "status.json");

  RadioSetupRequest changed = valid_request();
  changed.model_id = 1;
  // The pending temporary name is taken by a directory that cannot be replaced.
  write_file(setup / temporary_name("pending") / "blocker", "");
  // The blocker inside makes the directory non-empty, so it can be neither unlinked like a file
  // nor removed as an empty directory. The failure comes at the first of the two writes, so
  // neither target may have changed.
  EXPECT_ANY_THROW(queue_radio_setup(changed, setup));
  EXPECT_EQ(read_file(setup / "pending.json"), old_pending);
  EXPECT_EQ(read_file(setup / "status.json"), old_status);
  // The first obstacle has to go, or the next call would stop at the pending file again and never
  // reach the status file.
  fs::remove_all(setup / temporary_name("pending"));

  // The status write fails after the pending file was replaced: pending new, status old.
  write_file(setup / temporary_name("status") / "blocker", "");
  EXPECT_ANY_THROW(queue_radio_setup(changed, setup));
  // Pins the order of the writes: pending.json is put in place before status.json. The two
  // replacements are separate, so a failure between them leaves the new request beside the old
  // status.
  EXPECT_EQ(Json::parse(read_file(setup / "pending.json"))["model_id"], 1);
  EXPECT_EQ(read_file(setup / "status.json"), old_status);

  // The setup directory cannot be created: a file stands in its way.
  write_file(dir / "blocked", "");
  // The path runs through an ordinary file, so creating the directories fails. The error has to
  // reach the caller and must not be swallowed.
  EXPECT_ANY_THROW(queue_radio_setup(changed, dir / "blocked" / "radio-setup"));
}

TEST(QueueRadioSetup, AReaderNeverSeesAHalfWrittenFile) {
  TempDir dir;
  const fs::path setup = dir / "radio-setup";
  // Large files make a write that is not atomic visible to a reader.
  RadioSetupRequest small = valid_request();
  // The two names differ in length and in their only letter. A file cut short would no longer
  // parse, and a mix of both contents would match neither name.
  small.model_name = std::string(200000, 'a');
  RadioSetupRequest large = valid_request();
  large.model_name = std::string(900000, 'b');
  // The first write happens before the thread starts, so the reader finds both files from its
  // first pass on.
  queue_radio_setup(small, setup);

  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Even rounds write the large request and odd rounds the small one. As the small one is
    // already in place, each of the 40 writes changes the content and the size.
    for (int i = 0; i < 40; ++i) queue_radio_setup(i % 2 ? small : large, setup);
    done = true;
  });
  int reads = 0;
  int bad = 0;
  while (!done) {
    for (const char* name : {"pending.json", "status.json"}) {
      const std::string text = read_file(setup / name);
      // The third argument turns exceptions off, so broken text gives a discarded value that can
      // be counted and does not end the loop.
      Json value = Json::parse(text, nullptr, false);
      ++reads;
      // The order of these conditions matters. Empty text parses as discarded, so back() is not
      // reached for an empty string.
      if (value.is_discarded() || !value.is_object() || text.back() != '\n') {
        ++bad;
        continue;
      }
      // Of the two files only pending.json carries a model name; for status.json the checks above
      // are all there is.
      if (value.contains("model_name")) {
        const auto model = value["model_name"].get<std::string>();
        if (model != small.model_name && model != large.model_name) ++bad;
      }
    }
  }
  writer.join();
  // Without a single read the count of bad ones would be 0 for no reason, so the test requires
  // that the reader ran while the writer was busy.
  EXPECT_GT(reads, 0);
  EXPECT_EQ(bad, 0);
}

// All four threads share one process id and therefore the same temporary names. Calls that
// overlapped could write into, rename or remove each other's temporary file, which would show up
// as an exception or as mixed content.
TEST(QueueRadioSetup, WritesInOneProcessDoNotOverlap) {
  TempDir dir;
  const fs::path setup = dir / "radio-setup";
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // The loop variable is captured by value because the loop moves on while the threads run;
    // everything else is shared by reference and outlives them through the join.
    writers.emplace_back([&, t] {
      RadioSetupRequest request = valid_request();
      request.model_id = t + 1;
      request.model_name = std::string(100000, static_cast<char>('a' + t));
      for (int i = 0; i < 10; ++i) {
        // An exception that leaves a thread's function ends the whole program, so it is counted
        // here and judged after the join.
        try {
          queue_radio_setup(request, setup);
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures, 0);
  const Json pending = Json::parse(read_file(setup / "pending.json"));
  const auto id = pending["model_id"].get<long long>();
  // Number and letter were paired by the writer: thread 2 uses the number 3 and the letter "c".
  // Which thread wrote last is open, but the file must hold both halves of one request, and 'a' +
  // 3 - 1 gives "c" again.
  EXPECT_EQ(pending["model_name"], std::string(100000, static_cast<char>('a' + id - 1)));
}

// --- status ----------------------------------------------------------------------------

TEST(SetupStatus, MergesTheStatusFileAndTheCurrentConfiguration) {
  struct Case {
    const char* why;
    // An optional text separates a file that does not exist from one with bad content. The flag
    // below it puts a directory under the file's name, which gives a path that exists but cannot
    // be read as a file.
    std::optional<std::string> status_file;  // absent: no file
    bool status_is_directory;
    std::optional<std::string> config_file;
    std::string expected;
  };
  // The expected texts show how the layers combine. The defaults state, transmit_locked and
  // current come first and keep their places. Members of the status file overwrite them or are
  // added behind in the order of that file, but transmit_locked stays true even when the file says
  // false. A readable configuration then sets current, whatever the status file had there.
  const Case cases[] = {
      {"nothing there", std::nullopt, false, std::nullopt, R"({"state":"idle","transmit_locked":true,"current":null})"},
      {"applier's members merged; transmit_locked forced",
       R"({"extra":1,"state":"done","transmit_locked":false,"message":"ok"})", false, std::nullopt,
       R"({"state":"done","transmit_locked":true,"current":null,"extra":1,"message":"ok"})"},
      {"not JSON is skipped", "{\"state\": ", false, std::nullopt,
       R"({"state":"idle","transmit_locked":true,"current":null})"},
      {"not an object is skipped", R"(["applying"])", false, std::nullopt,
       R"({"state":"idle","transmit_locked":true,"current":null})"},
      {"invalid UTF-8 is skipped", "{\"state\": \"\xff\"}", false, std::nullopt,
       R"({"state":"idle","transmit_locked":true,"current":null})"},
      {"unreadable is skipped", std::nullopt, true, std::nullopt,
       R"({"state":"idle","transmit_locked":true,"current":null})"},
      {"configuration file becomes current", std::nullopt, false, R"({"rig_model_id": 3085})",
       R"({"state":"idle","transmit_locked":true,"current":{"rig_model_id":3085}})"},
      {"any JSON value is current", std::nullopt, false, "42", R"({"state":"idle","transmit_locked":true,"current":42})"},
      {"configuration wins over the status file's current", R"({"current":"old"})", false, R"("new")",
       R"({"state":"idle","transmit_locked":true,"current":"new"})"},
      {"status file's current stays without a configuration", R"({"current":"old"})", false, std::nullopt,
       R"({"state":"idle","transmit_locked":true,"current":"old"})"},
      {"bad configuration file skipped, status still read", R"({"state":"failed"})", false, "{",
       R"({"state":"failed","transmit_locked":true,"current":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TempDir dir;
    const fs::path setup = dir / "radio-setup";
    fs::create_directories(setup);
    if (c.status_file) write_file(setup / "status.json", *c.status_file);
    if (c.status_is_directory) fs::create_directories(setup / "status.json");
    const fs::path config = dir / "etc/quillmere/radio.json";
    // The two files are read independently, so a row can spoil one and still expect the content of
    // the other.
    if (c.config_file) write_file(config, *c.config_file);
    // Comparing the dumped text checks the member order too, which a comparison of Json values
    // need not do.
    EXPECT_EQ(setup_status(setup, config).dump(), c.expected);
  }
  // A setup directory that does not exist yet.
  TempDir empty;
  // Before the first request neither the directory nor the configuration exists. That is a normal
  // state and gives the idle answer, not an error.
  EXPECT_EQ(setup_status(empty / "missing", empty / "radio.json").dump(),
            R"({"state":"idle","transmit_locked":true,"current":null})");
}

TEST(SetupStatus, AfterAQueueWrite) {
  TempDir dir;
  const fs::path setup = dir / "radio-setup";
  queue_radio_setup(valid_request(), setup);
  const Json status = setup_status(setup, dir / "radio.json");
  std::vector<std::string> keys;
  for (auto it = status.begin(); it != status.end(); ++it) keys.push_back(it.key());
  // The status file itself is sorted by name, with message first. Here the three defaults keep
  // their places at the front, and only message and requested_at_utc, which have no default,
  // follow behind them.
  EXPECT_EQ(keys, (std::vector<std::string>{"state", "transmit_locked", "current", "message", "requested_at_utc"}));
  EXPECT_EQ(status["state"], "applying");
  EXPECT_EQ(status["message"], "Receive-only radio configuration is being applied");
  // The time in the status answer is the one in the pending file, so a reader can tell which
  // request the status belongs to.
  EXPECT_EQ(status["requested_at_utc"], Json::parse(read_file(setup / "pending.json"))["requested_at_utc"]);
}

}  // namespace
}  // namespace quillmere
