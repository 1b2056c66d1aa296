#include <gtest/gtest.h>

#include "config/host_config.hpp"

// The shipped example is what users copy first: it must load and validate as it stands.
TEST(ExampleConfig, LoadsAndValidates) {
  auto config = quillet::config::load_host_config(QUILLET_TEST_DATA "/../../config/host.example.toml");
  ASSERT_TRUE(config.ok()) << config.error().full();
  EXPECT_TRUE(quillet::config::validate_host_config(*config).ok());
  ASSERT_EQ(config->services.size(), 2u);
  EXPECT_EQ(config->services[0].name, "web");
  EXPECT_EQ(config->services[1].protocol, quillet::protocol::ServiceProtocol::Udp);
}
