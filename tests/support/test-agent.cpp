/* The agent for tests: in-process natively, the fixture's agent under Wine. */
#include "test-agent.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

/* The value text after "key": inside obj, or empty. */
std::string json_field(const std::string &obj, const char *key)
{
  std::string pat = std::string("\"") + key + "\":";
  std::size_t at = obj.find(pat);
  if (at == std::string::npos)
    return {};
  at += pat.size();
  if (at < obj.size() && obj[at] == '"') {
    std::size_t end = obj.find('"', at + 1);
    return end == std::string::npos ? std::string() : obj.substr(at + 1, end - at - 1);
  }
  std::size_t end = obj.find_first_of(",}", at);
  return obj.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

std::vector<std::uint8_t> unhex(const std::string &text)
{
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::strtoul(text.substr(i, 2).c_str(), nullptr, 16)));
  return out;
}

/* One admin command over its own connection; the answer line. */
std::string admin_over_tcp(const std::string &line)
{
#ifdef _WIN32
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0)
    return "error: WSAStartup";
  using Sock = SOCKET;
  const Sock bad = INVALID_SOCKET;
  auto close_sock = [](Sock s) { closesocket(s); };
#else
  using Sock = int;
  const Sock bad = -1;
  auto close_sock = [](Sock s) { close(s); };
#endif
  std::string answer = "error: cannot reach the agent's admin channel";
  Sock s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(KT_TEST_AGENT_ADMIN_PORT);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s != bad && connect(s, reinterpret_cast<sockaddr *>(&sin), sizeof sin) == 0) {
    std::string out = line + "\n";
    if (send(s, out.data(), static_cast<int>(out.size()), 0) == static_cast<int>(out.size())) {
      std::string in;
      char buf[65536];
      int n;
      while (in.find('\n') == std::string::npos &&
             (n = static_cast<int>(recv(s, buf, sizeof buf, 0))) > 0)
        in.append(buf, static_cast<std::size_t>(n));
      std::size_t nl = in.find('\n');
      if (nl != std::string::npos)
        answer = in.substr(0, nl);
    }
  }
  if (s != bad)
    close_sock(s);
#ifdef _WIN32
  WSACleanup();
#endif
  return answer;
}

} // namespace

std::vector<KtTestRequest> kt_test_agent_parse_record(const std::string &json)
{
  std::vector<KtTestRequest> out;
  const std::string start = "{\"cmd\":";
  for (std::size_t at = json.find(start); at != std::string::npos;
       at = json.find(start, at + 1)) {
    std::size_t end = json.find('}', at);
    if (end == std::string::npos)
      break;
    std::string obj = json.substr(at, end - at + 1);
    KtTestRequest r;
    r.cmd = static_cast<std::uint32_t>(std::strtoul(json_field(obj, "cmd").c_str(), nullptr, 10));
    r.ack = json_field(obj, "ack") == "true";
    r.sockid = std::strtoull(json_field(obj, "sockid").c_str(), nullptr, 16);
    r.id = static_cast<std::int32_t>(std::strtol(json_field(obj, "id").c_str(), nullptr, 10));
    r.error = static_cast<std::int32_t>(std::strtol(json_field(obj, "error").c_str(), nullptr, 10));
    r.type = static_cast<std::int32_t>(std::strtol(json_field(obj, "type").c_str(), nullptr, 10));
    r.length =
        static_cast<std::uint32_t>(std::strtoul(json_field(obj, "length").c_str(), nullptr, 10));
    r.payload = unhex(json_field(obj, "payload"));
    out.push_back(std::move(r));
  }
  return out;
}

std::unique_ptr<KtTestAgent> KtTestAgent::start(std::string *error)
{
  std::unique_ptr<KtTestAgent> agent(new KtTestAgent());
#ifdef _WIN32
  std::string answer = agent->admin("reset");
  if (answer.rfind("ok", 0) != 0) {
    *error = "the fixture's agent does not answer on 127.0.0.1:" +
             std::to_string(KT_TEST_AGENT_ADMIN_PORT) + ": " + answer;
    return nullptr;
  }
#else
  std::string port = std::to_string(KT_TEST_AGENT_ADMIN_PORT);
  pid_t pid = fork();
  if (pid < 0) {
    *error = "fork failed";
    return nullptr;
  }
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM); /* never outlives a crashed test */
    execl(KT_AGENT_PROGRAM, KT_AGENT_PROGRAM, "--admin-port", port.c_str(),
          static_cast<char *>(nullptr));
    _exit(127);
  }
  agent->pid_ = pid;
  /* Ready once its admin channel answers (the control server is bound
   * before it). */
  for (int i = 0; i < 500; i++) {
    if (agent->admin("ping").rfind("ok", 0) == 0)
      return agent;
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      agent->pid_ = 0;
      *error = std::string("the agent ended at start: ") + KT_AGENT_PROGRAM;
      return nullptr;
    }
    usleep(10000);
  }
  *error = "the agent's admin channel does not answer";
  return nullptr;
#endif
  return agent;
}

KtTestAgent::~KtTestAgent()
{
#ifdef _WIN32
  admin("reset");
#else
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
#endif
}

std::string KtTestAgent::admin(const std::string &line)
{
  return admin_over_tcp(line);
}

bool KtTestAgent::rule(const std::string &text)
{
  return admin("rule " + text).rfind("ok", 0) == 0;
}

bool KtTestAgent::reset()
{
  return admin("reset").rfind("ok", 0) == 0;
}

std::vector<KtTestRequest> KtTestAgent::requests()
{
  std::string answer = admin("record");
  if (answer.rfind("ok ", 0) != 0)
    return {};
  return kt_test_agent_parse_record(answer.substr(3));
}

std::vector<KtTestRequest> KtTestAgent::requests(std::uint32_t cmd)
{
  std::vector<KtTestRequest> out;
  for (KtTestRequest &r : requests())
    if (r.cmd == cmd && !r.ack)
      out.push_back(std::move(r));
  return out;
}

bool KtTestAgent::wait_requests(std::size_t n, int timeout_ms)
{
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    std::string answer = admin("count");
    if (answer.rfind("ok ", 0) == 0 && std::strtoull(answer.c_str() + 3, nullptr, 10) >= n)
      return true;
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
