// HTTPS serving: certificates made at test time by a test CA, a libcurl
// client that verifies them, server names (SNI), and the refusals.
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>

#include "support/loopback_socket.h"
#include "support/test_ca.h"
#include "web/http_server.h"

using namespace korvex;
using korvex::test::TestCa;

namespace {

// Files of one test, removed with it.
class TempFiles {
 public:
  // The name joins the process id with a counter shared by every TempFiles in the process, so two
  // fixtures or two concurrent test processes get different directories, e.g.
  // "korvex-https-4711-3".
  TempFiles() {
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("korvex-https-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    std::filesystem::create_directories(dir_);
  }
  ~TempFiles() {
    // The error_code overload of remove_all reports failure through ec instead of throwing, so a
    // leftover file cannot make the destructor throw.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string write(const std::string& name, const std::string& text) {
    auto path = dir_ / name;
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before its path is returned; binary mode keeps the PEM bytes unchanged.
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }

 private:
  std::filesystem::path dir_;
};

// code holds libcurl's transfer outcome; status stays 0 when no HTTP response arrived, as after a
// refused handshake.
struct CurlResult {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
};

// libcurl write callback: appends each chunk to the std::string passed as WRITEDATA and returns
// the full byte count, since any other count makes libcurl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// A GET that verifies the server against `ca_pem`; `host` resolves to 127.0.0.1.
CurlResult curl_get(const std::string& scheme, const std::string& host, std::uint16_t port, const std::string& ca_pem,
                    long ssl_version = CURL_SSLVERSION_DEFAULT, const char* ciphers = nullptr,
                    const TestCa::Leaf* client = nullptr) {
  CurlResult result;
  CURL* curl = curl_easy_init();
  const std::string url = scheme + "://" + host + ":" + std::to_string(port) + "/";
  curl_slist* resolve = curl_slist_append(nullptr, (host + ":" + std::to_string(port) + ":127.0.0.1").c_str());
  // CURL_BLOB_COPY makes libcurl keep its own copy of the bytes, so the blob can be a local here.
  curl_blob ca{const_cast<char*>(ca_pem.data()), ca_pem.size(), CURL_BLOB_COPY};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
  curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &ca);
  // With no CA directory and only the blob as CA bundle, the one CA given is the only trust
  // anchor.
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  // Value 2 requires the certificate to hold the requested host name, which the "other.test" and
  // "c.test" cases rely on.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // ssl_version may OR a minimum version with a CURL_SSLVERSION_MAX_ value to pin a range.
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, ssl_version);
  if (ciphers) curl_easy_setopt(curl, CURLOPT_SSL_CIPHER_LIST, ciphers);
  curl_blob cert{}, key{};
  if (client) {
    cert = {const_cast<char*>(client->cert_pem.data()), client->cert_pem.size(), CURL_BLOB_COPY};
    key = {const_cast<char*>(client->key_pem.data()), client->key_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(curl, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(curl, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(curl, CURLOPT_SSLKEY_BLOB, &key);
    curl_easy_setopt(curl, CURLOPT_SSLKEYTYPE, "PEM");
  }
  // "*" bypasses any proxy from the environment, so the request always goes straight to loopback.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // Bounds a stalled handshake or a server that never answers to five seconds.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
  result.code = curl_easy_perform(curl);
  // Read even after a failure; it then leaves status at 0.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  curl_slist_free_all(resolve);
  curl_easy_cleanup(curl);
  return result;
}

// Function-local static: one CA made on first use and shared by every test, so all leaves verify
// against the same PEM.
TestCa& test_ca() {
  static TestCa ca("Korvex HTTPS test CA");
  return ca;
}

// An HTTPS server on 127.0.0.1, port 0, answering every request with what
// its connection's TLS session agreed: "<context index> <server name> <protocol> <cipher>".
class HttpsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reply body reports the chosen context index, SNI name, protocol and cipher, which the
    // tests match by prefix; without session info it is "no session".
    server_.set_on_message_complete([this](HttpServerHandle s, HttpRequest r) {
      TlsSessionInfo info;
      std::string body = server_.get_ssl_session_info(s, r.connection_id, info)
                             ? std::to_string(info.context_index) + " " + info.server_name + " " + info.protocol +
                                   " " + info.cipher
                             : "no session";
      server_.send_response(s, r.connection_id, 200, "", {}, body);
      return 0;
    });
    // true asks for a secure server; a handle of 0 or below means creation failed.
    handle_ = server_.create(true);
    ASSERT_GT(handle_, 0);
    EXPECT_TRUE(server_.is_secure(handle_));
  }
  void TearDown() override { server_.destroy(handle_, true); }

  // Port 0 lets the system pick a free port; get_listen_address reads the real one into port_,
  // which every later get() uses.
  bool start() {
    if (!server_.start(handle_, "127.0.0.1", 0)) return false;
    std::string address;
    return server_.get_listen_address(handle_, address, port_);
  }
  CurlResult get(const std::string& host = "localhost", long ssl_version = CURL_SSLVERSION_DEFAULT) {
    return curl_get("https", host, port_, test_ca().pem, ssl_version);
  }

  // Declared before server_, so the temporary certificate files are removed only after the server
  // is destroyed.
  TempFiles files_;
  HttpServerBinding server_;
  HttpServerHandle handle_ = 0;
  std::uint16_t port_ = 0;
};

// Each row clears the contexts, loads one leaf by a different route, starts the server, checks
// that a verifying client gets a 200, and stops again.
TEST_F(HttpsServer, ContextsFromFilesOrMemoryServeAVerifyingClient) {
  const std::string password = "s3cret-pass";
  auto plain = test_ca().issue("DNS:localhost");
  auto locked = test_ca().issue("DNS:localhost", password);
  struct Row {
    const char* what;
    std::function<bool()> setup;
  } rows[] = {
      {"files",
       [&] {
         return server_.setup_ssl_context(handle_, tls_verify_none, files_.write("c.pem", plain.cert_pem),
                                          files_.write("k.pem", plain.key_pem));
       }},
      {"memory", [&] { return server_.setup_ssl_context_by_memory(handle_, tls_verify_none, plain.cert_pem, plain.key_pem); }},
      {"files, key under a password",
       [&] {
         return server_.setup_ssl_context(handle_, tls_verify_none, files_.write("c2.pem", locked.cert_pem),
                                          files_.write("k2.pem", locked.key_pem), password);
       }},
      {"memory, key under a password",
       [&] {
         return server_.setup_ssl_context_by_memory(handle_, tls_verify_none, locked.cert_pem, locked.key_pem,
                                                    password);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row starts from no context; for the first row there is none yet.
    server_.cleanup_ssl_context(handle_);
    ASSERT_TRUE(row.setup());
    ASSERT_TRUE(start());
    CurlResult r = get();
    EXPECT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
    EXPECT_EQ(r.status, 200);
    // rfind(prefix, 0) == 0 is a starts-with test: context 0, server name localhost, any TLS 1.x
    // protocol.
    EXPECT_EQ(r.body.rfind("0 localhost TLSv1.", 0), 0u) << r.body;
    // Stopped so the next row can load a new context and start again on a fresh port.
    ASSERT_TRUE(server_.stop(handle_));
  }

  // A wrong password or a key of another certificate: refused, and the
  // reason names neither the key nor its password.
  const std::string other_key = test_ca().issue("DNS:localhost").key_pem;
  // The wrong password must fail, and the error text is checked to hold neither that password nor
  // PEM key markers.
  EXPECT_FALSE(server_.setup_ssl_context_by_memory(handle_, tls_verify_none, locked.cert_pem, locked.key_pem,
                                                   "wrong-pass"));
  std::string why = server_.get_last_error_desc(handle_);
  EXPECT_FALSE(why.empty());
  EXPECT_EQ(why.find("wrong-pass"), std::string::npos);
  EXPECT_EQ(why.find("PRIVATE KEY"), std::string::npos);
  EXPECT_FALSE(server_.setup_ssl_context_by_memory(handle_, tls_verify_none, plain.cert_pem, other_key));
  // Paths that do not exist must fail with ssl_env_not_ready as the recorded error.
  EXPECT_FALSE(server_.setup_ssl_context(handle_, tls_verify_none, "/nonexistent/c.pem", "/nonexistent/k.pem"));
  EXPECT_EQ(server_.get_last_error(handle_), ServerError::ssl_env_not_ready);
  // The context that worked last is still in place.
  ASSERT_TRUE(start());
  // None of the three failed setups replaced the password-protected context from the last row, so
  // it still serves.
  EXPECT_EQ(get().code, CURLE_OK);
}

TEST_F(HttpsServer, RefusesUntrustedCertificatesPlainHttpAndOldProtocols) {
  auto leaf = test_ca().issue("DNS:localhost");
  ASSERT_TRUE(server_.setup_ssl_context_by_memory(handle_, tls_verify_none, leaf.cert_pem, leaf.key_pem));
  ASSERT_TRUE(start());
  // A second, unrelated CA whose PEM the first row's client trusts instead of the server's issuer.
  TestCa stranger("Korvex stranger CA");
  struct Row {
    const char* what;
    std::function<CurlResult()> request;
  } rows[] = {
      {"a client that trusts another CA", [&] { return curl_get("https", "localhost", port_, stranger.pem); }},
      {"a name the certificate does not hold", [&] { return get("other.test"); }},
      {"plain HTTP", [&] { return curl_get("http", "localhost", port_, test_ca().pem); }},
      // The client's own floor lowered too, so that only the server refuses.
      {"TLS 1.1 at most",
       [&] {
         // Minimum TLS 1.0 OR'd with maximum TLS 1.1; "@SECLEVEL=0" lowers the client library's
         // own security level so that it offers these versions and any refusal comes from the
         // server.
         return curl_get("https", "localhost", port_, test_ca().pem,
                         static_cast<long>(CURL_SSLVERSION_TLSv1_0) | CURL_SSLVERSION_MAX_TLSv1_1,
                         "DEFAULT:@SECLEVEL=0");
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    CurlResult r = row.request();
    // Each case must fail in libcurl, and no body may arrive.
    EXPECT_NE(r.code, CURLE_OK);
    EXPECT_EQ(r.body, "");
  }
  // Refusals leave the server serving.
  EXPECT_EQ(get().code, CURLE_OK);
}

// Context 0 is the default from setup; added contexts get the next indices and are picked by
// binding the server name to them.
TEST_F(HttpsServer, ServerNamesChooseTheirCertificates) {
  auto fallback = test_ca().issue("DNS:localhost");
  auto a = test_ca().issue("DNS:a.test");
  auto b = test_ca().issue("DNS:*.b.test");
  // Adding before any default context is set must return -1.
  EXPECT_EQ(server_.add_ssl_context_by_memory(handle_, tls_verify_none, a.cert_pem, a.key_pem), -1);  // no default yet
  ASSERT_TRUE(server_.setup_ssl_context_by_memory(handle_, tls_verify_none, fallback.cert_pem, fallback.key_pem));
  const int ia = server_.add_ssl_context(handle_, tls_verify_none, files_.write("a.pem", a.cert_pem),
                                         files_.write("a.key", a.key_pem));
  const int ib = server_.add_ssl_context_by_memory(handle_, tls_verify_none, b.cert_pem, b.key_pem);
  EXPECT_EQ(ia, 1);
  EXPECT_EQ(ib, 2);
  // Bound as "A.test" but requested as "a.test", so the test expects name matching to ignore case.
  ASSERT_TRUE(server_.bind_ssl_server_name(handle_, "A.test", ia));
  ASSERT_TRUE(server_.bind_ssl_server_name(handle_, "*.b.test", ib));
  // Index 3 was never added, so the binding is refused.
  EXPECT_FALSE(server_.bind_ssl_server_name(handle_, "c.test", 3));
  ASSERT_TRUE(start());
  struct Row {
    const char* host;
    const char* body_start;
  } rows[] = {{"a.test", "1 a.test TLSv1."}, {"x.b.test", "2 x.b.test TLSv1."}, {"localhost", "0 localhost TLSv1."}};
  // Each host must reach its own context: 1 for a.test, 2 through the wildcard, 0 for the default.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.host);
    CurlResult r = get(row.host);
    ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
    EXPECT_EQ(r.body.rfind(row.body_start, 0), 0u) << r.body;
  }
  // A name no certificate holds gets the default one, which does not verify.
  EXPECT_EQ(get("c.test").code, CURLE_PEER_FAILED_VERIFICATION);

  // A server-name callback chooses in place of the bindings; a negative
  // answer refuses the handshake.
  ASSERT_TRUE(server_.stop(handle_));
  // A fresh setup replaces the earlier contexts; the callback maps a name to an index, 0 for the
  // default and -1 to refuse, e.g. "a.test" gives 1.
  ASSERT_TRUE(server_.setup_ssl_context_by_memory(handle_, tls_verify_none, fallback.cert_pem, fallback.key_pem, "",
                                                  "", [](const std::string& name) {
                                                    return name == "a.test" ? 1 : name == "no.test" ? -1 : 0;
                                                  }));
  // Index 1 again, since the setup above reset the list of added contexts.
  EXPECT_EQ(server_.add_ssl_context_by_memory(handle_, tls_verify_none, a.cert_pem, a.key_pem), 1);
  ASSERT_TRUE(start());
  EXPECT_EQ(get("a.test").body.rfind("1 a.test", 0), 0u);
  EXPECT_NE(get("no.test").code, CURLE_OK);
}

TEST_F(HttpsServer, CipherListHandshakeByHandAndCleanup) {
  // A non-empty default list is expected before any context exists.
  EXPECT_FALSE(server_.get_ssl_cipher_list(handle_).empty());
  EXPECT_FALSE(server_.set_ssl_cipher_list(handle_, "NO-SUCH-CIPHER"));
  // With this single suite the handshake can only succeed if the leaf from the test CA carries an
  // EC key.
  ASSERT_TRUE(server_.set_ssl_cipher_list(handle_, "ECDHE-ECDSA-AES128-GCM-SHA256"));
  EXPECT_EQ(server_.get_ssl_cipher_list(handle_), "ECDHE-ECDSA-AES128-GCM-SHA256");
  auto leaf = test_ca().issue("DNS:localhost");
  ASSERT_TRUE(server_.setup_ssl_context_by_memory(handle_, tls_verify_none, leaf.cert_pem, leaf.key_pem));

  // The handshake waits for the owner of the connection to start it.
  std::atomic<int> first{-1}, second{-1};
  // Both calls run on the accepting thread; the test expects the first to start the handshake (1)
  // and the second to report it already started (0).
  server_.set_on_accept([&](HttpServerHandle s, ConnectionId c, int) {
    first = server_.start_ssl_handshake(s, c);
    second = server_.start_ssl_handshake(s, c);
    return 0;
  });
  // Without auto handshake, no TLS starts until the accept callback calls start_ssl_handshake.
  ASSERT_TRUE(server_.set_ssl_auto_handshake(handle_, false));
  EXPECT_FALSE(server_.is_ssl_auto_handshake(handle_));
  ASSERT_TRUE(start());
  // Pinned to TLS 1.2 both ways because the cipher string names a TLS 1.2 suite; TLS 1.3 suites
  // are configured separately in OpenSSL.
  CurlResult r = get("localhost", static_cast<long>(CURL_SSLVERSION_TLSv1_2) | CURL_SSLVERSION_MAX_TLSv1_2);
  ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  EXPECT_EQ(r.body, "0 localhost TLSv1.2 ECDHE-ECDSA-AES128-GCM-SHA256");
  EXPECT_EQ(first.load(), 1);
  EXPECT_EQ(second.load(), 0);

  // After clean-up no connection gets a handshake, and a stopped server
  // cannot start again until a context is set up.
  server_.cleanup_ssl_context(handle_);
  // The server is still listening, but with no context the connection cannot complete a handshake.
  EXPECT_NE(get().code, CURLE_OK);
  ASSERT_TRUE(server_.stop(handle_));
  // A restart after clean-up must fail with ssl_env_not_ready.
  EXPECT_FALSE(start());
  EXPECT_EQ(server_.get_last_error(handle_), ServerError::ssl_env_not_ready);
}

TEST_F(HttpsServer, ClientCertificatesAreCheckedAgainstTheGivenCas) {
  auto leaf = test_ca().issue("DNS:localhost");
  // The third argument marks the leaf for client authentication; the empty string leaves its key
  // without a password.
  auto client = test_ca().issue("DNS:client.test", "", "clientAuth");
  TestCa stranger("Korvex stranger CA");
  auto foreign = stranger.issue("DNS:client.test", "", "clientAuth");
  const std::string ca_file = files_.write("ca.pem", test_ca().pem);
  // A hashed directory as `openssl rehash` leaves it: a link named by the
  // hash of the CA's subject.
  const std::filesystem::path ca_dir = std::filesystem::path(ca_file).parent_path() / "cas";
  std::filesystem::create_directories(ca_dir);
  {
    // Length -1 tells BIO_new_mem_buf to use strlen, which works because std::string data is
    // NUL-terminated.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(test_ca().pem.data(), -1), &BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> ca(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
    ASSERT_TRUE(ca);
    // Eight hex digits plus ".0" need 11 bytes with the NUL, e.g. "1a2b3c4d.0", which fits in 16.
    char link[16];
    std::snprintf(link, sizeof link, "%08lx.0", X509_subject_name_hash(ca.get()));
    std::filesystem::create_symlink(ca_file, ca_dir / link);
  }
  // A CA path that is not there is refused, not taken for an empty directory.
  EXPECT_FALSE(server_.setup_ssl_context(handle_, tls_verify_peer | tls_verify_fail_if_no_peer_cert,
                                         files_.write("s0.pem", leaf.cert_pem), files_.write("s0.key", leaf.key_pem),
                                         "", (ca_dir / "missing").string()));
  // The CAs from memory, then from a file, then from a hashed directory.
  const std::function<bool()> setups[] = {
      [&] {
        // Peer verification plus fail-if-no-peer-cert makes the server demand a client certificate
        // signed by the given CAs.
        return server_.setup_ssl_context_by_memory(handle_, tls_verify_peer | tls_verify_fail_if_no_peer_cert,
                                                   leaf.cert_pem, leaf.key_pem, "", test_ca().pem);
      },
      [&] {
        return server_.setup_ssl_context(handle_, tls_verify_peer | tls_verify_fail_if_no_peer_cert,
                                         files_.write("s.pem", leaf.cert_pem), files_.write("s.key", leaf.key_pem), "",
                                         ca_file);
      },
      [&] {
        // Reuses the s.pem and s.key names; write overwrites the files from the previous row.
        return server_.setup_ssl_context(handle_, tls_verify_peer | tls_verify_fail_if_no_peer_cert,
                                         files_.write("s.pem", leaf.cert_pem), files_.write("s.key", leaf.key_pem), "",
                                         ca_dir.string());
      },
  };
  for (const auto& setup : setups) {
    server_.cleanup_ssl_context(handle_);
    ASSERT_TRUE(setup());
    ASSERT_TRUE(start());
    // Runs the same verifying GET, optionally presenting a client leaf.
    auto with = [&](const TestCa::Leaf* c) {
      return curl_get("https", "localhost", port_, test_ca().pem, CURL_SSLVERSION_DEFAULT, nullptr, c);
    };
    CurlResult r = with(&client);
    EXPECT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
    EXPECT_EQ(r.status, 200);
    // Without a client certificate the handshake must fail, since one is required.
    EXPECT_NE(with(nullptr).code, CURLE_OK);   // no certificate
    EXPECT_NE(with(&foreign).code, CURLE_OK);  // one the CAs did not sign
    ASSERT_TRUE(server_.stop(handle_));
  }
}

// A server created without TLS must reject every TLS call, even on a live connection.
TEST(HttpsServerPlain, SslOperationsOnAPlainServerFail) {
  std::promise<ConnectionId> accepted;
  HttpServerBinding server;
  // The promise hands the accepted connection id from the server's thread to the test.
  server.set_on_accept([&](HttpServerHandle, ConnectionId c, int) {
    accepted.set_value(c);
    return 0;
  });
  auto h = server.create(false);
  auto leaf = test_ca().issue("DNS:localhost");
  EXPECT_FALSE(server.is_secure(h));
  EXPECT_FALSE(server.setup_ssl_context_by_memory(h, tls_verify_none, leaf.cert_pem, leaf.key_pem));
  EXPECT_EQ(server.add_ssl_context_by_memory(h, tls_verify_none, leaf.cert_pem, leaf.key_pem), -1);
  EXPECT_FALSE(server.set_ssl_cipher_list(h, "DEFAULT"));
  // A plain server reports an empty cipher list.
  EXPECT_EQ(server.get_ssl_cipher_list(h), "");
  ASSERT_TRUE(server.start(h, "127.0.0.1", 0));
  std::string address;
  std::uint16_t port = 0;
  ASSERT_TRUE(server.get_listen_address(h, address, port));
  // The client only has to connect so that an accept occurs; no TLS is spoken.
  korvex::test::LoopbackSocket client(port);
  auto id = accepted.get_future();
  // Bounded wait so a missing accept fails the test instead of hanging it.
  ASSERT_EQ(id.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const ConnectionId c = id.get();
  EXPECT_TRUE(server.is_connected(h, c));
  // No handshake can start on a connection of a plain server.
  EXPECT_FALSE(server.start_ssl_handshake(h, c));
  TlsSessionInfo info;
  EXPECT_FALSE(server.get_ssl_session_info(h, c, info));
}

}  // namespace
