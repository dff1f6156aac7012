/* Glue of the AmneziaWG networks' copy of the stack: the functions its def.c
   leaves out because the renames are macros of their names, and the route
   hook. */
#include <stdint.h>

uint16_t awgnet_lwip_htons(uint16_t n) { return (uint16_t)(((n & 0xff) << 8) | ((n & 0xff00) >> 8)); }

uint32_t awgnet_lwip_htonl(uint32_t n) {
  return ((n & 0xff) << 24) | ((n & 0xff00) << 8) | ((n & 0xff0000UL) >> 8) | ((n & 0xff000000UL) >> 24);
}

#include <stddef.h>
#include <stdio.h>

/* Used by the stack for interface names. */
void awgnet_lwip_itoa(char* result, size_t bufsize, int number) { snprintf(result, bufsize, "%d", number); }

#include "lwip/netif.h"

struct netif* awgnet_route_by_src(const struct ip4_addr* src, const struct ip4_addr* dest) {
  (void)dest;
  if (src == NULL || ip4_addr_isany(src)) return NULL;
  struct netif* n;
  NETIF_FOREACH(n) {
    if (netif_is_up(n) && ip4_addr_cmp(netif_ip4_addr(n), src)) return n;
  }
  return NULL;
}
