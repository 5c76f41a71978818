/* Base Windows types for the Linux platform layer.
 *
 * Sizes follow 32-bit Windows where the type crosses a boundary (DWORD, LONG,
 * ULONG and u_long are 32 bits here even though Linux's `long` is 64), and the
 * native pointer size elsewhere (HANDLE, *_PTR).  WCHAR is a 16-bit code unit. */
#ifndef KT_PLATFORM_WINDEF_H
#define KT_PLATFORM_WINDEF_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h> /* char16_t */
#endif

#ifdef __cplusplus
#define KT_EXTERN_C_BEGIN extern "C" {
#define KT_EXTERN_C_END }
#else
#define KT_EXTERN_C_BEGIN
#define KT_EXTERN_C_END
#endif

/* Calling conventions are those of the native ABI on this platform. */
#define WINAPI
#define WSAAPI
#define CALLBACK
#define APIENTRY
#define __stdcall
#define PASCAL

/* Functions of the platform layer are exported from its shared library. */
#define KT_PLATFORM_API __attribute__((visibility("default")))

/* A platform function whose name the C library already owns gets its own link
 * name, so it never replaces the C library's function for GLib, c-ares or the
 * application. */
#define KT_WS_LINK_NAME(name) __asm__("ktws_" #name)

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

typedef int BOOL;
typedef BOOL *PBOOL, *LPBOOL;
typedef unsigned char BYTE, UCHAR, *PBYTE, *LPBYTE;
typedef unsigned short WORD, USHORT, *PWORD, *LPWORD;
typedef uint32_t DWORD, ULONG, UINT, *PDWORD, *LPDWORD, *PULONG;
typedef int32_t LONG, INT, *PLONG, *LPLONG;
typedef int *PINT, *LPINT;
typedef short SHORT, *PSHORT;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG, DWORD64;
typedef uintptr_t ULONG_PTR, UINT_PTR, DWORD_PTR, SIZE_T, *PULONG_PTR;
typedef intptr_t LONG_PTR, INT_PTR;
typedef char CHAR, *PCHAR, *LPSTR;
typedef const char *LPCSTR, *PCSTR;
typedef char16_t WCHAR, *PWCHAR, *LPWSTR, *PWSTR;
typedef const char16_t *LPCWSTR, *PCWSTR;
typedef void VOID, *PVOID, *LPVOID;
typedef const void *LPCVOID;
typedef void *HANDLE, **PHANDLE, **LPHANDLE;
typedef HANDLE HWND, HINSTANCE, HMODULE;
typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;
typedef DWORD LCID;

#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)
#define INFINITE 0xFFFFFFFFu
#define MAKEWORD(a, b) ((WORD)(((BYTE)(a)) | (((WORD)((BYTE)(b))) << 8)))
#define LOBYTE(w) ((BYTE)((w)&0xff))
#define HIBYTE(w) ((BYTE)(((w) >> 8) & 0xff))
#define LOWORD(l) ((WORD)((l)&0xffff))
#define HIWORD(l) ((WORD)(((l) >> 16) & 0xffff))

typedef struct _OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  union {
    struct {
      DWORD Offset;
      DWORD OffsetHigh;
    };
    PVOID Pointer;
  };
  HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

#endif /* KT_PLATFORM_WINDEF_H */
