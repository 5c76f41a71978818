// Conformance of the kernel32/user32/msvcrt pieces: code pages, the process
// heap, process and thread identity, process end, debugger output and the
// completion-port calls this platform does not have.
#include <windows.h>
#include <process.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Each check stores this with SetLastError before the call. Rows that expect success compare
// GetLastError against it afterwards, so a conversion that clears or overwrites the last error on
// success fails the check.
constexpr DWORD kSeed = 0xdeadbeef;  // the last error a call must leave alone

// ---- MultiByteToWideChar --------------------------------------------------

struct MbRow {
  const char *name;
  UINT code_page;
  DWORD flags;
  std::string src;  // bytes; a trailing NUL is added for src_len -1
  // Passed through unchanged: -1 means the source is NUL-terminated, and the rows with 0 and -2
  // expect ERROR_INVALID_PARAMETER.
  int src_len;
  // 0 or less makes the loop pass a null buffer, so 0 is a measuring call. A positive value must
  // stay below 16, the size of the loop's buffer, because the check after a conversion reads
  // dst[ret].
  int dst_len;
  // 0 means the call must fail and expect_error names the code. On success expect_error is kSeed,
  // the untouched last error.
  int expect_ret;
  DWORD expect_error;
  std::u16string expect_out;  // compared when expect_ret > 0 and dst_len > 0
};

TEST(CodePage, MultiByteToWideCharFollowsWindowsRules) {
  // For example, "abc" with length -1 and no buffer measures 4, three characters plus the NUL. The
  // four-byte emoji needs two UTF-16 units, so a one-unit buffer fails with
  // ERROR_INSUFFICIENT_BUFFER instead of receiving half of the pair.
  const MbRow rows[] = {
      {"measure counts the NUL", CP_UTF8, 0, "abc", -1, 0, 4, kSeed, u""},
      {"convert includes the NUL", CP_UTF8, 0, "abc", -1, 8, 4, kSeed, std::u16string(u"abc\0", 4)},
      {"explicit length adds no NUL", CP_UTF8, 0, "abc", 3, 8, 3, kSeed, u"abc"},
      {"exact fit", CP_UTF8, 0, "abc", 3, 3, 3, kSeed, u"abc"},
      {"too small", CP_UTF8, 0, "abc", -1, 3, 0, ERROR_INSUFFICIENT_BUFFER, u""},
      {"two-byte sequence", CP_UTF8, 0, "h\xC3\xA9", 3, 8, 2, kSeed, u"h\u00E9"},
      {"three-byte sequence", CP_UTF8, 0, "\xE2\x82\xAC", 3, 8, 1, kSeed, u"\u20AC"},
      {"four bytes become a surrogate pair", CP_UTF8, 0, "\xF0\x9F\x98\x80", 4, 8, 2, kSeed, u"\U0001F600"},
      {"measure a surrogate pair", CP_UTF8, 0, "\xF0\x9F\x98\x80", 4, 0, 2, kSeed, u""},
      {"pair does not fit in one unit", CP_UTF8, 0, "\xF0\x9F\x98\x80", 4, 1, 0, ERROR_INSUFFICIENT_BUFFER, u""},
      {"ANSI code page is UTF-8", CP_ACP, 0, "h\xC3\xA9", 3, 8, 2, kSeed, u"h\u00E9"},
      {"ANSI allows MB_PRECOMPOSED", CP_ACP, MB_PRECOMPOSED, "a", 1, 8, 1, kSeed, u"a"},
      {"invalid byte becomes U+FFFD", CP_UTF8, 0, "a\xFF" "b", 3, 8, 3, kSeed, u"a\uFFFDb"},
      {"truncated sequence becomes one U+FFFD", CP_UTF8, 0, "\xE2\x82", 2, 8, 1, kSeed, u"\uFFFD"},
      {"overlong form rejected strictly", CP_UTF8, MB_ERR_INVALID_CHARS, "\xC0\xAF", 2, 8, 0,
       ERROR_NO_UNICODE_TRANSLATION, u""},
      {"encoded surrogate rejected strictly", CP_UTF8, MB_ERR_INVALID_CHARS, "\xED\xA0\x80", 3, 8, 0,
       ERROR_NO_UNICODE_TRANSLATION, u""},
      {"strict mode accepts valid text", CP_UTF8, MB_ERR_INVALID_CHARS, "ok", 2, 8, 2, kSeed, u"ok"},
      {"embedded NUL is converted", CP_UTF8, 0, std::string("a\0b", 3), 3, 8, 3, kSeed, std::u16string(u"a\0b", 3)},
      {"unknown code page", 12345, 0, "abc", -1, 8, 0, ERROR_INVALID_PARAMETER, u""},
      {"zero source length", CP_UTF8, 0, "abc", 0, 8, 0, ERROR_INVALID_PARAMETER, u""},
      {"negative source length", CP_UTF8, 0, "abc", -2, 8, 0, ERROR_INVALID_PARAMETER, u""},
      {"negative destination length", CP_UTF8, 0, "abc", -1, -1, 0, ERROR_INVALID_PARAMETER, u""},
      {"UTF-8 allows no MB_PRECOMPOSED", CP_UTF8, MB_PRECOMPOSED, "abc", -1, 8, 0, ERROR_INVALID_FLAGS, u""},
  };
  for (const MbRow &row : rows) {
    SCOPED_TRACE(row.name);
    // Each unit starts as 0x7777, a value no row expects to see, so an overrun shows up as a
    // changed unit just past the returned count.
    std::vector<char16_t> dst(16, u'\x7777');
    SetLastError(kSeed);
    // A negative destination length also gets a null buffer, so that row's ERROR_INVALID_PARAMETER
    // has to come from the length itself.
    const int ret = MultiByteToWideChar(row.code_page, row.flags, row.src.c_str(), row.src_len,
                                        row.dst_len > 0 ? dst.data() : nullptr, row.dst_len);
    EXPECT_EQ(ret, row.expect_ret);
    EXPECT_EQ(GetLastError(), row.expect_error);
    // Measuring and failing rows produce no text to compare.
    if (row.expect_ret > 0 && row.dst_len > 0) {
      EXPECT_EQ(std::u16string(dst.data(), static_cast<size_t>(ret)), row.expect_out);
      // The largest expected count is 4, so this index stays inside the 16-unit buffer.
      EXPECT_EQ(dst[static_cast<size_t>(ret)], u'\x7777') << "wrote past the converted text";
    }
  }
}

// A null source, or a null destination with a nonzero length, is an error in both directions. Only
// a length of 0 turns a null destination into a measuring call.
TEST(CodePage, NullPointersAreInvalidParameters) {
  char16_t wide[4];
  char narrow[4];
  SetLastError(kSeed);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, nullptr, -1, wide, 4), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  SetLastError(kSeed);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a", -1, nullptr, 4), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  SetLastError(kSeed);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, nullptr, -1, narrow, 4, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  SetLastError(kSeed);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"a", -1, nullptr, 4, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// ---- WideCharToMultiByte --------------------------------------------------

struct WcRow {
  const char *name;
  UINT code_page;
  DWORD flags;
  std::u16string src;
  int src_len;
  int dst_len;
  // Passed as the default-character argument. The UTF-8 code page must refuse any non-null value
  // here.
  const char *default_char;
  // Chooses whether the call gets &used or a null pointer.
  bool pass_used_default;
  int expect_ret;
  DWORD expect_error;
  std::string expect_out;
  // Compared only when the call succeeds and pass_used_default is set.
  BOOL expect_used_default;
};

TEST(CodePage, WideCharToMultiByteFollowsWindowsRules) {
  const WcRow rows[] = {
      {"measure counts the NUL", CP_UTF8, 0, u"h\u00E9", -1, 0, nullptr, false, 4, kSeed, "", FALSE},
      {"convert includes the NUL", CP_UTF8, 0, u"h\u00E9", -1, 8, nullptr, false, 4, kSeed,
       std::string("h\xC3\xA9\0", 4), FALSE},
      {"explicit length", CP_UTF8, 0, u"h\u00E9", 2, 8, nullptr, false, 3, kSeed, "h\xC3\xA9", FALSE},
      {"too small", CP_UTF8, 0, u"h\u00E9", -1, 3, nullptr, false, 0, ERROR_INSUFFICIENT_BUFFER, "", FALSE},
      {"surrogate pair becomes four bytes", CP_UTF8, 0, u"\U0001F600", 2, 8, nullptr, false, 4, kSeed,
       "\xF0\x9F\x98\x80", FALSE},
      {"lone high surrogate becomes U+FFFD", CP_UTF8, 0, std::u16string(1, u'\xD800'), 1, 8, nullptr, false, 3,
       kSeed, "\xEF\xBF\xBD", FALSE},
      {"reversed pair is two replacements", CP_UTF8, 0, std::u16string(u"\xDE00\xD83D", 2), 2, 8, nullptr, false,
       6, kSeed, "\xEF\xBF\xBD\xEF\xBF\xBD", FALSE},
      {"lone surrogate rejected strictly", CP_UTF8, WC_ERR_INVALID_CHARS, std::u16string(1, u'\xDC00'), 1, 8,
       nullptr, false, 0, ERROR_NO_UNICODE_TRANSLATION, "", FALSE},
      {"UTF-8 takes no used-default flag", CP_UTF8, 0, u"a", 1, 8, nullptr, true, 0, ERROR_INVALID_PARAMETER, "",
       FALSE},
      {"UTF-8 takes no default char", CP_UTF8, 0, u"a", 1, 8, "?", false, 0, ERROR_INVALID_PARAMETER, "", FALSE},
      {"UTF-8 allows no best-fit flag", CP_UTF8, WC_NO_BEST_FIT_CHARS, u"a", 1, 8, nullptr, false, 0,
       ERROR_INVALID_FLAGS, "", FALSE},
      {"ANSI reports nothing defaulted", CP_ACP, 0, u"h\u00E9", 2, 8, "?", true, 3, kSeed, "h\xC3\xA9", FALSE},
      {"ANSI uses the default char", CP_ACP, 0, std::u16string(u"a\xD800", 2), 2, 8, "?", true, 2, kSeed, "a?",
       TRUE},
      {"unknown code page", 12345, 0, u"a", 1, 8, nullptr, false, 0, ERROR_INVALID_PARAMETER, "", FALSE},
      {"zero source length", CP_UTF8, 0, u"a", 0, 8, nullptr, false, 0, ERROR_INVALID_PARAMETER, "", FALSE},
  };
  for (const WcRow &row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<char> dst(16, '\x77');
    // Neither TRUE nor FALSE, so a call that never writes the flag cannot pass the check below.
    BOOL used = 12345;
    SetLastError(kSeed);
    const int ret = WideCharToMultiByte(row.code_page, row.flags, row.src.c_str(), row.src_len,
                                        row.dst_len > 0 ? dst.data() : nullptr, row.dst_len, row.default_char,
                                        row.pass_used_default ? &used : nullptr);
    EXPECT_EQ(ret, row.expect_ret);
    EXPECT_EQ(GetLastError(), row.expect_error);
    if (row.expect_ret > 0 && row.dst_len > 0) {
      EXPECT_EQ(std::string(dst.data(), static_cast<size_t>(ret)), row.expect_out);
      // The largest expected count is 6, inside the 16-byte buffer.
      EXPECT_EQ(dst[static_cast<size_t>(ret)], '\x77') << "wrote past the converted text";
    }
    // Failing calls and calls without the pointer give nothing to read back.
    if (row.expect_ret > 0 && row.pass_used_default) {
      EXPECT_EQ(used, row.expect_used_default);
    }
  }
}

// Every scalar value survives UTF-16 -> UTF-8 -> UTF-16, and the UTF-8 has
// the length the encoding prescribes.
TEST(CodePage, EveryScalarValueRoundTrips) {
  std::u16string wide;
  size_t utf8_len = 0;
  // Every value is taken below 0x800 and every seventh above it, which keeps the string short
  // while still crossing each UTF-8 length boundary.
  for (char32_t cp = 1; cp <= 0x10FFFF; cp += (cp < 0x800 ? 1 : 7)) {
    // The surrogate range holds no scalar values, and strict mode would reject them.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    if (cp >= 0x10000) {
      // The code point is split into a surrogate pair. For 0x1F600, 0xF600 >> 10 is 0x3D, giving
      // 0xD83D, and 0xF600 & 0x3FF is 0x200, giving 0xDE00.
      wide.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      wide.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      wide.push_back(static_cast<char16_t>(cp));
    }
    // The UTF-8 length follows from the range: 0x7F takes 1 byte, 0x80 takes 2, 0x800 takes 3 and
    // 0x10000 takes 4.
    utf8_len += cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
  }
  const int wlen = static_cast<int>(wide.size());
  // The strict flag makes any bad unit fail the whole call. The call first measures with no
  // buffer, then converts into a buffer of exactly that size.
  const int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), wlen, nullptr, 0, nullptr, nullptr);
  ASSERT_EQ(static_cast<size_t>(n), utf8_len);
  std::string narrow(static_cast<size_t>(n), '\0');
  ASSERT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), wlen, narrow.data(), n, nullptr, nullptr),
            n);
  const int m = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, narrow.data(), n, nullptr, 0);
  // Each pair must decode back into two units, so the count matches the wide string's length.
  ASSERT_EQ(m, wlen);
  std::u16string back(static_cast<size_t>(m), u'\0');
  ASSERT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, narrow.data(), n, back.data(), m), m);
  EXPECT_TRUE(back == wide);
}

// ---- Process heap ---------------------------------------------------------

TEST(ProcessHeap, ZeroMemoryAndFlags) {
  const HANDLE heap = GetProcessHeap();
  ASSERT_NE(heap, nullptr);
  // Repeated calls must return the same handle.
  EXPECT_EQ(GetProcessHeap(), heap) << "one process heap";

  auto *zeroed = static_cast<unsigned char *>(HeapAlloc(heap, HEAP_ZERO_MEMORY, 4096));
  ASSERT_NE(zeroed, nullptr);
  // ASSERT stops at the first non-zero byte instead of reporting thousands of failures.
  for (size_t i = 0; i < 4096; ++i) ASSERT_EQ(zeroed[i], 0) << "byte " << i;
  std::memset(zeroed, 0xA5, 4096);  // the block is writable in full
  EXPECT_TRUE(HeapFree(heap, 0, zeroed));

  // A request for zero bytes must still return a block of its own, distinct from the next one.
  void *a = HeapAlloc(heap, 0, 0);
  void *b = HeapAlloc(heap, 0, 0);
  EXPECT_NE(a, nullptr) << "a zero-byte request still gets a block";
  EXPECT_NE(a, b);
  EXPECT_TRUE(HeapFree(heap, 0, a));
  // HEAP_NO_SERIALIZE is accepted on free.
  EXPECT_TRUE(HeapFree(heap, HEAP_NO_SERIALIZE, b));

  SetLastError(kSeed);
  // Freeing a null pointer succeeds and does not touch the last error.
  EXPECT_TRUE(HeapFree(heap, 0, nullptr));
  EXPECT_EQ(GetLastError(), kSeed);

  SetLastError(kSeed);
  EXPECT_EQ(HeapAlloc(heap, HEAP_GENERATE_EXCEPTIONS, 16), nullptr) << "exceptions cannot be raised here";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  int not_a_heap;
  SetLastError(kSeed);
  // The address of a local int is not a heap handle, so the call is refused with
  // ERROR_INVALID_HANDLE.
  EXPECT_EQ(HeapAlloc(&not_a_heap, 0, 16), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// ---- Process and thread identity -------------------------------------------

TEST(Process, IdentityAndPseudoHandle) {
  // The current-process pseudo-handle is the constant -1, not a real handle.
  EXPECT_EQ(GetCurrentProcess(), reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)));
  // This must agree with the C runtime's own process id.
  EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(_getpid()));
  EXPECT_NE(GetCurrentProcessId(), 0u);
}

TEST(Process, ThreadIdsAreKernelThreadIds) {
  // On Linux the main thread's id is the process id; other threads differ.
  EXPECT_EQ(GetCurrentThreadId(), GetCurrentProcessId());
  DWORD other = 0;
  // join() finishes before `other` is read, so the lambda's write is complete.
  std::thread([&] { other = GetCurrentThreadId(); }).join();
  EXPECT_NE(other, 0u);
  // GetCurrentThreadId here is the main thread's id.
  EXPECT_NE(other, GetCurrentThreadId());
}

TEST(Process, TerminateProcessEndsWithTheCode) {
  // Each EXPECT_EXIT runs the call in a child process and checks the exit status. The empty
  // pattern accepts any standard-error output.
  EXPECT_EXIT(TerminateProcess(GetCurrentProcess(), 42), testing::ExitedWithCode(42), "");
  EXPECT_EXIT(TerminateProcess(GetCurrentProcess(), 1), testing::ExitedWithCode(1), "");
}

TEST(Process, TerminateProcessRefusesOtherHandles) {
  // None of these is the -1 pseudo-handle: a null handle, a small integer, and a handle of another
  // kind.
  const HANDLE others[] = {nullptr, reinterpret_cast<HANDLE>(static_cast<intptr_t>(4)), GetProcessHeap()};
  for (HANDLE h : others) {
    SCOPED_TRACE(testing::Message() << "handle " << h);
    SetLastError(kSeed);
    EXPECT_FALSE(TerminateProcess(h, 7));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  }
}

TEST(Process, SleepWaitsAtLeastTheTime) {
  const auto start = std::chrono::steady_clock::now();
  Sleep(60);
  // Only a lower bound is checked, because scheduling can delay the wake-up by any amount.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));
  Sleep(0);  // yields and returns
}

// ---- Debugger output and message boxes -------------------------------------

TEST(Diagnostics, DebugOutputAndMessageBoxGoToStandardError) {
  // All four calls write to the captured stream. The expected text shows debug strings passed
  // through as they are, a null string writing nothing, and each message box as "Caption: text"
  // followed by a newline, with "Error" standing in for a null caption.
  testing::internal::CaptureStderr();
  OutputDebugStringA("first line\n");
  OutputDebugStringA(nullptr);
  const int answer = MessageBoxA(nullptr, "the text", "The Caption", MB_OK | MB_ICONERROR);
  const int untitled = MessageBoxA(nullptr, "no caption", nullptr, MB_OK);
  const std::string err = testing::internal::GetCapturedStderr();
  // With MB_OK each box returns IDOK without any user input.
  EXPECT_EQ(answer, IDOK);
  EXPECT_EQ(untitled, IDOK);
  EXPECT_EQ(err, "first line\nThe Caption: the text\nError: no caption\n");
}

// ---- The asynchronous half ------------------------------------------------

TEST(CompletionPorts, FailHonestlyAsNotSupported) {
  SetLastError(kSeed);
  // Creating a port fails with ERROR_NOT_SUPPORTED rather than returning a handle that could never
  // be used.
  EXPECT_EQ(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));

  DWORD bytes = 7;
  ULONG_PTR key = 9;
  OVERLAPPED dummy;
  // The pointer starts non-null so the check below can see the call clear it.
  LPOVERLAPPED overlapped = &dummy;
  SetLastError(kSeed);
  // Handle 8 is arbitrary and the timeout is 0, so the call cannot block.
  EXPECT_FALSE(GetQueuedCompletionStatus(reinterpret_cast<HANDLE>(static_cast<intptr_t>(8)), &bytes, &key,
                                         &overlapped, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  EXPECT_EQ(overlapped, nullptr) << "nothing was dequeued";
}

}  // namespace
