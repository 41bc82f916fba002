#include "logbook/logbook_export.hpp"

#include <string_view>
#include <vector>

#include "logbook/adif.hpp"
#include "logbook/database.hpp"
#include "logbook/sqlite.hpp"

namespace quillmere {

using sqlite::Statement;
using sqlite::Transaction;

LogbookExport::LogbookExport(std::unique_ptr<sqlite::Connection> connection) : connection_(std::move(connection)) {
  transaction_ = std::make_unique<Transaction>(*connection_, Transaction::Kind::Read);
  // The date index gives this order without sorting the table.
  rows_ = std::make_unique<Statement>(*connection_, "SELECT adif FROM adif_records ORDER BY qso_date, time_on, id");
}

LogbookExport::~LogbookExport() {
  // The statements before the transaction and the connection they belong to.
  rows_.reset();
  stored_key_.reset();
  transaction_.reset();
}

bool LogbookExport::next(std::string& out, size_t piece_bytes) {
  const size_t start = out.size();
  auto full = [&] { return out.size() - start >= piece_bytes; };
  if (part_ == Part::Header) {
    out += adi_export_header();
    part_ = Part::Logbook;
  }
  while (part_ == Part::Logbook && !full()) {
    if (rows_->step()) {
      out += rows_->text_view(0);
      out += '\n';
      continue;
    }
    rows_ = std::make_unique<Statement>(*connection_, "SELECT adif FROM qsos ORDER BY created_at, id");
    stored_key_ = std::make_unique<Statement>(*connection_, "SELECT 1 FROM adif_records WHERE record_key = ?1");
    part_ = Part::Legacy;
  }
  while (part_ == Part::Legacy && !full()) {
    if (rows_->step()) {
      append_legacy_row(rows_->text_view(0), out);
      continue;
    }
    rows_.reset();
    stored_key_.reset();
    transaction_->commit();
    part_ = Part::Done;
  }
  return part_ != Part::Done;
}

void LogbookExport::append_legacy_row(std::string_view adif, std::string& out) {
  std::vector<AdifRecord> records;
  try {
    records = parse_adi(adif);
  } catch (const InvalidValue&) {
    return;  // a legacy text that does not parse is left out
  }
  for (const auto& record : records) {
    std::string key = Database::adif_key(record);
    stored_key_->bind(1, key);
    const bool stored = stored_key_->step();
    stored_key_->reset();
    if (stored || !legacy_keys_.insert(std::move(key)).second) continue;
    append_serialized(record, out);
    out += '\n';
  }
}

}  // namespace quillmere
