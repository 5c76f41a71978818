/*
 * Runs the agent: one asio io_context on its own thread serves the control port (one
 * KtAgentSession per application connection), an optional line-based admin port and the relay hub.
 * A session reads bytes, parses messages with agent-wire, asks the policy whether to close,
 * refuse, delay or hold, lets KtAgentSessionState answer or hands the request to the session
 * relay, and queues encoded replies for a single writer coroutine. start() builds everything on
 * the calling thread before the loop runs. stop() posts the teardown to the loop, joins the
 * thread, then destroys the acceptors, hub and context in that order. Statistics asked for from
 * other threads travel through a posted task and a future.
 */
#include "agent/agent.h"

#include <array>
#include <deque>
#include <exception>
#include <future>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include <asio.hpp>

#include "agent/agent-protocol.h"
#include "agent/agent-relay.h"
#include "agent/agent-wire.h"
#include "common/control-message.h"

using asio::awaitable;
using asio::ip::tcp;

namespace {

// The cap on the admin read buffer: a line longer than this makes the read fail, which ends that
// admin connection.
constexpr std::size_t ADMIN_LINE_MAX = 4096;
constexpr std::size_t REPLY_QUEUE_MAX = 65536; /* replies waiting for the peer to read */

/* Untrusted text made safe for one log line. */
std::string printable(const std::string &s)
{
  std::string out;
  for (unsigned char c : s) {
    // Bytes outside printable ASCII, and the backslash itself, become \xNN. For example, "a\nb"
    // logs as "a\x0ab", and a literal backslash cannot pose as an escape.
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

void log_exception(KtAgentLog &log, const char *what, std::exception_ptr e)
{
  // A null pointer is how co_spawn reports a coroutine that finished without throwing.
  if (!e)
    return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception &ex) {
    log.line(std::string(what) + " failed: " + ex.what());
  } catch (...) {
    log.line(std::string(what) + " failed");
  }
}

} // namespace

class KtAgentSession;

struct KtAgent::Impl {
  explicit Impl(KtAgentOptions o) : options(std::move(o)) {}

  KtAgentOptions options;
  KtAgentPolicy policy;
  KtAgentRecorder recorder;
  KtAgentLog log;
  std::uint16_t port = 0;       /* set before the thread starts */
  std::uint16_t admin_port = 0; /* set before the thread starts */
  bool started = false;         /* controlling thread only */
  bool stopped = false;         /* controlling thread only */

  /* Loop-thread state: touched only by handlers running on io's thread. */
  std::uint64_t next_ordinal = 1;
  // Only weak references are kept: each session is kept alive by its run() coroutine and its
  // writer, and close() erases its entry.
  std::map<std::uint64_t, std::weak_ptr<KtAgentSession>> sessions;
  // Weak, so finished admin connections simply expire; expired entries are pruned at each accept.
  std::vector<std::weak_ptr<tcp::socket>> admin_sockets;

  std::thread thread;
  /* After everything that pending coroutine frames refer to, so that it goes
   * (with the frames) first; the acceptors go before their context. */
  std::unique_ptr<asio::io_context> io;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<tcp::acceptor> admin_acceptor;
  /* The relay's sockets belong to io too: it goes before io. */
  std::unique_ptr<KtAgentRelayHub> hub;

  std::string admin_execute(const std::string &line);
  /* Closes listeners and sessions; runs on the loop thread. */
  void close_all_on_loop();
  /* What the relays hold; runs on the loop thread. */
  KtAgentRelayStats stats_on_loop() const;
  /* The same from any thread while the loop runs (zero otherwise). */
  KtAgentRelayStats relay_stats();
};

/* One application process's control connection.  Lives on the loop thread. */
class KtAgentSession : public std::enable_shared_from_this<KtAgentSession> {
public:
  // relay_ gets a reference to state_, which the member order builds first.
  KtAgentSession(KtAgent::Impl &agent, tcp::socket sock, std::uint64_t ordinal)
      : agent_(agent), sock_(std::move(sock)), ordinal_(ordinal),
        relay_(*agent.hub, state_, ordinal, "session " + std::to_string(ordinal))
  {
  }

  static awaitable<void> run(std::shared_ptr<KtAgentSession> self);
  void close(const std::string &reason);
  void add_stats(KtAgentRelayStats *out) const { relay_.stats(out); }

private:
  void handle(const KtAgentMsg &msg);
  void finish(const KtAgentDecision &d, const KtAgentMsg &reply);
  void handle_procinfo(const KtAgentMsg &msg);
  void deliver(const KtAgentMsg &reply);
  void kick_writer();
  static awaitable<void> write_all(std::shared_ptr<KtAgentSession> self);
  std::string who() const;

  KtAgent::Impl &agent_;
  tcp::socket sock_;
  const std::uint64_t ordinal_;
  KtAgentSessionState state_;
  KtAgentSessionRelay relay_; /* after state_, which it uses */
  std::uint32_t pid_ = 0;
  bool procinfo_ = false;
  bool closed_ = false;
  // True while a write_all coroutine runs, so at most one writer touches the socket.
  bool writing_ = false;
  std::deque<std::vector<std::uint8_t>> out_;    /* replies waiting to be written */
  std::vector<std::vector<std::uint8_t>> held_;  /* replies released after the next one */
  std::vector<std::shared_ptr<asio::steady_timer>> timers_; /* delayed replies */
};

std::string KtAgentSession::who() const
{
  std::string s = "session " + std::to_string(ordinal_);
  if (procinfo_)
    s += " (pid " + std::to_string(pid_) + ")";
  return s;
}

void KtAgentSession::close(const std::string &reason)
{
  // close() is idempotent: later calls, including those from callbacks still in flight, do
  // nothing.
  if (closed_)
    return;
  closed_ = true;
  asio::error_code ec;
  sock_.shutdown(tcp::socket::shutdown_both, ec);
  sock_.close(ec);
  for (auto &t : timers_)
    t->cancel();
  timers_.clear();
  held_.clear();
  out_.clear();
  relay_.close_all(); /* the application's connections and datagram ports go with it */
  agent_.recorder.session_end(ordinal_, reason);
  agent_.log.line(who() + " ended: " + reason + ", " + std::to_string(state_.socket_count()) +
                  " socket(s) left");
  // Erasing here is why close_all_on_loop iterates over a copy of the map.
  agent_.sessions.erase(ordinal_);
}

awaitable<void> KtAgentSession::run(std::shared_ptr<KtAgentSession> self)
{
  // Holds bytes of a message that is not yet complete across reads.
  std::vector<std::uint8_t> buf;
  std::array<std::uint8_t, 4096> chunk;
  while (!self->closed_) {
    asio::error_code ec;
    std::size_t n = co_await self->sock_.async_read_some(asio::buffer(chunk),
                                                         asio::redirect_error(asio::use_awaitable, ec));
    // The socket may have been closed while the read waited; the session has then already reported
    // its end.
    if (self->closed_)
      break;
    if (ec) {
      // End of stream with nothing buffered is a clean close; with bytes buffered, a message was
      // cut off.
      if (buf.empty())
        self->close(ec == asio::error::eof ? "closed by peer" : "read failed: " + ec.message());
      else
        self->close("connection lost inside a message (" + std::to_string(buf.size()) +
                    " bytes of it arrived)");
      break;
    }
    buf.insert(buf.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    std::size_t used = 0;
    // handle() may close the session, so every round checks closed_. For example, a read holding
    // two 44-byte messages and 10 bytes of a third handles two messages, sets used to 88, and
    // keeps the 10 bytes for the next read.
    while (!self->closed_) {
      KtAgentParseResult r = kt_agent_wire_parse(buf.data() + used, buf.size() - used);
      if (r.status == KtAgentParseStatus::incomplete)
        break;
      if (r.status == KtAgentParseStatus::violation) {
        self->close("protocol violation: " + r.reason);
        break;
      }
      used += r.consumed;
      self->handle(r.msg);
    }
    if (self->closed_)
      break;
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(used));
  }
}

void KtAgentSession::handle_procinfo(const KtAgentMsg &msg)
{
  // The pid is the first payload word and the name starts at offset 4.
  std::uint32_t pid = kt_agent_msg_get_u32(msg, 0);
  /* The name ends at its NUL, at the end of what travelled, or after 99. */
  std::string name;
  for (std::size_t i = 4; i < msg.length && i < msg.payload.size() && name.size() < 99; i++) {
    if (msg.payload[i] == 0)
      break;
    name += static_cast<char>(msg.payload[i]);
  }
  // A repeated announcement is accepted and overwrites the pid; it only changes the log wording.
  bool again = procinfo_;
  pid_ = pid;
  procinfo_ = true;
  agent_.recorder.session_procinfo(ordinal_, pid, name);
  agent_.log.line(who() + (again ? " announced again: \"" : ": process \"") + printable(name) +
                  "\"");
}

void KtAgentSession::handle(const KtAgentMsg &msg)
{
  // Recording comes before every check, so even a message that ends the session is recorded.
  if (agent_.options.record)
    agent_.recorder.message(ordinal_, msg);
  if (agent_.options.verbose)
    agent_.log.line(who() + " <- " + kt_agent_wire_to_string(msg));
  if (msg.is_ack()) {
    close("protocol violation: an acknowledgement (" + kt_agent_wire_to_string(msg) +
          ") from the application");
    return;
  }
  // PROCINFO never reaches the policy or the state and gets no reply.
  if (msg.cmd_id() == KT_CM_PROCINFO) {
    handle_procinfo(msg);
    return;
  }
  KtAgentDecision d = agent_.policy.decide(msg.cmd_id());
  if (d.action == KtAgentAction::close) {
    close("closed by rule at " + kt_agent_wire_command_name(msg.cmd) + " id " +
          std::to_string(msg.id));
    return;
  }
  if (d.action == KtAgentAction::refuse) {
    // A refusal answers with the rule's error, and neither the state nor the relay sees the
    // request.
    finish(d, kt_agent_msg_reply(msg, d.error)); /* nothing done for real */
    return;
  }
  std::vector<std::string> lines;
  std::optional<KtAgentMsg> reply = state_.answer(msg, &lines);
  for (const std::string &line : lines)
    agent_.log.line(who() + ": " + line);
  // A missing reply means the request needs real network work, which the session relay does.
  if (!reply) {
    /* The relay answers once the real work is done, maybe later. */
    std::weak_ptr<KtAgentSession> weak = weak_from_this();
    // The reply may come after the session has ended; the weak lock and closed_ check drop it
    // then. d is copied, so a delay or hold rule still applies to the relay's late reply.
    relay_.handle(msg, [weak, d](const KtAgentMsg &r) {
      if (auto self = weak.lock(); self && !self->closed_)
        self->finish(d, r);
    });
    return;
  }
  // The relay learns of CLOSE and SETSOCKOPT only once the state accepted them, and before the
  // reply is queued.
  if (reply->error == 0 && msg.cmd_id() == KT_CM_CLOSE)
    relay_.socket_closed(msg.sockid);
  if (reply->error == 0 && msg.cmd_id() == KT_CM_SETSOCKOPT)
    relay_.option_set(msg.sockid, kt_agent_msg_get_i32(msg, 0), kt_agent_msg_get_i32(msg, 4));
  finish(d, *reply);
}

void KtAgentSession::finish(const KtAgentDecision &d, const KtAgentMsg &reply)
{
  if (closed_)
    return;
  switch (d.action) {
  case KtAgentAction::delay: {
    // The lambda's copy of the shared pointer keeps the timer alive while it waits; timers_ exists
    // so close() can cancel it.
    auto timer = std::make_shared<asio::steady_timer>(sock_.get_executor(),
                                                      std::chrono::milliseconds(d.delay_ms));
    timers_.push_back(timer);
    std::weak_ptr<KtAgentSession> weak = weak_from_this();
    timer->async_wait([weak, timer, reply](const asio::error_code &ec) {
      auto self = weak.lock();
      // Cancellation by close() arrives here as an error code and is ignored.
      if (ec || !self || self->closed_)
        return;
      std::erase(self->timers_, timer);
      self->deliver(reply);
    });
    break;
  }
  case KtAgentAction::hold:
    // Encoded now, then released right after the next reply that is delivered.
    held_.push_back(kt_agent_wire_encode(reply));
    break;
  default:
    deliver(reply);
    break;
  }
}

void KtAgentSession::deliver(const KtAgentMsg &reply)
{
  if (closed_)
    return;
  if (agent_.options.verbose)
    agent_.log.line(who() + " -> " + kt_agent_wire_to_string(reply));
  /* A peer that sends but never reads would make the queue grow for ever. */
  if (out_.size() >= REPLY_QUEUE_MAX) {
    close("the application does not read its replies");
    return;
  }
  // Held replies follow the new one. For example, if A is held and B is then delivered, the peer
  // reads B and then A.
  out_.push_back(kt_agent_wire_encode(reply));
  /* Held replies go out right after a later one. */
  for (auto &bytes : held_)
    out_.push_back(std::move(bytes));
  held_.clear();
  kick_writer();
}

void KtAgentSession::kick_writer()
{
  if (writing_ || out_.empty())
    return;
  writing_ = true;
  KtAgent::Impl &agent = agent_;
  // The completion handler captures the agent, not the session, since it may run after the session
  // is gone.
  asio::co_spawn(sock_.get_executor(), write_all(shared_from_this()),
                 [&agent](std::exception_ptr e) { log_exception(agent.log, "reply writer", e); });
}

awaitable<void> KtAgentSession::write_all(std::shared_ptr<KtAgentSession> self)
{
  // The loop also sends replies queued while an earlier write was in flight; self keeps the
  // session alive until the queue empties.
  while (!self->closed_ && !self->out_.empty()) {
    std::vector<std::uint8_t> bytes = std::move(self->out_.front());
    self->out_.pop_front();
    asio::error_code ec;
    co_await asio::async_write(self->sock_, asio::buffer(bytes),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec && !self->closed_)
      self->close("write failed: " + ec.message());
  }
  // Cleared only once the queue is empty, so the next deliver() starts a fresh writer.
  self->writing_ = false;
}

namespace {

awaitable<void> control_accept_loop(KtAgent::Impl &agent)
{
  for (;;) {
    asio::error_code ec;
    tcp::socket sock = co_await agent.acceptor->async_accept(
        asio::redirect_error(asio::use_awaitable, ec));
    // Closing the acceptor aborts the pending accept, which ends this loop.
    if (ec == asio::error::operation_aborted || !agent.acceptor->is_open())
      co_return;
    if (ec) {
      /* Out of descriptors and the like: pause instead of spinning. */
      agent.log.line("accept failed: " + ec.message());
      asio::steady_timer pause(agent.acceptor->get_executor(), std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    // Nagle's delay is turned off so small control replies go out at once.
    sock.set_option(tcp::no_delay(true), ec);
    // Ordinals start at 1 and only increase, so no two sessions share one.
    std::uint64_t ordinal = agent.next_ordinal++;
    std::string peer;
    auto ep = sock.remote_endpoint(ec);
    if (!ec)
      peer = ep.address().to_string() + ":" + std::to_string(ep.port());
    // The run() coroutine holds the owning pointer; the map keeps a weak reference.
    auto session = std::make_shared<KtAgentSession>(agent, std::move(sock), ordinal);
    agent.sessions[ordinal] = session;
    agent.recorder.session_open(ordinal);
    agent.log.line("session " + std::to_string(ordinal) + " opened from " + peer);
    asio::co_spawn(agent.acceptor->get_executor(), KtAgentSession::run(session),
                   [&agent](std::exception_ptr e) { log_exception(agent.log, "session", e); });
  }
}

awaitable<void> admin_session(KtAgent::Impl &agent, std::shared_ptr<tcp::socket> sock)
{
  std::string buf;
  for (;;) {
    asio::error_code ec;
    std::size_t n = co_await asio::async_read_until(*sock, asio::dynamic_buffer(buf, ADMIN_LINE_MAX),
                                                    '\n', asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
      break; /* closed, or a line over the limit */
    // n counts the '\n', which substr leaves out; a trailing '\r' is removed next, so CRLF clients
    // work.
    std::string line = buf.substr(0, n - 1);
    buf.erase(0, n);
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    bool quit = line == "quit";
    // "quit" answers "ok" and then closes; every other line goes to admin_execute.
    std::string answer = (quit ? std::string("ok") : agent.admin_execute(line)) + "\n";
    co_await asio::async_write(*sock, asio::buffer(answer),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec || quit)
      break;
  }
  asio::error_code ignored;
  sock->close(ignored);
}

awaitable<void> admin_accept_loop(KtAgent::Impl &agent)
{
  for (;;) {
    asio::error_code ec;
    tcp::socket sock = co_await agent.admin_acceptor->async_accept(
        asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !agent.admin_acceptor->is_open())
      co_return;
    if (ec) {
      asio::steady_timer pause(agent.admin_acceptor->get_executor(), std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    auto shared = std::make_shared<tcp::socket>(std::move(sock));
    // Expired entries are dropped on each accept so the list does not grow with closed admin
    // connections.
    std::erase_if(agent.admin_sockets, [](const auto &w) { return w.expired(); });
    agent.admin_sockets.push_back(shared);
    asio::co_spawn(agent.admin_acceptor->get_executor(), admin_session(agent, shared),
                   [&agent](std::exception_ptr e) { log_exception(agent.log, "admin session", e); });
  }
}

bool open_acceptor(asio::io_context &io, const std::string &address, std::uint16_t port,
                   std::unique_ptr<tcp::acceptor> *out, std::string *error)
{
  asio::error_code ec;
  asio::ip::address addr = asio::ip::make_address(address, ec);
  if (ec) {
    *error = "bad address " + address + ": " + ec.message();
    return false;
  }
  tcp::endpoint ep(addr, port);
  auto acc = std::make_unique<tcp::acceptor>(io);
  acc->open(ep.protocol(), ec);
  if (!ec)
    acc->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec)
    acc->bind(ep, ec);
  if (!ec)
    acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    *error = "cannot listen on " + address + ":" + std::to_string(port) + ": " + ec.message();
    return false;
  }
  *out = std::move(acc);
  return true;
}

} // namespace

void KtAgent::Impl::close_all_on_loop()
{
  asio::error_code ec;
  // The listeners close first so no new session starts during the teardown.
  if (acceptor)
    acceptor->close(ec);
  if (admin_acceptor)
    admin_acceptor->close(ec);
  auto live = sessions; /* close() erases from the map */
  for (auto &[ordinal, weak] : live)
    if (auto s = weak.lock())
      s->close("agent stopped");
  for (auto &weak : admin_sockets)
    if (auto s = weak.lock())
      s->close(ec);
  admin_sockets.clear();
  // The hub goes last, after each session's relay has closed its own sockets.
  if (hub)
    hub->close_all();
}

KtAgentRelayStats KtAgent::Impl::stats_on_loop() const
{
  KtAgentRelayStats stats;
  for (const auto &[ordinal, weak] : sessions)
    if (auto s = weak.lock())
      s->add_stats(&stats);
  if (hub)
    hub->stats(&stats);
  return stats;
}

KtAgentRelayStats KtAgent::Impl::relay_stats()
{
  if (!io)
    return {};
  // On the loop thread the stats are computed directly, since waiting for a posted task there
  // would block the only thread that could run it.
  if (io->get_executor().running_in_this_thread())
    return stats_on_loop();
  // The promise is shared with the posted task, so a result set after the 5-second wait gave up
  // still has a live object.
  auto result = std::make_shared<std::promise<KtAgentRelayStats>>();
  std::future<KtAgentRelayStats> future = result->get_future();
  asio::post(*io, [this, result] { result->set_value(stats_on_loop()); });
  if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
    return {};
  return future.get();
}

std::string KtAgent::Impl::admin_execute(const std::string &line)
{
  // The first word picks the command; rest keeps the remainder of the line, leading space
  // included, for the rule parser and dgram.
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  std::string rest;
  std::getline(in, rest);
  if (cmd == "ping")
    return "ok";
  if (cmd == "rule") {
    std::string err;
    auto rule = kt_agent_rule_parse(rest, &err);
    if (!rule)
      return "error " + (err.empty() ? std::string("empty rule") : err);
    policy.add(*rule);
    log.line("admin: rule " + kt_agent_rule_to_string(*rule));
    return "ok";
  }
  if (cmd == "rules") {
    std::string out = "ok";
    bool first = true;
    for (const KtAgentRule &r : policy.rules()) {
      out += (first ? " " : "; ") + kt_agent_rule_to_string(r);
      first = false;
    }
    return out;
  }
  if (cmd == "clear") {
    policy.clear();
    return "ok";
  }
  if (cmd == "record")
    return "ok " + recorder.to_json();
  if (cmd == "count")
    return "ok " + std::to_string(recorder.message_count());
  if (cmd == "dgram") {
    std::string mode;
    std::istringstream(rest) >> mode;
    if (mode != "record" && mode != "send")
      return "error expected: dgram record | dgram send";
    policy.set_dgram_record(mode == "record");
    log.line("admin: datagrams " + std::string(mode == "record" ? "recorded" : "sent"));
    return "ok";
  }
  if (cmd == "stats") {
    KtAgentRelayStats s = relay_stats();
    return "ok sockets " + std::to_string(s.sockets) + " relays " +
           std::to_string(s.stream_relays) + " dgram " + std::to_string(s.dgram_relays) +
           " pairing " + std::to_string(s.pairing);
  }
  // Resets rules and recordings only; live sessions and relays are left as they are.
  if (cmd == "reset") {
    policy.clear();
    recorder.reset();
    return "ok";
  }
  return "error unknown command '" + printable(cmd) + "'";
}

KtAgent::KtAgent(KtAgentOptions options) : impl_(std::make_unique<Impl>(std::move(options)))
{
  // The table count is taken once per agent and paired with the fini in the destructor.
  kt_agent_wire_init(); /* the command table, for as long as this agent lives */
}

KtAgent::~KtAgent()
{
  // stop() runs first, so the sessions are gone before the table count drops.
  stop();
  kt_agent_wire_fini();
}

bool KtAgent::start(std::string *error)
{
  std::string err;
  Impl &agent = *impl_;
  if (agent.started) {
    if (error != nullptr)
      *error = "already started";
    return false;
  }
  // Set before anything can fail, so a failed start also makes every later start() answer "already
  // started".
  agent.started = true;
  agent.io = std::make_unique<asio::io_context>(1);
  KtAgentRelayOptions relay_options;
  relay_options.stream_port = agent.options.stream_port;
  relay_options.connect_timeout = std::chrono::milliseconds(agent.options.connect_timeout_ms);
  relay_options.pair_timeout = std::chrono::milliseconds(agent.options.pair_timeout_ms);
  relay_options.drain_timeout = std::chrono::milliseconds(agent.options.drain_timeout_ms);
  agent.hub = std::make_unique<KtAgentRelayHub>(*agent.io, relay_options, agent.log,
                                                agent.recorder, agent.policy);
  // The control port opens first, then the admin port if enabled, then the stream port; any
  // failure resets all of them and the context.
  if (!open_acceptor(*agent.io, agent.options.address, agent.options.port, &agent.acceptor, &err) ||
      (agent.options.admin && !open_acceptor(*agent.io, agent.options.address,
                                             agent.options.admin_port, &agent.admin_acceptor, &err)) ||
      !agent.hub->open(&err)) {
    if (error != nullptr)
      *error = err;
    agent.acceptor.reset();
    agent.admin_acceptor.reset();
    agent.hub.reset();
    agent.io.reset();
    return false;
  }
  agent.hub->start();
  // Read back from the socket, so a configured port of 0 reports the port the system chose.
  agent.port = agent.acceptor->local_endpoint().port();
  if (agent.admin_acceptor)
    agent.admin_port = agent.admin_acceptor->local_endpoint().port();
  asio::co_spawn(*agent.io, control_accept_loop(agent),
                 [&agent](std::exception_ptr e) { log_exception(agent.log, "control server", e); });
  if (agent.admin_acceptor)
    asio::co_spawn(*agent.io, admin_accept_loop(agent),
                   [&agent](std::exception_ptr e) { log_exception(agent.log, "admin channel", e); });
  agent.log.line("control server on " + agent.options.address + ":" + std::to_string(agent.port) +
                 ", stream port " + std::to_string(agent.hub->stream_port()) +
                 (agent.admin_acceptor
                      ? ", admin channel on port " + std::to_string(agent.admin_port)
                      : std::string()));
  // The thread starts last, after port and admin_port are written, so the controlling thread can
  // read them without locking.
  agent.thread = std::thread([&agent] { agent.io->run(); });
  return true;
}

void KtAgent::stop()
{
  // This does nothing before a start or after the first stop.
  if (!impl_->started || impl_->stopped)
    return;
  impl_->stopped = true;
  if (impl_->thread.joinable()) {
    Impl &agent = *impl_;
    // The teardown runs on the loop thread, which owns the sessions; io->stop() then lets run()
    // return so join() can finish.
    asio::post(*impl_->io, [&agent] {
      agent.close_all_on_loop();
      agent.io->stop();
    });
    impl_->thread.join();
    impl_->log.line("stopped");
  }
  /* Suspended coroutines go with the context; the acceptors just before it. */
  impl_->acceptor.reset();
  impl_->admin_acceptor.reset();
  impl_->hub.reset();
  impl_->io.reset();
}

std::uint16_t KtAgent::port() const
{
  return impl_->port;
}

std::uint16_t KtAgent::admin_port() const
{
  return impl_->admin_port;
}

std::uint16_t KtAgent::stream_port() const
{
  // 0 while no hub exists, that is before start, after a failed start or after stop.
  return impl_->hub ? impl_->hub->stream_port() : 0;
}

KtAgentRelayStats KtAgent::relay_stats()
{
  // Zeros unless the loop is running.
  if (!impl_->started || impl_->stopped)
    return {};
  return impl_->relay_stats();
}

KtAgentPolicy &KtAgent::policy()
{
  return impl_->policy;
}

KtAgentRecorder &KtAgent::recorder()
{
  return impl_->recorder;
}

KtAgentLog &KtAgent::log()
{
  return impl_->log;
}

std::string KtAgent::admin_execute(const std::string &line)
{
  return impl_->admin_execute(line);
}
