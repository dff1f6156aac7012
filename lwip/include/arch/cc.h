/*
 * Compiler and platform definitions of the stack (port layer).
 */
#ifndef ZEPHLIN_LWIP_ARCH_CC_H
#define ZEPHLIN_LWIP_ARCH_CC_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Prints "Assertion "<msg>" failed at line <line> in <file>", flushes all
   output and aborts the process.  Guards programming errors only. */
void lwip_port_assert_failed(const char *msg, int line, const char *file);

/* A uniform random 32-bit value (first ephemeral port). */
uint32_t lwip_port_rand(void);

#ifdef __cplusplus
}
#endif

#define LWIP_PLATFORM_ASSERT(x) lwip_port_assert_failed((x), __LINE__, __FILE__)
#define LWIP_PLATFORM_DIAG(x) do { printf x; } while (0)
#define LWIP_RAND() lwip_port_rand()

#endif /* ZEPHLIN_LWIP_ARCH_CC_H */
