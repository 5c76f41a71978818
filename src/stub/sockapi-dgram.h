/* sockapi-dgram: datagram framing on managed datagram sockets.
 *
 * kt_api_sendto and kt_api_recvfrom live here; kt_api_send and kt_api_recv
 * (sockapi.cpp) hand their datagram cases to the two functions below. */
#ifndef KT_STUB_SOCKAPI_DGRAM_H
#define KT_STUB_SOCKAPI_DGRAM_H

#include "didodozovi/didodozovi.h"

struct KtCcb;

/* The datagram branch of kt_api_recv on a managed datagram socket: receives
 * one datagram from the agent, drops its source trailer, copies the payload
 * into buf and returns its length (0 or SOCKET_ERROR as the real call gave).
 * The caller holds a reference on ccb and releases it afterwards. */
int kt_dgram_recv(KtCcb *ccb, SOCKET s, char *buf, int len, int flags) noexcept;

/* Counts one datagram sent with send (no send header) under the ccb lock. */
void kt_dgram_count_send(KtCcb *ccb) noexcept;

#endif /* KT_STUB_SOCKAPI_DGRAM_H */
