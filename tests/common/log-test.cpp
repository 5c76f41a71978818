// Logging: line composition, the level mask, outputs, fatal messages, the
// WinSock error texts and the hex dump.
#include "common/log.h"

#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <glib/gstdio.h>
#include <process.h>
#include <winsock2.h> /* before windows.h, as Windows requires */
#include <windows.h>

#include "common/ref-count.h"

namespace {

// Every line a capture target receives lands here, with the handle from its target; each test
// clears it before the calls it checks.
std::vector<std::pair<std::string, int>> g_written;

// An output function of the shape KtLogTarget and kt_log_set_default_output take: it gets the
// fully composed line and the target's handle.
void capture(const gchar *line, gint handle) { g_written.emplace_back(line, handle); }

// "[<domain><level>-(<program>:<pid>,<tid>)] " as the handler composes it.
std::string Prefix(const std::string &domain_part, const std::string &level) {
  // With no program name set, the handler writes "process". The pid and thread id belong to the
  // caller, so Prefix must run on the thread that logs.
  const char *prg = g_get_prgname();
  return "[" + domain_part + level + "-(" + (prg ? prg : "process") + ":" +
         std::to_string(_getpid()) + "," + std::to_string(GetCurrentThreadId()) + ")] ";
}

// The program name kt_log_init is expected to set: the file name of the running executable, so a
// path ending in "\tests\log-test.exe" gives "log-test.exe".
std::string ExecutableBaseName() {
#ifdef _WIN32
  char path[MAX_PATH] = "";
  GetModuleFileNameA(nullptr, path, sizeof path);
  gchar *exe = g_strdup(path);
#else
  gchar *exe = g_file_read_link("/proc/self/exe", nullptr);
#endif
  gchar *base = g_path_get_basename(exe);
  std::string out = base;
  g_free(base);
  g_free(exe);
  return out;
}

// Reads the file as raw bytes with no text-mode translation, so "\r\n" endings stay visible; a
// file that cannot be read yields "<unreadable>".
std::string ReadFile(const std::string &path) {
  gchar *text = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(path.c_str(), &text, &length, nullptr)) return "<unreadable>";
  std::string out(text, length);
  g_free(text);
  return out;
}

// Rows trace the handler's rules: a null domain shows as "**" and an empty one as nothing. With
// several level bits, the more severe named level is printed (error over debug, message over
// info); no level bit prints "log". The recursion flag adds " (recursed)", the fatal flag adds
// "aborting...", and a null message prints "(NULL) message".
TEST(LogLine, ComposesEveryPartByteForByte) {
  g_set_prgname("kt-prog");
  // Only the output function and its handle are set; handle 42 must come back with every captured
  // line.
  KtLogTarget target = {capture, 42, nullptr, nullptr};
  struct Row {
    const char *domain;
    int flags;
    const char *message;
    std::string expected;
  } rows[] = {
      {nullptr, G_LOG_LEVEL_INFO, "hello", Prefix("**-", "info") + "hello\n"},
      {"Dom", G_LOG_LEVEL_WARNING, "w", Prefix("Dom-", "warning") + "w\n"},
      {nullptr, G_LOG_LEVEL_ERROR | G_LOG_LEVEL_DEBUG, "first named level wins",
       Prefix("**-", "error") + "first named level wins\n"},
      {nullptr, G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO, "m", Prefix("**-", "message") + "m\n"},
      {nullptr, G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION, "boom",
       Prefix("**-", "critical (recursed)") + "boom\naborting...\n"},
      {nullptr, G_LOG_FLAG_RECURSION, "r", Prefix("**-", "log (recursed)") + "r\n"},
      {nullptr, G_LOG_FLAG_FATAL, "f", Prefix("**-", "log") + "f\naborting...\n"},
      {nullptr, 0, "none", Prefix("**-", "log") + "none\n"},
      {"", G_LOG_LEVEL_DEBUG, nullptr, Prefix("-", "debug") + "(NULL) message\n"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.expected);
    g_written.clear();
    kt_log_handler(row.domain, (GLogLevelFlags)row.flags, row.message, &target);
    // Exactly one write per call: for fatal rows the "aborting..." text is part of the same
    // string, not a second write.
    ASSERT_EQ(g_written.size(), 1u);
    EXPECT_EQ(g_written[0].first, row.expected);
    EXPECT_EQ(g_written[0].second, 42);
  }
}

TEST(LogLine, WithoutProgramNameShowsProcess) {
  // The program name is per process and stays set once any earlier test in this process set it, so
  // this case can run only when it runs first or alone.
  if (g_get_prgname()) GTEST_SKIP() << "program name already set in this process";
  KtLogTarget target = {capture, 0, nullptr, nullptr};
  g_written.clear();
  kt_log_handler(nullptr, G_LOG_LEVEL_INFO, "x", &target);
  ASSERT_EQ(g_written.size(), 1u);
  EXPECT_EQ(g_written[0].first, "[**-info-(process:" + std::to_string(_getpid()) + "," +
                                    std::to_string(GetCurrentThreadId()) + ")] x\n");
}

TEST(LogOutput, BeforeInitTheDefaultOutputIsStandardError) {
  testing::internal::CaptureStderr();
  // A null target makes the handler fall back to file descriptor 2, which gtest's capture reads.
  kt_log_handler(nullptr, G_LOG_LEVEL_MESSAGE, "to fd 2", nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), Prefix("**-", "message") + "to fd 2\n");
}

TEST(LogCall, InfoLineCarriesSourceBaseNameAndLine) {
  // "info" enables info but not debug, so the KT_LOG_DEBUG line below writes nothing; kt_log_init
  // returns 1 here.
  g_setenv("KT_LOG_LEVEL", "info", TRUE);
  ASSERT_EQ(kt_log_init(), 1);
  EXPECT_EQ(std::string(g_get_prgname()), ExecutableBaseName());
  kt_log_set_default_output(capture, 5);
  g_written.clear();

  // The macro must sit on the very next line so that its __LINE__ equals this value.
  const int line = __LINE__ + 1;
  KT_LOG_INFO("hello %s %d", "world", 7);
  KT_LOG_DEBUG("debug is not enabled");
  // The base name is cut at the last backslash. A name longer than 15 characters and a line above
  // four digits are printed whole, with no padding and no truncation.
  kt_log(nullptr, G_LOG_LEVEL_INFO, 0, "C:\\src\\stub\\a-very-long-source-name.cpp", 12345, "m");
  kt_log(nullptr, G_LOG_LEVEL_INFO, 0, "src/x.c", 7, "%s", "short");
  // A null format writes nothing, which is why three lines are expected from five calls.
  kt_log(nullptr, G_LOG_LEVEL_INFO, 0, "src/x.c", 7, nullptr);

  ASSERT_EQ(g_written.size(), 3u);
  char expected[64];
  g_snprintf(expected, sizeof expected, "[%-15s:%4d] ", "log-test.cpp", line);
  EXPECT_EQ(g_written[0].first, Prefix("**-", "info") + expected + "hello world 7\n");
  EXPECT_EQ(g_written[0].second, 5);
  EXPECT_EQ(g_written[1].first, Prefix("**-", "info") + "[a-very-long-source-name.cpp:12345] m\n");
  EXPECT_EQ(g_written[2].first, Prefix("**-", "info") + "[x.c            :   7] short\n");
  kt_log_fini();
}

TEST(LogCall, WithErrorsAppendsBothCodesAndLeavesThemUnchanged) {
  g_setenv("KT_LOG_LEVEL", "info", TRUE);
  kt_log_init();
  kt_log_set_default_output(capture, 0);
  // Codes with no known text print "Unknown WinSock error N", including 0.
  struct Row {
    int wsa;
    const char *text;
  } rows[] = {{10061, "Connection refused"},
              {10059, "Unknown WinSock error 10059"},
              {0, "Unknown WinSock error 0"}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.wsa);
    g_written.clear();
    // Both codes are set before the call, which is asked (third argument 1) to append them. They
    // must be unchanged afterwards, so a caller can still read them after logging.
    errno = ENOENT;
    WSASetLastError(row.wsa);
    kt_log(nullptr, G_LOG_LEVEL_INFO, 1, "a/b.cpp", 12, "op %d failed", 3);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(WSAGetLastError(), row.wsa);
    ASSERT_EQ(g_written.size(), 1u);
    EXPECT_EQ(g_written[0].first, Prefix("**-", "info") + "[b.cpp          :  12] op 3 failed [err " +
                                      std::to_string(ENOENT) + ": " + g_strerror(ENOENT) +
                                      "] [wsa_err " + std::to_string(row.wsa) + ": " + row.text +
                                      "]\n");
  }
  kt_log_fini();
}

// The mask is read on the first level test of a process, so each row runs in
// a child process; the child's exit code is the mask it ended up with.
TEST(LogLevel, EnvironmentSetsTheMaskOncePerProcess) {
  // GLib's level bits are error 0x04, critical 0x08, warning 0x10, message 0x20, info 0x40 and
  // debug 0x80, so "all" is 0xFC. Per the rows, names ignore case, are separated by comma,
  // semicolon, colon, space or tab, and unknown names are dropped.
  struct Row {
    const char *value;  // nullptr: unset
    int mask;
  } rows[] = {
      {nullptr, 0},
      {"info", 0x40},
      {"debug", 0x80},
      {"all", 0xFC},
      {"ALL", 0xFC},
      {"info,debug", 0xC0},
      {"Info;DEBUG", 0xC0},
      {"error:critical warning\tmessage", 0x3C},
      {"info,bogus", 0x40},
      {"bogus", 0},
      {"", 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.value ? row.value : "(unset)");
    // The block runs in a child. Its exit code 255 reports a failed in-child check, and it can
    // never equal a mask, since its 0x03 flag bits are never levels.
    EXPECT_EXIT(
        {
          if (row.value)
            g_setenv("KT_LOG_LEVEL", row.value, TRUE);
          else
            g_unsetenv("KT_LOG_LEVEL");
          const guint mask = kt_log_level_enabled((GLogLevelFlags)0xFF);
          // Later changes of the environment are not read again, and the
          // flag bits are never levels.
          g_setenv("KT_LOG_LEVEL", "all", TRUE);
          const bool stable = kt_log_level_enabled((GLogLevelFlags)0xFF) == mask;
          const bool flags_off = kt_log_level_enabled((GLogLevelFlags)0x03) == 0;
          _exit(stable && flags_off ? (int)mask : 255);
        },
        testing::ExitedWithCode(row.mask), "");
  }
}

// "help" prints the supported names to standard error and enables none, so exit code 0 shows an
// empty mask.
TEST(LogLevel, HelpListsTheSixNamesAndEnablesNothing) {
  EXPECT_EXIT(
      {
        g_setenv("KT_LOG_LEVEL", "help", TRUE);
        _exit((int)kt_log_level_enabled((GLogLevelFlags)0xFF));
      },
      testing::ExitedWithCode(0),
      "Supported debug values: +error +critical +warning +message +info +debug");
}

// The fatal cases.  Windows: the log lines go to the debugger, which a test
// cannot read, so the child sends them to standard error; the message box
// cannot be read either, so those cases check that its text stays off
// standard error and that the process goes on past the box.
#ifdef _WIN32
void LogToStandardError() { kt_log_set_default_output(kt_log_write_fd, 2); }
#else
void LogToStandardError() {}  // the debugger output is standard error here
#endif

// On Windows abort() ends the process with exit code 3; elsewhere any status other than a clean
// exit 0 counts.
bool Aborted(int status) {
#ifdef _WIN32
  return testing::ExitedWithCode(3)(status);  // abort()'s exit code
#else
  return !testing::ExitedWithCode(0)(status);  // a signal: GLib traps or aborts
#endif
}

TEST(LogFatal, CriticalAfterInitEndsTheProcess) {
#ifdef _WIN32
  const char *const line = "^\\[\\*\\*-critical-\\(.*\\)\\] fatal 1\naborting\\.\\.\\.\n$";
#else
  const char *const line = "^\\[\\*\\*-critical-\\([^)]*\\)\\] fatal 1\naborting\\.\\.\\.\n$";
#endif
  // After init a critical is fatal; the regex requires the line and "aborting..." to be the whole
  // of standard error.
  EXPECT_EXIT(
      {
        kt_log_init();
        LogToStandardError();
        g_critical("fatal %d", 1);
      },
      Aborted, line);
}

// A null argument fails the function's precondition check, which logs a critical "assertion
// 'ref_count' failed"; that critical is fatal once init has run.
TEST(LogFatal, FailedPreconditionAfterInitEndsTheProcess) {
  EXPECT_EXIT(
      {
        kt_log_init();
        LogToStandardError();
        kt_ref_count_get(nullptr);
      },
      Aborted, "-critical-.*assertion 'ref_count' failed\naborting\\.\\.\\.");
}

// The warning must reach standard error, and the child must get past it to _exit(3).
TEST(LogFatal, WarningsStayNonFatal) {
  EXPECT_EXIT(
      {
        kt_log_init();
        LogToStandardError();
        g_warning("just a warning");
        _exit(3);
      },
      testing::ExitedWithCode(3), "-warning-.*just a warning\n");
}

// Wine: without a display MessageBoxA returns at once, as a box closed at once would.
TEST(LogFatal, ErrorStreamPrintingGoesToAMessageBox) {
#ifdef _WIN32
  // On Windows the text goes to a message box and must not reach standard error; elsewhere it
  // appears there with an "Error: " prefix.
  const auto standard_error = testing::Not(testing::HasSubstr("shown in a box"));
#else
  const auto standard_error = "Error: shown in a box";
#endif
  EXPECT_EXIT(
      {
        kt_log_init();
        g_printerr("%s", "shown in a box");
        _exit(0);
      },
      testing::ExitedWithCode(0), standard_error);
}

TEST(LogFatal, FailedAssertionIsShownInAMessageBoxBeforeTheEnd) {
#ifdef _WIN32
  const auto standard_error = testing::Not(testing::HasSubstr("assertion failed"));
#else
  // Elsewhere standard error carries "Error: **" and then GLib's ERROR line for the failed
  // g_assert.
  const auto standard_error = "Error: \\*\\*\n.*ERROR:.*assertion failed: \\(one == 2\\)";
#endif
  EXPECT_EXIT(
      {
        kt_log_init();
        int one = 1;
        g_assert(one == 2);
      },
      Aborted, standard_error);
}

// Each test gets its own temporary directory. TearDown removes the log file first, because g_rmdir
// only removes an empty directory.
class LogFileTest : public testing::Test {
 protected:
  void SetUp() override {
    gchar *dir = g_dir_make_tmp("kt-log-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    dir_ = dir;
    g_free(dir);
    path_ = dir_ + "/stub.log";
  }
  void TearDown() override {
    g_unlink(path_.c_str());
    g_rmdir(dir_.c_str());
  }
  std::string dir_, path_;
};

TEST_F(LogFileTest, FileIsTruncatedAndReceivesEachLineOnce) {
  // The old contents let the test show that init truncates the file rather than appending to it.
  ASSERT_TRUE(g_file_set_contents(path_.c_str(), "old contents that must go\n", -1, nullptr));
  // The variable names the file that kt_log_init opens, so it must be set before init.
  g_setenv("KT_STUB_LOG_FILE", path_.c_str(), TRUE);
  g_setenv("KT_LOG_LEVEL", "info", TRUE);
  kt_log_init();
  testing::internal::CaptureStderr();
  g_message("one");
  kt_log(nullptr, G_LOG_LEVEL_INFO, 0, "f.c", 1, "two");
  // While the file is open, no line also reaches standard error.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
#ifdef _WIN32
  const std::string eol = "\r\n";  // the C runtime's text mode, as open(0x301) gives
#else
  const std::string eol = "\n";
#endif
  EXPECT_EQ(ReadFile(path_), Prefix("**-", "message") + "one" + eol + Prefix("**-", "info") +
                                 "[f.c            :   1] two" + eol);

  // After fini the file is closed and the lines go to the debugger again
  // (standard error here; Windows' debugger output is not observable).
  kt_log_fini();
  testing::internal::CaptureStderr();
  g_message("three");
#ifdef _WIN32
  (void)testing::internal::GetCapturedStderr();
#else
  EXPECT_EQ(testing::internal::GetCapturedStderr(), Prefix("**-", "message") + "three\n");
#endif
  // After fini the file receives no more lines.
  EXPECT_EQ(ReadFile(path_).find("three"), std::string::npos);
}

TEST_F(LogFileTest, MissingDirectoryKeepsDebuggerOutput) {
  const std::string missing = dir_ + "/no-such-dir/stub.log";
  g_setenv("KT_STUB_LOG_FILE", missing.c_str(), TRUE);
  kt_log_init();
  testing::internal::CaptureStderr();
  g_message("still visible");
#ifdef _WIN32
  (void)testing::internal::GetCapturedStderr();  // debugger output, not observable
#else
  EXPECT_EQ(testing::internal::GetCapturedStderr(), Prefix("**-", "message") + "still visible\n");
#endif
  // Init creates neither the missing directory nor the file.
  EXPECT_FALSE(g_file_test(missing.c_str(), G_FILE_TEST_EXISTS));
  kt_log_fini();
}

TEST(LogHandlers, DomainHandlerWritesToItsOwnTargetUntilRemoved) {
  kt_log_init();
  kt_log_set_default_output(capture, 1);
  // A nonzero id means the domain handler is installed; other domains keep going to the default
  // output with handle 1.
  const guint id = kt_log_set_handler("KtDom", capture, 9);
  ASSERT_NE(id, 0u);

  g_written.clear();
  g_log("KtDom", G_LOG_LEVEL_WARNING, "to the domain");
  g_log("Other", G_LOG_LEVEL_WARNING, "to the default");
  ASSERT_EQ(g_written.size(), 2u);
  EXPECT_EQ(g_written[0], std::make_pair(Prefix("KtDom-", "warning") + "to the domain\n", 9));
  EXPECT_EQ(g_written[1], std::make_pair(Prefix("Other-", "warning") + "to the default\n", 1));

  // After removal, the domain's messages fall back to the default output.
  kt_log_remove_handler("KtDom", id);
  g_written.clear();
  g_log("KtDom", G_LOG_LEVEL_WARNING, "x");
  ASSERT_EQ(g_written.size(), 1u);
  EXPECT_EQ(g_written[0].second, 1);
  kt_log_fini();
}

TEST(LogHandlers, FiniRemovesHandlersWhoseRecordsItFrees) {
  kt_log_init();
  kt_log_set_default_output(capture, 1);
  ASSERT_NE(kt_log_set_handler("KtDom", capture, 9), 0u);
  // Fini must uninstall the domain handler as well as free its record.
  kt_log_fini();
  g_written.clear();
  g_log("KtDom", G_LOG_LEVEL_WARNING, "after fini");  // a freed record would be used here
  ASSERT_EQ(g_written.size(), 1u);
  EXPECT_EQ(g_written[0].second, 1);
}

// Rows sit on both sides of gaps in the code ranges. Any code without text, including the most
// negative int, prints its decimal value, which must fit in a buffer of KT_LOG_WSA_TEXT_SIZE.
TEST(WsaErrorText, KnownCodesAndGaps) {
  struct Row {
    int code;
    const char *text;
  } rows[] = {
      {6, "Specified event object handle is invalid"},
      {996, "Overlapped I/O event object not in signaled state"},
      {10035, "Resource temporarily unavailable"},
      {10058, "Can't send after socket shutdown"},
      {10059, "Unknown WinSock error 10059"},
      {10060, "Connection timed out"},
      {10062, "Unknown WinSock error 10062"},
      {10068, "Unknown WinSock error 10068"},
      {10109, "Class type not found"},
      {11000, "Unknown WinSock error 11000"},
      {11004, "Valid name, no data record of requested type"},
      {-2147483647 - 1, "Unknown WinSock error -2147483648"},
  };
  for (const Row &row : rows) {
    char buf[KT_LOG_WSA_TEXT_SIZE];
    EXPECT_STREQ(kt_log_wsa_error_text(row.code, buf, sizeof buf), row.text) << row.code;
  }
}

// For 17 bytes 0x30..0x40, the first row holds 16 bytes. The second row, at decimal offset "0016",
// holds one byte plus 15 three-space fillers that keep the character column aligned.
TEST(HexDump, RowsColumnsAndCharacters) {
  std::string bytes;
  for (int i = 0; i < 17; i++) bytes.push_back(static_cast<char>(0x30 + i));
  gchar *dump = kt_hex_dump(bytes.data(), 17);
  const std::string filler3 = "   ";
  auto fillers = [&](int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += filler3;
    return out;
  };
  EXPECT_EQ(std::string(dump),
            "0000:  30 31 32 33 34 35 36 37 38 39 3A 3B 3C 3D 3E 3F  0123456789:;<=>?\n"
            "0016:  40" + fillers(15) + "  @\n");
  g_free(dump);

  const unsigned char odd[] = {0x7F, 0xFF, 0xC1, 0x00, 0x20, 0x7E, 0xA0};
  dump = kt_hex_dump(odd, sizeof odd);
  // Characters use the byte's low 7 bits, with non-printables shown as '.': 0xC1 gives 'A', 0xA0
  // gives ' ', and 0x7F, 0xFF and 0x00 give '.'.
  EXPECT_EQ(std::string(dump), "0000:  7F FF C1 00 20 7E A0" + fillers(9) + "  ..A. ~ \n");
  g_free(dump);

  // Zero and negative lengths give an empty string that must still be freed, not a null pointer.
  for (int length : {0, -1, -100}) {
    dump = kt_hex_dump(odd, length);
    EXPECT_STREQ(dump, "") << length;
    g_free(dump);
  }
}

}  // namespace
