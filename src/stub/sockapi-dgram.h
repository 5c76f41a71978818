/* sockapi-dgram: datagram framing on managed datagram sockets.
 *
 * kt_api_sendto and kt_api_recvfrom live here; kt_api_send and kt_api_recv
 * (sockapi.cpp) hand their datagram cases to the two functions below.
 *
 * A managed datagram socket talks only to the agent: its real socket is
 * connected to the agent's datagram port for that socket.  Each datagram to
 * the agent starts with a 36-byte send header naming the destination; each
 * datagram from the agent ends with a 28-byte source trailer naming the
 * source.  The application never sees either: counts, buffers and addresses
 * are those of the payload and of the real peer.
 *
 * The first framed send runs the KT_CM_SENDTO exchange (implicit bind, the
 * agent names its datagram port, the real socket is connected to it) under
 * the ccb lock, released while the agent is asked; so two threads sending
 * first at the same moment may both run it.  send_count is changed only
 * under the ccb lock.  Receives take no lock.
 *
 * Everything that can go wrong with what the agent sends (a datagram shorter
 * than the trailer, a trailer of an unknown family, a refused or failed
 * exchange) fails the call with SOCKET_ERROR and a WinSock code; the
 * application's buffers are never written past the lengths it gave.
 *
 * The framing itself (kt_dgram_*) is pure and reentrant. */
#ifndef KT_STUB_SOCKAPI_DGRAM_H
#define KT_STUB_SOCKAPI_DGRAM_H

#include <glib.h>

#include <stddef.h>

#include "common/inetaddr.h"
#include "didodozovi/didodozovi.h"

struct KtCcb;

#define KT_DGRAM_MAGIC 0x48F2376Eu
#define KT_DGRAM_HEADER_SIZE 36
#define KT_DGRAM_TRAILER_SIZE 28
/* Send header plus payload, one process-wide limit. */
#define KT_DGRAM_SIZE_MAX 65000
#define KT_DGRAM_PAYLOAD_MAX (KT_DGRAM_SIZE_MAX - KT_DGRAM_HEADER_SIZE)
/* The largest datagram payload any socket can carry: receives never need a
 * bigger internal buffer than this plus the trailer, whatever len says. */
#define KT_DGRAM_RECV_PAYLOAD_MAX 65535

/* Failure code of a datagram from the agent that cannot be one (shorter than
 * the trailer, or a trailer of an unknown family); the datagram is dropped
 * and the socket stays usable, as after a port-unreachable report. */
#define KT_DGRAM_MALFORMED_ERROR WSAECONNRESET

/* ---- Framing ------------------------------------------------------------ */

typedef enum {
  KT_DGRAM_DEST_PASS,   /* not framed: the real sendto gets the call as it is */
  KT_DGRAM_DEST_FRAMED, /* framed; *dest holds the destination */
  KT_DGRAM_DEST_FAULT,  /* to is shorter than its family's address (WSAEFAULT) */
} KtDgramDest;

/* Decides how sendto treats its destination on a managed datagram socket.
 * Framed: to is AF_INET (tolen >= 16) or AF_INET6 (tolen >= 24, the scope id
 * read as 0 below 28) and its address is not the unspecified one; *dest
 * (zero-filled first) then holds to's 16 or 28 bytes.  A null to, one too
 * short to hold a family, another family or an unspecified address pass. */
KtDgramDest kt_dgram_classify_dest(const struct sockaddr *to, int tolen, KtInetaddr *dest);

/* Writes the 36-byte send header for dest: the magic (little-endian), four
 * zero bytes, then dest's 28 bytes (16 of an AF_INET address and 12 zero). */
void kt_dgram_write_header(guint8 *hdr, const KtInetaddr *dest);

/* Reads the trailer of a datagram of n bytes from the agent.  Returns the
 * payload length (n - 28) with *source (zero-filled first) holding the
 * source; -1 when n is shorter than the trailer or the trailer's family is
 * neither AF_INET nor AF_INET6 (*source is then zero-filled). */
int kt_dgram_parse_trailer(const guint8 *dgram, size_t n, KtInetaddr *source);

/* The room check for recvfrom's from/fromlen before anything is received:
 * 0 when from is null, else WSAEFAULT unless fromlen is given and *fromlen
 * holds at least an address of the socket's family (16 or 28). */
int kt_dgram_check_from(gint32 family, const struct sockaddr *from, const int *fromlen);

/* Gives the application the source: from (when not null) receives 16 bytes
 * of an AF_INET source or 28 of an AF_INET6 one, fromlen (when not null) the
 * length.  0, or WSAEFAULT (nothing written) when from is given and fromlen
 * is null or *fromlen is shorter than the source's address. */
int kt_dgram_store_source(const KtInetaddr *source, struct sockaddr *from, int *fromlen);

/* ---- Entry point branches ------------------------------------------------------ */

/* The datagram branch of kt_api_recv on a managed datagram socket: receives
 * one datagram from the agent, drops its source trailer, copies the payload
 * into buf and returns its length (0 or SOCKET_ERROR as the real call gave).
 * The caller holds a reference on ccb and releases it afterwards. */
int kt_dgram_recv(KtCcb *ccb, SOCKET s, char *buf, int len, int flags) noexcept;

/* Counts one datagram sent with send (no send header) under the ccb lock. */
void kt_dgram_count_send(KtCcb *ccb) noexcept;

/* The first-send exchange, for sendto and WSASendTo: unless dgram_connected
 * is set, binds the socket when it is not yet bound (kt_api_bind), asks the
 * agent for its datagram port (KT_CM_SENDTO with the real local port) and
 * connects the real socket to it on the loopback.  Takes the ccb lock itself
 * (not held on entry); the caller holds a reference.  0, or the WinSock code
 * of the failure (the last error is then set to it too). */
int kt_dgram_connect_agent(KtCcb *ccb) noexcept;

#endif /* KT_STUB_SOCKAPI_DGRAM_H */
