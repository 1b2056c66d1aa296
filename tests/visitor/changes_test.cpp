// The selection against a catalogue that changed under it: what a refusal drops, and what a refresh follows.
#include <gtest/gtest.h>

#include "peer/visitor_changes.hpp"
#include "visitor/fake_host.hpp"
#include "visitor/test_support.hpp"

namespace {

using namespace visitor_test;
namespace peer = quillet::peer;
using quillet::protocol::ServiceDescriptor;
using quillet::protocol::ServiceProtocol;

const ServiceDescriptor kWeb = service("web", ServiceProtocol::Tcp, 8080, 18080);
const ServiceDescriptor kDb = service("db", ServiceProtocol::Tcp, 5432, 15432, true);
const ServiceDescriptor kDns = service("dns", ServiceProtocol::Udp, 53, 10053);

ServiceDescriptor with(ServiceDescriptor d, void (*change)(ServiceDescriptor&)) {
  change(d);
  return d;
}

TEST(StaleServices, WhatTheHostNoLongerOffersAsSelectedOrWhosePasswordItRefused) {
  const std::vector<ServiceDescriptor> selected{kWeb, kDb, kDns};
  struct Case {
    const char* what;
    std::vector<ServiceDescriptor> catalogue;
    std::string refusal;
    std::vector<std::string> stale;
  };
  const std::vector<Case> cases = {
      {"unchanged", {kDns, kDb, kWeb}, "", {}},
      {"removed", {kWeb, kDb}, "房主没有提供所选服务: dns", {"dns"}},
      {"other source port", {with(kWeb, [](auto& d) { d.source_port = 9090; }), kDb, kDns}, "", {"web"}},
      {"other protocol", {kWeb, kDb, with(kDns, [](auto& d) { d.protocol = ServiceProtocol::Both; })}, "", {"dns"}},
      {"now protected", {with(kWeb, [](auto& d) { d.requires_password = true; }), kDb, kDns}, "", {"web"}},
      // Only where the host serves it counts; the recommendation does not move a running mapping.
      {"other recommended port", {with(kWeb, [](auto& d) { d.local_port = 1; }), kDb, kDns}, "", {}},
      {"password turned down", {kWeb, kDb, kDns}, "服务 db 密码无效", {"db"}},
      {"password against the rule", {kWeb, kDb, kDns}, "服务 db 的密码格式非法", {"db"}},
      {"a refusal naming no selected service", {kWeb, kDb, kDns}, "服务 ftp 密码无效", {}},
      {"everything gone", {}, "房主没有提供所选服务: db", {"web", "db", "dns"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(peer::stale_services(selected, c.catalogue, c.refusal), c.stale) << c.what;
  }
}

TEST(FollowCatalogue, ChangedAttachmentsKeepTheirLocalPortOrLetGo) {
  const auto host = host_id();
  peer::Attachments attachments;
  attachments.emplace("web", peer::Attachment{kWeb, "", 28080});
  attachments.emplace("db", peer::Attachment{kDb, "secret", 15432});
  attachments.emplace("dns", peer::Attachment{kDns, "", 10053});
  attachments.emplace("game", peer::Attachment{service("game", ServiceProtocol::Udp, 27015, 27015), "", 27015});
  const ServiceDescriptor ssh = service("ssh", ServiceProtocol::Tcp, 22, 27015);
  attachments.emplace("ssh", peer::Attachment{ssh, "", 27015});

  const std::vector<ServiceDescriptor> catalogue{
      with(kWeb, [](auto& d) { d.source_port = 9090; }),          // follows on 28080
      with(kDb, [](auto& d) { d.protocol = ServiceProtocol::Udp; }),  // follows, keeps its password
      with(kDns, [](auto& d) { d.requires_password = true; }),        // needs a password nobody gave
      service("game", ServiceProtocol::Both, 27015, 27015),            // its TCP half would take ssh's port
      ssh,
  };
  auto follow = peer::follow_catalogue(attachments, catalogue, {}, host);
  EXPECT_TRUE(follow.removed.empty());
  EXPECT_EQ(follow.followed, (std::vector<std::string>{"db", "web"}));
  EXPECT_EQ(follow.unfollowable, (std::vector<std::string>{"dns", "game"}));
  ASSERT_EQ(follow.attachments.size(), 3u);
  EXPECT_EQ(follow.attachments.at("ssh"), attachments.at("ssh"));
  EXPECT_EQ(follow.attachments.at("web"), (peer::Attachment{catalogue[0], "", 28080}));
  EXPECT_EQ(follow.attachments.at("db"), (peer::Attachment{catalogue[1], "secret", 15432}));

  // A password known for a service that now needs one lets it follow; one no longer offered is removed.
  auto second = peer::follow_catalogue(attachments, std::vector{catalogue[2]}, {{"dns", "pw"}}, host);
  EXPECT_EQ(second.removed, (std::vector<std::string>{"db", "game", "ssh", "web"}));
  EXPECT_EQ(second.followed, (std::vector<std::string>{"dns"}));
  EXPECT_EQ(second.attachments.at("dns").password, "pw");

  auto same = peer::follow_catalogue(
      attachments, std::vector{kWeb, kDb, kDns, attachments.at("game").descriptor, ssh}, {}, host);
  EXPECT_FALSE(same.changed());
  EXPECT_EQ(same.attachments, attachments);
}

// An acceptance lists what its credentials named, with the fields the host serves them with now.
TEST(FollowGranted, ChangedFieldsFollowAndWhatTheAcceptanceLeavesOutStays) {
  const auto host = host_id();
  peer::Attachments attachments;
  attachments.emplace("web", peer::Attachment{kWeb, "", 28080});
  attachments.emplace("db", peer::Attachment{kDb, "secret", 15432});
  attachments.emplace("dns", peer::Attachment{kDns, "", 10053});
  const ServiceDescriptor moved_web = with(kWeb, [](auto& d) { d.source_port = 9090; });
  const ServiceDescriptor locked_dns = with(kDns, [](auto& d) { d.requires_password = true; });
  struct Case {
    const char* what;
    std::vector<ServiceDescriptor> granted;
    peer::PasswordMap passwords;
    std::vector<std::string> followed;
    std::vector<std::string> unfollowable;
  };
  const std::vector<Case> cases = {
      {"unchanged", {kWeb, kDb, kDns}, {}, {}, {}},
      {"moved", {kDns, moved_web, kDb}, {}, {"web"}, {}},
      {"an older, shorter list", {moved_web}, {}, {"web"}, {}},
      {"none listed", {}, {}, {}, {}},
      {"now locked, no password known", {kWeb, kDb, locked_dns}, {}, {}, {"dns"}},
      {"now locked, password known", {kWeb, kDb, locked_dns}, {{"dns", "pw"}}, {"dns"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto follow = peer::follow_granted(attachments, c.granted, c.passwords, host);
    EXPECT_TRUE(follow.removed.empty());
    EXPECT_EQ(follow.followed, c.followed);
    EXPECT_EQ(follow.unfollowable, c.unfollowable);
    EXPECT_EQ(follow.attachments.size(), attachments.size() - c.unfollowable.size());
    for (const auto& [name, kept] : follow.attachments) {
      EXPECT_EQ(kept.local_port, attachments.at(name).local_port) << name;
    }
  }
  auto moved = peer::follow_granted(attachments, std::vector{moved_web}, {}, host);
  EXPECT_EQ(moved.attachments.at("web"), (peer::Attachment{moved_web, "", 28080}));
  EXPECT_EQ(moved.attachments.at("db"), attachments.at("db"));
  auto unlocked = peer::follow_granted(attachments, std::vector{locked_dns}, {{"dns", "pw"}}, host);
  EXPECT_EQ(unlocked.attachments.at("dns").password, "pw");
}

}  // namespace
