/* The kernel32 and user32 surface the library uses, over POSIX.
 *
 * Debugger output goes to standard error; a message box is printed to standard
 * error and never waits for a user; TerminateProcess on the current process
 * ends it with _exit and the given code (any other handle: FALSE with
 * ERROR_INVALID_HANDLE).  GetCurrentThreadId is the kernel's thread id.  The
 * process heap is the C library's allocator.  Every function may be called
 * from any thread. */
#ifndef KT_PLATFORM_WINDOWS_H
#define KT_PLATFORM_WINDOWS_H

#include "windef.h"
#include "winerror.h"

#define MB_OK 0x00000000u
#define MB_ICONERROR 0x00000010u
#define MB_ICONHAND 0x00000010u
#define MB_SETFOREGROUND 0x00010000u
#define IDOK 1

/* Code pages: the ANSI, OEM and thread code pages of this platform are UTF-8,
 * and wide characters are UTF-16 code units. */
#define CP_ACP 0
#define CP_OEMCP 1
#define CP_THREAD_ACP 3
#define CP_UTF8 65001

#define MB_PRECOMPOSED 0x00000001u
#define MB_ERR_INVALID_CHARS 0x00000008u
#define WC_NO_BEST_FIT_CHARS 0x00000400u
#define WC_ERR_INVALID_CHARS 0x00000080u

#ifndef ERROR_INVALID_FLAGS
#define ERROR_INVALID_FLAGS 1004
#endif
#ifndef ERROR_NO_UNICODE_TRANSLATION
#define ERROR_NO_UNICODE_TRANSLATION 1113
#endif

/* Heap flags: HEAP_ZERO_MEMORY is honoured and HEAP_NO_SERIALIZE accepted;
 * any other flag fails the call with ERROR_INVALID_PARAMETER. */
#define HEAP_NO_SERIALIZE 0x00000001u
#define HEAP_GENERATE_EXCEPTIONS 0x00000004u
#define HEAP_ZERO_MEMORY 0x00000008u

KT_EXTERN_C_BEGIN

KT_PLATFORM_API DWORD WINAPI GetLastError(void);
KT_PLATFORM_API void WINAPI SetLastError(DWORD code);

KT_PLATFORM_API void WINAPI OutputDebugStringA(LPCSTR text);
KT_PLATFORM_API int WINAPI MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type);

KT_PLATFORM_API HANDLE WINAPI GetCurrentProcess(void);
KT_PLATFORM_API DWORD WINAPI GetCurrentProcessId(void);
KT_PLATFORM_API BOOL WINAPI TerminateProcess(HANDLE process, UINT exit_code);
KT_PLATFORM_API DWORD WINAPI GetCurrentThreadId(void);
KT_PLATFORM_API void WINAPI Sleep(DWORD milliseconds);

KT_PLATFORM_API HANDLE WINAPI GetProcessHeap(void);
KT_PLATFORM_API LPVOID WINAPI HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes);
KT_PLATFORM_API BOOL WINAPI HeapFree(HANDLE heap, DWORD flags, LPVOID mem);

KT_PLATFORM_API int WINAPI MultiByteToWideChar(UINT code_page, DWORD flags, LPCSTR src, int src_len,
                                               LPWSTR dst, int dst_len);
KT_PLATFORM_API int WINAPI WideCharToMultiByte(UINT code_page, DWORD flags, LPCWSTR src, int src_len,
                                               LPSTR dst, int dst_len, LPCSTR default_char,
                                               LPBOOL used_default);

/* The asynchronous half of the system (completion ports) exists only in the
 * Windows build: here these fail with ERROR_NOT_SUPPORTED. */
KT_PLATFORM_API HANDLE WINAPI CreateIoCompletionPort(HANDLE file, HANDLE port, ULONG_PTR key, DWORD threads);
KT_PLATFORM_API BOOL WINAPI GetQueuedCompletionStatus(HANDLE port, LPDWORD bytes, PULONG_PTR key,
                                                      LPOVERLAPPED *overlapped, DWORD milliseconds);

KT_EXTERN_C_END

#endif /* KT_PLATFORM_WINDOWS_H */
