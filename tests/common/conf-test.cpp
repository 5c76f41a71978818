// The configuration file: where it is, unscrambling, parsing and the getters.
// GLib reads XDG_CONFIG_DIRS once per process (on Windows too, which
// otherwise uses the common application-data folder), and so is the path
// built once: each case sets it first and runs in a process of its own.
#include "common/conf.h"

#include <gtest/gtest.h>

#include <string>

#include <glib/gstdio.h>

#ifdef _WIN32
#include <winsock2.h> /* before windows.h, as Windows requires */
#include <windows.h>
#include <shlobj.h>
#endif

namespace {

const std::string kSep = G_DIR_SEPARATOR_S;

// The form of a path that file calls accept at any length: Windows limits
// plain paths to MAX_PATH characters.
std::string AnyLength(const std::string &path) {
#ifdef _WIN32
  return "\\\\?\\" + path;
#else
  return path;
#endif
}

void RemoveTree(const std::string &path) {
  if (GDir *dir = g_dir_open(path.c_str(), 0, nullptr)) {
    while (const gchar *name = g_dir_read_name(dir)) RemoveTree(path + kSep + name);
    g_dir_close(dir);
    g_rmdir(path.c_str());
  } else {
    g_remove(path.c_str());
  }
}

void WriteFile(const std::string &path, std::string bytes, bool scramble) {
  if (scramble) kt_conf_scramble(bytes.data(), bytes.size());
  ASSERT_TRUE(g_file_set_contents(AnyLength(path).c_str(), bytes.data(), (gssize)bytes.size(),
                                  nullptr));
}

class ConfTest : public testing::Test {
 protected:
  void SetUp() override {
    gchar *dir = g_dir_make_tmp("kt-conf-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    root_ = dir;
    g_free(dir);
  }
  void TearDown() override { RemoveTree(AnyLength(root_)); }
  // Points the first system configuration directory at dir (creating
  // dir/kest) and returns the expected path of the file.
  std::string UseConfigDir(const std::string &dir) {
    g_setenv("XDG_CONFIG_DIRS", (dir + G_SEARCHPATH_SEPARATOR_S + root_ + kSep + "second").c_str(),
             TRUE);
    g_mkdir_with_parents(AnyLength(dir + kSep + "kest").c_str(), 0700);
    return dir + kSep + "kest" + kSep + "kest.ini";
  }
  std::string root_;
};

TEST_F(ConfTest, PathIsBuiltOnceUnderTheFirstSystemConfigDir) {
  const std::string expected = UseConfigDir(root_);
  const gchar *path = kt_conf_path();
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(std::string(path), expected);
  g_setenv("XDG_CONFIG_DIRS", (root_ + kSep + "elsewhere").c_str(), TRUE);
  EXPECT_EQ(kt_conf_path(), path);
}

TEST_F(ConfTest, ScrambledFileRoundTripsThroughTheGetters) {
  const std::string path = UseConfigDir(root_);
  WriteFile(path,
            "# settings\n[DNS]\nTimeout=7\nDnsServers=10.0.0.1,10.0.0.2\nName=resolver one\n"
            "Bad=12x\n",
            true);
  GKeyFile *kf = kt_conf_load();
  ASSERT_NE(kf, nullptr);
  EXPECT_EQ(kt_key_file_get_integer(kf, "DNS", "Timeout", 3), 7);
  EXPECT_EQ(kt_key_file_get_integer(kf, "DNS", "Bad", 3), 3);       // malformed
  EXPECT_EQ(kt_key_file_get_integer(kf, "DNS", "Missing", 3), 3);   // missing key
  EXPECT_EQ(kt_key_file_get_integer(kf, "Nope", "Timeout", -1), -1);  // missing group

  gchar *s = kt_key_file_get_string(kf, "DNS", "Name", "dflt");
  EXPECT_STREQ(s, "resolver one");
  g_free(s);
  s = kt_key_file_get_string(kf, "DNS", "Missing", "dflt");
  EXPECT_STREQ(s, "dflt");
  g_free(s);
  EXPECT_EQ(kt_key_file_get_string(kf, "DNS", "Missing", nullptr), nullptr);

  gsize n = 0;
  gchar **servers = g_key_file_get_string_list(kf, "DNS", "DnsServers", &n, nullptr);
  ASSERT_EQ(n, 2u);
  EXPECT_STREQ(servers[0], "10.0.0.1");
  EXPECT_STREQ(servers[1], "10.0.0.2");
  g_strfreev(servers);
  g_key_file_free(kf);

  // Read anew on every load: a changed file takes effect at once.
  WriteFile(path, "[DNS]\nTimeout=9\n", true);
  kf = kt_conf_load();
  ASSERT_NE(kf, nullptr);
  EXPECT_EQ(kt_key_file_get_integer(kf, "DNS", "Timeout", 3), 9);
  g_key_file_free(kf);
}

TEST_F(ConfTest, UnreadableContentsGiveNoKeyFile) {
  const std::string path = UseConfigDir(root_);
  struct Row {
    const char *what;
    std::string bytes;
    bool scramble;
  } rows[] = {
      {"plain text is not unscrambled text", "[DNS]\nTimeout=7\n", false},
      {"scrambled text that is not a key file", "just words\n", true},
      {"scrambled, unterminated group", "[DNS\nTimeout=1\n", true},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    WriteFile(path, row.bytes, row.scramble);
    GKeyFile *kf = kt_conf_load();
    EXPECT_EQ(kf, nullptr);
    if (kf) g_key_file_free(kf);
  }
}

TEST_F(ConfTest, EmptyFileGivesAnEmptyKeyFile) {
  WriteFile(UseConfigDir(root_), "", false);
  GKeyFile *kf = kt_conf_load();
  ASSERT_NE(kf, nullptr);
  EXPECT_EQ(kt_key_file_get_integer(kf, "DNS", "Timeout", 5), 5);
  gchar *s = kt_key_file_get_string(kf, "DNS", "DnsServers", "127.0.0.1");
  EXPECT_STREQ(s, "127.0.0.1");
  g_free(s);
  g_key_file_free(kf);
}

TEST_F(ConfTest, MissingFileGivesNoKeyFile) {
  UseConfigDir(root_);
  EXPECT_EQ(kt_conf_load(), nullptr);
}

TEST_F(ConfTest, OverlongPathIsTruncatedAndTheFileNotFound) {
  // A directory of 250 bytes: its full path needs 264, only 255 are kept.
  std::string dir = root_ + kSep;
  while (dir.size() < 250) dir += std::string(std::min<size_t>(60, 250 - dir.size()), 'd') + kSep;
  dir.resize(250);
  if (dir.back() == G_DIR_SEPARATOR) dir.back() = 'e';
  const std::string full = UseConfigDir(dir);
  WriteFile(full, "[DNS]\nTimeout=7\n", true);  // the file does exist at the full path

  const gchar *path = kt_conf_path();
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(std::string(path), full.substr(0, 255));
  EXPECT_EQ(kt_conf_load(), nullptr);
}

#ifdef _WIN32
// What an installed system sees: no XDG_CONFIG_DIRS, the file in kest\ under
// the common application-data folder.  A kest.ini already there is left alone.
TEST(ConfDefault, FileIsUnderTheCommonApplicationDataFolder) {
  g_unsetenv("XDG_CONFIG_DIRS");
  wchar_t folder[MAX_PATH];
  ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder),
            S_OK);
  gchar *utf8 =
      g_utf16_to_utf8(reinterpret_cast<const gunichar2 *>(folder), -1, nullptr, nullptr, nullptr);
  ASSERT_NE(utf8, nullptr);
  const std::string dir = std::string(utf8) + "\\kest", file = dir + "\\kest.ini";
  g_free(utf8);
  if (g_file_test(file.c_str(), G_FILE_TEST_EXISTS)) GTEST_SKIP() << "a configuration is installed";

  struct Cleanup {
    std::string file, dir;
    bool made_dir;
    ~Cleanup() {
      g_remove(file.c_str());
      if (made_dir) g_rmdir(dir.c_str());
    }
  } cleanup{file, dir, !g_file_test(dir.c_str(), G_FILE_TEST_IS_DIR)};
  ASSERT_EQ(g_mkdir_with_parents(dir.c_str(), 0700), 0);
  WriteFile(file, "[DNS]\nTimeout=7\n", true);

  const gchar *path = kt_conf_path();
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(std::string(path), file);
  GKeyFile *kf = kt_conf_load();
  ASSERT_NE(kf, nullptr);
  EXPECT_EQ(kt_key_file_get_integer(kf, "DNS", "Timeout", 3), 7);
  g_key_file_free(kf);
}
#endif

}  // namespace
