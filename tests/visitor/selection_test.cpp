#include <gtest/gtest.h>

#include "peer/visitor_mappings.hpp"
#include "visitor/fake_host.hpp"
#include "visitor/test_support.hpp"

namespace {

using namespace visitor_test;
namespace peer = quillet::peer;
using quillet::protocol::ServiceCredential;
using quillet::protocol::ServiceDescriptor;
using quillet::protocol::ServiceProtocol;

const std::vector<ServiceDescriptor> kCatalogue = {
    service("web", ServiceProtocol::Tcp, 8080, 18080),
    service("db", ServiceProtocol::Tcp, 5432, 15432, true),
    service("game", ServiceProtocol::Both, 27015, 27015),
    service("dns", ServiceProtocol::Udp, 53, 18080),  // shares web's local port, other kind
};

std::string error_of(const quillet::util::Result<peer::Attachments>& r) { return r.ok() ? "<ok>" : r.error().full(); }
std::string error_of(const quillet::util::Result<peer::Selection>& r) { return r.ok() ? "<ok>" : r.error().full(); }

TEST(CheckAttach, PortAndPasswordRules) {
  const auto db = kCatalogue[1];
  struct Case {
    std::optional<std::uint16_t> port;
    std::string password;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {0, "", "服务 db 的本地映射端口不能为 0"},  // the port is checked before the missing password
      {std::nullopt, "", "服务 db 需要密码，请使用 --password db=<密码> 或 --password-file db=<路径>"},
      {std::nullopt, std::string(256, 'p'), ""},
      {std::nullopt, std::string(257, 'p'),
       "服务 db 的密码格式非法: 服务密码必须为 1..=256 字节，且不能包含控制字符"},
      {std::nullopt, "with\ttab", "服务 db 的密码格式非法: 服务密码必须为 1..=256 字节，且不能包含控制字符"},
      {std::nullopt, "with space", ""},
      {7000, "s", ""},
  };
  for (const auto& c : cases) {
    auto r = peer::check_attach(db, c.port, c.password);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().full();
      EXPECT_EQ(r->password, c.password);
      EXPECT_EQ(r->local_port, c.port.value_or(15432));
    } else {
      ASSERT_FALSE(r.ok()) << c.error;
      EXPECT_EQ(r.error().full(), c.error);
    }
  }
  // A password given for a service that needs none is not kept.
  auto web = peer::check_attach(kCatalogue[0], std::nullopt, "unneeded");
  ASSERT_TRUE(web.ok());
  EXPECT_EQ(web->password, "");
  EXPECT_FALSE(peer::check_attach(kCatalogue[0], 0, "").ok());
}

TEST(PortConflicts, KindsAreCheckedSeparatelyAndTheEarlierNameComesFirst) {
  const auto host = host_id();
  using R = peer::MappingRequest;
  EXPECT_TRUE(peer::check_local_port_conflicts({R{"a", host, 1, 5000, ServiceProtocol::Tcp},
                                                R{"b", host, 2, 5000, ServiceProtocol::Udp}})
                  .ok());
  auto tcp = peer::check_local_port_conflicts(
      {R{"a", host, 1, 5000, ServiceProtocol::Tcp}, R{"b", host, 2, 5000, ServiceProtocol::Tcp}});
  ASSERT_FALSE(tcp.ok());
  EXPECT_EQ(tcp.error().full(), "服务 a 与 b 的本地 TCP 端口 5000 冲突，请使用 remap 或 --map 指定不同端口");
  // A Both request finds its TCP clash before its UDP clash.
  auto both = peer::check_local_port_conflicts({R{"u", host, 1, 5000, ServiceProtocol::Udp},
                                                R{"t", host, 1, 5000, ServiceProtocol::Tcp},
                                                R{"x", host, 3, 5000, ServiceProtocol::Both}});
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(both.error().full(), "服务 t 与 x 的本地 TCP 端口 5000 冲突，请使用 remap 或 --map 指定不同端口");
  auto udp = peer::check_local_port_conflicts(
      {R{"u", host, 1, 5000, ServiceProtocol::Udp}, R{"x", host, 3, 5000, ServiceProtocol::Both}});
  ASSERT_FALSE(udp.ok());
  EXPECT_EQ(udp.error().full(), "服务 u 与 x 的本地 UDP 端口 5000 冲突，请使用 remap 或 --map 指定不同端口");
}

TEST(AttachWithOverrides, NamesOverridesAndConflicts) {
  const peer::PasswordMap passwords = {{"db", "secret"}, {"web", "ignored"}};
  auto none = peer::attach_with_overrides({}, {}, kCatalogue, passwords, host_id());
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  auto two = peer::attach_with_overrides({"web", "db", "web"}, {{"db", 7000}}, kCatalogue, passwords, host_id());
  ASSERT_TRUE(two.ok()) << error_of(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ(two->begin()->first, "db") << "attachments are in name order";
  EXPECT_EQ(two->at("db").local_port, 7000);
  EXPECT_EQ(two->at("db").password, "secret");
  EXPECT_EQ(two->at("web").password, "");

  EXPECT_EQ(error_of(peer::attach_with_overrides({"ftp"}, {}, kCatalogue, passwords, host_id())),
            "房主没有提供所选服务: ftp");
  EXPECT_EQ(error_of(peer::attach_with_overrides({"web"}, {{"db", 7000}}, kCatalogue, passwords, host_id())),
            "端口覆盖引用了未附加的服务: db");
  EXPECT_EQ(error_of(peer::attach_with_overrides({"web", "game"}, {{"game", 18080}}, kCatalogue, passwords, host_id())),
            "服务 game 与 web 的本地 TCP 端口 18080 冲突，请使用 remap 或 --map 指定不同端口");
  EXPECT_EQ(error_of(peer::attach_with_overrides({"db"}, {}, kCatalogue, {}, host_id())),
            "服务 db 需要密码，请使用 --password db=<密码> 或 --password-file db=<路径>");
}

TEST(SelectServices, NormalModeSelection) {
  const peer::PasswordMap passwords = {{"db", "secret"}, {"web", "not needed"}};
  auto all = peer::select_services({}, {}, host_id(), kCatalogue, passwords);
  ASSERT_TRUE(all.ok()) << error_of(all);
  ASSERT_EQ(all->requests.size(), 4u);
  EXPECT_EQ(all->requests[0].name, "web") << "catalogue order";
  EXPECT_EQ(all->credentials,
            (std::vector<ServiceCredential>{{"web", ""}, {"db", "secret"}, {"game", ""}, {"dns", ""}}));
  EXPECT_EQ(all->requests[1], (peer::MappingRequest{"db", host_id(), 5432, 15432, ServiceProtocol::Tcp}));

  auto some = peer::select_services({"dns", "web", "dns"}, {{"web", 9000}}, host_id(), kCatalogue, passwords);
  ASSERT_TRUE(some.ok()) << error_of(some);
  ASSERT_EQ(some->requests.size(), 2u);
  EXPECT_EQ(some->requests[0].name, "web");
  EXPECT_EQ(some->requests[0].local_port, 9000);

  struct Case {
    std::vector<std::string> names;
    peer::PortOverrides overrides;
    std::vector<ServiceDescriptor> catalogue;
    peer::PasswordMap passwords;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{}, {}, {}, {}, "房主当前没有可用服务"},
      {{}, {}, {service("a", ServiceProtocol::Tcp, 1, 2), service("a", ServiceProtocol::Tcp, 3, 4)}, {},
       "存在重复服务名: a"},
      {{"ftp"}, {{"web", 0}}, kCatalogue, passwords, "房主没有提供所选服务: ftp"},
      {{"web"}, {{"web", 0}}, kCatalogue, passwords, "服务 web 的本地映射端口不能为 0"},
      {{"web"}, {{"dns", 9000}}, kCatalogue, passwords, "端口覆盖引用了未选择的服务: dns"},
      {{"db"}, {}, kCatalogue, {}, "服务 db 需要密码，请使用 --password db=<密码> 或 --password-file db=<路径>"},
      {{"db"}, {}, kCatalogue, {{"db", ""}}, "服务 db 需要密码，请使用 --password db=<密码> 或 --password-file db=<路径>"},
      {{"web", "game"}, {{"web", 27015}}, kCatalogue, passwords,
       "服务 web 与 game 的本地 TCP 端口 27015 冲突，请使用 remap 或 --map 指定不同端口"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(peer::select_services(c.names, c.overrides, host_id(), c.catalogue, c.passwords)), c.error);
  }
}

TEST(PlanLocalMappings, BothGivesTwoMappingsAndUnusableRequestsAreLeftOut) {
  using R = peer::MappingRequest;
  const auto host = host_id();
  auto plan = peer::plan_local_mappings({R{"game", host, 27015, 5000, ServiceProtocol::Both},
                                         R{"self", visitor_id(), 1, 6000, ServiceProtocol::Tcp},
                                         R{"zero", host, 0, 6001, ServiceProtocol::Tcp},
                                         R{"nolocal", host, 5, 0, ServiceProtocol::Udp}},
                                        visitor_id());
  ASSERT_EQ(plan.size(), 2u);
  EXPECT_EQ(plan.at({5000, peer::MappingKind::Tcp}).target_port, 27015);
  EXPECT_EQ(plan.at({5000, peer::MappingKind::Udp}).host_id, host);
}

TEST(PlanLocalMappings, TheFirstInSortOrderWinsAClash) {
  LogCapture logs;
  using R = peer::MappingRequest;
  auto plan = peer::plan_local_mappings(
      {R{"b", host_id(), 2, 5000, ServiceProtocol::Tcp}, R{"a", id_from_seed(9), 1, 5000, ServiceProtocol::Tcp}},
      visitor_id());
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(plan.begin()->second.target_port, 1) << "a sorts before b";
  EXPECT_EQ(logs.count("本地 TCP 映射端口冲突 local_port=5000 selected=" + id_from_seed(9).to_string() +
                       " rejected=" + host_id().to_string()),
            1u);
}

TEST(ComparePortNameEndpoint, PortThenNameThenHost) {
  using R = peer::MappingRequest;
  EXPECT_TRUE(peer::compare_port_name_endpoint(R{"z", host_id(), 1, 1}, R{"a", host_id(), 1, 2}));
  EXPECT_TRUE(peer::compare_port_name_endpoint(R{"a", host_id(), 1, 1}, R{"ab", host_id(), 1, 1}));
  EXPECT_FALSE(peer::compare_port_name_endpoint(R{"\xc3\xa9", host_id(), 1, 1}, R{"z", host_id(), 1, 1}))
      << "bytes compare unsigned";
  const auto lo = std::min(host_id().to_string(), visitor_id().to_string());
  const auto& lo_id = lo == host_id().to_string() ? host_id() : visitor_id();
  const auto& hi_id = lo == host_id().to_string() ? visitor_id() : host_id();
  EXPECT_TRUE(peer::compare_port_name_endpoint(R{"a", lo_id, 1, 1}, R{"a", hi_id, 1, 1}));
}

}  // namespace
