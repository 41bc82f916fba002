#include "radio/rigctld_client.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cmath>

#include "radio/rigctld_session.hpp"

namespace quillmere {
namespace {

namespace net = boost::asio;

// Runs `operation(session)` to its end on an I/O context of this thread's own: the blocking
// form of an operation. Its result, or what it threw.
template <class Operation>
auto in_session(const RigctldClient& rig, Operation operation) {
  using Result = typename std::invoke_result_t<Operation, RigctldSession&>::value_type;
  net::io_context io(1);
  auto done = net::co_spawn(
      io,
      [&rig, operation]() -> net::awaitable<Result> {
        RigctldSession session(rig);
        Result result = co_await operation(session);
        co_await session.finish();
        co_return result;
      },
      net::use_future);
  io.run();
  return done.get();
}

}  // namespace

std::vector<std::string> meters_present(const Telemetry& t) {
  const std::optional<double> values[] = {t.swr, t.alc_percent, t.forward_power_w, t.voltage_v, t.current_a};
  std::vector<std::string> names;
  for (size_t i = 0; i < METER_READINGS.size(); ++i) {
    if (values[i]) names.emplace_back(METER_READINGS[i]);
  }
  return names;
}

RigctldClient::RigctldClient(std::string host, int port, bool allow_tx, double timeout)
    : host_(std::move(host)), port_(port), allow_tx_(allow_tx), timeout_(timeout) {}

std::chrono::milliseconds RigctldClient::exchange_timeout() const {
  return std::chrono::milliseconds(std::max(1L, std::lround(timeout_ * 1000.0)));
}

std::vector<std::string> RigctldClient::command_(const std::string& command) const {
  return in_session(*this, [command](RigctldSession& s) { return s.command(command); });
}

std::optional<long long> RigctldClient::frequency() const {
  return in_session(*this, [](RigctldSession& s) { return s.frequency(); });
}

std::optional<std::string> RigctldClient::mode() const {
  return in_session(*this, [](RigctldSession& s) { return s.mode(); });
}

std::optional<double> RigctldClient::level(const std::string& name) const {
  return in_session(*this, [name](RigctldSession& s) { return s.level(name); });
}

std::optional<bool> RigctldClient::ptt() const {
  return in_session(*this, [](RigctldSession& s) { return s.ptt(); });
}

Telemetry RigctldClient::telemetry() const {
  return in_session(*this, [](RigctldSession& s) { return s.telemetry(); });
}

MeterReading RigctldClient::meters() const {
  return in_session(*this, [](RigctldSession& s) -> net::awaitable<MeterReading> {
    MeterReading reading;
    reading.telemetry = co_await s.telemetry();
    reading.ptt = co_await s.ptt();
    co_return reading;
  });
}

std::optional<long long> RigctldClient::set_frequency(long long frequency_hz) const {
  if (frequency_hz <= 0) return std::nullopt;
  return in_session(*this, [frequency_hz](RigctldSession& s) -> net::awaitable<std::optional<long long>> {
    co_await s.read_from_radio();
    std::optional<long long> read_back;
    if (co_await s.change("F " + std::to_string(frequency_hz))) read_back = co_await s.frequency();
    co_await s.restore_cache();
    co_return read_back;
  });
}

std::optional<std::string> RigctldClient::set_mode(const std::string& hamlib_mode, long long passband_hz) const {
  return in_session(*this, [hamlib_mode, passband_hz](RigctldSession& s) -> net::awaitable<std::optional<std::string>> {
    co_await s.read_from_radio();
    std::optional<std::string> read_back;
    if (co_await s.change("M " + hamlib_mode + " " + std::to_string(passband_hz))) read_back = co_await s.mode();
    co_await s.restore_cache();
    co_return read_back;
  });
}

namespace {

// The steps of tune() on one session, the cache already off.
net::awaitable<Tuning> tune_steps(RigctldSession& s, long long frequency_hz, const std::string& set_mode_command,
                                  const std::string& hamlib_mode) {
  Tuning t;
  const auto set_mode = [&]() -> net::awaitable<std::optional<std::string>> {
    if (!co_await s.change(set_mode_command)) co_return std::nullopt;
    co_return co_await s.mode();
  };
  t.mode = co_await set_mode();
  if (t.mode != hamlib_mode) co_return t;
  if (co_await s.change("F " + std::to_string(frequency_hz))) t.frequency_hz = co_await s.frequency();
  if (t.frequency_hz != frequency_hz) co_return t;
  // A radio that keeps a mode per band takes that band's mode with the frequency.
  t.mode = co_await s.mode();
  if (t.mode == hamlib_mode) co_return t;
  t.mode = co_await set_mode();
  if (t.mode != hamlib_mode) co_return t;
  t.frequency_hz = co_await s.frequency();
  co_return t;
}

}  // namespace

Tuning RigctldClient::tune(long long frequency_hz, const std::string& hamlib_mode, long long passband_hz) const {
  const std::string set_mode_command = "M " + hamlib_mode + " " + std::to_string(passband_hz);
  return in_session(*this, [=](RigctldSession& s) -> net::awaitable<Tuning> {
    co_await s.read_from_radio();
    Tuning t = co_await tune_steps(s, frequency_hz, set_mode_command, hamlib_mode);
    co_await s.restore_cache();
    co_return t;
  });
}

bool RigctldClient::stop_tx() const {
  return in_session(*this, [](RigctldSession& s) -> net::awaitable<bool> {
    const bool accepted = co_await s.change("T 0");
    // The release first, whatever follows; then what the radio itself reports.
    co_await s.read_from_radio();
    const std::optional<bool> keyed = co_await s.ptt();
    co_await s.restore_cache();
    co_return keyed ? !*keyed : accepted;
  });
}

void RigctldClient::set_ptt(bool enabled) const {
  if (enabled && !allow_tx_) throw PermissionDenied("Live transmit is locked");
  command_(enabled ? "T 1" : "T 0");
}

}  // namespace quillmere
