/* Control message record, command table, lengths, copy and printing. */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/control-message.h"
#include "raw-peer.h"

namespace {

// The table is built before each test and torn down after it. Because init and fini are counted, a
// test that calls them itself must leave one init outstanding for TearDown.
class CtrlMsgTest : public ::testing::Test {
protected:
  void SetUp() override { kt_ctrl_msg_table_init(); }
  void TearDown() override { kt_ctrl_msg_table_fini(); }
};

struct CommandRow {
  guint32 id;
  const char *name;
  guint32 length;
};

TEST_F(CtrlMsgTest, CommandTableHasEveryCommandWithItsLength)
{
  // These are the registered payload lengths of all sixteen commands, ids 1 to 16.
  const CommandRow rows[] = {
      {1, "KT_CM_PROCINFO", 104},     {2, "KT_CM_STOP", 0},          {3, "KT_CM_SOCKET", 112},
      {4, "KT_CM_BIND", 28},          {5, "KT_CM_CONNECT", 44},      {6, "KT_CM_LISTEN", 8},
      {7, "KT_CM_ACCEPT", 72},        {8, "KT_CM_CLOSE", 4},         {9, "KT_CM_GETSOCKNAME", 28},
      {10, "KT_CM_GETPEERNAME", 28},  {11, "KT_CM_GETSOCKOPT", 24},  {12, "KT_CM_SETSOCKOPT", 24},
      {13, "KT_CM_GETADDRINFO", 284}, {14, "KT_CM_GETHOSTBYNAME", 284}, {15, "KT_CM_SENDTO", 2},
      {16, "KT_CM_RECVFROM", 32},
  };
  // The table size equals the row count, so nothing beyond these commands is registered at start.
  EXPECT_EQ(g_hash_table_size(kt_g_ctrl_msg_iface_set), G_N_ELEMENTS(rows));
  for (const CommandRow &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(kt_ctrl_msg_length_registered(row.id), row.length);
    /* The flags never change the command a word names. */
    EXPECT_EQ(kt_ctrl_msg_length_registered(row.id | 0xC0000000u), row.length);
    EXPECT_STREQ(kt_ctrl_msg_name(row.id), row.name);
  }
  // Id 17, just past the table, gives length 0 and the name "Unknown".
  EXPECT_EQ(kt_ctrl_msg_length_registered(17), 0u);
  EXPECT_STREQ(kt_ctrl_msg_name(17), "Unknown");
}

TEST_F(CtrlMsgTest, CommandWordSplitsIntoIdAndAcknowledgement)
{
  // KT_CM_ID drops the top two bits, so 0x80000003 and 0x40000003 both give 3. Only bit 31 marks
  // an acknowledgement.
  EXPECT_EQ(KT_CM_ID(0x80000003u), 3u);
  EXPECT_EQ(KT_CM_ID(0x40000003u), 3u); /* bit 30 is ignored */
  EXPECT_TRUE(KT_CM_IS_ACK(0x80000003u));
  EXPECT_FALSE(KT_CM_IS_ACK(0x40000003u));
  EXPECT_FALSE(KT_CM_IS_ACK(3u));

  // cmd keeps the whole word, flag included, but the payload is sized from the id alone: 112
  // zeroed bytes for command 3.
  KtCtrlMsg *msg = kt_ctrl_msg_new(0x80000003u);
  EXPECT_EQ(msg->cmd, 0x80000003u);
  EXPECT_EQ(msg->length, 112u);
  ASSERT_NE(msg->data, nullptr);
  static const guint8 zeros[112] = {};
  EXPECT_EQ(memcmp(msg->data, zeros, sizeof zeros), 0);
  kt_ctrl_msg_free(msg);
}

TEST_F(CtrlMsgTest, RegisteringAnIdTwiceKeepsTheFirst)
{
  // The ack flag is stripped before the duplicate check, so this is a second KT_CM_BIND
  // registration. It is refused, and the length and name stay unchanged.
  EXPECT_FALSE(kt_ctrl_msg_register_full(KT_CM_BIND | KT_CM_ACK_FLAG, "other", 99, nullptr));
  EXPECT_EQ(kt_ctrl_msg_length_registered(KT_CM_BIND), 28u);
  EXPECT_STREQ(kt_ctrl_msg_name(KT_CM_BIND), "KT_CM_BIND");

  std::string long_name(150, 'n');
  // The 150-character name is stored cut to 99 characters.
  EXPECT_TRUE(kt_ctrl_msg_register_full(40, long_name.c_str(), 8, nullptr));
  EXPECT_EQ(strlen(kt_ctrl_msg_name(40)), 99u);
  kt_ctrl_msg_unregister(40);
  EXPECT_STREQ(kt_ctrl_msg_name(40), "Unknown");
}

TEST_F(CtrlMsgTest, TableIsSharedAndDestroyedByTheLastUser)
{
  // init and fini nest, so only the fini that balances the first init destroys the table.
  kt_ctrl_msg_table_init(); /* a second user, as an agent in the same process */
  kt_ctrl_msg_table_fini();
  EXPECT_EQ(kt_ctrl_msg_length_registered(KT_CM_SOCKET), 112u);
  kt_ctrl_msg_table_fini(); /* the fixture's own */
  // After the last fini the table pointer is NULL, and lookups report length 0 instead of failing.
  EXPECT_EQ(kt_g_ctrl_msg_iface_set, nullptr);
  EXPECT_EQ(kt_ctrl_msg_length_registered(KT_CM_SOCKET), 0u);
  kt_ctrl_msg_table_fini(); /* unbalanced: harmless */
  kt_ctrl_msg_table_init(); /* for TearDown */
  EXPECT_EQ(kt_ctrl_msg_length_registered(KT_CM_SOCKET), 112u);
}

TEST_F(CtrlMsgTest, MessagesAreNumberedConsecutively)
{
  // Ids come from one counter shared by all commands, so three calls in a row give id, id+1 and
  // id+2 whatever the command.
  KtCtrlMsg *a = kt_ctrl_msg_new(0);
  KtCtrlMsg *b = kt_ctrl_msg_new(KT_CM_CLOSE);
  KtCtrlMsg *c = kt_ctrl_msg_new(99);
  EXPECT_EQ(b->id, a->id + 1);
  EXPECT_EQ(c->id, a->id + 2);
  /* Empty and unregistered messages carry no payload. */
  EXPECT_EQ(a->length, 0u);
  EXPECT_EQ(a->data, nullptr);
  EXPECT_EQ(c->length, 0u);
  EXPECT_EQ(c->data, nullptr);
  kt_ctrl_msg_free(a);
  kt_ctrl_msg_free(b);
  kt_ctrl_msg_free(c);
  // Freeing NULL does nothing.
  kt_ctrl_msg_free(nullptr);
}

/* The header is written as it lies in memory: check it against the offsets
 * decoded independently. */
TEST_F(CtrlMsgTest, HeaderLiesInMemoryAsOnTheWire)
{
  KtCtrlMsg *msg = kt_ctrl_msg_new(KT_CM_SOCKET);
  // These values have distinct upper and lower halves, so a swapped or truncated field would show
  // up in the decoded header.
  msg->sockid = 0x0000123400000567ull;
  msg->error = 10061;
  msg->type = 2;
  KtRawHeader hdr = kt_raw_decode(reinterpret_cast<const uint8_t *>(msg));
  EXPECT_EQ(hdr.cmd, 3u);
  EXPECT_EQ(hdr.reserved, 0u);
  EXPECT_EQ(hdr.sockid, 0x0000123400000567ull);
  EXPECT_EQ(hdr.id, msg->id);
  EXPECT_EQ(hdr.error, 10061);
  EXPECT_EQ(hdr.type, 2);
  EXPECT_EQ(hdr.length, 112u);
  kt_ctrl_msg_free(msg);
}

struct NameLengthRow {
  size_t name_length;
  guint32 procinfo;
  guint32 socket;
};

TEST_F(CtrlMsgTest, NamedPayloadsAreSentUpToTheirNul)
{
  // Send length is name offset plus name length plus one for the NUL, capped at the registered
  // size. PROCINFO's name starts at 4: 5 gives 10, 98 gives 103, and 99 or more gives 104.
  // SOCKET's starts at 12: 5 gives 18, 99 gives 112. An empty name still sends its NUL: 5 and 13.
  const NameLengthRow rows[] = {
      {0, 5, 13}, {5, 10, 18}, {98, 103, 111}, {99, 104, 112}, {120, 104, 112},
  };
  for (const NameLengthRow &row : rows) {
    SCOPED_TRACE(row.name_length);
    std::string name(row.name_length, 'x');

    KtCtrlMsg *info = kt_ctrl_msg_new(KT_CM_PROCINFO);
    /* Fill the whole field without a NUL where the name is long: the length
     * must stop at 99 characters and never read past the payload. */
    memset(static_cast<char *>(info->data) + 4, 'x', 100);
    // Names of 100 or more characters get no NUL at all, so only the cap can stop the scan inside
    // the payload.
    if (row.name_length < 100)
      static_cast<char *>(info->data)[4 + row.name_length] = '\0';
    EXPECT_EQ(kt_ctrl_msg_length_to_send(info), row.procinfo);
    kt_ctrl_msg_set_length(info);
    EXPECT_EQ(info->length, row.procinfo);
    kt_ctrl_msg_free(info);

    KtCtrlMsg *sock = kt_ctrl_msg_new(KT_CM_SOCKET);
    memset(static_cast<char *>(sock->data) + 12, 'x', 100);
    if (row.name_length < 100)
      static_cast<char *>(sock->data)[12 + row.name_length] = '\0';
    EXPECT_EQ(kt_ctrl_msg_length_to_send(sock), row.socket);
    kt_ctrl_msg_free(sock);
  }
}

TEST_F(CtrlMsgTest, SendLengthIsZeroWithoutPayloadOrRegistration)
{
  KtCtrlMsg *stop = kt_ctrl_msg_new(KT_CM_STOP);
  KtCtrlMsg *unknown = kt_ctrl_msg_new(77);
  KtCtrlMsg *bind = kt_ctrl_msg_new(KT_CM_BIND);
  // A length set by the caller is overwritten: with nothing registered for 77, set_length stores
  // 0.
  unknown->length = 50; /* whatever a caller put there */
  kt_ctrl_msg_set_length(stop);
  kt_ctrl_msg_set_length(unknown);
  kt_ctrl_msg_set_length(bind);
  EXPECT_EQ(stop->length, 0u);
  EXPECT_EQ(unknown->length, 0u);
  // BIND's send length is its full registered 28 bytes.
  EXPECT_EQ(bind->length, 28u);
  kt_ctrl_msg_free(stop);
  kt_ctrl_msg_free(unknown);
  kt_ctrl_msg_free(bind);
}

TEST_F(CtrlMsgTest, ReceivedHeaderValidity)
{
  // A received header is valid when its length is at most the size registered for its id, with the
  // ack flag ignored. Zero always passes, so commands with nothing registered accept only 0, and
  // 0xFFFFFFFF is rejected.
  struct Row {
    guint32 cmd;
    guint32 length;
    bool valid;
  } rows[] = {
      {KT_CM_BIND | KT_CM_ACK_FLAG, 28, true},  {KT_CM_BIND | KT_CM_ACK_FLAG, 29, false},
      {KT_CM_BIND | KT_CM_ACK_FLAG, 0, true},   {KT_CM_STOP, 0, true},
      {KT_CM_STOP, 1, false},                   {77, 0, true},
      {77, 4, false},                           {KT_CM_SOCKET, 0xFFFFFFFFu, false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message() << row.cmd << " " << row.length);
    KtCtrlMsg hdr{};
    hdr.cmd = row.cmd;
    hdr.length = row.length;
    EXPECT_EQ(kt_ctrl_msg_header_valid(&hdr) != FALSE, row.valid);
  }
}

TEST_F(CtrlMsgTest, CopyOwnsAPayloadOfTheRegisteredSize)
{
  KtCtrlMsg *msg = kt_ctrl_msg_new(KT_CM_SOCKET | KT_CM_ACK_FLAG);
  msg->sockid = 77;
  msg->error = 5;
  // Offset 12 plus 7 characters plus the NUL gives the 20 set below.
  strcpy(static_cast<char *>(msg->data) + 12, "app.exe");
  kt_ctrl_msg_set_length(msg); /* 20: less than the buffer */

  // The copy gets its own payload allocated at the registered 112 bytes, not the 20 in length.
  KtCtrlMsg *copy = kt_ctrl_msg_copy(msg);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->cmd, msg->cmd);
  EXPECT_EQ(copy->id, msg->id);
  EXPECT_EQ(copy->length, 20u);
  ASSERT_NE(copy->data, msg->data);
  EXPECT_STREQ(static_cast<char *>(copy->data) + 12, "app.exe");
  /* The whole registered buffer is usable (sanitizers watch this). */
  memset(copy->data, 0xAB, 112);
  kt_ctrl_msg_free(msg);
  kt_ctrl_msg_free(copy);

  KtCtrlMsg dst{};
  KtCtrlMsg src{};
  src.cmd = 9;
  src.sockid = 1;
  src.id = 2;
  src.error = 3;
  src.type = 4;
  src.length = 5;
  // copy_hdr returns TRUE but copies only sockid, id and error, so dst's cmd, type and length stay
  // zero.
  EXPECT_TRUE(kt_ctrl_msg_copy_hdr(&dst, &src));
  EXPECT_EQ(dst.sockid, 1u);
  EXPECT_EQ(dst.id, 2);
  EXPECT_EQ(dst.error, 3);
  EXPECT_EQ(dst.cmd, 0u);
  EXPECT_EQ(dst.type, 0);
  EXPECT_EQ(dst.length, 0u);
}

TEST_F(CtrlMsgTest, PrintsOneLine)
{
  KtCtrlMsg *msg = kt_ctrl_msg_new(KT_CM_CONNECT | KT_CM_ACK_FLAG);
  msg->sockid = 0x12340000567ull;
  msg->error = 10061;
  gchar *line = kt_ctrl_msg_to_string(msg);
  // The expected line prints the command name without the flag, Yes for the ack bit, sockid in
  // unpadded hex, the id in decimal, the registered length and the data pointer via %p.
  gchar *expected =
      g_strdup_printf("cmd KT_CM_CONNECT, is_ack Yes, sockid 0x12340000567, id %d, error 10061, "
                      "length 44, data %p.",
                      msg->id, msg->data);
  EXPECT_STREQ(line, expected);
  g_free(line);
  g_free(expected);
  kt_ctrl_msg_free(msg);

  KtCtrlMsg *unknown = kt_ctrl_msg_new(50);
  line = kt_ctrl_msg_to_string(unknown);
  // An unregistered command prints "Unknown", "No" and sockid 0; the rest depends on the id.
  EXPECT_TRUE(g_str_has_prefix(line, "cmd Unknown, is_ack No, sockid 0, id ")) << line;
  g_free(line);
  kt_ctrl_msg_free(unknown);
  EXPECT_EQ(kt_ctrl_msg_to_string(nullptr), nullptr);
}

TEST_F(CtrlMsgTest, LostReplyFailsTheAcknowledgementTest)
{
  // The result carries the request's command without the ack bit, the given id, error 10050 and no
  // payload. It therefore fails KT_CM_IS_ACK, unlike any real reply.
  KtCtrlMsg *lost = kt_ctrl_msg_new_lost(KT_CM_CLOSE, 42, 0x500000007ull);
  EXPECT_FALSE(KT_CM_IS_ACK(lost->cmd));
  EXPECT_EQ(KT_CM_ID(lost->cmd), (guint32)KT_CM_CLOSE);
  EXPECT_EQ(lost->id, 42);
  EXPECT_EQ(lost->error, 10050);
  EXPECT_EQ(lost->data, nullptr);
  kt_ctrl_msg_free(lost);
}

} // namespace
