/* didodozovi-agent as a separate process, as the Windows build's tests run it. */
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <thread>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "agent-test-client.h"

namespace {

using namespace std::chrono_literals;

// Reads a whole file into a string; a file that cannot be opened gives an empty string.
std::string slurp(const std::string &path)
{
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Each test keeps at most one child in pid_; TearDown kills one still running with SIGKILL and
// reaps it before removing its captured output files.
class AgentProgram : public ::testing::Test {
protected:
  void SetUp() override
  {
    /* Test cases run in parallel processes: names of their own. */
    dir_ = ::testing::TempDir() + "agent-program-test-" + std::to_string(getpid()) + "-";
    out_ = dir_ + "out";
    err_ = dir_ + "err";
  }

  void TearDown() override
  {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::remove(out_.c_str());
    std::remove(err_.c_str());
  }

  // The child sends its stdout and stderr into the test's files and runs the agent with the given
  // arguments; argv points into this call's own copy of args, and 127 is the child's exit code
  // when execv fails.
  void spawn(std::vector<std::string> args)
  {
    args.insert(args.begin(), KT_AGENT_PROGRAM);
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, 1);
      dup2(err, 2);
      std::vector<char *> argv;
      for (auto &a : args)
        argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }

  /* The exit code, or -1 when it did not end within the time. */
  int wait_exit(std::chrono::milliseconds timeout = 5000ms)
  {
    // Polls every 10 ms; a child ended by a signal gives 128 plus the signal number (SIGKILL, 9,
    // gives 137), and clearing pid_ stops TearDown from killing an already reaped pid.
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

  // Up to 500 tries 10 ms apart, about five seconds, but gives up at once when the child has
  // already exited.
  bool connect_when_up(KtTestPeer &peer, std::uint16_t port)
  {
    for (int i = 0; i < 500; i++) {
      if (peer.connect(port))
        return true;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false; /* it ended: its stderr says why */
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::string dir_, out_, err_;
  pid_t pid_ = -1;
};

// The control port is 5555 without --port; the reply acknowledges the request by returning its cmd
// 3 with the top bit set, the first SOCKET is refused by the one-time rule, and the second is
// allowed with its sockid and id 4 echoed.
TEST_F(AgentProgram, AnswersOnTheControlPortUntilSigterm)
{
  std::string rules = dir_ + "rules";
  std::string log = dir_ + "log";
  std::remove(log.c_str());
  {
    std::ofstream f(rules);
    f << "# first socket refused\nSOCKET refuse 10013 times 1\n";
  }
  spawn({"--rules", rules, "--log", log, "--admin-port", "5560"});
  KtTestPeer peer;
  ASSERT_TRUE(connect_when_up(peer, 5555)) << slurp(err_);
  ASSERT_TRUE(peer.send_bytes(kt_wire_bytes(1, 0, 2, 0, kt_procinfo_payload(4321, "prog.exe"))));
  const std::uint64_t sockid = 0x00000030000010E1;
  KtWireMsg reply = peer.call(3, sockid, 3, kt_socket_payload(2, 1, 6), 1);
  EXPECT_EQ(reply.hdr.cmd, 0x80000003u);
  EXPECT_EQ(reply.hdr.error, 10013);
  reply = peer.call(3, sockid, 4, kt_socket_payload(2, 1, 6), 1);
  EXPECT_EQ(reply.hdr.error, 0);
  EXPECT_EQ(reply.hdr.sockid, sockid);
  EXPECT_EQ(reply.hdr.id, 4);

  // The admin port takes a text line and answers with a line; exactly five bytes are read, so a
  // longer answer would not show here.
  KtTestPeer adm;
  ASSERT_TRUE(adm.connect(5560));
  std::string line = "count\n";
  ASSERT_TRUE(adm.send_bytes(std::vector<std::uint8_t>(line.begin(), line.end())));
  std::uint8_t answer[5] = {};
  ASSERT_TRUE(adm.recv_exact(answer, 5));
  EXPECT_EQ(std::string(reinterpret_cast<char *>(answer), 5), "ok 3\n");

  // SIGTERM must end the agent with code 0 and close the control connection; the log prints the
  // socket id in lowercase hex without leading zeros (0x00000030000010E1 becomes 0x30000010e1).
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  EXPECT_EQ(wait_exit(), 0);
  EXPECT_TRUE(peer.closed_by_peer(1000));
  std::string text = slurp(log);
  EXPECT_NE(text.find("rules from"), std::string::npos) << text;
  EXPECT_NE(text.find("session 1 (pid 4321): process \"prog.exe\""), std::string::npos) << text;
  EXPECT_NE(text.find("socket 0x30000010e1 created"), std::string::npos) << text;
  EXPECT_NE(text.find("stopping on SIGTERM"), std::string::npos) << text;
  std::remove(rules.c_str());
  std::remove(log.c_str());
}

// Without --log the log lines go to stderr.
TEST_F(AgentProgram, SigintStopsCleanly)
{
  spawn({"--port", "5599"});
  KtTestPeer peer;
  ASSERT_TRUE(connect_when_up(peer, 5599)) << slurp(err_);
  ASSERT_EQ(kill(pid_, SIGINT), 0);
  EXPECT_EQ(wait_exit(), 0);
  EXPECT_NE(slurp(err_).find("stopping on SIGINT"), std::string::npos) << "log goes to stderr";
}

// Each case reruns the agent into the same files, truncated at each open; an empty expected text
// always matches, so it checks nothing, and every bad option must end with code 2.
TEST_F(AgentProgram, CommandLine)
{
  struct {
    std::vector<std::string> args;
    int code;
    const char *out; /* expected in stdout */
    const char *err; /* expected in stderr */
  } cases[] = {
      {{"--help"}, 0, "--rules FILE", ""},
      {{"--frob"}, 2, "", "unknown or incomplete option '--frob'"},
      {{"--port"}, 2, "", "incomplete option"},
      {{"--port", "65536"}, 2, "", "bad port"},
      {{"--rules", "/nonexistent/rules"}, 2, "", "cannot read /nonexistent/rules"},
      {{"--address", "localhost"}, 2, "", "bad address"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args[0]);
    spawn(c.args);
    EXPECT_EQ(wait_exit(), c.code);
    EXPECT_NE(slurp(out_).find(c.out), std::string::npos) << slurp(out_);
    EXPECT_NE(slurp(err_).find(c.err), std::string::npos) << slurp(err_);
  }
}

TEST_F(AgentProgram, BusyPortEndsWithAnError)
{
  KtTestPeer blocker;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(5555);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  spawn({});
  EXPECT_EQ(wait_exit(), 2);
  EXPECT_NE(slurp(err_).find("cannot listen on 127.0.0.1:5555"), std::string::npos) << slurp(err_);
  ::close(fd);
}

} // namespace
