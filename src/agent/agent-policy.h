/* agent-policy: what the agent does with each request.
 *
 * An ordered list of rules; the first rule that matches a request's command
 * and still has uses left decides.  Without a matching rule the request is
 * answered normally (allow everything).  Actions:
 *   allow          answer normally
 *   refuse CODE    answer with error CODE (a WinSock code), nothing done
 *   delay MS       answer normally, MS milliseconds later
 *   hold           answer normally, but only right after the next reply of
 *                  the same session (so the two go out in the opposite order)
 *   close          close the session instead of answering
 *
 * Rule text, one per line ('#' starts a comment, blank lines are skipped):
 *   COMMAND ACTION [ARG] [times N]
 * COMMAND is a command name (KT_CM_SOCKET or SOCKET, any case), its decimal
 * id, or '*' for every command.  "times N" limits the rule to the next N
 * matching requests.  Examples:
 *   SOCKET refuse 10055 times 1
 *   connect delay 250
 *   BIND hold
 *   * allow
 *
 * Datagram recording (a test hook, off by default): while it is on, the
 * datagrams the application sends to its agent datagram port are handed to
 * the recorder exactly as they arrived (send header and payload) instead of
 * going anywhere; "KTEOF" still ends the relay.  Rule-text form:
 *   DGRAM record        (and DGRAM send to turn it off again)
 *
 * KtAgentPolicy is safe to use from any thread (one internal mutex). */
#ifndef KT_AGENT_POLICY_H
#define KT_AGENT_POLICY_H

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

enum class KtAgentAction { allow, refuse, delay, hold, close };

struct KtAgentRule {
  std::uint32_t cmd = 0; /* command id; 0 matches every command */
  KtAgentAction action = KtAgentAction::allow;
  std::int32_t error = 0;     /* refuse */
  std::uint32_t delay_ms = 0; /* delay */
  std::int64_t times = -1;    /* uses left; -1 for unlimited */
};

struct KtAgentDecision {
  KtAgentAction action = KtAgentAction::allow;
  std::int32_t error = 0;
  std::uint32_t delay_ms = 0;
};

/* Parses one rule line; nothing (and *error) when it is not a rule.  A blank
 * or comment-only line gives nothing with *error empty. */
std::optional<KtAgentRule> kt_agent_rule_parse(const std::string &line, std::string *error);
std::string kt_agent_rule_to_string(const KtAgentRule &rule);

class KtAgentPolicy {
public:
  void add(const KtAgentRule &rule);
  void clear();
  std::vector<KtAgentRule> rules() const;
  /* Decides for a request of command id cmd and uses up the deciding rule. */
  KtAgentDecision decide(std::uint32_t cmd);
  /* Adds every rule of the text (lines as above); false with *error naming
   * the first bad line, in which case no rule of the text is added. */
  bool load_text(const std::string &text, std::string *error);
  bool load_file(const std::string &path, std::string *error);

  void set_dgram_record(bool on);
  bool dgram_record() const;

private:
  mutable std::mutex mutex_;
  std::vector<KtAgentRule> rules_; /* guarded by mutex_ */
  bool dgram_record_ = false;      /* guarded by mutex_ */
};

#endif
