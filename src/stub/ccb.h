/* ccb: the socket registry.  One connection control block (KtCcb) per socket
 * the library manages, kept in the ccb set under the socket handle; one over
 * record (KtOver) per intercepted overlapped operation, kept in the over set
 * under the application's OVERLAPPED pointer and in its ccb's `overs`.
 *
 * References: a ccb is counted (ref_count, atomic).  The ccb set owns one
 * reference on each ccb in it; kt_ccb_set_lookup, kt_ccb_set_find,
 * kt_over_set_find and kt_ccb_find_managed hand out one more, which the caller
 * drops with kt_ref_count_unref on every path (KtCcbRef does it for C++
 * scopes).  The last unref frees the ccb and every over record still in its
 * `overs` (removing them from the over set), on whatever thread drops it.
 *
 * Locks:
 *   - each set has a reader-writer lock (std::shared_mutex) that guards only
 *     its hash table.  It is a leaf lock: no set operation takes any other
 *     lock while holding it, and no ccb is freed while it is held (removals
 *     take the entry out under the lock and drop the set's reference after
 *     releasing it).
 *   - each ccb has a re-entrant lock (kt_ccb_lock/kt_ccb_unlock) guarding its
 *     fields, created on first use.  The holder may call into the sets
 *     (lookup, insert, remove); connect and sendto re-enter it through the
 *     interposed bind.
 *   - kt_ccb_set_find, whose predicate needs candidate ccbs locked, takes a
 *     reference on every entry under the reader lock, releases the set lock,
 *     and only then locks and tests each candidate.  So a set lock is never
 *     held while a ccb lock is awaited, and a writer-preferring set lock can
 *     never close a cycle with a ccb lock holder that waits for the set.
 *   - two ccb locks at once: a listening socket's before its accept socket's.
 *   - neither lock is held while waiting for the agent (except the re-entrant
 *     implicit bind of connect and sendto, which keeps its caller's lock).
 *
 * kt_ccb_init must run before the first entry point can find a socket and
 * kt_ccb_fini after the last one has returned; without the sets every lookup
 * finds nothing and every insert is refused. */
#ifndef KT_STUB_CCB_H
#define KT_STUB_CCB_H

#include <glib.h>
#include <winsock2.h>

#include <atomic>
#include <mutex>

#include "common/inetaddr.h"
#include "common/ref-count.h"

/* Lifecycle states (stored as numbers; 10 is not used). */
enum : guint32 {
  KT_CCB_STATE_CREATED = 2,      /* the agent accepted KT_CM_SOCKET */
  KT_CCB_STATE_BIND_SENT = 3,    /* stays there when the agent refuses */
  KT_CCB_STATE_BOUND = 4,
  KT_CCB_STATE_CONNECTING = 5,
  KT_CCB_STATE_CONNECTED = 6,    /* stream socket connected */
  KT_CCB_STATE_LISTEN_SENT = 7,
  KT_CCB_STATE_LISTENING = 8,
  KT_CCB_STATE_ACCEPTEX = 9,     /* accept socket of an outstanding AcceptEx */
  KT_CCB_STATE_ESTABLISHED = 11, /* datagram connected, or stream accepted */
  KT_CCB_STATE_CLOSE_SENT = 12,
  KT_CCB_STATE_CLOSED = 13,
};

/* Over record types (2 is not used). */
enum : guint32 {
  KT_OVERLAP_TYPE_WSARECV = 0,
  KT_OVERLAP_TYPE_WSARECVFROM = 1,
  KT_OVERLAP_TYPE_WSASENDTO = 3,
  KT_OVERLAP_TYPE_ACCEPTEX = 4,
};

/* The socket's control block.  Fields below `lock` are guarded by the ccb
 * lock, except `sockfd` (fixed at creation) and `nonblock` (atomic: set by
 * the mode-changing entry points without the lock, read by connect). */
struct KtCcb {
  KtRefCount ref_count;                  /* atomic; 1 at creation */
  std::atomic<std::recursive_mutex *> lock; /* null until first locked */
  SOCKET sockfd;                         /* the application's (real) socket */
  guint64 sockid;                        /* handle << 32 | process id, from the agent */
  guint32 state;                         /* KT_CCB_STATE_* */
  gint32 family;                         /* AF_INET or AF_INET6 */
  gint32 type;                           /* SOCK_STREAM or SOCK_DGRAM */
  gint32 protocol;                       /* as the application gave it */
  std::atomic<guint32> nonblock;         /* the application made it non-blocking */
  guint32 is_listen;                     /* listen was sent */
  SOCKET accept_listen_sockfd;           /* AcceptEx accept socket: its listener */
  gpointer accept_buffer;                /* AcceptEx output buffer, until used */
  guint32 accept_recv_len;
  guint32 accept_local_len;
  guint32 accept_remote_len;
  guint32 accept_no_event;               /* AcceptEx's OVERLAPPED had no event */
  GList *overs;                          /* KtOver, owned, newest first */
  KtInetaddr laddr;                      /* local address the application sees */
  KtInetaddr raddr;                      /* peer address the application sees */
  KtInetaddr data_laddr;                 /* the real socket's own local address */
  guint32 send_count;                    /* datagrams sent with send/WSASend */
  guint32 dgram_connected;               /* real datagram socket connected to the agent */
};

/* One intercepted overlapped operation. */
struct KtOver {
  guint32 type; /* KT_OVERLAP_TYPE_* */
  SOCKET sockfd; /* the socket it runs on; AcceptEx: the accept socket */
  union {
    struct {
      LPWSABUF lpBuffers;
      DWORD dwBufferCount;
      LPDWORD lpNumberOfBytes;
      LPDWORD lpFlags;       /* receives */
      DWORD dwFlags;         /* WSASendTo */
      struct sockaddr *lpAddr; /* receive-from and send-to */
      LPINT lpAddrLen;       /* receive-from */
      int iAddrLen;          /* send-to */
      DWORD bytes;           /* byte counter handed to the real call */
      guint8 hdr[36];
    } io;
    struct {
      SOCKET sListenSocket;
      PVOID lpOutputBuffer;
      DWORD dwReceiveDataLength;
      DWORD dwLocalAddressLength;
      DWORD dwRemoteAddressLength;
      LPDWORD lpdwBytesReceived;
    } accept;
  } u;
  LPWSAOVERLAPPED lpOverlapped; /* the over set's key */
  LPWSAOVERLAPPED_COMPLETION_ROUTINE completion_routine;
  LPWSABUF bufs; /* owned (g_free), the WSABUF array for the real call */
  guint32 nbufs;
};

/* A set: a hash table under a reader-writer lock (defined in ccb.cpp). */
struct KtCcbSet;
struct KtOverSet;

extern KtCcbSet *kt_g_ccb_set;
extern KtOverSet *kt_g_over_set;

/* Creates / destroys both sets.  fini drops the set's reference on every ccb
 * still registered (ccbs held elsewhere live on until released). */
void kt_ccb_init(void);
void kt_ccb_fini(void);

/* ---- ccbs ------------------------------------------------------------------- */

/* Zero-filled, ref_count 1. */
KtCcb *kt_ccb_new(void);
void kt_ref_count_ref(KtCcb *ccb);
/* TRUE when this call dropped the last reference (the ccb is freed). */
gboolean kt_ref_count_unref(KtCcb *ccb);
/* Re-entrant for the holding thread.  Unlocking a ccb never locked is the
 * fatal assertion "ccb->lock". */
void kt_ccb_lock(KtCcb *ccb);
void kt_ccb_unlock(KtCcb *ccb);

/* Number of ccbs alive in the process (created and not yet freed). */
gint kt_ccb_count(void);

/* ---- The ccb set ---------------------------------------------------------------- */

KtCcbSet *kt_ccb_set_new(void);
/* Drops the set's references and frees the set. */
void kt_ccb_set_free(KtCcbSet *set);
/* Takes a reference for the set and files ccb under sockid >> 32; an entry
 * under that key is replaced and its reference dropped.  TRUE. */
gboolean kt_ccb_set_insert(KtCcbSet *set, KtCcb *ccb);
/* Whether an entry under ccb's key was removed (its reference dropped). */
gboolean kt_ccb_set_remove(KtCcbSet *set, KtCcb *ccb);
/* The ccb of sockfd with a new reference, or null. */
KtCcb *kt_ccb_set_lookup(KtCcbSet *set, SOCKET sockfd);
/* The first ccb for which predicate (ccb, data) returns 0, with a new
 * reference, or null.  The predicate runs with the ccb locked and no set
 * lock held. */
typedef gint (*KtCcbPredicate)(KtCcb *ccb, gpointer data);
KtCcb *kt_ccb_set_find(KtCcbSet *set, KtCcbPredicate predicate, gpointer data);

/* For connect, WSAConnect and ConnectEx: the managed ccb of sockfd, locked
 * and referenced; null when the socket is unmanaged or is a stream socket
 * already connected or accepted (state 6 or 11). */
KtCcb *kt_ccb_find_managed(SOCKET sockfd);
/* Close path: removes ccb from the global set and drops the caller's
 * reference.  Null does nothing. */
void kt_ccb_release(KtCcb *ccb);

/* ---- Over records ------------------------------------------------------------------ */

KtOver *kt_over_new(void);
/* Frees bufs and the record; null does nothing. */
void kt_over_free(KtOver *overp);
KtOverSet *kt_over_set_new(void);
void kt_over_set_free(KtOverSet *set); /* does not free the records */
gboolean kt_over_set_insert(KtOverSet *set, KtOver *overp);
gboolean kt_over_set_remove(KtOverSet *set, LPWSAOVERLAPPED lpOverlapped);
/* The ccb of the record's socket (referenced) when a record is filed under
 * lpOverlapped, else null; *out (when given) receives the record or null. */
KtCcb *kt_over_set_find(KtOverSet *set, LPWSAOVERLAPPED lpOverlapped, KtOver **out);

/* ---- C++ scope helpers -------------------------------------------------------------- */

/* Owns one reference; drops it at scope end. */
class KtCcbRef {
public:
  explicit KtCcbRef(KtCcb *ccb = nullptr) noexcept : ccb_(ccb) {}
  KtCcbRef(const KtCcbRef &) = delete;
  KtCcbRef &operator=(const KtCcbRef &) = delete;
  ~KtCcbRef() { reset(); }
  KtCcb *get() const noexcept { return ccb_; }
  KtCcb *operator->() const noexcept { return ccb_; }
  explicit operator bool() const noexcept { return ccb_ != nullptr; }
  void reset() noexcept
  {
    if (ccb_ != nullptr)
      kt_ref_count_unref(ccb_);
    ccb_ = nullptr;
  }
  KtCcb *release() noexcept
  {
    KtCcb *c = ccb_;
    ccb_ = nullptr;
    return c;
  }

private:
  KtCcb *ccb_;
};

/* Holds the ccb lock for a scope. */
class KtCcbLock {
public:
  explicit KtCcbLock(KtCcb *ccb) noexcept : ccb_(ccb) { kt_ccb_lock(ccb_); }
  KtCcbLock(const KtCcbLock &) = delete;
  KtCcbLock &operator=(const KtCcbLock &) = delete;
  ~KtCcbLock() { kt_ccb_unlock(ccb_); }

private:
  KtCcb *ccb_;
};

#endif /* KT_STUB_CCB_H */
