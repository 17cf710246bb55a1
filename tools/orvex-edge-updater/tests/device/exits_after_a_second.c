/* A build that starts like the units' programs (whatever its arguments) and
 * exits with status 3 one second later: what the health window must catch.
 * The device test bed compiles it statically on this machine and serves it
 * as firmware. */
#include <unistd.h>

int main(void) {
  sleep(1);
  return 3;
}
