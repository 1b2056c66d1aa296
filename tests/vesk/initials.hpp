// Forged client Initials and a flood of them from many loopback addresses, for tests of a host under a
// handshake flood (the endpoint's own and the real programs').
#pragma once

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vesk/quic_conn.hpp"
#include "vesk/tls.hpp"

namespace vesk::test {

using detail::QuicConn;
using namespace std::chrono_literals;

// Events and data for a client connection that only ever writes its first flight.
struct Silent final : detail::QuicEvents, detail::QuicSource {
  Result<void> on_handshake_completed() override { return {}; }
  void on_handshake_confirmed() override {}
  void on_stream_open(std::int64_t) override {}
  void on_stream_data(std::int64_t, void*, std::span<const std::uint8_t>, bool) override {}
  void on_stream_acked(std::int64_t, void*, std::uint64_t, std::uint64_t) override {}
  void on_stream_close(std::int64_t, void*, std::optional<std::uint64_t>) override {}
  void on_stream_reset(std::int64_t, void*, std::uint64_t) override {}
  void on_stream_stop_sending(std::int64_t, void*, std::uint64_t) override {}
  void on_extend_max_local_streams(bool) override {}
  void on_extend_max_stream_data(std::int64_t, void*) override {}
  void on_datagram(std::span<const std::uint8_t>) override {}
  void on_new_cid(const detail::Cid&) override {}
  void on_retire_cid(const detail::Cid&) override {}
  bool next_stream(StreamChunk&) override { return false; }
  void stream_written(std::int64_t, std::size_t, bool) override {}
  void stream_blocked(std::int64_t) override {}
  void stream_shut(std::int64_t) override {}
  const std::vector<std::uint8_t>* next_datagram() override { return nullptr; }
  void datagram_done(bool) override {}
};

// A client's QUIC state kept alive so it can answer what it is sent, writing nothing but its handshake.
struct ForgedClient {
  Silent silent;
  std::unique_ptr<QuicConn> quic;
  static std::unique_ptr<ForgedClient> make(const std::shared_ptr<detail::TlsIdentity>& identity,
                                            const std::string& alpn = "alpha") {
    static const std::array<std::uint8_t, 32> secret{};
    auto c = std::make_unique<ForgedClient>();
    QuicConn::Params p;
    p.dcid = detail::random_cid();
    p.scid = detail::random_cid();
    p.reset_secret = secret;
    p.identity = identity;
    p.client_alpn = alpn;
    p.now = detail::now_ts();
    auto q = QuicConn::create(p, c->silent);
    if (!q) return nullptr;
    c->quic = std::move(*q);
    return c;
  }
  // The next packet it sends (its Initial; once it has read a Retry, its Initial with the token).
  std::vector<std::uint8_t> next_packet() {
    std::vector<std::uint8_t> buf(detail::QUIC_PACKET_SIZE);
    auto w = quic->write(buf.data(), 1, buf.size(), detail::now_ts(), silent);
    buf.resize(w.count == 1 ? w.bytes : 0);
    return buf;
  }
};

// Genuine client Initials, each opening a connection id of its own, as a capture of real visitors' first packets
// would give them.
inline std::vector<std::vector<std::uint8_t>> forge_initials(std::size_t n, const std::string& alpn = "alpha") {
  auto identity = *detail::TlsIdentity::create(SecretKey::generate());
  std::vector<std::vector<std::uint8_t>> out;
  for (std::size_t i = 0; i < n; ++i) {
    auto c = ForgedClient::make(identity, alpn);
    if (!c) continue;
    if (auto pkt = c->next_packet(); !pkt.empty()) out.push_back(std::move(pkt));
  }
  return out;
}

// About 600 KB/s of Initials (500 a second), each from the next of `SOURCES` sources, until stopped or for 30 s
// at most. `send_one(source index, packet)` puts one on its way.
class Flood {
 public:
  static constexpr std::size_t SOURCES = 64;
  Flood(std::vector<std::vector<std::uint8_t>> initials,
        std::function<void(std::size_t, const std::vector<std::uint8_t>&)> send_one)
      : initials_(std::move(initials)) {
    thread_ = std::thread([this, send_one = std::move(send_one)] {
      const auto until = std::chrono::steady_clock::now() + 30s;
      std::size_t next = 0;
      while (!stop_ && std::chrono::steady_clock::now() < until) {
        for (int i = 0; i < 5; ++i, ++next) send_one(next % SOURCES, initials_[next % initials_.size()]);
        sent_ += 5;
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  ~Flood() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::size_t sent() const { return sent_; }

 private:
  std::vector<std::vector<std::uint8_t>> initials_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> sent_{0};
  std::thread thread_;
};

// Plain sockets on 64 loopback addresses (127.0.2.1 and up), each bound to port 0.
struct LoopbackSources {
  std::vector<int> fds;
  LoopbackSources() {
    for (std::size_t i = 0; i < Flood::SOURCES; ++i) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(0x7f000201u + static_cast<std::uint32_t>(i));
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ADD_FAILURE() << "cannot bind a flood source";
        if (fd >= 0) ::close(fd);
        continue;
      }
      fds.push_back(fd);
    }
  }
  // The next Retry source `i` receives, past the answers to its earlier Initials; empty when none comes within a
  // second.
  std::vector<std::uint8_t> receive_retry(std::size_t i) const {
    timeval tv{1, 0};
    ::setsockopt(fds[i], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<std::uint8_t> buf(2048);
    for (int tries = 0; tries < 100; ++tries) {
      const auto n = ::recv(fds[i], buf.data(), buf.size(), 0);
      if (n <= 0) break;
      if ((buf[0] & 0xf0) == 0xf0) {
        buf.resize(static_cast<std::size_t>(n));
        return buf;
      }
    }
    return {};
  }
  ~LoopbackSources() {
    for (int fd : fds) ::close(fd);
  }
  void send(std::size_t i, const std::vector<std::uint8_t>& pkt, std::uint16_t port) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    ::sendto(fds[i % fds.size()], pkt.data(), pkt.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
};

}  // namespace vesk::test
