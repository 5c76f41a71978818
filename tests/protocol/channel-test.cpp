/* The exchange, the channel and the agent connection, in process, against a
 * raw peer on 127.0.0.1:5555. */
#include <gtest/gtest.h>

#include <process.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/control-message-stub.h"
#include "common/control-message.h"
#include "didodozovi/didodozovi.h"
#include "raw-peer.h"

namespace {

// Fixture driving the library against the raw peer. on_unsolicited collects messages that no call
// claims. These land in unsolicited_ under mutex_, and cond_ wakes wait_unsolicited.
class ChannelTest : public ::testing::Test {
protected:
  void TearDown() override
  {
    // Shuts the library down first. The collected messages belong to the test (nothing else frees
    // them), so they are freed here.
    stop();
    for (KtCtrlMsg *msg : unsolicited_)
      kt_ctrl_msg_free(msg);
  }

  /* The injector's start sequence, then the control messages; the peer
   * accepts the connection and reads PROCINFO. */
  void start(const char *prgname = nullptr)
  {
    ASSERT_TRUE(peer_.listening());
    // Set before kt_log_init and kt_stub_init, so the chosen name is what the PROCINFO message
    // carries.
    if (prgname != nullptr)
      g_set_prgname(prgname);
    kt_log_init();
    /* The control messages first, so that this handler is the one that
     * kt_stub_init's own (then repeated) start would have installed. */
    started_ = true;
    ASSERT_TRUE(kt_ctrl_msg_init(on_unsolicited, this));
    kt_stub_init();
    // The peer accepts the connection that kt_stub_init opened and reads its first message.
    ASSERT_TRUE(peer_.accept());
    ASSERT_TRUE(peer_.read_message(&procinfo_));
  }

  void stop()
  {
    // The guard makes stop idempotent: tests may call it early, and TearDown calls it again.
    // Shutdown runs in the reverse order of start.
    if (!started_)
      return;
    started_ = false;
    kt_stub_fini();
    kt_ctrl_msg_fini();
    kt_log_fini();
  }

  static void on_unsolicited(KtCtrlMsg *msg, gpointer data, gint error, gboolean is_send)
  {
    // The handler can run on a thread other than the test's, so the message is stored under the
    // lock and waiters are woken.
    auto *self = static_cast<ChannelTest *>(data);
    EXPECT_EQ(error, 0);
    EXPECT_FALSE(is_send);
    std::lock_guard<std::mutex> guard(self->mutex_);
    self->unsolicited_.push_back(msg);
    self->cond_.notify_all();
  }

  bool wait_unsolicited(size_t count)
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Waits up to 5 seconds; false on timeout. The predicate is rechecked on every wakeup.
    return cond_.wait_for(lock, std::chrono::seconds(5),
                          [&] { return unsolicited_.size() >= count; });
  }

  KtRawPeer peer_;
  KtRawMessage procinfo_;
  bool started_ = false;
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<KtCtrlMsg *> unsolicited_; /* guarded by mutex_ */
};

/* ---- The agent connection ------------------------------------------------ */

class ProcinfoTest : public ChannelTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(ProcinfoTest, IsTheFirstMessageWithPidAndName)
{
  const size_t name_length = GetParam();
  std::string name(name_length, 'p');
  // Only the empty-name case skips the "app-" prefix. For length 11 the name is "app-ppppppp".
  if (name_length > 0)
    name.replace(0, 4, "app-");
  start(name.c_str());

  // Names longer than 99 characters are cut to 99: 120 gives 99, while 11 stays 11.
  const size_t sent_name = std::min<size_t>(name_length, 99);
  const KtRawHeader &hdr = procinfo_.hdr;
  EXPECT_EQ(hdr.cmd, 1u);
  EXPECT_EQ(hdr.reserved, 0u);
  EXPECT_EQ(hdr.sockid, 0u);
  EXPECT_EQ(hdr.id, 2) << "the empty receive message took id 1";
  EXPECT_EQ(hdr.error, 0);
  EXPECT_EQ(hdr.type, 0);
  // The payload is a 4-byte pid, the name, then a terminator. For 11 that is 4 + 11 + 1 = 16
  // bytes; for 120 it is 104.
  ASSERT_EQ(hdr.length, 4 + sent_name + 1);
  EXPECT_EQ(kt_raw_u32(procinfo_.payload.data()), (uint32_t)_getpid());
  EXPECT_EQ(std::string((const char *)procinfo_.payload.data() + 4, sent_name),
            name.substr(0, sent_name));
  EXPECT_EQ(procinfo_.payload.back(), 0);
  EXPECT_TRUE(peer_.quiet(200)) << "nothing follows PROCINFO unasked";
}

INSTANTIATE_TEST_SUITE_P(Names, ProcinfoTest, ::testing::Values(0u, 11u, 99u, 120u));

TEST_F(ChannelTest, SockidCarriesHandleAndPid)
{
  start();
  // The handle goes in the high 32 bits and the pid in the low 32: handle 0x1234 with pid 0x10
  // gives 0x0000123400000010.
  EXPECT_EQ(kt_cms_make_sockid(0x1234), (0x1234ull << 32) | (guint32)_getpid());
}

TEST_F(ChannelTest, WaitRunningSleepsOnceBeforeTheCmsThread)
{
  auto before = std::chrono::steady_clock::now();
  // Before start, the wait fails, and only after sleeping at least 100 ms.
  EXPECT_FALSE(kt_cms_wait_running());
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(100));
  start();
  /* The flag is set by the cms thread itself; one wait covers its start. */
  EXPECT_TRUE(kt_cms_wait_running());
  before = std::chrono::steady_clock::now();
  // The flag is already set, so this second wait returns in under 100 ms.
  EXPECT_TRUE(kt_cms_wait_running());
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(100));
}

/* ---- Calls and sends --------------------------------------------------- */

TEST_F(ChannelTest, CallReturnsTheAgentsReply)
{
  start();
  KtCtrlMsg *request = kt_ctrl_msg_new(KT_CM_CLOSE);
  request->sockid = 0x0000002A00000007ull;
  const gint32 id = request->id;
  memcpy(request->data, "\x01\x02\x03\x04", 4);

  KtCtrlMsg *result = nullptr;
  gboolean called = FALSE;
  // kt_ctrl_msg_call blocks until the reply arrives, so it runs on its own thread while the test
  // plays the peer.
  std::thread caller([&] {
    KtCtrlMsg *msg = request;
    called = kt_ctrl_msg_call(&msg);
    result = msg;
  });

  KtRawMessage req;
  ASSERT_TRUE(peer_.read_message(&req));
  EXPECT_EQ(req.hdr.cmd, 8u);
  EXPECT_EQ(req.hdr.id, id);
  EXPECT_EQ(req.hdr.sockid, 0x0000002A00000007ull);
  EXPECT_EQ(req.payload, (std::vector<uint8_t>{1, 2, 3, 4}));
  // The peer answers with error 10061 and a 4-byte payload. The call must hand both back as a
  // normal reply.
  ASSERT_TRUE(peer_.reply(req.hdr, 10061, {9, 8, 7, 6}));
  caller.join();

  EXPECT_TRUE(called) << "a refusal is still a reply";
  ASSERT_NE(result, nullptr);
  EXPECT_TRUE(KT_CM_IS_ACK(result->cmd));
  // The reply keeps the request's command id, with the ack flag set.
  EXPECT_EQ(KT_CM_ID(result->cmd), (guint32)KT_CM_CLOSE);
  EXPECT_EQ(result->id, id);
  EXPECT_EQ(result->error, 10061);
  ASSERT_EQ(result->length, 4u);
  EXPECT_EQ(memcmp(result->data, "\x09\x08\x07\x06", 4), 0);
  kt_ctrl_msg_free(result);
}

TEST_F(ChannelTest, RepliesAreMatchedByIdNotByOrder)
{
  start();
  struct Caller {
    guint8 marker;
    gboolean called = FALSE;
    KtCtrlMsg *reply = nullptr;
    std::thread thread;
  } callers[2];
  callers[0].marker = 0xA1;
  callers[1].marker = 0xB2;
  for (Caller &c : callers) {
    c.thread = std::thread([&c] {
      KtCtrlMsg *msg = kt_ctrl_msg_new(KT_CM_GETSOCKOPT);
      // The marker fills all 24 bytes, so each reply can be traced back to its request.
      memset(msg->data, c.marker, 24);
      c.called = kt_ctrl_msg_call(&msg);
      c.reply = msg;
    });
  }

  KtRawMessage first, second;
  ASSERT_TRUE(peer_.read_message(&first));
  ASSERT_TRUE(peer_.read_message(&second));
  /* Answer the later request first, each echoing its request's marker. */
  ASSERT_TRUE(peer_.reply(second.hdr, 0, std::vector<uint8_t>(24, second.payload[0])));
  ASSERT_TRUE(peer_.reply(first.hdr, 0, std::vector<uint8_t>(24, first.payload[0])));

  for (Caller &c : callers) {
    c.thread.join();
    EXPECT_TRUE(c.called);
    ASSERT_NE(c.reply, nullptr);
    EXPECT_TRUE(KT_CM_IS_ACK(c.reply->cmd));
    ASSERT_EQ(c.reply->length, 24u);
    // Each caller finds its own marker at both ends of the payload, so replies were matched by id
    // and not by order.
    EXPECT_EQ(static_cast<guint8 *>(c.reply->data)[0], c.marker);
    EXPECT_EQ(static_cast<guint8 *>(c.reply->data)[23], c.marker);
    kt_ctrl_msg_free(c.reply);
  }
}

TEST_F(ChannelTest, WireLengthsOfSentMessages)
{
  start();
  /* A payload-less message is its 32-byte header alone: the next message's
   * header follows at once. */
  ASSERT_TRUE(kt_ctrl_msg_send(kt_ctrl_msg_new(KT_CM_STOP)));

  const size_t names[] = {0, 5, 120};
  for (size_t length : names) {
    KtCtrlMsg *msg = kt_ctrl_msg_new(KT_CM_SOCKET);
    msg->type = 2;
    // The name starts at offset 12 of the payload, within a 100-byte field. Length 0 writes only a
    // terminator at 12; 5 writes "sssss" then a terminator; 120 fills all 100 bytes with no
    // terminator.
    memset(static_cast<char *>(msg->data) + 12, 's', std::min<size_t>(length, 100));
    if (length < 100)
      static_cast<char *>(msg->data)[12 + length] = '\0';
    ASSERT_TRUE(kt_ctrl_msg_send(msg));
  }

  uint8_t stop[32];
  ASSERT_TRUE(peer_.read_exact(stop, sizeof stop));
  KtRawHeader stop_hdr = kt_raw_decode(stop);
  EXPECT_EQ(stop_hdr.cmd, 2u);
  EXPECT_EQ(stop_hdr.length, 0u);
  for (size_t length : names) {
    SCOPED_TRACE(length);
    KtRawMessage msg;
    ASSERT_TRUE(peer_.read_message(&msg));
    EXPECT_EQ(msg.hdr.cmd, 3u);
    EXPECT_EQ(msg.hdr.type, 2);
    const size_t sent = std::min<size_t>(length, 99);
    // The sent name is capped at 99 characters plus a terminator. For 120 the length is 12 + 99 +
    // 1 = 112.
    ASSERT_EQ(msg.hdr.length, 12 + sent + 1);
    EXPECT_EQ(msg.payload.back(), 0);
    // For a nonempty name, index 12 + sent - 1 holds the last 's' (for 5, payload[16]). For the
    // empty name, index 12 holds the terminator.
    EXPECT_EQ(msg.payload[12 + sent - (sent ? 1 : 0)], sent ? 's' : 0);
  }
  EXPECT_TRUE(peer_.quiet(200));
}

struct AsyncRecord {
  std::mutex mutex;
  std::condition_variable cond;
  int completions = 0;
  int destroys = 0;
  // Preset to 99, so the checks show that the completion actually wrote these fields.
  gint error = 99;
  gboolean is_send = 99;
  guint32 cmd = 0;
  gint32 reply_error = 0;
};

void async_done(KtCtrlMsg *msg, gpointer data, gint error, gboolean is_send)
{
  auto *r = static_cast<AsyncRecord *>(data);
  std::lock_guard<std::mutex> guard(r->mutex);
  r->completions++;
  r->error = error;
  r->is_send = is_send;
  r->cmd = msg->cmd;
  r->reply_error = msg->error;
  // The message is freed only for a successful call completion, which carries the reply. Send
  // completions leave it alone.
  if (error == 0 && !is_send)
    kt_ctrl_msg_free(msg); /* a call's reply belongs to the completion */
}

void async_destroy(gpointer data)
{
  auto *r = static_cast<AsyncRecord *>(data);
  std::lock_guard<std::mutex> guard(r->mutex);
  r->destroys++;
  // Tests wait on destroys and then check completions, so destroy is expected to follow the
  // completion.
  r->cond.notify_all();
}

bool wait_destroyed(AsyncRecord *r)
{
  std::unique_lock<std::mutex> lock(r->mutex);
  return r->cond.wait_for(lock, std::chrono::seconds(5), [r] { return r->destroys > 0; });
}

TEST_F(ChannelTest, AsyncSendAndCallComplete)
{
  start();
  AsyncRecord sent, called;
  ASSERT_TRUE(kt_ctrl_msg_send_async(kt_ctrl_msg_new(KT_CM_LISTEN), async_done, &sent,
                                     async_destroy));
  ASSERT_TRUE(kt_ctrl_msg_call_async(kt_ctrl_msg_new(KT_CM_GETSOCKNAME), async_done, &called,
                                     async_destroy));
  KtRawMessage listen_msg, name_msg;
  ASSERT_TRUE(peer_.read_message(&listen_msg));
  ASSERT_TRUE(peer_.read_message(&name_msg));
  // LISTEN travels with an 8-byte payload.
  EXPECT_EQ(listen_msg.hdr.length, 8u);
  // The send completes with is_send set and no reply involved.
  ASSERT_TRUE(wait_destroyed(&sent));
  {
    std::lock_guard<std::mutex> guard(sent.mutex);
    EXPECT_EQ(sent.completions, 1);
    EXPECT_EQ(sent.error, 0);
    EXPECT_TRUE(sent.is_send);
    EXPECT_EQ(sent.cmd, (guint32)KT_CM_LISTEN);
  }
  // The reply carries error 10022. The completion's own error stays 0 because the exchange itself
  // worked; the 10022 shows up in reply_error.
  ASSERT_TRUE(peer_.reply(name_msg.hdr, 10022, std::vector<uint8_t>(28, 0)));
  ASSERT_TRUE(wait_destroyed(&called));
  std::lock_guard<std::mutex> guard(called.mutex);
  EXPECT_EQ(called.completions, 1);
  EXPECT_EQ(called.error, 0);
  EXPECT_FALSE(called.is_send);
  EXPECT_EQ(called.cmd, KT_CM_GETSOCKNAME | KT_CM_ACK_FLAG);
  EXPECT_EQ(called.reply_error, 10022);
}

/* ---- Incoming messages -------------------------------------------------- */

TEST_F(ChannelTest, UnmatchedMessagesGoToTheUnsolicitedHandler)
{
  start();
  KtCtrlMsg *request = kt_ctrl_msg_new(KT_CM_LISTEN);
  KtCtrlMsg *reply = nullptr;
  std::thread caller([&] {
    KtCtrlMsg *msg = request;
    EXPECT_TRUE(kt_ctrl_msg_call(&msg));
    reply = msg;
  });
  KtRawMessage req;
  ASSERT_TRUE(peer_.read_message(&req));

  /* A payload-less STOP, a reply nobody waits for, then the real reply, in
   * one burst: each header read starts right after the previous message. */
  KtRawHeader stop;
  // A STOP with id 5000 and no payload, followed by an acked reply with id 5001 that no call waits
  // for; its 28-byte payload holds 0 to 27.
  stop.cmd = 2;
  stop.id = 5000;
  KtRawHeader stray;
  stray.cmd = 4 | 0x80000000u;
  stray.id = 5001;
  stray.length = 28;
  std::vector<uint8_t> stray_payload(28);
  for (size_t i = 0; i < stray_payload.size(); i++)
    stray_payload[i] = (uint8_t)i;
  std::vector<uint8_t> burst = kt_raw_encode(stop);
  std::vector<uint8_t> stray_bytes = kt_raw_encode(stray);
  burst.insert(burst.end(), stray_bytes.begin(), stray_bytes.end());
  burst.insert(burst.end(), stray_payload.begin(), stray_payload.end());
  KtRawHeader answer;
  // The real reply, matched to the waiting call by its id, with 8 bytes of 0x77.
  answer.cmd = 6 | 0x80000000u;
  answer.id = req.hdr.id;
  answer.length = 8;
  std::vector<uint8_t> answer_bytes = kt_raw_encode(answer);
  burst.insert(burst.end(), answer_bytes.begin(), answer_bytes.end());
  burst.insert(burst.end(), 8, 0x77);
  // All three messages go out in one write, so the reader must split them by their header lengths.
  ASSERT_TRUE(peer_.write_all(burst.data(), burst.size()));

  caller.join();
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->id, req.hdr.id);
  // The 0x77 in the last byte shows that the 28 stray bytes were skipped correctly before this
  // payload.
  EXPECT_EQ(static_cast<guint8 *>(reply->data)[7], 0x77);
  kt_ctrl_msg_free(reply);

  ASSERT_TRUE(wait_unsolicited(2));
  std::lock_guard<std::mutex> guard(mutex_);
  ASSERT_EQ(unsolicited_.size(), 2u);
  EXPECT_EQ(unsolicited_[0]->cmd, 2u);
  EXPECT_EQ(unsolicited_[0]->id, 5000);
  // A zero-length message arrives with no payload buffer.
  EXPECT_EQ(unsolicited_[0]->data, nullptr);
  EXPECT_EQ(unsolicited_[1]->id, 5001);
  ASSERT_EQ(unsolicited_[1]->length, 28u);
  EXPECT_EQ(memcmp(unsolicited_[1]->data, stray_payload.data(), 28), 0);
}

/* ---- Release ------------------------------------------------------------- */

TEST_F(ChannelTest, WrittenCallFailsWhenTheChannelIsReleased)
{
  start();
  KtCtrlMsg *request = kt_ctrl_msg_new(KT_CM_CONNECT);
  request->sockid = 0x99ull << 32;
  const gint32 id = request->id;
  gboolean called = TRUE;
  KtCtrlMsg *result = nullptr;
  std::thread caller([&] {
    KtCtrlMsg *msg = request;
    called = kt_ctrl_msg_call(&msg);
    result = msg;
  });
  KtRawMessage req;
  // The request is read and never answered, so the call is still waiting when stop releases the
  // channel.
  ASSERT_TRUE(peer_.read_message(&req)); /* written, never answered */
  stop();
  caller.join();

  // The call fails and hands back a new, non-ack message that keeps the request's command, id and
  // sockid and has error 10050.
  EXPECT_FALSE(called);
  /* (Not compared with request by address: the request has been freed, and
   * the allocator may hand its memory out again for the placeholder.) */
  ASSERT_NE(result, nullptr);
  EXPECT_FALSE(KT_CM_IS_ACK(result->cmd));
  EXPECT_EQ(KT_CM_ID(result->cmd), (guint32)KT_CM_CONNECT);
  EXPECT_EQ(result->id, id);
  EXPECT_EQ(result->sockid, 0x99ull << 32);
  EXPECT_EQ(result->error, 10050);
  kt_ctrl_msg_free(result);

  /* No channel any more: exchanges fail at once; the transport reports it. */
  AsyncRecord late;
  KtCtrlMsg *msg = kt_ctrl_msg_new(KT_CM_CLOSE);
  /* Someone must dispatch the idle callbacks; kt_stub_init would open a new
   * agent connection, so a plain loop does it. */
  GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
  // The dispatcher thread runs the default context, where the library's idle callbacks are
  // dispatched.
  std::thread dispatcher([loop] { g_main_loop_run(loop); });
  // With no channel, the blocking call fails at once with error 10050.
  EXPECT_FALSE(kt_ctrl_msg_call(&msg));
  EXPECT_EQ(msg->error, 10050);
  kt_ctrl_msg_free(msg);
  // The async call is still accepted (returns TRUE). Its completion reports error -1 with is_send
  // set.
  ASSERT_TRUE(kt_ctrl_msg_call_async(kt_ctrl_msg_new(KT_CM_BIND), async_done, &late,
                                     async_destroy));
  ASSERT_TRUE(wait_destroyed(&late));
  {
    std::lock_guard<std::mutex> guard(late.mutex);
    EXPECT_EQ(late.error, -1);
    EXPECT_TRUE(late.is_send);
    EXPECT_EQ(late.cmd, (guint32)KT_CM_BIND);
  }
  // g_main_loop_run marks the loop as running when it starts, so a quit sent before that would be
  // lost and join would hang.
  while (!g_main_loop_is_running(loop))
    g_usleep(1000);
  g_main_loop_quit(loop);
  dispatcher.join();
  g_main_loop_unref(loop);
}

} // namespace
