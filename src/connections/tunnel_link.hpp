// What the visitor needs from one QUIC connection to its host and from the endpoint that dials it.
//
// The visitor's session, control requests, receive loops and forwarders are written against these small
// interfaces rather than against the endpoint layer's concrete classes, so that every one of them can be driven in
// tests by an in-memory host. vesk_link.hpp adapts the real endpoint.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"
#include "vesk/endpoint.hpp"
#include "vesk/identity.hpp"

namespace quillet::connections {

template <class T>
using awaitable = boost::asio::awaitable<T>;
using util::Error;
using util::Result;

// Sending half of a stream. Dropped unfinished, the stream is reset.
class LinkSendStream {
 public:
  struct Impl {
    virtual ~Impl() = default;
    virtual awaitable<Result<void>> write_all(std::span<const std::uint8_t> data) = 0;
    virtual awaitable<Result<void>> finish() = 0;
  };

  explicit LinkSendStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
  awaitable<Result<void>> write_all(std::span<const std::uint8_t> data) { return impl_->write_all(data); }
  awaitable<Result<void>> finish() { return impl_->finish(); }

 private:
  std::unique_ptr<Impl> impl_;
};

// Receiving half of a stream: read_some gives 0 bytes at a clean end.
class LinkRecvStream {
 public:
  struct Impl {
    virtual ~Impl() = default;
    virtual awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) = 0;
  };

  explicit LinkRecvStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
  awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) { return impl_->read_some(buffer); }

 private:
  std::unique_ptr<Impl> impl_;
};

struct LinkBiStream {
  LinkSendStream send;
  LinkRecvStream recv;
};

// A watch on the connection's network paths (the shape that the path policy's wait and watcher expect).
class LinkPathWatch {
 public:
  struct Impl {
    virtual ~Impl() = default;
    virtual vesk::PathSnapshot current() = 0;
    virtual awaitable<void> changed() = 0;
  };

  explicit LinkPathWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
  vesk::PathSnapshot current() { return impl_->current(); }
  awaitable<void> changed() { return impl_->changed(); }

 private:
  std::unique_ptr<Impl> impl_;
};

// One QUIC connection to the host. Every awaitable must honour cancellation.
class TunnelLink {
 public:
  virtual ~TunnelLink() = default;

  virtual const vesk::EndpointId& remote_id() const = 0;

  virtual awaitable<Result<LinkBiStream>> open_bi() = 0;
  virtual awaitable<Result<LinkSendStream>> open_uni() = 0;
  virtual awaitable<Result<LinkRecvStream>> accept_uni() = 0;

  // Never waits. `more`: another datagram for this link follows at once (see vesk::Connection::send_datagram).
  virtual Result<void> send_datagram(std::span<const std::uint8_t> datagram, bool more = false) = 0;
  // `spare`: a buffer the caller is done with, which the next datagram in may reuse.
  virtual awaitable<Result<std::vector<std::uint8_t>>> read_datagram(std::vector<std::uint8_t> spare) = 0;
  // None when the peer takes no datagrams.
  virtual std::optional<std::size_t> max_datagram_size() const = 0;

  virtual void close(std::uint64_t code, std::string_view reason) = 0;
  virtual std::optional<vesk::CloseReason> close_reason() const = 0;

  virtual vesk::PathSnapshot path_snapshot() const = 0;
  virtual LinkPathWatch watch_paths() = 0;
};
using TunnelLinkPtr = std::shared_ptr<TunnelLink>;

// Where the host can be reached: its identity, its relay and, once one was found, its direct address.
struct HostPeerAddr {
  vesk::EndpointId id;
  std::optional<vesk::RelayUrl> relay_url;
  std::optional<boost::asio::ip::udp::endpoint> direct_addr;
};

// Opens connections to the host through the visitor's bound endpoint.
class HostDialer {
 public:
  virtual ~HostDialer() = default;
  // The visitor's own identity.
  virtual const vesk::EndpointId& own_id() const = 0;
  // Fails with the endpoint layer's own error, unchanged.
  virtual awaitable<Result<TunnelLinkPtr>> connect(const HostPeerAddr& peer, std::string alpn) = 0;
};
using HostDialerPtr = std::shared_ptr<HostDialer>;

}  // namespace quillet::connections
