/* kt-getaddrinfo: getaddrinfo, GetAddrInfoW and gethostbyname answered by
 * the library's own resolver.
 *
 * Not supported yet: the lookups fail with WSAEOPNOTSUPP (result and last
 * error) and hand back no list.  The frees accept null; as this module never
 * made a list, any list they are given came from the system and goes to the
 * matching real-API slot when the injector has filled it.  The first call
 * logs one warning. */
#include <glib.h>

#include <mutex>

#include "didodozovi/didodozovi.h"

namespace {

std::once_flag kt_getaddrinfo_warned;

void kt_getaddrinfo_warn_unsupported()
{
  std::call_once(kt_getaddrinfo_warned, [] {
    g_warning("kt-getaddrinfo: the library's resolver is not supported yet; "
              "lookups fail with WSAEOPNOTSUPP");
  });
}

} // namespace

INT WSAAPI kt_getaddrinfo_ipv6(PCSTR, PCSTR, const ADDRINFOA *, PADDRINFOA *ppResult) noexcept
{
  kt_getaddrinfo_warn_unsupported();
  if (ppResult != nullptr)
    *ppResult = nullptr;
  WSASetLastError(WSAEOPNOTSUPP);
  return WSAEOPNOTSUPP;
}

void WSAAPI kt_freeaddrinfo_ipv6(PADDRINFOA pAddrInfo) noexcept
{
  if (pAddrInfo != nullptr && kt_rapi_FreeAddrInfoA != nullptr)
    kt_rapi_FreeAddrInfoA(pAddrInfo);
}

INT WSAAPI kt_GetAddrInfoW_ipv6(PCWSTR, PCWSTR, const ADDRINFOW *, PADDRINFOW *ppResult) noexcept
{
  kt_getaddrinfo_warn_unsupported();
  if (ppResult != nullptr)
    *ppResult = nullptr;
  WSASetLastError(WSAEOPNOTSUPP);
  return WSAEOPNOTSUPP;
}

void WSAAPI kt_FreeAddrInfoW_ipv6(PADDRINFOW pAddrInfo) noexcept
{
  if (pAddrInfo != nullptr && kt_rapi_FreeAddrInfoW != nullptr)
    kt_rapi_FreeAddrInfoW(pAddrInfo);
}

struct hostent *WSAAPI kt_gethostbyname_ipv6(const char *) noexcept
{
  kt_getaddrinfo_warn_unsupported();
  WSASetLastError(WSAEOPNOTSUPP);
  return nullptr;
}
