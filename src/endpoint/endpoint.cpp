#include "endpoint/endpoint.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

namespace quillet::endpoint {

vesk::TransportConfig tunnel_transport_config() {
  vesk::TransportConfig config;
  config.max_concurrent_bidi_streams = 64;
  config.max_concurrent_uni_streams = 64;
  config.stream_receive_window = 262'144;
  config.receive_window = 2'097'152;
  config.datagram_receive_buffer_size = 262'144;
  config.datagram_send_buffer_size = 262'144;
  return config;
}

boost::asio::awaitable<util::Result<vesk::EndpointPtr>> bind_endpoint(std::vector<std::string> alpns,
                                                                      std::string_view relay_url,
                                                                      const vesk::SecretKey& secret_key) {
  util::Result<vesk::RelayUrl> url = vesk::RelayUrl::parse(relay_url);
  if (!url) co_return std::move(url).error().context(fmt::format("非法 Relay URL: {}", relay_url));
  auto executor = co_await boost::asio::this_coro::executor;
  util::Result<vesk::EndpointPtr> bound =
      vesk::Endpoint::bind(executor, secret_key, *url, std::move(alpns), tunnel_transport_config());
  if (!bound) co_return std::move(bound).error().context("绑定 vesk Endpoint 失败");
  co_return std::move(bound).value();
}

}  // namespace quillet::endpoint
