/*
 * Checks the relay's command line at two levels. The RelayCli cases call parse_command_line in
 * process through parse(), which captures both output streams, while the RelayBinary cases launch
 * the built program and look at its exit code and text. In process, an outcome either carries a
 * config or leaves it empty and gives an exit code: 0 for help, 2 for a usage error. Running the
 * binary adds code 1, for arguments that parse but name an address that cannot be bound.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "relay/cli.hpp"
#include "support/child_process.hpp"

namespace {

using quillet::relay::parse_command_line;
namespace ip = boost::asio::ip;

// Keeps the text of each stream apart, so a test can check that a message went to one stream and
// left the other empty.
struct Parsed {
  quillet::relay::CliOutcome outcome;
  std::string out, err;
};

Parsed parse(std::vector<std::string> args) {
  args.insert(args.begin(), "quillet-relay");
  std::vector<const char*> argv;
  // The pointers are taken only after the program name has been inserted, because the insertion
  // can move the strings. Nothing changes args again until the parser has returned.
  for (auto& a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  auto outcome = parse_command_line(static_cast<int>(argv.size()), argv.data(), out, err);
  return {std::move(outcome), out.str(), err.str()};
}

TEST(RelayCli, DefaultsNeedNoArguments) {
  auto p = parse({});
  // The optional is dereferenced on the next line, so an empty one has to end the test here.
  ASSERT_TRUE(p.outcome.config);
  const auto& c = *p.outcome.config;
  ASSERT_EQ(c.listen.size(), 1u);
  EXPECT_EQ(c.listen[0], ip::tcp::endpoint(ip::make_address("0.0.0.0"), 3340));
  EXPECT_TRUE(c.stun);
  EXPECT_TRUE(c.hostnames.empty());
  EXPECT_TRUE(c.tls_cert_file.empty());
  EXPECT_EQ(c.max_frame, 4096u);
  EXPECT_EQ(c.idle_timeout, std::chrono::seconds(60));
  EXPECT_EQ(c.login_timeout, std::chrono::seconds(10));
  EXPECT_EQ(c.queue_packets, 64u);
  EXPECT_EQ(c.max_pending, 2000u);
  EXPECT_EQ(c.max_clients_per_address, 1000u);
  EXPECT_EQ(c.max_pending_per_address, 256u);
  EXPECT_EQ(c.login_rate, 50.0);
  EXPECT_EQ(c.login_burst, 1000.0);
}

TEST(RelayCli, ReadsEveryOption) {
  // --listen and --hostname may be repeated and add up in the order given. Port 0 is accepted as a
  // listen port.
  auto p = parse({"--listen", "127.0.0.1:0", "--listen", "[::1]:4000", "--hostname", "relay.example", "--hostname",
                  "10.0.0.1", "--no-stun", "--stun-advertise", "stun.example:3478", "--max-frame", "1500",
                  "--max-clients", "7", "--client-rate", "1000000", "--client-burst", "100000", "--idle-timeout", "5",
                  "--login-timeout", "2", "--queue-packets", "8", "--queue-bytes", "65536", "--total-queue-bytes",
                  "1048576", "--stun-rate", "3", "--max-pending", "9", "--max-clients-per-address", "5",
                  "--max-pending-per-address", "2", "--login-rate", "0.5", "--login-burst", "4"});
  ASSERT_TRUE(p.outcome.config) << p.err;
  const auto& c = *p.outcome.config;
  ASSERT_EQ(c.listen.size(), 2u);
  // The brackets separate the colons of the IPv6 address from the one before the port; they are
  // not part of the parsed address.
  EXPECT_EQ(c.listen[1], ip::tcp::endpoint(ip::make_address("::1"), 4000));
  EXPECT_EQ(c.hostnames, (std::vector<std::string>{"relay.example", "10.0.0.1"}));
  EXPECT_FALSE(c.stun);
  EXPECT_EQ(c.stun_advertise, "stun.example:3478");
  EXPECT_EQ(c.max_frame, 1500u);
  EXPECT_EQ(c.max_clients, 7u);
  EXPECT_EQ(c.client_rate, 1000000.0);
  EXPECT_EQ(c.client_burst, 100000.0);
  EXPECT_EQ(c.idle_timeout, std::chrono::seconds(5));
  EXPECT_EQ(c.login_timeout, std::chrono::seconds(2));
  EXPECT_EQ(c.queue_packets, 8u);
  EXPECT_EQ(c.queue_bytes, 65536u);
  EXPECT_EQ(c.total_queue_bytes, 1048576u);
  EXPECT_EQ(c.stun_rate, 3.0);
  EXPECT_EQ(c.max_pending, 9u);
  EXPECT_EQ(c.max_clients_per_address, 5u);
  EXPECT_EQ(c.max_pending_per_address, 2u);
  // 0.5 has an exact binary form, so comparing the doubles for equality is sound.
  EXPECT_EQ(c.login_rate, 0.5);
  EXPECT_EQ(c.login_burst, 4.0);
}

TEST(RelayCli, HelpAndUsageErrors) {
  for (const char* h : {"-h", "--help"}) {
    auto p = parse({h});
    // Help exits with 0 and still yields no config, so a caller has to test the config, not the
    // exit code, to know whether to run.
    EXPECT_FALSE(p.outcome.config);
    EXPECT_EQ(p.outcome.exit_code, 0);
    EXPECT_NE(p.out.find("--listen"), std::string::npos);
    EXPECT_TRUE(p.err.empty());
  }
  // Each row is a whole command line of its own, judged against the defaults for whatever it
  // leaves out: a burst of 100 fails because the default frame limit is 4096. Port 70000 is above
  // the largest port, 65535.
  const std::vector<std::vector<std::string>> usage_errors = {
      {"--bogus"},
      {"extra"},
      {"--listen", "relay.example:3340"},  // a name is not a listen address
      {"--listen", "127.0.0.1"},
      {"--listen", "127.0.0.1:70000"},
      {"--listen"},
      {"--max-frame", "10"},
      {"--max-frame", "100", "--max-frame", "200"},
      {"--idle-timeout", "0"},
      {"--client-rate", "-1"},
      {"--client-burst", "100"},  // below the frame limit
      {"--tls-cert", "/dev/null"},  // without a key
      {"--tls-cert", "/nonexistent/cert.pem", "--tls-key", "/nonexistent/key.pem"},
      {"--stun-advertise", "nohostport"},
      {"--queue-bytes", "100"},
      {"--max-pending", "0"},
      {"--max-clients-per-address", "0"},
      {"--max-pending-per-address", "0"},
      {"--login-rate", "0"},
      {"--login-burst", "0.5"},
  };
  for (const auto& args : usage_errors) {
    auto p = parse(args);
    EXPECT_FALSE(p.outcome.config) << args[0];
    EXPECT_EQ(p.outcome.exit_code, 2) << args[0];
    EXPECT_FALSE(p.err.empty()) << args[0];
    EXPECT_TRUE(p.out.empty()) << args[0];
  }
}

TEST(RelayBinary, HelpGoesToStandardOutputAndUsageErrorsExitWithTwo) {
  {
    test_support::ChildProcess help(QUILLET_RELAY_BIN, {"--help"});
    ASSERT_TRUE(help.started());
    EXPECT_EQ(help.wait_exit(std::chrono::seconds(10)), 0);
    EXPECT_NE(help.out().find("--tls-cert"), std::string::npos);
    EXPECT_TRUE(help.err().empty());
  }
  {
    // This value has no port, so it is refused as a usage error with code 2, not as a failed bind
    // with code 1.
    test_support::ChildProcess bad(QUILLET_RELAY_BIN, {"--listen", "nowhere"});
    ASSERT_TRUE(bad.started());
    EXPECT_EQ(bad.wait_exit(std::chrono::seconds(10)), 2);
    EXPECT_TRUE(bad.out().empty());
    EXPECT_NE(bad.err().find("--listen"), std::string::npos);
  }
}

TEST(RelayBinary, AnAddressInUseIsAnError) {
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port. The constructor opens, binds and listens, so the port
  // stays occupied until the test ends, without the io_context ever running.
  ip::tcp::acceptor taken(io, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
  // The endpoint constructor switches address reuse on by default, so it is switched off here on
  // the socket that holds the port.
  taken.set_option(ip::tcp::acceptor::reuse_address(false));
  const auto port = taken.local_endpoint().port();
  test_support::ChildProcess relay(QUILLET_RELAY_BIN, {"--listen", "127.0.0.1:" + std::to_string(port)},
                                   {{"NO_COLOR=1"}, ""});
  ASSERT_TRUE(relay.started());
  EXPECT_EQ(relay.wait_exit(std::chrono::seconds(10)), 1);
  EXPECT_NE(relay.err().find("无法监听 127.0.0.1:" + std::to_string(port)), std::string::npos) << relay.err();
}

}  // namespace
