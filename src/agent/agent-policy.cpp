/*
 * Parses rule lines of the form COMMAND ACTION [ARG] [times N] and keeps an ordered, mutex-guarded
 * list of rules that decide consults for each command. load_text parses the whole text before
 * appending anything, so a bad line adds no rules; it also accepts a DGRAM line that switches
 * datagram recording. decide takes the first live matching rule and counts down its remaining
 * uses, so the order of the rules matters. kt_agent_rule_to_string writes a rule back in the
 * syntax the parser reads.
 */
#include "agent/agent-policy.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "agent/agent-wire.h"

namespace {

bool parse_number(const std::string &text, std::int64_t min, std::int64_t max, std::int64_t *out)
{
  if (text.empty())
    return false;
  errno = 0;
  char *end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  // Refuses trailing characters ("12ms"), overflow and values outside [min, max]; a leading sign
  // such as "+5" is accepted by strtoll.
  if (errno != 0 || end == nullptr || *end != '\0' || v < min || v > max)
    return false;
  *out = v;
  return true;
}

} // namespace

std::optional<KtAgentRule> kt_agent_rule_parse(const std::string &line, std::string *error)
{
  std::string err;
  // Everything from the first '#' on is ignored; a blank or comment-only line has no words and
  // ends with nullopt and an empty error.
  std::string text = line.substr(0, line.find('#'));
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;)
    words.push_back(w);
  KtAgentRule rule;
  std::size_t i = 0;
  std::int64_t n = 0;
  if (words.empty())
    goto out;
  if (words.size() < 2) {
    err = "expected: COMMAND ACTION [ARG] [times N]";
    goto out;
  }
  // "*" leaves cmd at 0, which decide treats as matching every command.
  if (words[0] != "*") {
    rule.cmd = kt_agent_wire_command_by_name(words[0]);
    // A lookup result of 0 is treated as an unknown name.
    if (rule.cmd == 0) {
      err = "unknown command '" + words[0] + "'";
      goto out;
    }
  }
  i = 2;
  if (words[1] == "allow") {
    rule.action = KtAgentAction::allow;
  } else if (words[1] == "hold") {
    rule.action = KtAgentAction::hold;
  } else if (words[1] == "close") {
    rule.action = KtAgentAction::close;
  } else if (words[1] == "refuse") {
    rule.action = KtAgentAction::refuse;
    if (i >= words.size() || !parse_number(words[i], 1, INT32_MAX, &n)) {
      err = "refuse needs a positive error code";
      goto out;
    }
    rule.error = static_cast<std::int32_t>(n);
    i++;
  } else if (words[1] == "delay") {
    rule.action = KtAgentAction::delay;
    if (i >= words.size() || !parse_number(words[i], 0, 3600000, &n)) {
      err = "delay needs milliseconds (0 to 3600000)";
      goto out;
    }
    rule.delay_ms = static_cast<std::uint32_t>(n);
    i++;
  } else {
    err = "unknown action '" + words[1] + "'";
    goto out;
  }
  // "times N" must be the last two words: "X delay 50 times 3" sets times to 3, while "X allow
  // times" or anything after N is refused.
  if (i < words.size()) {
    if (words[i] != "times" || i + 2 != words.size() ||
        !parse_number(words[i + 1], 1, INT64_MAX, &n)) {
      err = "expected 'times N' (N >= 1) at the end";
      goto out;
    }
    rule.times = n;
  }
out:
  if (error != nullptr)
    *error = err;
  // Blank input and an error both return nullopt; callers tell them apart by whether *error is
  // empty.
  if (words.empty() || !err.empty())
    return std::nullopt;
  return rule;
}

std::string kt_agent_rule_to_string(const KtAgentRule &rule)
{
  std::string s = rule.cmd == 0 ? "*" : kt_agent_wire_command_name(rule.cmd);
  switch (rule.action) {
  case KtAgentAction::allow: s += " allow"; break;
  case KtAgentAction::refuse: s += " refuse " + std::to_string(rule.error); break;
  case KtAgentAction::delay: s += " delay " + std::to_string(rule.delay_ms); break;
  case KtAgentAction::hold: s += " hold"; break;
  case KtAgentAction::close: s += " close"; break;
  }
  // A negative count is never decremented by decide, so it means no limit and is not written out.
  if (rule.times >= 0)
    s += " times " + std::to_string(rule.times);
  return s;
}

void KtAgentPolicy::add(const KtAgentRule &rule)
{
  std::lock_guard<std::mutex> guard(mutex_);
  rules_.push_back(rule);
}

void KtAgentPolicy::clear()
{
  std::lock_guard<std::mutex> guard(mutex_);
  rules_.clear();
  // Clearing also turns datagram recording off.
  dgram_record_ = false;
}

void KtAgentPolicy::set_dgram_record(bool on)
{
  std::lock_guard<std::mutex> guard(mutex_);
  dgram_record_ = on;
}

bool KtAgentPolicy::dgram_record() const
{
  std::lock_guard<std::mutex> guard(mutex_);
  return dgram_record_;
}

std::vector<KtAgentRule> KtAgentPolicy::rules() const
{
  std::lock_guard<std::mutex> guard(mutex_);
  return rules_;
}

KtAgentDecision KtAgentPolicy::decide(std::uint32_t cmd)
{
  std::lock_guard<std::mutex> guard(mutex_);
  for (KtAgentRule &rule : rules_) {
    // A count of 0 means the rule is used up, and it is skipped for good.
    if (rule.times == 0 || (rule.cmd != 0 && rule.cmd != cmd))
      continue;
    if (rule.times > 0)
      rule.times--;
    // The first match wins: with "X delay 10 times 1" ahead of "* allow", the first X is delayed
    // and later ones fall through to allow.
    return KtAgentDecision{rule.action, rule.error, rule.delay_ms};
  }
  // With no matching rule the result is a default-constructed decision.
  return KtAgentDecision{};
}

bool KtAgentPolicy::load_text(const std::string &text, std::string *error)
{
  std::vector<KtAgentRule> parsed;
  std::optional<bool> record;
  std::istringstream in(text);
  int lineno = 0;
  for (std::string line; std::getline(in, line);) {
    lineno++;
    std::string err;
    std::istringstream words(line.substr(0, line.find('#')));
    std::string first, second, extra;
    words >> first >> second >> extra;
    // Exactly two words are needed for a DGRAM line; any other line goes to the rule parser.
    if ((first == "DGRAM" || first == "dgram") && extra.empty() &&
        (second == "record" || second == "send")) {
      // When several DGRAM lines appear the last one wins, and it takes effect only after the
      // whole text has parsed.
      record = second == "record";
      continue;
    }
    auto rule = kt_agent_rule_parse(line, &err);
    // Returning here, before the lock, leaves both the rules and the DGRAM setting unchanged.
    if (!err.empty()) {
      if (error != nullptr)
        *error = "line " + std::to_string(lineno) + ": " + err;
      return false;
    }
    if (rule)
      parsed.push_back(*rule);
  }
  std::lock_guard<std::mutex> guard(mutex_);
  rules_.insert(rules_.end(), parsed.begin(), parsed.end());
  if (record)
    dgram_record_ = *record;
  return true;
}

bool KtAgentPolicy::load_file(const std::string &path, std::string *error)
{
  std::ifstream file(path);
  if (!file) {
    if (error != nullptr)
      *error = "cannot read " + path;
    return false;
  }
  std::stringstream text;
  text << file.rdbuf();
  std::string err;
  if (!load_text(text.str(), &err)) {
    if (error != nullptr)
      *error = path + ": " + err;
    return false;
  }
  return true;
}
