#include "app/port_probe.h"

#include <gtest/gtest.h>

#include "trading/webhook_listener.h"

namespace korvex {
namespace {

TEST(PortProbe, NamesTheSystemsReasonForAPortThatCannotBeListenedOn) {
  WebhookListener holder;
  ASSERT_TRUE(holder.start_http_listener(0));
  const std::uint16_t port = holder.port();
  EXPECT_EQ(listen_failure_reason("0.0.0.0", port), "Address already in use");
  holder.stop_http_listener();
  EXPECT_EQ(listen_failure_reason("0.0.0.0", port), "");
  EXPECT_EQ(listen_failure_reason("not-an-address", port), "invalid address not-an-address");
}

}  // namespace
}  // namespace korvex
