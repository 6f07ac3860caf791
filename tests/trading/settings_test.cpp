#include "trading/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "trading/run_log.h"

namespace korvex {
namespace {

TEST(Settings, OnlyHttpsOrLoopbackBaseUrls) {
  struct Row {
    const char* url;
    bool allowed;
  } rows[] = {
      {"https://www.okx.com", true},
      {"HTTPS://www.okx.com", true},
      {"https://aws.okx.com:8443", true},
      {"http://127.0.0.1:34567", true},
      {"http://127.9.8.7", true},
      {"http://localhost:8080", true},
      {"http://LOCALHOST", true},
      {"http://[::1]:9000", true},
      {"http://www.okx.com", false},
      {"http://128.0.0.1", false},
      {"http://127.0.0.1.evil.example", false},
      {"http://127.evil.example", false},
      {"http://127.0.0.1@evil.example", false},  // the host is after the "@"
      {"http://evil.example@127.0.0.1", true},
      {"http://[::2]", false},
      {"http://127.0.0.256", false},
      {"ftp://127.0.0.1", false},
      {"https://", false},
      {"www.okx.com", false},
      {"", false},
  };
  for (const auto& r : rows) EXPECT_EQ(base_url_allowed(r.url), r.allowed) << r.url;
}

TEST(Settings, ChoosingTheBaseUrl) {
  bool refused = true;
  EXPECT_EQ(choose_base_url(nullptr, kDefaultOkxBaseUrl, &refused), "https://www.okx.com");
  EXPECT_FALSE(refused);
  EXPECT_EQ(choose_base_url("", kDefaultOkxBaseUrl, &refused), "https://www.okx.com");
  EXPECT_FALSE(refused);
  EXPECT_EQ(choose_base_url("http://127.0.0.1:5000/", kDefaultOkxBaseUrl, &refused), "http://127.0.0.1:5000");
  EXPECT_FALSE(refused);
  EXPECT_EQ(choose_base_url("http://example.com", kDefaultDingtalkBaseUrl, &refused), "https://oapi.dingtalk.com");
  EXPECT_TRUE(refused);
}

TEST(Settings, ARefusedSettingIsRefusedAndLoggedWithoutItsValue) {
  auto sink = std::make_shared<MemoryLogSink>();
  set_log_sink(sink);
  setenv("KORVEX_TEST_BASE_URL", "http://user:secret@example.com", 1);
  // Never the live exchange in place of a mistyped test address.
  EXPECT_EQ(read_base_url_setting("KORVEX_TEST_BASE_URL", kDefaultOkxBaseUrl), std::nullopt);
  unsetenv("KORVEX_TEST_BASE_URL");
  set_log_sink(nullptr);
  ASSERT_EQ(sink->entries(0).size(), 1u);
  EXPECT_NE(sink->entries(0)[0].find("KORVEX_TEST_BASE_URL"), std::string::npos);
  EXPECT_EQ(sink->entries(0)[0].find("secret"), std::string::npos);
}

}  // namespace
}  // namespace korvex
