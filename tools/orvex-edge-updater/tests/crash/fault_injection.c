/* Preloaded into a program under test (LD_PRELOAD): makes one kind of call
 * on the files whose path matches a pattern fail, as a failing disk would.
 *   ORVEX_FAULT_CALL   write, fsync, rename or read (write also covers
 *                      pwrite, read also pread; fsync also fdatasync)
 *   ORVEX_FAULT_PATH   fnmatch(3) pattern of the file's path (for rename:
 *                      the source's or the target's; for fsync of a
 *                      directory: the directory's)
 *   ORVEX_FAULT_ERROR  EIO, ENOSPC or EDQUOT: the call fails with it; or
 *                      short: a write writes half of what it was given, once
 *   ORVEX_FAULT_SKIP   matching calls to let through first (default 0)
 *   ORVEX_FAULT_LOG    a file that gets one line per fault injected, so a
 *                      test knows that it fired
 * libfiu's preload library fails calls by name only, for every descriptor
 * (the program's sockets and pipes too), so it cannot aim at one file. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

static int short_done;
static long matched;

static const char *setting(const char *name) {
  const char *value = getenv(name);
  return value != NULL && *value != '\0' ? value : NULL;
}

static void note(const char *call, const char *path) {
  const char *log = setting("ORVEX_FAULT_LOG");
  if (log == NULL) return;
  int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char line[4200];
  int size = snprintf(line, sizeof line, "%s %s\n", call, path);
  if (size > 0) {
    ssize_t ignored = ((ssize_t(*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write"))(fd, line, (size_t)size);
    (void)ignored;
  }
  close(fd);
}

/* The error to fail with when `call` on `path` is the one chosen: 0 when not;
 * -1 for a short write. */
static int chosen(const char *call, const char *path) {
  const char *wanted = setting("ORVEX_FAULT_CALL");
  const char *pattern = setting("ORVEX_FAULT_PATH");
  const char *error = setting("ORVEX_FAULT_ERROR");
  if (wanted == NULL || pattern == NULL || error == NULL || path == NULL) return 0;
  if (strcmp(wanted, call) != 0 || fnmatch(pattern, path, 0) != 0) return 0;
  const char *skip = setting("ORVEX_FAULT_SKIP");
  if (skip != NULL && __atomic_fetch_add(&matched, 1, __ATOMIC_RELAXED) < atol(skip)) return 0;
  if (strcmp(error, "short") == 0) {
    if (short_done) return 0;
    short_done = 1;
    note(call, path);
    return -1;
  }
  note(call, path);
  if (strcmp(error, "ENOSPC") == 0) return ENOSPC;
  if (strcmp(error, "EDQUOT") == 0) return EDQUOT;
  return EIO;
}

static int chosen_fd(const char *call, int fd) {
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t size = readlink(link, path, sizeof path - 1);
  if (size <= 0) return 0;
  path[size] = '\0';
  return chosen(call, path);
}

#define REAL(name, type) ((type)dlsym(RTLD_NEXT, name))

ssize_t write(int fd, const void *bytes, size_t size) {
  int error = chosen_fd("write", fd);
  if (error > 0) return errno = error, -1;
  if (error < 0 && size > 1) size /= 2;
  return REAL("write", ssize_t(*)(int, const void *, size_t))(fd, bytes, size);
}

ssize_t pwrite64(int fd, const void *bytes, size_t size, off64_t offset) {
  int error = chosen_fd("write", fd);
  if (error > 0) return errno = error, -1;
  if (error < 0 && size > 1) size /= 2;
  return REAL("pwrite64", ssize_t(*)(int, const void *, size_t, off64_t))(fd, bytes, size, offset);
}

ssize_t pwrite(int fd, const void *bytes, size_t size, off_t offset) {
  int error = chosen_fd("write", fd);
  if (error > 0) return errno = error, -1;
  if (error < 0 && size > 1) size /= 2;
  return REAL("pwrite", ssize_t(*)(int, const void *, size_t, off_t))(fd, bytes, size, offset);
}

ssize_t read(int fd, void *bytes, size_t size) {
  int error = chosen_fd("read", fd);
  if (error > 0) return errno = error, -1;
  return REAL("read", ssize_t(*)(int, void *, size_t))(fd, bytes, size);
}

ssize_t pread64(int fd, void *bytes, size_t size, off64_t offset) {
  int error = chosen_fd("read", fd);
  if (error > 0) return errno = error, -1;
  return REAL("pread64", ssize_t(*)(int, void *, size_t, off64_t))(fd, bytes, size, offset);
}

ssize_t pread(int fd, void *bytes, size_t size, off_t offset) {
  int error = chosen_fd("read", fd);
  if (error > 0) return errno = error, -1;
  return REAL("pread", ssize_t(*)(int, void *, size_t, off_t))(fd, bytes, size, offset);
}

int fsync(int fd) {
  int error = chosen_fd("fsync", fd);
  if (error > 0) return errno = error, -1;
  return REAL("fsync", int (*)(int))(fd);
}

int fdatasync(int fd) {
  int error = chosen_fd("fsync", fd);
  if (error > 0) return errno = error, -1;
  return REAL("fdatasync", int (*)(int))(fd);
}

static int chosen_rename(const char *from, const char *to) {
  char absolute_from[4096], absolute_to[4096], here[4096];
  if (from[0] != '/' || to[0] != '/') {
    if (getcwd(here, sizeof here) == NULL) return 0;
    snprintf(absolute_from, sizeof absolute_from, "%s/%s", here, from);
    snprintf(absolute_to, sizeof absolute_to, "%s/%s", here, to);
    if (from[0] != '/') from = absolute_from;
    if (to[0] != '/') to = absolute_to;
  }
  int error = chosen("rename", from);
  return error != 0 ? error : chosen("rename", to);
}

int rename(const char *from, const char *to) {
  int error = chosen_rename(from, to);
  if (error > 0) return errno = error, -1;
  return REAL("rename", int (*)(const char *, const char *))(from, to);
}

int renameat(int from_dir, const char *from, int to_dir, const char *to) {
  if (from_dir == AT_FDCWD && to_dir == AT_FDCWD) {
    int error = chosen_rename(from, to);
    if (error > 0) return errno = error, -1;
  }
  return REAL("renameat", int (*)(int, const char *, int, const char *))(from_dir, from, to_dir, to);
}
