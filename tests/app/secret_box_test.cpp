/*
 * Tests of SecretBox and its base64 helpers: encoding against fixed vectors, protect/unprotect
 * round trips through a key file made on the first protect, failures that read as empty, and how
 * the key file's mode and kind shape the run log. Each fixture works under its own TempDir, so a
 * key made in one test is never seen by another. Tests that inspect the log install a
 * MemoryLogSink before the box is used and clear it with nullptr afterwards.
 */
#include "app/secret_box.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "app_test_util.h"
#include "trading/run_log.h"

namespace korvex {
namespace {

// Only the permission bits (mask 0777) are returned, so the file type bits never affect the
// comparison; a failed stat is recorded as a test failure but still returns the zeroed mode.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(Base64, KnownVectorsAndRejects) {
  // Each pair is checked both ways; the last holds a zero byte, built with an explicit length of 3
  // so the std::string does not stop at it.
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\xff\x00\xfe", 3), "/wD+"}};
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64_encode(plain), encoded);
    EXPECT_EQ(base64_decode(encoded), plain) << encoded;
  }
  // The rejects cover short or excess padding, padding inside the text, a newline, a character
  // outside the alphabet and, in "Zh==", leftover bits that are not zero.
  for (const char* bad : {"Zg=", "Zg", "Z===", "Zh==", "Zm9v\n", "Zm=v", "Zm9v====", "Zm9*"})
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
}

class SecretBoxTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
  // Two folder levels below the TempDir that do not exist yet, so the first protect must create
  // them.
  std::filesystem::path key_path_ = dir_.path() / "cfg" / "korvex" / "secret.key";
};

TEST_F(SecretBoxTest, RoundTripWithKeyMadeOnFirstProtect) {
  SecretBox box(key_path_);
  // Unprotect before any key exists fails instead of creating a key.
  EXPECT_EQ(box.unprotect("kvx1:AAAA", "Skey").ok, false);
  EXPECT_FALSE(std::filesystem::exists(key_path_)) << "a read must not make a key";

  const std::string secret = "s3cr3t-密钥";
  auto stored = box.protect(secret, "Skey");
  ASSERT_TRUE(stored.has_value());
  // rfind with start 0 looks for the prefix at position 0 only.
  EXPECT_EQ(stored->rfind("kvx1:", 0), 0u);
  EXPECT_EQ(stored->find(secret), std::string::npos);
  // A second protect of the same text must differ, so stored values cannot be compared to find
  // equal secrets.
  EXPECT_NE(*box.protect(secret, "Skey"), *stored) << "fresh nonce each time";

  EXPECT_EQ(std::filesystem::file_size(key_path_), 32u);
  EXPECT_EQ(mode_of(key_path_), 0600u);
  EXPECT_EQ(mode_of(key_path_.parent_path()), 0700u);

  // A second box (the next program start) reads the same key.
  SecretBox again(key_path_);
  // A separate box opening the value shows the key is read back from disk, not held only in the
  // first object.
  auto opened = again.unprotect(*stored, "Skey");
  EXPECT_TRUE(opened.ok);
  EXPECT_EQ(opened.value, secret);
}

TEST_F(SecretBoxTest, PlainAndEmptyValues) {
  SecretBox box(key_path_);
  // An empty secret protects to an empty string, and the optional still holds a value.
  EXPECT_EQ(box.protect("", "ddapi"), std::string());
  // Values without the exact lowercase "kvx1:" prefix, including "kvx1" without the colon and the
  // upper-case form, come back unchanged with ok set.
  for (const std::string plain : {"", "plain-token", "kvx1", "KVX1:abc"}) {
    auto opened = box.unprotect(plain, "ddapi");
    EXPECT_TRUE(opened.ok);
    EXPECT_EQ(opened.value, plain);
  }
}

TEST_F(SecretBoxTest, UndecryptableValuesReadEmpty) {
  SecretBox box(key_path_);
  const std::string stored = *box.protect("passphrase", "PASSPHRASE");
  std::string tampered = stored;
  // Index 10 lies past the five-character prefix; the swap always changes the character and keeps
  // it valid base64.
  tampered[10] = tampered[10] == 'A' ? 'B' : 'A';

  test::TempDir other_dir;
  SecretBox other_key(other_dir.path() / "secret.key");
  // This box's path differs from box's, so the key it creates differs too.
  ASSERT_TRUE(other_key.protect("x", "Skey").has_value());  // makes a different key

  struct Case {
    const char* what;
    SecretBox* box;
    std::string stored;
    std::string column;
  } cases[] = {
      {"tampered", &box, tampered, "PASSPHRASE"},
      {"other column", &box, stored, "Skey"},
      {"wrong key", &other_key, stored, "PASSPHRASE"},
      {"not base64", &box, "kvx1:***", "PASSPHRASE"},
      {"too short", &box, "kvx1:AAAA", "PASSPHRASE"},
      {"prefix only", &box, "kvx1:", "PASSPHRASE"},
  };
  // Every failure gives ok false and an empty value, never partial text.
  for (auto& c : cases) {
    auto opened = c.box->unprotect(c.stored, c.column);
    EXPECT_FALSE(opened.ok) << c.what;
    EXPECT_EQ(opened.value, "") << c.what;
  }
}

// A key others may read still opens the secrets (they are needed to trade),
// and the run log names the file; a private key goes unmentioned.
TEST_F(SecretBoxTest, KeyReadableByOthersIsUsedAndNamedInTheRunLog) {
  // The key is made once; the loop only changes its mode, so every mode opens the same stored
  // value.
  const std::string stored = *SecretBox(key_path_).protect("token", "ddapi");
  for (const mode_t mode : {0600, 0640, 0644, 0604}) {
    ASSERT_EQ(::chmod(key_path_.c_str(), mode), 0);
    auto sink = std::make_shared<MemoryLogSink>();
    set_log_sink(sink);
    SecretBox box(key_path_);
    const auto opened = box.unprotect(stored, "ddapi");
    // A second unprotect on the same box lets the one-entry check below show the notice is logged
    // once per box, not per call.
    box.unprotect(stored, "ddapi");
    set_log_sink(nullptr);
    EXPECT_TRUE(opened.ok) << std::oct << mode;
    EXPECT_EQ(opened.value, "token") << std::oct << mode;
    const auto entries = sink->entries(0);
    if (mode == 0600) {
      EXPECT_TRUE(entries.empty());
    } else {
      ASSERT_EQ(entries.size(), 1u) << std::oct << mode;
      EXPECT_NE(entries[0].find(key_path_.string()), std::string::npos) << entries[0];
    }
  }
}

TEST_F(SecretBoxTest, UnreadableKeyIsNeverReplaced) {
  std::filesystem::create_directories(key_path_.parent_path());
  {
    // Five bytes stand where the 32-byte key belongs.
    std::ofstream short_key(key_path_, std::ios::binary);
    short_key << "short";
  }
  SecretBox box(key_path_);
  // protect fails rather than overwriting the file, whose contents are checked next.
  EXPECT_FALSE(box.protect("secret", "Skey").has_value());
  EXPECT_EQ(test::read_file(key_path_), "short");
}

// A folder where the key file belongs opens for reading like a file: it is
// named as a folder (once), never as a key with the folder's mode, and no key
// is made in its place.
TEST_F(SecretBoxTest, AFolderAtTheKeyPathIsNamedAsAFolder) {
  test::TempDir other_dir;
  // A valid value from another key, so the unprotect below fails only because the key path is a
  // folder.
  const std::string stored = *SecretBox(other_dir.path() / "secret.key").protect("secret", "Skey");
  std::filesystem::create_directories(key_path_);
  // 0755 has group and other read bits, which would draw the readable-key notice if the folder
  // were treated as a key file.
  ASSERT_EQ(::chmod(key_path_.c_str(), 0755), 0);
  auto sink = std::make_shared<MemoryLogSink>();
  set_log_sink(sink);
  SecretBox box(key_path_);
  EXPECT_FALSE(box.protect("secret", "Skey").has_value());
  EXPECT_FALSE(box.unprotect(stored, "Skey").ok);
  set_log_sink(nullptr);
  const auto entries = sink->entries(0);
  // Exactly one entry, although both protect and unprotect fail.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NE(entries[0].find(key_path_.string() + " 是一个文件夹"), std::string::npos) << entries[0];
  EXPECT_EQ(entries[0].find("权限"), std::string::npos) << entries[0];
  EXPECT_TRUE(std::filesystem::is_directory(key_path_));
  EXPECT_TRUE(std::filesystem::is_empty(key_path_));
}

// XDG_CONFIG_HOME is used only when absolute; a relative or absent value falls back to
// HOME/.config. Both variables are saved first because the environment is shared by the whole test
// process.
TEST(SecretBoxPath, XdgThenHome) {
  const char* old_xdg = std::getenv("XDG_CONFIG_HOME");
  const char* old_home = std::getenv("HOME");
  std::string saved_xdg = old_xdg ? old_xdg : "";
  std::string saved_home = old_home ? old_home : "";
  ::setenv("HOME", "/home/trader", 1);
  ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(SecretBox::default_key_path(), "/cfg/korvex/secret.key");
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  EXPECT_EQ(SecretBox::default_key_path(), "/home/trader/.config/korvex/secret.key");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(SecretBox::default_key_path(), "/home/trader/.config/korvex/secret.key");
  if (old_xdg) ::setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1);
  // HOME is unset again if it was absent before, so the environment ends as it began.
  if (old_home) ::setenv("HOME", saved_home.c_str(), 1); else ::unsetenv("HOME");
}

}  // namespace
}  // namespace korvex
