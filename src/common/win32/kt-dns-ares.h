/* kt-dns-ares: the c-ares channel behind the DNS engine.
 *
 * c-ares's header brings the system's socket headers with it, which must not
 * meet the library's Windows-named headers in one translation unit, so this
 * module talks to its user (kt-dns-query) through neutral types only:
 * Winsock family numbers (2, 23), socket types (1 stream, 2 datagram),
 * socket addresses in the 28-byte KtInetaddr layout, WinSock error codes,
 * DNS query types and raw answer bytes.
 *
 * Every function named _nolock expects the caller's DNS mutex held: c-ares
 * is not thread-safe here, and every callback (socket operations, watch
 * changes, answers) runs inside such a call, with that mutex held. */
#ifndef KT_COMMON_WIN32_KT_DNS_ARES_H
#define KT_COMMON_WIN32_KT_DNS_ARES_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The channel's sockets, made by the caller (through the kt_rapi_ slots).
 * Sockets are plain ints (the descriptor or SOCKET value); -1 with *error set
 * to a WinSock code on failure.  open returns a non-blocking socket. */
typedef struct _KtDnsAresSocketOps KtDnsAresSocketOps;
struct _KtDnsAresSocketOps {
  int (*open)(int family, int type, int *error);
  int (*close)(int s, int *error);
  int (*connect)(int s, const unsigned char *addr, int addrlen, int *error);
  /* from (28 bytes, may be null) receives the source address. */
  long (*recvfrom)(int s, void *buf, size_t len, unsigned char *from, int *fromlen, int *error);
  long (*send)(int s, const void *buf, size_t len, int *error);
};

/* Called when the channel starts, changes or stops needing events on s
 * (both flags 0: forget s). */
typedef void (*KtDnsAresWatchFunc)(int s, int readable, int writable);

/* Outcome of one query. */
enum {
  KT_DNS_ARES_ANSWERED = 0, /* answer holds the server's answer */
  KT_DNS_ARES_FAILED = 1,   /* no such name, no data, server failure, time-out, ... */
  KT_DNS_ARES_UNSENT = 2    /* never sent (a name that cannot be queried) */
};
typedef void (*KtDnsAresAnswerFunc)(void *arg, int outcome, const unsigned char *answer,
                                    int length);

/* 1 when text is a numeric IPv4 or IPv6 address. */
int kt_dns_ares_is_numeric(const char *text);

/* (Re)creates the channel: any previous one is destroyed first (its pending
 * queries end as failed).  Never reads the system's resolver settings: no
 * search domains, no hosts file, nservers servers (numeric, port 53; each
 * must satisfy kt_dns_ares_is_numeric) or 127.0.0.1 when nservers is 0.
 * timeout_ms per try, tries attempts, 512-byte UDP answers, TCP when the
 * answer is truncated.  0 on success, -1 (no channel) on failure. */
int kt_dns_ares_open_nolock(const KtDnsAresSocketOps *ops, KtDnsAresWatchFunc watch,
                            int timeout_ms, int tries, const char *const *servers, int nservers);
/* 1 when a channel exists. */
int kt_dns_ares_is_open_nolock(void);

/* Sends one IN query; done runs exactly once, possibly before this returns. */
void kt_dns_ares_query_nolock(const char *name, int qtype, KtDnsAresAnswerFunc done, void *arg);

/* Processes events on read_s / write_s (-1 for none) and expired time-outs. */
void kt_dns_ares_process_nolock(int read_s, int write_s);

/* Milliseconds until the channel's next deadline, -1 when nothing waits. */
int kt_dns_ares_timeout_ms_nolock(void);

#ifdef __cplusplus
}
#endif

#endif /* KT_COMMON_WIN32_KT_DNS_ARES_H */
