/*
 * Converts between raw control-message bytes and KtAgentMsg by going through the library's
 * KtCtrlMsg record and command table. Parsing reads the header straight from the bytes and checks
 * it before it trusts the length. Encoding, the new-message helper and rendering build a library
 * record first with to_record, which clamps the length and payload to the command's registered
 * length. The payload helpers read and write little-endian words, and any access that does not fit
 * in the buffer is dropped.
 */
#include "agent/agent-wire.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

#include "common/control-message.h"

namespace {

// Lets a unique_ptr release records with the library's own free function.
struct MsgFree {
  void operator()(KtCtrlMsg *msg) const { kt_ctrl_msg_free(msg); }
};
using MsgPtr = std::unique_ptr<KtCtrlMsg, MsgFree>;

/* The library record for msg: header fields, and a payload buffer of the
 * registered length holding msg's payload. */
MsgPtr to_record(const KtAgentMsg &msg)
{
  // The record comes from the library, so its data buffer is sized by the command table and not by
  // msg.
  MsgPtr rec(kt_ctrl_msg_new(msg.cmd));
  guint32 size = kt_ctrl_msg_length_registered(msg.cmd);
  rec->sockid = msg.sockid;
  rec->id = msg.id;
  rec->error = msg.error;
  rec->type = msg.type;
  // A length above the registered one is cut down here, so encode can never copy more than the
  // record's buffer holds.
  rec->length = std::min(msg.length, size);
  if (rec->data != nullptr && !msg.payload.empty())
    std::memcpy(rec->data, msg.payload.data(), std::min<std::size_t>(size, msg.payload.size()));
  return rec;
}

/* Holds the command table up for a lookup that may come before any agent. */
struct TableRef {
  // Each lookup takes a counted reference on the table and drops it on scope exit, so the name
  // functions work even when no agent has called init.
  TableRef() { kt_ctrl_msg_table_init(); }
  ~TableRef() { kt_ctrl_msg_table_fini(); }
  TableRef(const TableRef &) = delete;
  TableRef &operator=(const TableRef &) = delete;
};

} // namespace

void kt_agent_wire_init()
{
  kt_ctrl_msg_table_init();
}

void kt_agent_wire_fini()
{
  kt_ctrl_msg_table_fini();
}

KtAgentParseResult kt_agent_wire_parse(const std::uint8_t *bytes, std::size_t size)
{
  KtAgentParseResult r;
  // When fewer than a whole header is available, only the number of bytes still needed is
  // reported, and nothing is read.
  if (bytes == nullptr || size < KT_CTRL_MSG_HEADER_SIZE) {
    r.needed = KT_CTRL_MSG_HEADER_SIZE;
    return r;
  }
  KtCtrlMsg hdr{};
  // The header is copied into a record so the library can check it; the first
  // KT_CTRL_MSG_HEADER_SIZE bytes of a KtCtrlMsg are the wire header.
  std::memcpy(&hdr, bytes, KT_CTRL_MSG_HEADER_SIZE);
  if (hdr.reserved != 0) {
    r.status = KtAgentParseStatus::violation;
    r.reason = "reserved header word is " + std::to_string(hdr.reserved);
    return r;
  }
  if (!kt_ctrl_msg_header_valid(&hdr)) {
    r.status = KtAgentParseStatus::violation;
    r.reason = "length " + std::to_string(hdr.length) + " exceeds the registered length " +
               std::to_string(kt_ctrl_msg_length_registered(hdr.cmd)) + " of " +
               kt_ctrl_msg_name(hdr.cmd) + " (command " + std::to_string(KT_CM_ID(hdr.cmd)) +
               ")";
    return r;
  }
  std::size_t total = KT_CTRL_MSG_HEADER_SIZE + hdr.length;
  // The header is sound but the payload is incomplete. For example, length 12 needs 32+12=44
  // bytes, so with 40 bytes at hand the result is incomplete with needed 44.
  if (size < total) {
    r.needed = total;
    return r;
  }
  r.status = KtAgentParseStatus::complete;
  r.consumed = total;
  r.needed = total;
  r.msg.cmd = hdr.cmd;
  r.msg.sockid = hdr.sockid;
  r.msg.id = hdr.id;
  r.msg.error = hdr.error;
  r.msg.type = hdr.type;
  r.msg.length = hdr.length;
  // The buffer always has the registered length, so later reads at fixed offsets stay inside it;
  // bytes past `length` stay zero.
  r.msg.payload.assign(kt_ctrl_msg_length_registered(hdr.cmd), 0);
  /* header_valid guarantees length <= the registered length. */
  if (hdr.length != 0)
    std::memcpy(r.msg.payload.data(), bytes + KT_CTRL_MSG_HEADER_SIZE, hdr.length);
  return r;
}

std::vector<std::uint8_t> kt_agent_wire_encode(const KtAgentMsg &msg)
{
  MsgPtr rec = to_record(msg);
  std::vector<std::uint8_t> out(KT_CTRL_MSG_HEADER_SIZE + rec->length);
  // The header is copied out of the record's own memory, so the wire layout comes only from the
  // library's struct.
  std::memcpy(out.data(), rec.get(), KT_CTRL_MSG_HEADER_SIZE);
  if (rec->length != 0)
    std::memcpy(out.data() + KT_CTRL_MSG_HEADER_SIZE, rec->data, rec->length);
  return out;
}

KtAgentMsg kt_agent_msg_new(std::uint32_t cmd)
{
  MsgPtr rec(kt_ctrl_msg_new(cmd));
  KtAgentMsg msg;
  // Only cmd, id and length come from the fresh record; sockid, error and type keep their zero
  // defaults.
  msg.cmd = rec->cmd;
  msg.id = rec->id;
  msg.length = rec->length;
  msg.payload.assign(kt_ctrl_msg_length_registered(cmd), 0);
  return msg;
}

KtAgentMsg kt_agent_msg_reply(const KtAgentMsg &req, std::int32_t error)
{
  KtAgentMsg reply;
  // Only the command id bits of req survive, then the acknowledgement flag is set.
  reply.cmd = KT_CM_ID(req.cmd) | KT_CM_ACK_FLAG;
  reply.sockid = req.sockid;
  reply.id = req.id;
  reply.error = error;
  reply.type = req.type;
  reply.length = 0;
  reply.payload.assign(kt_ctrl_msg_length_registered(req.cmd), 0);
  return reply;
}

std::uint32_t kt_agent_wire_registered_length(std::uint32_t cmd)
{
  return kt_ctrl_msg_length_registered(cmd);
}

std::string kt_agent_wire_command_name(std::uint32_t cmd)
{
  TableRef table;
  return kt_ctrl_msg_name(cmd);
}

std::uint32_t kt_agent_wire_command_by_name(const std::string &name)
{
  if (name.empty())
    return 0;
  if (std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); })) {
    // Ten or more digits are refused before stoul, so the value always fits in 32 bits (9 digits
    // at most is 999999999).
    if (name.size() > 9)
      return 0;
    std::uint32_t id = static_cast<std::uint32_t>(std::stoul(name));
    // A number with bits outside the command-id mask, such as one with the acknowledgement flag
    // set, gives 0.
    return KT_CM_ID(id) == id ? id : 0;
  }
  TableRef table;
  std::string upper;
  for (unsigned char c : name)
    upper += static_cast<char>(std::toupper(c));
  // A name like "socket" becomes "KT_CM_SOCKET" before the search through ids 1 to 255.
  if (upper.rfind("KT_CM_", 0) != 0)
    upper = "KT_CM_" + upper;
  /* Command ids are small: look through the registered ones. */
  for (std::uint32_t id = 1; id < 256; id++)
    if (upper == kt_ctrl_msg_name(id))
      return id;
  return 0;
}

std::string kt_agent_wire_to_string(const KtAgentMsg &msg)
{
  MsgPtr rec = to_record(msg);
  // This overrides the clamp in to_record, so a rendered message shows the length that travelled,
  // even one that exceeds the registered length.
  rec->length = msg.length; /* as it travelled, even if unsound */
  gchar *text = kt_ctrl_msg_to_string(rec.get());
  std::string s = text != nullptr ? text : "";
  g_free(text);
  return s;
}

std::uint32_t kt_agent_msg_get_u32(const KtAgentMsg &msg, std::size_t offset)
{
  // The check is written this way so that offset+4 cannot overflow. For example, with an 8-byte
  // payload, offset 6 leaves 2 bytes, which is fewer than 4, so the result is 0.
  if (offset > msg.payload.size() || msg.payload.size() - offset < 4)
    return 0;
  const std::uint8_t *p = msg.payload.data() + offset;
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::int32_t kt_agent_msg_get_i32(const KtAgentMsg &msg, std::size_t offset)
{
  return static_cast<std::int32_t>(kt_agent_msg_get_u32(msg, offset));
}

void kt_agent_msg_put_u32(KtAgentMsg &msg, std::size_t offset, std::uint32_t value)
{
  std::uint8_t b[4];
  for (int i = 0; i < 4; i++)
    b[i] = static_cast<std::uint8_t>(value >> (8 * i));
  kt_agent_msg_put_bytes(msg, offset, b, sizeof b);
}

void kt_agent_msg_put_bytes(KtAgentMsg &msg, std::size_t offset, const void *bytes,
                            std::size_t size)
{
  // A write that does not fully fit is dropped whole, never partly done.
  if (offset > msg.payload.size() || msg.payload.size() - offset < size)
    return;
  if (size != 0)
    std::memcpy(msg.payload.data() + offset, bytes, size);
}
