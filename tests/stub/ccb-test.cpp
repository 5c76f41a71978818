/* The socket registry: references, the two sets, the managed-socket find,
 * and its lock discipline under many threads. */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <future>
#include <thread>
#include <vector>

#include "stub/ccb.h"

namespace {

using namespace std::chrono_literals;

class CcbTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    kt_ccb_init();
    ASSERT_EQ(kt_ccb_count(), 0);
  }
  void TearDown() override
  {
    kt_ccb_fini();
    EXPECT_EQ(kt_ccb_count(), 0) << "a ccb outlived the registry";
  }

  /* A ccb as socket creation files it: the set holds the only reference. */
  static KtCcb *file(SOCKET s, gint32 type = SOCK_STREAM, guint32 state = KT_CCB_STATE_CREATED)
  {
    KtCcb *ccb = kt_ccb_new();
    ccb->sockfd = s;
    ccb->sockid = (guint64)s << 32 | 0x1234u;
    ccb->type = type;
    ccb->family = AF_INET;
    ccb->state = state;
    kt_ccb_set_insert(kt_g_ccb_set, ccb);
    kt_ref_count_unref(ccb);
    return ccb;
  }
};

TEST_F(CcbTest, LookupLendsAReferenceAndCloseFreesOnTheLastOne)
{
  file(40);
  EXPECT_EQ(kt_ccb_set_lookup(kt_g_ccb_set, 41), nullptr);

  KtCcb *a = kt_ccb_set_lookup(kt_g_ccb_set, 40);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(kt_ref_count_get(&a->ref_count), 2);

  /* Another thread closes: the ccb leaves the set at once, and lives on
   * while this one still holds its reference. */
  KtCcb *closer = kt_ccb_set_lookup(kt_g_ccb_set, 40);
  std::thread([closer] { kt_ccb_release(closer); }).join();
  EXPECT_EQ(kt_ccb_set_lookup(kt_g_ccb_set, 40), nullptr);
  EXPECT_EQ(kt_ccb_count(), 1);
  EXPECT_EQ(a->sockfd, 40u);
  EXPECT_TRUE(kt_ref_count_unref(a));
  EXPECT_EQ(kt_ccb_count(), 0);
}

TEST_F(CcbTest, InsertUnderATakenHandleReplacesAndRemoveTakesOnlyItsOwnEntry)
{
  KtCcb *old = kt_ccb_new();
  old->sockid = (guint64)50 << 32;
  kt_ccb_set_insert(kt_g_ccb_set, old); /* the test keeps its reference */
  KtCcb *fresh = file(50);
  EXPECT_EQ(kt_ref_count_get(&old->ref_count), 1) << "the set's reference on the old ccb";

  /* A stale ccb of the same handle does not take the new one out. */
  EXPECT_FALSE(kt_ccb_set_remove(kt_g_ccb_set, old));
  KtCcb *found = kt_ccb_set_lookup(kt_g_ccb_set, 50);
  EXPECT_EQ(found, fresh);
  kt_ref_count_unref(found);
  EXPECT_TRUE(kt_ref_count_unref(old));
  EXPECT_EQ(kt_ccb_count(), 1);
}

TEST_F(CcbTest, LockIsReentrantAndCreatedOnce)
{
  KtCcb *ccb = kt_ccb_new();
  EXPECT_EQ(ccb->lock.load(), nullptr);
  kt_ccb_lock(ccb);
  kt_ccb_lock(ccb); /* the implicit bind of connect locks again */
  std::atomic<bool> other_got_it{false};
  std::thread other([&] {
    kt_ccb_lock(ccb);
    other_got_it = true;
    kt_ccb_unlock(ccb);
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(other_got_it.load());
  kt_ccb_unlock(ccb);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(other_got_it.load()) << "still held once";
  kt_ccb_unlock(ccb);
  other.join();
  EXPECT_TRUE(other_got_it.load());
  kt_ref_count_unref(ccb);
}

TEST_F(CcbTest, FindManagedHidesConnectedStreamsButNotDatagrams)
{
  struct Row {
    gint32 type;
    guint32 state;
    bool found;
  } rows[] = {
      {SOCK_STREAM, KT_CCB_STATE_CREATED, true},     {SOCK_STREAM, KT_CCB_STATE_BOUND, true},
      {SOCK_STREAM, KT_CCB_STATE_CONNECTING, true},  {SOCK_STREAM, KT_CCB_STATE_CONNECTED, false},
      {SOCK_STREAM, KT_CCB_STATE_LISTENING, true},   {SOCK_STREAM, KT_CCB_STATE_ESTABLISHED, false},
      {SOCK_DGRAM, KT_CCB_STATE_ESTABLISHED, true},  {SOCK_DGRAM, KT_CCB_STATE_CONNECTED, true},
  };
  SOCKET s = 100;
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message() << "type " << row.type << " state " << row.state);
    file(++s, row.type, row.state);
    KtCcb *ccb = kt_ccb_find_managed(s);
    EXPECT_EQ(ccb != nullptr, row.found);
    if (ccb != nullptr) {
      /* Returned locked: another thread cannot take it. */
      auto taken = std::async(std::launch::async, [ccb] {
        kt_ccb_lock(ccb);
        kt_ccb_unlock(ccb);
      });
      EXPECT_EQ(taken.wait_for(30ms), std::future_status::timeout);
      kt_ccb_unlock(ccb);
      taken.get();
      EXPECT_EQ(kt_ref_count_get(&ccb->ref_count), 2);
      kt_ref_count_unref(ccb);
    } else {
      /* The reference taken by the lookup was given back. */
      KtCcb *again = kt_ccb_set_lookup(kt_g_ccb_set, s);
      EXPECT_EQ(kt_ref_count_get(&again->ref_count), 2);
      kt_ref_count_unref(again);
    }
  }
  EXPECT_EQ(kt_ccb_find_managed(9999), nullptr);
}

TEST_F(CcbTest, FindReturnsTheMatchReferencedAndReleasesTheRest)
{
  static char buffer_a[8], buffer_b[8];
  for (SOCKET s = 60; s < 70; ++s) {
    KtCcb *ccb = file(s, SOCK_STREAM, KT_CCB_STATE_CREATED);
    if (s == 64) {
      ccb->state = KT_CCB_STATE_ACCEPTEX;
      ccb->accept_buffer = buffer_a;
    }
    if (s == 66)
      ccb->accept_buffer = buffer_a; /* the right buffer, the wrong state */
  }
  auto match = [](KtCcb *ccb, gpointer data) -> gint {
    return ccb->state == KT_CCB_STATE_ACCEPTEX && ccb->accept_buffer == data ? 0 : 1;
  };
  KtCcb *found = kt_ccb_set_find(kt_g_ccb_set, match, buffer_a);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->sockfd, 64u);
  EXPECT_EQ(kt_ref_count_get(&found->ref_count), 2);
  kt_ref_count_unref(found);
  EXPECT_EQ(kt_ccb_set_find(kt_g_ccb_set, match, buffer_b), nullptr);
  for (SOCKET s = 60; s < 70; ++s) {
    KtCcb *ccb = kt_ccb_set_lookup(kt_g_ccb_set, s);
    EXPECT_EQ(kt_ref_count_get(&ccb->ref_count), 2) << "socket " << s;
    kt_ref_count_unref(ccb);
  }
}

TEST_F(CcbTest, FreeingACcbWithdrawsItsOutstandingOverRecords)
{
  KtCcb *ccb = file(70);
  WSAOVERLAPPED ov[3] = {};
  {
    KtCcbLock lock(ccb);
    for (int i = 0; i < 2; ++i) {
      KtOver *overp = kt_over_new();
      overp->type = KT_OVERLAP_TYPE_WSARECV;
      overp->sockfd = 70;
      overp->lpOverlapped = &ov[i];
      overp->bufs = g_new0(WSABUF, 2); /* freed with the record */
      overp->nbufs = 2;
      ccb->overs = g_list_prepend(ccb->overs, overp);
      kt_over_set_insert(kt_g_over_set, overp);
    }
  }
  KtOver *rec = nullptr;
  KtCcb *owner = kt_over_set_find(kt_g_over_set, &ov[1], &rec);
  ASSERT_NE(owner, nullptr);
  EXPECT_EQ(owner, ccb);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->lpOverlapped, &ov[1]);
  kt_ref_count_unref(owner);
  EXPECT_EQ(kt_over_set_find(kt_g_over_set, &ov[2], &rec), nullptr);
  EXPECT_EQ(rec, nullptr);

  KtCcb *mine = kt_ccb_set_lookup(kt_g_ccb_set, 70);
  kt_ccb_release(mine);
  EXPECT_EQ(kt_ccb_count(), 0);
  for (auto &o : ov) {
    EXPECT_EQ(kt_over_set_find(kt_g_over_set, &o, &rec), nullptr);
    EXPECT_EQ(rec, nullptr);
  }
}

TEST_F(CcbTest, FiniDropsTheSetsReferencesButNotBorrowedOnes)
{
  file(80);
  file(81);
  KtCcb *kept = kt_ccb_set_lookup(kt_g_ccb_set, 81);
  kt_ccb_fini();
  EXPECT_EQ(kt_ccb_count(), 1);
  EXPECT_EQ(kt_ccb_set_lookup(kt_g_ccb_set, 81), nullptr) << "no registry: nothing is managed";
  EXPECT_TRUE(kt_ref_count_unref(kept));
  kt_ccb_init(); /* for TearDown */
}

/* The find locks candidate ccbs; the implicit bind looks the set up while it
 * holds a ccb lock; writers insert and remove.  With a writer-preferring set
 * lock held across the candidate locks these three wait on each other; the
 * registry must never hang, whatever the interleaving. */
TEST_F(CcbTest, FindBindAndWritersNeverDeadlock)
{
  constexpr SOCKET kBase = 1000;
  constexpr int kSockets = 16;
  for (int i = 0; i < kSockets; ++i)
    file(kBase + (SOCKET)i);

  std::atomic<bool> stop{false};
  std::atomic<long> finds{0}, binds{0}, writes{0};
  std::vector<std::thread> threads;

  /* GetAcceptExSockaddrs: a find whose predicate runs under each ccb lock. */
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&] {
      auto never = [](KtCcb *ccb, gpointer) -> gint {
        std::this_thread::yield(); /* widen the window under the ccb lock */
        return ccb->state == 0xFFFFu ? 0 : 1;
      };
      while (!stop) {
        EXPECT_EQ(kt_ccb_set_find(kt_g_ccb_set, never, nullptr), nullptr);
        ++finds;
      }
    });
  /* connect's implicit bind: a ccb lock held across a lookup. */
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      unsigned i = (unsigned)t;
      while (!stop) {
        SOCKET s = kBase + (SOCKET)(i++ % kSockets);
        KtCcb *ccb = kt_ccb_set_lookup(kt_g_ccb_set, s);
        if (ccb == nullptr)
          continue;
        kt_ccb_lock(ccb);
        std::this_thread::yield();
        KtCcb *again = kt_ccb_set_lookup(kt_g_ccb_set, s);
        if (again != nullptr)
          kt_ref_count_unref(again);
        kt_ccb_unlock(ccb);
        kt_ref_count_unref(ccb);
        ++binds;
      }
    });
  /* socket creation and close: the writers. */
  threads.emplace_back([&] {
    unsigned i = 0;
    while (!stop) {
      SOCKET s = kBase + kSockets + (SOCKET)(i++ % 8);
      file(s);
      KtCcb *ccb = kt_ccb_set_lookup(kt_g_ccb_set, s);
      kt_ccb_release(ccb);
      ++writes;
    }
  });

  std::this_thread::sleep_for(1500ms);
  stop = true;
  /* A hung registry cannot be joined: report and end the process. */
  auto joined = std::make_shared<std::promise<void>>();
  std::thread([&threads, joined] {
    for (auto &t : threads)
      t.join();
    joined->set_value();
  }).detach();
  if (joined->get_future().wait_for(10s) != std::future_status::ready) {
    std::fprintf(stderr, "registry deadlock: finds %ld, binds %ld, writes %ld\n", finds.load(),
                 binds.load(), writes.load());
    std::abort();
  }
  EXPECT_GT(finds.load(), 0);
  EXPECT_GT(binds.load(), 0);
  EXPECT_GT(writes.load(), 0);
  EXPECT_EQ(kt_ccb_count(), kSockets);
}

} // namespace
