// LogbookExport: the logbook's ADI export file, produced piece by piece from the stored rows.
//
// The logbook rows go out as they are stored (each row's text is its record as the ADI writer
// wrote it), by date, time and id along the index on those columns, with no parsing or
// hashing; then the legacy rows, each parsed and keyed, every record written unless a
// logbook row or an earlier legacy record has its key. One read transaction spans the whole
// export, so the file is one snapshot of the store whatever commits meanwhile. Memory: the
// piece, one row, and the keys of the legacy records written.
//
// Used by one thread at a time (threads may take turns).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_set>

namespace quillmere {

namespace sqlite {
class Connection;
class Statement;
class Transaction;
}  // namespace sqlite

class LogbookExport {
 public:
  // A piece: at least this many bytes (the last row of a piece may go beyond it), unless the
  // file ends first.
  static constexpr size_t PIECE_BYTES = 64 * 1024;

  // Takes an open connection and begins the export's read transaction, so a store that is
  // busy or cannot be read is refused here (DatabaseBusy, DatabaseError).
  explicit LogbookExport(std::unique_ptr<sqlite::Connection> connection);
  ~LogbookExport();
  LogbookExport(const LogbookExport&) = delete;
  LogbookExport& operator=(const LogbookExport&) = delete;

  // Appends the next piece of the file to `out`; false once the file has ended (`out` then
  // holds its last piece). Throws DatabaseError or DatabaseBusy.
  bool next(std::string& out, size_t piece_bytes = PIECE_BYTES);

 private:
  enum class Part { Header, Logbook, Legacy, Done };
  void append_legacy_row(std::string_view adif, std::string& out);

  std::unique_ptr<sqlite::Connection> connection_;
  std::unique_ptr<sqlite::Transaction> transaction_;
  std::unique_ptr<sqlite::Statement> rows_;        // the rows of the part under way
  std::unique_ptr<sqlite::Statement> stored_key_;  // is a key among the logbook rows?
  std::unordered_set<std::string> legacy_keys_;
  Part part_ = Part::Header;
};

}  // namespace quillmere
