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

/* C++ code of ours includes the C library's <netinet/in.h> beside lwIP's
   headers; lwIP's htons/ntohl macros would rename the C library's
   declarations of those functions (clang refuses the clash).  Our code calls
   lwip_htonl and friends by name; lwIP's own C sources keep the macros. */
#ifdef __cplusplus
#define LWIP_DONT_PROVIDE_BYTEORDER_FUNCTIONS 1
#endif

#define LWIP_PLATFORM_ASSERT(x) lwip_port_assert_failed((x), __LINE__, __FILE__)
#define LWIP_PLATFORM_DIAG(x) do { printf x; } while (0)
#define LWIP_RAND() lwip_port_rand()

#endif /* ZEPHLIN_LWIP_ARCH_CC_H */
