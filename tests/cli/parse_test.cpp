// The parse result of accepted command lines.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "main/cli.hpp"

namespace quillet::main {
namespace {

Cli parse_ok(std::vector<std::string> args) {
  args.insert(args.begin(), "quillet-p2p");
  std::ostringstream out, err;
  CliParse parsed = parse_cli(args, out, err);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "");
  if (auto* exit = std::get_if<CliExit>(&parsed)) {
    ADD_FAILURE() << "parse ended with status " << exit->status << ": " << err.str();
    return Cli{HostArgs{}};
  }
  return std::get<Cli>(std::move(parsed));
}

VisitorArgs visitor_of(std::vector<std::string> args) {
  Cli cli = parse_ok(std::move(args));
  EXPECT_EQ(cli.role.index(), 1u);
  if (cli.role.index() != 1) return {};
  return std::get<VisitorArgs>(cli.role);
}

HostArgs host_of(std::vector<std::string> args) {
  Cli cli = parse_ok(std::move(args));
  EXPECT_EQ(cli.role.index(), 0u);
  if (cli.role.index() != 0) return {};
  return std::get<HostArgs>(cli.role);
}

using Strings = std::vector<std::string>;

TEST(CommandLineParse, HostDefaultsAndValues) {
  HostArgs bare = host_of({"host"});
  EXPECT_EQ(bare.config, std::filesystem::path("config/host.toml"));
  EXPECT_FALSE(bare.cli);

  HostArgs given = host_of({"host", "-c", "etc/h.toml", "--cli"});
  EXPECT_EQ(given.config, std::filesystem::path("etc/h.toml"));
  EXPECT_TRUE(given.cli);
  EXPECT_EQ(host_of({"host", "--config=x.toml"}).config, std::filesystem::path("x.toml"));
}

TEST(CommandLineParse, VisitorWithOnlyTheLink) {
  VisitorArgs v = visitor_of({"visitor", "quillet://invite/abc"});
  EXPECT_EQ(v.invite, "quillet://invite/abc");
  EXPECT_TRUE(v.passwords.empty());
  EXPECT_TRUE(v.password_files.empty());
  EXPECT_TRUE(v.services.empty());
  EXPECT_TRUE(v.port_maps.empty());
  EXPECT_FALSE(v.list_services);
  EXPECT_FALSE(v.cli);
  EXPECT_FALSE(v.allow_relay_fallback);
  EXPECT_FALSE(v.client_config.has_value());
  EXPECT_EQ(v.key_path, std::filesystem::path("data/visitor.key"));
}

TEST(CommandLineParse, RepeatedOptionsKeepOrderAndLeaveTheLinkAlone) {
  VisitorArgs v =
      visitor_of({"visitor", "--password", "a=1", "--service", "web", "--password", "b=2", "--service", "web",
                  "--password=c=3=3", "--map", "web=80", "--password-file", "b=/p", "LINK", "--map", " dns =53"});
  EXPECT_EQ(v.invite, "LINK");
  EXPECT_EQ(v.passwords, (Strings{"a=1", "b=2", "c=3=3"}));
  EXPECT_EQ(v.services, (Strings{"web", "web"}));
  EXPECT_EQ(v.port_maps, (Strings{"web=80", " dns =53"}));
  EXPECT_EQ(v.password_files, (Strings{"b=/p"}));

  // A repeatable option right before the link takes one value only.
  EXPECT_EQ(visitor_of({"visitor", "--service", "web", "LINK"}).invite, "LINK");
  // Plain values may be empty; their readers judge them.
  EXPECT_EQ(visitor_of({"visitor", "--password", "", "LINK"}).passwords, (Strings{""}));
}

// `--name=` gives the option the empty value, as `--name ''` does, and leaves the next argument alone.
TEST(CommandLineParse, EmptyInlineValues) {
  struct Case {
    Strings args;
    Strings passwords;
    Strings password_files;
    Strings services;
    Strings port_maps;
  };
  const Case cases[] = {
      {{"visitor", "--password=", "LINK"}, {""}, {}, {}, {}},
      {{"visitor", "LINK", "--password="}, {""}, {}, {}, {}},
      {{"visitor", "--password", "", "LINK"}, {""}, {}, {}, {}},
      {{"visitor", "--password-file=", "--service=", "--map=", "LINK"}, {}, {""}, {""}, {""}},
      {{"visitor", "--service=", "--service=web", "--service", "", "LINK"}, {}, {}, {"", "web", ""}, {}},
      // Only an `=` at the end is an empty value.
      {{"visitor", "--password=a=", "--password==", "LINK"}, {"a=", "="}, {}, {}, {}},
      // The value of the option before it, even when it looks like an option.
      {{"visitor", "--service", "--password=", "LINK"}, {}, {}, {"--password="}, {}},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += "[" + a + "]";
    const VisitorArgs v = visitor_of(c.args);
    EXPECT_EQ(v.invite, "LINK") << line;
    EXPECT_EQ(v.passwords, c.passwords) << line;
    EXPECT_EQ(v.password_files, c.password_files) << line;
    EXPECT_EQ(v.services, c.services) << line;
    EXPECT_EQ(v.port_maps, c.port_maps) << line;
  }
  // After `--` it is the share link itself.
  EXPECT_EQ(visitor_of({"visitor", "--", "--password="}).invite, "--password=");
}

TEST(CommandLineParse, VisitorFlagsAndPaths) {
  VisitorArgs v = visitor_of({"visitor", "--list-services", "--cli", "--allow-relay-fallback", "--client-config",
                              "c/creds.toml", "--key-path", "k/v.key", "LINK"});
  EXPECT_TRUE(v.list_services);
  EXPECT_TRUE(v.cli);
  EXPECT_TRUE(v.allow_relay_fallback);
  ASSERT_TRUE(v.client_config.has_value());
  EXPECT_EQ(*v.client_config, std::filesystem::path("c/creds.toml"));
  EXPECT_EQ(v.key_path, std::filesystem::path("k/v.key"));
}

TEST(CommandLineParse, ExitStatusesWithoutTheProgram) {
  struct Case {
    Strings args;
    int status;
    bool to_out;
  };
  const Case cases[] = {
      {{"quillet-p2p"}, 2, false},
      {{"quillet-p2p", "--help"}, 0, true},
      {{"quillet-p2p", "help", "visitor"}, 0, true},
      {{"quillet-p2p", "visitor"}, 2, false},
      {{"quillet-p2p", "host", "-c", "a", "-c", "b"}, 2, false},
      {{"quillet-p2p", "visitor", "--list-services", "--list-services", "L"}, 2, false},
      // An empty path is refused however it is written, and the argument after it is no path.
      {{"quillet-p2p", "host", "--config=", "other.toml"}, 2, false},
      {{"quillet-p2p", "host", "--config="}, 2, false},
      {{"quillet-p2p", "visitor", "--key-path=", "L"}, 2, false},
      {{"quillet-p2p", "visitor", "--client-config=", "creds.toml", "L"}, 2, false},
      // The empty value does not take the share link.
      {{"quillet-p2p", "visitor", "--password="}, 2, false},
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    CliParse parsed = parse_cli(c.args, out, err);
    ASSERT_TRUE(std::holds_alternative<CliExit>(parsed)) << c.args.back();
    EXPECT_EQ(std::get<CliExit>(parsed).status, c.status) << c.args.back();
    EXPECT_EQ(out.str().empty(), !c.to_out) << c.args.back();
    EXPECT_EQ(err.str().empty(), c.to_out) << c.args.back();
  }
}

}  // namespace
}  // namespace quillet::main
