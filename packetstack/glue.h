// Stack glue: the thin layer between the changed lwIP stack and the stack
// driver.
//
// It turns the stack's single interface (the loopback interface made at
// start-up) into the tunnel interface: packets go in through `input` and
// come out through the driver's `output`.  It installs the driver's
// functions as the stack's callbacks, hands out the connection key cells
// that the driver registers as callback arguments, and offers the two
// operations of the flow guards: detaching a control block from the driver
// and asking whether a block is still the one a connection owns.
//
// The names keep lwIP's lower-case style; additions for the flow guards
// carry the prefix t2s_.
//
// Thread-safety: none of its own.  Every function here except the four
// key-cell functions reads or changes stack state and must run under the
// driver's `stackMutex`.  The driver functions listed below are called back
// synchronously, on the thread that entered the stack, with that lock held;
// they must not take it again.
#pragma once

#include <cstdint>

#include "lwip/ip_addr.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/tcp.h"
#include "lwip/udp.h"

namespace core {

// --- Driver functions the stack calls (defined by the driver) ---

// Every packet the stack emits.  The buffer stays the stack's.
err_t output(struct pbuf* p);
err_t tcpAcceptFn(void* arg, struct tcp_pcb* newpcb, err_t err);
err_t tcpRecvFn(void* arg, struct tcp_pcb* tpcb, struct pbuf* p, err_t err);
err_t tcpSentFn(void* arg, struct tcp_pcb* tpcb, u16_t len);
// The stack has already freed the control block; `err` is its release code.
void tcpErrFn(void* arg, err_t err);
err_t tcpPollFn(void* arg, struct tcp_pcb* tpcb);
void udpRecvFn(void* arg, struct udp_pcb* pcb, struct pbuf* p, const ip_addr_t* addr, u16_t port,
               const ip_addr_t* dstAddr, u16_t dstPort);

// --- Interface glue ---

// Hands `p` to the input function of the stack's first interface and returns
// its result; the stack takes the buffer (IPv6 when the version nibble is 6,
// IPv4 otherwise).  Call only after stack start-up.
err_t input(struct pbuf* p);
// Output hooks of the interface: ignore interface and destination and pass
// the packet to `output`.
err_t output_ip4(struct netif* netif, struct pbuf* p, const ip4_addr_t* ipaddr);
err_t output_ip6(struct netif* netif, struct pbuf* p, const ip6_addr_t* ipaddr);
// Points the first interface's IPv4 and IPv6 output at output_ip4/output_ip6;
// does nothing when the stack has no interface.
void set_output();

// --- Callback setters ---

// Accept callback on a listening block (a block that is not listening is
// left alone).
void set_tcp_accept_callback(struct tcp_pcb* pcb);
// Connection callbacks; a missing block is ignored, a listening block is a
// failed assertion.
void set_tcp_recv_callback(struct tcp_pcb* pcb);
void set_tcp_sent_callback(struct tcp_pcb* pcb);
void set_tcp_err_callback(struct tcp_pcb* pcb);
// `tcpPollFn` every `interval` slow-timer ticks (500 ms); a missing or
// listening block is a failed assertion.
void set_tcp_poll_callback(struct tcp_pcb* pcb, u8_t interval);
// `udpRecvFn` with `arg`; a missing block is a failed assertion.
void set_udp_recv_callback(struct udp_pcb* pcb, void* arg);

// --- Flow guards ---

// Clears the block's callback argument, its receive, sent and error
// callbacks, and its poll callback (interval 0).  From then on the stack
// calls nothing of the driver for this block.  The block must be present and
// not listening.
void t2s_tcp_pcb_detach(struct tcp_pcb* pcb);
// 1 when `pcb` is in the active list with callback argument `arg`, 2 when it
// is in the TIME_WAIT list with it, 0 otherwise (also when either argument is
// null).  Found through the stack's index of its lists by address, without
// reading a block that is on neither list.
int t2s_tcp_pcb_owner(struct tcp_pcb* pcb, void* arg);

// --- Connection key cells ---

// A new 4-byte cell (content undefined), or nullptr when memory is exhausted.
uint32_t* new_conn_key_arg();
void free_conn_key_arg(uint32_t* cell);
void set_conn_key_val(uint32_t* cell, uint32_t key);
uint32_t get_conn_key_val(const uint32_t* cell);

}  // namespace core
