// SpotRecorder: stores every cycle the decoder stores as spots of the band history, off the
// decoder's path. The decoder thread only copies the cycle's records and queues them; a lane
// of one thread of the recorder's own ("quillmere-spots") turns them into spots (band,
// distance, DXCC entity) and writes each cycle in one transaction through one connection.
// A cycle that finds eight cycles still waiting (the database held far longer than a cycle)
// is dropped, with one line to standard error, as is a cycle whose write fails.
//
// cycle_stored may be called from any thread (the decoder's); flush from any thread but the
// recorder's own. Destruction writes the cycles still queued, then joins the thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "history/spot_store.hpp"
#include "http/work_lane.hpp"
#include "logbook/event_pruner.hpp"

namespace quillmere {

struct DecodeRecord;
class DxccTable;

class SpotRecorder {
 public:
  // The DXCC table at the time a cycle is written (may answer null).
  using TableSource = std::function<std::shared_ptr<const DxccTable>()>;

  // Writes into the file at `path` (its tables made by SpotStore::initialize). `enabled`
  // false keeps nothing (a retention of 0 days). Distances are measured from `station_grid`.
  SpotRecorder(std::filesystem::path path, std::string station_grid, TableSource table, bool enabled);
  ~SpotRecorder();
  SpotRecorder(const SpotRecorder&) = delete;
  SpotRecorder& operator=(const SpotRecorder&) = delete;

  // A cycle the decoder just stored: copied and queued, never waiting for the database.
  void cycle_stored(const std::vector<DecodeRecord>& records);

  // Waits until the cycles queued before the call are written; false after `timeout_seconds`.
  bool flush(double timeout_seconds);

  bool enabled() const { return enabled_; }

  // Cycles that may wait behind the one being written.
  static constexpr size_t MAX_WAITING_CYCLES = 8;

 private:
  void write(const std::vector<DecodeRecord>& records);

  const std::string station_grid_;
  const TableSource table_;
  const bool enabled_;
  SpotWriter writer_;  // used on the lane's thread only
  // Declared last: goes first, finishing the queued writes while the rest still stands.
  std::unique_ptr<http::WorkLane> lane_;
};

// Spots removed by one pruning step: at 4 million spots on a loaded machine one step of 500
// held the writer lock up to 60 ms, one of 200 stays well under 50 ms.
inline constexpr int SPOT_PRUNE_BATCH = 200;

// The pruner's step that keeps `store` to `retention_days` days (0: none) as `clock` tells
// the time (wall-clock seconds since the Unix epoch).
EventPruner::Step spot_pruning_step(const SpotStore& store, int retention_days, std::function<double()> clock);

}  // namespace quillmere
