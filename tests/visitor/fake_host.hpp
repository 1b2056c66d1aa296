// An in-memory host for the visitor: links made of byte pipes and packet queues, a dialer that makes them, and a
// small host that serves the control protocol, echoes TCP streams and UDP packets, and records what it saw.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "connections/tunnel_link.hpp"
#include "forwarding/framing.hpp"
#include "protocol/protocol.hpp"
#include "util/notify.hpp"
#include "util/watch.hpp"
#include "vesk/endpoint.hpp"

namespace visitor_test {

namespace asio = boost::asio;
namespace q = quillet;
using q::util::Error;
using q::util::Result;

// A queue that a coroutine can wait on; closing it ends every wait.
template <class T>
class AsyncQueue {
 public:
  // Values pushed after close are dropped without notice. The waiter is woken after the lock is
  // released, so it does not wake only to block on it.
  void push(T value) {
    {
      std::lock_guard lock(s_->mu);
      if (s_->closed) return;
      s_->items.push_back(std::move(value));
    }
    s_->notify.notify_one();
  }
  // Items already queued stay available: pop hands them out first and reports the end only when
  // the queue is empty.
  void close() {
    {
      std::lock_guard lock(s_->mu);
      s_->closed = true;
    }
    s_->notify.notify_one();
  }
  std::size_t size() const {
    std::lock_guard lock(s_->mu);
    return s_->items.size();
  }
  // Loops because a wake-up is only a hint; the item may already be gone, so the state is checked
  // again under the lock. The lock's scope ends before the wait, as a mutex must not be held
  // across a suspension.
  asio::awaitable<std::optional<T>> pop() {
    // Its own reference keeps the state alive while the coroutine is suspended, even if the queue
    // object goes away.
    auto s = s_;
    for (;;) {
      {
        std::lock_guard lock(s->mu);
        if (!s->items.empty()) {
          T v = std::move(s->items.front());
          s->items.pop_front();
          co_return std::optional<T>(std::move(v));
        }
        if (s->closed) {
          // close wakes a single waiter, so each one that sees the end has to wake another.
          // Without this, a second waiting coroutine would sleep for good.
          s->notify.notify_one();  // pass the end on to the next waiter
          co_return std::optional<T>{};
        }
      }
      co_await s->notify.notified();
    }
  }

 private:
  struct State {
    mutable std::mutex mu;
    std::deque<T> items;
    bool closed = false;
    q::util::Notify notify;
  };
  // Copies of a queue share this state, so they are handles to the same items.
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

// One direction of a stream: bytes, a clean end, or a reset.
class Pipe {
 public:
  // Buffered bytes come before the end or the reset, so nothing written earlier is lost. The
  // result 0 stands for a clean end. With 10 bytes buffered and room for 4, it returns 4 and
  // leaves 6 for the next call.
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> out) {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (!data_.empty()) {
          std::size_t n = std::min(out.size(), data_.size());
          std::copy_n(data_.begin(), n, out.begin());
          data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(n));
          co_return n;
        }
        if (reset_) co_return Error(*reset_);
        if (finished_) co_return std::size_t{0};
      }
      co_await notify_.notified();
    }
  }
  asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> in) { co_return write(in); }
  // Takes all bytes or none: after a reset or a finish nothing is added and the error says which.
  // The buffer has no size limit, so a writer never has to wait for the reader.
  Result<void> write(std::span<const std::uint8_t> in) {
    {
      std::lock_guard lock(mu_);
      if (reset_) return Error(*reset_);
      if (finished_) return Error("stream already finished");
      data_.insert(data_.end(), in.begin(), in.end());
    }
    notify_.notify_one();
    return {};
  }
  Result<void> write(std::string_view text) {
    return write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  void finish() {
    {
      std::lock_guard lock(mu_);
      finished_ = true;
    }
    notify_.notify_one();
  }
  // Has no effect once the stream was finished and fully read, as the reader already has
  // everything. If bytes are still unread, the reader gets them and then the error in place of the
  // clean end. The first reason is kept when several resets arrive.
  void reset(std::string why) {
    {
      std::lock_guard lock(mu_);
      if (finished_ && data_.empty()) return;
      if (!reset_) reset_ = std::move(why);
    }
    notify_.notify_one();
  }
  bool finished() const {
    std::lock_guard lock(mu_);
    return finished_;
  }
  bool was_reset() const {
    std::lock_guard lock(mu_);
    return reset_.has_value();
  }

 private:
  mutable std::mutex mu_;
  std::deque<std::uint8_t> data_;
  bool finished_ = false;
  // Set at most once. It is tested before `finished_` on both the read and the write side, so a
  // reset outranks a clean end.
  std::optional<std::string> reset_;
  q::util::Notify notify_;
};
using PipePtr = std::shared_ptr<Pipe>;

class PipeSend final : public q::connections::LinkSendStream::Impl {
 public:
  explicit PipeSend(PipePtr p) : p_(std::move(p)) {}
  // Dropping the stream without finish() counts as giving it up, so the host's reader sees a reset
  // instead of a clean end and cannot mistake a cut transfer for a whole one.
  ~PipeSend() override {
    if (!done_) p_->reset("stream reset by visitor");
  }
  asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> data) override { co_return p_->write(data); }
  asio::awaitable<Result<void>> finish() override {
    // Set before the pipe is finished, so that the destructor leaves a properly ended stream
    // alone.
    done_ = true;
    p_->finish();
    co_return Result<void>{};
  }

 private:
  PipePtr p_;
  bool done_ = false;
};

class PipeRecv final : public q::connections::LinkRecvStream::Impl {
 public:
  explicit PipeRecv(PipePtr p) : p_(std::move(p)) {}
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    return p_->read_some(buffer);
  }

 private:
  PipePtr p_;
};

inline vesk::PathInfo direct_path(std::uint32_t id, const char* ip = "10.0.0.2", unsigned short port = 4000) {
  return vesk::PathInfo{id, vesk::UdpAddr(asio::ip::make_address(ip), port), std::nullopt};
}
inline vesk::PathInfo relay_path(std::uint32_t id) {
  return vesk::PathInfo{id, vesk::RelayPath{*vesk::RelayUrl::parse("http://127.0.0.1:3340/")}, std::nullopt};
}

enum class PathMode { Direct, Relay, None };

// Direct offers a relay path as well, but selects the direct one with id 2; Relay has only path 1.
// None returns a snapshot with no paths added and no selection made.
inline vesk::PathSnapshot snapshot_for(PathMode mode) {
  vesk::PathSnapshot s;
  if (mode == PathMode::Direct) {
    s.paths = {relay_path(1), direct_path(2)};
    s.selected = 2;
  } else if (mode == PathMode::Relay) {
    s.paths = {relay_path(1)};
    s.selected = 1;
  }
  return s;
}

// Named from the host's point of view: it reads `from_visitor` and writes `to_visitor`. The
// visitor holds the opposite ends of the same two pipes.
struct HostStream {
  PipePtr from_visitor;
  PipePtr to_visitor;
};

// Everything one link shares between its visitor side and the fake host.
struct LinkCore {
  vesk::EndpointId remote;
  std::string alpn;
  // The link fills the queues to the host and the host's coroutines drain them; the queues to the
  // visitor run the other way.
  AsyncQueue<HostStream> bi_to_host;
  AsyncQueue<PipePtr> uni_to_host;
  AsyncQueue<std::vector<std::uint8_t>> datagrams_to_host;
  AsyncQueue<PipePtr> uni_to_visitor;
  AsyncQueue<std::vector<std::uint8_t>> datagrams_to_visitor;
  // Only reported to the visitor. send_datagram does not compare sizes with it, so the choice
  // between datagram and stream rests with the caller.
  std::optional<std::size_t> max_datagram = 1200;
  std::atomic<int> fail_open_bi{0};       // so many next data streams are refused
  std::atomic<int> fail_send_datagram{0};  // so many next datagrams are refused
  std::atomic<int> fail_open_uni{0};
  // Counts the streams accepted so far. At 0 the next one is the control stream, which is exempt
  // from refusals.
  std::atomic<int> bi_opened{0};

  mutable std::mutex mu;
  std::optional<vesk::CloseReason> close_reason;  // guarded by mu
  // Weak, so that the list does not keep ended streams alive; close skips the ones that are gone.
  std::vector<std::weak_ptr<Pipe>> pipes;         // guarded by mu
  std::vector<bool> datagram_more;                // guarded by mu: each sent datagram's `more` hint
  vesk::PathSnapshot snapshot;                    // guarded by mu
  q::util::WatchSender<vesk::PathSnapshot> paths = q::util::Watch<vesk::PathSnapshot>::channel({}).first;

  bool closed() const {
    std::lock_guard lock(mu);
    return close_reason.has_value();
  }
  // Overrides the caller's `closed` and `version`: the first follows the link's real state, the
  // second goes up by one with each change. Watchers are told after the lock is released.
  void set_paths(vesk::PathSnapshot s) {
    {
      std::lock_guard lock(mu);
      s.closed = close_reason.has_value();
      s.version = snapshot.version + 1;
      snapshot = s;
    }
    paths.send(s);
  }
  vesk::PathSnapshot current_paths() const {
    std::lock_guard lock(mu);
    return snapshot;
  }
  // Registers the pipe, so that closing the link can reset it. A pipe made in another way would
  // leave its reader waiting after the link is gone.
  PipePtr new_pipe() {
    auto p = std::make_shared<Pipe>();
    std::lock_guard lock(mu);
    pipes.push_back(p);
    return p;
  }
  // Either side closes: every wait and every open stream ends.
  void close(vesk::CloseReason::Kind kind, std::uint64_t code, std::string_view reason) {
    std::vector<std::weak_ptr<Pipe>> open;
    vesk::PathSnapshot s;
    {
      std::lock_guard lock(mu);
      // The first close wins. A later one, such as the one from the link's destructor, changes
      // neither the reason nor the version.
      if (close_reason) return;
      close_reason = vesk::CloseReason{kind, code, std::string(reason)};
      // Takes the list out under the lock and resets the pipes afterwards, so the link's mutex is
      // never held while a pipe's own mutex is taken.
      open.swap(pipes);
      snapshot.closed = true;
      // A closed link has no path in use, so watchers see the selection disappear together with
      // the closed flag.
      snapshot.selected.reset();
      ++snapshot.version;
      s = snapshot;
    }
    for (auto& w : open)
      if (auto p = w.lock()) p->reset("connection lost");
    bi_to_host.close();
    uni_to_host.close();
    datagrams_to_host.close();
    uni_to_visitor.close();
    datagrams_to_visitor.close();
    paths.send(s);
  }
};
using LinkCorePtr = std::shared_ptr<LinkCore>;

class FakePathWatch final : public q::connections::LinkPathWatch::Impl {
 public:
  explicit FakePathWatch(q::util::WatchReceiver<vesk::PathSnapshot> rx) : rx_(std::move(rx)) {}
  vesk::PathSnapshot current() override { return rx_.current(); }
  // Returning means that there is something new to read. Once the sender is gone that can never be
  // true again, so the call stays suspended until its coroutine is cancelled; returning would set
  // a watching loop spinning.
  asio::awaitable<void> changed() override {
    const bool alive = co_await rx_.changed();
    if (alive) co_return;
    q::util::Notify never;  // the link is gone: nothing changes again
    co_await never.notified();
  }

 private:
  q::util::WatchReceiver<vesk::PathSnapshot> rx_;
};

class FakeLink final : public q::connections::TunnelLink {
 public:
  explicit FakeLink(LinkCorePtr core) : core_(std::move(core)) {}
  // Dropping the link has to close the core explicitly, since others still hold it and its queues
  // would otherwise keep the host's coroutines waiting. If it is already closed, the earlier
  // reason stands.
  ~FakeLink() override { core_->close(vesk::CloseReason::Kind::LocallyClosed, 0, ""); }

  const vesk::EndpointId& remote_id() const override { return core_->remote; }

  asio::awaitable<Result<q::connections::LinkBiStream>> open_bi() override {
    if (core_->closed()) co_return Error("connection lost");
    // Refusals are for the streams after the control stream.
    if (core_->bi_opened.load() > 0 && core_->fail_open_bi.load() > 0) {
      --core_->fail_open_bi;
      co_return Error("stream limit reached");
    }
    // Counts only streams that were really opened; a refused one is not included.
    ++core_->bi_opened;
    PipePtr up = core_->new_pipe();
    PipePtr down = core_->new_pipe();
    // Each side gets the opposite ends: the visitor writes `up` and reads `down`, the host reads
    // `up` and writes `down`.
    core_->bi_to_host.push(HostStream{up, down});
    co_return q::connections::LinkBiStream{q::connections::LinkSendStream(std::make_unique<PipeSend>(up)),
                                           q::connections::LinkRecvStream(std::make_unique<PipeRecv>(down))};
  }
  asio::awaitable<Result<q::connections::LinkSendStream>> open_uni() override {
    if (core_->closed()) co_return Error("connection lost");
    if (core_->fail_open_uni.load() > 0) {
      --core_->fail_open_uni;
      co_return Error("uni stream refused");
    }
    PipePtr up = core_->new_pipe();
    core_->uni_to_host.push(up);
    co_return q::connections::LinkSendStream(std::make_unique<PipeSend>(up));
  }
  asio::awaitable<Result<q::connections::LinkRecvStream>> accept_uni() override {
    // An empty result means that the link was closed; until then the call waits for the host to
    // open a stream.
    auto p = co_await core_->uni_to_visitor.pop();
    if (!p) co_return Error("connection lost");
    co_return q::connections::LinkRecvStream(std::make_unique<PipeRecv>(*p));
  }
  // A refusal happens before anything is stored, so a refused datagram shows neither in the
  // recorded hints nor at the host.
  Result<void> send_datagram(std::span<const std::uint8_t> d, bool more) override {
    if (core_->closed()) return Error("connection lost");
    if (core_->fail_send_datagram.load() > 0) {
      --core_->fail_send_datagram;
      return Error("datagram refused");
    }
    {
      std::lock_guard lock(core_->mu);
      core_->datagram_more.push_back(more);
    }
    core_->datagrams_to_host.push(std::vector<std::uint8_t>(d.begin(), d.end()));
    return {};
  }
  // Ignores the buffer passed in and returns the queued vector itself.
  asio::awaitable<Result<std::vector<std::uint8_t>>> read_datagram(std::vector<std::uint8_t>) override {
    auto d = co_await core_->datagrams_to_visitor.pop();
    if (!d) co_return Error("connection lost");
    co_return std::move(*d);
  }
  std::optional<std::size_t> max_datagram_size() const override { return core_->max_datagram; }

  void close(std::uint64_t code, std::string_view reason) override {
    core_->close(vesk::CloseReason::Kind::LocallyClosed, code, reason);
  }
  std::optional<vesk::CloseReason> close_reason() const override {
    std::lock_guard lock(core_->mu);
    return core_->close_reason;
  }
  vesk::PathSnapshot path_snapshot() const override { return core_->current_paths(); }
  q::connections::LinkPathWatch watch_paths() override {
    return q::connections::LinkPathWatch(std::make_unique<FakePathWatch>(core_->paths.subscribe()));
  }

 private:
  LinkCorePtr core_;
};

// The host side: services, passwords, and a record of what arrived.
class FakeHost : public std::enable_shared_from_this<FakeHost> {
 public:
  struct Service {
    q::protocol::ServiceDescriptor descriptor;
    // Without a value any password is accepted, even a non-empty one.
    std::optional<std::string> password;
  };

  // Answer to a control request instead of the standard one: raw bytes to write on the control stream; "close"
  // finishes the stream, "hang" never answers, "gate" answers normally once the test calls open_gate(). Empty: the
  // standard answer.
  using ControlOverride = std::function<std::optional<std::string>(const q::protocol::TunnelControlRequest&)>;

  void set_services(std::vector<Service> services) {
    std::lock_guard lock(mu_);
    services_ = std::move(services);
  }
  void set_override(ControlOverride o) {
    std::lock_guard lock(mu_);
    override_ = std::move(o);
  }
  // Releases one gated request per call, not all that are waiting.
  void open_gate() { gate_.notify_one(); }
  std::vector<q::protocol::TunnelControlRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Lists the credentials in the order of arrival, over all links and including requests that were
  // refused or are still unanswered.
  std::vector<std::vector<q::protocol::ServiceCredential>> authorizations() const {
    std::lock_guard lock(mu_);
    std::vector<std::vector<q::protocol::ServiceCredential>> out;
    for (const auto& r : requests_)
      if (r.authorize()) out.push_back(r.authorize()->credentials);
    return out;
  }
  std::size_t list_requests() const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& r : requests_) n += r.is_list_services() ? 1 : 0;
    return n;
  }
  std::vector<std::uint16_t> tcp_headers() const {
    std::lock_guard lock(mu_);
    return tcp_headers_;
  }
  std::vector<q::forwarding::UdpPacket> udp_packets() const {
    std::lock_guard lock(mu_);
    return udp_packets_;
  }

  // Serves one link until it closes.
  void serve(const asio::any_io_executor& ex, LinkCorePtr core) {
    auto self = shared_from_this();
    asio::co_spawn(ex, self->serve_streams(ex, core), asio::detached);
    asio::co_spawn(ex, self->serve_datagrams(core), asio::detached);
    asio::co_spawn(ex, self->serve_uni(ex, core), asio::detached);
  }

 private:
  // What one link may use at present. A new link starts with nothing allowed, which is why the
  // visitor has to authorise again after a reconnect.
  struct LinkState {
    std::set<std::uint16_t> tcp_ports;
    std::set<std::uint16_t> udp_ports;
  };

  q::protocol::TunnelControlResponse answer(const q::protocol::TunnelControlRequest& request, LinkState& link) {
    std::lock_guard lock(mu_);
    if (request.is_list_services()) {
      std::vector<q::protocol::ServiceDescriptor> out;
      for (const auto& s : services_) out.push_back(s.descriptor);
      return q::protocol::TunnelControlResponse::success(out);
    }
    std::vector<q::protocol::ServiceDescriptor> granted;
    // Collected apart from the current state, so that a refusal halfway changes nothing. If web
    // passes and db has the wrong password, the link keeps its earlier ports and web is not added.
    LinkState next;
    for (const auto& c : request.authorize()->credentials) {
      auto it = std::find_if(services_.begin(), services_.end(),
                             [&](const auto& s) { return s.descriptor.name == c.name; });
      if (it == services_.end()) return q::protocol::TunnelControlResponse::failure("房主没有提供所选服务: " + c.name);
      if (it->password && *it->password != c.password) {
        return q::protocol::TunnelControlResponse::failure("服务 " + c.name + " 密码无效");
      }
      granted.push_back(it->descriptor);
      if (q::protocol::carries_tcp(it->descriptor.protocol)) next.tcp_ports.insert(it->descriptor.source_port);
      if (q::protocol::carries_udp(it->descriptor.protocol)) next.udp_ports.insert(it->descriptor.source_port);
    }
    // Replaces the earlier ports and does not add to them. An authorisation without credentials
    // skips the loop and so takes every port away.
    link = next;
    return q::protocol::TunnelControlResponse::success(granted);
  }

  asio::awaitable<void> serve_control(HostStream control, std::shared_ptr<LinkState> link) {
    for (;;) {
      auto request = co_await q::protocol::read_control_frame<q::protocol::TunnelControlRequest>(*control.from_visitor);
      // Stops on a read failure as well as on the end of the stream.
      if (!request || !*request) co_return;
      ControlOverride o;
      {
        std::lock_guard lock(mu_);
        // Recorded before any answer is made, so a test can see that a request has arrived while
        // its answer is still held back.
        requests_.push_back(**request);
        // The override is copied and then called without the lock, so it may use the host's own
        // methods without blocking on the mutex.
        o = override_;
      }
      if (o) {
        if (auto raw = o(**request)) {
          if (*raw == "hang") {
            // Nobody can signal this temporary object, so the coroutine stops here and reads no
            // further request on this link.
            co_await q::util::Notify().notified();
          } else if (*raw == "gate") {
            co_await gate_.notified();
          } else if (*raw == "close") {
            control.to_visitor->finish();
            co_return;
          } else {
            (void)control.to_visitor->write(*raw);
            // The raw bytes are the whole answer; going on would send the standard one after them.
            continue;
          }
          // Only a gated request goes on to the standard answer, which is worked out after the
          // gate opens and so uses the services set at that time.
          if (*raw != "gate") continue;
        }
      }
      auto response = answer(**request, *link);
      (void)co_await q::protocol::write_control_frame(*control.to_visitor, response);
    }
  }

  asio::awaitable<void> serve_tcp(HostStream s, std::shared_ptr<LinkState> link) {
    std::array<std::uint8_t, 2> head{};
    std::size_t got = 0;
    // A read may bring a single byte, so it is repeated until both bytes of the port are there. A
    // stream that ends or fails before that is dropped without a record.
    while (got < 2) {
      auto n = co_await s.from_visitor->read_some(std::span<std::uint8_t>(head.data() + got, 2 - got));
      if (!n || *n == 0) co_return;
      got += *n;
    }
    // The port comes with its high byte first: 0x1F and 0x90 give 31 * 256 + 144 = 8080.
    const std::uint16_t port = static_cast<std::uint16_t>((head[0] << 8) | head[1]);
    {
      std::lock_guard lock(mu_);
      // Recorded before the check, so refused ports appear in tcp_headers() too.
      tcp_headers_.push_back(port);
    }
    // Looks at the link's state when the stream arrives. A later authorisation affects new streams
    // but does not cut this one off.
    if (!link->tcp_ports.contains(port)) {
      s.to_visitor->reset("not authorised");
      co_return;
    }
    std::vector<std::uint8_t> buf(4096);
    for (;;) {
      auto n = co_await s.from_visitor->read_some(buf);
      // Passes on the way the visitor ended its side: a reset leads to a reset and a clean end to
      // a clean end, after all earlier bytes were echoed.
      if (!n) {
        s.to_visitor->reset("copy failed");
        co_return;
      }
      if (*n == 0) {
        s.to_visitor->finish();
        co_return;
      }
      (void)s.to_visitor->write(std::span<const std::uint8_t>(buf.data(), *n));
    }
  }

  asio::awaitable<void> serve_streams(asio::any_io_executor ex, LinkCorePtr core) {
    // Shared by the control coroutine, which replaces the ports, and the TCP coroutines, which
    // read them.
    auto link = std::make_shared<LinkState>();
    // The first stream on a link is the control stream by position; nothing in its content marks
    // it. A data stream opened before it would be read as control frames.
    auto control = co_await core->bi_to_host.pop();
    if (!control) co_return;
    asio::co_spawn(ex, serve_control(*control, link), asio::detached);
    for (;;) {
      auto s = co_await core->bi_to_host.pop();
      if (!s) co_return;
      asio::co_spawn(ex, serve_tcp(*s, link), asio::detached);
    }
  }

  void record_udp(q::forwarding::UdpPacket p) {
    std::lock_guard lock(mu_);
    udp_packets_.push_back(std::move(p));
  }

  asio::awaitable<void> serve_datagrams(LinkCorePtr core) {
    for (;;) {
      auto d = co_await core->datagrams_to_host.pop();
      if (!d) co_return;
      // A datagram whose header cannot be decoded is skipped, and the loop goes on with the next.
      auto h = q::forwarding::UdpRouteHeader::decode(*d);
      if (!h) continue;
      // The payload starts after the six header bytes. For the five bytes of "query" the datagram
      // is 11 bytes long.
      record_udp({h->slot_id, h->target_port, std::vector<std::uint8_t>(d->begin() + 6, d->end())});
      core->datagrams_to_visitor.push(*d);  // echo, same route
    }
  }

  asio::awaitable<void> serve_uni(asio::any_io_executor ex, LinkCorePtr core) {
    for (;;) {
      auto p = co_await core->uni_to_host.pop();
      if (!p) co_return;
      // Reads one stream to its end before taking the next, so packets are recorded in the order
      // their streams were opened. A stream that never ends would hold up the ones behind it.
      auto packet = co_await q::forwarding::read_udp_fallback_packet(**p);
      if (!packet) continue;
      record_udp(*packet);
      // Echo on a stream of its own, as a host does for a packet too large for a datagram.
      PipePtr back = core->new_pipe();
      // Eight bytes of header, then the payload: a payload of 2000 bytes makes a frame of 2008.
      std::vector<std::uint8_t> frame(8 + packet->payload.size());
      q::forwarding::UdpFallbackHeader{packet->slot_id, packet->target_port,
                                       static_cast<std::uint16_t>(packet->payload.size())}
          .encode_into(frame.data());
      std::copy(packet->payload.begin(), packet->payload.end(), frame.begin() + 8);
      (void)back->write(frame);
      // Finished before it is queued, so the visitor finds the whole packet and a clean end as
      // soon as it accepts the stream.
      back->finish();
      core->uni_to_visitor.push(back);
    }
    (void)ex;
  }

  q::util::Notify gate_;
  mutable std::mutex mu_;
  std::vector<Service> services_;                           // guarded by mu_
  ControlOverride override_;                                // guarded by mu_
  std::vector<q::protocol::TunnelControlRequest> requests_;  // guarded by mu_
  std::vector<std::uint16_t> tcp_headers_;                   // guarded by mu_
  std::vector<q::forwarding::UdpPacket> udp_packets_;        // guarded by mu_
};

// Makes links to the fake host; failures and path modes are set by the test.
class FakeDialer final : public q::connections::HostDialer {
 public:
  FakeDialer(asio::any_io_executor ex, std::shared_ptr<FakeHost> host, vesk::EndpointId own, vesk::EndpointId host_id)
      : ex_(std::move(ex)), host_(std::move(host)), own_(own), host_id_(host_id) {}

  const vesk::EndpointId& own_id() const override { return own_; }

  asio::awaitable<Result<q::connections::TunnelLinkPtr>> connect(const q::connections::HostPeerAddr& peer,
                                                                 std::string alpn) override {
    {
      // Dials are recorded and counted before anything can fail, so failed and hanging attempts
      // show up as well.
      std::lock_guard lock(mu_);
      dialled_.push_back(peer);
      alpns_.push_back(alpn);
    }
    ++attempts;
    if (hang.load()) co_await q::util::Notify().notified();
    if (fail_connects.load() > 0) {
      --fail_connects;
      co_return Error("relay unreachable");
    }
    auto core = std::make_shared<LinkCore>();
    core->remote = host_id_;
    core->alpn = alpn;
    core->fail_open_bi = new_link_fail_open_bi.load();
    // Set before the link is handed out, so the visitor's first look at the paths already shows
    // the chosen mode. Changing `path_mode` later affects new links only.
    core->set_paths(snapshot_for(path_mode.load()));
    {
      std::lock_guard lock(mu_);
      // Keeps the core for the life of the dialer, so tests can still inspect a link that the
      // visitor has dropped.
      links_.push_back(core);
    }
    host_->serve(ex_, core);
    co_return std::make_shared<FakeLink>(core);
  }

  std::vector<LinkCorePtr> links() const {
    std::lock_guard lock(mu_);
    return links_;
  }
  // Null until the first successful connect; attempts that failed leave no link behind.
  LinkCorePtr last_link() const {
    std::lock_guard lock(mu_);
    return links_.empty() ? nullptr : links_.back();
  }
  std::vector<q::connections::HostPeerAddr> dialled() const {
    std::lock_guard lock(mu_);
    return dialled_;
  }
  std::vector<std::string> alpns() const {
    std::lock_guard lock(mu_);
    return alpns_;
  }

  // Counts down by one with each failed dial, so a value of 2 makes two dials fail and lets the
  // third succeed.
  std::atomic<int> fail_connects{0};
  // A dial that meets this waits on an object nobody signals. Clearing the flag afterwards does
  // not free it; its task has to be stopped.
  std::atomic<bool> hang{false};
  std::atomic<int> attempts{0};
  std::atomic<PathMode> path_mode{PathMode::Direct};
  std::atomic<int> new_link_fail_open_bi{0};  // each new link refuses so many streams

 private:
  asio::any_io_executor ex_;
  std::shared_ptr<FakeHost> host_;
  vesk::EndpointId own_;
  vesk::EndpointId host_id_;
  mutable std::mutex mu_;
  std::vector<LinkCorePtr> links_;
  std::vector<q::connections::HostPeerAddr> dialled_;
  std::vector<std::string> alpns_;
};

inline q::protocol::ServiceDescriptor service(std::string name, q::protocol::ServiceProtocol protocol,
                                              std::uint16_t source_port, std::uint16_t local_port,
                                              bool requires_password = false) {
  return q::protocol::ServiceDescriptor{std::move(name), protocol, source_port, local_port, requires_password};
}

}  // namespace visitor_test
