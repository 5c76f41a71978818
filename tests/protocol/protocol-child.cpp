/* A small application for the tests that expect the process to end: starts
 * the library as an injector does, connects to whatever listens on
 * 127.0.0.1:5555, waits, then makes one call and one send and prints what
 * it got.  A run that reaches the end exits 0.
 *
 * Usage: protocol-child WAIT_MS */
#include <stdio.h>
#include <stdlib.h>

#include "common/control-message-stub.h"
#include "common/control-message.h"
#include "didodozovi/didodozovi.h"

int main(int argc, char **argv)
{
  int wait_ms = argc > 1 ? atoi(argv[1]) : 0;

  kt_log_init();
  kt_stub_init();
  kt_ctrl_msg_init(nullptr, nullptr);
  printf("started\n");
  fflush(stdout);

  g_usleep((gulong)wait_ms * 1000);

  KtCtrlMsg *msg = kt_ctrl_msg_new(KT_CM_CLOSE);
  gboolean called = kt_ctrl_msg_call(&msg);
  printf("call=%d ack=%d cmd=%u error=%d\n", called, KT_CM_IS_ACK(msg->cmd) ? 1 : 0,
         KT_CM_ID(msg->cmd), msg->error);
  kt_ctrl_msg_free(msg);
  printf("send=%d\n", kt_ctrl_msg_send(kt_ctrl_msg_new(KT_CM_STOP)));
  printf("sockid=%#" G_GINT64_MODIFIER "x\n", kt_cms_make_sockid(0x1234));
  fflush(stdout);

  kt_stub_fini();
  kt_ctrl_msg_fini();
  kt_log_fini();
  printf("finished\n");
  return 0;
}
