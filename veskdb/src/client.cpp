/*
 * Runs a client for a RESP server over one TCP connection that is reopened when a request finds
 * none. Each request is encoded and queued with a completion slot under one mutex. A writer
 * coroutine sends it, and a reader coroutine pairs it in order with a parsed reply; both run on
 * one strand. A generation counter is raised on every connect start, drop and close, so loops,
 * timers and connect attempts of an ended connection see the mismatch and stop. A late reply, a
 * read or write failure or a protocol error ends the connection and fails every request in flight.
 * The typed calls build argument lists and convert replies with the resp conversions.
 */
#include "quorvel/veskdb/client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <deque>
#include <mutex>

#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "quorvel/rt_exit.hpp"
#include "quorvel/veskdb/util.hpp"

namespace quorvel::veskdb {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using std::chrono::milliseconds;

namespace detail {

// One request's reply: filled by the reader, by its time-out, or by the end
// of its connection, whichever comes first.
class Slot {
 public:
  // False when the slot was filled already.
  bool complete(RespResult result) {
    // The waiter is resumed and the timer cancelled only after the lock is released, so a resumed
    // caller that touches the slot again cannot deadlock on mu_.
    std::optional<rt::detail::Parked<RespResult>> waiter;
    std::shared_ptr<asio::steady_timer> timer;
    {
      std::lock_guard lock(mu_);
      if (done_) return false;
      done_ = true;
      if (waiter_) {
        // A parked waiter takes the result directly; otherwise it is stored for a later wait() to
        // pick up. The two cases exclude each other because both are decided under mu_.
        waiter.swap(waiter_);
      } else {
        result_.emplace(std::move(result));
      }
      timer.swap(timer_);
    }
    if (waiter) std::move(*waiter).resume(std::move(result));
    if (timer) {
      asio::any_io_executor ex = timer->get_executor();
      // The cancel is posted to the timer's own executor, the socket's strand, rather than run
      // here, because complete() may be called from any thread.
      asio::post(ex, [timer] { timer->cancel(); });
    }
    return true;
  }

  // Read by the timer callback so that a slot filled while the timer fired does not trigger
  // on_timeout.
  bool done() {
    std::lock_guard lock(mu_);
    return done_;
  }

  // Runs `on_timeout` (self) on `ex`, which must be the strand that owns the
  // socket, unless the slot is filled within `timeout`.
  template <class OnTimeout>
  static void arm(const std::shared_ptr<Slot>& self, const asio::any_io_executor& ex, milliseconds timeout,
                  OnTimeout on_timeout) {
    std::lock_guard lock(self->mu_);
    // A slot already filled needs no timer; arming it anyway would let a time-out end a connection
    // whose reply already arrived.
    if (self->done_) return;
    auto timer = std::make_shared<asio::steady_timer>(ex, timeout);
    self->timer_ = timer;
    // Started under the lock, so a completion cannot cancel the timer
    // before its wait is registered.
    std::weak_ptr<Slot> weak = self;
    timer->async_wait([weak, on_timeout = std::move(on_timeout)](boost::system::error_code ec) mutable {
      // A cancelled wait, from complete(), reports an error code and does nothing.
      if (ec) return;
      // The timer holds only a weak reference, so a pending timer does not keep a dropped slot
      // alive.
      auto s = weak.lock();
      if (s && !s->done()) on_timeout(s);
    });
  }

  static rt::Task<RespResult> wait(std::shared_ptr<Slot> self) {
    // Captures by reference: the frame outlives the initiation, and GCC 12
    // destroys the by-value captures of a lambda inside co_await twice.
    auto initiate = [&self](auto handler) {
      {
        // Either the handler is parked for complete() to resume, or the slot is already done and
        // result_ holds the value. complete() sets done_ and exactly one of the two under the same
        // lock.
        std::unique_lock lock(self->mu_);
        if (!self->done_) {
          self->waiter_.emplace(std::move(handler));
          return;
        }
      }
      // The lock is released before resuming, so the continuation runs without holding mu_.
      RespResult ready = std::move(*self->result_);
      rt::detail::Parked<RespResult>(std::move(handler)).resume(std::move(ready));
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(RespResult)>(initiate,
                                                                                              asio::use_awaitable);
  }

 private:
  std::mutex mu_;
  bool done_ = false;
  // Holds the reply only when it arrived before anyone waited.
  std::optional<RespResult> result_;
  std::optional<rt::detail::Parked<RespResult>> waiter_;
  std::shared_ptr<asio::steady_timer> timer_;
};

// What a request does to the connection's transaction state.
enum class Mark : std::uint8_t { None, Begin, End, Auth };

// Only a two-argument TXN call is marked, compared in ASCII upper case: {"txn", "commit"} gives
// End, {"TXN", "BEGIN", "x"} gives None.
Mark mark_of(const std::vector<std::string>& args) {
  auto upper = [](std::string_view s) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
  };
  if (args.size() != 2 || upper(args[0]) != "TXN") return Mark::None;
  const std::string sub = upper(args[1]);
  if (sub == "BEGIN") return Mark::Begin;
  if (sub == "COMMIT" || sub == "ABORT") return Mark::End;
  return Mark::None;
}

using SocketPtr = std::shared_ptr<tcp::socket>;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // With a user "u" and password "p" the stored command is the encoding of AUTH u p; without a
  // password auth_command_ stays empty and no AUTH is sent.
  Connection(std::string host, std::string port, const ConnectOptions& options)
      : host_(std::move(host)),
        port_(std::move(port)),
        reply_timeout_(options.reply_timeout),
        connect_timeout_(options.connect_timeout),
        strand_(asio::make_strand(rt::executor())) {
    if (options.password) {
      std::vector<std::string> auth{"AUTH"};
      if (options.user) auth.push_back(*options.user);
      auth.push_back(*options.password);
      auth_command_ = resp::encode_command(auth);
    }
  }

  // The first connect, awaited by VeskClient::connect.
  static rt::Task<std::optional<RespError>> open(std::shared_ptr<Connection> self) {
    // The generation taken here is the one run() checks after connecting; a close or drop in
    // between makes it stale.
    std::uint64_t gen;
    {
      std::lock_guard lock(self->mu_);
      self->state_ = State::Connecting;
      gen = ++self->gen_;
    }
    // Tasks are named before they are awaited: GCC 12 destroys the argument
    // temporaries of a call inside a co_await expression twice.
    auto connecting = asio::co_spawn(self->strand_, run(self, gen), asio::use_awaitable);
    auto outcome = co_await std::move(connecting);
    // An empty slot means no AUTH was queued, so the connect alone is success. Otherwise the
    // caller is told of failure only after the AUTH reply arrives or its own time-out fires.
    if (!outcome) co_return std::move(outcome.error());
    if (!*outcome) co_return std::nullopt;
    auto authenticating = Slot::wait(std::move(*outcome));
    auto auth = co_await std::move(authenticating);
    if (!auth) co_return std::move(auth.error());
    co_return std::nullopt;
  }

  // Queues one encoded request and waits for its reply. It starts a connect when the connection is
  // idle and a writer when connected with none running; while connecting or writing, the bytes are
  // picked up by the run or writer already under way.
  static rt::Task<RespResult> request(std::shared_ptr<Connection> self, std::string encoded, Mark mark) {
    auto slot = std::make_shared<Slot>();
    bool connect = false, write = false;
    std::uint64_t gen = 0;
    milliseconds deadline = self->reply_timeout_;
    {
      std::lock_guard lock(self->mu_);
      if (self->state_ == State::Closed) co_return std::unexpected(RespError::io("connection closed"));
      if (self->lost_) {
        // The transaction's connection is gone; so is the transaction.
        // Nothing of it may run on a new connection: only its end or a new
        // transaction clears this.
        RespError lost = *self->lost_;
        // A plain request keeps lost_ set, so every later one fails too. A BEGIN clears it and
        // goes ahead, and a COMMIT or ABORT clears it but still fails, reporting the loss.
        if (mark == Mark::None) co_return std::unexpected(std::move(lost));
        self->lost_.reset();
        if (mark == Mark::End) co_return std::unexpected(std::move(lost));
      }
      if (mark == Mark::Begin) self->in_txn_ = true;
      if (mark == Mark::End) self->in_txn_ = false;
      if (self->state_ == State::Idle) {
        self->state_ = State::Connecting;
        ++self->gen_;
        connect = true;
      } else if (self->state_ == State::Connected && !self->writing_) {
        self->writing_ = true;
        write = true;
      }
      // A request that waits for a connection may wait for it to be made.
      if (self->state_ != State::Connected) deadline += self->connect_timeout_;
      // Read after a possible increment, so the time-out names the generation this request will go
      // out on.
      gen = self->gen_;
      // The slot and its bytes are queued under the same lock, so inflight_ order matches the byte
      // order on the wire and replies pair first in, first out.
      self->inflight_.push_back({slot, mark});
      self->outbuf_.append(encoded);
    }
    self->arm(slot, gen, deadline);
    if (connect) asio::co_spawn(self->strand_, spawned_run(self, gen), asio::detached);
    if (write) asio::co_spawn(self->strand_, write_loop(self, gen, self->current_socket()), asio::detached);
    auto reply = Slot::wait(std::move(slot));
    co_return co_await std::move(reply);
  }

  // The last handle went: close the socket and fail what waits.
  void close() {
    // Closed is never left, so every later request fails at once; the raised generation stops the
    // reader, writer and any pending connect.
    std::deque<Pending> failed;
    {
      std::lock_guard lock(mu_);
      state_ = State::Closed;
      ++gen_;
      failed.swap(inflight_);
      outbuf_.clear();
    }
    // close_socket runs on the strand because the socket's reads and writes run there; socket_ is
    // left set.
    asio::post(strand_, [self = shared_from_this()] { self->close_socket(); });
    for (auto& p : failed) p.slot->complete(std::unexpected(RespError::io("connection closed")));
  }

 private:
  enum class State { Idle, Connecting, Connected, Closed };
  struct Pending {
    std::shared_ptr<Slot> slot;
    Mark mark;
  };

  SocketPtr current_socket() {
    std::lock_guard lock(mu_);
    return socket_;
  }

  // Touched on the strand only.
  void close_socket() {
    SocketPtr s;
    {
      std::lock_guard lock(mu_);
      s = socket_;
    }
    if (!s) return;
    boost::system::error_code ignored;
    s->shutdown(tcp::socket::shutdown_both, ignored);
    s->close(ignored);
  }

  void arm(const std::shared_ptr<Slot>& slot, std::uint64_t gen, milliseconds timeout) {
    // A reply that is late leaves the connection in an unknown place: the
    // server may be stalled or the link half open. End it, so the next
    // request starts afresh instead of queueing behind the lost reply.
    // The connection ends before the late caller hears of it, so that the
    // caller's next request cannot go out on it.
    std::weak_ptr<Connection> weak = weak_from_this();
    Slot::arm(slot, strand_, timeout, [weak, gen](const std::shared_ptr<Slot>& late) {
      // drop() fails every request in flight, the late one with a time-out, so the following
      // complete() returns false. If the generation already moved on, drop() does nothing and
      // complete() delivers the time-out itself.
      if (auto self = weak.lock()) self->drop(gen, RespError::io("connection ended after a reply timed out"), late.get());
      late->complete(std::unexpected(RespError::timeout()));
    });
  }

  // The result is discarded: on failure run() has already failed the queued requests through
  // drop().
  static rt::Task<void> spawned_run(std::shared_ptr<Connection> self, std::uint64_t gen) {
    auto running = run(self, gen);
    (void)co_await std::move(running);
  }

  // Connects; then queues AUTH in front of everything else and starts the
  // reader and, when requests wait, the writer. Gives the AUTH request's
  // slot, if any.
  static rt::Task<std::expected<std::shared_ptr<Slot>, RespError>> run(std::shared_ptr<Connection> self,
                                                                       std::uint64_t gen) {
    auto connecting = self->connect_socket();
    std::expected<SocketPtr, RespError> sock = co_await std::move(connecting);
    bool write = false;
    std::shared_ptr<Slot> auth;
    {
      std::lock_guard lock(self->mu_);
      // A close or drop happened during the connect: the new socket belongs to nobody and is
      // closed unused.
      if (gen != self->gen_) {
        if (sock) {
          boost::system::error_code ignored;
          (*sock)->close(ignored);
        }
        co_return std::unexpected(RespError::io("connection closed"));
      }
      if (sock) {
        self->state_ = State::Connected;
        self->socket_ = *sock;
        if (!self->auth_command_.empty()) {
          auth = std::make_shared<Slot>();
          // Going in front of outbuf_ and inflight_ makes AUTH the first bytes written and the
          // first reply read, ahead of requests queued while connecting.
          self->outbuf_.insert(0, self->auth_command_);
          self->inflight_.push_front({auth, Mark::Auth});
        }
        // Requests queued during Connecting did not start a writer, so one is started here when
        // anything is waiting.
        write = !self->outbuf_.empty();
        self->writing_ = write;
      }
    }
    if (!sock) {
      // Sets the state back to Idle and fails every request queued during the attempt, so the next
      // request tries to connect again.
      self->drop(gen, sock.error());
      co_return std::unexpected(std::move(sock.error()));
    }
    if (auth) self->arm(auth, gen, self->reply_timeout_);
    // The reader starts even with nothing to write, so an unrequested reply or a closed link is
    // noticed.
    asio::co_spawn(self->strand_, read_loop(self, gen, *sock), asio::detached);
    if (write) asio::co_spawn(self->strand_, write_loop(self, gen, *sock), asio::detached);
    co_return auth;
  }

  rt::Task<std::expected<SocketPtr, RespError>> connect_socket() {
    using namespace asio::experimental::awaitable_operators;
    if (rt::exit_gate::closed()) co_return std::unexpected(RespError::io("the process is exiting; no new connection is opened"));
    auto sock = std::make_shared<tcp::socket>(strand_);
    tcp::resolver resolver(strand_);
    // One timer bounds resolve and connect together, so connect_timeout_ is their combined limit,
    // not each step's.
    asio::steady_timer deadline(strand_, connect_timeout_);
    const std::string where = "connect to " + host_ + ":" + port_;
    boost::system::error_code ec;
    auto resolved = co_await (resolver.async_resolve(host_, port_, asio::redirect_error(asio::use_awaitable, ec)) ||
                              deadline.async_wait(asio::use_awaitable));
    // With the || operator the result's index tells which side finished first; index 1 means the
    // deadline did.
    if (resolved.index() == 1) co_return std::unexpected(RespError::connect_timeout(where));
    if (ec) co_return std::unexpected(RespError::io("resolve " + host_ + ": " + ec.message()));
    auto connected = co_await (asio::async_connect(*sock, std::get<0>(resolved),
                                                   asio::redirect_error(asio::use_awaitable, ec)) ||
                               deadline.async_wait(asio::use_awaitable));
    if (connected.index() == 1) co_return std::unexpected(RespError::connect_timeout(where));
    if (ec) co_return std::unexpected(RespError::io(where + ": " + ec.message()));
    boost::system::error_code ignored;
    sock->set_option(tcp::no_delay(true), ignored);
    // A peer that vanished without a word is noticed on an idle connection
    // too, within about half a minute.
    sock->set_option(asio::socket_base::keep_alive(true), ignored);
    // Probes start after 15 s idle and repeat 3 times at 5 s, so a silent peer is detected after
    // about 15 + 3 x 5 = 30 s.
    const int idle = 15, interval = 5, count = 3;
    ::setsockopt(sock->native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(sock->native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(sock->native_handle(), IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    co_return sock;
  }

  // Each pass takes the whole of outbuf_, so requests queued during a write go out together on the
  // next pass.
  static rt::Task<void> write_loop(std::shared_ptr<Connection> self, std::uint64_t gen, SocketPtr sock) {
    for (;;) {
      std::string chunk;
      {
        std::lock_guard lock(self->mu_);
        // A drop or close raised the generation; this writer's socket is no longer the
        // connection's.
        if (gen != self->gen_) co_return;
        if (self->outbuf_.empty()) {
          // Cleared under the same lock that request() checks. A request either sees a writer
          // still running, which will take its bytes, or sees none and starts one, so no queued
          // bytes are left unsent.
          self->writing_ = false;
          co_return;
        }
        chunk.swap(self->outbuf_);
      }
      boost::system::error_code ec;
      co_await asio::async_write(*sock, asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        self->drop(gen, RespError::io("write failed: " + ec.message()));
        co_return;
      }
    }
  }

  static rt::Task<void> read_loop(std::shared_ptr<Connection> self, std::uint64_t gen, SocketPtr sock) {
    // Replies larger than this are refused rather than buffered on.
    static constexpr std::size_t kMaxBuffered = std::size_t{1} << 30;
    resp::ReplyReader reader;
    char chunk[64 * 1024];
    for (;;) {
      // Every complete reply already buffered is delivered before reading more, since one read can
      // bring several replies.
      for (;;) {
        resp::ParseOutcome out = reader.next();
        if (out.status == resp::ParseOutcome::Status::Invalid) {
          self->drop(gen, RespError::protocol(out.error));
          co_return;
        }
        if (out.status == resp::ParseOutcome::Status::Incomplete) break;
        if (!self->deliver(gen, std::move(out.value))) co_return;
      }
      // Checked only when the buffered bytes hold no complete reply, so the limit applies to the
      // reply still being received, at 1 GiB.
      if (reader.buffered() > kMaxBuffered) {
        self->drop(gen, RespError::protocol("reply larger than " + std::to_string(kMaxBuffered) + " bytes"));
        co_return;
      }
      boost::system::error_code ec;
      const std::size_t n =
          co_await sock->async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        self->drop(gen, RespError::io(ec == asio::error::eof ? std::string("connection closed by the server")
                                                             : "read failed: " + ec.message()));
        co_return;
      }
      reader.feed(std::string_view(chunk, n));
    }
  }

  // Pairs a reply with the oldest request. False when the reader must stop.
  bool deliver(std::uint64_t gen, resp::Value value) {
    // A push reply answers no request and consumes no slot.
    if (value.kind == resp::Value::Kind::Push) return true;  // out-of-band
    std::optional<Pending> p;
    {
      std::lock_guard lock(mu_);
      // The reader belongs to an ended connection; its replies are dropped and it stops.
      if (gen != gen_) return false;
      if (!inflight_.empty()) {
        p.emplace(std::move(inflight_.front()));
        inflight_.pop_front();
        // A refused BEGIN opened nothing.
        if (p->mark == Mark::Begin && value.kind == resp::Value::Kind::ServerError) in_txn_ = false;
      }
    }
    // A reply with no request waiting means the pairing is lost, so the connection is ended.
    if (!p) {
      drop(gen, RespError::protocol("reply without a request: " + value.debug()));
      return false;
    }
    if (value.kind == resp::Value::Kind::ServerError) {
      if (p->mark == Mark::Auth) {
        // What was queued behind AUTH fails with its refusal.
        RespError refused = RespError::auth(std::move(value.text));
        p->slot->complete(std::unexpected(refused));
        // Every request queued behind AUTH would run unauthenticated, so the connection ends and
        // they fail with the same refusal.
        drop(gen, refused);
        return false;
      }
      p->slot->complete(std::unexpected(RespError::server(std::move(value.text))));
    } else {
      p->slot->complete(std::move(value));
    }
    return true;
  }

  // Ends connection `gen`: the socket closes and every request in flight
  // fails (`late`, if given, with a time-out); the next request connects
  // again, unless a transaction was open.
  void drop(std::uint64_t gen, const RespError& error, const Slot* late = nullptr) {
    std::deque<Pending> failed;
    SocketPtr sock;
    {
      std::lock_guard lock(mu_);
      // A drop for an older generation, or after close(), is ignored, so several failure paths of
      // one connection end it only once.
      if (gen != gen_ || state_ == State::Closed) return;
      state_ = State::Idle;
      ++gen_;
      writing_ = false;
      failed.swap(inflight_);
      outbuf_.clear();
      sock.swap(socket_);
      if (in_txn_) {
        in_txn_ = false;
        // The error message is kept so that later requests explain why the transaction is gone.
        lost_ = RespError::io("the connection of an open transaction ended (" + error.message() +
                              "); the transaction is gone");
      }
    }
    if (sock) {
      // Closed on the strand, where its reads and writes run.
      asio::post(strand_, [sock] {
        boost::system::error_code ignored;
        sock->shutdown(tcp::socket::shutdown_both, ignored);
        sock->close(ignored);
      });
    }
    // Slots are completed outside the lock, because completing may resume callers that issue new
    // requests.
    for (auto& p : failed)
      p.slot->complete(std::unexpected(p.slot.get() == late ? RespError::timeout() : error));
  }

  const std::string host_, port_;
  const milliseconds reply_timeout_, connect_timeout_;
  std::string auth_command_;  // empty: no AUTH
  asio::strand<asio::any_io_executor> strand_;

  std::mutex mu_;
  // Swapped out by drop(); close_socket() reads but keeps it.
  SocketPtr socket_;  // the current connection's; used on the strand only
  State state_ = State::Idle;
  // Raised on every connect start, drop and close; each loop, timer and connect run compares the
  // value it captured with this.
  std::uint64_t gen_ = 0;
  // Encoded requests not yet taken by a writer, in the order of inflight_.
  std::string outbuf_;
  // Requests written or waiting to be written whose replies have not arrived, oldest first.
  std::deque<Pending> inflight_;
  // A writer for the current generation is running; at most one runs at a time.
  bool writing_ = false;
  // Set when BEGIN is queued and cleared by COMMIT or ABORT, a refused BEGIN or a drop.
  bool in_txn_ = false;
  // Set by a drop during an open transaction and cleared only by a request marked Begin or End.
  std::optional<RespError> lost_;
};

// Shared by the copies of one VeskClient; the last copy closes the socket.
struct Handle {
  explicit Handle(std::shared_ptr<Connection> c) : conn(std::move(c)) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  // Runs when the last VeskClient copy releases its shared handle, failing all waiting requests.
  ~Handle() { conn->close(); }
  const std::shared_ptr<Connection> conn;
};

}  // namespace detail

namespace {

struct Address {
  std::string host, port;
};

std::expected<Address, RespError> parse_address(std::string_view url) {
  constexpr std::string_view scheme = "redis://";
  if (!url.starts_with(scheme)) return std::unexpected(RespError::address(std::string(url)));
  std::string_view rest = url.substr(scheme.size());
  if (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.find_first_of("/@?#") != std::string_view::npos) return std::unexpected(RespError::address(std::string(url)));
  Address out;
  std::string_view port;
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::unexpected(RespError::address(std::string(url)));
    out.host = std::string(rest.substr(1, close - 1));
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::unexpected(RespError::address(std::string(url)));
      port = after.substr(1);
    }
  } else {
    const std::size_t colon = rest.rfind(':');
    out.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
  }
  if (out.host.empty()) return std::unexpected(RespError::address(std::string(url)));
  if (port.empty()) port = "6379";
  auto p = util::parse_i64(port);
  // parse_i64 accepts a sign, so "+80" and "-1" are refused here separately; the port must lie in
  // 1 to 65535.
  if (!p || *p < 1 || *p > 65535 || port[0] == '+' || port[0] == '-')
    return std::unexpected(RespError::address(std::string(url)));
  out.port = std::string(port);
  return out;
}

}  // namespace

rt::Task<VeskResult<VeskClient>> VeskClient::connect(std::string url, ConnectOptions options) {
  auto address = parse_address(url);
  if (!address) co_return std::unexpected(VeskError::redis(address.error()));
  auto conn = std::make_shared<detail::Connection>(address->host, address->port, options);
  // The handle exists before open(), so a failed open destroys it and close() fails anything
  // queued.
  auto handle = std::make_shared<detail::Handle>(conn);
  auto opening = detail::Connection::open(conn);
  if (auto failure = co_await std::move(opening)) co_return std::unexpected(VeskError::redis(*failure));
  co_return VeskClient(std::move(handle));
}

rt::Task<VeskResult<VeskClient>> VeskClient::connect_with_timeout(std::string url, milliseconds timeout) {
  // Only the reply time-out is set; the connect time-out and credentials keep their defaults.
  ConnectOptions options;
  options.reply_timeout = timeout;
  auto connecting = connect(std::move(url), std::move(options));
  co_return co_await std::move(connecting);
}

rt::Task<RespResult> VeskClient::command(std::vector<std::string> args) const {
  // The handle stays alive until the reply is in, whatever the caller drops.
  std::shared_ptr<detail::Handle> handle = handle_;
  std::string encoded = resp::encode_command(args);
  // The transaction mark is taken from the arguments, so a TXN call passed through command()
  // affects transaction tracking like txn_begin and its siblings.
  auto reply = detail::Connection::request(handle->conn, std::move(encoded), detail::mark_of(args));
  co_return co_await std::move(reply);
}

rt::Task<VeskResult<resp::Value>> VeskClient::call(std::vector<std::string> args) const {
  auto reply = co_await command(std::move(args));
  // I/O, time-out, protocol and server errors all arrive here as the error side and are wrapped as
  // one redis error.
  if (!reply) co_return std::unexpected(VeskError::redis(std::move(reply.error())));
  co_return std::move(*reply);
}

rt::Task<VeskResult<void>> VeskClient::call_ignored(std::vector<std::string> args) const {
  auto reply = co_await command(std::move(args));
  if (!reply) co_return std::unexpected(VeskError::redis(std::move(reply.error())));
  co_return VeskResult<void>();
}

namespace {

// Turns a reply conversion's type error into the client's error type, keeping the value on
// success.
template <class T>
VeskResult<T> converted(std::expected<T, RespError> v) {
  if (!v) return std::unexpected(VeskError::redis(std::move(v.error())));
  return std::move(*v);
}

}  // namespace

rt::Task<VeskResult<std::int64_t>> VeskClient::hset(std::string key, std::string field, std::string value) const {
  std::vector<std::string> args{"HSET", std::move(key), std::move(field), std::move(value)};
  auto reply = co_await call(std::move(args));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // The reply must be an integer or text holding one; anything else is a type error.
  co_return converted(resp::as_i64(*reply));
}

rt::Task<VeskResult<void>> VeskClient::hset_multiple(std::string key,
                                                     std::vector<std::pair<std::string, std::string>> pairs) const {
  std::vector<std::string> args{"HSET", std::move(key)};
  // Two arguments per pair after the command and key; an empty list still sends HSET with the key
  // alone.
  args.reserve(2 + pairs.size() * 2);
  for (auto& [f, v] : pairs) {
    args.push_back(std::move(f));
    args.push_back(std::move(v));
  }
  co_return co_await call_ignored(std::move(args));
}

rt::Task<VeskResult<std::optional<std::string>>> VeskClient::hget(std::string key, std::string field) const {
  std::vector<std::string> args{"HGET", std::move(key), std::move(field)};
  auto reply = co_await call(std::move(args));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // A nil reply, for a missing field, gives an empty optional rather than an error.
  co_return converted(resp::as_optional_bytes(*reply));
}

rt::Task<VeskResult<std::vector<std::optional<std::string>>>> VeskClient::hmget(
    std::string key, std::vector<std::string> fields) const {
  std::vector<std::string> args{"HMGET", std::move(key)};
  for (auto& f : fields) args.push_back(std::move(f));
  auto reply = co_await call(std::move(args));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // One entry per requested field, in request order, with nil entries empty.
  co_return converted(resp::as_optional_bytes_list(*reply));
}

rt::Task<VeskResult<std::int64_t>> VeskClient::del(std::string key) const {
  std::vector<std::string> args{"DEL", std::move(key)};
  auto reply = co_await call(std::move(args));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return converted(resp::as_i64(*reply));
}

rt::Task<VeskResult<void>> VeskClient::txn_begin() const {
  std::vector<std::string> args{"TXN", "BEGIN"};
  // Marked Begin by mark_of, so it also clears a transaction left lost by an earlier drop.
  co_return co_await call_ignored(std::move(args));
}
rt::Task<VeskResult<void>> VeskClient::txn_commit() const {
  // Marked End: after a lost transaction this fails with that loss instead of reaching the server.
  std::vector<std::string> args{"TXN", "COMMIT"};
  co_return co_await call_ignored(std::move(args));
}
rt::Task<VeskResult<void>> VeskClient::txn_abort() const {
  std::vector<std::string> args{"TXN", "ABORT"};
  co_return co_await call_ignored(std::move(args));
}

}  // namespace quorvel::veskdb
