#include "radio/rigctld_client.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "async_tcp_exchange.hpp"
#include "tcp_exchange.hpp"
#include "text.hpp"
#include "unicode_text.hpp"
#include "utf8.hpp"

namespace quillmere {
namespace {

namespace net = boost::asio;

// An answer beyond this is not from rigctld; the rest is left unread.
constexpr size_t MAX_ANSWER_BYTES = 64 * 1024;

int timeout_ms(double seconds) { return std::max(1, static_cast<int>(std::lround(seconds * 1000.0))); }

// The lines of an answer (split_lines), each trimmed, without the empty ones.
std::vector<std::string> answer_lines(const std::string& text) {
  std::vector<std::string> lines;
  for (const auto& raw : split_lines(text)) {
    std::string line = trim(raw);
    if (!line.empty()) lines.push_back(std::move(line));
  }
  return lines;
}

bool is_error_report(const std::string& line) { return line.rfind("RPRT", 0) == 0; }

bool has_failure_report(const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    if (is_error_report(line) && line != "RPRT 0") return true;
  }
  return false;
}

std::optional<double> first_number(const std::vector<std::string>& lines) {
  if (lines.empty()) return std::nullopt;
  double v;
  if (!parse_real(lines.front(), v) || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<long long> truncated(std::optional<double> v) {
  if (!v || std::fabs(*v) >= 9.2e18) return std::nullopt;
  return static_cast<long long>(std::trunc(*v));
}

// The meters from the five levels: ALC in percent (a fraction of one is scaled), the reflected
// power from the SWR and the forward power.
Telemetry telemetry_from(std::optional<double> swr, std::optional<double> alc, std::optional<double> forward,
                         std::optional<double> voltage, std::optional<double> current) {
  std::optional<double> alc_percent;
  if (alc) alc_percent = (*alc >= 0.0 && *alc <= 1.0) ? *alc * 100.0 : *alc;
  std::optional<double> reflected;
  if (swr && *swr >= 1.0 && forward && *forward >= 0.0) {
    const double coefficient = (*swr - 1.0) / (*swr + 1.0);
    reflected = *forward * (coefficient * coefficient);
  }
  Telemetry t;
  t.swr = swr;
  t.alc_percent = alc_percent;
  t.forward_power_w = forward;
  t.reflected_power_w = reflected;
  t.voltage_v = voltage;
  t.current_a = current;
  t.timestamp = now_seconds();
  return t;
}

}  // namespace

RigctldClient::RigctldClient(std::string host, int port, bool allow_tx, double timeout)
    : host_(std::move(host)), port_(port), allow_tx_(allow_tx), timeout_(timeout) {}

std::string RigctldClient::command_line(const std::string& command) {
  std::string line(trim_end_view(command));
  line += '\n';
  return line;
}

RigctldClient::Attempt RigctldClient::Attempt::of(const std::string& answer) {
  Attempt a;
  a.lines = answer_lines(sanitize_utf8(answer));
  a.dropped = a.lines.empty();
  return a;
}

RigctldClient::Attempt RigctldClient::Attempt::failed(const TcpError& error) {
  Attempt a;
  a.error = error.what();
  a.dropped = error.kind() == TcpError::Kind::Reset;
  return a;
}

std::vector<std::string> RigctldClient::Attempt::result() && {
  if (error) throw RigctldError(*error);
  return std::move(lines);
}

// The whole answer: rigctld closes after the half-close, so an answer split over several TCP
// segments is read to its end. Waiting for that close also keeps exchanges apart: closing
// first makes rigctld drop the next connection many times more often (bench_status_latency
// counts both kinds against Hamlib's dummy rig).
RigctldClient::Attempt RigctldClient::exchange_once(const std::string& command) const {
  try {
    return Attempt::of(tcp_exchange(host_, port_, command_line(command), exchange_timeout(), MAX_ANSWER_BYTES));
  } catch (const TcpError& e) {
    return Attempt::failed(e);
  }
}

net::awaitable<RigctldClient::Attempt> RigctldClient::async_exchange_once(std::string command) const {
  try {
    co_return Attempt::of(co_await async_tcp_exchange(host_, port_, command_line(command), exchange_timeout(), MAX_ANSWER_BYTES));
  } catch (const TcpError& e) {
    co_return Attempt::failed(e);
  }
}

std::chrono::milliseconds RigctldClient::exchange_timeout() const { return std::chrono::milliseconds(timeout_ms(timeout_)); }

// Hamlib's rigctld now and then drops a one-command connection before answering: it resets
// it, or closes it without a byte, far more often while the machine is busy (a quarter of all
// exchanges against the dummy rig beside one busy core). Every command we send is idempotent,
// so such an exchange is repeated on a fresh connection. The first pause is short: it only
// lets the daemon finish with the connection it dropped (repeated at once, the next one is
// often dropped too, while a millisecond's pause doubled a status read on that busy machine).
// A refused connection or a time-out is not repeated.
std::vector<std::string> RigctldClient::command_(const std::string& command) const {
  for (size_t attempt = 0;; ++attempt) {
    Attempt a = exchange_once(command);
    if (!a.dropped || attempt == DROP_PAUSES.size()) return std::move(a).result();
    std::this_thread::sleep_for(DROP_PAUSES[attempt]);
  }
}

net::awaitable<std::vector<std::string>> RigctldClient::async_command(std::string command) const {
  net::steady_timer pause(co_await net::this_coro::executor);
  for (size_t attempt = 0;; ++attempt) {
    Attempt a = co_await async_exchange_once(command);
    if (!a.dropped || attempt == DROP_PAUSES.size()) co_return std::move(a).result();
    pause.expires_after(DROP_PAUSES[attempt]);
    co_await pause.async_wait(net::use_awaitable);
  }
}

std::optional<long long> RigctldClient::frequency() const {
  try {
    return truncated(first_number(command_("f")));
  } catch (const RigctldError&) {
    return std::nullopt;
  }
}

net::awaitable<std::optional<long long>> RigctldClient::async_frequency() const {
  try {
    co_return truncated(first_number(co_await async_command("f")));
  } catch (const RigctldError&) {
    co_return std::nullopt;
  }
}

std::optional<long long> RigctldClient::set_frequency(long long frequency_hz) const {
  if (frequency_hz <= 0) return std::nullopt;
  try {
    if (has_failure_report(command_("F " + std::to_string(frequency_hz)))) return std::nullopt;
  } catch (const RigctldError&) {
    return std::nullopt;
  }
  return frequency();
}

std::optional<std::string> RigctldClient::mode() const {
  try {
    auto lines = command_("m");
    if (lines.empty()) return std::nullopt;
    return lines.front();
  } catch (const RigctldError&) {
    return std::nullopt;
  }
}

std::optional<std::string> RigctldClient::set_mode(const std::string& hamlib_mode, long long passband_hz) const {
  try {
    if (has_failure_report(command_("M " + hamlib_mode + " " + std::to_string(passband_hz)))) return std::nullopt;
  } catch (const RigctldError&) {
    return std::nullopt;
  }
  return mode();
}

std::optional<double> RigctldClient::level(const std::string& name) const {
  try {
    return first_number(command_("l " + name));
  } catch (const RigctldError&) {
    return std::nullopt;
  }
}

net::awaitable<std::optional<double>> RigctldClient::async_level(std::string name) const {
  try {
    co_return first_number(co_await async_command("l " + name));
  } catch (const RigctldError&) {
    co_return std::nullopt;
  }
}

std::optional<bool> RigctldClient::ptt() const {
  try {
    auto value = truncated(first_number(command_("t")));
    if (!value) return std::nullopt;
    return *value != 0;
  } catch (const RigctldError&) {
    return std::nullopt;
  }
}

Telemetry RigctldClient::telemetry() const {
  // In this order, one after the other, as the asynchronous read below.
  const auto swr = level("SWR");
  const auto alc = level("ALC");
  const auto forward = level("RFPOWER_METER_WATTS");
  const auto voltage = level("VD_METER");
  const auto current = level("ID_METER");
  return telemetry_from(swr, alc, forward, voltage, current);
}

net::awaitable<Telemetry> RigctldClient::async_telemetry() const {
  const auto swr = co_await async_level("SWR");
  const auto alc = co_await async_level("ALC");
  const auto forward = co_await async_level("RFPOWER_METER_WATTS");
  const auto voltage = co_await async_level("VD_METER");
  const auto current = co_await async_level("ID_METER");
  co_return telemetry_from(swr, alc, forward, voltage, current);
}

bool RigctldClient::stop_tx() const {
  try {
    return !has_failure_report(command_("T 0"));
  } catch (const RigctldError&) {
    return false;
  }
}

void RigctldClient::set_ptt(bool enabled) const {
  if (enabled && !allow_tx_) throw PermissionDenied("Live transmit is locked");
  command_(enabled ? "T 1" : "T 0");
}

}  // namespace quillmere
