/*
 * Port layer of the stack: its millisecond clock, failed assertions and
 * random numbers.
 */
#include <stdio.h>
#include <stdlib.h>
#include <sys/random.h>
#include <time.h>

#include "lwip/arch.h"
#include "lwip/sys.h"

/* Milliseconds of the host's monotonic clock, truncated to 32 bits; the
   stack's timeout list runs on it. */
u32_t
sys_now(void)
{
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  unsigned long long ms = (unsigned long long)ts.tv_sec * 1000ULL +
                          (unsigned long long)ts.tv_nsec / 1000000ULL;
  return (u32_t)ms;
}

void
lwip_port_assert_failed(const char *msg, int line, const char *file)
{
  printf("Assertion \"%s\" failed at line %d in %s\n", msg, line, file);
  fflush(NULL);
  abort();
}

uint32_t
lwip_port_rand(void)
{
  uint32_t v = 0;
  if (getrandom(&v, sizeof(v), 0) != (ssize_t)sizeof(v)) {
    v = (uint32_t)random();
  }
  return v;
}
