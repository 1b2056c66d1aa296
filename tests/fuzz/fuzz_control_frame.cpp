// The control-frame reader against arbitrary bytes: both message types, frames delivered in small pieces.
#include <boost/asio.hpp>

#include <cstdint>
#include <span>

#include "protocol/protocol.hpp"

namespace {

struct ByteSource {
  std::span<const std::uint8_t> data;
  std::size_t chunk;
  boost::asio::awaitable<quillet::util::Result<std::size_t>> read_some(std::span<std::uint8_t> out) {
    std::size_t n = std::min({out.size(), chunk, data.size()});
    std::copy_n(data.begin(), n, out.begin());
    data = data.subspan(n);
    co_return n;
  }
};

template <class Message>
void read_all(std::span<const std::uint8_t> bytes, std::size_t chunk) {
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io,
      [bytes, chunk]() -> boost::asio::awaitable<void> {
        ByteSource src{bytes, chunk};
        // Every frame until the first error or the end: a reader must never read past what it returns.
        for (int i = 0; i < 64; ++i) {
          auto r = co_await quillet::protocol::read_control_frame<Message>(src);
          if (!r || !r->has_value()) break;
        }
      },
      boost::asio::detached);
  io.run();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  std::size_t chunk = size > 0 ? (data[0] % 7) + 1 : 1;
  read_all<quillet::protocol::TunnelControlRequest>(bytes, chunk);
  read_all<quillet::protocol::TunnelControlResponse>(bytes, 1 << 20);
  // The body reader alone, so the JSON layer sees inputs without a valid length prefix too.
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)quillet::protocol::json::from_json<quillet::protocol::TunnelControlRequest>(text);
  auto resp = quillet::protocol::json::from_json<quillet::protocol::TunnelControlResponse>(text);
  if (resp) {
    // What the reader accepts, the writer must write and the reader read back.
    auto again = quillet::protocol::json::to_json(*resp);
    if (again && !quillet::protocol::json::from_json<quillet::protocol::TunnelControlResponse>(*again)) __builtin_trap();
  }
  return 0;
}
