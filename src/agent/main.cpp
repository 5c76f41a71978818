/* didodozovi-agent: the agent as a program.  Runs the agent core with the
 * default policy (allow everything) plus the rules of --rules, until SIGINT
 * or SIGTERM. */
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <pthread.h>

#include "agent/agent.h"

namespace {

// Printed to standard output for --help, and to standard error before failing on an unknown option
// or on one missing its value.
const char usage[] =
    "Usage: didodozovi-agent [OPTION]...\n"
    "Answers the control messages of applications running with didodozovi.\n"
    "\n"
    "  --port N          control server port on the address (default 5555; 0: any)\n"
    "  --address ADDR    numeric address to listen on (default 127.0.0.1)\n"
    "  --stream-port N   the application's stream port on 127.0.0.1 and ::1\n"
    "                    (default 5556; 0: any)\n"
    "  --rules FILE      policy rules, one per line: COMMAND ACTION [ARG] [times N]\n"
    "                    actions: allow, refuse CODE, delay MS, hold, close\n"
    "  --admin-port N    open the admin channel (text commands) on that port (0: any)\n"
    "  --log FILE        append the log to FILE instead of standard error\n"
    "  --verbose         log every message, not only sessions and sockets\n"
    "  --help            show this help and exit\n"
    "\n"
    "The agent runs until it receives SIGINT or SIGTERM.  See src/agent/README.md.\n";

// Accepts only whole decimal text from 0 to 65535: "" fails because end stays at text, "80x" fails
// on the 'x', and "-1" or "70000" fail the range check.
bool parse_port(const char *text, std::uint16_t *port)
{
  char *end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 0 || v > 65535)
    return false;
  *port = static_cast<std::uint16_t>(v);
  return true;
}

// Exit status 2 sets a refused command line or startup failure apart from the 0 of --help or a
// signalled stop.
int fail(const std::string &message)
{
  std::fprintf(stderr, "didodozovi-agent: %s\n", message.c_str());
  return 2;
}

} // namespace

int main(int argc, char **argv)
{
  KtAgentOptions options;
  std::string rules_path;
  std::string log_path;
  // A value-taking option that is the last argument has no value, falls to the final branch and
  // fails; ++i consumes the value so the loop does not see it as an option.
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    bool has_value = i + 1 < argc;
    if (arg == "--help" || arg == "-h") {
      std::fputs(usage, stdout);
      return 0;
    } else if (arg == "--verbose") {
      options.verbose = true;
    } else if (arg == "--port" && has_value) {
      if (!parse_port(argv[++i], &options.port))
        return fail(std::string("bad port '") + argv[i] + "'");
    } else if (arg == "--stream-port" && has_value) {
      if (!parse_port(argv[++i], &options.stream_port))
        return fail(std::string("bad stream port '") + argv[i] + "'");
    } else if (arg == "--admin-port" && has_value) {
      // An admin port of 0 still opens the channel, on any free port.
      options.admin = true;
      if (!parse_port(argv[++i], &options.admin_port))
        return fail(std::string("bad admin port '") + argv[i] + "'");
    } else if (arg == "--address" && has_value) {
      options.address = argv[++i];
    } else if (arg == "--rules" && has_value) {
      rules_path = argv[++i];
    } else if (arg == "--log" && has_value) {
      log_path = argv[++i];
    } else {
      std::fputs(usage, stderr);
      return fail("unknown or incomplete option '" + arg + "'");
    }
  }

  /* Only the admin channel reads the record of messages. */
  options.record = options.admin;

  /* Signals are taken by sigwait below, never by the loop's thread. */
  sigset_t stop_signals;
  // The mask must be set before start() creates the loop's thread, since new threads inherit the
  // creating thread's signal mask.
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // Writing to a peer that has closed then returns an error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);

  KtAgent agent(options);
  if (log_path.empty()) {
    agent.log().set_stream(stderr);
  } else if (!agent.log().open_file(log_path)) {
    return fail("cannot open log file " + log_path + ": " + std::strerror(errno));
  }
  std::string error;
  // Rules are loaded before start() binds the listeners, so the policy already holds them when
  // sessions begin.
  if (!rules_path.empty()) {
    if (!agent.policy().load_file(rules_path, &error))
      return fail(error);
    agent.log().line("rules from " + rules_path + ": " +
                     std::to_string(agent.policy().rules().size()));
  }
  if (!agent.start(&error))
    return fail(error);

  // Blocks the main thread until SIGINT or SIGTERM arrives; since only those two are in the set,
  // anything other than SIGINT is SIGTERM.
  int sig = 0;
  sigwait(&stop_signals, &sig);
  agent.log().line(std::string("stopping on ") + (sig == SIGINT ? "SIGINT" : "SIGTERM"));
  agent.stop();
  return 0;
}
