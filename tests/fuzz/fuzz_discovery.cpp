// The path-discovery decoders against arbitrary datagrams.
#include <cstdint>
#include <span>

#include "vesk/discovery/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  (void)vesk::discovery::classify_datagram(bytes);
  (void)vesk::discovery::decode_discovery_message(bytes);
  (void)vesk::discovery::decode_discovery_plaintext(bytes);
  return 0;
}
