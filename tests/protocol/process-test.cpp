/* Runs of a small application (protocol-child) that are expected to end it:
 * agent loss, the one program that survives it, protocol violations. */
#include <gtest/gtest.h>

#include <glib.h>
#include <glib/gstdio.h>
#ifdef G_OS_WIN32
#include <winsock2.h> /* before windows.h, as Windows requires */
#include <windows.h>
#else
#include <sys/wait.h>
#endif

#include <chrono>
#include <ostream>
#include <signal.h>
#include <string>
#include <thread>
#include <vector>

#include "raw-peer.h"

namespace {

struct ChildRun {
  int exit_code = -1; /* -1 when it did not exit normally */
  int signal = 0;
  std::string out;
  std::string err;
};

#ifdef G_OS_WIN32
/* The child sits next to this program. */
std::string child_path()
{
  char self[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
  std::string path(self, n);
  return path.substr(0, path.find_last_of("\\/") + 1) + KT_PROTOCOL_CHILD;
}

std::string slurp_and_remove(const std::string &path)
{
  gchar *contents = nullptr;
  gsize length = 0;
  std::string text;
  if (g_file_get_contents(path.c_str(), &contents, &length, nullptr))
    text.assign(contents, length);
  g_free(contents);
  g_unlink(path.c_str());
  return text;
}

/* Runs program with its output in files (GLib's spawning needs a helper
 * program this static build does not ship).  The library's log goes to a
 * file too: on Windows its default output is the debugger's. */
ChildRun run_child(const std::string &program, int wait_ms)
{
  ChildRun run;
  gchar *dir = g_dir_make_tmp("kt-child-XXXXXX", nullptr);
  std::string out_path = std::string(dir) + "\\out.txt";
  std::string err_path = std::string(dir) + "\\err.txt";
  std::string log_path = std::string(dir) + "\\log.txt";
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE out = CreateFileA(out_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                           CREATE_ALWAYS, 0, nullptr);
  HANDLE err = CreateFileA(err_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                           CREATE_ALWAYS, 0, nullptr);
  SetEnvironmentVariableA("KT_LOG_LEVEL", "info");
  SetEnvironmentVariableA("KT_STUB_LOG_FILE", log_path.c_str());
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi{};
  std::string cmdline = "\"" + program + "\" " + std::to_string(wait_ms);
  BOOL spawned = CreateProcessA(program.c_str(), cmdline.data(), nullptr, nullptr, TRUE, 0,
                                nullptr, nullptr, &si, &pi);
  SetEnvironmentVariableA("KT_STUB_LOG_FILE", nullptr);
  SetEnvironmentVariableA("KT_LOG_LEVEL", nullptr);
  CloseHandle(out);
  CloseHandle(err);
  EXPECT_TRUE(spawned) << "CreateProcess " << program << ": " << GetLastError();
  if (spawned) {
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    run.exit_code = static_cast<int>(code); /* abort() ends a process with code 3 */
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  run.out = slurp_and_remove(out_path);
  run.err = slurp_and_remove(err_path) + slurp_and_remove(log_path);
  g_rmdir(dir);
  g_free(dir);
  return run;
}
#else
std::string child_path()
{
  return KT_PROTOCOL_CHILD;
}

ChildRun run_child(const std::string &program, int wait_ms)
{
  ChildRun run;
  std::string wait = std::to_string(wait_ms);
  gchar *argv[] = {const_cast<gchar *>(program.c_str()), const_cast<gchar *>(wait.c_str()),
                   nullptr};
  gchar **envp = g_get_environ();
  envp = g_environ_setenv(envp, "KT_LOG_LEVEL", "info", TRUE);
  envp = g_environ_unsetenv(envp, "KT_STUB_LOG_FILE");
  gchar *out = nullptr;
  gchar *err = nullptr;
  gint status = 0;
  GError *error = nullptr;
  gboolean spawned = g_spawn_sync(nullptr, argv, envp, G_SPAWN_DEFAULT, nullptr, nullptr, &out,
                                  &err, &status, &error);
  g_strfreev(envp);
  EXPECT_TRUE(spawned) << (error ? error->message : "");
  if (error != nullptr)
    g_error_free(error);
  run.out = out ? out : "";
  run.err = err ? err : "";
  g_free(out);
  g_free(err);
  if (WIFEXITED(status))
    run.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    run.signal = WTERMSIG(status);
  return run;
}
#endif

bool contains(const std::string &text, const std::string &part)
{
  return text.find(part) != std::string::npos;
}

TEST(AgentLossTest, NoAgentEndsTheProcessWithExitCode1)
{
  ChildRun run = run_child(child_path(), 5000);
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_TRUE(contains(run.err, "Close connection ")) << run.err;
  EXPECT_TRUE(contains(run.err, "Terminate protocol-child")) << run.err;
  EXPECT_FALSE(contains(run.out, "call=")) << "no call is handled after the loss";
}

TEST(AgentLossTest, KilledAgentEndsTheProcessWithinASecond)
{
  KtRawPeer peer;
  ASSERT_TRUE(peer.listening());
  std::chrono::steady_clock::time_point closed;
  std::thread agent([&] {
    KtRawMessage procinfo;
    ASSERT_TRUE(peer.accept());
    ASSERT_TRUE(peer.read_message(&procinfo));
    EXPECT_EQ(procinfo.hdr.cmd, 1u);
    closed = std::chrono::steady_clock::now();
    peer.close_connection();
  });
  ChildRun run = run_child(child_path(), 5000);
  auto ended = std::chrono::steady_clock::now();
  agent.join();
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_LT(ended - closed, std::chrono::seconds(1));
  EXPECT_TRUE(contains(run.err, "Close connection")) << run.err;
  EXPECT_TRUE(contains(run.err, "Terminate protocol-child")) << run.err;
}

/* The one program that goes on without an agent: a copy of the child under
 * that name, in any letter case. */
class SurvivorTest : public ::testing::TestWithParam<const char *> {};

TEST_P(SurvivorTest, GoesOnAndLaterExchangesFailCleanly)
{
  GError *error = nullptr;
  gchar *dir = g_dir_make_tmp("kt-survivor-XXXXXX", &error);
  ASSERT_NE(dir, nullptr) << error->message;
  gchar *copy = g_build_filename(dir, GetParam(), nullptr);
  gchar *contents = nullptr;
  gsize length = 0;
  ASSERT_TRUE(g_file_get_contents(child_path().c_str(), &contents, &length, nullptr));
  ASSERT_TRUE(g_file_set_contents(copy, contents, (gssize)length, nullptr));
  g_free(contents);
  ASSERT_EQ(g_chmod(copy, 0755), 0);

  ChildRun run = run_child(copy, 500);
  g_unlink(copy);
  g_rmdir(dir);
  g_free(copy);
  g_free(dir);

  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(contains(run.err, "Close connection")) << run.err;
  EXPECT_FALSE(contains(run.err, "Terminate")) << run.err;
  /* A reply-less result: not an acknowledgement, the request's command. */
  EXPECT_TRUE(contains(run.out, "call=0 ack=0 cmd=8 error=10050")) << run.out;
  EXPECT_TRUE(contains(run.out, "send=0")) << run.out;
  EXPECT_TRUE(contains(run.out, "sockid=0x123400000000")) << run.out;
  EXPECT_TRUE(contains(run.out, "finished")) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Names, SurvivorTest,
                         ::testing::Values("kest os.exe", "KEST OS.EXE", "Kest Os.Exe"));

/* A peer that breaks the framing: the process stops before a byte lands
 * outside the payload buffer. */
struct ViolationRow {
  const char *label;
  uint32_t cmd;
  uint32_t length;
  const char *assertion;
};

void PrintTo(const ViolationRow &row, std::ostream *os)
{
  *os << row.label;
}

class ViolationTest : public ::testing::TestWithParam<ViolationRow> {};

TEST_P(ViolationTest, StopsWithAFatalAssertion)
{
  const ViolationRow &row = GetParam();
  KtRawPeer peer;
  ASSERT_TRUE(peer.listening());
  std::thread agent([&] {
    KtRawMessage procinfo;
    ASSERT_TRUE(peer.accept());
    ASSERT_TRUE(peer.read_message(&procinfo));
    KtRawHeader hdr;
    hdr.cmd = row.cmd;
    hdr.id = 777;
    hdr.length = row.length;
    /* More bytes than any payload buffer holds, should they be read. */
    peer.write_message(hdr, std::vector<uint8_t>(512, 0xCC));
    peer.quiet(5000); /* keep the connection until the child is gone */
  });
  ChildRun run = run_child(child_path(), 5000);
  agent.join();
  EXPECT_TRUE(contains(run.err, "protocol violation")) << run.err;
#ifdef G_OS_WIN32
  /* The assertion text goes to a message box, which Wine without a display
   * shows to nobody: the exit code of abort() is what is left to check. */
  EXPECT_EQ(run.exit_code, 3) << run.err;
#else
  EXPECT_EQ(run.signal, SIGABRT) << "exit code " << run.exit_code << "\n" << run.err;
  EXPECT_TRUE(contains(run.err, row.assertion)) << run.err;
#endif
  EXPECT_FALSE(contains(run.out, "call=")) << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ViolationTest,
    ::testing::Values(ViolationRow{"oversized", 4 | 0x80000000u, 29, "msg->length <= size"},
                      ViolationRow{"huge", 3 | 0x80000000u, 0x7FFFFFF0u, "msg->length <= size"},
                      ViolationRow{"payload_for_stop", 2, 4, "size > 0"},
                      ViolationRow{"payload_for_unknown", 77, 4, "size > 0"}),
    [](const ::testing::TestParamInfo<ViolationRow> &row_info) { return row_info.param.label; });

TEST(AgentLossTest, CloseMidPayloadEndsWithExitCode1)
{
  KtRawPeer peer;
  ASSERT_TRUE(peer.listening());
  std::thread agent([&] {
    KtRawMessage procinfo;
    ASSERT_TRUE(peer.accept());
    ASSERT_TRUE(peer.read_message(&procinfo));
    KtRawHeader hdr;
    hdr.cmd = 4 | 0x80000000u;
    hdr.id = 777;
    hdr.length = 28;
    peer.write_message(hdr, std::vector<uint8_t>(10, 0xCC));
    g_usleep(100000);
    peer.close_connection();
  });
  ChildRun run = run_child(child_path(), 5000);
  agent.join();
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_TRUE(contains(run.err, "Close connection")) << run.err;
  EXPECT_TRUE(contains(run.err, "Terminate protocol-child")) << run.err;
}

} // namespace
