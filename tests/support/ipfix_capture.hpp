// Reception-report peers for tests: a UDP receiver on 127.0.0.1:0 that keeps every datagram
// with the port it came from, and Debian's tshark as the independent reader of what was sent
// (the datagrams written to a capture with text2pcap, then `tshark -V` read back into
// records).
#pragma once

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quillmere::test_support {

struct ReceivedDatagram {
  std::string bytes;
  uint16_t source_port = 0;
};

class UdpReceiver {
 public:
  UdpReceiver();  // bound to 127.0.0.1 on a free port, receiving on a thread of its own
  ~UdpReceiver();
  UdpReceiver(const UdpReceiver&) = delete;
  UdpReceiver& operator=(const UdpReceiver&) = delete;

  uint16_t port() const { return port_; }
  // Waits until at least `count` datagrams arrived or `timeout` passed; all received so far.
  std::vector<ReceivedDatagram> wait_for(size_t count, std::chrono::milliseconds timeout) const;
  std::vector<ReceivedDatagram> received() const;

 private:
  void receive();

  boost::asio::io_context io_;
  boost::asio::ip::udp::socket socket_;
  uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<ReceivedDatagram> received_;  // guarded by mutex_
  std::array<char, 65536> buffer_{};
  boost::asio::ip::udp::endpoint sender_;
  std::thread thread_;
};

// What tshark shows of one IPFIX message.
struct TsharkField {
  int type = -1;
  int length = -1;
  std::optional<long long> enterprise;  // the PEN, when the field has one
  bool scope = false;
};
struct TsharkTemplate {
  int id = -1;
  bool options = false;
  int scope_count = 0;
  std::vector<TsharkField> fields;
};
struct TsharkFlow {
  std::map<int, std::string> enterprise_values;  // type -> the value's bytes (from tshark's hex)
  std::string start_time;                        // tshark's StartTime text
};
struct TsharkSet {
  int id = -1;
  int length = -1;
  bool no_template = false;  // tshark found no template for this data set
  std::vector<TsharkFlow> flows;
};
struct TsharkMessage {
  int version = -1;
  int length = -1;
  long long export_time = -1;
  long long sequence = -1;
  long long observation_domain = -1;
  std::vector<TsharkTemplate> templates;
  std::vector<TsharkSet> sets;  // every set in order, template sets included
  std::vector<std::string> warnings;  // tshark's expert-info lines
};

// Writes the datagrams (as UDP from `source_port` to `destination_port`) to a capture with
// text2pcap, decodes it with `tshark -r CAPTURE -d udp.port==DESTINATION,cflow -V` and reads
// its text. `printed` receives tshark's text. Throws std::runtime_error when a program fails.
std::vector<TsharkMessage> decode_with_tshark(const std::vector<std::string>& datagrams, uint16_t source_port,
                                              uint16_t destination_port, const std::filesystem::path& work,
                                              std::string* printed = nullptr);

// True when text2pcap and tshark are installed.
bool tshark_installed();

// The seconds since the Unix epoch of tshark's time text ("Nov 14, 2023 22:13:20.000000000 UTC").
std::optional<long long> tshark_time_seconds(const std::string& text);

// The big-endian number in a value's bytes (at most 8).
long long big_endian(const std::string& bytes);

}  // namespace quillmere::test_support
