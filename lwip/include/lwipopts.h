/*
 * Options of the user-space TCP/IP stack of the packet path.
 *
 * The stack is driven by one serialising caller (the stack driver holds its
 * lock around every call and runs the timers), every pool object comes from
 * the heap, and the one interface (the loopback interface made at start-up)
 * serves as the tunnel interface that terminates every destination.
 */
#ifndef ZEPHLIN_LWIPOPTS_H
#define ZEPHLIN_LWIPOPTS_H

/* Threading: none; the caller serialises all calls and drives the timers. */
#define NO_SYS                          1
#define LWIP_TIMERS                     1
#define SYS_LIGHTWEIGHT_PROT            0
#define LWIP_NETCONN                    0
#define LWIP_SOCKET                     0

/* Memory: every pool object from the general heap, no fixed counts. */
#define MEM_LIBC_MALLOC                 1
#define MEMP_MEM_MALLOC                 1
#define MEM_ALIGNMENT                   8
#define LWIP_STATS                      0

/* Protocols. */
#define LWIP_IPV4                       1
#define LWIP_IPV6                       1
#define LWIP_ICMP                       1
#define LWIP_ICMP6                      1
#define LWIP_RAW                        1
#define LWIP_UDP                        1
#define LWIP_TCP                        1
#define LWIP_IGMP                       0
#define LWIP_IPV6_MLD                   0
#define LWIP_ARP                        0
#define LWIP_ETHERNET                   0
#define LWIP_DHCP                       0
#define LWIP_AUTOIP                     0
#define LWIP_DNS                        0
#define LWIP_IPV6_DHCP6                 0
#define LWIP_IPV6_AUTOCONFIG            0
#define LWIP_IPV6_SEND_ROUTER_SOLICIT   0
#define LWIP_IPV6_DUP_DETECT_ATTEMPTS   0
#define IP_REASSEMBLY                   1
#define IP_FRAG                         1
#define LWIP_IPV6_REASS                 1
#define LWIP_IPV6_FRAG                  1
#define IPV6_FRAG_COPYHEADER            1  /* 64-bit pointers do not fit the fragment header */
#define IP_FORWARD                      0
#define IP_SOF_BROADCAST                0

/* Interfaces: exactly one, the loopback interface of start-up ("lo",
   127.0.0.1/8 and ::1), used as the tunnel interface. */
#define LWIP_SINGLE_NETIF               0
#define LWIP_HAVE_LOOPIF                1
#define LWIP_NETIF_LOOPBACK             1
/* Packets the stack addresses to the interface's own 127.0.0.1 or ::1 wait
   for the timer's poll; a small bound keeps a crafted flow from piling them
   up. */
#define LWIP_LOOPBACK_MAX_PBUFS         8
#define LWIP_NETIF_STATUS_CALLBACK      0
#define LWIP_NETIF_LINK_CALLBACK        0

/* Input checksums are not verified; everything sent is checksummed, except
   TCP where the interface says the device finishes it (per-interface
   control: core::SetTCPChecksumOffload). */
#define CHECKSUM_CHECK_IP               0
#define CHECKSUM_CHECK_TCP              0
#define CHECKSUM_CHECK_UDP              0
#define CHECKSUM_CHECK_ICMP             0
#define CHECKSUM_CHECK_ICMP6            0
#define CHECKSUM_GEN_IP                 1
#define CHECKSUM_GEN_TCP                1
#define CHECKSUM_GEN_UDP                1
#define CHECKSUM_GEN_ICMP               1
#define CHECKSUM_GEN_ICMP6              1
#define LWIP_CHECKSUM_ON_COPY           0
#define LWIP_CHECKSUM_CTRL_PER_NETIF    1

/* Time to live of everything the stack sends. */
#define IP_DEFAULT_TTL                  64
#define TCP_TTL                         64
#define UDP_TTL                         64
#define ICMP_TTL                        64

/* TCP. */
#define TCP_MSS                         1460
#define TCP_WND                         32768
#define LWIP_WND_SCALE                  0
#define LWIP_TCP_TIMESTAMPS             0
#define LWIP_TCP_SACK_OUT               0
#define TCP_WND_UPDATE_THRESHOLD        5840
#define TCP_SND_BUF                     32768
#define TCP_SND_QUEUELEN                90
#define TCP_QUEUE_OOSEQ                 1
#define TCP_OOSEQ_TIMEOUT               6
#define TCP_TMR_INTERVAL                250
#define TCP_MSL                         60000UL
#define TCP_MAXRTX                      12
#define TCP_SYNMAXRTX                   6
#define TCP_LISTEN_BACKLOG              0
#define TCP_CALCULATE_EFF_SEND_MSS      1
#define LWIP_TCP_KEEPALIVE              0
#define LWIP_CALLBACK_API               1
#define LWIP_EVENT_API                  0

/* Hooks into the stack glue (zephlin_hooks.h), for the packet path's stack
   only: the AmneziaWG networks' copy of the stack shares these options. */
#ifdef ZEPHLIN_PACKET_PATH_STACK
#define LWIP_HOOK_FILENAME              "zephlin_hooks.h"
#define LWIP_HOOK_TCP_INPACKET_PCB(pcb, hdr, optlen, opt1len, opt2, p) t2s_tcp_inpacket((pcb), (hdr))
#endif

#endif /* ZEPHLIN_LWIPOPTS_H */
