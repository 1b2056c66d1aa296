#include "connections/vesk_link.hpp"

#include <utility>

namespace quillet::connections {

namespace {

class VeskSend final : public LinkSendStream::Impl {
 public:
  explicit VeskSend(vesk::SendStream stream) : stream_(std::move(stream)) {}
  awaitable<Result<void>> write_all(std::span<const std::uint8_t> data) override { return stream_.write_all(data); }
  awaitable<Result<void>> finish() override { return stream_.finish(); }

 private:
  vesk::SendStream stream_;
};

class VeskRecv final : public LinkRecvStream::Impl {
 public:
  explicit VeskRecv(vesk::RecvStream stream) : stream_(std::move(stream)) {}
  awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    return stream_.read_some(buffer);
  }

 private:
  vesk::RecvStream stream_;
};

class VeskPathWatch final : public LinkPathWatch::Impl {
 public:
  explicit VeskPathWatch(vesk::PathWatch watch) : watch_(std::move(watch)) {}
  vesk::PathSnapshot current() override { return watch_.current(); }
  awaitable<void> changed() override { return watch_.changed(); }

 private:
  vesk::PathWatch watch_;
};

LinkSendStream wrap(vesk::SendStream s) { return LinkSendStream(std::make_unique<VeskSend>(std::move(s))); }
LinkRecvStream wrap(vesk::RecvStream s) { return LinkRecvStream(std::make_unique<VeskRecv>(std::move(s))); }

class VeskLink final : public TunnelLink {
 public:
  explicit VeskLink(vesk::ConnectionPtr conn) : conn_(std::move(conn)) {}

  const vesk::EndpointId& remote_id() const override { return conn_->remote_id(); }

  awaitable<Result<LinkBiStream>> open_bi() override {
    auto s = co_await conn_->open_bi();
    if (!s) co_return std::move(s).error();
    co_return LinkBiStream{wrap(std::move(s->send)), wrap(std::move(s->recv))};
  }
  awaitable<Result<LinkSendStream>> open_uni() override {
    auto s = co_await conn_->open_uni();
    if (!s) co_return std::move(s).error();
    co_return wrap(std::move(*s));
  }
  awaitable<Result<LinkRecvStream>> accept_uni() override {
    auto s = co_await conn_->accept_uni();
    if (!s) co_return std::move(s).error();
    co_return wrap(std::move(*s));
  }

  Result<void> send_datagram(std::span<const std::uint8_t> datagram, bool more) override {
    return conn_->send_datagram(datagram, more);
  }
  awaitable<Result<std::vector<std::uint8_t>>> read_datagram(std::vector<std::uint8_t> spare) override {
    return conn_->read_datagram(std::move(spare));
  }
  std::optional<std::size_t> max_datagram_size() const override { return conn_->max_datagram_size(); }

  void close(std::uint64_t code, std::string_view reason) override { conn_->close(code, reason); }
  std::optional<vesk::CloseReason> close_reason() const override { return conn_->close_reason(); }

  vesk::PathSnapshot path_snapshot() const override { return conn_->path_snapshot(); }
  LinkPathWatch watch_paths() override { return LinkPathWatch(std::make_unique<VeskPathWatch>(conn_->watch_paths())); }

 private:
  vesk::ConnectionPtr conn_;
};

class VeskDialer final : public HostDialer {
 public:
  explicit VeskDialer(vesk::EndpointPtr endpoint) : endpoint_(std::move(endpoint)) {}

  const vesk::EndpointId& own_id() const override { return endpoint_->id(); }

  awaitable<Result<TunnelLinkPtr>> connect(const HostPeerAddr& peer, std::string alpn) override {
    vesk::RelayUrl relay = peer.relay_url ? *peer.relay_url : endpoint_->relay_url();
    auto conn = co_await endpoint_->connect(peer.id, std::move(relay), peer.direct_addr, std::move(alpn));
    if (!conn) co_return std::move(conn).error();
    co_return wrap_vesk_connection(std::move(*conn));
  }

 private:
  vesk::EndpointPtr endpoint_;
};

}  // namespace

TunnelLinkPtr wrap_vesk_connection(vesk::ConnectionPtr connection) {
  return std::make_shared<VeskLink>(std::move(connection));
}

HostDialerPtr make_vesk_dialer(vesk::EndpointPtr endpoint) { return std::make_shared<VeskDialer>(std::move(endpoint)); }

}  // namespace quillet::connections
