// The SQLite peer: the ring that a user would build instead of the store.
// One table `ring(ts INTEGER PRIMARY KEY, data BLOB)` in WAL mode with
// synchronous=OFF (every commit is handed to the operating system, none is
// synced: the store's own guarantee), and prepared statements throughout.
#ifndef KORVETH_BENCH_SQLITE_RING_H
#define KORVETH_BENCH_SQLITE_RING_H

#include <cstdint>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace korveth {
namespace bench {

class SqliteRing {
 public:
  // Creates a new database in `path` (removing an old one and its WAL) for a
  // ring of `slots` rows.
  SqliteRing(const std::string& path, std::int64_t slots);
  ~SqliteRing();
  SqliteRing(const SqliteRing&) = delete;
  SqliteRing& operator=(const SqliteRing&) = delete;

  // One write of the ring, in its own transaction: an INSERT of the row
  // stamped `stamp` and a DELETE of the row that falls out of the ring
  // (stamps are consecutive, so that is `stamp - slots`).
  void Write(const char* data, std::int64_t size, std::int64_t stamp);

  // Group the writes between them into one transaction (to build large rings
  // quickly; the measured writes commit one by one).
  void Begin();
  void Commit();

  // SELECT ts FROM ring WHERE ts >= ? ORDER BY ts LIMIT 1. Returns the stamp
  // found, or -1.
  std::int64_t Seek(std::int64_t time);

  // SELECT ts, data FROM ring ORDER BY ts, each blob copied into a fresh heap
  // buffer as the store hands one out. Returns the number of rows.
  std::int64_t Pass();

 private:
  void Exec(const char* sql);
  void Step(sqlite3_stmt* stmt, const char* what);

  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* delete_ = nullptr;
  sqlite3_stmt* seek_ = nullptr;
  sqlite3_stmt* pass_ = nullptr;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  bool bulk_ = false;
  std::int64_t slots_;
};

}  // namespace bench
}  // namespace korveth

#endif  // KORVETH_BENCH_SQLITE_RING_H
