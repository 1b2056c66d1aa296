// The TLS peer-key check against arbitrary bytes where a peer's raw public key (DER SubjectPublicKeyInfo) goes.
// Only an Ed25519 key may pass, as the identity whose 32 bytes it carries; and the key of any node, encoded as our
// own TLS layer encodes it, must pass as exactly that node's EndpointId and no other.
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "vesk/identity.hpp"
#include "vesk/tls.hpp"

namespace {

using vesk::EndpointId;
using vesk::detail::endpoint_id_from_public_key;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// The SubjectPublicKeyInfo our TLS layer presents for a node's key.
std::vector<std::uint8_t> public_key_der(const EndpointId& id) {
  gnutls_pubkey_t pk = nullptr;
  check(gnutls_pubkey_init(&pk) == 0);
  gnutls_datum_t x{const_cast<unsigned char*>(id.bytes().data()), static_cast<unsigned>(id.bytes().size())};
  check(gnutls_pubkey_import_ecc_raw(pk, GNUTLS_ECC_CURVE_ED25519, &x, nullptr) == 0);
  gnutls_datum_t der{nullptr, 0};
  check(gnutls_pubkey_export2(pk, GNUTLS_X509_FMT_DER, &der) == 0);
  std::vector<std::uint8_t> out(der.data, der.data + der.size);
  gnutls_free(der.data);
  gnutls_pubkey_deinit(pk);
  return out;
}

void check_presented(std::span<const std::uint8_t> der) {
  const auto id = endpoint_id_from_public_key(der);
  if (!id) {
    check(!id.error().message().empty());
    return;
  }
  // The identity is the key the peer sent, not one made up on the way.
  const auto& key = id->bytes();
  check(std::search(der.begin(), der.end(), key.begin(), key.end()) != der.end());
  const auto again = endpoint_id_from_public_key(public_key_der(*id));
  check(again.ok() && *again == *id);
}

void check_node(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 32> seed{};
  std::copy_n(data.begin(), std::min(data.size(), seed.size()), seed.begin());
  const EndpointId node = vesk::SecretKey::from_bytes(seed).public_id();
  const auto der = public_key_der(node);
  const auto id = endpoint_id_from_public_key(der);
  check(id.ok() && *id == node);
  // One bit more or less in the key is another identity, or none.
  seed[data.size() % seed.size()] ^= 1;
  const EndpointId other = vesk::SecretKey::from_bytes(seed).public_id();
  const auto other_id = endpoint_id_from_public_key(public_key_der(other));
  check(other_id.ok() && *other_id == other && !(*other_id == node));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  check_presented(bytes);
  check_node(bytes);
  return 0;
}
