/* A test injector (see injector.h). */
#include "injector.h"

#include "didodozovi/didodozovi.h"

/* The loader: dlopen() here, LoadLibrary() on Windows. */
#ifdef _WIN32
namespace {
constexpr int RTLD_NOW = 0, RTLD_LOCAL = 0;
void *const RTLD_DEFAULT = nullptr; /* "linked": the DLL this program imports */
char kt_load_error[64];

void *dlopen(const char *path, int)
{
  void *h = reinterpret_cast<void *>(LoadLibraryA(path));
  if (h == nullptr)
    std::snprintf(kt_load_error, sizeof kt_load_error, "LoadLibrary failed with %lu",
                  (unsigned long)GetLastError());
  return h;
}
const char *dlerror() { return kt_load_error; }
void *dlsym(void *handle, const char *name)
{
  HMODULE module = handle != nullptr ? static_cast<HMODULE>(handle)
                                     : GetModuleHandleA("didodozovi.dll");
  return module != nullptr ? reinterpret_cast<void *>(GetProcAddress(module, name)) : nullptr;
}
void dlclose(void *handle) { FreeLibrary(static_cast<HMODULE>(handle)); }
} // namespace
#else
#include <dlfcn.h>
#endif
#include <cstdio>

std::unique_ptr<KtInjector> KtInjector::load(std::string *error, const char *path)
{
  if (path == nullptr)
    path = default_path();
  void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    if (error != nullptr)
      *error = dlerror();
    return nullptr;
  }
  return std::unique_ptr<KtInjector>(new KtInjector(handle));
}

std::unique_ptr<KtInjector> KtInjector::linked()
{
  return std::unique_ptr<KtInjector>(new KtInjector(RTLD_DEFAULT));
}

const char *KtInjector::default_path()
{
  return KT_LIBDIDODOZOVI_PATH;
}

void *KtInjector::sym(const char *name) const
{
  return dlsym(handle_, name);
}

bool KtInjector::fill_slots(std::string *error)
{
  auto *connect_ex = static_cast<LPFN_CONNECTEX *>(sym("kt_rapi_ConnectEx"));
  auto *get_a = static_cast<KtRapiGetAddrInfoAFn *>(sym("kt_rapi_GetAddrInfoA"));
  auto *get_w = static_cast<KtRapiGetAddrInfoWFn *>(sym("kt_rapi_GetAddrInfoW"));
  auto *free_a = static_cast<KtRapiFreeAddrInfoAFn *>(sym("kt_rapi_FreeAddrInfoA"));
  auto *free_w = static_cast<KtRapiFreeAddrInfoWFn *>(sym("kt_rapi_FreeAddrInfoW"));
  if (!connect_ex || !get_a || !get_w || !free_a || !free_w) {
    *error = "a slot without a default is not exported";
    return false;
  }

  /* ConnectEx is handed out per socket through WSAIoctl, as on Windows. */
  SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0);
  if (s == INVALID_SOCKET) {
    *error = "WSASocketW failed with " + std::to_string(WSAGetLastError());
    return false;
  }
  GUID id = WSAID_CONNECTEX;
  LPFN_CONNECTEX fn = nullptr;
  DWORD bytes = 0;
  int rc = WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &fn, sizeof fn, &bytes,
                    nullptr, nullptr);
  int err = WSAGetLastError();
  closesocket(s);
  if (rc != 0 || fn == nullptr) {
    *error = "WSAIoctl(SIO_GET_EXTENSION_FUNCTION_POINTER) failed with " + std::to_string(err);
    return false;
  }

  *connect_ex = fn;
  *get_a = getaddrinfo;
  *get_w = GetAddrInfoW;
  *free_a = freeaddrinfo;
  *free_w = FreeAddrInfoW;
  return true;
}

bool KtInjector::start()
{
  auto log_init = function<int (*)(void)>("kt_log_init");
  auto stub_init = function<int (*)(void)>("kt_stub_init");
  if (log_init == nullptr || stub_init == nullptr)
    return false;
  return log_init() == 1 && stub_init() == 1;
}

void KtInjector::stop()
{
  auto stub_fini = function<int (*)(void)>("kt_stub_fini");
  auto log_fini = function<void (*)(void)>("kt_log_fini");
  if (stub_fini != nullptr)
    stub_fini();
  if (log_fini != nullptr)
    log_fini();
}

void KtInjector::unload()
{
  if (handle_ != RTLD_DEFAULT && handle_ != nullptr)
    dlclose(handle_);
  handle_ = nullptr;
}
