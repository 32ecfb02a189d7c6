#include "quorvel/veskdb/client.hpp"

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

#include "quorvel/veskdb/util.hpp"

namespace quorvel::veskdb {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using std::chrono::milliseconds;

namespace detail {

// One request's reply: filled by the reader, or by its time-out, or by a
// dropped connection, whichever comes first.
class Slot {
 public:
  void complete(RespResult result) {
    std::optional<rt::detail::Parked<RespResult>> waiter;
    std::shared_ptr<asio::steady_timer> timer;
    {
      std::lock_guard lock(mu_);
      if (done_) return;
      done_ = true;
      if (waiter_) {
        waiter.swap(waiter_);
      } else {
        result_.emplace(std::move(result));
      }
      timer.swap(timer_);
    }
    if (waiter) std::move(*waiter).resume(std::move(result));
    if (timer) {
      asio::any_io_executor ex = timer->get_executor();
      asio::post(ex, [timer] { timer->cancel(); });
    }
  }

  static rt::Task<RespResult> wait(std::shared_ptr<Slot> self, milliseconds timeout) {
    // Captures by reference: the frame outlives the initiation, and GCC 12
    // destroys the by-value captures of a lambda inside co_await twice.
    auto initiate = [&self, timeout](auto handler) {
      auto ex = asio::get_associated_executor(handler);
      auto timer = std::make_shared<asio::steady_timer>(ex, timeout);
      {
        std::unique_lock lock(self->mu_);
        if (!self->done_) {
          self->waiter_.emplace(std::move(handler));
          self->timer_ = timer;
          // Started under the lock, so a completion cannot cancel the
          // timer before its wait is registered.
          std::weak_ptr<Slot> weak = self;
          timer->async_wait([weak](boost::system::error_code ec) {
            if (ec) return;
            if (auto s = weak.lock()) s->complete(std::unexpected(RespError::timeout()));
          });
          return;
        }
      }
      RespResult ready = std::move(*self->result_);
      rt::detail::Parked<RespResult>(std::move(handler)).resume(std::move(ready));
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(RespResult)>(initiate,
                                                                                              asio::use_awaitable);
  }

 private:
  std::mutex mu_;
  bool done_ = false;
  std::optional<RespResult> result_;
  std::optional<rt::detail::Parked<RespResult>> waiter_;
  std::shared_ptr<asio::steady_timer> timer_;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::string host, std::string port, milliseconds timeout)
      : host_(std::move(host)),
        port_(std::move(port)),
        timeout_(timeout),
        strand_(asio::make_strand(rt::executor())),
        socket_(strand_) {}

  // The first connect, awaited by connect_with_timeout.
  static rt::Task<std::optional<RespError>> open(std::shared_ptr<Connection> self) {
    std::uint64_t gen;
    {
      std::lock_guard lock(self->mu_);
      self->state_ = State::Connecting;
      gen = ++self->gen_;
    }
    // Tasks are named before they are awaited: GCC 12 destroys the argument
    // temporaries of a call inside a co_await expression twice.
    auto connecting = asio::co_spawn(self->strand_, run(self, gen), asio::use_awaitable);
    co_return co_await std::move(connecting);
  }

  static rt::Task<RespResult> request(std::shared_ptr<Connection> self, std::string encoded) {
    auto slot = std::make_shared<Slot>();
    bool connect = false, write = false;
    std::uint64_t gen = 0;
    {
      std::lock_guard lock(self->mu_);
      if (self->state_ == State::Closed) co_return std::unexpected(RespError::io("connection closed"));
      self->inflight_.push_back(slot);
      self->outbuf_.append(encoded);
      if (self->state_ == State::Idle) {
        self->state_ = State::Connecting;
        gen = ++self->gen_;
        connect = true;
      } else if (self->state_ == State::Connected && !self->writing_) {
        self->writing_ = true;
        gen = self->gen_;
        write = true;
      }
    }
    if (connect) asio::co_spawn(self->strand_, run(self, gen), asio::detached);
    if (write) asio::co_spawn(self->strand_, write_loop(self, gen), asio::detached);
    auto reply = Slot::wait(std::move(slot), self->timeout_);
    co_return co_await std::move(reply);
  }

  // The last handle went: close the socket and fail what waits.
  void close() {
    std::deque<std::shared_ptr<Slot>> failed;
    {
      std::lock_guard lock(mu_);
      state_ = State::Closed;
      ++gen_;
      failed.swap(inflight_);
      outbuf_.clear();
    }
    asio::post(strand_, [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->socket_.close(ignored);
    });
    for (auto& s : failed) s->complete(std::unexpected(RespError::io("connection closed")));
  }

 private:
  enum class State { Idle, Connecting, Connected, Closed };

  // Connects, then starts the reader and, when requests wait, the writer.
  static rt::Task<std::optional<RespError>> run(std::shared_ptr<Connection> self, std::uint64_t gen) {
    std::optional<RespError> failure = co_await self->connect_socket();
    bool write = false;
    {
      std::lock_guard lock(self->mu_);
      if (gen != self->gen_) {
        boost::system::error_code ignored;
        self->socket_.close(ignored);
        co_return RespError::io("connection closed");
      }
      if (!failure) {
        self->state_ = State::Connected;
        write = !self->outbuf_.empty();
        self->writing_ = write;
      }
    }
    if (failure) {
      self->drop(gen, *failure);
      co_return failure;
    }
    asio::co_spawn(self->strand_, read_loop(self, gen), asio::detached);
    if (write) asio::co_spawn(self->strand_, write_loop(self, gen), asio::detached);
    co_return std::nullopt;
  }

  rt::Task<std::optional<RespError>> connect_socket() {
    using namespace asio::experimental::awaitable_operators;
    boost::system::error_code ignored;
    socket_.close(ignored);
    socket_ = tcp::socket(strand_);
    tcp::resolver resolver(strand_);
    asio::steady_timer deadline(strand_, timeout_);
    boost::system::error_code ec;
    auto resolved = co_await (resolver.async_resolve(host_, port_, asio::redirect_error(asio::use_awaitable, ec)) ||
                              deadline.async_wait(asio::use_awaitable));
    if (resolved.index() == 1) co_return RespError::io("connect to " + host_ + ":" + port_ + " timed out");
    if (ec) co_return RespError::io("resolve " + host_ + ": " + ec.message());
    auto connected = co_await (asio::async_connect(socket_, std::get<0>(resolved),
                                                   asio::redirect_error(asio::use_awaitable, ec)) ||
                               deadline.async_wait(asio::use_awaitable));
    if (connected.index() == 1) co_return RespError::io("connect to " + host_ + ":" + port_ + " timed out");
    if (ec) co_return RespError::io("connect to " + host_ + ":" + port_ + ": " + ec.message());
    socket_.set_option(tcp::no_delay(true), ignored);
    co_return std::nullopt;
  }

  static rt::Task<void> write_loop(std::shared_ptr<Connection> self, std::uint64_t gen) {
    for (;;) {
      std::string chunk;
      {
        std::lock_guard lock(self->mu_);
        if (gen != self->gen_) co_return;
        if (self->outbuf_.empty()) {
          self->writing_ = false;
          co_return;
        }
        chunk.swap(self->outbuf_);
      }
      boost::system::error_code ec;
      co_await asio::async_write(self->socket_, asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        self->drop(gen, RespError::io("write failed: " + ec.message()));
        co_return;
      }
    }
  }

  static rt::Task<void> read_loop(std::shared_ptr<Connection> self, std::uint64_t gen) {
    // Replies larger than this are refused rather than buffered on.
    static constexpr std::size_t kMaxBuffered = std::size_t{1} << 30;
    std::string buf;
    std::size_t pos = 0;   // start of the unparsed bytes
    std::size_t need = 1;  // unparsed bytes needed before parsing again
    char chunk[64 * 1024];
    for (;;) {
      while (buf.size() - pos >= need) {
        resp::ParseOutcome out = resp::parse_reply(std::string_view(buf).substr(pos));
        if (out.status == resp::ParseOutcome::Status::Invalid) {
          self->drop(gen, RespError::protocol(out.error));
          co_return;
        }
        if (out.status == resp::ParseOutcome::Status::Incomplete) {
          need = out.min_total;
          break;
        }
        pos += out.consumed;
        need = 1;
        if (!self->deliver(gen, std::move(out.value))) co_return;
      }
      if (pos == buf.size()) {
        buf.clear();
        pos = 0;
      } else if (pos > buf.size() / 2) {
        buf.erase(0, pos);
        pos = 0;
      }
      if (buf.size() - pos > kMaxBuffered) {
        self->drop(gen, RespError::protocol("reply larger than " + std::to_string(kMaxBuffered) + " bytes"));
        co_return;
      }
      boost::system::error_code ec;
      const std::size_t n = co_await self->socket_.async_read_some(asio::buffer(chunk),
                                                                   asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        self->drop(gen, RespError::io(ec == asio::error::eof ? std::string("connection closed by the server")
                                                             : "read failed: " + ec.message()));
        co_return;
      }
      buf.append(chunk, n);
    }
  }

  // Pairs a reply with the oldest request. False when the reader must stop.
  bool deliver(std::uint64_t gen, resp::Value value) {
    if (value.kind == resp::Value::Kind::Push) return true;  // out-of-band
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard lock(mu_);
      if (gen != gen_) return false;
      if (!inflight_.empty()) {
        slot = std::move(inflight_.front());
        inflight_.pop_front();
      }
    }
    if (!slot) {
      drop(gen, RespError::protocol("reply without a request: " + value.debug()));
      return false;
    }
    if (value.kind == resp::Value::Kind::ServerError) {
      slot->complete(std::unexpected(RespError::server(std::move(value.text))));
    } else {
      slot->complete(std::move(value));
    }
    return true;
  }

  // Ends connection `gen`: the socket closes and every request in flight
  // fails; the next request connects again.
  void drop(std::uint64_t gen, const RespError& error) {
    std::deque<std::shared_ptr<Slot>> failed;
    {
      std::lock_guard lock(mu_);
      if (gen != gen_ || state_ == State::Closed) return;
      state_ = State::Idle;
      ++gen_;
      writing_ = false;
      failed.swap(inflight_);
      outbuf_.clear();
    }
    boost::system::error_code ignored;
    socket_.close(ignored);
    for (auto& s : failed) s->complete(std::unexpected(error));
  }

  const std::string host_, port_;
  const milliseconds timeout_;
  asio::strand<asio::any_io_executor> strand_;
  tcp::socket socket_;  // touched only on the strand

  std::mutex mu_;
  State state_ = State::Idle;
  std::uint64_t gen_ = 0;
  std::string outbuf_;
  std::deque<std::shared_ptr<Slot>> inflight_;
  bool writing_ = false;
};

// Shared by the copies of one VeskClient; the last copy closes the socket.
struct Handle {
  explicit Handle(std::shared_ptr<Connection> c) : conn(std::move(c)) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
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
  if (!p || *p < 1 || *p > 65535 || port[0] == '+' || port[0] == '-')
    return std::unexpected(RespError::address(std::string(url)));
  out.port = std::string(port);
  return out;
}

}  // namespace

rt::Task<VeskResult<VeskClient>> VeskClient::connect_with_timeout(std::string url, milliseconds timeout) {
  auto address = parse_address(url);
  if (!address) co_return std::unexpected(VeskError::redis(address.error()));
  auto conn = std::make_shared<detail::Connection>(address->host, address->port, timeout);
  auto handle = std::make_shared<detail::Handle>(conn);
  auto opening = detail::Connection::open(conn);
  if (auto failure = co_await std::move(opening)) co_return std::unexpected(VeskError::redis(*failure));
  co_return VeskClient(std::move(handle));
}

rt::Task<RespResult> VeskClient::command(std::vector<std::string> args) const {
  // The handle stays alive until the reply is in, whatever the caller drops.
  std::shared_ptr<detail::Handle> handle = handle_;
  std::string encoded = resp::encode_command(args);
  auto reply = detail::Connection::request(handle->conn, std::move(encoded));
  co_return co_await std::move(reply);
}

rt::Task<VeskResult<resp::Value>> VeskClient::call(std::vector<std::string> args) const {
  auto reply = co_await command(std::move(args));
  if (!reply) co_return std::unexpected(VeskError::redis(std::move(reply.error())));
  co_return std::move(*reply);
}

rt::Task<VeskResult<void>> VeskClient::call_ignored(std::vector<std::string> args) const {
  auto reply = co_await command(std::move(args));
  if (!reply) co_return std::unexpected(VeskError::redis(std::move(reply.error())));
  co_return VeskResult<void>();
}

namespace {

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
  co_return converted(resp::as_i64(*reply));
}

rt::Task<VeskResult<void>> VeskClient::hset_multiple(std::string key,
                                                     std::vector<std::pair<std::string, std::string>> pairs) const {
  std::vector<std::string> args{"HSET", std::move(key)};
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
  co_return converted(resp::as_optional_bytes(*reply));
}

rt::Task<VeskResult<std::vector<std::optional<std::string>>>> VeskClient::hmget(
    std::string key, std::vector<std::string> fields) const {
  std::vector<std::string> args{"HMGET", std::move(key)};
  for (auto& f : fields) args.push_back(std::move(f));
  auto reply = co_await call(std::move(args));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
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
  co_return co_await call_ignored(std::move(args));
}
rt::Task<VeskResult<void>> VeskClient::txn_commit() const {
  std::vector<std::string> args{"TXN", "COMMIT"};
  co_return co_await call_ignored(std::move(args));
}
rt::Task<VeskResult<void>> VeskClient::txn_abort() const {
  std::vector<std::string> args{"TXN", "ABORT"};
  co_return co_await call_ignored(std::move(args));
}

}  // namespace quorvel::veskdb
