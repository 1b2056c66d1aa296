/*
 * Runs one QUIC connection from handshake to teardown, with its QUIC state kept on a single
 * strand. Packets enter through deliver(), which any thread may call, and process_inbox() feeds
 * them to the session. QUIC's callbacks mostly record what changed, and run_deferred() wakes the
 * waiting operations once the call into QUIC is over. Output takes the opposite path: flush() lets
 * QUIC pull datagrams and stream data from this object into batches, and drain_tx() sends those
 * under its own lock. Each ending runs finish(), which fails the waiting operations, and later
 * teardown(), which frees QUIC and the routes. The public handles at the end forward to this
 * state.
 */
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include <cstring>

#include <fmt/format.h>

#include "util/log.hpp"
#include "vesk/conn_state.hpp"
#include "vesk/endpoint_state.hpp"
#include "vesk/log_target.hpp"

namespace vesk {

namespace detail {

namespace {

namespace log = quillet::log;

Error cancelled() { return Error("the operation was cancelled"); }

// One write_packets() call fills at most this many batches before it gives up the strand. If the
// sixteenth still leaves data, the rest is written by a requested flush.
constexpr int MAX_FLUSH_ROUNDS = 16;
// Bounds what waits for process_inbox(). A packet that would pass the limit is dropped whole,
// while one that brings the total to exactly 8388608 bytes still fits. Data already swapped out
// for processing is not counted, so for a while the two buffers together can hold more.
constexpr std::size_t MAX_INBOX_BYTES = 8 * 1024 * 1024;

template <class T>
Attempt<T> done(T v) {
  return Attempt<T>::done(std::move(v));
}
// The returned attempt names the list to wait on. Whoever changes the state that the operation
// waits for must wake that same list, or the operation stays parked.
template <class T>
Attempt<T> park(WaitList& w) {
  return Attempt<T>::park(w);
}

}  // namespace

// The stream owns a reference to its connection while the connection's streams_ owns the stream.
// That cycle is broken by erasing the entry from streams_, at the latest in teardown(). The live
// count therefore also includes streams kept only by a caller's handle.
StreamState::StreamState(std::shared_ptr<ConnState> c, std::int64_t i, bool l, bool b,
                         const std::shared_ptr<ChunkPool>& pool)
    : core::SendHalf(i, pool), core::RecvHalf(l, b), conn(std::move(c)), recv_buf(pool) {
  conn->live_streams_.fetch_add(1, std::memory_order_relaxed);
}

StreamState::~StreamState() { conn->live_streams_.fetch_sub(1, std::memory_order_relaxed); }

// The initializers read ep_, not the parameter, which has been moved from by then. This relies on
// the declaration order in the class: ep_ before router_, and strand_ before timer_.
ConnState::ConnState(std::shared_ptr<EndpointState> ep, bool server, const asio::any_io_executor& home)
    : ep_(std::move(ep)),
      strand_(make_io_strand(home)),
      server_(server),
      pool_(std::make_shared<ChunkPool>()),
      router_(&ep_->block_direct),
      timer_(strand_) {}

ConnState::~ConnState() = default;

Result<std::shared_ptr<ConnState>> ConnState::start_client(const std::shared_ptr<EndpointState>& ep,
                                                           const EndpointId& peer, const std::optional<UdpAddr>& addr,
                                                           std::shared_ptr<UdpSocket> sock, const std::string& alpn,
                                                           const asio::any_io_executor& home) {
  // The connection object must exist before QuicConn, which is given it as the receiver of its
  // callbacks and is handed its heap counter. Routes are registered after create() has succeeded,
  // so the error return has nothing to unregister.
  auto c = std::make_shared<ConnState>(ep, false, home);
  c->expected_peer_ = peer;
  QuicConn::Params p;
  p.server = false;
  p.config = ep->config;
  p.dcid = random_cid();
  p.scid = random_cid();
  p.reset_secret = ep->reset_secret;
  p.identity = ep->tls();
  p.client_alpn = alpn;
  p.now = now_ts();
  p.heap = c->heap_;
  auto q = QuicConn::create(p, *c);
  if (!q) return std::move(q).error();
  c->quic_ = std::move(*q);
  c->session_.attach(*c->quic_);
  c->cids_.push_back(p.scid);
  if (addr) c->router_.select(c->router_.add_direct(*addr, std::move(sock)));
  c->attach_paths(peer, addr);
  ep->add_conn(c);
  ep->add_route(p.scid, c);
  // The first flush writes the opening handshake packets. It is posted because QUIC state belongs
  // to the strand, and this function runs on the caller's thread. The handler's reference keeps
  // the connection alive until then.
  asio::post(c->strand_, [c] { c->flush(); });
  return c;
}

Result<std::shared_ptr<ConnState>> ConnState::start_server(const std::shared_ptr<EndpointState>& ep,
                                                           IncomingState& inc) {
  auto c = std::make_shared<ConnState>(ep, true, ep->ex);
  QuicConn::Params p;
  p.server = true;
  p.config = ep->config;
  p.dcid = inc.header.scid;
  p.scid = random_cid();
  // QUIC has the client check these ids against the ones it used. Say its first packet went to id
  // A and we answered with a Retry that carried id B: its next packet is addressed to B, so the
  // original id is A and the retry id is B. Without a Retry, the id in the header is itself the
  // original one.
  p.original_dcid = inc.retry_odcid.value_or(inc.header.dcid);
  if (inc.retry_odcid) {
    p.retry_scid = inc.header.dcid;
    p.token = inc.token;
  }
  p.version = inc.header.version;
  p.reset_secret = ep->reset_secret;
  p.identity = ep->tls();
  p.server_alpns = ep->alpns;
  p.now = now_ts();
  p.heap = c->heap_;
  auto q = QuicConn::create(p, *c);
  if (!q) return std::move(q).error();
  c->quic_ = std::move(*q);
  c->session_.attach(*c->quic_);
  c->cids_.push_back(p.scid);
  // Remembered apart from cids_, because this id was chosen by the client and its route ends
  // earlier: on_handshake_confirmed() removes it, or teardown() if the handshake never gets that
  // far.
  c->initial_dcid_route_ = inc.header.dcid;
  c->half_open_ = true;
  c->half_open_ticket_ = inc.half_open;
  std::optional<UdpAddr> direct;
  // An attempt that came through the relay has no address of its own to answer to, so no direct
  // route is selected and the relay's source id becomes the link's peer. A direct attempt has the
  // address but no peer id yet.
  if (!inc.relay_source) {
    direct = inc.from;
    c->router_.select(c->router_.add_direct(inc.from, inc.sock));
  }
  c->attach_paths(inc.relay_source, direct);
  ep->add_conn(c);
  ep->add_route(p.scid, c);
  // Until the handshake completes the client may still address us by the id it chose.
  ep->add_route(inc.header.dcid, c);
  return c;
}

void ConnState::attach_paths(std::optional<EndpointId> peer, std::optional<UdpAddr> direct) {
  // Without a path driver link_ stays null for good, which is why its users test it first. The
  // connection then reports the router's own paths.
  if (!ep_->paths) return;
  link_ = ep_->paths->new_link(server_);
  link_->peer = peer;
  link_->handshake_direct = direct;
  // The connection owns the link and the link owns this callback, so a strong reference here would
  // keep all of them alive forever.
  std::weak_ptr<ConnState> weak = weak_from_this();
  link_->publish = [weak](PathSnapshot snap) {
    auto self = weak.lock();
    if (!self) return;
    asio::post(self->strand_, [self, snap = std::move(snap)] {
      // finish() sets paths_.closed before teardown() frees QUIC. This check therefore also keeps
      // current_packet_size() below from reaching a quic_ that is gone.
      if (self->paths_.closed) return;
      if (!self->take_driver_snapshot(snap)) return;
      // A path that proved a larger packet size (or lost it) changes the datagram limit now, not at the next write.
      self->current_packet_size();
      self->publish_paths();
    });
  };
  router_.attach(link_, ep_->paths, ep_->sock4(), ep_->sock6());
}

// After version 7 has been taken in, a late version 6 is refused, while a second 7 is accepted.
// The driver's number stays in driver_version_ and is not copied to paths_.version, which
// publish_paths() counts by itself. Closed can be set here but not cleared.
bool ConnState::take_driver_snapshot(const PathSnapshot& snap) {
  if (snap.version < driver_version_) return false;
  driver_version_ = snap.version;
  paths_.paths = snap.paths;
  paths_.selected = snap.selected;
  if (snap.closed) paths_.closed = true;
  return true;
}

bool ConnState::accepts_relay_from(const EndpointId& source) const {
  // Once the peer is verified, its proven id decides. Before that it is the id given to
  // attach_paths(): the dialled peer, or the relay's source on a server. A server attempt that
  // arrived directly has neither, so relay packets are refused until verification.
  if (!link_) return false;
  if (auto v = link_->verified_peer()) return *v == source;
  return link_->peer && *link_->peer == source;
}

// ---- packets in ----

void ConnState::deliver(std::span<const std::uint8_t> pkt, const UdpAddr& from, const asio::ip::address& local,
                        bool alone) {
  bool post = false;
  {
    std::lock_guard lock(inbox_mu_);
    // A strand that cannot keep up loses packets rather than memory; QUIC recovers them.
    if (inbox_data_.size() + pkt.size() > MAX_INBOX_BYTES) return;
    // Packets are recorded as offsets, not pointers, since the insert below may reallocate the
    // buffer under earlier ones.
    const std::size_t off = inbox_data_.size();
    inbox_data_.insert(inbox_data_.end(), pkt.begin(), pkt.end());
    inbox_pkts_.push_back(RxPkt{off, pkt.size(), from, local});
    // The packet that finds no drain waiting schedules one, and later packets ride along. Three
    // packets that arrive before the strand gets its turn are handled by a single process_inbox().
    post = !drain_posted_;
    drain_posted_ = true;
  }
  // inbox_mu_ is already released here, and has to be: dispatch may run process_inbox() inside
  // this call, and that takes the same mutex.
  if (!post) return;
  if (alone)
    asio::dispatch(strand_, [self = shared_from_this()] { self->process_inbox(); });
  else
    asio::defer(strand_, [self = shared_from_this()] { self->process_inbox(); });
}

void ConnState::process_inbox() {
  {
    // Swapping keeps the lock short and lets the two buffer pairs alternate, each keeping its
    // capacity. The flag is cleared under the same lock as the swap, so a packet is either in this
    // batch or finds the flag false and schedules the next run.
    std::lock_guard lock(inbox_mu_);
    rx_data_.swap(inbox_data_);
    rx_pkts_.swap(inbox_pkts_);
    drain_posted_ = false;
  }
  const Timestamp now = now_ts();
  bool authentic = false;
  for (const auto& p : rx_pkts_) {
    std::span<const std::uint8_t> pkt(rx_data_.data() + p.off, p.len);
    const auto received = session_.receive(pkt, now);
    if (received == core::Session::Received::Gone) break;
    switch (received) {
      case core::Session::Received::Authentic:
        authentic = true;
        // The member is emptied before the call, so the callback runs once. It also runs from a
        // temporary, so clearing the member meanwhile, as teardown() does, would not destroy the
        // function being executed.
        if (on_first_packet_) std::exchange(on_first_packet_, nullptr)();
        // The endpoint hears of progress once per attempt, and not after the ticket has been given
        // back.
        if (half_open_ && !half_open_progressed_ && quic_->peer_handshake_data()) {
          half_open_progressed_ = true;
          ep_->half_open_progressed(half_open_ticket_);
        }
        // Our packets to this remote leave from where its authentic ones arrive: on a host with several
        // addresses the route may pick another, which the peer's NAT (or the peer) would not take.
        if (link_ && !is_relay_from(p.from) && (p.from != arrival_remote_ || p.local != arrival_local_)) {
          arrival_remote_ = p.from;
          arrival_local_ = p.local;
          link_->note_arrival(p.from, p.local);
        }
        // The driver is told of a connection in on_handshake_confirmed(), so packets are not
        // reported to it before that. The packet that brought the confirmation may itself be
        // reported, as confirmed_ is read after the session took it in.
        if (confirmed_ && link_)
          ep_->paths->quic_authenticated(*link_, is_relay_from(p.from) ? std::nullopt : std::optional(p.from));
        break;
      case core::Session::Received::Ignored:
      case core::Session::Received::Gone:
        break;
      case core::Session::Received::RepeatClose:
        send_close_packet(false);
        break;
      case core::Session::Received::PeerClosed:
        on_peer_closed();
        break;
      case core::Session::Received::Failed:
        fail(CloseReason{CloseReason::Kind::TransportError, 0, quic_->failure()});
        break;
      case core::Session::Received::Dropped:
        finish(*session_.end());
        teardown();
        break;
    }
  }
  rx_data_.clear();
  rx_pkts_.clear();
  if (authentic && !blocked_streams_.empty()) retry_blocked_streams();
  in_inbox_ = true;
  inbox_read_ = false;
  run_deferred();
  in_inbox_ = false;
  // A packet in the loop may have led to teardown(), which frees quic_. The estimate is atomic
  // because snapshot() reads it on the caller's thread, and it keeps its last value after QUIC is
  // gone.
  if (quic_) {
    if (auto rtt = quic_->smoothed_rtt()) quic_rtt_us_.store(rtt->count(), std::memory_order_relaxed);
  }
  // A reader that just got data resumes first (it was queued first): what it forwards is what someone waits
  // for, and our flush would only put a packet of acknowledgements ahead of it.
  if (inbox_read_)
    request_flush();
  else
    flush();
}

// ---- packets out ----

void ConnState::flush() {
  // A true result implies that quic_ is set, which the lines below depend on. On false there is no
  // timer to arm here: whatever ended the connection has arranged its own.
  if (!write_packets()) return;
  // Writing leaves the pacing deadline just behind us: serving it here costs less than a trip through the timer.
  const Timestamp now = now_ts();
  if (quic_->expiry() <= now) {
    if (!service_expiry(now) || !write_packets()) return;
  }
  arm_timer();
}

// Fills batch after batch until QUIC has no more, the buffers run out or the round limit is
// reached. Running out of buffers still returns true: the caller arms the timer as usual, and
// drain_tx() asks for another flush when it frees one.
bool ConnState::write_packets() {
  if (!quic_ || !session_.open()) return false;
  const Timestamp now = now_ts();
  const std::size_t packet_size = current_packet_size();
  for (int round = 0; round < MAX_FLUSH_ROUNDS; ++round) {
    TxBuffer buf = take_tx_buffer(false);
    if (!buf) break;
    // During this call QUIC pulls its data through the QuicSource methods of this object,
    // next_datagram() and next_stream(), and reports the outcome through stream_written(),
    // stream_blocked(), stream_shut() and datagram_done().
    auto w = quic_->write(buf.get(), TX_BATCH, packet_size, now, *this);
    if (w.failed || w.count == 0) give_back_tx_buffer(std::move(buf));
    if (w.failed) {
      fail(CloseReason{CloseReason::Kind::TransportError, 0, quic_->failure()});
      return false;
    }
    if (w.count == 0) break;
    // Sent from this thread unless another one is sending already. Handing every batch to the endpoint's thread
    // cost two more thread wake-ups per round trip (one on each side), and a flow-controlled stream waits on
    // those: one stream ran 20-25 % slower that way and a small round trip took 15-20 % longer.
    queue_and_send(std::move(buf), w.bytes, w.seg);
    if (!w.more) break;
    // Leave other connections on this thread a turn; the rest follows at once.
    if (round == MAX_FLUSH_ROUNDS - 1) request_flush();
  }
  // A writer the loop found shut waits for run_deferred(), which otherwise runs only with the next packet or
  // timer (as late as the keep-alive interval).
  if (!wake_streams_.empty()) request_deferred();
  return true;
}

// The route's packet size is passed to QUIC unchanged, so the two sets of constants have to agree.
// Changing one alone stops the build here.
static_assert(MAX_QUIC_PACKET_SIZE == discovery::JUMBO_PACKET_SIZE && QUIC_PACKET_SIZE == discovery::BASE_PACKET_SIZE);

std::size_t ConnState::current_packet_size() {
  // The handshake keeps to the base size: it may run on two routes at once, and the paths are not known yet.
  const std::size_t size = session_.phase() == State::Established ? router_.packet_size() : QUIC_PACKET_SIZE;
  // mu_ is taken only when the size changes, because this runs for every write. send_datagram()
  // compares against max_dgram_ on other threads, so the limit has to follow the packet size under
  // the lock.
  if (size != packet_size_) {
    packet_size_ = size;
    std::lock_guard lock(mu_);
    if (dgram_supported_) max_dgram_ = quic_->max_datagram_payload(size).value_or(0);
  }
  return size;
}

ConnState::TxBuffer ConnState::take_tx_buffer(bool always) {
  {
    std::lock_guard lock(tx_mu_);
    if (!tx_free_.empty()) {
      TxBuffer b = std::move(tx_free_.back());
      tx_free_.pop_back();
      return b;
    }
    // With four buffers queued the strand gets none and leaves tx_starved_ set, which makes
    // drain_tx() kick it later. A close asks with `always` and may add a fifth, which then stays
    // in the pool for reuse.
    if (tx_buffers_ >= TX_BUFFERS && !always) {
      tx_starved_ = true;
      return nullptr;
    }
    ++tx_buffers_;
  }
  // Allocated outside the lock. The bytes are left uninitialized, as the caller writes its packets
  // over them and sends no more than it wrote.
  return std::make_unique_for_overwrite<std::uint8_t[]>(MAX_BATCH_BYTES);
}

void ConnState::give_back_tx_buffer(TxBuffer buf) {
  std::lock_guard lock(tx_mu_);
  tx_free_.push_back(std::move(buf));
}

void ConnState::queue_and_send(TxBuffer buf, std::size_t bytes, std::size_t seg) {
  std::unique_lock lock(tx_mu_);
  tx_queue_.push_back(TxBatch{std::move(buf), bytes, seg});
  // The batch is not stranded in either case. A sender tests for an empty queue and clears
  // tx_sending_ under this same lock, so it sees the new batch. A full socket's callback posts
  // run_tx() for a queue that is not empty.
  if (tx_sending_ || tx_writable_wait_) return;
  drain_tx(lock);
}

void ConnState::run_tx() {
  std::unique_lock lock(tx_mu_);
  tx_posted_ = false;
  // Things may have moved on since this was posted: the strand may be sending by now, or the
  // socket may have filled up again.
  if (tx_sending_ || tx_writable_wait_) return;
  drain_tx(lock);
}

void ConnState::send_queued_now() {
  std::unique_lock lock(tx_mu_);
  // A running sender finishes without needing this thread; a posted one that has not started finds no work.
  tx_idle_.wait(lock, [this] { return !tx_sending_; });
  // When the socket is full this returns without sending, and the queue stays with the writable
  // callback.
  if (tx_writable_wait_) return;
  drain_tx(lock);
}

// Called with the lock held and nobody sending, and returns with the lock held and tx_sending_
// false. The lock is released around each send, so that the strand can queue further batches
// meanwhile.
void ConnState::drain_tx(std::unique_lock<std::mutex>& lock) {
  tx_sending_ = true;
  while (!tx_queue_.empty()) {
    // Only the sender pops, and the strand only appends: the front stays put while unlocked.
    const TxBatch& b = tx_queue_.front();
    // Appending to a std::deque leaves references to its elements valid, so `b` can be read
    // without the lock.
    lock.unlock();
    const SendStatus st = router_.send(b.data.get(), b.bytes, b.seg);
    lock.lock();
    // The batch was not taken and stays at the front, so it is the first to be sent when the
    // socket has room again.
    if (st == SendStatus::Blocked) {
      tx_sending_ = false;
      tx_writable_wait_ = true;
      tx_idle_.notify_all();
      // The callback takes tx_mu_ and could run as soon as it is registered, so the lock must be
      // free. The wait flag was set beforehand: were it set afterwards, an early callback's reset
      // would be overwritten and the queue would stay held.
      lock.unlock();
      router_.notify_writable([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        bool post = false;
        {
          std::lock_guard l(self->tx_mu_);
          self->tx_writable_wait_ = false;
          // tx_posted_ keeps it to one waiting send stage. With an empty queue nothing is posted,
          // since the next queue_and_send() finds the wait flag cleared and sends by itself.
          if (!self->tx_queue_.empty() && !self->tx_sending_ && !self->tx_posted_) post = self->tx_posted_ = true;
        }
        if (post) asio::post(self->ep_->ex, [self] { self->run_tx(); });
      });
      lock.lock();
      return;
    }
    // Sent, or failed for good (no route): either way the batch is done, and QUIC recovers what was lost.
    tx_free_.push_back(std::move(tx_queue_.front().data));
    tx_queue_.pop_front();
    // One kick per shortage: with four batches queued and the strand waiting, the first one sent
    // wakes it, and the other three do so only if it has run short again.
    if (tx_starved_) {
      tx_starved_ = false;
      lock.unlock();
      kick();
      lock.lock();
    }
  }
  tx_sending_ = false;
  tx_idle_.notify_all();
}

void ConnState::request_flush() {
  // For callers on the strand, hence a plain flag. kick() is the counterpart for other threads and
  // has an atomic one.
  if (flush_posted_) return;
  flush_posted_ = true;
  asio::defer(strand_, [self = shared_from_this()] {
    // Cleared before the flush, because write_packets() may request the next one when it reaches
    // its round limit. With the flag still set that request would be lost.
    self->flush_posted_ = false;
    self->flush();
  });
}

void ConnState::kick() {
  if (kick_posted_.exchange(true)) return;
  asio::defer(strand_, [self = shared_from_this()] {
    // Cleared first, so that a datagram queued while this flush runs can schedule another.
    self->kick_posted_ = false;
    self->flush();
  });
}

// ---- timer ----

void ConnState::arm_timer() {
  if (!quic_) return;
  const Timestamp exp = session_.deadline();
  if (exp == NO_EXPIRY) return;
  // A timer that fires early only re-checks: re-arming it on every packet would cost a cancelled wait each time.
  if (timer_at_ != NO_EXPIRY && timer_at_ <= exp) return;
  // Reached when no wait is running or the new deadline is earlier. With a wait set for 100, a
  // deadline of 150 leaves it alone: it fires at 100, finds nothing due and is armed for 150. A
  // deadline of 80 replaces it.
  timer_at_ = exp;
  timer_.expires_at(std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(exp))));
  // Moving the expiry cancels the earlier wait, but its handler still runs, with an error or, if
  // it was already queued, without one. The generation number covers both, so the error code is
  // not looked at. The handler also keeps the connection alive while the wait lasts.
  timer_.async_wait([self = shared_from_this(), gen = ++timer_gen_](boost::system::error_code) {
    if (gen != self->timer_gen_) return;
    self->timer_at_ = NO_EXPIRY;
    self->on_timer();
  });
}

void ConnState::on_timer() {
  if (session_.phase() == State::Closed || !quic_) return;
  const Timestamp now = now_ts();
  // After a close has begun the timer serves the teardown deadline alone, and QUIC's own expiries
  // are no longer acted on. A wait that was armed for something earlier simply arms again.
  if (session_.winding_down()) {
    if (session_.teardown_due(now))
      teardown();
    else
      arm_timer();
    return;
  }
  if (!service_expiry(now)) return;
  flush();
}

bool ConnState::service_expiry(Timestamp now) {
  // Ended tears down at once, with no close packet sent from here. Failed goes through fail(),
  // which sends one and lets the connection linger until the teardown deadline. Both return false
  // so that the caller neither writes nor arms the timer.
  switch (session_.service_expiry(now)) {
    case core::Session::Expiry::NotDue:
      return true;
    case core::Session::Expiry::Handled:
      break;
    case core::Session::Expiry::Ended:
      finish(*session_.end());
      teardown();
      return false;
    case core::Session::Expiry::Failed:
      fail(CloseReason{CloseReason::Kind::TransportError, 0, quic_->failure()});
      return false;
  }
  run_deferred();
  return true;
}

// ---- the ways a connection ends ----

static_assert(core::Session::CLOSE_PACKET_SIZE == QUIC_PACKET_SIZE);

void ConnState::send_close_packet(bool first) {
  const auto pkt = session_.close_packet();
  if (pkt.empty()) return;
  // A close must not wait for a free buffer, hence `always`. It still joins the end of the queue,
  // behind batches already written. Segment size equals total size, as it is a single packet.
  TxBuffer buf = take_tx_buffer(true);
  std::memcpy(buf.get(), pkt.data(), pkt.size());
  queue_and_send(std::move(buf), pkt.size(), pkt.size());
  // A direct route may lead to where the peer no longer is (it restarted elsewhere): the first close goes through
  // the relay as well. Repeats answer a peer that is still talking to us, on the route it uses.
  if (first) router_.copy_close_to_relay(pkt.data(), pkt.size());
}

void ConnState::close_locally(CloseReason reason, bool teardown_now) {
  if (session_.phase() == State::Closed) return;
  // A refusal means that the ending has already begun. If the application closed first and the
  // endpoint then shuts down, the second call sends no new close but cuts the waiting short by
  // tearing down now.
  if (!session_.close(reason, now_ts())) {
    if (teardown_now) teardown();
    return;
  }
  closed_locally(std::move(reason), teardown_now);
}

void ConnState::closed_locally(CloseReason reason, bool teardown_now) {
  send_close_packet(true);
  finish(std::move(reason));
  if (teardown_now) {
    // The endpoint closes its sockets next: the close must be on its way first.
    send_queued_now();
    teardown();
  } else {
    schedule_teardown();
  }
}

void ConnState::on_peer_closed() {
  finish(*session_.end());
  schedule_teardown();
}

void ConnState::fail(CloseReason reason) {
  // A session that refuses is ending already, and its first close and reason stand.
  if (!session_.fail(now_ts())) return;
  send_close_packet(true);
  finish(std::move(reason));
  schedule_teardown();
}

// Marks the end for callers while QUIC and the routes may live on, so that repeated closes can
// still be answered. The first call does the work and later ones return at once.
void ConnState::finish(CloseReason reason) {
  if (ended_) return;
  ended_ = true;
  CloseReason final_reason;
  {
    std::lock_guard lock(mu_);
    // A reason recorded by close() wins over what the strand found. If the caller closed with code
    // 7 and a transport error strikes before the posted close runs, close_reason() still reports
    // code 7.
    if (!close_reason_) close_reason_ = std::move(reason);
    final_reason = *close_reason_;
    published_.closed = true;
  }
  // An error set by on_handshake_completed(), such as a wrong peer key, is more precise than the
  // close reason and stays for wait_established().
  if (!confirmed_ && !handshake_error_) handshake_error_ = Error(final_reason.to_string());
  give_back_half_open();
  QLOG_DEBUG(log::target::vesk, "connection closed", log::field("peer", remote_id_),
             log::field("reason", final_reason.to_string()));
  paths_.closed = true;
  // Also wakes path_waiters_, which is why that list is absent from those below.
  publish_paths();
  if (link_) ep_->paths->connection_ended(*link_);
  // Every waiting operation sees the end.
  for (auto& [id, s] : streams_) {
    s->readers.wake_all();
    s->writers.wake_all();
  }
  accept_bi_waiters_.wake_all();
  accept_uni_waiters_.wake_all();
  open_bi_waiters_.wake_all();
  open_uni_waiters_.wake_all();
  dgram_waiters_.wake_all();
  handshake_waiters_.wake_all();
  closed_waiters_.wake_all();
}

void ConnState::schedule_teardown() {
  // The session set its teardown deadline: the timer waits for that rather than for QUIC's.
  timer_at_ = NO_EXPIRY;
  // Goes together with the reset above. The pending wait's handler now returns without doing
  // anything, so a timer_at_ that still pointed to it could make arm_timer() rely on that wait and
  // arm nothing.
  ++timer_gen_;
  arm_timer();
}

void ConnState::teardown() {
  if (session_.phase() == State::Closed) return;
  // Has to come first: finish() reaches the waiting stream operations through streams_, which is
  // emptied below.
  if (!ended_) finish(CloseReason{CloseReason::Kind::LocallyClosed, 0, ""});
  session_.torn_down();
  ++timer_gen_;
  timer_.cancel();
  for (const auto& cid : cids_) ep_->remove_route(cid);
  cids_.clear();
  if (initial_dcid_route_) {
    ep_->remove_route(*initial_dcid_route_);
    initial_dcid_route_.reset();
  }
  // Callers' handles can keep streams alive beyond this point, so their in_sched flags are reset
  // to match the emptied scheduler.
  sched_.clear();
  for (auto& [id, s] : streams_) s->in_sched = false;
  streams_.clear();
  incoming_bi_.clear();
  incoming_uni_.clear();
  wake_streams_.clear();
  blocked_streams_.clear();
  closed_streams_.clear();
  ended_uni_streams_.clear();
  {
    std::lock_guard lock(dgram_in_mu_);
    dgram_in_.clear();
  }
  on_first_packet_ = nullptr;
  // From here on operations see a null quic_ and return the closed error. The stream tables are
  // already empty, so they hold no streams that would still need QUIC.
  quic_.reset();
  ep_->forget_conn(shared_from_this());
}

asio::awaitable<bool> ConnState::close_now(CloseReason::Kind kind) {
  auto self = shared_from_this();
  return strand_op<bool>(
      strand_,
      [self, kind]() {
        self->close_locally(CloseReason{kind, 0, ""}, true);
        return done(true);
      },
      [] { return false; });
}

// The reason is recorded before the post, so close_reason() shows it at once, and a later close()
// finds it and returns without replacing it.
void ConnState::abandon() {
  {
    std::lock_guard lock(mu_);
    if (!close_reason_) close_reason_ = CloseReason{CloseReason::Kind::LocallyClosed, 0, "connection attempt abandoned"};
  }
  asio::post(strand_, [self = shared_from_this()] {
    self->close_locally(CloseReason{CloseReason::Kind::LocallyClosed, 0, "connection attempt abandoned"}, false);
  });
}

void ConnState::refuse() {
  {
    std::lock_guard lock(mu_);
    if (!close_reason_) close_reason_ = core::Session::refused();
  }
  asio::post(strand_, [self = shared_from_this()] {
    if (self->session_.phase() == State::Closed || !self->session_.refuse(now_ts())) return;
    self->closed_locally(core::Session::refused(), false);
  });
}

void ConnState::evict() {
  asio::post(strand_, [self = shared_from_this()] {
    if (!self->session_.evict()) return;
    self->finish(*self->session_.end());
    self->teardown();
  });
}

// The first reason stands, so repeated calls do nothing. It is set on the calling thread, which
// makes a send_datagram() right after this fail even if the strand has not run yet. The text is
// copied for the posted handler, since the caller's view may not live that long.
void ConnState::close(std::uint64_t code, std::string_view reason) {
  {
    std::lock_guard lock(mu_);
    if (close_reason_) return;
    close_reason_ = CloseReason{CloseReason::Kind::LocallyClosed, code, std::string(reason)};
    published_.closed = true;
  }
  asio::post(strand_, [self = shared_from_this(), code, r = std::string(reason)] {
    self->close_locally(CloseReason{CloseReason::Kind::LocallyClosed, code, r}, false);
  });
}

std::optional<CloseReason> ConnState::close_reason() const {
  std::lock_guard lock(mu_);
  return close_reason_;
}

Error ConnState::closed_error() const {
  auto r = close_reason();
  return Error(r ? fmt::format("the connection is closed: {}", r->to_string()) : "the connection is closed");
}

// ---- deferred work after each call into QUIC ----

void ConnState::forget_ended_streams() {
  // QUIC's pointer is cleared before the stream is erased, so a later callback gets null rather
  // than a dangling pointer. This must not run inside a QUIC callback, which may still be using
  // the stream. Without QUIC the table has been emptied already.
  if (quic_) {
    for (const std::int64_t id : ended_uni_streams_) {
      quic_->set_stream_user(id, nullptr);
      streams_.erase(id);
    }
  }
  ended_uni_streams_.clear();
}

// Does what the QUIC callbacks put off: drops streams and wakes operations. A woken operation may
// call into QUIC again, so this belongs after a call into QUIC, not within one.
void ConnState::run_deferred() {
  forget_ended_streams();
  if (quic_) {
    // The list is taken over first, so the loop does not walk a vector that could grow, and the
    // local copy keeps each stream alive after streams_ has let go of it.
    auto closed = std::move(closed_streams_);
    closed_streams_.clear();
    for (auto& s : closed) {
      sched_.unschedule(*s);
      streams_.erase(s->id);
      maybe_return_stream_credit(*s);
      s->send_done = true;
      // A writer on a stream that closed before its end was sent gets this error, where it would
      // otherwise park for acknowledgements that cannot come. Streams that sent their end, and
      // those we only receive on, get none.
      if (!s->send_error && !s->fin_sent && s->has_send()) s->send_error = Error("the stream is closed");
      // By now the stream is in neither table, so wake_stream() takes its direct branch and wakes
      // the operations here.
      wake_stream(*s);
    }
  }
  auto ws = take_all(wake_streams_, wake_spare_);
  for (auto& s : ws) {
    // Cleared before waking, so that an operation that parks again can have its stream queued for
    // a further wake. The flags below are reset first for the same reason.
    s->wake_pending = false;
    s->readers.wake_all();
    s->writers.wake_all();
  }
  recycle(ws, wake_spare_);
  if (wake_accept_bi_) {
    wake_accept_bi_ = false;
    accept_bi_waiters_.wake_all();
  }
  if (wake_accept_uni_) {
    wake_accept_uni_ = false;
    accept_uni_waiters_.wake_all();
  }
  if (wake_open_bi_) {
    wake_open_bi_ = false;
    open_bi_waiters_.wake_all();
  }
  if (wake_open_uni_) {
    wake_open_uni_ = false;
    open_uni_waiters_.wake_all();
  }
  if (wake_dgram_) {
    wake_dgram_ = false;
    dgram_waiters_.wake_all();
  }
  if (wake_handshake_) {
    wake_handshake_ = false;
    handshake_waiters_.wake_all();
  }
}

void ConnState::give_back_half_open() {
  if (!half_open_) return;
  ep_->release_half_open(half_open_ticket_);
  half_open_ = false;
}

void ConnState::request_deferred() {
  if (deferred_posted_) return;
  deferred_posted_ = true;
  asio::post(strand_, [self = shared_from_this()] {
    self->deferred_posted_ = false;
    if (self->session_.phase() != State::Closed) self->run_deferred();
  });
}

void ConnState::retry_blocked_streams() {
  auto blocked = take_all(blocked_streams_, blocked_spare_);
  for (auto& s : blocked) {
    s->in_blocked = false;
    // Skips streams that got credit in the meantime or have nothing left to send. One that is
    // still held back returns to the list through stream_blocked() at the next write.
    if (!s->flow_blocked || s->send_done) continue;
    s->flow_blocked = false;
    sched_.schedule(*s);
  }
  recycle(blocked, blocked_spare_);
}

void ConnState::wake_stream(StreamState& s) {
  // A stream is queued once however many events hit it in one batch of packets. The queue takes a
  // shared pointer, found in the tables, so the stream survives until run_deferred() reaches it.
  if (s.wake_pending) return;
  auto it = streams_.find(s.id);
  std::shared_ptr<StreamState> sp;
  if (it != streams_.end() && it->second.get() == &s) sp = it->second;
  if (!sp) {
    for (auto& c : closed_streams_)
      if (c.get() == &s) sp = c;
  }
  if (!sp) {
    // Not in our tables any more: wake at once, nothing else refers to it.
    s.readers.wake_all();
    s.writers.wake_all();
    return;
  }
  s.wake_pending = true;
  wake_streams_.push_back(std::move(sp));
}

void ConnState::maybe_return_stream_credit(StreamState& s) {
  // Called whenever something that bears on the decision changes: the last byte or a reset
  // arrives, the stream closes, or a handle is released. The flush sends the peer what was
  // granted.
  const core::PlaceBack back =
      core::give_place_back(quic_.get(), s, s.recv_error.has_value(), session_.phase() == State::Established);
  if (back.granted) request_flush();
  // It goes once QUIC's call is over, and QUIC forgets the pointer to it.
  if (back.forget) ended_uni_streams_.push_back(s.id);
}

void ConnState::credit_discarded(StreamState& s, std::size_t n) {
  if (quic_) core::return_credit(*quic_, s.id, s, n);
}

std::shared_ptr<StreamState> ConnState::make_stream(std::int64_t id, bool local, bool bidi) {
  auto s = std::make_shared<StreamState>(shared_from_this(), id, local, bidi, pool_);
  streams_[id] = s;
  // QUIC keeps a bare pointer and streams_ is the owner. Each erase must therefore follow either
  // QUIC's own close of the stream or a reset of this pointer.
  quic_->set_stream_user(id, s.get());
  return s;
}

// ---- QuicEvents ----

Result<void> ConnState::on_handshake_completed() {
  // Each returned error refuses the handshake, and its copy in handshake_error_ is what
  // wait_established() reports. A client compares the key with the one it dialled and a server
  // with the relay's source id. A server attempt that came directly has no id to compare, so the
  // key itself tells who the peer is.
  auto id = quic_->tls().peer_id();
  if (!id) {
    handshake_error_ = std::move(id).error().context("the peer's identity was refused");
    return *handshake_error_;
  }
  // An Initial that came through the relay belongs to the id the relay delivered it from.
  if (server_ && link_ && link_->peer && *id != *link_->peer) {
    handshake_error_ = Error(fmt::format("the peer's key is {}, not the endpoint {} the relay delivered its first "
                                         "packet from",
                                         id->to_string(), link_->peer->to_string()));
    return *handshake_error_;
  }
  if (!server_ && *id != expected_peer_) {
    handshake_error_ = Error(
        fmt::format("the peer's key is {}, not the dialled endpoint {}", id->to_string(), expected_peer_.to_string()));
    return *handshake_error_;
  }
  std::string alpn = quic_->tls().alpn();
  if (alpn.empty()) {
    handshake_error_ = Error("no application protocol was negotiated");
    return *handshake_error_;
  }
  // Set before the confirmation below, which passes the id on to the path driver. Neither field is
  // filled in when a check above fails.
  remote_id_ = *id;
  alpn_ = std::move(alpn);
  // A server's handshake is confirmed when it completes (ngtcp2 0.12 does not report it separately). A client
  // waits for HANDSHAKE_DONE: it sees completion before the server has checked the client's key.
  if (server_) on_handshake_confirmed();
  return {};
}

void ConnState::on_handshake_confirmed() {
  if (handshake_error_ || ended_ || confirmed_) return;
  confirmed_ = true;
  session_.establish();
  if (initial_dcid_route_) {
    ep_->remove_route(*initial_dcid_route_);
    initial_dcid_route_.reset();
  }
  give_back_half_open();
  {
    std::lock_guard lock(mu_);
    established_ = true;
    auto m = quic_->max_datagram_payload(packet_size_);
    // Datagrams need both sides: a payload limit reported by QUIC and a send buffer of ours larger
    // than zero. Otherwise max_datagram_size() returns nothing, whatever max_dgram_ holds.
    dgram_supported_ = m.has_value() && ep_->config.datagram_send_buffer_size > 0;
    max_dgram_ = m.value_or(0);
  }
  if (link_) {
    ep_->paths->connection_started(link_, remote_id_);
    if (auto snap = ep_->paths->snapshot(*link_)) take_driver_snapshot(*snap);
  } else {
    paths_.paths = router_.paths();
    paths_.selected = router_.selected();
  }
  publish_paths();
  // Only a flag, because this can run inside a call into QUIC. run_deferred() wakes the waiters
  // after it.
  wake_handshake_ = true;
  QLOG_DEBUG(log::target::vesk, "connection established", log::field("peer", remote_id_), log::field("alpn", alpn_),
             log::field("server", server_));
}

void ConnState::on_stream_open(std::int64_t id) {
  const bool bidi = QuicConn::is_bidi_stream(id);
  auto s = make_stream(id, false, bidi);
  if (bidi) {
    incoming_bi_.push_back(std::move(s));
    wake_accept_bi_ = true;
  } else {
    incoming_uni_.push_back(std::move(s));
    wake_accept_uni_ = true;
  }
}

void ConnState::on_stream_data(std::int64_t id, void* user, std::span<const std::uint8_t> data, bool fin) {
  auto* s = static_cast<StreamState*>(user);
  // The stream has been forgotten, so nobody will read these bytes. Both the connection's and the
  // stream's credit are returned here, or the peer's window would shrink for good.
  if (!s) {
    quic_->extend_offset(data.size());
    quic_->extend_stream_offset(id, data.size());
    return;
  }
  stream_rx_bytes_.fetch_add(data.size(), std::memory_order_relaxed);
  // The data is dropped with its credit returned, but the end of the stream still counts: it is
  // one of the things that let the stream be forgotten.
  if (s->recv_discard || s->recv_error) {
    credit_discarded(*s, data.size());
    if (fin) {
      s->fin_received = true;
      maybe_return_stream_credit(*s);
    }
    return;
  }
  // No credit goes back yet. That happens when attempt_read() takes the bytes, so a slow reader
  // slows the peer down instead of letting the buffer grow without bound.
  s->recv_buf.append(data);
  if (fin) {
    s->fin_received = true;
    maybe_return_stream_credit(*s);
  }
  if (!s->readers.empty()) wake_stream(*s);
}

void ConnState::on_stream_acked(std::int64_t, void* user, std::uint64_t offset, std::uint64_t len) {
  auto* s = static_cast<StreamState*>(user);
  if (!s) return;
  // send_buf starts at offset send_acked. With 1000 bytes acknowledged, a report of offset 900 and
  // length 300 ends at 1200 and frees 200 bytes, while one that ends at 800 frees none.
  const std::uint64_t end = offset + len;
  if (end > s->send_acked) {
    s->send_buf.consume(static_cast<std::size_t>(end - s->send_acked));
    s->send_acked = end;
  }
  // Writers wait until the buffer has drained to 524288 bytes, half its limit, so that they resume
  // for a sizeable piece rather than after every acknowledgement.
  if (!s->writers.empty() && s->send_buf.size() <= STREAM_SEND_BUFFER / 2) wake_stream(*s);
}

void ConnState::on_stream_close(std::int64_t id, void* user, std::optional<std::uint64_t>) {
  auto* s = static_cast<StreamState*>(user);
  if (!s) return;
  // From now on reset_stream() and stop_stream() no longer name this stream to QUIC. Its removal
  // from streams_ waits for run_deferred(), since QUIC is still in its callback.
  s->quic_closed = true;
  auto it = streams_.find(id);
  if (it != streams_.end()) closed_streams_.push_back(it->second);
}

void ConnState::on_stream_reset(std::int64_t, void* user, std::uint64_t code) {
  auto* s = static_cast<StreamState*>(user);
  if (!s) return;
  if (!s->recv_error) s->recv_error = Error(fmt::format("the peer reset the stream (code {})", code));
  // Bytes delivered but not read are gone: their connection credit must come back.
  credit_discarded(*s, s->recv_buf.size());
  s->recv_buf.clear();
  maybe_return_stream_credit(*s);
  wake_stream(*s);
}

void ConnState::on_stream_stop_sending(std::int64_t, void*, std::uint64_t) {
  // Our own shutdown_read: stop_stream() has done what is needed.
}

void ConnState::on_extend_max_local_streams(bool bidi) {
  if (bidi)
    wake_open_bi_ = true;
  else
    wake_open_uni_ = true;
}

void ConnState::on_extend_max_stream_data(std::int64_t, void* user) {
  auto* s = static_cast<StreamState*>(user);
  if (!s) return;
  s->flow_blocked = false;
  sched_.schedule(*s);
}

void ConnState::on_datagram(std::span<const std::uint8_t> data) {
  const std::size_t cap = ep_->config.datagram_receive_buffer_size;
  // A datagram larger than the whole buffer could not be kept even by dropping all the others. A
  // size of zero turns reception off.
  if (cap == 0 || data.size() > cap) return;
  std::lock_guard lock(dgram_in_mu_);
  // A reader that falls behind loses the oldest datagrams, never the connection.
  dgram_in_.push(data, cap);
  wake_dgram_ = true;
}

void ConnState::on_new_cid(const Cid& cid) {
  cids_.push_back(cid);
  ep_->add_route(cid, shared_from_this());
}

void ConnState::on_retire_cid(const Cid& cid) {
  for (auto it = cids_.begin(); it != cids_.end(); ++it) {
    if (*it == cid) {
      cids_.erase(it);
      break;
    }
  }
  ep_->remove_route(cid);
}

// ---- QuicSource: round-robin over streams with data, datagrams first ----

bool ConnState::next_stream(StreamChunk& c) {
  const core::SendHalf* s = sched_.current();
  if (!s) return false;
  c.id = s->id;
  // Sent bytes stay in send_buf until acknowledged, because QUIC may have to send them again from
  // there. With 5000 sent and 3000 acknowledged, the first 2000 bytes in the buffer are skipped.
  const std::size_t skip = static_cast<std::size_t>(s->send_sent - s->send_acked);
  ConstBuf bufs[MAX_VECS];
  c.nvec = s->send_buf.peek(skip, bufs, MAX_VECS, 64 * 1024);
  c.bytes = 0;
  for (std::size_t i = 0; i < c.nvec; ++i) {
    c.vecs[i] = bufs[i];
    c.bytes += bufs[i].len;
  }
  // The end may be marked only on the chunk that reaches the last unsent byte. With 100 KiB unsent
  // a chunk stops at 64 KiB without it, and a later one carries it. When nothing is unsent, 0
  // equals 0 and an empty chunk carries the end alone.
  c.fin = s->fin_requested && !s->fin_sent && c.bytes == s->unsent();
  return true;
}

void ConnState::stream_written(std::int64_t id, std::size_t n, bool fin) { sched_.written(id, n, fin); }

namespace {
// Every send half in the rotation is a stream's.
StreamState* stream_of(core::SendHalf* s) { return static_cast<StreamState*>(s); }
}  // namespace

void ConnState::stream_shut(std::int64_t id) {
  StreamState* s = stream_of(sched_.shut(id));
  if (!s) return;
  // We did not reset it: the peer asked us to stop (STOP_SENDING), and QUIC reset it for us.
  if (!s->send_error) s->send_error = Error("the peer stopped the stream");
  wake_stream(*s);
}

void ConnState::stream_blocked(std::int64_t id) {
  StreamState* s = stream_of(sched_.block(id));
  if (!s) return;
  if (s->in_blocked) return;
  if (auto it = streams_.find(id); it != streams_.end()) {
    s->in_blocked = true;
    blocked_streams_.push_back(it->second);
  }
}

const std::vector<std::uint8_t>* ConnState::next_datagram() {
  // The same datagram is offered until datagram_done(), so QUIC can ask again when it did not fit
  // in a packet, and the returned pointer stays valid meanwhile.
  if (dgram_cur_valid_) return &dgram_cur_;
  // Spares mu_ on the common path without datagrams. An outdated zero does no harm:
  // send_datagram() updates the count before it schedules its flush.
  if (dgram_queued_.load(std::memory_order_relaxed) == 0) return nullptr;
  std::lock_guard lock(mu_);
  if (dgram_out_.empty()) return nullptr;
  // The previous one, long sent, leaves its buffer for a datagram to come.
  dgram_cur_ = dgram_out_.pop(std::move(dgram_cur_));
  dgram_queued_.store(dgram_out_.size(), std::memory_order_relaxed);
  dgram_cur_valid_ = true;
  return &dgram_cur_;
}

void ConnState::datagram_done(bool) { dgram_cur_valid_ = false; }

// ---- operations ----

asio::awaitable<Result<void>> ConnState::wait_established() {
  auto self = shared_from_this();
  return strand_op<Result<void>>(
      strand_,
      [self]() -> Attempt<Result<void>> {
        // Success comes first, so a connection that was established and has ended since still
        // reports that it got there. The next operation then reports the end.
        if (self->confirmed_) return done(Result<void>{});
        if (self->handshake_error_) return done(Result<void>(*self->handshake_error_));
        if (self->ended_ || !self->quic_) return done(Result<void>(self->closed_error()));
        return park<Result<void>>(self->handshake_waiters_);
      },
      [] { return Result<void>(cancelled()); });
}

asio::awaitable<Result<BiStream>> ConnState::open_bi() {
  auto self = shared_from_this();
  return strand_op<Result<BiStream>>(
      strand_,
      [self]() -> Attempt<Result<BiStream>> {
        if (self->ended_ || !self->quic_) return done(Result<BiStream>(self->closed_error()));
        // No id means that the stream has to wait, and on_extend_max_local_streams() leads to the
        // wake. The stream object does not exist yet, so the user pointer is null until
        // make_stream() sets it.
        auto id = self->quic_->open_stream(true, nullptr);
        if (!id) return park<Result<BiStream>>(self->open_bi_waiters_);
        auto s = self->make_stream(*id, true, true);
        // One for each half: release_send() and release_recv() each take one away, and the count
        // bears on when the stream can be forgotten.
        s->handles = 2;
        return done(Result<BiStream>(BiStream{SendStream(s), RecvStream(s)}));
      },
      [] { return Result<BiStream>(cancelled()); });
}

asio::awaitable<Result<SendStream>> ConnState::open_uni() {
  auto self = shared_from_this();
  return strand_op<Result<SendStream>>(
      strand_,
      [self]() -> Attempt<Result<SendStream>> {
        if (self->ended_ || !self->quic_) return done(Result<SendStream>(self->closed_error()));
        auto id = self->quic_->open_stream(false, nullptr);
        if (!id) return park<Result<SendStream>>(self->open_uni_waiters_);
        auto s = self->make_stream(*id, true, false);
        s->handles = 1;
        return done(Result<SendStream>(SendStream(s)));
      },
      [] { return Result<SendStream>(cancelled()); });
}

asio::awaitable<Result<BiStream>> ConnState::accept_bi() {
  auto self = shared_from_this();
  return strand_op<Result<BiStream>>(
      strand_,
      [self]() -> Attempt<Result<BiStream>> {
        // Tested before the end of the connection, so streams that had arrived can still be
        // accepted after finish(), until teardown() empties the queue.
        if (!self->incoming_bi_.empty()) {
          auto s = std::move(self->incoming_bi_.front());
          self->incoming_bi_.pop_front();
          s->accepted = true;
          s->handles = 2;
          return done(Result<BiStream>(BiStream{SendStream(s), RecvStream(s)}));
        }
        if (self->ended_ || !self->quic_) return done(Result<BiStream>(self->closed_error()));
        return park<Result<BiStream>>(self->accept_bi_waiters_);
      },
      [] { return Result<BiStream>(cancelled()); });
}

asio::awaitable<Result<RecvStream>> ConnState::accept_uni() {
  auto self = shared_from_this();
  return strand_op<Result<RecvStream>>(
      strand_,
      [self]() -> Attempt<Result<RecvStream>> {
        if (!self->incoming_uni_.empty()) {
          auto s = std::move(self->incoming_uni_.front());
          self->incoming_uni_.pop_front();
          s->accepted = true;
          s->handles = 1;
          return done(Result<RecvStream>(RecvStream(s)));
        }
        if (self->ended_ || !self->quic_) return done(Result<RecvStream>(self->closed_error()));
        return park<Result<RecvStream>>(self->accept_uni_waiters_);
      },
      [] { return Result<RecvStream>(cancelled()); });
}

std::optional<std::vector<std::uint8_t>> ConnState::take_datagram(std::vector<std::uint8_t>& spare) {
  std::lock_guard lock(dgram_in_mu_);
  // `spare` is left untouched here, so read_datagram() can bring the same buffer to its second try
  // on the strand.
  if (dgram_in_.empty()) return std::nullopt;
  return dgram_in_.pop(std::move(spare));
}

namespace {
template <class T>
asio::awaitable<T> ready(T value) {
  co_return value;
}
}  // namespace

asio::awaitable<Result<std::vector<std::uint8_t>>> ConnState::read_datagram(std::vector<std::uint8_t> spare) {
  using R = Result<std::vector<std::uint8_t>>;
  // What is queued needs no turn of the strand; only a reader that must wait (or see the end) goes there. This
  // function stays a plain one that returns either awaitable: as a coroutine awaiting the strand operation in its
  // own body, g++ 12's build of it corrupted the heap.
  if (auto d = take_datagram(spare)) return ready(R(std::move(*d)));
  auto self = shared_from_this();
  return strand_op<R>(
      strand_,
      [self, spare = std::move(spare)]() mutable -> Attempt<R> {
        // Looks again, as a datagram may have come in since the first try. on_datagram() runs on
        // the strand too, so none can slip in between this test and the parking below.
        if (auto d = self->take_datagram(spare)) {
          // As for stream data: the reader forwards it before process_inbox's own flush goes out.
          if (self->in_inbox_) self->inbox_read_ = true;
          return done(R(std::move(*d)));
        }
        if (self->ended_ || !self->quic_) return done(R(self->closed_error()));
        return park<R>(self->dgram_waiters_);
      },
      [] { return R(cancelled()); });
}

asio::awaitable<CloseReason> ConnState::closed() {
  auto self = shared_from_this();
  return strand_op<CloseReason>(
      strand_,
      [self]() -> Attempt<CloseReason> {
        if (self->ended_) return done(self->close_reason().value_or(CloseReason{}));
        return park<CloseReason>(self->closed_waiters_);
      },
      [self] { return self->close_reason().value_or(CloseReason{}); });
}

// Returns as soon as the version differs from what the caller has seen, so changes may be merged:
// a caller at version 3 who finds version 5 returns at once and does not hear of 4 separately.
asio::awaitable<void> ConnState::path_changed(std::uint64_t seen) {
  auto self = shared_from_this();
  return strand_op<std::monostate>(
      strand_,
      [self, seen]() -> Attempt<std::monostate> {
        // A closed snapshot is final: waiting for a change after it would wait forever.
        if (self->paths_.version > seen || self->paths_.closed) return done(std::monostate{});
        return park<std::monostate>(self->path_waiters_);
      },
      [] { return std::monostate{}; });
}

void ConnState::publish_paths() {
  ++paths_.version;
  {
    std::lock_guard lock(mu_);
    // close() marks published_ from the caller's thread before the strand's copy knows of it.
    // Combining the two keeps this update from showing the connection open again.
    const bool closed = published_.closed || paths_.closed;
    published_ = paths_;
    published_.closed = closed;
  }
  path_waiters_.wake_all();
}

PathSnapshot ConnState::snapshot() const {
  PathSnapshot snap;
  {
    std::lock_guard lock(mu_);
    snap = published_;
  }
  // The selected path carries the connection's packets, so QUIC's own estimate is its round trip. A fresh figure
  // with every snapshot, never a new version: round trips change all the time, paths do not.
  const std::int64_t rtt = quic_rtt_us_.load(std::memory_order_relaxed);
  if (snap.selected && rtt > 0) {
    for (auto& path : snap.paths)
      if (path.id == *snap.selected) path.rtt = std::chrono::microseconds(rtt);
  }
  return snap;
}

Result<void> ConnState::send_datagram(std::span<const std::uint8_t> data, bool more) {
  {
    std::lock_guard lock(mu_);
    if (close_reason_) return Error(fmt::format("cannot send a datagram: the connection is closed: {}", close_reason_->to_string()));
    if (!dgram_supported_) return Error("cannot send a datagram: the peer accepts no datagrams");
    if (data.size() > max_dgram_)
      return Error(fmt::format("cannot send a datagram of {} bytes: the limit is {} bytes", data.size(), max_dgram_));
    const std::size_t cap = ep_->config.datagram_send_buffer_size;
    // A full buffer drops the oldest datagrams: they are the stalest.
    dgram_out_.push(data, cap);
    dgram_queued_.store(dgram_out_.size(), std::memory_order_relaxed);
  }
  // mu_ is released before a flush is scheduled, as it must be: the dispatch below may run flush()
  // inside this call, and next_datagram() takes mu_. Success means that the datagram is queued,
  // not that it was sent.
  if (more) {
    // Waits for the rest of its burst; should the caller never send that, the handler it returns to lets it out.
    kick();
    return {};
  }
  // A datagram is usually someone's request or answer, and the last of a burst takes the burst with it: out now,
  // on this thread, even when an earlier one of the burst has a flush waiting.
  asio::dispatch(strand_, [self = shared_from_this()] { self->flush(); });
  return {};
}

std::optional<std::size_t> ConnState::max_datagram_size() const {
  std::lock_guard lock(mu_);
  if (!dgram_supported_) return std::nullopt;
  return max_dgram_;
}

// ---- stream operations ----

Attempt<Result<void>> ConnState::attempt_write(StreamState& s, std::span<const std::uint8_t> data,
                                               std::size_t& written) {
  if (s.send_error) return done(Result<void>(*s.send_error));
  if (ended_ || !quic_) return done(Result<void>(closed_error()));
  if (s.fin_requested) return done(Result<void>(Error("the stream is already finished")));
  // With 1000000 bytes buffered, 48576 fit below the limit of 1048576. A write of 100000 bytes
  // then copies 48576, parks with `written` at that value, and goes on from there once
  // acknowledgements have made room.
  const std::size_t room = STREAM_SEND_BUFFER > s.send_buf.size() ? STREAM_SEND_BUFFER - s.send_buf.size() : 0;
  const std::size_t n = std::min(room, data.size() - written);
  if (n > 0) {
    s.send_buf.append(data.subspan(written, n));
    written += n;
    sched_.schedule(s);
    // Out before the writer resumes: a deferred flush would race the writer's resumption to another thread.
    flush();
  }
  // Done means that all bytes were copied into the buffer, not that the peer has them. An empty
  // write gets here at once.
  if (written == data.size()) return done(Result<void>{});
  return park<Result<void>>(s.writers);
}

Attempt<Result<void>> ConnState::attempt_finish(StreamState& s) {
  if (s.send_error) return done(Result<void>(*s.send_error));
  if (ended_ || !quic_) return done(Result<void>(closed_error()));
  // Finishing twice succeeds without doing anything. The end is sent after the bytes still
  // buffered, and next_stream() decides which chunk carries it.
  if (!s.fin_requested) {
    s.fin_requested = true;
    sched_.schedule(s);
    request_flush();
  }
  return done(Result<void>{});
}

Attempt<Result<std::size_t>> ConnState::attempt_read(StreamState& s, std::span<std::uint8_t> buf) {
  using R = Result<std::size_t>;
  if (s.recv_discard) return done(R(Error("the stream was stopped")));
  // Buffered bytes are served before errors, the end of the stream or a closed connection, so a
  // reader gets what had arrived. A reset empties the buffer, which makes its error show at once.
  if (!s.recv_buf.empty() && !buf.empty()) {
    const std::size_t n = s.recv_buf.read(buf);
    credit_discarded(s, n);  // read, not discarded: the same credit goes back
    // At once, not after whatever else waits for the strand (often the next burst): the sender may be waiting.
    // Inside process_inbox its own flush follows.
    if (in_inbox_)
      inbox_read_ = true;
    else
      flush();
    return done(R(n));
  }
  if (s.recv_error) return done(R(*s.recv_error));
  if (s.fin_received && s.recv_buf.empty()) {
    s.eof_delivered = true;
    return done(R(std::size_t{0}));
  }
  if (ended_ || !quic_) return done(R(closed_error()));
  // An empty buffer on an open stream returns 0 rather than parking, since no arriving data could
  // ever satisfy it. The 0 looks the same as the end of the stream, which callers have to keep in
  // mind.
  if (buf.empty()) return done(R(std::size_t{0}));
  return park<R>(s.readers);
}

Attempt<Result<void>> ConnState::attempt_read_exact(StreamState& s, std::span<std::uint8_t> buf, std::size_t& got) {
  while (got < buf.size()) {
    auto a = attempt_read(s, buf.subspan(got));
    // Waits on the list the inner read named. `got` belongs to the caller and survives the wait,
    // so the next try fills the buffer from where this one stopped.
    if (!a.value) return park<Result<void>>(*a.wait);
    if (!*a.value) return done(Result<void>(std::move(*a.value).error()));
    // The span passed in is not empty here, so 0 can only mean the end of the stream.
    if (**a.value == 0)
      return done(Result<void>(Error(fmt::format("the stream ended after {} of {} bytes", got, buf.size()))));
    got += **a.value;
  }
  return done(Result<void>{});
}

void ConnState::reset_stream(StreamState& s, std::uint64_t code) {
  if (!s.has_send() || s.send_done || !quic_ || s.quic_closed || session_.phase() == State::Closed) return;
  quic_->shutdown_write(s.id, code);
  s.send_done = true;
  if (!s.send_error) s.send_error = Error("the stream was reset");
  sched_.unschedule(s);
  s.writers.wake_all();
  request_flush();
}

void ConnState::stop_stream(StreamState& s, std::uint64_t code) {
  if (!s.has_recv() || s.recv_discard) return;
  s.recv_discard = true;
  const std::size_t unread = s.recv_buf.size();
  s.recv_buf.clear();
  if (!quic_ || session_.phase() == State::Closed) return;
  credit_discarded(s, unread);
  // The peer is asked to stop only if it may still be sending. After its last byte, a reset or
  // QUIC's close of the stream there is nothing left to stop. Bytes already on their way are
  // dropped in on_stream_data(), which returns their credit.
  if (!s.fin_received && !s.recv_error && !s.quic_closed) quic_->shutdown_read(s.id, code);
  s.readers.wake_all();
  request_flush();
}

void ConnState::release_send(StreamState& s) {
  // A finished stream still delivers what it holds; an unfinished one is cut off so the peer is not left waiting.
  if (!s.fin_requested) reset_stream(s, 0);
  --s.handles;
  maybe_return_stream_credit(s);
}

void ConnState::release_recv(StreamState& s) {
  // A reader that leaves before it has seen the end stops the stream, even when the last byte is
  // already buffered, so that the credit for unread bytes goes back.
  if (!s.eof_delivered) stop_stream(s, 0);
  --s.handles;
  maybe_return_stream_credit(s);
  // Can be done right here, because the handle's destructor posts this as a strand handler of its
  // own and no QUIC callback is using the stream.
  forget_ended_streams();
}

}  // namespace detail

// ---- public types ----

PathWatch::PathWatch(std::shared_ptr<detail::PathWatchState> s) : s_(std::move(s)) {}
PathWatch::PathWatch(PathWatch&&) noexcept = default;
PathWatch& PathWatch::operator=(PathWatch&&) noexcept = default;
PathWatch::~PathWatch() = default;

PathSnapshot PathWatch::current() {
  PathSnapshot snap = s_->conn->snapshot();
  // The baseline for changed(), which does not move it. A caller that awaits changed() again
  // without calling current() in between returns at once.
  seen_ = snap.version;
  return snap;
}

awaitable<void> PathWatch::changed() { return s_->conn->path_changed(seen_); }

SendStream::SendStream(std::shared_ptr<detail::StreamState> s) : s_(std::move(s)) {}
SendStream::SendStream(SendStream&&) noexcept = default;
SendStream& SendStream::operator=(SendStream&& o) noexcept {
  if (this != &o) {
    // The stream held so far moves into a temporary whose destructor releases it like any dropped
    // handle. Without this, overwriting s_ would skip release_send() and leave the peer waiting.
    SendStream dropped(std::move(*this));
    s_ = std::move(o.s_);
  }
  return *this;
}
SendStream::~SendStream() {
  if (!s_) return;
  auto s = std::move(s_);
  // Taken before the post, whose handler moves `s` away. The release has to run on the strand, and
  // the handler's reference keeps the stream and its connection alive until it has.
  auto& strand = s->conn->strand();
  boost::asio::post(strand, [s = std::move(s)] { s->conn->release_send(*s); });
}

std::int64_t SendStream::id() const { return s_->id; }

awaitable<Result<void>> SendStream::write_all(std::span<const std::uint8_t> data) {
  // The copy keeps the stream alive even if this handle is moved or destroyed while the write
  // waits. The bytes are not copied up front, so `data` must stay valid until the operation
  // completes.
  auto s = s_;
  return detail::strand_op<Result<void>>(
      s->conn->strand(),
      [s, data, written = std::size_t{0}]() mutable { return s->conn->attempt_write(*s, data, written); },
      [] { return Result<void>(detail::cancelled()); });
}

awaitable<Result<void>> SendStream::finish() {
  auto s = s_;
  return detail::strand_op<Result<void>>(
      s->conn->strand(), [s]() { return s->conn->attempt_finish(*s); },
      [] { return Result<void>(detail::cancelled()); });
}

void SendStream::reset(std::uint64_t code) {
  boost::asio::post(s_->conn->strand(), [s = s_, code] { s->conn->reset_stream(*s, code); });
}

RecvStream::RecvStream(std::shared_ptr<detail::StreamState> s) : s_(std::move(s)) {}
RecvStream::RecvStream(RecvStream&&) noexcept = default;
RecvStream& RecvStream::operator=(RecvStream&& o) noexcept {
  if (this != &o) {
    // As for SendStream: the old stream is released through the temporary's destructor, which
    // stops it if its end was not read.
    RecvStream dropped(std::move(*this));
    s_ = std::move(o.s_);
  }
  return *this;
}
RecvStream::~RecvStream() {
  if (!s_) return;
  auto s = std::move(s_);
  auto& strand = s->conn->strand();
  boost::asio::post(strand, [s = std::move(s)] { s->conn->release_recv(*s); });
}

std::int64_t RecvStream::id() const { return s_->id; }

awaitable<Result<std::size_t>> RecvStream::read_some(std::span<std::uint8_t> buffer) {
  // The handle may go away during the wait, but `buffer` is only a view and must stay valid until
  // the read completes.
  auto s = s_;
  return detail::strand_op<Result<std::size_t>>(
      s->conn->strand(), [s, buffer]() { return s->conn->attempt_read(*s, buffer); },
      [] { return Result<std::size_t>(detail::cancelled()); });
}

awaitable<Result<void>> RecvStream::read_exact(std::span<std::uint8_t> buffer) {
  auto s = s_;
  return detail::strand_op<Result<void>>(
      s->conn->strand(),
      [s, buffer, got = std::size_t{0}]() mutable { return s->conn->attempt_read_exact(*s, buffer, got); },
      [] { return Result<void>(detail::cancelled()); });
}

void RecvStream::stop(std::uint64_t code) {
  boost::asio::post(s_->conn->strand(), [s = s_, code] { s->conn->stop_stream(*s, code); });
}

Connection::Connection(std::shared_ptr<detail::ConnState> s) : s_(std::move(s)) {}
Connection::~Connection() {
  // Dropping the handle closes the connection with code 0, also for streams that are still held.
  // After an earlier close this changes nothing, as the first reason stands. A moved-from handle
  // has no state to close.
  if (s_) s_->close(0, "");
}

// Filled in during the handshake on the strand and returned here by reference without a lock, so
// it is meant to be read once the connection is established.
const EndpointId& Connection::remote_id() const { return s_->remote_id(); }
const std::string& Connection::alpn() const { return s_->alpn(); }
awaitable<Result<BiStream>> Connection::open_bi() { return s_->open_bi(); }
awaitable<Result<BiStream>> Connection::accept_bi() { return s_->accept_bi(); }
awaitable<Result<SendStream>> Connection::open_uni() { return s_->open_uni(); }
awaitable<Result<RecvStream>> Connection::accept_uni() { return s_->accept_uni(); }
Result<void> Connection::send_datagram(std::span<const std::uint8_t> data, bool more) {
  return s_->send_datagram(data, more);
}
awaitable<Result<std::vector<std::uint8_t>>> Connection::read_datagram(std::vector<std::uint8_t> spare) {
  return s_->read_datagram(std::move(spare));
}
std::optional<std::size_t> Connection::max_datagram_size() const { return s_->max_datagram_size(); }
void Connection::close(std::uint64_t code, std::string_view reason) { s_->close(code, reason); }
std::optional<CloseReason> Connection::close_reason() const { return s_->close_reason(); }
awaitable<CloseReason> Connection::closed() { return s_->closed(); }
PathSnapshot Connection::path_snapshot() const { return s_->snapshot(); }

// This is the executor beneath the strand, so work posted to it is not serialized with the
// connection's own handlers.
boost::asio::any_io_executor Connection::executor() const { return s_->strand().get_inner_executor(); }
// The watch shares ownership of the connection's state, so it can still be asked for a snapshot
// after the Connection is gone.
PathWatch Connection::watch_paths() { return PathWatch(std::make_shared<detail::PathWatchState>(s_)); }

}  // namespace vesk
