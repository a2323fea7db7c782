/* The tracker's own database work per ask, without the relay: the peer of
 * the peer-sharing bench. CONNECTIONS threads, thread c asking for client
 * c + 1 (subnet c % SUBNETS) for one of ten files in turn, TOTAL asks in
 * all. Each ask runs the statements the tracker runs for a steady ask:
 * the rows of the hash, ordered by status, each kept when its computer is
 * in the asker's subnet; the asker's row written again; the asker's rows
 * cut to the newest ROWS. The same table, index, write-ahead log and
 * synchronous NORMAL, and one connection shared by the threads as the
 * relay shares one; statements are prepared once per thread. Prints
 * "seconds S", "answered N" and "per_second R".
 *
 *   tracker-peer DIRECTORY CONNECTIONS TOTAL SUBNETS
 *
 * Plain C, POSIX threads and SQLite, nothing of the relay. */
#include <pthread.h>
#include <sqlite3.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum { ROWS = 16384, FILES = 10, STATUS_NEW = 1 };

static sqlite3* db;
static long connections, total, subnets;
static atomic_long answered;
static atomic_long kept;
static pthread_barrier_t ready;

static void fail(const char* what) {
  fprintf(stderr, "tracker-peer: %s: %s\n", what, sqlite3_errmsg(db));
  exit(1);
}

static void run(const char* sql) {
  char* error = NULL;
  if (sqlite3_exec(db, sql, NULL, NULL, &error) != SQLITE_OK) {
    fprintf(stderr, "tracker-peer: %s: %s\n", sql, error);
    exit(1);
  }
}

static sqlite3_stmt* prepare(const char* sql) {
  sqlite3_stmt* statement = NULL;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, NULL) != SQLITE_OK) fail(sql);
  return statement;
}

/* The client's subnet, as the registration list would give it. */
static long subnet_of(int64_t computer) { return (computer - 1) % subnets; }

static void* ask(void* argument) {
  const long c = (long)argument;
  const int64_t computer = c + 1;
  const long subnet = subnet_of(computer);
  sqlite3_stmt* rows = prepare(
      "select ComputerID, Priority, DownloadStatus, LastUpdate, Version, ManyVersion from "
      "CLIENTS_FILE_TRACKER where Hash = ? order by DownloadStatus desc ");
  sqlite3_stmt* write = prepare(
      "insert or replace into CLIENTS_FILE_TRACKER (Hash, ComputerID, Priority, DownloadStatus, LastUpdate, "
      "Version, ManyVersion ) values (?, ?, ?, ?, ?, ?, ?)");
  sqlite3_stmt* cut = prepare(
      "delete from CLIENTS_FILE_TRACKER where ComputerID = ?1 and rowid not in (select rowid from "
      "CLIENTS_FILE_TRACKER where ComputerID = ?1 order by LastUpdate desc, rowid desc limit ?2)");
  char hashes[FILES][64];
  for (int f = 0; f < FILES; ++f) snprintf(hashes[f], sizeof hashes[f], "0123456789abcdef0123456789abcdef0123456%d", f);
  const unsigned char zero = 0;
  pthread_barrier_wait(&ready);
  for (long n = c; n < total; n += connections) {
    const char* hash = hashes[(n / connections) % FILES];
    long same = 0;
    sqlite3_bind_text(rows, 1, hash, -1, SQLITE_STATIC);
    int step;
    while ((step = sqlite3_step(rows)) == SQLITE_ROW) {
      const int64_t id = sqlite3_column_int64(rows, 0);
      (void)sqlite3_column_int64(rows, 1);
      (void)sqlite3_column_int64(rows, 2);
      (void)sqlite3_column_int64(rows, 3);
      (void)sqlite3_column_int64(rows, 4);
      (void)sqlite3_column_blob(rows, 5);
      if (subnet_of(id) == subnet) ++same;
    }
    if (step != SQLITE_DONE) fail("select");
    sqlite3_reset(rows);
    sqlite3_bind_text(write, 1, hash, -1, SQLITE_STATIC);
    sqlite3_bind_int64(write, 2, computer);
    sqlite3_bind_int64(write, 3, computer % 7);
    sqlite3_bind_int64(write, 4, STATUS_NEW);
    sqlite3_bind_int64(write, 5, (int64_t)time(NULL));
    sqlite3_bind_int64(write, 6, -1);
    sqlite3_bind_blob(write, 7, &zero, 1, SQLITE_STATIC);
    if (sqlite3_step(write) != SQLITE_DONE) fail("insert");
    sqlite3_reset(write);
    sqlite3_bind_int64(cut, 1, computer);
    sqlite3_bind_int64(cut, 2, ROWS);
    if (sqlite3_step(cut) != SQLITE_DONE) fail("delete");
    sqlite3_reset(cut);
    atomic_fetch_add(&kept, same);
    atomic_fetch_add(&answered, 1);
  }
  sqlite3_finalize(rows);
  sqlite3_finalize(write);
  sqlite3_finalize(cut);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: tracker-peer DIRECTORY CONNECTIONS TOTAL SUBNETS\n");
    return 2;
  }
  connections = atol(argv[2]);
  total = atol(argv[3]);
  subnets = atol(argv[4]);
  if (connections < 1 || total < 1 || subnets < 1) return 2;
  char file[4096];
  snprintf(file, sizeof file, "%s/ClientsFileTracker.db", argv[1]);
  if (sqlite3_open_v2(file, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, NULL) !=
      SQLITE_OK) {
    fail(file);
  }
  sqlite3_busy_timeout(db, 60000);
  run("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;");
  run("create table if not exists CLIENTS_FILE_TRACKER(     Hash                       TEXT        NOT NULL,     "
      "ComputerID                 INTEGER     NOT NULL,     Priority                   INTEGER     NOT NULL,     "
      "DownloadStatus             INTEGER     NOT NULL,     LastUpdate                 INTEGER     NOT NULL,     "
      "Version                    INTEGER     NOT NULL,     ManyVersion                BLOB        NOT NULL,     "
      "PRIMARY KEY                (Hash, ComputerID) );");
  run("create index if not exists CLIENTS_FILE_TRACKER_COMPUTER on CLIENTS_FILE_TRACKER (ComputerID)");
  pthread_barrier_init(&ready, NULL, (unsigned)connections + 1);
  pthread_t* threads = calloc((size_t)connections, sizeof *threads);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 256 << 10);
  for (long c = 0; c < connections; ++c) {
    if (pthread_create(&threads[c], &attributes, ask, (void*)c) != 0) {
      fprintf(stderr, "tracker-peer: cannot start thread %ld\n", c);
      return 1;
    }
  }
  struct timespec start, end;
  pthread_barrier_wait(&ready);
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (long c = 0; c < connections; ++c) pthread_join(threads[c], NULL);
  clock_gettime(CLOCK_MONOTONIC, &end);
  const double seconds = (double)(end.tv_sec - start.tv_sec) + (double)(end.tv_nsec - start.tv_nsec) / 1e9;
  printf("seconds %.3f\nanswered %ld\nkept_rows %ld\nper_second %.0f\n", seconds, atomic_load(&answered),
         atomic_load(&kept), (double)atomic_load(&answered) / seconds);
  sqlite3_close(db);
  free(threads);
  return 0;
}
