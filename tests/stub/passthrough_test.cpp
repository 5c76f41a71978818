/* The library seen from an injector: written only against the public header
 * and the exports of libdidodozovi.so.  An unmanaged call must behave exactly
 * as the platform function behind its slot, before and after the stub
 * starts.  (The network-view entries show the library's own view of the
 * network instead; they are tested with the view.) */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "didodozovi/didodozovi.h"
#include "injector.h"
#include "kt-exports.h"

/* A wide string literal of the platform's WCHAR (16-bit wchar_t on Windows). */
#ifdef _WIN32
#define KT_W(s) L##s
#else
// On other platforms WCHAR is 16 bits, which a u"" literal matches and L"" (32-bit wchar_t) would
// not.
#define KT_W(s) u##s
#endif

namespace {

/* ---- One table of functions, filled from the entry points or the platform */

/* Every entry point that passes an unmanaged call on unchanged. */
struct Api {
  // One pointer per pass-through entry. entry_api and platform_api fill it by position, so a new
  // field must go to the same place in both lists and in this struct.
  KtRapiWSASocketWFn WSASocketW;
  KtRapiCloseSocketFn closesocket;
  KtRapiBindFn bind;
  KtRapiListenFn listen;
  KtRapiGetSockNameFn getsockname;
  KtRapiGetPeerNameFn getpeername;
  KtRapiGetSockOptFn getsockopt;
  KtRapiSetSockOptFn setsockopt;
  KtRapiConnectFn connect;
  KtRapiWSAConnectFn WSAConnect;
  LPFN_CONNECTEX ConnectEx;
  KtRapiWSAAcceptFn WSAAccept;
  LPFN_ACCEPTEX AcceptEx;
  LPFN_GETACCEPTEXSOCKADDRS GetAcceptExSockaddrs;
  KtRapiSendFn send;
  KtRapiRecvFn recv;
  KtRapiSendToFn sendto;
  KtRapiRecvFromFn recvfrom;
  KtRapiWSARecvFn WSARecv;
  KtRapiWSASendFn WSASend;
  KtRapiWSARecvFromFn WSARecvFrom;
  KtRapiWSASendToFn WSASendTo;
  KtRapiCreateIoCompletionPortFn CreateIoCompletionPort;
  KtRapiGetQueuedCompletionStatusFn GetQueuedCompletionStatus;
  KtRapiWSAGetOverlappedResultFn WSAGetOverlappedResult;
  KtRapiWSAIoctlFn WSAIoctl;
  KtRapiIoctlSocketFn ioctlsocket;
  KtRapiWSAAsyncSelectFn WSAAsyncSelect;
  KtRapiWSAEventSelectFn WSAEventSelect;
  KtRapiGetAddrInfoAFn GetAddrInfoA;
  KtRapiGetAddrInfoWFn GetAddrInfoW;
  KtRapiFreeAddrInfoAFn FreeAddrInfoA;
  KtRapiFreeAddrInfoWFn FreeAddrInfoW;
  KtRapiGetHostByNameFn gethostbyname;
};

// The library's exported entry points, each in the field of the platform function it stands for.
Api entry_api()
{
  return Api{kt_api_WSASocketW,     kt_api_close_socket,   kt_api_bind,
             kt_api_listen,         kt_api_getsockname,    kt_api_getpeername,
             kt_api_getsockopt,     kt_api_setsockopt,     kt_api_connect,
             kt_api_WSAConnect,     kt_api_ConnectEx,      kt_api_WSAAccept,
             kt_api_AcceptEx,       kt_api_GetAcceptExSockaddrs, kt_api_send,
             kt_api_recv,           kt_api_sendto,         kt_api_recvfrom,
             kt_api_WSARecv,        kt_api_WSASend,        kt_api_WSARecvFrom,
             kt_api_WSASendTo,      kt_api_CreateIoCompletionPort,
             kt_api_GetQueuedCompletionStatus, kt_api_WSAGetOverlappedResult,
             kt_api_WSAIoctl,       kt_api_ioctlsocket,    kt_api_WSAAsyncSelect,
             kt_api_WSAEventSelect, kt_api_GetAddrInfoA,   kt_api_GetAddrInfoW,
             kt_api_FreeAddrInfoA,  kt_api_FreeAddrInfoW,  kt_api_gethostbyname};
}

/* The platform's own functions; ConnectEx as the system hands it out. */
Api platform_api(LPFN_CONNECTEX connect_ex)
{
  // The platform functions in the same order; getaddrinfo and freeaddrinfo fill the ANSI resolver
  // fields.
  return Api{WSASocketW,    closesocket,   bind,          listen,       getsockname,
             getpeername,   getsockopt,    setsockopt,    connect,      WSAConnect,
             connect_ex,    WSAAccept,     AcceptEx,      GetAcceptExSockaddrs,
             send,          recv,          sendto,        recvfrom,     WSARecv,
             WSASend,       WSARecvFrom,   WSASendTo,     CreateIoCompletionPort,
             GetQueuedCompletionStatus, WSAGetOverlappedResult, WSAIoctl, ioctlsocket,
             WSAAsyncSelect, WSAEventSelect, getaddrinfo, GetAddrInfoW, freeaddrinfo,
             FreeAddrInfoW, gethostbyname};
}

/* ---- Observing one call ---------------------------------------------------- */

constexpr int kSeed = static_cast<int>(0xdeadbeef);
// Calls on this value reach no open descriptor, which gives the not-a-socket cases.
constexpr SOCKET kNotASocket = 0x7ff0; /* far above any descriptor the test opens */

/* What a call showed: its result, the last error it left, and any outputs. */
struct Obs {
  // result is the return value, or 1/0 for a non-null/null pointer; out holds whatever text a row
  // builds from the call's outputs.
  long long result = 0;
  int error = 0;
  std::string out;
};

// Seeds the last error first, so a call that leaves the error alone reads back as kSeed; a call
// returning void leaves result at 0.
template <typename Call> Obs observe(Call &&call)
{
  Obs obs;
  WSASetLastError(kSeed);
  if constexpr (std::is_void_v<decltype(call())>) {
    call();
  } else {
    auto r = call();
    if constexpr (std::is_pointer_v<decltype(r)>)
      obs.result = r != nullptr;
    else
      obs.result = static_cast<long long>(r);
  }
  obs.error = WSAGetLastError();
  return obs;
}

/* A socket result differs between two runs: keep only valid or not. */
template <typename Call> Obs observe_socket(Call &&call, SOCKET *out)
{
  Obs obs;
  WSASetLastError(kSeed);
  SOCKET s = call();
  obs.error = WSAGetLastError();
  obs.result = s != INVALID_SOCKET;
  *out = s;
  return obs;
}

// Zeroed first so the padding bytes agree between the two runs.
sockaddr_in inet4(const char *addr, u_short port)
{
  sockaddr_in sin;
  std::memset(&sin, 0, sizeof sin);
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = inet_addr(addr);
  return sin;
}

const sockaddr *sa(const sockaddr_in &sin)
{
  return reinterpret_cast<const sockaddr *>(&sin);
}

/* Setup goes to the platform directly, so only the call under test differs. */
SOCKET tcp()
{
#ifdef _WIN32
  /* As socket() makes them, so that AcceptEx can stay pending. */
  return WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
#else
  // Without overlapped flags on other platforms; the _WIN32 branch above needs them for a pending
  // AcceptEx.
  return WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0);
#endif
}

// Port 0 lets the system choose; getsockname reads the chosen port back into *where so the socket
// can send to itself.
SOCKET udp_bound(sockaddr_in *where)
{
  SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, 0);
  sockaddr_in any = inet4("127.0.0.1", 0);
  bind(s, sa(any), sizeof any);
  int len = sizeof *where;
  getsockname(s, reinterpret_cast<sockaddr *>(where), &len);
  return s;
}

// Same as udp_bound for a stream socket, with a backlog of 4 for the connects the rows make.
SOCKET listener(sockaddr_in *where)
{
  SOCKET s = tcp();
  sockaddr_in any = inet4("127.0.0.1", 0);
  bind(s, sa(any), sizeof any);
  listen(s, 4);
  int len = sizeof *where;
  getsockname(s, reinterpret_cast<sockaddr *>(where), &len);
  return s;
}

/* A connected pair on loopback; the listener is closed again. */
struct Pair {
  SOCKET client = INVALID_SOCKET;
  SOCKET server = INVALID_SOCKET;
  Pair()
  {
    sockaddr_in where;
    SOCKET l = listener(&where);
    client = tcp();
    connect(client, sa(where), sizeof where);
    server = accept(l, nullptr, nullptr);
    closesocket(l);
  }
  ~Pair()
  {
    closesocket(client);
    closesocket(server);
  }
};

// Family, dotted address and port as text, so two addresses are compared by value and not by their
// bytes.
std::string addr_text(const sockaddr_in &sin)
{
  std::ostringstream os;
  os << sin.sin_family << ":" << inet_ntoa(sin.sin_addr) << ":" << ntohs(sin.sin_port);
  return os.str();
}

/* ---- The table ---------------------------------------------------------------- */

struct Row {
  // name becomes part of the test name; run performs the call through the given table and returns
  // what it saw.
  const char *name;
  Obs (*run)(const Api &);
  long long result; /* what Windows documents; checked on both runs */
  int error;        /* kSeed: the call must leave the last error alone */
};

// LLONG_MIN is used only as a marker, a value no row expects as a real result; kAnyError plays the
// same part for the error.
constexpr long long kAny = LLONG_MIN; /* result not pinned (sizes, counts) */
constexpr int kAnyError = -1;

// Each row runs once through the entry points and once through the platform; the two Obs must
// match. Setup calls the platform directly, so only the call under test differs.
const Row kRows[] = {
    {"WSASocketW_ok",
     [](const Api &api) {
       SOCKET s;
       // Socket values differ between the two runs, so only validity is compared, and the socket
       // is closed right away.
       Obs o = observe_socket([&] { return api.WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP,
                                                         nullptr, 0, 0); }, &s);
       closesocket(s);
       return o;
     },
     1, kAnyError},
    {"WSASocketW_bad_family",
     [](const Api &api) {
       SOCKET s;
       // 12345 is not an address family the platform supports, so the call must fail with
       // WSAEAFNOSUPPORT and no socket.
       return observe_socket([&] { return api.WSASocketW(12345, SOCK_STREAM, 0, nullptr, 0, 0); },
                             &s);
     },
     0, WSAEAFNOSUPPORT},
    {"closesocket_ok",
     [](const Api &api) {
       SOCKET s = tcp();
       return observe([&] { return api.closesocket(s); });
     },
     0, kAnyError},
    {"closesocket_not_a_socket",
     [](const Api &api) { return observe([&] { return api.closesocket(kNotASocket); }); },
     SOCKET_ERROR, WSAENOTSOCK},
    {"bind_ok",
     [](const Api &api) {
       SOCKET s = tcp();
       sockaddr_in a = inet4("127.0.0.1", 0);
       Obs o = observe([&] { return api.bind(s, sa(a), sizeof a); });
       closesocket(s);
       return o;
     },
     0, kAnyError},
    {"bind_null_name",
     [](const Api &api) {
       SOCKET s = tcp();
       // A null name with a nonzero length must fail with WSAEFAULT on both paths rather than end
       // the process.
       Obs o = observe([&] { return api.bind(s, nullptr, sizeof(sockaddr_in)); });
       closesocket(s);
       return o;
     },
     SOCKET_ERROR, WSAEFAULT},
    {"bind_not_a_socket",
     [](const Api &api) {
       sockaddr_in a = inet4("127.0.0.1", 0);
       return observe([&] { return api.bind(kNotASocket, sa(a), sizeof a); });
     },
     SOCKET_ERROR, WSAENOTSOCK},
    {"listen_ok",
     [](const Api &api) {
       SOCKET s = tcp();
       sockaddr_in a = inet4("127.0.0.1", 0);
       // listen needs a bound socket; the unbound row below expects WSAEINVAL instead.
       bind(s, sa(a), sizeof a);
       Obs o = observe([&] { return api.listen(s, 5); });
       closesocket(s);
       return o;
     },
     0, kAnyError},
    {"listen_unbound",
     [](const Api &api) {
       SOCKET s = tcp();
       Obs o = observe([&] { return api.listen(s, 5); });
       closesocket(s);
       return o;
     },
     SOCKET_ERROR, WSAEINVAL},
    {"getsockname_ok",
     [](const Api &api) {
       sockaddr_in where;
       SOCKET s = udp_bound(&where);
       sockaddr_in got;
       int len = sizeof got;
       Obs o = observe([&] { return api.getsockname(s, reinterpret_cast<sockaddr *>(&got), &len); });
       // Both the address match and the returned length go into out, so the two runs must agree on
       // both.
       o.out = addr_text(got) == addr_text(where) ? "same" : "differs";
       o.out += " len " + std::to_string(len);
       closesocket(s);
       return o;
     },
     0, kAnyError},
    {"getsockname_null_length",
     [](const Api &api) {
       sockaddr_in where;
       SOCKET s = udp_bound(&where);
       sockaddr_in got;
       Obs o = observe([&] { return api.getsockname(s, reinterpret_cast<sockaddr *>(&got), nullptr); });
       closesocket(s);
       return o;
     },
     SOCKET_ERROR, WSAEFAULT},
    {"getpeername_not_connected",
     [](const Api &api) {
       SOCKET s = tcp();
       sockaddr_in got;
       int len = sizeof got;
       Obs o = observe([&] { return api.getpeername(s, reinterpret_cast<sockaddr *>(&got), &len); });
       closesocket(s);
       return o;
     },
     SOCKET_ERROR, WSAENOTCONN},
    {"getpeername_ok",
     [](const Api &api) {
       Pair p;
       sockaddr_in got;
       int len = sizeof got;
       Obs o = observe([&] {
         return api.getpeername(p.client, reinterpret_cast<sockaddr *>(&got), &len);
       });
       // Family and address only: the client's port differs between the two Pairs.
       o.out = std::to_string(got.sin_family) + " " + inet_ntoa(got.sin_addr);
       return o;
     },
     0, kAnyError},
    {"getsockopt_type",
     [](const Api &api) {
       SOCKET s = tcp();
       int type = -1;
       int len = sizeof type;
       Obs o = observe([&] {
         return api.getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char *>(&type), &len);
       });
       // The returned type and the written length are both compared.
       o.out = std::to_string(type) + "/" + std::to_string(len);
       closesocket(s);
       return o;
     },
     0, kAnyError},
    {"getsockopt_short_length",
     [](const Api &api) {
       SOCKET s = tcp();
       char small = 0;
       // A length of 1, shorter than the int the option needs, must fail with WSAEFAULT.
       int len = 1;
       Obs o = observe([&] { return api.getsockopt(s, SOL_SOCKET, SO_TYPE, &small, &len); });
       closesocket(s);
       return o;
     },
     SOCKET_ERROR, WSAEFAULT},
    {"setsockopt_ok",
     [](const Api &api) {
       SOCKET s = tcp();
       BOOL on = TRUE;
       Obs o = observe([&] {
         return api.setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char *>(&on),
                               sizeof on);
       });
       closesocket(s);
       return o;
     },
     0, kAnyError},
    {"setsockopt_not_a_socket",
     [](const Api &api) {
       BOOL on = TRUE;
       return observe([&] {
         return api.setsockopt(kNotASocket, SOL_SOCKET, SO_REUSEADDR,
                               reinterpret_cast<const char *>(&on), sizeof on);
       });
     },
     SOCKET_ERROR, WSAENOTSOCK},
    {"connect_ok",
     [](const Api &api) {
       sockaddr_in where;
       SOCKET l = listener(&where);
       SOCKET s = tcp();
       Obs o = observe([&] { return api.connect(s, sa(where), sizeof where); });
       closesocket(s);
       closesocket(l);
       return o;
     },
     0, kAnyError},
    {"connect_refused",
     [](const Api &api) {
       SOCKET s = tcp();
       // Port 1 on loopback with nothing listening; the row expects the connection to be refused.
       sockaddr_in nobody = inet4("127.0.0.1", 1);
       Obs o = observe([&] { return api.connect(s, sa(nobody), sizeof nobody); });
       closesocket(s);
       return o;
     },
     SOCKET_ERROR, WSAECONNREFUSED},
    {"connect_null_name",
     [](const Api &api) {
       SOCKET s = tcp();
       Obs o = observe([&] { return api.connect(s, nullptr, sizeof(sockaddr_in)); });
       closesocket(s);
       return o;
     },
     SOCKET_ERROR, WSAEFAULT},
    {"WSAConnect_refused",
     [](const Api &api) {
       SOCKET s = tcp();
       sockaddr_in nobody = inet4("127.0.0.1", 1);
       Obs o = observe([&] {
         return api.WSAConnect(s, sa(nobody), sizeof nobody, nullptr, nullptr, nullptr, nullptr);
       });
       closesocket(s);
       return o;
     },
     SOCKET_ERROR, WSAECONNREFUSED},
    {"ConnectEx",
     [](const Api &api) {
       SOCKET s = tcp();
       // ConnectEx needs a bound socket; whether it completes at once or is pending is left open,
       // so neither result nor error is pinned.
       sockaddr_in any = inet4("127.0.0.1", 0);
       bind(s, sa(any), sizeof any);
       sockaddr_in nobody = inet4("127.0.0.1", 1);
       OVERLAPPED ov;
       std::memset(&ov, 0, sizeof ov);
       DWORD sent = 0;
       Obs o = observe([&] {
         return api.ConnectEx(s, sa(nobody), sizeof nobody, nullptr, 0, &sent, &ov);
       });
       closesocket(s);
       return o;
     },
     kAny, kAnyError},
    {"WSAAccept_not_listening",
     [](const Api &api) {
       SOCKET s = tcp();
       SOCKET got;
       // 0 is the observe_socket encoding of INVALID_SOCKET for accepting on a socket that is not
       // listening.
       Obs o = observe_socket([&] { return api.WSAAccept(s, nullptr, nullptr, nullptr, 0); }, &got);
       closesocket(s);
       return o;
     },
     0, WSAEINVAL},
    {"WSAAccept_ok",
     [](const Api &api) {
       sockaddr_in where;
       SOCKET l = listener(&where);
       SOCKET c = tcp();
       connect(c, sa(where), sizeof where);
       SOCKET got;
       sockaddr_in peer;
       int len = sizeof peer;
       Obs o = observe_socket([&] {
         return api.WSAAccept(l, reinterpret_cast<sockaddr *>(&peer), &len, nullptr, 0);
       }, &got);
       // The length and address of the peer are compared; its port differs between runs.
       o.out = std::to_string(len) + " " + inet_ntoa(peer.sin_addr);
       closesocket(got);
       closesocket(c);
       closesocket(l);
       return o;
     },
     1, kAnyError},
    {"AcceptEx",
     [](const Api &api) {
       sockaddr_in where;
       SOCKET l = listener(&where);
       SOCKET a = tcp();
       // Room for the local and the remote address, each sizeof(sockaddr_in) + 16 bytes; with a
       // receive length of 0 no data is read.
       char buf[2 * (sizeof(sockaddr_in) + 16)];
       DWORD got = 0;
       OVERLAPPED ov;
       std::memset(&ov, 0, sizeof ov);
#ifdef _WIN32
       // A manual-reset event, so the pending accept's end can be waited for after the close
       // below.
       ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
#endif
       Obs o = observe([&] {
         return api.AcceptEx(l, a, buf, 0, sizeof(sockaddr_in) + 16, sizeof(sockaddr_in) + 16,
                             &got, &ov);
       });
       closesocket(a);
       closesocket(l);
#ifdef _WIN32
       /* The pending accept ends with the close; ov and buf must outlive it. */
       if (o.error == ERROR_IO_PENDING)
         WaitForSingleObject(ov.hEvent, 5000);
       CloseHandle(ov.hEvent);
#endif
       return o;
     },
     kAny, kAnyError},
    {"GetAcceptExSockaddrs",
     [](const Api &api) {
       char buf[2 * (sizeof(sockaddr_in) + 16)] = {};
       // Both pointers start at 1 and both lengths at -7, so out shows whether the call replaced
       // them; "where" reports each result as an offset into buf, null, or elsewhere.
       sockaddr *local = reinterpret_cast<sockaddr *>(1);
       sockaddr *remote = reinterpret_cast<sockaddr *>(1);
       int local_len = -7, remote_len = -7;
       Obs o = observe([&] {
         api.GetAcceptExSockaddrs(buf, 0, sizeof(sockaddr_in) + 16, sizeof(sockaddr_in) + 16,
                                  &local, &local_len, &remote, &remote_len);
       });
       auto where = [&](sockaddr *p) {
         if (p == nullptr)
           return std::string("null");
         auto off = reinterpret_cast<char *>(p) - buf;
         return off >= 0 && off < long(sizeof buf) ? "buf+" + std::to_string(off)
                                                   : std::string("elsewhere");
       };
       o.out = where(local) + "/" + std::to_string(local_len) + " " + where(remote) + "/" +
               std::to_string(remote_len);
       return o;
     },
     0, kAnyError},
    {"send_ok",
     [](const Api &api) {
       Pair p;
       // A connected Pair takes all 5 bytes at once.
       return observe([&] { return api.send(p.client, "hello", 5, 0); });
     },
     5, kAnyError},
    {"send_not_connected",
     [](const Api &api) {
       SOCKET s = tcp();
       Obs o = observe([&] { return api.send(s, "hello", 5, 0); });
       closesocket(s);
       return o;
     },
     SOCKET_ERROR, WSAENOTCONN},
    {"recv_ok",
     [](const Api &api) {
       Pair p;
       // Sent through the platform, so only the receive goes through the table under test.
       send(p.client, "hello", 5, 0);
       char buf[16] = {};
       Obs o = observe([&] { return api.recv(p.server, buf, sizeof buf, 0); });
       o.out = buf;
       return o;
     },
     5, kAnyError},
    {"recv_would_block",
     [](const Api &api) {
       Pair p;
       u_long on = 1;
       // Non-blocking with nothing sent, so recv must fail with WSAEWOULDBLOCK.
       ioctlsocket(p.server, FIONBIO, &on);
       char buf[16];
       return observe([&] { return api.recv(p.server, buf, sizeof buf, 0); });
     },
     SOCKET_ERROR, WSAEWOULDBLOCK},
    {"recv_not_a_socket",
     [](const Api &api) {
       char buf[16];
       return observe([&] { return api.recv(kNotASocket, buf, sizeof buf, 0); });
     },
     SOCKET_ERROR, WSAENOTSOCK},
    {"sendto_recvfrom_ok",
     [](const Api &api) {
       sockaddr_in where;
       SOCKET s = udp_bound(&where);
       // Sends to its own address; the recvfrom result, the text received and the sender are
       // folded into out, so both calls are compared.
       Obs o = observe([&] { return api.sendto(s, "ping", 4, 0, sa(where), sizeof where); });
       char buf[16] = {};
       sockaddr_in from;
       int len = sizeof from;
       Obs r = observe([&] {
         return api.recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
       });
       o.out = std::to_string(r.result) + "/" + std::to_string(r.error) + " " + buf + " " +
               (addr_text(from) == addr_text(where) ? "from self" : "from elsewhere");
       closesocket(s);
       return o;
     },
     4, kAnyError},
    {"sendto_not_a_socket",
     [](const Api &api) {
       sockaddr_in to = inet4("127.0.0.1", 9);
       return observe([&] { return api.sendto(kNotASocket, "x", 1, 0, sa(to), sizeof to); });
     },
     SOCKET_ERROR, WSAENOTSOCK},
    {"recvfrom_unbound",
     [](const Api &api) {
       // Never bound, so recvfrom must fail with WSAEINVAL.
       SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, 0);
       char buf[16];
       Obs o = observe([&] { return api.recvfrom(s, buf, sizeof buf, 0, nullptr, nullptr); });
       closesocket(s);
       return o;
     },
     SOCKET_ERROR, WSAEINVAL},
    {"recvfrom_truncated",
     [](const Api &api) {
       sockaddr_in where;
       SOCKET s = udp_bound(&where);
       // A 6-byte datagram into a 3-byte buffer: the call reports WSAEMSGSIZE, and out keeps the 3
       // bytes that fit.
       sendto(s, "longer", 6, 0, sa(where), sizeof where);
       char buf[3] = {};
       Obs o = observe([&] { return api.recvfrom(s, buf, sizeof buf, 0, nullptr, nullptr); });
       o.out.assign(buf, sizeof buf);
       closesocket(s);
       return o;
     },
     SOCKET_ERROR, WSAEMSGSIZE},
    {"WSASend_WSARecv_ok",
     [](const Api &api) {
       Pair p;
       char out[] = "abc";
       WSABUF wout = {3, out};
       DWORD sent = 0;
       // Returns 0 on immediate completion with the count in sent; the receive's result, error,
       // count and text go into out.
       Obs o = observe([&] { return api.WSASend(p.client, &wout, 1, &sent, 0, nullptr, nullptr); });
       char in[8] = {};
       WSABUF win = {sizeof in, in};
       DWORD got = 0, flags = 0;
       Obs r = observe([&] {
         return api.WSARecv(p.server, &win, 1, &got, &flags, nullptr, nullptr);
       });
       o.out = std::to_string(sent) + " " + std::to_string(r.result) + "/" +
               std::to_string(r.error) + " " + std::to_string(got) + " " + in;
       return o;
     },
     0, kAnyError},
    {"WSARecv_not_a_socket",
     [](const Api &api) {
       char in[8];
       WSABUF win = {sizeof in, in};
       DWORD got = 0, flags = 0;
       return observe([&] { return api.WSARecv(kNotASocket, &win, 1, &got, &flags, nullptr, nullptr); });
     },
     SOCKET_ERROR, WSAENOTSOCK},
    {"WSASend_overlapped",
     [](const Api &api) {
       Pair p;
       char out[] = "abc";
       WSABUF wout = {3, out};
       DWORD sent = 0;
       WSAOVERLAPPED ov;
       std::memset(&ov, 0, sizeof ov);
       // Overlapped with no event or routine; it may complete at once or pend, so nothing is
       // pinned.
       return observe([&] { return api.WSASend(p.client, &wout, 1, &sent, 0, &ov, nullptr); });
     },
     kAny, kAnyError},
    {"WSASendTo_WSARecvFrom_ok",
     [](const Api &api) {
       sockaddr_in where;
       SOCKET s = udp_bound(&where);
       char out[] = "dgram";
       WSABUF wout = {5, out};
       DWORD sent = 0;
       Obs o = observe([&] {
         return api.WSASendTo(s, &wout, 1, &sent, 0, sa(where), sizeof where, nullptr, nullptr);
       });
       char in[8] = {};
       WSABUF win = {sizeof in, in};
       DWORD got = 0, flags = 0;
       sockaddr_in from;
       int len = sizeof from;
       Obs r = observe([&] {
         return api.WSARecvFrom(s, &win, 1, &got, &flags, reinterpret_cast<sockaddr *>(&from),
                                &len, nullptr, nullptr);
       });
       o.out = std::to_string(sent) + " " + std::to_string(r.result) + "/" +
               std::to_string(r.error) + " " + std::to_string(got) + " " + in + " " +
               (addr_text(from) == addr_text(where) ? "from self" : "from elsewhere");
       closesocket(s);
       return o;
     },
     0, kAnyError},
    {"WSASendTo_not_a_socket",
     [](const Api &api) {
       char out[] = "x";
       WSABUF wout = {1, out};
       DWORD sent = 0;
       sockaddr_in to = inet4("127.0.0.1", 9);
       return observe([&] {
         return api.WSASendTo(kNotASocket, &wout, 1, &sent, 0, sa(to), sizeof to, nullptr, nullptr);
       });
     },
     SOCKET_ERROR, WSAENOTSOCK},
    {"WSARecvFrom_not_a_socket",
     [](const Api &api) {
       char in[8];
       WSABUF win = {sizeof in, in};
       DWORD got = 0, flags = 0;
       return observe([&] {
         return api.WSARecvFrom(kNotASocket, &win, 1, &got, &flags, nullptr, nullptr, nullptr,
                                nullptr);
       });
     },
     SOCKET_ERROR, WSAENOTSOCK},
    {"CreateIoCompletionPort",
     [](const Api &api) {
       // INVALID_HANDLE_VALUE with no existing port asks for a new port; the handle is reduced to
       // non-null or null.
       return observe([&] { return api.CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0); });
     },
     kAny, kAnyError},
    {"GetQueuedCompletionStatus",
     [](const Api &api) {
       DWORD bytes = 0;
       ULONG_PTR key = 0;
       LPOVERLAPPED ov = nullptr;
       // A null port with a zero timeout must return FALSE; the error it leaves is not pinned.
       return observe([&] { return api.GetQueuedCompletionStatus(nullptr, &bytes, &key, &ov, 0); });
     },
     FALSE, kAnyError},
    {"WSAGetOverlappedResult",
     [](const Api &api) {
       WSAOVERLAPPED ov;
       std::memset(&ov, 0, sizeof ov);
       DWORD bytes = 0, flags = 0;
       return observe([&] {
         // A non-socket with a zeroed overlapped must return FALSE.
         return api.WSAGetOverlappedResult(kNotASocket, &ov, &bytes, FALSE, &flags);
       });
     },
     FALSE, kAnyError},
    {"WSAIoctl_fionbio",
     [](const Api &api) {
       SOCKET s = tcp();
       u_long on = 1;
       DWORD bytes = 0;
       Obs o = observe([&] {
         return api.WSAIoctl(s, FIONBIO, &on, sizeof on, nullptr, 0, &bytes, nullptr, nullptr);
       });
       closesocket(s);
       return o;
     },
     0, kAnyError},
    {"WSAIoctl_not_a_socket",
     [](const Api &api) {
       u_long on = 1;
       DWORD bytes = 0;
       return observe([&] {
         return api.WSAIoctl(kNotASocket, FIONBIO, &on, sizeof on, nullptr, 0, &bytes, nullptr,
                             nullptr);
       });
     },
     SOCKET_ERROR, WSAENOTSOCK},
    {"ioctlsocket_fionread",
     [](const Api &api) {
       Pair p;
       send(p.client, "four", 4, 0);
       char peek[4];
       // MSG_PEEK waits for the bytes without taking them, so FIONREAD then sees all 4.
       recv(p.server, peek, sizeof peek, MSG_PEEK); /* the bytes have arrived */
       u_long count = 0;
       Obs o = observe([&] { return api.ioctlsocket(p.server, FIONREAD, &count); });
       o.out = std::to_string(count);
       return o;
     },
     0, kAnyError},
    {"ioctlsocket_not_a_socket",
     [](const Api &api) {
       u_long on = 1;
       return observe([&] { return api.ioctlsocket(kNotASocket, FIONBIO, &on); });
     },
     SOCKET_ERROR, WSAENOTSOCK},
    {"WSAAsyncSelect",
     [](const Api &api) {
       SOCKET s = tcp();
       // A null window handle; the row expects SOCKET_ERROR on documented Windows behaviour.
       Obs o = observe([&] { return api.WSAAsyncSelect(s, nullptr, 0x400, FD_READ); });
       closesocket(s);
       return o;
     },
     SOCKET_ERROR, kAnyError},
    {"WSAEventSelect",
     [](const Api &api) {
       SOCKET s = tcp();
       Obs o = observe([&] { return api.WSAEventSelect(s, nullptr, FD_READ); });
       closesocket(s);
       return o;
     },
     SOCKET_ERROR, kAnyError},
    /* The resolver entries answer from the library's resolver: tests/resolver. */
};

/* Rows where Wine departs from documented Windows behaviour (WSAEFAULT for
 * a bad pointer): the reason, or null. */
const char *wine_differs(const char *row)
{
#ifdef _WIN32
  // Rows that are skipped under Wine, each with the reason shown; a reason starting with "=" keeps
  // the row running and drops only the pinned checks.
  static const struct {
    const char *row, *why;
  } kRowsWineDiffers[] = {
      {"getsockname_null_length", "Wine: getsockname with a null length faults"},
      {"connect_null_name", "Wine: connect/WSAConnect with a null name faults"},
      {"send_not_connected", "Wine: send on an unconnected stream socket fails with WSAECONNRESET"},
      {"recvfrom_unbound", "Wine: recvfrom on an unbound datagram socket blocks"},
      /* Only the pinned result differs; entry and system still agree. */
      {"WSAAsyncSelect", "=Wine: WSAAsyncSelect accepts a null window and returns 0"},
  };
  // Wine is recognised by ntdll exporting wine_get_version; the lookup runs once.
  static const bool wine =
      GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
  for (const auto &d : kRowsWineDiffers)
    if (wine && std::strcmp(d.row, row) == 0)
      return d.why;
#else
  (void)row;
#endif
  // No known difference: the row runs with its pinned values.
  return nullptr;
}

// Parameter: the index into kRows and whether the stub is started first, so every row runs in both
// states.
class StubPassThrough : public ::testing::TestWithParam<std::tuple<size_t, bool>> {
protected:
  void SetUp() override
  {
    // Each test starts Winsock 2.2 itself and balances it with WSACleanup in TearDown.
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    injector_ = KtInjector::linked();
    std::string error;
    // The slots are filled before start, as the probe does; start runs only for the "_started"
    // half.
    ASSERT_TRUE(injector_->fill_slots(&error)) << error;
    if (std::get<1>(GetParam())) {
      ASSERT_TRUE(injector_->start());
      started_ = true;
    }
  }
  void TearDown() override
  {
    // stop is called only when start succeeded in SetUp.
    if (started_)
      injector_->stop();
    WSACleanup();
  }

  std::unique_ptr<KtInjector> injector_;
  bool started_ = false;
};

TEST_P(StubPassThrough, EntryBehavesAsPlatform)
{
  const Row &row = kRows[std::get<0>(GetParam())];
  const char *wine = wine_differs(row.name);
  // A reason without a leading "=" skips the row entirely.
  if (wine != nullptr && wine[0] != '=')
    GTEST_SKIP() << wine;
  const bool pinned = wine == nullptr; /* "=": compare entry and system only */
  Obs via_entry = row.run(entry_api());
  // The platform side takes ConnectEx from its slot as filled by fill_slots, since no platform
  // symbol is linked for it.
  Obs via_platform = row.run(platform_api(kt_rapi_ConnectEx));

  // Result, last error and outputs must agree between the two runs; the pinned values are checked
  // afterwards on the entry run.
  EXPECT_EQ(via_entry.result, via_platform.result) << row.name;
  EXPECT_EQ(via_entry.error, via_platform.error) << row.name;
  EXPECT_EQ(via_entry.out, via_platform.out) << row.name;
  if (row.result != kAny && pinned) {
    EXPECT_EQ(via_entry.result, row.result) << row.name;
  }
  if (row.error != kAnyError && pinned) {
    EXPECT_EQ(via_entry.error, row.error) << row.name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    StubEntries, StubPassThrough,
    ::testing::Combine(::testing::Range<size_t>(0, std::size(kRows)), ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<size_t, bool>> &p) {
      // Names read like "send_ok_started" and "send_ok_not_started".
      return std::string(kRows[std::get<0>(p.param)].name) +
             (std::get<1>(p.param) ? "_started" : "_not_started");
    });

/* ---- Every entry reaches its own slot with its arguments unchanged ------- */

template <typename T> T arg_value(int i)
{
  // A distinct value for each parameter position: pointers 0x10000 + 0x100 * i, others 100 + i.
  // Position 2 of an int gives 102; the return value uses i = 99, giving 199 or the pointer
  // 0x16300.
  if constexpr (std::is_pointer_v<T>)
    return reinterpret_cast<T>(static_cast<uintptr_t>(0x10000 + 0x100 * i));
  else
    return static_cast<T>(100 + i);
}

template <typename Fn> struct Recorder;
// One recorder per slot type: it counts calls, keeps the last arguments, sets the last error to
// 4242 and returns the value for position 99, so the test can tell which of these reached the
// caller.
template <typename R, typename... A> struct Recorder<R(WSAAPI *)(A...)> {
  static inline int calls = 0;
  static inline std::tuple<A...> args;
  /* The slots' calling convention (stdcall on Windows). */
  static R WSAAPI fn(A... a)
  {
    ++calls;
    args = std::tuple<A...>(a...);
    WSASetLastError(4242);
    if constexpr (!std::is_void_v<R>)
      return arg_value<R>(99);
  }
};

template <typename Slot, typename Entry, size_t... I>
void expect_routed_impl(const char *name, Slot &slot, Entry entry, std::index_sequence<I...>)
{
  using Rec = Recorder<Slot>;
  // The slot is swapped for the recorder and restored before the checks on what was recorded.
  Slot saved = slot;
  slot = Rec::fn;
  Rec::calls = 0;
  WSASetLastError(kSeed);
  using R = decltype(entry(arg_value<std::tuple_element_t<I, decltype(Rec::args)>>(int(I))...));
  if constexpr (std::is_void_v<R>) {
    entry(arg_value<std::tuple_element_t<I, decltype(Rec::args)>>(int(I))...);
  } else {
    R r = entry(arg_value<std::tuple_element_t<I, decltype(Rec::args)>>(int(I))...);
    EXPECT_EQ(r, arg_value<R>(99)) << name;
  }
  // The entry must leave the slot's error in place, not restore kSeed or set its own.
  EXPECT_EQ(WSAGetLastError(), 4242) << name;
  slot = saved;
  EXPECT_EQ(Rec::calls, 1) << name;
  // Each argument must arrive with the value it was passed at its position.
  EXPECT_TRUE(Rec::args == std::make_tuple(
                               arg_value<std::tuple_element_t<I, decltype(Rec::args)>>(int(I))...))
      << name << ": arguments changed on the way";
}

template <typename Slot, typename Entry> void expect_routed(const char *name, Slot &slot, Entry entry)
{
  using Args = decltype(Recorder<Slot>::args);
  // One index per slot parameter, so each parameter gets its own arg_value.
  expect_routed_impl(name, slot, entry, std::make_index_sequence<std::tuple_size_v<Args>>{});
}

/* The network-view entries (GetAdaptersInfo, GetIpForwardTable,
 * GetBestRoute) answer with the library's own view and have their own tests;
 * every other entry passes an unmanaged call straight to its slot. */
TEST(StubRouting, EveryEntryCallsItsSlot)
{
// Stringizes the entry name for the failure messages.
#define KT_ROUTE(entry, slot) expect_routed(#entry, slot, entry)
  KT_ROUTE(kt_api_WSASocketW, kt_rapi_WSASocketW);
  KT_ROUTE(kt_api_close_socket, kt_rapi_close_socket);
  KT_ROUTE(kt_api_bind, kt_rapi_bind);
  KT_ROUTE(kt_api_listen, kt_rapi_listen);
  KT_ROUTE(kt_api_getsockname, kt_rapi_getsockname);
  KT_ROUTE(kt_api_getpeername, kt_rapi_getpeername);
  KT_ROUTE(kt_api_getsockopt, kt_rapi_getsockopt);
  KT_ROUTE(kt_api_setsockopt, kt_rapi_setsockopt);
  // connect is not listed here: it arrives at WSAConnect's slot, checked in the next test.
  KT_ROUTE(kt_api_WSAConnect, kt_rapi_WSAConnect);
  KT_ROUTE(kt_api_ConnectEx, kt_rapi_ConnectEx);
  KT_ROUTE(kt_api_WSAAccept, kt_rapi_WSAAccept);
  KT_ROUTE(kt_api_AcceptEx, kt_rapi_AcceptEx);
  KT_ROUTE(kt_api_GetAcceptExSockaddrs, kt_rapi_GetAcceptExSockaddrs);
  KT_ROUTE(kt_api_send, kt_rapi_send);
  KT_ROUTE(kt_api_recv, kt_rapi_recv);
  KT_ROUTE(kt_api_sendto, kt_rapi_sendto);
  KT_ROUTE(kt_api_recvfrom, kt_rapi_recvfrom);
  KT_ROUTE(kt_api_WSARecv, kt_rapi_WSARecv);
  KT_ROUTE(kt_api_WSASend, kt_rapi_WSASend);
  KT_ROUTE(kt_api_WSARecvFrom, kt_rapi_WSARecvFrom);
  KT_ROUTE(kt_api_WSASendTo, kt_rapi_WSASendTo);
  KT_ROUTE(kt_api_CreateIoCompletionPort, kt_rapi_CreateIoCompletionPort);
  KT_ROUTE(kt_api_GetQueuedCompletionStatus, kt_rapi_GetQueuedCompletionStatus);
  KT_ROUTE(kt_api_WSAGetOverlappedResult, kt_rapi_WSAGetOverlappedResult);
  KT_ROUTE(kt_api_WSAIoctl, kt_rapi_WSAIoctl);
  KT_ROUTE(kt_api_ioctlsocket, kt_rapi_ioctlsocket);
  KT_ROUTE(kt_api_WSAAsyncSelect, kt_rapi_WSAAsyncSelect);
  KT_ROUTE(kt_api_WSAEventSelect, kt_rapi_WSAEventSelect);
  /* The resolver entries choose between the library and the system: tests/resolver. */
#undef KT_ROUTE
}

/* connect takes WSAConnect's path: the connect slot is never used, and the
 * four further WSAConnect arguments arrive null. */
TEST(StubRouting, ConnectArrivesAtWSAConnectWithNullExtras)
{
  using Rec = Recorder<KtRapiWSAConnectFn>;
  using Unused = Recorder<KtRapiConnectFn>;
  KtRapiWSAConnectFn saved = kt_rapi_WSAConnect;
  KtRapiConnectFn saved_connect = kt_rapi_connect;
  kt_rapi_WSAConnect = Rec::fn;
  kt_rapi_connect = Unused::fn;
  // Reset, since earlier tests in the same process leave counts in these statics.
  Rec::calls = 0; /* the recorders are shared with other tests in this process */
  Unused::calls = 0;

  sockaddr_in to = inet4("127.0.0.1", 5556);
  WSASetLastError(kSeed);
  // 77 stands as the socket; the recorder's 4242 and its position-99 return must come back through
  // connect.
  int rc = kt_api_connect(77, sa(to), sizeof to);
  int err = WSAGetLastError();
  kt_rapi_WSAConnect = saved;
  kt_rapi_connect = saved_connect;

  EXPECT_EQ(rc, arg_value<int>(99));
  EXPECT_EQ(err, 4242);
  EXPECT_EQ(Rec::calls, 1);
  EXPECT_EQ(Unused::calls, 0);
  // SOCKET is unsigned, hence 77u.
  EXPECT_EQ(std::get<0>(Rec::args), 77u);
  EXPECT_EQ(std::get<1>(Rec::args), sa(to));
  EXPECT_EQ(std::get<2>(Rec::args), int(sizeof to));
  EXPECT_EQ(std::get<3>(Rec::args), nullptr);
  EXPECT_EQ(std::get<4>(Rec::args), nullptr);
  EXPECT_EQ(std::get<5>(Rec::args), nullptr);
  EXPECT_EQ(std::get<6>(Rec::args), nullptr);
}

/* ---- The default table ------------------------------------------------------ */

TEST(StubSlots, DefaultsAreThePlatformsFunctions)
{
  EXPECT_EQ(kt_rapi_WSASocketW, &WSASocketW);
  // The ANSI socket slot holds a converter of the library's own, not the platform function.
  EXPECT_NE(kt_rapi_WSASocketA, nullptr); /* the library's converter */
  EXPECT_NE(kt_rapi_WSASocketA, &WSASocketA);
  EXPECT_EQ(kt_rapi_bind, &bind);
  EXPECT_EQ(kt_rapi_connect, &connect);
  EXPECT_EQ(kt_rapi_close_socket, &closesocket);
  EXPECT_EQ(kt_rapi_WSAConnect, &WSAConnect);
  EXPECT_EQ(kt_rapi_ioctlsocket, &ioctlsocket);
  EXPECT_EQ(kt_rapi_gethostbyname, &gethostbyname);
#ifdef _WIN32
  /* mswsock.h and iphlpapi.h name their functions without dllimport: this
   * program's &AcceptEx is its own thunk, so ask the module. */
  EXPECT_EQ(reinterpret_cast<void *>(kt_rapi_AcceptEx),
            reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA("mswsock.dll"), "AcceptEx")));
  EXPECT_EQ(reinterpret_cast<void *>(kt_rapi_GetBestRoute),
            reinterpret_cast<void *>(
                GetProcAddress(GetModuleHandleA("iphlpapi.dll"), "GetBestRoute")));
#else
  EXPECT_EQ(kt_rapi_AcceptEx, &AcceptEx);
  EXPECT_EQ(kt_rapi_GetBestRoute, &GetBestRoute);
#endif
  EXPECT_EQ(kt_rapi_CreateIoCompletionPort, &CreateIoCompletionPort);
  // These slots start null; the resolver slots are not set by default.
  EXPECT_EQ(kt_rapi_ConnectEx, nullptr);
  EXPECT_EQ(kt_rapi_GetAddrInfoA, nullptr);
  EXPECT_EQ(kt_rapi_GetAddrInfoW, nullptr);
  EXPECT_EQ(kt_rapi_FreeAddrInfoA, nullptr);
  EXPECT_EQ(kt_rapi_FreeAddrInfoW, nullptr);
}

/* ---- The resolver exports fail honestly until the resolver exists --------- */

TEST(StubResolverExports, FailWithOperationNotSupported)
{
  // Both resolver exports return 0.
  EXPECT_EQ(kt_dns_query_conf_load(), 0);
  EXPECT_EQ(kt_dns_query_has_server(), 0);

  /* The resolver's lookups are tested in tests/resolver. */
}

/* A list the library did not make came from the system: it goes to the slot. */
TEST(StubResolverExports, ForeignListsGoToTheSlots)
{
  using RecA = Recorder<KtRapiFreeAddrInfoAFn>;
  using RecW = Recorder<KtRapiFreeAddrInfoWFn>;
  // The slots are set back to null below, their default value as DefaultsAreThePlatformsFunctions
  // checks, not restored from saved copies.
  kt_rapi_FreeAddrInfoA = RecA::fn;
  kt_rapi_FreeAddrInfoW = RecW::fn;
  RecA::calls = 0; /* the recorders are shared with other tests in this process */
  RecW::calls = 0;
  /* Lists the library did not build: it tells them by their layout. */
  ADDRINFOA system_a;
  ADDRINFOW system_w;
  std::memset(&system_a, 0, sizeof system_a);
  std::memset(&system_w, 0, sizeof system_w);
  auto *a = &system_a;
  auto *w = &system_w;
  // A zeroed record does not have the layout of a library-built list, so each free call must pass
  // it once, unchanged, to its slot.
  kt_freeaddrinfo_ipv6(a);
  kt_FreeAddrInfoW_ipv6(w);
  kt_rapi_FreeAddrInfoA = nullptr;
  kt_rapi_FreeAddrInfoW = nullptr;
  EXPECT_EQ(RecA::calls, 1);
  EXPECT_EQ(std::get<0>(RecA::args), a);
  EXPECT_EQ(RecW::calls, 1);
  EXPECT_EQ(std::get<0>(RecW::args), w);
}

/* ---- The dynamic symbol table ------------------------------------------------ */

/* Windows: the DLL's export table is checked with objdump (tests/windows). */
#ifndef _WIN32

TEST(StubExports, ExactlyTheLibrarysNames)
{
  std::set<std::string> expected;
// The three macro lists give every name the library must export; each name is added to the set.
#define KT_NAME(n) expected.insert(#n);
  KT_RAPI_SLOTS(KT_NAME)
  KT_API_ENTRIES(KT_NAME)
  KT_OTHER_EXPORTS(KT_NAME)
#undef KT_NAME
  ASSERT_EQ(expected.size(), 38u + 37u + 11u);

  // posix format gives "name type value size" per line, so the first two words are the symbol name
  // and its type letter.
  std::string cmd = std::string(KT_NM) + " -D --defined-only --format=posix '" + KT_LIB + "'";
  FILE *pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> found;
  std::set<std::string> data;
  char line[1024];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::istringstream is(line);
    std::string name, type;
    is >> name >> type;
    found.insert(name);
    // D and B are initialised and zero-initialised data, the sections a writable slot can sit in.
    if (type == "D" || type == "B")
      data.insert(name);
  }
  // A nonzero status means the tool failed, and the sets above would be incomplete.
  ASSERT_EQ(pclose(pipe), 0) << cmd;

  /* Only the linker's own markers may come with our names. */
  const std::set<std::string> linker = {"_init", "_fini", "_edata", "_end", "__bss_start"};
  // Every exported name must be one of the library's or a linker marker; the loop after it checks
  // the converse.
  for (const std::string &name : found)
    EXPECT_TRUE(expected.count(name) || linker.count(name)) << "unexpected export " << name;
  for (const std::string &name : expected)
    EXPECT_TRUE(found.count(name)) << "missing export " << name;

  /* The slots are writable data. */
#define KT_SLOT_IS_DATA(n) EXPECT_TRUE(data.count(#n)) << #n " is not writable data";
  // Each slot must be a data symbol, so an injector can overwrite it with its own function.
  KT_RAPI_SLOTS(KT_SLOT_IS_DATA)
#undef KT_SLOT_IS_DATA
}

#endif /* _WIN32 */

} // namespace
