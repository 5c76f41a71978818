/* kt-dns-query: the library's DNS engine.
 *
 * Not supported yet: no configuration is loaded and no server is known, so
 * both exports answer 0 ("nothing loaded", "no server").  The first call
 * logs one warning saying so. */
#include <glib.h>

#include <mutex>

#include "didodozovi/didodozovi.h"

namespace {

std::once_flag kt_dns_query_warned;

void kt_dns_query_warn_unsupported()
{
  std::call_once(kt_dns_query_warned, [] {
    g_warning("kt-dns-query: the library's DNS engine is not supported yet; "
              "no DNS configuration is loaded");
  });
}

} // namespace

int kt_dns_query_conf_load(void) noexcept
{
  kt_dns_query_warn_unsupported();
  return 0;
}

int kt_dns_query_has_server(void) noexcept
{
  kt_dns_query_warn_unsupported();
  return 0;
}
