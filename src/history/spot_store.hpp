// SpotStore: the band history, every decode kept as a spot in the station database's file
// (the `spots` table), with what its questions need kept beside it as the spots are written:
// per call and band the newest time heard and the number of spots (`spot_bands`), and per
// UTC hour and band the activity figures (`spot_hours`, with the distinct calls and locators
// in `spot_hour_calls` and `spot_hour_grids`).
//
// Holds only the file path; every read opens its own connection in one read transaction, so
// any number of threads may read at once. Writing goes through a SpotWriter, which keeps one
// connection and is used by one thread at a time (the recorder's). A prune step is one short
// write transaction of its own.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"

namespace quillmere {

namespace sqlite {
class Connection;
}

struct DecodeRecord;
class DxccTable;

// One stored decode.
struct StoredSpot {
  double decoded_at = 0.0;   // wall-clock seconds since the Unix epoch
  long long cycle_at = 0;    // start of the cycle, whole seconds since the Unix epoch
  std::optional<std::string> band;
  std::optional<long long> dial_frequency_hz;
  long long audio_hz = 0;
  long long db = 0;
  double dt = 0.0;
  std::string message;
  std::optional<std::string> call;  // the station of the message
  std::optional<std::string> grid;
  std::optional<long long> distance_miles;  // from the station's own locator
  bool is_cq = false;
  std::optional<int> dxcc;  // the call's DXCC entity (none without a country file or a match)
  std::optional<std::string> entity;
  std::optional<std::string> continent;
};

// {decoded_at_utc, cycle_utc, band, dial_frequency_hz, audio_hz, db, dt, message, call, grid,
//  distance_miles, is_cq, dxcc, entity, continent}
Json to_json(const StoredSpot& spot);

// The spot of a stored decode record: its band from the dial frequency, the distance from
// `station_grid`, the entity from `table` (may be null).
StoredSpot make_spot(const DecodeRecord& record, std::string_view station_grid, const DxccTable* table);

// Seconds since the Unix epoch of a time given as ISO 8601 UTC ("2026-05-01",
// "2026-05-01T12:00", "2026-05-01T12:00:15.5Z", "...+00:00"; no offset reads as UTC) or as
// epoch seconds ("1777636815", "1777636815.25"). Nothing for any other text, another offset
// or an impossible date.
std::optional<double> parse_utc_time(std::string_view text);

// What GET /api/v1/spots filters on; empty or absent members filter nothing.
struct SpotQuery {
  std::string call_prefix;  // calls that begin with it (upper case)
  std::string band;         // the band's name as stored ("20m")
  std::optional<double> since;  // cycles starting at or after, epoch seconds
  std::optional<double> until;  // cycles starting at or before, epoch seconds
  long long limit = 100;
  long long offset = 0;
};

struct SpotPage {
  long long total = 0;      // spots matching the filters
  std::vector<StoredSpot> spots;  // newest cycle first, then the decoder's order reversed
};

// One band and UTC hour of GET /api/v1/activity.
struct ActivityHour {
  long long hour_at = 0;  // the hour's start, epoch seconds
  long long decodes = 0;
  long long stations = 0;  // distinct calls
  long long locators = 0;  // distinct grids
  std::optional<long long> best_db;
  std::optional<long long> farthest_miles;
};

struct BandActivity {
  std::string band;
  long long open_now = 0;  // distinct calls of the last 15 minutes
  std::vector<ActivityHour> hours;  // every hour of the window, oldest first
};

struct Activity {
  long long hours = 24;
  std::optional<std::string> band;  // the filter, when given
  long long from_at = 0;            // start of the window's first hour, epoch seconds
  std::vector<BandActivity> bands;  // bands heard in the window, in the band plan's order
};

// {hours, band, from_utc, bands: [{band, open_now, hours: [{hour_utc, decodes, stations,
//  locators, best_db, farthest_miles}]}], transmit_locked}
Json to_json(const Activity& activity);

// When a call was last heard on a band.
struct BandHeard {
  std::string band;
  double last_heard_at = 0.0;
};

// Seconds of the "open now" figure.
inline constexpr long long OPEN_NOW_SECONDS = 15 * 60;

class SpotStore {
 public:
  explicit SpotStore(std::filesystem::path path);

  const std::filesystem::path& path() const { return path_; }

  // Creates the absent tables and indexes (the file in WAL mode, as the station database).
  void initialize() const;

  // Spots matching `query`, newest first. Throws DatabaseBusy or DatabaseError.
  SpotPage find(const SpotQuery& query) const;

  // Per band and UTC hour, the `hours` hours up to `now` (the current hour last), only `band`
  // when given; spots without a band are left out. The hours' figures count the whole hour
  // (a spot later than `now` in the current hour too); "open now" counts up to `now`.
  Activity activity(long long hours, const std::optional<std::string>& band, double now) const;

  // For each call of `calls`: the bands it was heard on other than the one given beside it
  // (all when none), newest first, at most `limit`. One answer per call, in order.
  std::vector<std::vector<BandHeard>> other_bands(
      const std::vector<std::pair<std::string, std::optional<std::string>>>& calls, int limit) const;

  // One step of keeping the history to its retention, in one write transaction: removes at
  // most `batch` of the oldest spots whose cycle began before `cutoff` (epoch seconds); when
  // fewer were old, the figures of the oldest hour that ended by the cutoff; when there was
  // none either, the band times older than the cutoff, and the step is `done`.
  struct PruneStep {
    long long removed = 0;
    bool done = true;
  };
  PruneStep prune_step(double cutoff, int batch) const;

 private:
  std::filesystem::path path_;
};

// Writes cycles of spots through one connection, opened on the first write.
class SpotWriter {
 public:
  explicit SpotWriter(std::filesystem::path path);
  ~SpotWriter();
  SpotWriter(const SpotWriter&) = delete;
  SpotWriter& operator=(const SpotWriter&) = delete;

  // Stores one cycle's spots in one transaction (all or none). Throws DatabaseBusy or
  // DatabaseError; the connection is then opened again at the next write.
  void store(const std::vector<StoredSpot>& spots);

 private:
  std::filesystem::path path_;
  std::unique_ptr<sqlite::Connection> connection_;
};

}  // namespace quillmere
