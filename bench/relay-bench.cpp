/* What the agent costs: a stream and its connection set-up, made directly on
 * loopback and through the library and the real agent.  Run it in its own
 * network namespace (scripts/bench.sh): it starts the agent on its fixed
 * ports. */
#include <benchmark/benchmark.h>

#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <cstring>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "didodozovi/didodozovi.h"
#include "injector.h"
#include "test-agent.h"

namespace {

/* The socket calls of one side: the platform's own, or the entry points. */
struct Api {
  SOCKET (*socket)(int, int, int);
  int (*bind)(SOCKET, const sockaddr *, int);
  int (*listen)(SOCKET, int);
  SOCKET (*accept)(SOCKET);
  int (*connect)(SOCKET, const sockaddr *, int);
  int (*send)(SOCKET, const char *, int, int);
  int (*recv)(SOCKET, char *, int, int);
  int (*close)(SOCKET);
};

const Api direct = {
    [](int af, int type, int proto) { return WSASocketW(af, type, proto, nullptr, 0, 0); },
    [](SOCKET s, const sockaddr *a, int n) { return bind(s, a, n); },
    [](SOCKET s, int b) { return listen(s, b); },
    [](SOCKET s) { return accept(s, nullptr, nullptr); },
    [](SOCKET s, const sockaddr *a, int n) { return connect(s, a, n); },
    [](SOCKET s, const char *p, int n, int f) { return send(s, p, n, f); },
    [](SOCKET s, char *p, int n, int f) { return recv(s, p, n, f); },
    [](SOCKET s) { return closesocket(s); },
};

const Api through_agent = {
    [](int af, int type, int proto) { return kt_api_WSASocketW(af, type, proto, nullptr, 0, 0); },
    [](SOCKET s, const sockaddr *a, int n) { return kt_api_bind(s, a, n); },
    [](SOCKET s, int b) { return kt_api_listen(s, b); },
    [](SOCKET s) { return kt_api_WSAAccept(s, nullptr, nullptr, nullptr, 0); },
    [](SOCKET s, const sockaddr *a, int n) { return kt_api_connect(s, a, n); },
    [](SOCKET s, const char *p, int n, int f) { return kt_api_send(s, p, n, f); },
    [](SOCKET s, char *p, int n, int f) { return kt_api_recv(s, p, n, f); },
    [](SOCKET s) { return kt_api_close_socket(s); },
};

sockaddr_in loopback(unsigned short port)
{
  sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

/* The library and its agent, started once for the whole run. */
struct Library {
  std::unique_ptr<KtTestAgent> agent;
  std::unique_ptr<KtInjector> injector;
  bool ok = false;
  Library()
  {
    std::string error;
    agent = KtTestAgent::start(&error);
    injector = KtInjector::linked();
    ok = agent && injector->fill_slots(&error) && injector->start();
    if (!ok)
      std::fprintf(stderr, "relay-bench: no agent: %s\n", error.c_str());
  }
  ~Library()
  {
    if (ok)
      injector->stop();
  }
};

Library &library()
{
  static Library lib;
  return lib;
}

/* A fresh port for every listener: the connections of the one before may
 * still hold theirs (TIME_WAIT). */
unsigned short next_port()
{
  static unsigned short port = 47300;
  return ++port;
}

/* A listener whose every connection is drained until its peer closes. */
struct Sink {
  const Api &api;
  SOCKET listener;
  std::thread thread;
  Sink(const Api &a, unsigned short port) : api(a)
  {
    listener = api.socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in where = loopback(port);
    if (api.bind(listener, reinterpret_cast<sockaddr *>(&where), sizeof where) != 0 ||
        api.listen(listener, 128) != 0)
      std::fprintf(stderr, "relay-bench: listener on %u: %d\n", port, WSAGetLastError());
    thread = std::thread([this] {
      std::vector<char> buf(1 << 20);
      for (;;) {
        SOCKET s = api.accept(listener);
        if (s == INVALID_SOCKET)
          return;
        while (api.recv(s, buf.data(), (int)buf.size(), 0) > 0) {
        }
        api.close(s);
      }
    });
  }
  ~Sink()
  {
    /* Closing the listener ends the accept. */
    api.close(listener);
    thread.join();
  }
};

void stream(benchmark::State &state, const Api &api)
{
  const unsigned short port = next_port();
  if (&api == &through_agent && !library().ok) {
    state.SkipWithError("no agent");
    return;
  }
  Sink sink(api, port);
  SOCKET c = api.socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in where = loopback(port);
  if (api.connect(c, reinterpret_cast<sockaddr *>(&where), sizeof where) != 0) {
    static std::string why;
    why = "connect failed with " + std::to_string(WSAGetLastError());
    state.SkipWithError(why.c_str());
    api.close(c);
    return;
  }
  std::vector<char> chunk((size_t)state.range(0), 'x');
  for (auto _ : state) {
    int sent = api.send(c, chunk.data(), (int)chunk.size(), 0);
    if (sent <= 0) {
      state.SkipWithError("send failed");
      break;
    }
  }
  state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
  api.close(c);
}

void connect_close(benchmark::State &state, const Api &api)
{
  const unsigned short port = next_port();
  if (&api == &through_agent && !library().ok) {
    state.SkipWithError("no agent");
    return;
  }
  Sink sink(api, port);
  sockaddr_in where = loopback(port);
  for (auto _ : state) {
    SOCKET c = api.socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (api.connect(c, reinterpret_cast<sockaddr *>(&where), sizeof where) != 0) {
      state.SkipWithError("connect failed");
      api.close(c);
      break;
    }
    api.close(c);
  }
}

void BM_StreamDirect(benchmark::State &state) { stream(state, direct); }
void BM_StreamThroughAgent(benchmark::State &state) { stream(state, through_agent); }
void BM_ConnectCloseDirect(benchmark::State &state) { connect_close(state, direct); }
void BM_ConnectCloseThroughAgent(benchmark::State &state) { connect_close(state, through_agent); }

BENCHMARK(BM_StreamDirect)->Arg(4096)->Arg(65536)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_StreamThroughAgent)->Arg(4096)->Arg(65536)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_ConnectCloseDirect)->UseRealTime();
BENCHMARK(BM_ConnectCloseThroughAgent)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
