// A thin RAII layer over the SQLite C API for the station store: a connection, a prepared
// statement and a transaction guard. Every failure throws DatabaseError with SQLite's text,
// except a lock still held after the busy time-out, which throws DatabaseBusy.
//
// A Connection is used by one thread at a time.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "resource_busy.hpp"

namespace quillmere::sqlite {

// An SQLite failure (the file cannot be opened, a full disk, ...). Not an invalid-value error: endpoints answer it as an internal error.
class DatabaseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The store stayed locked by another connection past the busy time-out: answered 503
// "The station database is busy" (try again shortly), not as an internal error.
class DatabaseBusy : public ResourceBusy {
 public:
  DatabaseBusy() : ResourceBusy("The station database is busy") {}
};

class Connection {
 public:
  // Opens (creating when absent) the file and sets the busy timeout.
  Connection(const std::filesystem::path& path, int busy_timeout_ms);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* handle() const { return db_; }
  void exec(const char* sql);
  // Rows changed by the last INSERT/UPDATE/DELETE.
  int changes() const { return sqlite3_changes(db_); }
  [[noreturn]] void fail(const std::string& what) const;

 private:
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement(Connection& connection, std::string_view sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Binds text to the 1-based parameter `index` (copied by SQLite).
  void bind(int index, std::string_view text);
  // Binds text without a copy: the bytes must stay unchanged until the statement is reset.
  void bind_view(int index, std::string_view text);
  // Binds an integer to the 1-based parameter `index`.
  void bind_integer(int index, long long value);
  // Binds a real to the 1-based parameter `index`.
  void bind_real(int index, double value);
  // Runs one step: true while a row is available, false when done.
  bool step();
  void reset();

  // Text of a result column by name ("" for NULL).
  std::string text(const char* column) const;
  std::string_view text_view(int index) const;
  long long integer(const char* column) const;
  // The SQLite statement, for reading columns by position.
  sqlite3_stmt* handle() const { return stmt_; }
  // Integer of a result column by its 0-based position.
  long long integer_at(int index) const { return sqlite3_column_int64(stmt_, index); }

 private:
  int column_index(const char* column) const;
  Connection& connection_;
  sqlite3_stmt* stmt_ = nullptr;
};

// BEGIN on construction (IMMEDIATE for writers, so a writer waits for the lock up front);
// commit() ends it, and destruction without commit rolls it back.
class Transaction {
 public:
  enum class Kind { Read, Write };
  Transaction(Connection& connection, Kind kind);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();

 private:
  Connection& connection_;
  bool open_ = true;
};

}  // namespace quillmere::sqlite
