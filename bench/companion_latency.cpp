// Companion datagram latency: from a decode record being stored (its `decoded_at`, on the
// wall clock) to its Decode datagram arriving at a receiver on 127.0.0.1, timestamped there,
// through the real path: Ft8DecoderService (a stand-in jt9 printing a busy cycle of 30 lines)
// → its listener → CompanionLink's thread → the socket. The peer, in the same run, sends the
// same bytes bare: one timestamp, then one sendto per datagram from a plain socket, to the same
// receiver. Rounds alternate between the two. Goal: every datagram within 5 ms of its record.
//
//   bench_companion_latency [rounds]     (default 200)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "companions/companion_link.hpp"
#include "decoder/decoder_service.hpp"

using namespace quillmere;
namespace fs = std::filesystem;

namespace {

constexpr size_t FRAME_BYTES = 8192;
constexpr int CYCLE_FRAMES = 176;
constexpr long long FIRST_CYCLE = 1717243215;  // 2024-06-01 12:00:15 UTC
constexpr int RECORDS_PER_CYCLE = 30;

double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Receives Decode datagrams on 127.0.0.1 and keeps their arrival times.
class Receiver {
 public:
  Receiver() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~Receiver() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    const int poke = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    ::sendto(poke, "", 0, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(poke);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

  // Waits for `count` Decode datagrams since the last take and hands over their arrival times.
  std::vector<double> take(size_t count) {
    std::unique_lock lock(mutex_);
    arrived_cv_.wait_for(lock, std::chrono::seconds(10), [&] { return arrivals_.size() >= count; });
    std::vector<double> out;
    out.swap(arrivals_);
    return out;
  }

 private:
  void run() {
    char buffer[2048];
    while (!stop_) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      const double at = wall_now();
      if (n < 12) continue;
      const unsigned type = (static_cast<unsigned char>(buffer[8]) << 24) | (static_cast<unsigned char>(buffer[9]) << 16) |
                            (static_cast<unsigned char>(buffer[10]) << 8) | static_cast<unsigned char>(buffer[11]);
      if (type != static_cast<unsigned>(MessageType::DECODE)) continue;
      std::lock_guard lock(mutex_);
      arrivals_.push_back(at);
      arrived_cv_.notify_all();
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable arrived_cv_;
  std::vector<double> arrivals_;
};

// The stand-in jt9: a busy cycle of RECORDS_PER_CYCLE decode lines.
fs::path write_jt9(const fs::path& dir) {
  const fs::path script = dir / "jt9";
  std::ofstream out(script);
  out << "#!/bin/sh\ncat <<'EOF'\n";
  for (int i = 0; i < RECORDS_PER_CYCLE; ++i) {
    out << "120015 " << -20 + i % 30 << "  0.1 " << 300 + 90 * i << " ~  CQ K" << i << "ABC FN42\n";
  }
  out << "<DecodeFinished>   0  " << RECORDS_PER_CYCLE << "        0\nEOF\n";
  out.close();
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

struct Stored {
  std::mutex mutex;
  std::condition_variable cv;
  double decoded_at = 0;
  std::vector<DecodeRecord> records;
  long long cycles = 0;
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const size_t at = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[at];
}

struct Latencies {
  std::vector<double> all, first, last;  // every datagram; the first and the last of each cycle
  void add(const std::vector<double>& arrivals, double since) {
    for (double at : arrivals) all.push_back(at - since);
    first.push_back(arrivals.front() - since);
    last.push_back(arrivals.back() - since);
  }
};

void report(const char* name, const Latencies& l) {
  auto ms = [](const std::vector<double>& v, double p) { return percentile(v, p) * 1e3; };
  std::printf("  %s (%zu datagrams)\n", name, l.all.size());
  std::printf("    every datagram:  median %6.3f ms  p99 %6.3f ms  max %6.3f ms\n", ms(l.all, 0.5), ms(l.all, 0.99), ms(l.all, 1));
  std::printf("    first of cycle:  median %6.3f ms  p99 %6.3f ms  max %6.3f ms\n", ms(l.first, 0.5), ms(l.first, 0.99),
              ms(l.first, 1));
  std::printf("    last of cycle:   median %6.3f ms  p99 %6.3f ms  max %6.3f ms\n", ms(l.last, 0.5), ms(l.last, 0.99), ms(l.last, 1));
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  char pattern[] = "/tmp/quillmere-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const fs::path dir = pattern;
  const fs::path jt9 = write_jt9(dir);

  Receiver receiver;
  Settings settings;
  settings.udp_server = "127.0.0.1:" + std::to_string(receiver.port());
  auto link = std::make_shared<CompanionLink>(settings, CompanionLink::Hooks{});

  Ft8DecoderService decoder(dir / "data", CAPTURE_SAMPLE_RATE, {}, DEFAULT_STATION_CALL, DEFAULT_STATION_GRID, jt9.string(),
                            "/bin/true");
  decoder.add_listener(link->decoder_listener());
  Stored stored;
  decoder.add_listener({.cycle_stored =
                            [&](const std::vector<DecodeRecord>& records) {
                              std::lock_guard lock(stored.mutex);
                              stored.records = records;
                              stored.decoded_at = records.empty() ? 0 : records.front().decoded_at;
                              ++stored.cycles;
                              stored.cv.notify_all();
                            },
                        .state_changed = {}});
  link->start();
  decoder.start();

  // The bare peer's socket and the bytes it sends: the link's own datagrams for the cycle.
  const int bare = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(receiver.port()));

  const std::string frame(FRAME_BYTES, '\0');
  const double frame_seconds = static_cast<double>(FRAME_BYTES / 2) / CAPTURE_SAMPLE_RATE;
  Latencies link_latency, bare_latency;
  for (int r = 0; r <= rounds; ++r) {  // round 0 warms both paths up
    // The link: a whole cycle fed, the closing frame queues it, jt9 prints 30 lines.
    const long long cycle = FIRST_CYCLE + 15 * r;
    for (int i = 0; i < CYCLE_FRAMES; ++i) decoder.feed(frame, static_cast<double>(cycle) + (i + 1) * frame_seconds);
    decoder.feed(frame, static_cast<double>(cycle + 15) + frame_seconds);
    std::vector<DecodeRecord> records;
    double decoded_at = 0;
    {
      std::unique_lock lock(stored.mutex);
      stored.cv.wait_for(lock, std::chrono::seconds(20), [&] { return stored.cycles >= r + 1; });
      records = stored.records;
      decoded_at = stored.decoded_at;
    }
    const std::vector<double> arrivals = receiver.take(records.size());
    if (records.size() != RECORDS_PER_CYCLE || arrivals.size() != records.size()) {
      std::fprintf(stderr, "round %d: %zu records, %zu datagrams\n", r, records.size(), arrivals.size());
      return 1;
    }
    std::vector<std::string> datagrams;
    for (const auto& record : records) datagrams.push_back(encode_decode(3, "Quillmere", record, true));
    if (r > 0) link_latency.add(arrivals, decoded_at);
    // The peer: the same bytes, one timestamp, then a sendto each.
    const double sent_at = wall_now();
    for (const auto& d : datagrams) ::sendto(bare, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    const std::vector<double> bare_arrivals = receiver.take(datagrams.size());
    if (bare_arrivals.size() != datagrams.size()) {
      std::fprintf(stderr, "round %d: the bare datagrams did not all arrive\n", r);
      return 1;
    }
    if (r > 0) bare_latency.add(bare_arrivals, sent_at);
  }
  decoder.stop();
  link->stop();
  ::close(bare);

  std::printf("Decode datagram latency, record stored -> datagram received on 127.0.0.1, %d cycles of %d records\n", rounds,
              RECORDS_PER_CYCLE);
  report("CompanionLink: the decoder's listener, the link's thread, its socket", link_latency);
  report("peer: a bare sendto of the same bytes", bare_latency);
  const double worst = percentile(link_latency.all, 1);
  std::printf("  goal every datagram within 5 ms of its record: %s (worst %.3f ms)\n", worst <= 0.005 ? "met" : "NOT met",
              worst * 1e3);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
