/*
 * Keeps a ring of stamped blobs in one SQLite table, using statements that the constructor
 * prepares once. Write inserts a row and deletes the one a ring length behind it, so the table
 * stays bounded only while stamps rise by one. Write opens its own transaction unless Begin has
 * set bulk_, in which case it joins the open one until Commit. SQLite failures in these calls
 * surface as std::runtime_error.
 */
#include "sqlite_ring.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace korveth {
namespace bench {
namespace {

// Row and done count as success, so one check serves both plain calls and steps.
void Ok(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
  }
}

sqlite3_stmt* Prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  Ok(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), db, sql);
  return stmt;
}

}  // namespace

SqliteRing::SqliteRing(const std::string& path, std::int64_t slots) : slots_(slots) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    ::unlink((path + suffix).c_str());
  }
  Ok(sqlite3_open(path.c_str(), &db_), db_, "sqlite3_open");
  Exec("PRAGMA journal_mode=WAL");
  Exec("PRAGMA synchronous=OFF");
  Exec("CREATE TABLE ring(ts INTEGER PRIMARY KEY, data BLOB)");
  // The table must exist by now, since preparing a statement resolves its names.
  insert_ = Prepare(db_, "INSERT INTO ring(ts, data) VALUES(?, ?)");
  delete_ = Prepare(db_, "DELETE FROM ring WHERE ts = ?");
  seek_ = Prepare(db_, "SELECT ts FROM ring WHERE ts >= ? ORDER BY ts LIMIT 1");
  pass_ = Prepare(db_, "SELECT ts, data FROM ring ORDER BY ts");
  begin_ = Prepare(db_, "BEGIN");
  commit_ = Prepare(db_, "COMMIT");
}

SqliteRing::~SqliteRing() {
  // Statements go first: sqlite3_close refuses to close a connection that still has unfinalized
  // ones.
  for (sqlite3_stmt* stmt : {insert_, delete_, seek_, pass_, begin_, commit_})
    sqlite3_finalize(stmt);
  sqlite3_close(db_);
}

void SqliteRing::Exec(const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    std::string text = std::string(sql) + ": " + (error ? error : "?");
    sqlite3_free(error);
    throw std::runtime_error(text);
  }
}

void SqliteRing::Step(sqlite3_stmt* stmt, const char* what) {
  Ok(sqlite3_step(stmt), db_, what);
  sqlite3_reset(stmt);
}

void SqliteRing::Begin() {
  Step(begin_, "begin");
  // Set only once BEGIN has succeeded, because Step throws otherwise.
  bulk_ = true;
}

void SqliteRing::Commit() {
  Step(commit_, "commit");
  bulk_ = false;
}

void SqliteRing::Write(const char* data, std::int64_t size, std::int64_t stamp) {
  // One transaction per write, as the store hands each write over on its own.
  if (!bulk_) Step(begin_, "begin");
  sqlite3_bind_int64(insert_, 1, stamp);
  // SQLITE_STATIC makes no copy, so the data must stay valid until the insert has run. A null
  // pointer would bind NULL instead of an empty blob.
  sqlite3_bind_blob64(insert_, 2, size > 0 ? data : "", size, SQLITE_STATIC);
  Step(insert_, "insert");
  // With 3,600 slots, stamp 5000 removes 1400 and leaves 1401 to 5000. During the first lap
  // nothing matches, which is no error.
  sqlite3_bind_int64(delete_, 1, stamp - slots_);
  Step(delete_, "delete");
  if (!bulk_) Step(commit_, "commit");
}

std::int64_t SqliteRing::Seek(std::int64_t time) {
  sqlite3_bind_int64(seek_, 1, time);
  const int rc = sqlite3_step(seek_);
  Ok(rc, db_, "seek");
  // Read before the reset, which discards the row.
  const std::int64_t found = rc == SQLITE_ROW ? sqlite3_column_int64(seek_, 0) : -1;
  sqlite3_reset(seek_);
  return found;
}

std::int64_t SqliteRing::Pass() {
  std::int64_t rows = 0;
  int rc;
  while ((rc = sqlite3_step(pass_)) == SQLITE_ROW) {
    const void* blob = sqlite3_column_blob(pass_, 1);
    const int length = sqlite3_column_bytes(pass_, 1);
    char* buffer = static_cast<char*>(std::malloc(length > 0 ? length : 1));
    if (length > 0) std::memcpy(buffer, blob, length);
    std::free(buffer);
    ++rows;
  }
  // Tells a finished pass from one cut short by an error.
  Ok(rc, db_, "pass");
  sqlite3_reset(pass_);
  return rows;
}

}  // namespace bench
}  // namespace korveth
