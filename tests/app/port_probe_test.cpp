/*
 * Tests the port probe against real sockets and a built /proc tree. listen_failure_reason gives
 * the system's error text for listening on an address and port, or an empty string when listening
 * works. find_port_holder maps a listening port to the pid and command name that own it through
 * the kernel's socket tables. listen_failure_text turns a port, reason and optional holder into
 * the run-log line. A WebhookListener started on port 0 supplies a port that is really held.
 */
#include "app/port_probe.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <tuple>

#include "app_test_util.h"

#include "trading/webhook_listener.h"

namespace korvex {
namespace {

TEST(PortProbe, NamesTheSystemsReasonForAPortThatCannotBeListenedOn) {
  WebhookListener holder;
  // Port 0 lets the system pick a free port, and port() reads back which one it chose, so the test
  // never collides with a fixed port.
  ASSERT_TRUE(holder.start_http_listener(0));
  const std::uint16_t port = holder.port();
  EXPECT_EQ(listen_failure_reason("0.0.0.0", port), "Address already in use");
  holder.stop_http_listener();
  // Once the listener stops, the same port can be listened on, and an empty reason means success.
  EXPECT_EQ(listen_failure_reason("0.0.0.0", port), "");
  // An address that cannot be parsed is reported with its own text.
  EXPECT_EQ(listen_failure_reason("not-an-address", port), "invalid address not-an-address");
}

TEST(PortProbe, FindsTheProcessHoldingAPortThroughProc) {
  WebhookListener holder;
  ASSERT_TRUE(holder.start_http_listener(0));
  // The listener lives in this test's process, so the holder must be this pid with the name the
  // kernel keeps in /proc/self/comm.
  const auto found = find_port_holder(holder.port());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->pid, static_cast<long>(::getpid()));
  std::ifstream comm("/proc/self/comm");
  std::string name;
  std::getline(comm, name);
  EXPECT_EQ(found->name, name);
  holder.stop_http_listener();
  // After the stop the socket is gone from the tables, so the port has no holder.
  EXPECT_FALSE(find_port_holder(holder.port()).has_value());
}

TEST(PortProbe, TheLogLineSaysWhoHoldsThePortAndWhatToDo) {
  struct Case {
    const char* reason;
    std::optional<PortHolder> holder;
    const char* text;
  };
  // Three shapes of line, each starting with CRLF: a known holder adds its name and pid; "in use"
  // with no holder gives general advice; any other reason gives the reason alone, with no advice.
  const Case cases[] = {
      {"Address already in use", PortHolder{4242, "nginx"},
       "\r\n端口80无法监听：Address already in use；占用者：nginx（进程号4242）。请关闭该程序，或让它释放端口80，再开始接收"},
      {"Address already in use", std::nullopt,
       "\r\n端口80无法监听：Address already in use。请关闭占用端口80的程序，或让它释放该端口，再开始接收"},
      {"Permission denied", std::nullopt, "\r\n端口80无法监听：Permission denied"},
  };
  for (const Case& c : cases) EXPECT_EQ(listen_failure_text(80, c.reason, c.holder), c.text);
}

TEST(PortProbe, ReadsTheTablesOfAnyProcFolder) {
  // A /proc as the system lays it out: port 0x50 held by process 77 (IPv6),
  // another port by process 12.
  test::TempDir proc;
  std::filesystem::create_directories(proc.path() / "net");
  const std::string header = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  // A listening row (state 0A) on another port, owned by socket inode 111.
  std::ofstream(proc.path() / "net" / "tcp")
      << header << "   0: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 111 1 0 100 0 0 10 0\n";
  std::ofstream(proc.path() / "net" / "tcp6")
      << header
      << "   0: 00000000000000000000000000000000:0050 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 222 1 0 100 0 0 10 0\n";
  // Each pid gets fd/3 as a link to socket:[inode], the form the kernel uses for socket
  // descriptors, and a comm file holding its name.
  for (auto [pid, inode, name] : {std::tuple{"12", "111", "other"}, std::tuple{"77", "222", "caddy"}}) {
    std::filesystem::create_directories(proc.path() / pid / "fd");
    std::filesystem::create_symlink(std::string("socket:[") + inode + "]", proc.path() / pid / "fd" / "3");
    std::ofstream(proc.path() / pid / "comm") << name << "\n";
  }
  // With a custom root, port 80 is found in tcp6 as inode 222, and the fd link of pid 77 points to
  // that inode.
  const auto found = find_port_holder(80, proc.path());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->pid, 77);
  EXPECT_EQ(found->name, "caddy");
  // No table has port 81, so the lookup finds nothing.
  EXPECT_FALSE(find_port_holder(81, proc.path()).has_value());
}

}  // namespace
}  // namespace korvex
