/* append_flush_loop fsync|fdatasync|none RECORDS OUTPUT: the physical reference for log.json's
 * durable throughput. Appends each line of RECORDS to OUTPUT (opened for appending, created
 * 0644) with one write and one flush, as the daemon writes its records, and prints the CPU time
 * and the wall time of the loop alone: "records N cpu_ns C wall_ns W". RECORDS is read whole
 * before the loop starts. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static long long nanoseconds(clockid_t clock) {
  struct timespec t;
  clock_gettime(clock, &t);
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static void fail(const char* operation, const char* path) {
  fprintf(stderr, "append_flush_loop: %s %s: %s\n", operation, path, strerror(errno));
  exit(1);
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: append_flush_loop fsync|fdatasync|none RECORDS OUTPUT\n");
    return 2;
  }
  int (*flush)(int) = NULL;
  if (strcmp(argv[1], "fsync") == 0) {
    flush = fsync;
  } else if (strcmp(argv[1], "fdatasync") == 0) {
    flush = fdatasync;
  } else if (strcmp(argv[1], "none") != 0) {
    fprintf(stderr, "append_flush_loop: unknown flush %s\n", argv[1]);
    return 2;
  }

  int in = open(argv[2], O_RDONLY | O_CLOEXEC);
  if (in < 0) fail("open", argv[2]);
  struct stat st;
  if (fstat(in, &st) != 0) fail("stat", argv[2]);
  char* data = malloc((size_t)st.st_size + 1);
  if (data == NULL) fail("malloc", argv[2]);
  size_t size = 0;
  for (;;) {
    ssize_t n = read(in, data + size, (size_t)st.st_size + 1 - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("read", argv[2]);
    if (n == 0 || size + (size_t)n > (size_t)st.st_size) {
      size += (size_t)n;
      break;
    }
    size += (size_t)n;
  }
  close(in);

  int out = open(argv[3], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (out < 0) fail("open", argv[3]);

  long long cpu0 = nanoseconds(CLOCK_PROCESS_CPUTIME_ID);
  long long wall0 = nanoseconds(CLOCK_MONOTONIC);
  size_t records = 0;
  for (const char* p = data; p < data + size;) {
    const char* nl = memchr(p, '\n', (size_t)(data + size - p));
    size_t length = nl ? (size_t)(nl + 1 - p) : (size_t)(data + size - p);
    /* One write per record, as the daemon's: a short write is a failure here. */
    ssize_t n = write(out, p, length);
    if (n != (ssize_t)length) fail("write", argv[3]);
    if (flush && flush(out) != 0) fail(argv[1], argv[3]);
    ++records;
    p += length;
  }
  long long wall1 = nanoseconds(CLOCK_MONOTONIC);
  long long cpu1 = nanoseconds(CLOCK_PROCESS_CPUTIME_ID);
  if (close(out) != 0) fail("close", argv[3]);
  printf("records %zu cpu_ns %lld wall_ns %lld\n", records, cpu1 - cpu0, wall1 - wall0);
  free(data);
  return 0;
}
