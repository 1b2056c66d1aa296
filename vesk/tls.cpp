/*
 * Turns the node's Ed25519 key into GnuTLS credentials and builds TLS 1.3 sessions on them for
 * ngtcp2 to drive. A TlsIdentity loads the key once, and each session keeps a shared reference to
 * it because GnuTLS uses the credentials without owning them. A session gets its priorities and
 * credentials first, then its QUIC hooks, and last the connection reference and protocol names.
 * After the handshake, peer_id decodes the key the peer presented and alpn maps the negotiated
 * token back to a full name.
 */
#include "vesk/tls.hpp"

#include <sodium.h>

#include <array>

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <ctime>

#include <fmt/format.h>

namespace vesk::detail {

namespace {

// QUIC forbids the TLS 1.3 middlebox compatibility mode. Only Ed25519 signatures, only raw public keys.
constexpr const char* PRIORITY =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-SIGN-ALL:+SIGN-EDDSA-ED25519:"
    "-CTYPE-ALL:+CTYPE-RAWPK";
constexpr const char* PRIORITY_X509 =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-SIGN-ALL:+SIGN-EDDSA-ED25519:"
    "-CTYPE-ALL:+CTYPE-X509";

Error gnutls_error(const char* what, int rv) { return Error(fmt::format("{}: {}", what, gnutls_strerror(rv))); }

// Owns a buffer that a GnuTLS export call allocated, which must go back through gnutls_free. One
// that was never filled holds null, which is fine to free, so early returns need no special case.
struct Datum {
  gnutls_datum_t d{nullptr, 0};
  ~Datum() { gnutls_free(d.data); }
};

// Borrows the bytes without copying, so the buffer must outlive every use of the datum. The cast
// is needed because gnutls_datum_t has no const form; the calls given a view only read it.
gnutls_datum_t view(const std::uint8_t* p, std::size_t n) {
  return gnutls_datum_t{const_cast<unsigned char*>(p), static_cast<unsigned>(n)};
}

// Installs the key in cred either as a self-signed certificate or as a raw public key; both start
// from the private key as a GnuTLS object. The guards free the temporary objects on every return,
// while cred stays the caller's to free even on failure.
Result<void> load_key(gnutls_certificate_credentials_t cred, const SecretKey& key, bool x509) {
  EndpointId pub = key.public_id();
  gnutls_datum_t x = view(pub.bytes().data(), pub.bytes().size());
  gnutls_datum_t k = view(key.bytes().data(), key.bytes().size());

  gnutls_x509_privkey_t priv = nullptr;
  gnutls_x509_privkey_init(&priv);
  std::unique_ptr<gnutls_x509_privkey_int, void (*)(gnutls_x509_privkey_t)> priv_guard(priv,
                                                                                      gnutls_x509_privkey_deinit);
  // An Ed25519 public key is a single value, passed as x; the y argument has no meaning for this
  // curve and stays null.
  int rv = gnutls_x509_privkey_import_ecc_raw(priv, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
  if (rv < 0) return gnutls_error("cannot load the node key into TLS", rv);

  if (x509) {
    gnutls_x509_crt_t crt = nullptr;
    gnutls_x509_crt_init(&crt);
    std::unique_ptr<gnutls_x509_crt_int, void (*)(gnutls_x509_crt_t)> crt_guard(crt, gnutls_x509_crt_deinit);
    unsigned char serial[1] = {1};
    std::time_t now = std::time(nullptr);
    gnutls_x509_crt_set_version(crt, 3);
    gnutls_x509_crt_set_serial(crt, serial, sizeof(serial));
    // Valid from 3600 seconds ago to 86400 seconds ahead, so a peer whose clock runs up to an hour
    // slow still finds it active.
    gnutls_x509_crt_set_activation_time(crt, now - 3600);
    gnutls_x509_crt_set_expiration_time(crt, now + 86400);
    gnutls_x509_crt_set_key(crt, priv);
    gnutls_x509_crt_set_dn(crt, "CN=vesk", nullptr);
    // The certificate is its own issuer, which makes it self-signed. The signature covers the
    // fields set above, so they must be complete by now.
    rv = gnutls_x509_crt_sign2(crt, crt, priv, GNUTLS_DIG_SHA512, 0);
    if (rv < 0) return gnutls_error("cannot sign the X.509 certificate", rv);
    rv = gnutls_certificate_set_x509_key(cred, &crt, 1, priv);
    if (rv < 0) return gnutls_error("cannot install the X.509 certificate", rv);
    return {};
  }

  gnutls_pubkey_t pk = nullptr;
  gnutls_pubkey_init(&pk);
  std::unique_ptr<gnutls_pubkey_st, void (*)(gnutls_pubkey_t)> pk_guard(pk, gnutls_pubkey_deinit);
  rv = gnutls_pubkey_import_ecc_raw(pk, GNUTLS_ECC_CURVE_ED25519, &x, nullptr);
  if (rv < 0) return gnutls_error("cannot load the node's public key into TLS", rv);
  // The credentials take a raw key only in encoded form, so both halves are exported to memory
  // first: the public one as SubjectPublicKeyInfo, the private one as unencrypted PKCS #8.
  Datum spki, pkcs8;
  rv = gnutls_pubkey_export2(pk, GNUTLS_X509_FMT_DER, &spki.d);
  if (rv < 0) return gnutls_error("cannot encode the node's public key", rv);
  rv = gnutls_x509_privkey_export2_pkcs8(priv, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &pkcs8.d);
  if (rv < 0) return gnutls_error("cannot encode the node key", rv);
  rv = gnutls_certificate_set_rawpk_key_mem(cred, &spki.d, &pkcs8.d, GNUTLS_X509_FMT_DER, nullptr, 0, nullptr, 0, 0);
  if (rv < 0) return gnutls_error("cannot install the raw public key", rv);
  return {};
}

// Returns a configured session that the caller must deinit, or an error with nothing left to free.
// Raw public keys have to be enabled here, or the certificate type in PRIORITY cannot be
// negotiated; QUIC has no use for TLS's end-of-early-data message.
Result<gnutls_session_t> new_session(const TlsIdentity& id, unsigned role) {
  gnutls_session_t s = nullptr;
  int rv = gnutls_init(&s, role | GNUTLS_ENABLE_RAWPK | GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_NO_TICKETS);
  if (rv < 0) return gnutls_error("cannot create a TLS session", rv);
  const char* err = nullptr;
  rv = gnutls_priority_set_direct(s, id.x509() ? PRIORITY_X509 : PRIORITY, &err);
  // Skipped when the priorities were refused, so the one check below covers both calls. GnuTLS
  // keeps only a pointer to the credentials.
  if (rv == 0) rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, id.credentials());
  if (rv < 0) {
    gnutls_deinit(s);
    return gnutls_error("cannot configure the TLS session", rv);
  }
  return s;
}

}  // namespace

Result<std::shared_ptr<TlsIdentity>> TlsIdentity::create(const SecretKey& key, bool x509) {
  std::shared_ptr<TlsIdentity> id(new TlsIdentity());
  id->x509_ = x509;
  gnutls_certificate_credentials_t cred = nullptr;
  int rv = gnutls_certificate_allocate_credentials(&cred);
  if (rv < 0) return gnutls_error("cannot allocate TLS credentials", rv);
  // Stored before the key is loaded, so that a failure in load_key frees the credentials through
  // the destructor.
  id->cred_ = cred;
  auto r = load_key(cred, key, x509);
  if (!r) return std::move(r).error();
  return id;
}

TlsIdentity::~TlsIdentity() {
  if (cred_) gnutls_certificate_free_credentials(static_cast<gnutls_certificate_credentials_t>(cred_));
}

// The length counts bytes and the limit itself still passes: a 32-byte name is returned as it is,
// a 33-byte one is hashed.
std::string alpn_wire_token(const std::string& name) {
  constexpr std::size_t gnutls_limit = 32;
  if (name.size() <= gnutls_limit) return name;
  // "~" and 30 hex digits of a BLAKE2b digest: 31 bytes, and never a name of our own (those start with "/").
  std::array<unsigned char, 15> digest{};
  // No key is passed, so the digest depends on the name alone.
  crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(name.data()), name.size(),
                     nullptr, 0);
  std::string token = "~";
  for (unsigned char b : digest) token += fmt::format("{:02x}", b);
  return token;
}

Result<std::unique_ptr<TlsSession>> TlsSession::client(std::shared_ptr<TlsIdentity> identity,
                                                       const std::string& alpn, void* conn_ref) {
  auto s = new_session(*identity, GNUTLS_CLIENT);
  if (!s) return std::move(s).error();
  std::unique_ptr<TlsSession> t(new TlsSession());
  // new_session has already read the identity, so it can be moved now. From here on t owns the
  // session too, and an error return below frees it.
  t->identity_ = std::move(identity);
  t->session_ = *s;
  if (ngtcp2_crypto_gnutls_configure_client_session(*s) != 0) return Error("cannot prepare TLS for QUIC");
  // ngtcp2's callbacks look up the connection through this pointer. It is borrowed and must stay
  // valid while the session is in use.
  gnutls_session_set_ptr(*s, conn_ref);
  t->offered_ = {alpn};
  const std::string wire = alpn_wire_token(alpn);
  gnutls_datum_t proto = view(reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size());
  int rv = gnutls_alpn_set_protocols(*s, &proto, 1, GNUTLS_ALPN_MANDATORY);
  if (rv < 0) return gnutls_error("cannot set the application protocol", rv);
  return t;
}

Result<std::unique_ptr<TlsSession>> TlsSession::server(std::shared_ptr<TlsIdentity> identity,
                                                       const std::vector<std::string>& alpns, void* conn_ref) {
  auto s = new_session(*identity, GNUTLS_SERVER);
  if (!s) return std::move(s).error();
  std::unique_ptr<TlsSession> t(new TlsSession());
  t->identity_ = std::move(identity);
  t->session_ = *s;
  // A server does not ask for a client's key by default; without this, peer_id would find nothing
  // to check.
  gnutls_certificate_server_set_request(*s, GNUTLS_CERT_REQUIRE);
  if (ngtcp2_crypto_gnutls_configure_server_session(*s) != 0) return Error("cannot prepare TLS for QUIC");
  gnutls_session_set_ptr(*s, conn_ref);
  t->offered_ = alpns;
  std::vector<std::string> wire;
  for (const auto& a : alpns) wire.push_back(alpn_wire_token(a));
  // Built only after wire is complete: another push_back there could move the strings and leave
  // the views dangling.
  std::vector<gnutls_datum_t> protos;
  for (const auto& w : wire) protos.push_back(view(reinterpret_cast<const std::uint8_t*>(w.data()), w.size()));
  // Mandatory: a client offering none of ours is refused in the handshake (no_application_protocol).
  int rv = gnutls_alpn_set_protocols(*s, protos.data(), static_cast<unsigned>(protos.size()),
                                     GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE);
  if (rv < 0) return gnutls_error("cannot set the application protocols", rv);
  return t;
}

// The body runs before the members are destroyed, so the session goes while identity_ still holds
// its credentials.
TlsSession::~TlsSession() {
  if (session_) gnutls_deinit(static_cast<gnutls_session_t>(session_));
}

Result<EndpointId> TlsSession::peer_id() const {
  auto s = static_cast<gnutls_session_t>(session_);
  // The priority string alone does not stop a peer from sending X.509: check what it actually presented.
  if (gnutls_certificate_type_get2(s, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK)
    return Error("the peer presented a certificate, not a raw public key");
  unsigned n = 0;
  // A raw key arrives as a single entry holding its DER encoding. The memory belongs to the
  // session and is decoded before returning.
  const gnutls_datum_t* peers = gnutls_certificate_get_peers(s, &n);
  if (!peers || n != 1) return Error("the peer presented no public key");
  return endpoint_id_from_public_key(std::span<const std::uint8_t>(peers[0].data, peers[0].size));
}

// Narrows step by step: the DER must parse, the algorithm and curve must be Ed25519, and the
// extracted bytes must pass EndpointId's own check.
Result<EndpointId> endpoint_id_from_public_key(std::span<const std::uint8_t> der) {
  const gnutls_datum_t key = view(der.data(), der.size());
  gnutls_pubkey_t pk = nullptr;
  gnutls_pubkey_init(&pk);
  std::unique_ptr<gnutls_pubkey_st, void (*)(gnutls_pubkey_t)> pk_guard(pk, gnutls_pubkey_deinit);
  if (gnutls_pubkey_import(pk, &key, GNUTLS_X509_FMT_DER) < 0)
    return Error("the peer's public key cannot be decoded");
  if (gnutls_pubkey_get_pk_algorithm(pk, nullptr) != GNUTLS_PK_EDDSA_ED25519)
    return Error("the peer's public key is not an Ed25519 key");
  gnutls_ecc_curve_t curve = GNUTLS_ECC_CURVE_INVALID;
  Datum x;
  if (gnutls_pubkey_export_ecc_raw2(pk, &curve, &x.d, nullptr, 0) < 0 || curve != GNUTLS_ECC_CURVE_ED25519)
    return Error("the peer's public key is not an Ed25519 key");
  return EndpointId::from_bytes(std::span<const std::uint8_t>(x.d.data, x.d.size))
      .context("the peer's public key is not a valid endpoint id");
}

// A hashed token cannot be turned back, so each offered name is put through alpn_wire_token again
// and compared with the selected one. A token that matches none gives an empty string, the same as
// no negotiation.
std::string TlsSession::alpn() const {
  gnutls_datum_t proto{nullptr, 0};
  if (gnutls_alpn_get_selected_protocol(static_cast<gnutls_session_t>(session_), &proto) < 0) return {};
  const std::string selected(reinterpret_cast<const char*>(proto.data), proto.size);
  for (const auto& name : offered_) {
    if (alpn_wire_token(name) == selected) return name;
  }
  return {};
}

// A code GnuTLS has no name for is shown as the bare number.
std::string TlsSession::alert_name(unsigned alert) {
  const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
  return name ? fmt::format("{} ({})", name, alert) : fmt::format("{}", alert);
}

}  // namespace vesk::detail
