#include "support/ipfix_capture.hpp"

#include <time.h>

#include <boost/asio/buffer.hpp>
#include <cstdio>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "process.hpp"
#include "support/temp_dir.hpp"

namespace quillmere::test_support {
namespace fs = std::filesystem;
namespace asio = boost::asio;
using asio::ip::udp;

UdpReceiver::UdpReceiver() : socket_(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  port_ = socket_.local_endpoint().port();
  receive();
  thread_ = std::thread([this] { io_.run(); });
}

UdpReceiver::~UdpReceiver() {
  io_.stop();
  thread_.join();
}

void UdpReceiver::receive() {
  socket_.async_receive_from(asio::buffer(buffer_), sender_, [this](const boost::system::error_code& ec, size_t n) {
    if (ec == asio::error::operation_aborted) return;
    if (!ec) {
      std::lock_guard<std::mutex> lock(mutex_);
      received_.push_back({std::string(buffer_.data(), n), sender_.port()});
    }
    arrived_.notify_all();
    receive();
  });
}

std::vector<ReceivedDatagram> UdpReceiver::wait_for(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  arrived_.wait_for(lock, timeout, [&] { return received_.size() >= count; });
  return received_;
}

std::vector<ReceivedDatagram> UdpReceiver::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

bool tshark_installed() { return which("tshark").has_value() && which("text2pcap").has_value(); }

long long big_endian(const std::string& bytes) {
  long long value = 0;
  for (unsigned char c : bytes) value = value << 8 | c;
  return value;
}

std::optional<long long> tshark_time_seconds(const std::string& text) {
  struct tm tm {};
  const char* end = strptime(text.c_str(), "%b %d, %Y %H:%M:%S", &tm);
  if (!end) return std::nullopt;
  return static_cast<long long>(timegm(&tm));
}

namespace {

std::string hex_dump(const std::vector<std::string>& datagrams) {
  std::ostringstream out;
  for (const auto& bytes : datagrams) {
    for (size_t i = 0; i < bytes.size(); ++i) {
      char cell[24];
      if (i % 16 == 0) {
        std::snprintf(cell, sizeof cell, "%s%06zx", i ? "\n" : "", i);
        out << cell;
      }
      std::snprintf(cell, sizeof cell, " %02x", static_cast<unsigned char>(bytes[i]));
      out << cell;
    }
    out << "\n";
  }
  return out.str();
}

std::string bytes_of_hex(const std::string& hex) {
  std::string bytes;
  std::istringstream in(hex);
  std::string pair;
  while (in >> pair) bytes.push_back(static_cast<char>(std::stoi(pair, nullptr, 16)));
  return bytes;
}

ProcessResult run(const std::vector<std::string>& argv, const fs::path& work) {
  Command command;
  command.argv = argv;
  command.cwd = work;
  // tshark reads no preferences of the user who runs the tests.
  command.env = with_env(current_environment(), "HOME", work.string());
  ProcessResult result = run_captured(command, 60);
  if (result.exit_code != 0) {
    throw std::runtime_error(argv[0] + " failed (" + std::to_string(result.exit_code) + "): " + result.err);
  }
  return result;
}

// Reads tshark's -V text of the IPFIX messages, line by line.
std::vector<TsharkMessage> parse_tshark(const std::string& text) {
  static const std::regex message_start(R"(^Cisco NetFlow/IPFIX\s*$)");
  static const std::regex version(R"(^    Version: (\d+))");
  static const std::regex length(R"(^    Length: (\d+))");
  static const std::regex export_time(R"(ExportTime: (\d+))");
  static const std::regex sequence(R"(^    FlowSequence: (\d+))");
  static const std::regex domain(R"(^    Observation Domain Id: (\d+))");
  static const std::regex set_start(R"(^    Set \d+ \[id=(\d+)\])");
  static const std::regex set_length(R"(^        FlowSet Length: (\d+))");
  static const std::regex options_template(R"(Options Template \(Id = (\d+)\) \(Scope Count = (\d+);)");
  static const std::regex plain_template(R"(^        Template \(Id = (\d+), Count = (\d+)\))");
  static const std::regex field_start(R"(^            Field \(\d+/\d+\)( \[Scope\])?:)");
  static const std::regex field_type(R"(= Type: (?:(\d+) \[pen|\w+ \((\d+)\)))");
  static const std::regex field_length(R"(^                Length: (\d+))");
  static const std::regex field_pen(R"(^                PEN: .*\((\d+)\))");
  static const std::regex no_template(R"(^        Data \(\d+ bytes\), no template found)");
  static const std::regex flow_start(R"(^        Flow \d+\s*$)");
  static const std::regex enterprise_value(R"(Enterprise Private entry: \(.*\) Type (\d+): Value \(hex bytes\): ([0-9a-f ]+))");
  static const std::regex start_time(R"(^            StartTime: (.*))");
  static const std::regex warning(R"(\[Expert Info \((.*)\): (.*)\])");

  std::vector<TsharkMessage> messages;
  std::istringstream in(text);
  std::string line;
  std::smatch m;
  bool inside = false;  // in an IPFIX message (not in the frame, IP or UDP lines before one)
  while (std::getline(in, line)) {
    if (std::regex_search(line, message_start)) {
      messages.emplace_back();
      inside = true;
      continue;
    }
    if (!line.empty() && line[0] != ' ') inside = false;  // the next frame's first line
    if (!inside) continue;
    TsharkMessage& message = messages.back();
    TsharkSet* set = message.sets.empty() ? nullptr : &message.sets.back();
    TsharkTemplate* tmpl = message.templates.empty() ? nullptr : &message.templates.back();
    if (std::regex_search(line, m, version)) message.version = std::stoi(m[1]);
    else if (std::regex_search(line, m, length)) message.length = std::stoi(m[1]);
    else if (std::regex_search(line, m, export_time)) message.export_time = std::stoll(m[1]);
    else if (std::regex_search(line, m, sequence)) message.sequence = std::stoll(m[1]);
    else if (std::regex_search(line, m, domain)) message.observation_domain = std::stoll(m[1]);
    else if (std::regex_search(line, m, set_start)) message.sets.push_back({.id = std::stoi(m[1])});
    else if (set && std::regex_search(line, m, set_length)) set->length = std::stoi(m[1]);
    else if (std::regex_search(line, m, options_template)) {
      message.templates.push_back({.id = std::stoi(m[1]), .options = true, .scope_count = std::stoi(m[2])});
    } else if (std::regex_search(line, m, plain_template)) {
      message.templates.push_back({.id = std::stoi(m[1])});
    } else if (tmpl && std::regex_search(line, m, field_start)) {
      tmpl->fields.push_back({.scope = m[1].matched});
    } else if (tmpl && !tmpl->fields.empty() && std::regex_search(line, m, field_type)) {
      tmpl->fields.back().type = std::stoi(m[1].matched ? m[1].str() : m[2].str());
    } else if (tmpl && !tmpl->fields.empty() && std::regex_search(line, m, field_length)) {
      tmpl->fields.back().length = std::stoi(m[1]);
    } else if (tmpl && !tmpl->fields.empty() && std::regex_search(line, m, field_pen)) {
      tmpl->fields.back().enterprise = std::stoll(m[1]);
    } else if (set && std::regex_search(line, no_template)) {
      set->no_template = true;
    } else if (set && std::regex_search(line, flow_start)) {
      set->flows.emplace_back();
    } else if (set && !set->flows.empty() && std::regex_search(line, m, enterprise_value)) {
      set->flows.back().enterprise_values[std::stoi(m[1])] = bytes_of_hex(m[2]);
    } else if (set && !set->flows.empty() && std::regex_search(line, m, start_time)) {
      set->flows.back().start_time = m[1];
    }
    if (std::regex_search(line, m, warning)) message.warnings.push_back(m[1].str() + ": " + m[2].str());
  }
  return messages;
}

}  // namespace

std::vector<TsharkMessage> decode_with_tshark(const std::vector<std::string>& datagrams, uint16_t source_port,
                                              uint16_t destination_port, const fs::path& work, std::string* printed) {
  fs::create_directories(work);
  write_file(work / "datagrams.txt", hex_dump(datagrams));
  run({"text2pcap", "-q", "-u", std::to_string(source_port) + "," + std::to_string(destination_port),
       (work / "datagrams.txt").string(), (work / "datagrams.pcap").string()},
      work);
  const ProcessResult shown = run({"tshark", "-r", (work / "datagrams.pcap").string(), "-d",
                                   "udp.port==" + std::to_string(destination_port) + ",cflow", "-V"},
                                  work);
  if (printed) *printed = shown.out;
  return parse_tshark(shown.out);
}

}  // namespace quillmere::test_support
