/* The stub thread's start and stop. */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <winsock2.h> /* before windows.h, as Windows requires */
#include <windows.h>
#include <tlhelp32.h>
#else
#include <dirent.h>
#include <fstream>
#endif

#include "common/control-message-stub.h"
#include "stub/stub.h"

namespace {

using namespace std::chrono_literals;

/* Threads of this process named as the stub thread, -1 if they cannot be
 * listed. */
#ifdef _WIN32
int stub_threads()
{
  /* Not declared by every toolchain's headers; GLib names threads with
   * SetThreadDescription. */
  using GetThreadDescriptionFn = HRESULT(WINAPI *)(HANDLE, PWSTR *);
  static const auto get_description =
      reinterpret_cast<GetThreadDescriptionFn>(reinterpret_cast<void (*)()>(
          GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  if (get_description == nullptr)
    return -1;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE)
    return -1;
  const DWORD self = GetCurrentProcessId();
  int n = 0;
  THREADENTRY32 entry;
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID != self)
      continue;
    /* A thread that ended since the snapshot cannot be opened: not counted. */
    HANDLE thread = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID);
    if (thread == nullptr)
      continue;
    PWSTR name = nullptr;
    if (SUCCEEDED(get_description(thread, &name)) && name != nullptr) {
      n += std::wstring(name) == L"kt-stub";
      LocalFree(name);
    }
    CloseHandle(thread);
  }
  CloseHandle(snapshot);
  return n;
}
#else
int stub_threads()
{
  int n = 0;
  DIR *dir = opendir("/proc/self/task");
  if (dir == nullptr)
    return -1;
  while (dirent *e = readdir(dir)) {
    if (e->d_name[0] == '.')
      continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    n += name == "kt-stub";
  }
  closedir(dir);
  return n;
}
#endif

/* Waits until the stub thread has named itself, then lets any second thread
 * that might have been started get as far. */
int settled_stub_threads()
{
  for (int i = 0; i < 200 && stub_threads() == 0; ++i)
    std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(50ms);
  return stub_threads();
}

/* g_idle_add() for a one-shot callback, with a happens-before edge that
 * ThreadSanitizer can see: GLib hands the source to the dispatching thread
 * under its own futex-based locking, which TSan does not see.  The records
 * live in static storage (no allocation whose writes TSan would pair with
 * the callback's reads) and every field is atomic: the callback's acquire of
 * `ready` sees this thread's stores. */
struct Published {
  std::atomic<bool> ready{false};
  std::atomic<void (*)(void *)> fn{nullptr};
  std::atomic<void *> data{nullptr};
};

Published g_published[64];
std::atomic<unsigned> g_published_next{0};

gboolean run_published(gpointer p)
{
  auto *pub = static_cast<Published *>(p);
  while (!pub->ready.load(std::memory_order_acquire))
    std::this_thread::yield();
  void (*fn)(void *) = pub->fn.load(std::memory_order_relaxed);
  void *data = pub->data.load(std::memory_order_relaxed);
  pub->ready.store(false, std::memory_order_relaxed);
  fn(data);
  return G_SOURCE_REMOVE;
}

void idle_add_published(void (*fn)(void *), void *data)
{
  Published *pub = &g_published[g_published_next++ % 64];
  pub->fn.store(fn, std::memory_order_relaxed);
  pub->data.store(data, std::memory_order_relaxed);
  pub->ready.store(true, std::memory_order_release);
  g_idle_add(run_published, pub);
}

/* Runs on the default context: reports which thread dispatched it. */
void report_thread(void *seen)
{
  static_cast<std::promise<GThread *> *>(seen)->set_value(g_thread_self());
}

GThread *dispatching_thread()
{
  std::promise<GThread *> seen;
  auto f = seen.get_future();
  idle_add_published(report_thread, &seen);
  if (f.wait_for(5s) != std::future_status::ready) {
    ADD_FAILURE() << "the default context was not dispatched";
    return nullptr;
  }
  return f.get();
}

TEST(StubLifecycle, InitTwiceStartsOneThread)
{
  EXPECT_EQ(kt_stub_init(), 1);
  GThread *first = kt_g_stub_thread;
  EXPECT_EQ(kt_stub_init(), 1);
  EXPECT_EQ(kt_g_stub_thread, first);
  EXPECT_EQ(settled_stub_threads(), 1);
  EXPECT_EQ(kt_stub_fini(), 0);
}

TEST(StubLifecycle, ConcurrentInitStartsOneThread)
{
  std::atomic<bool> go{false};
  std::atomic<int> ones{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i)
    callers.emplace_back([&] {
      while (!go.load())
        std::this_thread::yield();
      ones += kt_stub_init() == 1;
    });
  go = true;
  for (auto &t : callers)
    t.join();
  EXPECT_EQ(ones.load(), 8);
  EXPECT_EQ(settled_stub_threads(), 1);
  EXPECT_EQ(kt_stub_fini(), 0);
}

TEST(StubLifecycle, FiniWithoutInitDoesNothing)
{
  EXPECT_EQ(kt_stub_fini(), 0);
  EXPECT_EQ(kt_g_stub_loop, nullptr);
  EXPECT_EQ(kt_g_stub_thread, nullptr);
  EXPECT_EQ(stub_threads(), 0);
}

/* Both of the library's threads run a loop on the default context; whichever
 * owns it dispatches, never the caller. */
TEST(StubLifecycle, LibraryThreadDispatchesTheDefaultContext)
{
  ASSERT_EQ(kt_stub_init(), 1);
  GThread *dispatcher = dispatching_thread();
  EXPECT_TRUE(dispatcher == kt_g_stub_thread || dispatcher == kt_g_cms_thread);
  EXPECT_NE(dispatcher, g_thread_self());
  EXPECT_EQ(kt_stub_fini(), 0);
}

/* An idle callback queued before kt_stub_fini() either runs completely
 * before kt_stub_fini() returns, or never runs. */
struct SlowIdle {
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
};

void slow_idle(void *data)
{
  auto *s = static_cast<SlowIdle *>(data);
  s->started = true;
  std::this_thread::sleep_for(100ms);
  s->finished = true;
}

TEST(StubLifecycle, FiniReturnsAfterTheStubThreadHasEnded)
{
  static SlowIdle idle; /* may still be queued when the test ends */
  ASSERT_EQ(kt_stub_init(), 1);
  ASSERT_NE(dispatching_thread(), nullptr); /* the loop is running */
  idle_add_published(slow_idle, &idle);
  while (!idle.started.load())
    std::this_thread::yield();
  EXPECT_EQ(kt_stub_fini(), 0);
  EXPECT_TRUE(idle.finished.load()) << "kt_stub_fini() returned while a callback was running";
  EXPECT_EQ(kt_g_stub_loop, nullptr);
  EXPECT_EQ(kt_g_stub_thread, nullptr);
}

TEST(StubLifecycle, IdleQueuedBeforeFiniRunsBeforeTheEndOrNever)
{
  static SlowIdle idle;
  ASSERT_EQ(kt_stub_init(), 1);
  idle_add_published(slow_idle, &idle);
  EXPECT_EQ(kt_stub_fini(), 0);
  bool started = idle.started.load();
  EXPECT_EQ(idle.finished.load(), started);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(idle.started.load(), started) << "a callback ran after the stub loop ended";
}

/* A quit that raced the thread's entry into its loop used to be lost. */
TEST(StubLifecycle, FiniRightAfterInitNeverHangs)
{
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(kt_stub_init(), 1);
    ASSERT_EQ(kt_stub_fini(), 0);
  }
  EXPECT_EQ(stub_threads(), 0);
}

TEST(StubLifecycle, RestartsAfterFini)
{
  ASSERT_EQ(kt_stub_init(), 1);
  ASSERT_NE(dispatching_thread(), nullptr);
  ASSERT_EQ(kt_stub_fini(), 0);

  ASSERT_EQ(kt_stub_init(), 1);
  GThread *second = kt_g_stub_thread;
  ASSERT_NE(second, nullptr);
  GThread *dispatcher = dispatching_thread();
  EXPECT_TRUE(dispatcher == second || dispatcher == kt_g_cms_thread);
  EXPECT_EQ(settled_stub_threads(), 1);
  EXPECT_EQ(kt_stub_fini(), 0);
}

} // namespace
