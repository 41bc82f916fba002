#include "radio/rigctld_session.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>

#include "radio/rigctld_client.hpp"
#include "text.hpp"
#include "unicode_text.hpp"
#include "utf8.hpp"

namespace quillmere {
namespace {

namespace net = boost::asio;

// An answer beyond this is not from rigctld; the rest is left unread.
constexpr size_t MAX_ANSWER_BYTES = 64 * 1024;
// How long the end of a session waits for the daemon to close after the half-close.
constexpr std::chrono::milliseconds FINISH_WAIT{1000};

bool is_error_report(std::string_view line) { return line.rfind("RPRT", 0) == 0; }

// The lines of an answer (split_lines), each trimmed, without the empty ones.
std::vector<std::string> answer_lines(const std::string& text) {
  std::vector<std::string> lines;
  for (const auto& raw : split_lines(text)) {
    std::string line = trim(raw);
    if (!line.empty()) lines.push_back(std::move(line));
  }
  return lines;
}

// An extended answer ("get_mode:", "Mode: PKTUSB", "Passband: 3000", "RPRT 0") as the plain
// form's lines: the values without their names when the command succeeded ("PKTUSB",
// "3000"), the error report line alone when it failed or gave no value ("RPRT -11",
// "RPRT 0" for a change). An answer cut before its report gives the values it has.
std::vector<std::string> plain_lines(const std::string& answer) {
  std::vector<std::string> lines = answer_lines(sanitize_utf8(answer));
  std::vector<std::string> values;
  std::optional<std::string> report;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (is_error_report(line)) {
      report = line;
      break;
    }
    if (i == 0 && line.find(':') != std::string::npos) continue;  // the echo of the command
    const size_t named = line.find(": ");
    values.push_back(named == std::string::npos ? line : trim(line.substr(named + 2)));
  }
  if (!report) return values;
  if (*report != "RPRT 0" || values.empty()) return {*report};
  return values;
}

bool has_failure_report(const std::vector<std::string>& lines) {
  return std::any_of(lines.begin(), lines.end(),
                     [](const std::string& line) { return is_error_report(line) && line != "RPRT 0"; });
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

// The end of the first line that starts with "RPRT" in `text` (after its line feed), or npos.
size_t report_end(const std::string& text) {
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) return std::string::npos;
    if (is_error_report(trim_view(std::string_view(text).substr(start, end - start)))) return end + 1;
    start = end + 1;
  }
  return std::string::npos;
}

}  // namespace

RigctldSession::RigctldSession(const RigctldClient& rig) : rig_(rig) {}

RigctldSession::~RigctldSession() = default;

void RigctldSession::drop_connection() {
  if (connection_) connection_->close();
  connection_.reset();
  pending_.clear();
}

// The answer to the command just sent: up to and with its "RPRT" line. A daemon that closes
// first gives what came before (possibly nothing); an answer past the byte cap is cut there.
// Either way the connection is done with.
net::awaitable<std::string> RigctldSession::read_answer(TcpDeadline deadline) {
  while (true) {
    if (const size_t end = report_end(pending_); end != std::string::npos) {
      std::string answer = pending_.substr(0, end);
      pending_.erase(0, end);
      co_return answer;
    }
    if (pending_.size() >= MAX_ANSWER_BYTES) break;
    if (!co_await connection_->receive_some(pending_, deadline, MAX_ANSWER_BYTES - pending_.size())) break;
  }
  std::string answer = std::move(pending_);
  drop_connection();
  co_return answer;
}

net::awaitable<RigctldSession::Attempt> RigctldSession::attempt(const std::string& line) {
  const TcpDeadline deadline = deadline_after(rig_.exchange_timeout());
  try {
    if (!connection_) connection_.emplace(co_await AsyncTcpConnection::connect(rig_.host(), rig_.port(), deadline));
    co_await connection_->send_all(line, deadline);
    std::string answer = co_await read_answer(deadline);
    Attempt a;
    a.dropped = answer.empty();
    a.answer = std::move(answer);
    co_return a;
  } catch (const TcpError& e) {
    drop_connection();
    if (e.kind() == TcpError::Kind::TimedOut) timed_out_ = true;
    Attempt a;
    a.error = e;
    a.dropped = e.kind() == TcpError::Kind::Reset;
    co_return a;
  }
}

// Hamlib's rigctld now and then drops a connection before answering: it resets it, or closes
// it without a byte, far more often on a busy machine (a quarter of all one-command
// connections against the dummy rig beside one busy core). Every command we send is
// idempotent, so such a command is sent again on a fresh connection. The first pause is short:
// it only lets the daemon finish with the connection it dropped (sent again at once, the next
// one is often dropped too, while a millisecond's pause doubled a status read on that busy
// machine).
net::awaitable<std::vector<std::string>> RigctldSession::command(std::string command) {
  if (timed_out_) throw RigctldError("not sent: the daemon did not answer an earlier command in time");
  const std::string line = "+" + std::string(trim_end_view(command)) + "\n";
  net::steady_timer pause(co_await net::this_coro::executor);
  for (size_t attempt_number = 0;; ++attempt_number) {
    Attempt a = co_await attempt(line);
    if (!a.dropped || attempt_number == DROP_PAUSES.size()) {
      if (a.error) throw RigctldError(a.error->what());
      co_return plain_lines(*a.answer);
    }
    pause.expires_after(DROP_PAUSES[attempt_number]);
    co_await pause.async_wait(net::use_awaitable);
  }
}

net::awaitable<void> RigctldSession::finish() {
  if (!connection_) co_return;
  connection_->shutdown_send();
  const TcpDeadline deadline = deadline_after(std::min(FINISH_WAIT, rig_.exchange_timeout()));
  try {
    std::string rest;
    while (rest.size() < MAX_ANSWER_BYTES && co_await connection_->receive_some(rest, deadline)) {
    }
  } catch (const TcpError&) {
    // The daemon did not close in time or reset: the connection is done with either way.
  }
  drop_connection();
}

net::awaitable<std::optional<long long>> RigctldSession::frequency() {
  try {
    co_return truncated(first_number(co_await command("f")));
  } catch (const RigctldError&) {
    co_return std::nullopt;
  }
}

net::awaitable<std::optional<std::string>> RigctldSession::mode() {
  try {
    auto lines = co_await command("m");
    if (lines.empty()) co_return std::nullopt;
    co_return lines.front();
  } catch (const RigctldError&) {
    co_return std::nullopt;
  }
}

net::awaitable<std::optional<double>> RigctldSession::level(std::string name) {
  try {
    co_return first_number(co_await command("l " + name));
  } catch (const RigctldError&) {
    co_return std::nullopt;
  }
}

net::awaitable<std::optional<bool>> RigctldSession::ptt() {
  try {
    const auto value = truncated(first_number(co_await command("t")));
    if (!value) co_return std::nullopt;
    co_return *value != 0;
  } catch (const RigctldError&) {
    co_return std::nullopt;
  }
}

net::awaitable<Telemetry> RigctldSession::telemetry() {
  const auto swr = co_await level("SWR");
  const auto alc = co_await level("ALC");
  const auto forward = co_await level("RFPOWER_METER_WATTS");
  const auto voltage = co_await level("VD_METER");
  const auto current = co_await level("ID_METER");
  co_return telemetry_from(swr, alc, forward, voltage, current);
}

net::awaitable<bool> RigctldSession::change(std::string command_text) {
  try {
    co_return !has_failure_report(co_await command(std::move(command_text)));
  } catch (const RigctldError&) {
    co_return false;
  }
}

// Hamlib's rigctld answers reads from what it last saw or set for up to its cache time (500 ms
// by default): a mode read right after a change reports the mode asked for, whatever the radio
// did. "\set_cache 0" turns that off for every client of the daemon, so the previous time is
// set again afterwards.
net::awaitable<void> RigctldSession::read_from_radio() {
  std::optional<long long> cache_ms;
  try {
    cache_ms = truncated(first_number(co_await command("\\get_cache")));
  } catch (const RigctldError&) {
    co_return;
  }
  if (!cache_ms || *cache_ms <= 0) co_return;  // no cache, or none in this daemon
  if (co_await change("\\set_cache 0")) cache_ms_to_restore_ = cache_ms;
}

net::awaitable<void> RigctldSession::restore_cache() {
  if (!cache_ms_to_restore_) co_return;
  const long long ms = *cache_ms_to_restore_;
  cache_ms_to_restore_.reset();
  co_await change("\\set_cache " + std::to_string(ms));
}

}  // namespace quillmere
