/* The agent for tests, the same in both builds.
 *
 * It is the real agent program, didodozovi-agent, on 127.0.0.1:5555 with its
 * admin channel on 127.0.0.1:KT_TEST_AGENT_ADMIN_PORT, reached over that
 * channel.  Natively this class starts the program as a child process (each
 * test process has its own network namespace) and stops it at the end; in
 * the Windows build the test program runs under Wine and the agent is the
 * native program that the test fixture started (tests/windows), which this
 * class resets at start and end.  Either way: rules change what the agent
 * answers, the record says what arrived.  A separate process keeps the
 * agent's own copy of the protocol code apart from the library under test.
 * Use it from one thread. */
#ifndef KT_TEST_SUPPORT_TEST_AGENT_H
#define KT_TEST_SUPPORT_TEST_AGENT_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

/* The admin port of the fixture's agent in the Windows build. */
inline constexpr std::uint16_t KT_TEST_AGENT_ADMIN_PORT = 5559;

/* One message that arrived at the agent. */
struct KtTestRequest {
  std::uint32_t cmd = 0; /* command id, without the acknowledgement flag */
  bool ack = false;
  std::uint64_t sockid = 0;
  std::int32_t id = 0;
  std::int32_t error = 0;
  std::int32_t type = 0;
  std::uint32_t length = 0;
  std::vector<std::uint8_t> payload; /* the bytes that travelled */
};

class KtTestAgent {
public:
  /* Starts (natively) or reaches and resets (Windows) the agent; null with
   * *error when that fails. */
  static std::unique_ptr<KtTestAgent> start(std::string *error);
  KtTestAgent(const KtTestAgent &) = delete;
  KtTestAgent &operator=(const KtTestAgent &) = delete;
  ~KtTestAgent(); /* natively ends the agent; on Windows resets it */

  /* One admin command line ("rule SOCKET refuse 10055", "reset", ...);
   * its answer line, or "error: ..." when the agent cannot be reached. */
  std::string admin(const std::string &line);
  /* Adds a policy rule ("CONNECT refuse 10061 times 1"); true when taken. */
  bool rule(const std::string &text);
  /* Drops every rule and the record. */
  bool reset();

  /* The messages recorded since the last reset, every session in order. */
  std::vector<KtTestRequest> requests();
  /* Only those of one command (requests, not acknowledgements). */
  std::vector<KtTestRequest> requests(std::uint32_t cmd);
  /* Waits up to timeout_ms for at least n recorded messages. */
  bool wait_requests(std::size_t n, int timeout_ms);

private:
  KtTestAgent() = default;
  int pid_ = 0; /* natively: the agent's process */
};

/* Parses the record JSON of the admin "record" command into messages. */
std::vector<KtTestRequest> kt_test_agent_parse_record(const std::string &json);

#endif /* KT_TEST_SUPPORT_TEST_AGENT_H */
