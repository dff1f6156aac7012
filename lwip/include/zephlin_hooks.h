/*
 * The hooks the stack calls into the stack glue (packetstack/).
 */
#ifndef ZEPHLIN_HOOKS_H
#define ZEPHLIN_HOOKS_H

#include "lwip/err.h"

#ifdef __cplusplus
extern "C" {
#endif

struct tcp_pcb;
struct tcp_hdr;

/* Every TCP segment for a known connection, before the stack reads it
   (stack lock held).  The stack drops a segment that comes while the app's
   earlier data still waits for the handler (refused data), its FIN among
   them, unseen: the glue learns of that FIN here.  Always ERR_OK: the
   segment is then read as usual. */
err_t t2s_tcp_inpacket(struct tcp_pcb *pcb, const struct tcp_hdr *hdr);

#ifdef __cplusplus
}
#endif

#endif /* ZEPHLIN_HOOKS_H */
