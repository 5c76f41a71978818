/* stub: the stub thread's start and stop. */
#include "stub/stub.h"

#include <winsock2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "common/control-message.h"
#include "stub/ccb.h"
#include "stub/load-hook.h"

GMainLoop *kt_g_stub_loop = nullptr;
GThread *kt_g_stub_thread = nullptr;

namespace {

/* 0 before kt_stub_init() and after kt_stub_fini(), 1 while started. */
std::atomic<int> kt_stub_initialised{0};
std::once_flag kt_stub_net_once;

std::mutex kt_stub_done_lock;              /* guards kt_stub_loop_done */
std::condition_variable kt_stub_done_cond; /* signalled when it becomes true */
bool kt_stub_loop_done = false;            /* the stub thread has left its loop */

void kt_stub_net_cleanup(void)
{
  WSACleanup();
}

/* The connection module's one-time network start: its own Winsock 2.0
 * reference, held for the life of the library and released at unload. */
void kt_stub_net_init()
{
  WSADATA data;
  int rc = WSAStartup(0x0002, &data);
  if (rc == 0)
    kt_lib_atexit(kt_stub_net_cleanup);
  else
    g_warning("kt_stub_init: WSAStartup(2.0) failed with %d", rc);
}

gpointer kt_stub_thread_func(gpointer data)
{
  auto *loop = static_cast<GMainLoop *>(data);
  g_main_loop_run(loop);
  g_main_loop_unref(loop); /* the reference kt_stub_init() created */
  {
    std::lock_guard<std::mutex> guard(kt_stub_done_lock);
    kt_stub_loop_done = true;
  }
  kt_stub_done_cond.notify_all();
  return nullptr;
}

/* Quits the stub loop and waits until the stub thread has left it.
 * g_main_loop_run() marks its loop running on entry, so a quit that comes
 * before the thread has got that far is lost: repeat it until the thread
 * reports back.  (Quitting through a source queued on the context would
 * also work, but GLib's locking that hands such a source to the stub thread
 * is invisible to ThreadSanitizer.) */
void kt_stub_quit_and_wait(GMainLoop *loop)
{
  using namespace std::chrono_literals;
  std::unique_lock<std::mutex> lock(kt_stub_done_lock);
  while (!kt_stub_loop_done) {
    g_main_loop_quit(loop);
    kt_stub_done_cond.wait_for(lock, 10ms);
  }
}

} // namespace

int kt_stub_init(void) noexcept
{
  int expected = 0;
  if (!kt_stub_initialised.compare_exchange_strong(expected, 1))
    return 1;

  std::call_once(kt_stub_net_once, [] { kt_stub_net_init(); });

  {
    std::lock_guard<std::mutex> guard(kt_stub_done_lock);
    kt_stub_loop_done = false;
  }
  kt_g_stub_loop = g_main_loop_new(nullptr, FALSE);
  if (kt_g_stub_loop == nullptr)
    g_assertion_message_expr(G_LOG_DOMAIN, "stub", __LINE__, "kt_stub_init", "kt_g_stub_loop");
  /* The creation reference goes to the stub thread; this one keeps the loop
   * alive for kt_stub_fini() however early the thread lets go of it. */
  g_main_loop_ref(kt_g_stub_loop);

  kt_g_stub_thread = g_thread_try_new("kt-stub", kt_stub_thread_func, kt_g_stub_loop, nullptr);
  if (kt_g_stub_thread == nullptr)
    g_assertion_message_expr(G_LOG_DOMAIN, "stub", __LINE__, "kt_stub_init", "kt_g_stub_thread");

  /* The rest of the start sequence: the registry's sets, then the control
   * messages (command table, agent connection, PROCINFO, cms thread).  An
   * injector reaches them only through this export. */
  kt_ccb_init();
  kt_ctrl_msg_init(nullptr, nullptr);
  return 1;
}

int kt_stub_fini(void) noexcept
{
  if (kt_g_stub_thread != nullptr) {
    kt_stub_quit_and_wait(kt_g_stub_loop);
    g_thread_join(kt_g_stub_thread); /* also drops the thread reference */
  }
  if (kt_g_stub_loop != nullptr)
    g_main_loop_unref(kt_g_stub_loop);

  /* Then the control messages (quits and joins the cms thread, which
   * releases the agent channel) and the registry's sets.  Both do nothing
   * when they are not running. */
  kt_ctrl_msg_fini();
  kt_ccb_fini();

  /* Both are released now: forget them, so a stray second kt_stub_fini()
   * finds nothing to stop. */
  kt_g_stub_loop = nullptr;
  kt_g_stub_thread = nullptr;
  kt_stub_initialised.store(0);
  return 0;
}
