// Endpoints of the station store: profiles, worked calls, ADIF import and export.
//
//   GET  /api/v1/profiles                 every profile, in listing order
//   PUT  /api/v1/profiles/{profile_id}    (administrator) save one profile
//   GET  /api/v1/log/worked               {"calls": [...sorted], "count": n}
//   GET  /api/v1/log/qsos                 one page of the logbook, newest first, filtered
//                                         by call prefix and band
//   GET  /api/v1/log/awards               DXCC entities by band, continents and CQ zones
//                                         worked; 503 without a country file
//   POST /api/v1/log/adif/import          raw ADI bytes, at most 10485760; one at a time;
//                                         507 on a disk below the free-space floor
//   GET  /api/v1/log/adif/export          the export file as text/plain, streamed; one at a time
//   GET  /api/v1/watchlist                {"entries": [...], "transmit_locked": true}
//   PUT  /api/v1/watchlist                (administrator) replace the watch list
//
// Handlers keep a pointer to the database, which must outlive the router.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "http/router.hpp"

namespace quillmere {

inline constexpr size_t MAX_ADIF_UPLOAD_BYTES = 10485760;
// Page size bounds of GET /api/v1/log/qsos.
inline constexpr long long DEFAULT_QSO_PAGE = 50;
inline constexpr long long MAX_QSO_PAGE = 500;

class Database;

struct LogbookRoutesOptions {
  // An import is refused (507 "Not enough free disk space") while the disk that holds the
  // database has less free space than this; 0 never refuses.
  std::uintmax_t min_free_bytes = 0;
};

// Registers the nine endpoints; the blocking ones run on `lane` (none: the server's workers),
// and so does the export's streamed body.
void register_logbook_routes(http::Router& router, const Database& database,
                             const std::shared_ptr<http::WorkLane>& lane, const LogbookRoutesOptions& options = {});

}  // namespace quillmere
