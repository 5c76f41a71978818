/* ccb: the socket registry (locking rules in ccb.h). */
#include "stub/ccb.h"

#include <new>
#include <shared_mutex>
#include <vector>

#include "common/log.h"

struct KtCcbSet {
  std::shared_mutex lock; /* guards table */
  GHashTable *table;      /* socket handle -> KtCcb (one reference each) */
};

struct KtOverSet {
  std::shared_mutex lock; /* guards table */
  GHashTable *table;      /* lpOverlapped -> KtOver (not owned) */
};

KtCcbSet *kt_g_ccb_set = nullptr;
KtOverSet *kt_g_over_set = nullptr;

namespace {

std::atomic<gint> kt_ccb_alive{0};

/* The set's key of a ccb: the socket handle in sockid's upper half. */
gpointer kt_ccb_key(const KtCcb *ccb)
{
  return GUINT_TO_POINTER((guint)(ccb->sockid >> 32));
}

void kt_ccb_free(KtCcb *ccb)
{
  KT_LOG_INFO("Free ccb: sockfd %d, sockid %x.", (int)ccb->sockfd, (guint)(ccb->sockid & 0xFFFFFFFFu));
  /* Outstanding overlapped records leave the over set with their ccb.  No
   * other thread holds a reference, so overs needs no lock here. */
  for (GList *l = ccb->overs; l != nullptr; l = l->next) {
    auto *overp = static_cast<KtOver *>(l->data);
    if (kt_g_over_set != nullptr)
      kt_over_set_remove(kt_g_over_set, overp->lpOverlapped);
    kt_over_free(overp);
  }
  g_list_free(ccb->overs);
  delete ccb->lock.load(std::memory_order_acquire);
  ccb->~KtCcb();
  g_free(ccb);
  kt_ccb_alive.fetch_sub(1, std::memory_order_relaxed);
}

} // namespace

void kt_ccb_init(void)
{
  if (kt_g_ccb_set == nullptr)
    kt_g_ccb_set = kt_ccb_set_new();
  if (kt_g_over_set == nullptr)
    kt_g_over_set = kt_over_set_new();
}

void kt_ccb_fini(void)
{
  /* The ccb set first: freeing its ccbs removes their over records. */
  KtCcbSet *ccbs = kt_g_ccb_set;
  kt_g_ccb_set = nullptr;
  if (ccbs != nullptr)
    kt_ccb_set_free(ccbs);
  KtOverSet *overs = kt_g_over_set;
  kt_g_over_set = nullptr;
  if (overs != nullptr)
    kt_over_set_free(overs);
}

/* ---- ccbs ------------------------------------------------------------------- */

KtCcb *kt_ccb_new(void)
{
  void *mem = g_malloc0(sizeof(KtCcb)); /* not a slice: the sanitizers see malloc */
  g_assert(mem != nullptr && "ccb");
  auto *ccb = new (mem) KtCcb();
  kt_ref_count_init(&ccb->ref_count);
  kt_ccb_alive.fetch_add(1, std::memory_order_relaxed);
  return ccb;
}

void kt_ref_count_ref(KtCcb *ccb)
{
  g_return_if_fail(ccb != nullptr && "ref_count");
  kt_ref_count_ref(&ccb->ref_count);
}

gboolean kt_ref_count_unref(KtCcb *ccb)
{
  g_return_val_if_fail(ccb != nullptr && "ref_count", FALSE);
  if (!kt_ref_count_unref(&ccb->ref_count))
    return FALSE;
  kt_ccb_free(ccb);
  return TRUE;
}

void kt_ccb_lock(KtCcb *ccb)
{
  g_return_if_fail(ccb != nullptr);
  std::recursive_mutex *m = ccb->lock.load(std::memory_order_acquire);
  if (m == nullptr) {
    auto *fresh = new std::recursive_mutex();
    /* acq_rel: the winner publishes its mutex, a loser sees the winner's. */
    if (ccb->lock.compare_exchange_strong(m, fresh, std::memory_order_acq_rel))
      m = fresh;
    else
      delete fresh;
  }
  m->lock();
}

void kt_ccb_unlock(KtCcb *ccb)
{
  g_return_if_fail(ccb != nullptr);
  std::recursive_mutex *m = ccb->lock.load(std::memory_order_acquire);
  if (m == nullptr)
    g_assertion_message_expr(G_LOG_DOMAIN, __FILE__, __LINE__, "kt_ccb_unlock", "ccb->lock");
  m->unlock();
}

gint kt_ccb_count(void)
{
  return kt_ccb_alive.load(std::memory_order_relaxed);
}

/* ---- The ccb set ---------------------------------------------------------------- */

KtCcbSet *kt_ccb_set_new(void)
{
  auto *set = new KtCcbSet();
  set->table = g_hash_table_new(g_direct_hash, g_direct_equal);
  return set;
}

void kt_ccb_set_free(KtCcbSet *set)
{
  g_return_if_fail(set != nullptr);
  std::vector<KtCcb *> held;
  {
    std::unique_lock<std::shared_mutex> guard(set->lock);
    GHashTableIter it;
    gpointer value;
    g_hash_table_iter_init(&it, set->table);
    while (g_hash_table_iter_next(&it, nullptr, &value))
      held.push_back(static_cast<KtCcb *>(value));
    g_hash_table_steal_all(set->table);
  }
  for (KtCcb *ccb : held)
    kt_ref_count_unref(ccb);
  g_hash_table_unref(set->table);
  delete set;
}

gboolean kt_ccb_set_insert(KtCcbSet *set, KtCcb *ccb)
{
  g_return_val_if_fail(set && ccb, FALSE);
  kt_ref_count_ref(ccb);
  KtCcb *old = nullptr;
  {
    std::unique_lock<std::shared_mutex> guard(set->lock);
    old = static_cast<KtCcb *>(g_hash_table_lookup(set->table, kt_ccb_key(ccb)));
    g_hash_table_insert(set->table, kt_ccb_key(ccb), ccb);
  }
  if (old != nullptr)
    kt_ref_count_unref(old);
  return TRUE;
}

gboolean kt_ccb_set_remove(KtCcbSet *set, KtCcb *ccb)
{
  g_return_val_if_fail(set && ccb, FALSE);
  KtCcb *gone = nullptr;
  {
    std::unique_lock<std::shared_mutex> guard(set->lock);
    /* Only this very ccb: a replacement filed under the same handle stays. */
    if (g_hash_table_lookup(set->table, kt_ccb_key(ccb)) == ccb) {
      g_hash_table_steal(set->table, kt_ccb_key(ccb));
      gone = ccb;
    }
  }
  if (gone == nullptr)
    return FALSE;
  kt_ref_count_unref(gone);
  return TRUE;
}

KtCcb *kt_ccb_set_lookup(KtCcbSet *set, SOCKET sockfd)
{
  if (set == nullptr)
    return nullptr; /* no registry (yet, or any more): nothing is managed */
  /* Every entry point starts here, before the real call: the thread's last
   * error must come out as it went in (on Windows the lock's own calls may
   * reset it), so that an unmanaged socket's call is exactly the system's. */
  const int saved = WSAGetLastError();
  KtCcb *ccb;
  {
    std::shared_lock<std::shared_mutex> guard(set->lock);
    ccb = static_cast<KtCcb *>(g_hash_table_lookup(set->table, GUINT_TO_POINTER((guint)sockfd)));
    if (ccb != nullptr)
      kt_ref_count_ref(ccb);
  }
  WSASetLastError(saved);
  return ccb;
}

KtCcb *kt_ccb_set_find(KtCcbSet *set, KtCcbPredicate predicate, gpointer data)
{
  g_return_val_if_fail(set && predicate, nullptr);
  std::vector<KtCcb *> candidates;
  {
    std::shared_lock<std::shared_mutex> guard(set->lock);
    candidates.reserve(g_hash_table_size(set->table));
    GHashTableIter it;
    gpointer value;
    g_hash_table_iter_init(&it, set->table);
    while (g_hash_table_iter_next(&it, nullptr, &value)) {
      auto *ccb = static_cast<KtCcb *>(value);
      kt_ref_count_ref(ccb);
      candidates.push_back(ccb);
    }
  }
  /* The set lock is released: taking candidate locks cannot wait on it. */
  KtCcb *found = nullptr;
  for (KtCcb *ccb : candidates) {
    if (found == nullptr) {
      kt_ccb_lock(ccb);
      gint rc = predicate(ccb, data);
      kt_ccb_unlock(ccb);
      if (rc == 0) {
        found = ccb; /* keeps the reference taken above */
        continue;
      }
    }
    kt_ref_count_unref(ccb);
  }
  return found;
}

KtCcb *kt_ccb_find_managed(SOCKET sockfd)
{
  KtCcb *ccb = kt_ccb_set_lookup(kt_g_ccb_set, sockfd);
  if (ccb == nullptr)
    return nullptr;
  kt_ccb_lock(ccb);
  if (ccb->type != SOCK_DGRAM &&
      (ccb->state == KT_CCB_STATE_CONNECTED || ccb->state == KT_CCB_STATE_ESTABLISHED)) {
    kt_ccb_unlock(ccb);
    kt_ref_count_unref(ccb);
    return nullptr;
  }
  return ccb;
}

void kt_ccb_release(KtCcb *ccb)
{
  if (ccb == nullptr)
    return;
  if (kt_g_ccb_set != nullptr)
    kt_ccb_set_remove(kt_g_ccb_set, ccb);
  kt_ref_count_unref(ccb);
}

/* ---- Over records ------------------------------------------------------------------ */

KtOver *kt_over_new(void)
{
  auto *overp = static_cast<KtOver *>(g_malloc0(sizeof(KtOver)));
  g_assert(overp != nullptr && "overp");
  return overp;
}

void kt_over_free(KtOver *overp)
{
  if (overp == nullptr)
    return;
  g_free(overp->bufs);
  g_free(overp);
}

KtOverSet *kt_over_set_new(void)
{
  auto *set = new KtOverSet();
  set->table = g_hash_table_new(g_direct_hash, g_direct_equal);
  return set;
}

void kt_over_set_free(KtOverSet *set)
{
  g_return_if_fail(set != nullptr);
  g_hash_table_unref(set->table);
  delete set;
}

gboolean kt_over_set_insert(KtOverSet *set, KtOver *overp)
{
  g_return_val_if_fail(set && overp, FALSE);
  std::unique_lock<std::shared_mutex> guard(set->lock);
  g_hash_table_insert(set->table, overp->lpOverlapped, overp);
  return TRUE;
}

gboolean kt_over_set_remove(KtOverSet *set, LPWSAOVERLAPPED lpOverlapped)
{
  g_return_val_if_fail(set && lpOverlapped, FALSE);
  std::unique_lock<std::shared_mutex> guard(set->lock);
  return g_hash_table_remove(set->table, lpOverlapped);
}

KtCcb *kt_over_set_find(KtOverSet *set, LPWSAOVERLAPPED lpOverlapped, KtOver **out)
{
  g_return_val_if_fail(set && lpOverlapped, nullptr);
  KtOver *overp = nullptr;
  SOCKET sockfd = INVALID_SOCKET;
  {
    std::shared_lock<std::shared_mutex> guard(set->lock);
    overp = static_cast<KtOver *>(g_hash_table_lookup(set->table, lpOverlapped));
    if (overp != nullptr)
      sockfd = overp->sockfd;
  }
  if (out != nullptr)
    *out = overp;
  return overp != nullptr ? kt_ccb_set_lookup(kt_g_ccb_set, sockfd) : nullptr;
}
