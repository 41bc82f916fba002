// The recorder between the decoder and the band history: what a stored cycle becomes, and
// what a kill in the middle of a cycle's write leaves in the file (a real child process).
#include "history/spot_recorder.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "decoder/decoder_service.hpp"
#include "decoder/messages.hpp"
#include "dxcc/country_data.hpp"
#include "support/temp_dir.hpp"

namespace quillmere {
namespace {

using test_support::TempDir;

DecodeRecord record(const std::string& message, std::optional<std::string> call, std::optional<std::string> grid,
                    std::optional<long long> dial) {
  DecodeRecord r;
  r.cycle_utc = "2026-05-01T12:00:00+00:00";
  r.db = -7;
  r.dt = 0.2;
  r.audio_hz = 1500;
  r.message = message;
  r.dial_frequency_hz = dial;
  r.station_call = std::move(call);
  r.grid = std::move(grid);
  r.is_cq = message.rfind("CQ ", 0) == 0;
  r.decoded_at = 1777636814.5;
  r.decoded_at_utc = "2026-05-01T12:00:14.500000+00:00";
  return r;
}

// Runs `sql` and answers the first column of each row as text.
std::vector<std::string> column(const std::filesystem::path& path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_stmt* stmt = nullptr;
  std::vector<std::string> out;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(stmt, 0);
      out.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

TEST(SpotRecorder, StoresEachCycleWithBandDistanceAndEntity) {
  TempDir dir;
  const auto path = dir / "quillmere.db";
  SpotStore store(path);
  store.initialize();
  auto country = std::make_shared<CountryData>(std::filesystem::path(QUILLMERE_SOURCE_ROOT) / "tests/dxcc/fixtures/edge_cases.csv");
  country->load();
  ASSERT_TRUE(country->table());
  SpotRecorder recorder(path, "FN42", [country] { return country->table(); }, true);
  recorder.cycle_stored({record("CQ JA1ABC PM95", "JA1ABC", "PM95", 14074000),
                         record("K1ABC DL1XYZ -05", "DL1XYZ", std::nullopt, std::nullopt),
                         record("TNX 73 GL", std::nullopt, std::nullopt, 50313000)});
  recorder.cycle_stored({});
  ASSERT_TRUE(recorder.flush(10));

  const SpotPage page = store.find({});
  ASSERT_EQ(page.total, 3);
  const StoredSpot& ja = page.spots[2];
  EXPECT_EQ(ja.cycle_at, 1777636800);
  EXPECT_EQ(ja.band, "20m");
  EXPECT_EQ(ja.call, "JA1ABC");
  EXPECT_EQ(ja.distance_miles, distance_miles("FN42", "PM95"));
  EXPECT_TRUE(ja.is_cq);
  EXPECT_EQ(ja.dxcc, 339);
  EXPECT_EQ(ja.entity, "Japan");
  EXPECT_EQ(ja.continent, "AS");
  const StoredSpot& dl = page.spots[1];
  EXPECT_FALSE(dl.band) << "no dial frequency, no band";
  EXPECT_FALSE(dl.distance_miles) << "no locator, no distance";
  EXPECT_EQ(dl.entity, "Germany");
  const StoredSpot& plain = page.spots[0];
  EXPECT_EQ(plain.band, "6m");
  EXPECT_FALSE(plain.call);
  EXPECT_FALSE(plain.dxcc) << "no call, no entity";
}

TEST(SpotRecorder, WithoutCountryFileOrRetentionKeepsWhatItCan) {
  TempDir dir;
  const auto path = dir / "quillmere.db";
  SpotStore store(path);
  store.initialize();
  {
    SpotRecorder no_table(path, "FN42", [] { return std::shared_ptr<const DxccTable>(); }, true);
    no_table.cycle_stored({record("CQ K1ABC FN42", "K1ABC", "FN42", 14074000)});
    ASSERT_TRUE(no_table.flush(10));
  }
  const SpotPage page = store.find({});
  ASSERT_EQ(page.total, 1);
  EXPECT_FALSE(page.spots[0].dxcc) << "no country file, no entity";
  EXPECT_EQ(page.spots[0].distance_miles, 0);

  SpotRecorder off(path, "FN42", {}, false);
  off.cycle_stored({record("CQ K1ABC FN42", "K1ABC", "FN42", 14074000)});
  ASSERT_TRUE(off.flush(10));
  EXPECT_EQ(store.find({}).total, 1) << "a retention of 0 days stores nothing";
}

TEST(SpotRecorder, StoreThatCannotBeWrittenDropsTheCycleAndGoesOn) {
  TempDir dir;
  const auto path = dir / "quillmere.db";
  SpotRecorder recorder(path, "FN42", {}, true);
  recorder.cycle_stored({record("CQ K1ABC FN42", "K1ABC", "FN42", 14074000)});  // no table yet
  ASSERT_TRUE(recorder.flush(10));
  SpotStore store(path);
  store.initialize();
  recorder.cycle_stored({record("CQ K2ABC FN42", "K2ABC", "FN42", 14074000)});
  ASSERT_TRUE(recorder.flush(10));
  const SpotPage page = store.find({});
  ASSERT_EQ(page.total, 1) << "the failed cycle is lost, the next one stored";
  EXPECT_EQ(page.spots[0].call, "K2ABC");
}

#ifndef _WIN32
// A child writes cycles of 50 spots as fast as it can and tells the parent after each commit;
// the parent kills it with SIGKILL at once, most likely in the middle of the next cycle.
TEST(SpotRecorder, KillDuringACycleLosesAtMostThatCycle) {
  TempDir dir;
  const auto path = dir / "quillmere.db";
  SpotStore(path).initialize();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const long long before = std::stoll(column(path, "SELECT count(*) FROM spots")[0]);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(pipe_fds[0]);
      SpotWriter writer(path);
      for (int cycle = 0;; ++cycle) {
        std::vector<StoredSpot> spots(50);
        for (int i = 0; i < 50; ++i) {
          spots[i].cycle_at = 1777636800 + cycle * 15;
          spots[i].decoded_at = spots[i].cycle_at + 14.0;
          spots[i].band = "20m";
          spots[i].call = "K" + std::to_string(i) + "ABC";
          spots[i].message = "CQ " + *spots[i].call + " FN42";
        }
        try {
          writer.store(spots);
        } catch (...) {
          _exit(3);
        }
        const char tick = 'c';
        if (write(pipe_fds[1], &tick, 1) != 1) _exit(2);
      }
    }
    close(pipe_fds[1]);
    long long committed = 0;
    char tick = 0;
    while (committed < 5 + round * 10 && read(pipe_fds[0], &tick, 1) == 1) ++committed;
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    // Commits told before the kill, and any told in the pipe since.
    while (read(pipe_fds[0], &tick, 1) == 1) ++committed;
    close(pipe_fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child was killed, not ended";

    EXPECT_EQ(column(path, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    const long long rows = std::stoll(column(path, "SELECT count(*) FROM spots")[0]) - before;
    EXPECT_EQ(rows % 50, 0) << "whole cycles only";
    EXPECT_GE(rows / 50, committed) << "every told commit is there";
    EXPECT_LE(rows / 50, committed + 1) << "at most the cycle under way besides";
  }
  // The file takes writes again after the kills.
  SpotWriter writer(path);
  StoredSpot spot;
  spot.message = "after";
  writer.store({spot});
  EXPECT_EQ(column(path, "SELECT message FROM spots ORDER BY id DESC LIMIT 1"), std::vector<std::string>{"after"});
}
#endif

}  // namespace
}  // namespace quillmere
