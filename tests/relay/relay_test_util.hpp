// Shared pieces of the relay tests: a running io_context, an event inbox for relay clients, and a raw synchronous
// WebSocket client that can say things a well-behaved client never would.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <boost/asio/co_spawn.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vesk/identity.hpp"
#include "vesk/relay/relay_client.hpp"
#include "vesk/core/relay_wire.hpp"

namespace relay_test {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

// An io_context run by a few threads for the life of a test, so cross-thread use is exercised too.
class IoThreads {
 public:
  explicit IoThreads(int n = 2) : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~IoThreads() { shutdown(); }
  void shutdown() {
    work_.reset();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Runs an awaitable on the io_context and waits for it from the test thread (bounded).
template <class F>
bool run_and_wait(asio::io_context& io, F&& make, std::chrono::milliseconds limit = 10s) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  asio::co_spawn(io, std::forward<F>(make)(), [&](std::exception_ptr) {
    std::lock_guard lock(m);
    done = true;
    cv.notify_all();
  });
  std::unique_lock lock(m);
  return cv.wait_for(lock, limit, [&] { return done; });
}

struct Packet {
  vesk::EndpointId source;
  std::vector<std::uint8_t> payload;
};

// Everything a RelayClient reports, collected for the test thread.
class Inbox {
 public:
  vesk::relay::Handlers handlers() {
    vesk::relay::Handlers h;
    h.on_packet = [this](const vesk::EndpointId& src, std::span<const std::uint8_t> p) {
      std::lock_guard lock(m_);
      packets_.push_back(Packet{src, {p.begin(), p.end()}});
      cv_.notify_all();
    };
    h.on_peer_gone = [this](const vesk::EndpointId& id) {
      std::lock_guard lock(m_);
      gone_.push_back(id);
      cv_.notify_all();
    };
    h.on_status = [this](const vesk::relay::Status& s) {
      std::lock_guard lock(m_);
      statuses_.push_back(s);
      cv_.notify_all();
    };
    return h;
  }

  // Waits until pred(*this) holds, under the inbox lock.
  bool wait(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, pred);
  }
  bool wait_connected(std::chrono::milliseconds limit = 10s) {
    return wait([&] { return !statuses_.empty() && statuses_.back().connected; }, limit);
  }
  bool wait_disconnected(std::chrono::milliseconds limit = 10s) {
    return wait([&] { return !statuses_.empty() && !statuses_.back().connected; }, limit);
  }
  bool wait_packets(std::size_t n, std::chrono::milliseconds limit = 10s) {
    return wait([&] { return packets_.size() >= n; }, limit);
  }

  std::vector<Packet> packets() {
    std::lock_guard lock(m_);
    return {packets_.begin(), packets_.end()};
  }
  std::vector<vesk::EndpointId> gone() {
    std::lock_guard lock(m_);
    return gone_;
  }
  std::vector<vesk::relay::Status> statuses() {
    std::lock_guard lock(m_);
    return statuses_;
  }
  // Unlocked views for use inside wait() predicates.
  const std::deque<Packet>& packets_locked() const { return packets_; }
  const std::vector<vesk::EndpointId>& gone_locked() const { return gone_; }
  const std::vector<vesk::relay::Status>& statuses_locked() const { return statuses_; }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Packet> packets_;
  std::vector<vesk::EndpointId> gone_;
  std::vector<vesk::relay::Status> statuses_;
};

inline std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A blocking WebSocket client whose every operation is bounded, so a test never hangs on a silent server. It can
// say things a well-behaved client never would.
class RawClient {
 public:
  // `from`: the local address to connect from (another loopback address stands for another machine).
  explicit RawClient(std::uint16_t port, std::chrono::milliseconds io_timeout = 5s, const std::string& from = "")
      : ws_(io_), timeout_(io_timeout) {
    if (!from.empty()) {
      boost::system::error_code ec;
      ws_.next_layer().open(tcp::v4(), ec);
      if (!ec) ws_.next_layer().bind(tcp::endpoint(asio::ip::make_address(from), 0), ec);
      if (ec) return;
    }
    auto ec = run([&](auto h) {
      ws_.next_layer().async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), h);
    });
    connected_ = !ec;
  }

  bool connected() const { return connected_; }
  tcp::socket& socket() { return ws_.next_layer(); }

  bool upgrade(const std::string& target = "/relay") {
    auto ec = run([&](auto h) { ws_.async_handshake("127.0.0.1", target, h); });
    ws_.binary(true);
    ws_.auto_fragment(false);
    ws_.read_message_max(1 << 20);
    return !ec;
  }

  // Upgrade, read the challenge and answer it; returns the server's answer.
  std::optional<vesk::relay::Message> login(const vesk::SecretKey& key, const std::string& host = "127.0.0.1",
                                            bool corrupt_signature = false) {
    if (!upgrade()) return std::nullopt;
    auto frame = read();
    if (!frame) return std::nullopt;
    auto ch = vesk::relay::decode(*frame);
    if (!ch.ok() || !std::holds_alternative<vesk::relay::Challenge>(*ch)) return std::nullopt;
    vesk::relay::Auth auth;
    auth.id = key.public_id().bytes();
    auth.host = host;
    auth.signature = key.sign(vesk::relay::login_message(host, std::get<vesk::relay::Challenge>(*ch).nonce));
    if (corrupt_signature) auth.signature[0] ^= 1;
    if (!write(vesk::relay::encode(auth))) return std::nullopt;
    last_ = read();
    if (!last_) return std::nullopt;
    auto answer = vesk::relay::decode(*last_);
    if (!answer.ok()) return std::nullopt;
    return *answer;
  }

  bool write(const std::vector<std::uint8_t>& frame) {
    return !run([&](auto h) { ws_.async_write(asio::buffer(frame), h); });
  }
  bool write_text(const std::string& text) {
    ws_.text(true);
    auto ec = run([&](auto h) { ws_.async_write(asio::buffer(text), h); });
    ws_.binary(true);
    return !ec;
  }
  bool send_to(const vesk::EndpointId& dest, const std::vector<std::uint8_t>& payload) {
    return write(vesk::relay::encode(vesk::relay::SendPacket{dest.bytes(), false, payload}));
  }

  // Next binary message; none on close, error or timeout (a timeout also closes the socket).
  std::optional<std::vector<std::uint8_t>> read() {
    beast::flat_buffer buf;
    auto ec = run([&](auto h) { ws_.async_read(buf, h); });
    if (ec) return std::nullopt;
    auto d = buf.data();
    const auto* p = static_cast<const std::uint8_t*>(d.data());
    return std::vector<std::uint8_t>(p, p + d.size());
  }

  // True when the server closes the connection, rather than our wait running out. Messages before the close are
  // skipped.
  bool closed_by_server() {
    for (int i = 0; i < 1000; ++i) {
      if (!read()) return last_error_ != asio::error::timed_out;
    }
    return false;
  }

  boost::system::error_code last_error() const { return last_error_; }
  websocket::stream<tcp::socket>& ws() { return ws_; }

 private:
  // Starts one asynchronous operation and runs the private io_context until it completes or the time is up; on
  // timeout the socket is closed, which ends the operation.
  template <class Init>
  boost::system::error_code run(Init&& init) {
    bool done = false;
    boost::system::error_code result;
    init([&](boost::system::error_code ec, auto&&...) {
      done = true;
      result = ec;
    });
    io_.restart();
    io_.run_for(timeout_);
    if (!done) {
      boost::system::error_code ignored;
      ws_.next_layer().close(ignored);
      io_.restart();
      io_.run();
      result = asio::error::timed_out;
    }
    last_error_ = result;
    return result;
  }

  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
  std::chrono::milliseconds timeout_;
  bool connected_ = false;
  std::optional<std::vector<std::uint8_t>> last_;
  boost::system::error_code last_error_;
};

// A self-signed certificate (PEM) for localhost and 127.0.0.1, which is also its own trust anchor.
struct TestCertificate {
  std::string cert_pem, key_pem;
};

inline TestCertificate make_certificate() {
  TestCertificate out;
  EVP_PKEY* pkey = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, pkey);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  const std::pair<int, const char*> exts[] = {{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                                              {NID_basic_constraints, "critical,CA:TRUE"}};
  for (const auto& [nid, value] : exts) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, pkey, EVP_sha256());
  auto to_string = [](BIO* b) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(b, &data);
    std::string s(data, static_cast<std::size_t>(n));
    BIO_free(b);
    return s;
  };
  BIO* cb = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cb, x);
  out.cert_pem = to_string(cb);
  BIO* kb = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(kb, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  out.key_pem = to_string(kb);
  X509_free(x);
  EVP_PKEY_free(pkey);
  return out;
}

}  // namespace relay_test
