// What arrives on the endpoint's UDP sockets, before any connection has seen it: the packet classifier, the QUIC
// header decoder that picks the connection, the check that lets a client Initial open one, and the path-discovery
// decoders. The QUIC readers are held against the header layout they read (RFC 8999/9000), and the endpoint's
// classifier against the path-discovery layer's own, which must agree on everything that is not a discovery
// datagram.
#include <cstdint>
#include <span>

#include "vesk/cid.hpp"
#include "vesk/discovery/wire.hpp"
#include "vesk/quic_conn.hpp"
#include "vesk/relay/stun.hpp"
#include "vesk/udp_socket.hpp"

namespace {

using namespace vesk::detail;
namespace discovery = vesk::discovery;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

std::uint32_t be32(std::span<const std::uint8_t> b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

bool same(const Cid& cid, std::span<const std::uint8_t> bytes) {
  return cid.len == bytes.size() && std::equal(bytes.begin(), bytes.end(), cid.bytes.begin());
}

void check_classes(std::span<const std::uint8_t> pkt) {
  const PacketKind kind = classify_packet(pkt);
  const discovery::DatagramKind theirs = discovery::classify_datagram(pkt);
  // The fixed bit decides QUIC alone: a QUIC packet must never reach the STUN or discovery handlers.
  check((kind == PacketKind::Quic) == (!pkt.empty() && (pkt[0] & 0x40) != 0));
  check((kind == PacketKind::Quic) == (theirs == discovery::DatagramKind::Quic));
  check((kind == PacketKind::Stun) == (theirs == discovery::DatagramKind::Stun));
  // Every well-formed STUN message reaches the STUN handler; the handler itself refuses the rest.
  if (vesk::stun::is_stun(pkt)) check(kind == PacketKind::Stun);
  if (theirs == discovery::DatagramKind::Discovery) check(kind == PacketKind::Discovery);
}

void check_header(std::span<const std::uint8_t> pkt) {
  const auto h = decode_packet_header(pkt);
  const bool acceptable = is_acceptable_initial(pkt);
  if (!h) {
    check(!acceptable);
    return;
  }
  check(!pkt.empty());
  check(h->long_header == ((pkt[0] & 0x80) != 0));
  if (!h->long_header) {
    // Short headers carry no length: every id we issue is CID_LEN bytes, right after the first byte.
    check(pkt.size() >= 1 + CID_LEN && same(h->dcid, pkt.subspan(1, CID_LEN)) && h->scid.len == 0);
    check(!acceptable);
    return;
  }
  // Long header: first byte, version, then each id behind its length byte. An id longer than QUIC v1 allows
  // would be cut short by Cid and route the packet under an id that is not its own.
  check(pkt.size() >= 7);
  check(h->version == be32(pkt.subspan(1, 4)));
  const std::size_t dcil = pkt[5];
  check(dcil <= MAX_CID_LEN && pkt.size() >= 7 + dcil);
  check(same(h->dcid, pkt.subspan(6, dcil)));
  const std::size_t scil = pkt[6 + dcil];
  check(scil <= MAX_CID_LEN && pkt.size() >= 7 + dcil + scil);
  check(same(h->scid, pkt.subspan(7 + dcil, scil)));
  if (acceptable) {
    // A new connection only from a v1 Initial padded to the full size (so answering it cannot amplify) with a
    // destination id long enough for the handshake keys.
    check(h->version == 1 && (pkt[0] & 0x30) == 0);
    check(pkt.size() >= QUIC_PACKET_SIZE && dcil >= 8);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> pkt(data, size);
  check_classes(pkt);
  check_header(pkt);
  (void)discovery::decode_discovery_message(pkt);
  (void)discovery::decode_discovery_plaintext(pkt);
  return 0;
}
