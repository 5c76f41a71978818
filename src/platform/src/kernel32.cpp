/* kernel32, user32 and msvcrt pieces over POSIX: debugger output, message
 * boxes, the process and thread identity, process end, sleeping and the
 * process heap.  This file is where those platform differences live. */
#include <windows.h>
#include <process.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <sched.h>
#include <unistd.h>

namespace {

/* The process heap's handle: any distinct non-null value will do, since the
 * heap is the C library's allocator. */
char g_process_heap_tag;

constexpr DWORD kHeapAllocFlags = HEAP_ZERO_MEMORY | HEAP_NO_SERIALIZE;

/* Writes the whole text to standard error with as few writes as the kernel
 * allows (one for any text of ordinary size), so that lines from several
 * threads do not interleave. */
void write_stderr(const char *text, size_t len) {
  while (len > 0) {
    const ssize_t n = ::write(STDERR_FILENO, text, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report to
    }
    text += n;
    len -= static_cast<size_t>(n);
  }
}

bool is_process_heap(HANDLE heap) { return heap == static_cast<HANDLE>(&g_process_heap_tag); }

}  // namespace

extern "C" {

KT_PLATFORM_API void WINAPI OutputDebugStringA(LPCSTR text) {
  if (!text) return;
  write_stderr(text, std::strlen(text));
}

KT_PLATFORM_API int WINAPI MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
  (void)owner;
  (void)type;
  // Windows titles a box without a caption "Error".
  std::string line;
  try {
    line.append(caption ? caption : "Error").append(": ").append(text ? text : "").append("\n");
  } catch (...) {
    return IDOK;  // out of memory: the message is lost, the answer stays the same
  }
  write_stderr(line.data(), line.size());
  return IDOK;
}

KT_PLATFORM_API HANDLE WINAPI GetCurrentProcess(void) { return INVALID_HANDLE_VALUE; }

KT_PLATFORM_API DWORD WINAPI GetCurrentProcessId(void) { return static_cast<DWORD>(::getpid()); }

KT_PLATFORM_API int _getpid(void) { return static_cast<int>(::getpid()); }

KT_PLATFORM_API BOOL WINAPI TerminateProcess(HANDLE process, UINT exit_code) {
  // Only the current process's pseudo-handle names a process on this layer.
  if (process != GetCurrentProcess()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  ::_exit(static_cast<int>(exit_code));
}

KT_PLATFORM_API DWORD WINAPI GetCurrentThreadId(void) { return static_cast<DWORD>(::gettid()); }

KT_PLATFORM_API void WINAPI Sleep(DWORD milliseconds) {
  if (milliseconds == 0) {
    ::sched_yield();
    return;
  }
  if (milliseconds == INFINITE) {
    for (;;) ::pause();
  }
  struct timespec left;
  left.tv_sec = static_cast<time_t>(milliseconds / 1000);
  left.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

KT_PLATFORM_API HANDLE WINAPI GetProcessHeap(void) { return static_cast<HANDLE>(&g_process_heap_tag); }

KT_PLATFORM_API LPVOID WINAPI HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes) {
  if (!is_process_heap(heap)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (flags & ~kHeapAllocFlags) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // A request for 0 bytes still gets a distinct block, as on Windows.
  const size_t size = bytes ? bytes : 1;
  void *mem = (flags & HEAP_ZERO_MEMORY) ? std::calloc(1, size) : std::malloc(size);
  if (!mem) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return mem;
}

KT_PLATFORM_API BOOL WINAPI HeapFree(HANDLE heap, DWORD flags, LPVOID mem) {
  if (!is_process_heap(heap)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (flags & ~HEAP_NO_SERIALIZE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::free(mem);
  return TRUE;
}

KT_PLATFORM_API HANDLE WINAPI CreateIoCompletionPort(HANDLE file, HANDLE port, ULONG_PTR key, DWORD threads) {
  (void)file;
  (void)port;
  (void)key;
  (void)threads;
  SetLastError(ERROR_NOT_SUPPORTED);
  return nullptr;
}

KT_PLATFORM_API BOOL WINAPI GetQueuedCompletionStatus(HANDLE port, LPDWORD bytes, PULONG_PTR key,
                                                      LPOVERLAPPED *overlapped, DWORD milliseconds) {
  (void)port;
  (void)bytes;
  (void)key;
  (void)milliseconds;
  // A null overlapped pointer tells the caller that nothing was dequeued.
  if (overlapped) *overlapped = nullptr;
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

}  // extern "C"
