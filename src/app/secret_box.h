// Secrets at rest: the passphrase, secret key and robot token columns of the
// account table are stored encrypted with AES-256-GCM under a per-user key.
//
// Stored form: "kvx1:" + Base64(nonce(12) || ciphertext || tag(16)); the
// column name is the associated data, so a value moved into another column
// does not decrypt. A stored value without the prefix is plain text (rows
// written before protection existed); the empty value stays empty.
//
// The key is 32 random bytes in a file only the user can read; it is made on
// the first protect, never on a read (a fresh key could decrypt nothing). A
// key file others may read is still used, and named in the run log.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace korvex {

inline constexpr std::string_view kProtectedPrefix = "kvx1:";

class SecretBox {
 public:
  // `key_path`: the key file; its folder is made (0700) when missing.
  explicit SecretBox(std::filesystem::path key_path);

  // $XDG_CONFIG_HOME/korvex/secret.key, or $HOME/.config/korvex/secret.key
  // when XDG_CONFIG_HOME is unset or not absolute.
  static std::filesystem::path default_key_path();

  const std::filesystem::path& key_path() const { return key_path_; }

  // The stored form of `plain` for `column`; nullopt when the key cannot be
  // read or made (the caller must then not store the value at all).
  std::optional<std::string> protect(std::string_view plain, std::string_view column);

  struct Opened {
    std::string value;
    bool ok = true;  // false: protected but not decryptable (value empty)
  };
  // The plain value of a stored value of `column`.
  Opened unprotect(std::string_view stored, std::string_view column);

 private:
  using Key = std::array<uint8_t, 32>;
  bool load_key(bool create);

  std::filesystem::path key_path_;
  std::mutex mu_;
  std::optional<Key> key_;
  bool folder_named_ = false;  // the key path is a folder, and the run log says so
};

// Base64 (standard alphabet, padded, no line breaks).
std::string base64_encode(std::string_view bytes);
// nullopt for anything that is not canonical padded Base64.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace korvex
