/*
 * Connects the stack's first interface and its control blocks to the driver's functions. A packet
 * handed to input runs through the stack, which calls the installed callbacks on the way; once
 * set_output has run, what the interface sends ends in output. Detaching and the owner check both
 * work on a block's callback argument.
 */
#include "packetstack/glue.h"

#include <cstdlib>

#include "lwip/debug.h"
#include "lwip/priv/tcp_priv.h"

namespace core {

err_t input(struct pbuf* p) {
  struct netif* nif = netif_list;
  LWIP_ASSERT("input: no interface", nif != nullptr);
  return nif->input(p, nif);
}

err_t output_ip4(struct netif* /*netif*/, struct pbuf* p, const ip4_addr_t* /*ipaddr*/) { return output(p); }

err_t output_ip6(struct netif* /*netif*/, struct pbuf* p, const ip6_addr_t* /*ipaddr*/) { return output(p); }

void set_output() {
  struct netif* nif = netif_list;
  if (nif == nullptr) return;
  nif->output = output_ip4;
  nif->output_ip6 = output_ip6;
}

void set_tcp_accept_callback(struct tcp_pcb* pcb) {
  if (pcb == nullptr || pcb->state != LISTEN) return;
  tcp_accept(pcb, tcpAcceptFn);
}

void set_tcp_recv_callback(struct tcp_pcb* pcb) {
  if (pcb == nullptr) return;
  // In lwIP a listening block is the shorter tcp_pcb_listen, which has no field for this callback
  // to be stored in.
  LWIP_ASSERT("set_tcp_recv_callback: LISTEN", pcb->state != LISTEN);
  tcp_recv(pcb, tcpRecvFn);
}

void set_tcp_sent_callback(struct tcp_pcb* pcb) {
  if (pcb == nullptr) return;
  LWIP_ASSERT("set_tcp_sent_callback: LISTEN", pcb->state != LISTEN);
  tcp_sent(pcb, tcpSentFn);
}

void set_tcp_err_callback(struct tcp_pcb* pcb) {
  if (pcb == nullptr) return;
  LWIP_ASSERT("set_tcp_err_callback: LISTEN", pcb->state != LISTEN);
  tcp_err(pcb, tcpErrFn);
}

void set_tcp_poll_callback(struct tcp_pcb* pcb, u8_t interval) {
  LWIP_ASSERT("set_tcp_poll_callback: pcb != NULL", pcb != nullptr);
  LWIP_ASSERT("set_tcp_poll_callback: LISTEN", pcb->state != LISTEN);
  tcp_poll(pcb, tcpPollFn, interval);
}

void set_udp_recv_callback(struct udp_pcb* pcb, void* arg) {
  LWIP_ASSERT("set_udp_recv_callback: pcb != NULL", pcb != nullptr);
  udp_recv(pcb, udpRecvFn, arg);
}

void t2s_tcp_pcb_detach(struct tcp_pcb* pcb) {
  LWIP_ASSERT("t2s_tcp_pcb_detach: pcb != NULL", pcb != nullptr);
  LWIP_ASSERT("t2s_tcp_pcb_detach: LISTEN", pcb->state != LISTEN);
  tcp_arg(pcb, nullptr);
  tcp_recv(pcb, nullptr);  // the stack's null receiver confirms and frees data
  tcp_sent(pcb, nullptr);
  // With the error callback gone, a later tcp_abort of this block reports nothing to the driver.
  tcp_err(pcb, nullptr);
  tcp_poll(pcb, nullptr, 0);
}

int t2s_tcp_pcb_owner(struct tcp_pcb* pcb, void* arg) {
  // A detached block carries a null argument, so a null arg must not count as a match.
  if (pcb == nullptr || arg == nullptr) return 0;
  // The stack's index by address answers without reading the block (it may
  // have been freed); a listed block is alive and may be read.
  struct tcp_pcb** list = tcp_pcb_list_of(pcb);
  // A newer connection can get the address of a freed block, so being listed is not enough: the
  // argument must match too.
  if (list == &tcp_active_pcbs) return pcb->callback_arg == arg ? 1 : 0;
  if (list == &tcp_tw_pcbs) return pcb->callback_arg == arg ? 2 : 0;
  return 0;
}

// The owner check compares a cell's address, not the key in it, so two cells with the same key are
// still different owners.
uint32_t* new_conn_key_arg() { return static_cast<uint32_t*>(std::malloc(sizeof(uint32_t))); }

void free_conn_key_arg(uint32_t* cell) { std::free(cell); }

void set_conn_key_val(uint32_t* cell, uint32_t key) { *cell = key; }

uint32_t get_conn_key_val(const uint32_t* cell) { return *cell; }

}  // namespace core
