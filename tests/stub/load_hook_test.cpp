/* Loading and unloading the library: Winsock 2.0 or no load at all, and one
 * WSACleanup per WSAStartup.  Each case runs the load probe as its own
 * process, since a refused load ends that process. */
#include <gtest/gtest.h>

#include <glib.h>

#include <string>
#include <vector>

namespace {

// Outcome of one probe process: its exit code (left at -1 when the process could not be spawned),
// its whole standard error, and how many WSAStartup and WSACleanup report lines that stream held.
struct ProbeRun {
  int exit_code = -1;
  std::string err;
  int startups = 0;
  int cleanups = 0;
};

// Each search resumes one character past the previous hit, so overlapping occurrences are counted
// too; a text without the pattern gives 0.
int count(const std::string &text, const std::string &what)
{
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

// Builds the child's environment from the current one plus each "name=value" in env_extra,
// splitting at the first '='. The child runs synchronously, and the result is read from standard
// error only.
ProbeRun run_probe(const char *mode, std::vector<std::string> env_extra)
{
  ProbeRun run;
  gchar **env = g_get_environ();
  for (const std::string &kv : env_extra) {
    auto eq = kv.find('=');
    env = g_environ_setenv(env, kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), TRUE);
  }
  /* The library's own log handler must not be needed to read the result. */
  env = g_environ_unsetenv(env, "KT_LOG_LEVEL");
  const gchar *argv[] = {KT_LOAD_PROBE, mode, nullptr};
  gchar *out = nullptr, *err = nullptr;
  gint status = 0;
  GError *error = nullptr;
  // Standard output is captured only so that it can be freed; every check in this file reads the
  // stderr text.
  gboolean ok = g_spawn_sync(nullptr, const_cast<gchar **>(argv), env, G_SPAWN_DEFAULT, nullptr,
                             nullptr, &out, &err, &status, &error);
  g_strfreev(env);
  if (!ok) {
    ADD_FAILURE() << "cannot run the probe: " << error->message;
    g_error_free(error);
    return run;
  }
  run.err = err != nullptr ? err : "";
  g_free(out);
  g_free(err);
  // A process ended by a signal reports 128 plus the signal number (signal 11 gives 139), so a
  // crash never looks like exit 0 or 1.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.startups = count(run.err, "probe: WSAStartup");
  run.cleanups = count(run.err, "probe: WSACleanup");
  return run;
}

TEST(StubLoadHook, LoadStartsWinsockTwoZeroAndUnloadBalancesIt)
{
  ProbeRun r = run_probe("load", {});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The probe prints the requested version, the return code and the granted version, so this one
  // line pins all three: 2.0 asked for, success, 2.0 granted.
  EXPECT_EQ(count(r.err, "probe: WSAStartup 0x0002 -> 0 granted 0x0002"), 1) << r.err;
  EXPECT_EQ(r.startups, 1) << r.err;
  EXPECT_EQ(r.cleanups, 1) << r.err;
}

TEST(StubLoadHook, UnloadAfterFullStartCleansUpTwice)
{
  // In "full" mode the probe also starts and stops the stub, which is expected to make a second,
  // balanced WSAStartup and WSACleanup.
  ProbeRun r = run_probe("full", {});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("probe: stopped"), std::string::npos) << r.err;
  EXPECT_EQ(r.startups, 2) << r.err;
  EXPECT_EQ(r.cleanups, 2) << r.err;
  /* Both cleanups come after the stop. */
  size_t stopped = r.err.find("probe: stopped");
  // Only the text from "probe: stopped" onward is searched, so a cleanup made before the stop does
  // not count toward the two.
  EXPECT_EQ(count(r.err.substr(stopped), "probe: WSACleanup -> 0"), 2) << r.err;
}

struct Refusal {
  const char *label;
  const char *env;
  int cleanups; /* WSACleanup only balances a WSAStartup that succeeded */
};

// Gives gtest a readable form of the parameter, the environment setting, instead of a dump of its
// raw bytes.
void PrintTo(const Refusal &r, std::ostream *os)
{
  *os << r.env;
}

class StubLoadHookRefuses : public ::testing::TestWithParam<Refusal> {};

TEST_P(StubLoadHookRefuses, LoadFailsLoudly)
{
  // Exactly one startup attempt is expected. A cleanup is expected only when that startup returned
  // 0 but granted a version other than 2.0; the failing-startup case expects none.
  ProbeRun r = run_probe("load", {GetParam().env});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("didodozovi: "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("probe: loaded"), std::string::npos) << "the load went on: " << r.err;
  EXPECT_EQ(r.startups, 1) << r.err;
  EXPECT_EQ(r.cleanups, GetParam().cleanups) << r.err;
}

// The label becomes the suffix of each generated test name; the environment string is what reaches
// the probe.
INSTANTIATE_TEST_SUITE_P(StubVersions, StubLoadHookRefuses,
                         ::testing::Values(Refusal{"Granted_1_1", "KT_PROBE_GRANT=0x0101", 1},
                                           Refusal{"Granted_2_2", "KT_PROBE_GRANT=0x0202", 1},
                                           Refusal{"Granted_0_2", "KT_PROBE_GRANT=0x0200", 1},
                                           Refusal{"StartupFails", "KT_PROBE_FAIL=10091", 0}),
                         [](const ::testing::TestParamInfo<Refusal> &p) {
                           return p.param.label;
                         });

} // namespace
