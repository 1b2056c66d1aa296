// Endpoints run on an io_context: its executor is accepted plain or tracking work, any other executor is refused
// at bind with an error rather than failing later.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "tests/vesk/loop.hpp"
#include "vesk/endpoint.hpp"

namespace vesk::test {
namespace {

RelayUrl unused_relay() { return *RelayUrl::parse("http://127.0.0.1:9/"); }

TEST(VeskBindExecutor, IoContextExecutorsAreAcceptedOthersRefused) {
  Loop loop;
  const asio::any_io_executor tracked = asio::prefer(*loop.ex().target<asio::io_context::executor_type>(),
                                                     asio::execution::outstanding_work.tracked);
  for (const asio::any_io_executor& ex : {loop.ex(), tracked}) {
    auto ep = Endpoint::bind(ex, SecretKey::generate(), unused_relay(), {"a"});
    ASSERT_TRUE(ep) << ep.error().report();
    loop.run_void((*ep)->close());
  }

  asio::thread_pool pool(1);
  auto refused = Endpoint::bind(pool.get_executor(), SecretKey::generate(), unused_relay(), {"a"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "an endpoint runs on an io_context's executor");
  pool.join();
}

}  // namespace
}  // namespace vesk::test
