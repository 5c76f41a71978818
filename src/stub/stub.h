/* stub: start-up and shutdown of the library's stub thread.
 *
 * kt_stub_init() (exported, see didodozovi/didodozovi.h) starts one joinable
 * thread, the stub thread, that runs kt_g_stub_loop on GLib's default main
 * context and so dispatches every source the library attaches to it;
 * kt_stub_fini() quits that loop and returns once the thread has left it and
 * been joined.  The injector calls both from one thread, never from the stub
 * thread itself; the started flag is changed by compare-and-swap so
 * concurrent kt_stub_init() calls still start one thread only.
 *
 * kt_stub_init() then starts the socket registry and the control messages
 * (the agent connection), and kt_stub_fini() stops them after the thread.
 *
 * The first kt_stub_init() of the process also starts the network side of
 * the connection module once: a second WSAStartup(2.0), balanced by a
 * library exit handler that calls WSACleanup when the library is unloaded. */
#ifndef KT_STUB_STUB_H
#define KT_STUB_STUB_H

#include <glib.h>

#include "didodozovi/didodozovi.h"

/* The stub thread's loop and the thread itself: set by kt_stub_init(),
 * cleared by kt_stub_fini() once the thread has been joined.  Written only
 * by the thread that calls the start and stop functions. */
extern GMainLoop *kt_g_stub_loop;
extern GThread *kt_g_stub_thread;

#endif /* KT_STUB_STUB_H */
