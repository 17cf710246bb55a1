/* Replaces DIR/NAME with the bytes of FILE, the right way or with one known
 * fault, for the crash-state suite to catch:
 *   correct            write a fresh file, mode 0755, fsync, rename, fsync the directory
 *   no-file-fsync      the rename without a flush of the file
 *   no-dir-fsync       no flush of the directory after the rename
 *   chmod-after-rename the mode given after the rename, without a flush
 *   in-place           the installed file truncated and written over
 * Usage: planted_faults FAULT DIR NAME FILE */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static void fail(const char *what) {
  perror(what);
  exit(1);
}

static void write_all(int fd, const char *bytes, size_t size) {
  while (size > 0) {
    ssize_t written = write(fd, bytes, size);
    if (written < 0) fail("write");
    bytes += written;
    size -= (size_t)written;
  }
}

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: planted_faults FAULT DIR NAME FILE\n");
    return 2;
  }
  const char *fault = argv[1], *dir = argv[2], *name = argv[3];
  static char bytes[1 << 20];
  int in = open(argv[4], O_RDONLY);
  if (in < 0) fail("open input");
  ssize_t size = read(in, bytes, sizeof bytes);
  if (size < 0) fail("read input");
  close(in);

  char target[4096], staging[4096];
  snprintf(target, sizeof target, "%s/%s", dir, name);
  snprintf(staging, sizeof staging, "%s/%s.tmp.1", dir, name);
  if (strcmp(fault, "in-place") == 0) {
    int fd = open(target, O_WRONLY | O_TRUNC);
    if (fd < 0) fail("open target");
    write_all(fd, bytes, (size_t)size);
    if (fsync(fd) != 0) fail("fsync");
    close(fd);
    return 0;
  }
  unlink(staging); /* what a cut-off run left */
  int fd = open(staging, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) fail("open staging");
  int chmod_late = strcmp(fault, "chmod-after-rename") == 0;
  if (!chmod_late && fchmod(fd, 0755) != 0) fail("fchmod");
  write_all(fd, bytes, (size_t)size);
  if (strcmp(fault, "no-file-fsync") != 0 && fsync(fd) != 0) fail("fsync");
  if (rename(staging, target) != 0) fail("rename");
  if (strcmp(fault, "no-dir-fsync") != 0) {
    int dir_fd = open(dir, O_RDONLY | O_DIRECTORY);
    if (dir_fd < 0 || fsync(dir_fd) != 0) fail("fsync dir");
    close(dir_fd);
  }
  if (chmod_late && fchmod(fd, 0755) != 0) fail("fchmod");
  close(fd);
  return 0;
}
