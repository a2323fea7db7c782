/* The machine's own limit for storing reports durably, the peer of the
 * report bench: THREADS threads, each in a loop doing what the relay must do
 * for every report it answers 200 (write the bytes to a temporary file,
 * flush it, rename it into the data directory, flush that directory), for
 * SECONDS seconds. Prints "stored N" and "per_second R".
 *
 *   durable-peer DIRECTORY THREADS SECONDS BYTES
 *
 * DIRECTORY gets the folders "tmp" and "data" (on one file system, so the
 * move is a rename). Plain C and POSIX, nothing of the relay. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static char temporary[4096];
static char data[4096];
static size_t bytes;
static char* body;
static atomic_long stored;
static atomic_int stopping;

static void fail(const char* what, const char* path) {
  fprintf(stderr, "durable-peer: %s %s: %s\n", what, path, strerror(errno));
  exit(1);
}

static void* store_reports(void* argument) {
  const long thread = (long)argument;
  char from[4400], to[4400];
  for (long n = 0; !atomic_load(&stopping); ++n) {
    snprintf(from, sizeof from, "%s/%ld_%ld", temporary, thread, n);
    snprintf(to, sizeof to, "%s/%ld_%ld", data, thread, n);
    const int fd = open(from, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) fail("open", from);
    for (size_t at = 0; at < bytes;) {
      const ssize_t wrote = write(fd, body + at, bytes - at);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) fail("write", from);
      at += (size_t)wrote;
    }
    if (fsync(fd) != 0) fail("fsync", from);
    close(fd);
    if (rename(from, to) != 0) fail("rename", to);
    const int directory = open(data, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) fail("open", data);
    if (fsync(directory) != 0 && errno != EINVAL) fail("fsync", data);
    close(directory);
    atomic_fetch_add(&stored, 1);
  }
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: durable-peer DIRECTORY THREADS SECONDS BYTES\n");
    return 2;
  }
  snprintf(temporary, sizeof temporary, "%s/tmp", argv[1]);
  snprintf(data, sizeof data, "%s/data", argv[1]);
  if (mkdir(temporary, 0700) != 0 && errno != EEXIST) fail("mkdir", temporary);
  if (mkdir(data, 0700) != 0 && errno != EEXIST) fail("mkdir", data);
  const long threads = atol(argv[2]);
  const double seconds = atof(argv[3]);
  bytes = (size_t)atol(argv[4]);
  body = malloc(bytes + 1);
  memset(body, 'r', bytes);

  pthread_t* running = calloc((size_t)threads, sizeof *running);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 64 * 1024);
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (long t = 0; t < threads; ++t) {
    if (pthread_create(&running[t], &attributes, store_reports, (void*)t) != 0) fail("pthread_create", "");
  }
  const struct timespec wait = {(time_t)seconds, (long)((seconds - (double)(time_t)seconds) * 1e9)};
  nanosleep(&wait, NULL);
  atomic_store(&stopping, 1);
  for (long t = 0; t < threads; ++t) pthread_join(running[t], NULL);
  clock_gettime(CLOCK_MONOTONIC, &end);
  const double took = (double)(end.tv_sec - start.tv_sec) + (double)(end.tv_nsec - start.tv_nsec) / 1e9;
  printf("stored %ld\nper_second %.0f\n", atomic_load(&stored), (double)atomic_load(&stored) / took);
  return 0;
}
