// TLS 1.3 for QUIC with the node's Ed25519 key as a raw public key (RFC 7250). Every GnuTLS call lives here.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "vesk/identity.hpp"

namespace vesk::detail {

// The node key as GnuTLS credentials, shared by every session of an endpoint.
class TlsIdentity {
 public:
  // `x509` presents a self-signed X.509 certificate of the same key instead of the raw key. Only tests use it:
  // a peer must refuse it.
  static Result<std::shared_ptr<TlsIdentity>> create(const SecretKey& key, bool x509 = false);
  ~TlsIdentity();
  TlsIdentity(const TlsIdentity&) = delete;
  TlsIdentity& operator=(const TlsIdentity&) = delete;

  void* credentials() const { return cred_; }
  bool x509() const { return x509_; }

 private:
  TlsIdentity() = default;
  void* cred_ = nullptr;  // gnutls_certificate_credentials_t
  bool x509_ = false;
};

// GnuTLS refuses application protocol names longer than 32 bytes. Such a name travels as a short token derived
// from it (both sides derive the same one) and is reported under its full name once negotiated.
std::string alpn_wire_token(const std::string& name);

// A raw public key as a peer presents it (DER SubjectPublicKeyInfo): its EndpointId, or why it is refused.
Result<EndpointId> endpoint_id_from_public_key(std::span<const std::uint8_t> der);

class TlsSession {
 public:
  // `conn_ref` is the ngtcp2_crypto_conn_ref through which the QUIC glue finds its connection.
  static Result<std::unique_ptr<TlsSession>> client(std::shared_ptr<TlsIdentity> identity, const std::string& alpn,
                                                    void* conn_ref);
  static Result<std::unique_ptr<TlsSession>> server(std::shared_ptr<TlsIdentity> identity,
                                                    const std::vector<std::string>& alpns, void* conn_ref);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  void* native() const { return session_; }  // gnutls_session_t

  // Only once the handshake has completed: the peer's Ed25519 key. Anything but a raw Ed25519 key is refused.
  Result<EndpointId> peer_id() const;
  // The negotiated application protocol; empty when none was.
  std::string alpn() const;
  // The TLS alert's name, for error texts.
  static std::string alert_name(unsigned alert);

 private:
  TlsSession() = default;
  std::shared_ptr<TlsIdentity> identity_;
  void* session_ = nullptr;
  // The names this session offers, so the wire token that was negotiated maps back to its full name.
  std::vector<std::string> offered_;
};

}  // namespace vesk::detail
