/*
 * Encrypts and decrypts single column values with AES-256-GCM through OpenSSL's EVP interface,
 * under a 32-byte key kept in a file, and supplies the Base64 codec that turns nonce, ciphertext
 * and tag into storable text. protect and unprotect both take the mutex and go through load_key,
 * which reads the key file once and keeps it in key_. Only protect lets load_key create the file.
 * A new key is written to a per-process temporary file, linked to the final name and then read
 * back, so programs racing to create it all end up using whichever key was linked first.
 */
#include "app/secret_box.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "trading/run_log.h"

namespace korvex {

namespace {

// The nonce is the first 12 bytes of every blob and is fed back as the GCM IV when decrypting.
constexpr size_t kNonceSize = 12;
// The tag follows the ciphertext; unprotect rejects any blob shorter than nonce plus tag, 28
// bytes.
constexpr size_t kTagSize = 16;

// Frees the cipher context on every early return in protect and unprotect.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Reads exactly `size` bytes; false on a short file or an error.
bool read_exact(int fd, uint8_t* out, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, out + got, size - got);
    // An interrupted read is retried; end of file before `size` bytes (n == 0) counts as a short
    // file.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  // One more read must report end of file, so a 33-byte file is refused instead of being cut to
  // 32.
  uint8_t extra;
  ssize_t n;
  do {
    n = ::read(fd, &extra, 1);
  } while (n < 0 && errno == EINTR);
  return n == 0;  // a longer file is not our key
}

// Loops over partial writes and retries EINTR; a write of zero bytes fails the call so the loop
// cannot spin.
bool write_all(int fd, const uint8_t* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The 6-bit value of a standard-alphabet character; -1 for anything else, including '=' and line
// breaks, which makes base64_decode fail.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// Each 3 bytes form a 24-bit value read as four 6-bit indices: "Man" is 0x4D616E, indices 19, 22,
// 5, 46, giving "TWFu".
std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Always a multiple of 4: 5 bytes reserve (5+2)/3*4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left gives two characters and "==" ("M" is 0x4D0000, indices 19 and 16, "TQ=="); two
  // bytes left give three characters and "=".
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = byte(i) << 16;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  // Padding is required, so a length that is not a multiple of 4 fails; the empty text decodes to
  // the empty string.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    // '=' is accepted only in the last group at positions 2 and 3; "ab=c" fails because a
    // character follows the padding.
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + static_cast<size_t>(k)];
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = base64_value(c);
      if (v[k] < 0) return std::nullopt;
    }
    // "TQ==" gives 19<<18 | 16<<12 = 0x4D0000: one byte 0x4D, and the low 16 bits are zero, so it
    // passes the canonical check.
    uint32_t n = static_cast<uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    out += static_cast<char>(n >> 16 & 0xFF);
    if (pad < 2) out += static_cast<char>(n >> 8 & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
    // Non-canonical: bits under the padding must be zero.
    if ((pad == 1 && (n & 0xFF) != 0) || (pad == 2 && (n & 0xFFFF) != 0)) return std::nullopt;
  }
  return out;
}

SecretBox::SecretBox(std::filesystem::path key_path) : key_path_(std::move(key_path)) {}

std::filesystem::path SecretBox::default_key_path() {
  std::filesystem::path base;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // Only an absolute XDG_CONFIG_HOME is used; with HOME unset as well the path is relative, under
  // ".config".
  if (xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = std::filesystem::path(home != nullptr ? home : "") / ".config";
  }
  return base / "korvex" / "secret.key";
}

bool SecretBox::load_key(bool create) {
  // Once loaded, the key is kept for the object's life and the file is not read again.
  if (key_) return true;
  Key key{};
  // Only a missing file (ENOENT) leads to creation below; any other open failure returns false.
  int fd = ::open(key_path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st{};
    const bool stated = ::fstat(fd, &st) == 0;
    if (stated && S_ISDIR(st.st_mode)) {
      // A folder opens for reading too; its mode says nothing about a key.
      ::close(fd);
      // std::exchange makes this notice appear once per SecretBox, however often a read is tried.
      if (!std::exchange(folder_named_, true))
        append_log(0, "\r\n密钥文件的位置 " + key_path_.string() + " 是一个文件夹，不是密钥文件，无法读取密钥；请移走该文件夹");
      return false;
    }
    // Any group or other bit counts: mode 0644 gives 0644 & 077 = 044, logged as "0644".
    const bool loose = stated && (st.st_mode & 077) != 0;
    bool ok = read_exact(fd, key.data(), key.size());
    ::close(fd);
    // Still used (the secrets stored under it are needed), but the trader
    // must learn that others can read it.
    if (loose) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      append_log(0, "\r\n密钥文件 " + key_path_.string() + " 的权限为 " + mode +
                        "，其他用户也能读取，请改为 0600（chmod 600）");
    }
    if (!ok) {
      OPENSSL_cleanse(key.data(), key.size());
      return false;  // never replace a key file we cannot read: it may hold the only key
    }
    key_ = key;
    OPENSSL_cleanse(key.data(), key.size());
    return true;
  }
  // unprotect passes create = false, so a read never makes a key.
  if (errno != ENOENT || !create) return false;

  const std::filesystem::path folder = key_path_.parent_path();
  std::error_code ec;
  // Only the last folder is made with mode 0700; its parents are made by create_directories, whose
  // error is ignored because mkdir then fails. EEXIST is accepted when another program made the
  // folder first.
  if (!folder.empty() && !std::filesystem::exists(folder, ec)) {
    std::filesystem::create_directories(folder.parent_path(), ec);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  // Failing here leaves nothing on disk.
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return false;
  // Written beside the final name and linked into place, so that a crash
  // never leaves a short key file and two programs starting at once agree
  // on one key.
  std::filesystem::path temp = key_path_;
  // The pid suffix gives each process its own temporary name; O_EXCL and O_NOFOLLOW make the open
  // fail rather than reuse a file or follow a link.
  temp += ".tmp" + std::to_string(::getpid());
  fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    OPENSSL_cleanse(key.data(), key.size());
    return false;
  }
  // Synced before linking, so the final name only ever points at 32 complete bytes; a failed close
  // also counts as a failed write.
  bool written = write_all(fd, key.data(), key.size()) && ::fsync(fd) == 0;
  written = ::close(fd) == 0 && written;
  OPENSSL_cleanse(key.data(), key.size());
  // link never replaces an existing file: EEXIST means another program's key is already in place,
  // which counts as success. The temporary name is removed in every case.
  if (written && ::link(temp.c_str(), key_path_.c_str()) != 0 && errno != EEXIST) written = false;
  ::unlink(temp.c_str());
  if (!written) return false;
  // With create = false this re-read cannot recurse further.
  return load_key(false);  // the key that won, ours or another program's
}

std::optional<std::string> SecretBox::protect(std::string_view plain, std::string_view column) {
  // An empty value needs no key; it has no prefix, so unprotect returns it as it is.
  if (plain.empty()) return std::string();
  std::lock_guard lock(mu_);
  if (!load_key(true)) return std::nullopt;

  // GCM ciphertext is as long as the plain text: 10 bytes make a 38-byte blob, 52 Base64
  // characters after the prefix.
  std::string blob(kNonceSize + plain.size() + kTagSize, '\0');
  auto* out = reinterpret_cast<uint8_t*>(blob.data());
  // A fresh random nonce for each call, so protecting the same value twice gives different stored
  // text.
  if (RAND_bytes(out, kNonceSize) != 1) return std::nullopt;

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The cipher is set first without a key so the IV length can be changed, then the key and nonce
  // are set. The column enters as associated data through an update with a null output. The tag is
  // written after the ciphertext.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key_->data(), out) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const uint8_t*>(column.data()),
                        static_cast<int>(column.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out + kNonceSize, &len,
                        reinterpret_cast<const uint8_t*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + kNonceSize + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          out + kNonceSize + plain.size()) != 1) {
    return std::nullopt;
  }
  return std::string(kProtectedPrefix) + base64_encode(blob);
}

SecretBox::Opened SecretBox::unprotect(std::string_view stored, std::string_view column) {
  // A value without the prefix is returned unchanged and counts as opened.
  if (stored.substr(0, kProtectedPrefix.size()) != kProtectedPrefix) return {std::string(stored), true};
  const Opened failed{std::string(), false};
  std::optional<std::string> blob = base64_decode(stored.substr(kProtectedPrefix.size()));
  // Fails on invalid Base64 and on blobs too short to hold a nonce and a tag; exactly 28 bytes is
  // an empty ciphertext.
  if (!blob || blob->size() < kNonceSize + kTagSize) return failed;

  std::lock_guard lock(mu_);
  // A missing key is never created here, so every protected value fails to open.
  if (!load_key(false)) return failed;

  const auto* in = reinterpret_cast<const uint8_t*>(blob->data());
  const size_t cipher_size = blob->size() - kNonceSize - kTagSize;
  std::string plain(cipher_size, '\0');
  auto* out = reinterpret_cast<uint8_t*>(plain.data());
  // The tag is copied out so it can be handed to OpenSSL before the final check.
  std::vector<uint8_t> tag(in + kNonceSize + cipher_size, in + blob->size());

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int final_len = 0;
  // DecryptFinal checks the tag: a different key, altered bytes or another column name all fail
  // here.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key_->data(), in) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const uint8_t*>(column.data()),
                        static_cast<int>(column.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out, &len, in + kNonceSize, static_cast<int>(cipher_size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + len, &final_len) != 1) {
    // Wipes whatever was decrypted before the tag check failed.
    OPENSSL_cleanse(plain.data(), plain.size());
    return failed;
  }
  return {std::move(plain), true};
}

}  // namespace korvex
