#include "companions/companion_link.hpp"

#include <pthread.h>

#include <algorithm>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/post.hpp>
#include <stdexcept>

#include "band_plan.hpp"
#include "companions/revision.hpp"
#include "failure_trace.hpp"
#include "http/work_lane.hpp"
#include "json_text.hpp"
#include "models.hpp"
#include "version.hpp"

namespace quillmere {
namespace ip = boost::asio::ip;
namespace {

std::optional<HostPort> server_of(const std::string& text) {
  if (text.empty()) return std::nullopt;
  auto parts = split_host_port(text);
  if (!parts) {
    throw ConfigError("FT8_UDP_SERVER must be host:port with a port of 1-65535 (for example 127.0.0.1:2237 or "
                      "239.255.0.1:2237), got '" + text + "'");
  }
  return parts;
}

size_t sent_index(MessageType type) {
  switch (type) {
    case MessageType::HEARTBEAT: return 0;
    case MessageType::STATUS: return 1;
    case MessageType::DECODE: return 2;
    case MessageType::CLEAR: return 3;
    default: return 4;  // CLOSE
  }
}

size_t received_index(std::uint32_t type) {
  switch (static_cast<MessageType>(type)) {
    case MessageType::HEARTBEAT: return 0;
    case MessageType::CLEAR: return 1;
    case MessageType::REPLY: return 2;
    case MessageType::CLOSE: return 3;
    case MessageType::REPLAY: return 4;
    case MessageType::HALT_TX: return 5;
    case MessageType::FREE_TEXT: return 6;
    case MessageType::LOCATION: return 7;
    case MessageType::HIGHLIGHT_CALLSIGN: return 8;
    case MessageType::SWITCH_CONFIGURATION: return 9;
    case MessageType::CONFIGURE: return 10;
    default: return 11;  // other
  }
}

std::string endpoint_text(const ip::udp::endpoint& e) {
  const std::string address = e.address().to_string();
  return (e.address().is_v6() ? "[" + address + "]" : address) + ":" + std::to_string(e.port());
}

// The dial frequency a status text reports: nullopt when the radio was not read.
std::optional<std::optional<long long>> dial_frequency_of(const std::string& text) {
  const Json status = Json::parse(text, nullptr, false);
  if (!status.is_object()) return std::nullopt;
  if (status.value("radio_state", "") == "disconnected") return std::optional<long long>();
  const auto frequency = status.find("dial_frequency_hz");
  if (frequency == status.end() || !frequency->is_number_integer()) return std::nullopt;
  return std::optional<long long>(frequency->get<long long>());
}

template <class Names, class Counts>
Json counts_json(const Names& names, const Counts& counts) {
  Json j = Json::object();
  for (size_t i = 0; i < names.size(); ++i) j[names[i]] = counts[i];
  return j;
}

}  // namespace

Json to_json(const CompanionProgram& p) {
  Json j = Json::object();
  j["id"] = p.id;
  j["address"] = p.address;
  j["last_heard_utc"] = utc_iso(p.last_heard);
  j["schema"] = p.schema;
  j["datagrams"] = p.datagrams;
  return j;
}

CompanionLink::CompanionLink(const Settings& settings, Hooks hooks, Timing timing)
    : server_text_(settings.udp_server),
      server_(server_of(settings.udp_server)),
      id_(settings.udp_id),
      multicast_ttl_(settings.udp_multicast_ttl),
      interface_(settings.udp_interface),
      station_call_(settings.station_call),
      station_grid_(settings.station_grid),
      hooks_(std::move(hooks)),
      timing_(timing),
      socket_(io_),
      heartbeat_timer_(io_),
      peek_timer_(io_),
      cycle_timer_(io_),
      retry_timer_(io_) {}

CompanionLink::~CompanionLink() { stop(); }

void CompanionLink::open_socket() {
  boost::system::error_code ec, ignored;
  const auto& to = address_.destination;
  if (!address_.multicast) {
    // Connected: the kernel hands us only what comes from the server's address and port.
    socket_.open(to.protocol(), ec);
    if (!ec) socket_.connect(to, ec);
    if (ec) {
      socket_.close(ignored);
      throw std::runtime_error("FT8_UDP_SERVER: cannot send to " + endpoint_text(to) + ": " + ec.message());
    }
  } else {
    const std::string where = address_.interface.to_string();
    socket_.open(ip::udp::v4(), ec);
    if (!ec) socket_.bind(ip::udp::endpoint(address_.interface, 0), ec);
    if (!ec) socket_.set_option(ip::multicast::outbound_interface(address_.interface), ec);
    if (!ec) socket_.set_option(ip::multicast::hops(multicast_ttl_), ec);
    if (!ec) socket_.set_option(ip::multicast::enable_loopback(true), ec);
    if (ec) {
      socket_.close(ignored);
      throw std::runtime_error("FT8_UDP_INTERFACE: cannot send to " + endpoint_text(to) + " from " + where + ": " +
                               ec.message());
    }
  }
  socket_.non_blocking(true, ec);
  const auto local = socket_.local_endpoint(ec);
  std::lock_guard lock(mutex_);
  if (!ec) local_endpoint_ = local;
}

void CompanionLink::start() {
  if (!enabled() || running_) return;
  address_ = resolve_companion_address(*server_, interface_);
  open_socket();
  io_.restart();  // after an earlier stop
  work_.emplace(io_.get_executor());
  running_ = true;
  boost::asio::post(io_, [this] {
    send_heartbeat();
    send_status();
    receive();
    schedule_heartbeat();
    schedule_status_peek();
    schedule_cycle_status();
    read_dial_frequency_when_stale();  // the first Status with a frequency follows at once
  });
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "quillmere-udp");
    for (;;) {
      try {
        io_.run();
        return;
      } catch (const std::exception& e) {
        trace_failure(std::string("companion programs: ") + e.what());
      }
    }
  });
}

void CompanionLink::stop() {
  if (!running_.exchange(false)) return;
  boost::asio::post(io_, [this] {
    send(encode_close(schema(), id_), MessageType::CLOSE);
    heartbeat_timer_.cancel();
    peek_timer_.cancel();
    cycle_timer_.cancel();
    retry_timer_.cancel();
    boost::system::error_code ec;
    socket_.close(ec);
  });
  work_.reset();
  if (thread_.joinable()) thread_.join();
}

DecoderListener CompanionLink::decoder_listener() {
  std::weak_ptr<CompanionLink> weak = weak_from_this();
  DecoderListener listener;
  listener.cycle_stored = [weak](const std::vector<DecodeRecord>& records) {
    const auto self = weak.lock();
    if (!self || !self->running_) return;
    boost::asio::post(self->io_, [link = self.get(), records] { link->store_cycle(records); });
  };
  listener.state_changed = [weak](DecoderState state) {
    const auto self = weak.lock();
    if (!self || !self->running_) return;
    boost::asio::post(self->io_, [link = self.get(), state] { link->set_decoding(state == DecoderState::DECODING); });
  };
  return listener;
}

void CompanionLink::note_dial_frequency(std::optional<long long> frequency_hz) {
  if (!running_) return;
  boost::asio::post(io_, [this, frequency_hz] { apply_dial_frequency(frequency_hz); });
}

std::optional<ip::udp::endpoint> CompanionLink::local_endpoint() const {
  std::lock_guard lock(mutex_);
  return local_endpoint_;
}

Json CompanionLink::stats() const {
  Json j = counters_json();
  j["highlights"] = highlights_.to_json();  // the book's lock, taken after mutex_ is let go
  return j;
}

Json CompanionLink::counters_json() const {
  std::lock_guard lock(mutex_);
  Json j = Json::object();
  j["enabled"] = enabled();
  j["server"] = server_text_;
  j["id"] = id_;
  j["schema"] = schema();
  j["sent"] = counts_json(SENT_NAMES, sent_);
  j["received"] = counts_json(RECEIVED_NAMES, received_);
  j["dropped"] = dropped_;
  j["send_errors"] = send_errors_;
  j["last_error"] = last_error_ ? Json(*last_error_) : Json(nullptr);
  Json programs = Json::array();
  for (auto it = programs_.rbegin(); it != programs_.rend(); ++it) programs.push_back(to_json(*it));
  j["programs"] = std::move(programs);
  mark_transmit_locked(j);
  return j;
}

// --- the I/O thread ---

void CompanionLink::receive() {
  socket_.async_receive_from(boost::asio::buffer(buffer_), sender_, [this](boost::system::error_code ec, size_t size) {
    if (ec == boost::asio::error::operation_aborted || !socket_.is_open()) return;
    if (!ec) {
      handle_datagram(std::string(buffer_.data(), size), sender_);
      return receive();
    }
    // A refused or reset port (no program listening yet) is reported on the next receive;
    // other failures wait a moment so that a lasting one cannot spin.
    const bool transient = ec == boost::asio::error::connection_refused || ec == boost::asio::error::connection_reset;
    if (transient) return receive();
    {
      std::lock_guard lock(mutex_);
      last_error_ = "receive: " + ec.message();
    }
    retry_timer_.expires_after(std::chrono::seconds(1));
    retry_timer_.async_wait([this](boost::system::error_code wait) {
      if (!wait && socket_.is_open()) receive();
    });
  });
}

void CompanionLink::handle_datagram(const std::string& bytes, const ip::udp::endpoint& sender) {
  // A group's programs answer from the group's port; a datagram from elsewhere is not theirs.
  if (address_.multicast && sender.port() != address_.destination.port()) return count_dropped();
  const ParsedDatagram parsed = parse_datagram(bytes);
  if (!parsed.message || parsed.message->id != id_) return count_dropped();
  act_on(*parsed.message, heard_from(*parsed.message, sender));
}

void CompanionLink::act_on(const IncomingMessage& m, const CompanionProgram& program) {
  switch (static_cast<MessageType>(m.type)) {
    case MessageType::REPLAY:
      count_received(m.type);
      return replay();
    case MessageType::HALT_TX:
      count_received(m.type);
      return halt_tx(program);
    case MessageType::HIGHLIGHT_CALLSIGN: {
      const auto outcome = highlights_.apply(m.callsign, m.background, m.foreground, m.highlight_last, now_seconds());
      if (outcome == HighlightBook::Outcome::REFUSED) return count_dropped();
      return count_received(m.type);
    }
    default:
      return count_received(m.type);  // Heartbeat (its schema is noted), or ignored
  }
}

void CompanionLink::replay() {
  const auto now = Clock::now();
  if (last_replay_ && now - *last_replay_ < timing_.replay_spacing) return;
  last_replay_ = now;
  for (const auto& record : last_cycle_) send(encode_decode(schema(), id_, record, false), MessageType::DECODE);
  send_status();
}

void CompanionLink::halt_tx(const CompanionProgram& program) {
  if (!hooks_.dekey || !hooks_.dekey_lane) return;
  if (dekey_pending_.exchange(true)) return;  // joins the de-key under way
  std::weak_ptr<CompanionLink> weak = weak_from_this();
  auto dekey = hooks_.dekey;
  const bool queued = hooks_.dekey_lane->try_post([weak, dekey, program] {
    try {
      dekey(program);
    } catch (const std::exception& e) {
      trace_failure(std::string("companion de-key: ") + e.what());
    }
    if (const auto self = weak.lock()) self->dekey_pending_ = false;
  });
  if (queued) return;
  dekey_pending_ = false;
  std::lock_guard lock(mutex_);
  last_error_ = "HaltTx: " + hooks_.dekey_lane->busy_detail();
}

void CompanionLink::send(const std::string& datagram, MessageType type) {
  boost::system::error_code ec;
  if (address_.multicast) {
    socket_.send_to(boost::asio::buffer(datagram), address_.destination, 0, ec);
  } else {
    socket_.send(boost::asio::buffer(datagram), 0, ec);
  }
  std::lock_guard lock(mutex_);
  if (ec) {
    ++send_errors_;
    last_error_ = "send: " + ec.message();
  } else {
    ++sent_[sent_index(type)];
  }
}

void CompanionLink::send_status() {
  CompanionStatus status;
  status.dial_frequency_hz = static_cast<std::uint64_t>(std::max<long long>(0, dial_frequency_hz_.value_or(0)));
  status.de_call = station_call_;
  status.de_grid = station_grid_;
  status.decoding = decoding_;
  send(encode_status(schema(), id_, status), MessageType::STATUS);
}

void CompanionLink::send_heartbeat() {
  send(encode_heartbeat(schema(), id_, VERSION, REVISION), MessageType::HEARTBEAT);
}

// Each timer is set again before its work, so that work that fails cannot end its rounds.
void CompanionLink::schedule_heartbeat() {
  heartbeat_timer_.expires_after(timing_.heartbeat);
  heartbeat_timer_.async_wait([this](boost::system::error_code ec) {
    if (ec || !socket_.is_open()) return;  // a wait that ended just before stop does not go on
    schedule_heartbeat();
    send_heartbeat();
  });
}

void CompanionLink::schedule_status_peek() {
  peek_timer_.expires_after(timing_.status_peek);
  peek_timer_.async_wait([this](boost::system::error_code ec) {
    if (ec || !socket_.is_open()) return;
    schedule_status_peek();
    if (!hooks_.latest_status_text) return;
    std::string text = hooks_.latest_status_text();
    if (text.empty() || text == last_status_text_) return;
    last_status_text_ = std::move(text);
    apply_status_text(last_status_text_);
  });
}

// On every cycle's start (a whole multiple of the cycle on the wall clock: the UTC cycles).
void CompanionLink::schedule_cycle_status() {
  const auto cycle = std::chrono::duration_cast<std::chrono::system_clock::duration>(timing_.cycle);
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  cycle_timer_.expires_after(cycle - since_epoch % cycle);
  cycle_timer_.async_wait([this](boost::system::error_code ec) {
    if (ec || !socket_.is_open()) return;
    schedule_cycle_status();
    send_status();
    read_dial_frequency_when_stale();
  });
}

// No reading for a whole cycle (or none yet): ask for a status text, which costs a radio read
// only when nobody else had one read that young. At most one request a cycle, answered or not.
void CompanionLink::read_dial_frequency_when_stale() {
  const bool stale = !dial_read_at_ || Clock::now() - *dial_read_at_ >= timing_.cycle;
  if (!stale || !hooks_.status_text) return;
  dial_read_at_ = Clock::now();
  std::weak_ptr<CompanionLink> weak = weak_from_this();
  hooks_.status_text(timing_.cycle, [weak](const std::optional<std::string>& text) {
    const auto self = weak.lock();
    if (!self || !self->running_ || !text) return;
    boost::asio::post(self->io_, [link = self.get(), text] { link->apply_status_text(text); });
  });
}

void CompanionLink::apply_status_text(const std::optional<std::string>& text) {
  if (!text) return;
  if (const auto reading = dial_frequency_of(*text)) apply_dial_frequency(*reading);
}

void CompanionLink::apply_dial_frequency(std::optional<long long> frequency_hz) {
  dial_read_at_ = Clock::now();
  if (!frequency_hz || *frequency_hz <= 0 || frequency_hz == dial_frequency_hz_) return;
  const bool band_changed = dial_frequency_hz_ && band_of_frequency(dial_frequency_hz_) != band_of_frequency(frequency_hz);
  dial_frequency_hz_ = frequency_hz;
  if (band_changed) {
    last_cycle_.clear();  // what was heard on the old band is not replayed on the new one
    send(encode_clear(schema(), id_), MessageType::CLEAR);
  }
  send_status();
}

void CompanionLink::store_cycle(std::vector<DecodeRecord> records) {
  last_cycle_ = std::move(records);
  for (const auto& record : last_cycle_) send(encode_decode(schema(), id_, record, true), MessageType::DECODE);
}

void CompanionLink::set_decoding(bool decoding) {
  decoding_ = decoding;
  send_status();
}

CompanionProgram CompanionLink::heard_from(const IncomingMessage& m, const ip::udp::endpoint& sender) {
  const std::string address = endpoint_text(sender);
  std::lock_guard lock(mutex_);
  // The lowest schema any program speaks is the one everybody gets.
  const std::uint32_t spoken = std::min(m.schema, MAXIMUM_SCHEMA);
  lowest_schema_heard_ = std::min(lowest_schema_heard_.value_or(MAXIMUM_SCHEMA), spoken);
  schema_ = *lowest_schema_heard_;
  auto it = std::find_if(programs_.begin(), programs_.end(), [&](const CompanionProgram& p) { return p.address == address; });
  CompanionProgram program;
  if (it != programs_.end()) {
    program = *it;
    programs_.erase(it);
  } else if (programs_.size() >= MAXIMUM_PROGRAMS) {
    programs_.erase(programs_.begin());
  }
  program.id = m.id;
  program.address = address;
  program.last_heard = now_seconds();
  program.schema = m.schema;
  ++program.datagrams;
  programs_.push_back(program);
  return program;
}

void CompanionLink::count_dropped() {
  std::lock_guard lock(mutex_);
  ++dropped_;
}

void CompanionLink::count_received(std::uint32_t type) {
  std::lock_guard lock(mutex_);
  ++received_[received_index(type)];
}

}  // namespace quillmere
