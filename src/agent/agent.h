/* agent: the agent core, a library that tests embed and didodozovi-agent runs.
 *
 * KtAgent owns one event loop on its own thread (never GLib's default main
 * context): the control server (127.0.0.1:5555 unless told otherwise) with one
 * session per application process, the stream port (127.0.0.1 and ::1, 5556
 * unless told otherwise) and an optional admin channel on loopback.  Every
 * session frames messages with the library's control-message code, records
 * what arrives (recorder()), asks the policy (policy()) what to do with each
 * request and answers as agent-protocol says; the real connections, listening
 * sockets and datagram ports are agent-relay's.
 *
 * Admin channel: a text protocol, one command per line, one answer line per
 * command beginning with "ok" or "error":
 *   ping                 ok
 *   rule RULE            adds a rule (agent-policy.h gives the syntax)
 *   rules                ok RULE; RULE; ...   (the rules in order)
 *   clear                drops every rule (datagram recording off)
 *   record               ok {json}            (KtAgentRecorder::to_json)
 *   count                ok N                 (messages recorded)
 *   dgram record         datagrams from applications go to the record
 *                        (KtAgentRecorder, "datagrams") instead of anywhere
 *   dgram send           datagrams are relayed again (the default)
 *   stats                ok sockets N relays N dgram N pairing N
 *                        (KtAgentRelayStats: what the relay holds right now)
 *   reset                drops every rule and the record
 *   quit                 ok, then the agent closes the admin connection
 * Lines longer than 4096 bytes end the admin connection.
 *
 * start(), stop() and relay_stats() are called from one controlling thread;
 * policy(), recorder(), log() and admin_execute() may be used from any
 * thread. */
#ifndef KT_AGENT_H
#define KT_AGENT_H

#include <cstdint>
#include <memory>
#include <string>

#include "agent/agent-log.h"
#include "agent/agent-policy.h"
#include "agent/agent-recorder.h"
#include "agent/agent-relay.h"

inline constexpr std::uint16_t KT_AGENT_CONTROL_PORT = 5555;

struct KtAgentOptions {
  std::string address = "127.0.0.1"; /* numeric address of the control server */
  std::uint16_t port = KT_AGENT_CONTROL_PORT; /* 0: any free port */
  bool admin = false;                 /* open the admin channel */
  std::uint16_t admin_port = 0;       /* on address; 0: any free port */
  bool verbose = false;               /* log every message, not only sessions and sockets */
  bool record = true;                 /* keep messages in recorder() (sessions always) */
  std::uint16_t stream_port = KT_AGENT_STREAM_PORT; /* 0: any free port */
  std::uint32_t connect_timeout_ms = 21000; /* outbound connects and hand-offs */
  std::uint32_t pair_timeout_ms = 10000;    /* a loopback connection vs. its CONNECT */
  std::uint32_t drain_timeout_ms = 10000;   /* a closed socket's relay finishing */
};

class KtAgent {
public:
  explicit KtAgent(KtAgentOptions options = {});
  KtAgent(const KtAgent &) = delete;
  KtAgent &operator=(const KtAgent &) = delete;
  ~KtAgent(); /* stops */

  /* Binds the listeners and starts the event loop's thread; false with
   * *error when a listener cannot be bound.  Once only. */
  bool start(std::string *error);
  /* Closes the listeners and every session, ends the thread.  Idempotent. */
  void stop();

  std::uint16_t port() const;       /* the control server's port, once started */
  std::uint16_t admin_port() const; /* 0 without admin channel */
  std::uint16_t stream_port() const; /* once started */
  /* What the relays hold (zero before start and after stop). */
  KtAgentRelayStats relay_stats();

  KtAgentPolicy &policy();
  KtAgentRecorder &recorder();
  KtAgentLog &log();

  /* Runs one admin command line; returns its answer line (no newline). */
  std::string admin_execute(const std::string &line);

  struct Impl;

private:
  std::unique_ptr<Impl> impl_;
};

#endif
