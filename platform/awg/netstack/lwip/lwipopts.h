// Options of the AmneziaWG networks' copy of the stack: the packet path's
// options, with what a client-side stack carrying bulk downloads needs on
// top (window scaling, larger windows, selective acknowledgements).  The
// per-connection buffer caps are applied by the glue below these limits.
#ifndef ZEPHLIN_AWGNET_LWIPOPTS_H
#define ZEPHLIN_AWGNET_LWIPOPTS_H

#include "../../../../lwip/include/lwipopts.h"

#undef LWIP_WND_SCALE
#define LWIP_WND_SCALE 1
#undef TCP_RCV_SCALE
#define TCP_RCV_SCALE 5
#undef TCP_WND
#define TCP_WND (2000 * 1024)
#undef TCP_SND_BUF
#define TCP_SND_BUF (2048 * 1024)
#undef TCP_SND_QUEUELEN
#define TCP_SND_QUEUELEN 4096
#undef TCP_SNDLOWAT
#define TCP_SNDLOWAT 16384
#undef TCP_WND_UPDATE_THRESHOLD
#define TCP_WND_UPDATE_THRESHOLD 16384
#undef LWIP_TCP_SACK_OUT
#define LWIP_TCP_SACK_OUT 1
#undef TCP_OOSEQ_MAX_PBUFS
#define TCP_OOSEQ_MAX_PBUFS 1024
#undef LWIP_HAVE_LOOPIF
#define LWIP_HAVE_LOOPIF 0
#undef LWIP_NETIF_LOOPBACK
#define LWIP_NETIF_LOOPBACK 0


/* Several networks share this copy of the stack, one interface each: a
   packet leaves through the interface that owns its source address (a
   reset or an ICMP answer of one network must not leave through another
   whose address happens to be its destination). */
struct netif;
struct ip4_addr;
struct netif* awgnet_route_by_src(const struct ip4_addr* src, const struct ip4_addr* dest);
#define LWIP_HOOK_IP4_ROUTE_SRC(src, dest) awgnet_route_by_src((src), (dest))

#endif
