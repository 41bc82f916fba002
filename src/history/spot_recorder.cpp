#include "history/spot_recorder.hpp"

#include <chrono>
#include <exception>
#include <future>

#include "decoder/decoder_service.hpp"
#include "dxcc/dxcc_table.hpp"
#include "failure_trace.hpp"

namespace quillmere {

SpotRecorder::SpotRecorder(std::filesystem::path path, std::string station_grid, TableSource table, bool enabled)
    : station_grid_(std::move(station_grid)),
      table_(std::move(table)),
      enabled_(enabled),
      writer_(std::move(path)),
      lane_(std::make_unique<http::WorkLane>("quillmere-spots", 1, MAX_WAITING_CYCLES, "The band history is busy")) {}

SpotRecorder::~SpotRecorder() { lane_.reset(); }

void SpotRecorder::cycle_stored(const std::vector<DecodeRecord>& records) {
  if (!enabled_ || records.empty()) return;
  if (!lane_->try_post([this, records] { write(records); })) {
    trace_failure("band history: a cycle was not stored, the database is busy");
  }
}

bool SpotRecorder::flush(double timeout_seconds) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> written = done->get_future();
  // A full line is retried: it empties as the writes go on.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
  while (!lane_->try_post([done] { done->set_value(); })) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return written.wait_until(deadline) == std::future_status::ready;
}

void SpotRecorder::write(const std::vector<DecodeRecord>& records) {
  const std::shared_ptr<const DxccTable> table = table_ ? table_() : nullptr;
  std::vector<StoredSpot> spots;
  spots.reserve(records.size());
  for (const auto& record : records) spots.push_back(make_spot(record, station_grid_, table.get()));
  try {
    writer_.store(spots);
  } catch (const std::exception& e) {
    trace_failure(std::string("band history: a cycle was not stored: ") + e.what());
  }
}

EventPruner::Step spot_pruning_step(const SpotStore& store, int retention_days, std::function<double()> clock) {
  return [&store, retention_days, clock = std::move(clock)](long long, int batch) {
    const SpotStore::PruneStep step = store.prune_step(clock() - retention_days * 86400.0, batch);
    Database::PruneStep out;
    out.removed = step.removed;
    out.done = step.done;
    return out;
  };
}

}  // namespace quillmere
