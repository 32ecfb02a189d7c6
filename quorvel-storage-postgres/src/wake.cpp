/*
 * Carries the wake-ups between writers and waits. A writer sends its token with pg_notify on a
 * channel derived from the schema. One detached thread per Wakes keeps a LISTEN session open and,
 * for each notice, fires the watches whose sorted tokens hold it, or that name none. Watches and
 * that thread share State under `mu`. A sleeping wait leaves its semaphore's only permit in its
 * watch, so firing gives the permit back and resumes the wait. Losing the session fires every
 * watch, since the notices sent meanwhile are gone.
 */
#include "wake.hpp"

#include <openssl/sha.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <optional>
#include <thread>

#include "pool.hpp"
#include "quorvel/diag.hpp"
#include "url.hpp"

namespace quorvel::postgres {

// The first 8 digest bytes as 16 hex digits: "quorvel_wake_" plus 16 characters is 29 bytes, under
// the 63-byte limit, and one schema always yields one channel for writers and listener alike.
std::string wake_channel(std::string_view schema) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(schema.data()), schema.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "quorvel_wake_";
  for (int i = 0; i < 8; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

void announce_end(Conn& c, std::int64_t token) {
  // The result is dropped: a lost notice only leaves a wait to ask again when its pause ends.
  if (!c.healthy()) return;
  Params p;
  p.text(wake_channel(c.schema())).text(std::to_string(token));
  (void)c.query("SELECT pg_catalog.pg_notify($1, $2)", p);
}

// "{1,2}" loses its braces, then 1 is read, the comma skipped, then 2 is read, giving {1,2}; any
// element from_chars cannot read, or a separator other than ',', gives an empty list, never a
// partial one.
std::vector<std::int64_t> parse_tokens(std::string_view array) {
  std::vector<std::int64_t> out;
  if (array.size() < 2 || array.front() != '{' || array.back() != '}') return out;
  array = array.substr(1, array.size() - 2);
  while (!array.empty()) {
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(array.data(), array.data() + array.size(), v);
    if (ec != std::errc()) return {};
    out.push_back(v);
    array.remove_prefix(static_cast<std::size_t>(p - array.data()));
    if (!array.empty()) {
      if (array.front() != ',') return {};
      array.remove_prefix(1);
    }
  }
  return out;
}

class Wakes::Watch {
 public:
  ~Watch();
  std::weak_ptr<State> state;
  std::vector<std::int64_t> tokens;  // sorted; none: any writer's end
  bool fired = false;
  std::optional<rt::Permit> gate;  // held while the wait sleeps; given back wakes it
};

struct Wakes::State {
  std::string url, channel;
  mutable std::mutex mu;
  std::vector<Watch*> watches;
  // `started` is set once, by the first until_woken; `stopped` is set by ~Wakes, so no listener
  // starts after it.
  bool started = false, listening = false, stopped = false;
  // An eventfd that ~Wakes writes; the listener's poll and pause both watch it to end the thread.
  int stop_fd = -1;

  ~State() {
    if (stop_fd >= 0) ::close(stop_fd);
  }

  // Under `mu`: the permits to give back once it is released.
  static void fire(Watch& w, std::vector<rt::Permit>& wake) {
    // Left true when the wait is not sleeping, so its next until_woken returns at once.
    w.fired = true;
    if (w.gate) {
      wake.push_back(std::move(*w.gate));
      w.gate.reset();
    }
  }

  void ended(std::int64_t token) {
    std::vector<rt::Permit> wake;
    std::lock_guard lock(mu);
    // binary_search holds because watch and expect sort the tokens before storing them.
    for (Watch* w : watches)
      if (w->tokens.empty() || std::binary_search(w->tokens.begin(), w->tokens.end(), token)) fire(*w, wake);
    // `wake` is destroyed after the lock: its permits resume the waits.
  }

  // Notices sent while no session listened are lost: every wait asks again.
  void lost_notices(bool now_listening) {
    std::vector<rt::Permit> wake;
    std::lock_guard lock(mu);
    listening = now_listening;
    for (Watch* w : watches) fire(*w, wake);
  }

  // Sleeps up to `ms`; false once the owner has gone.
  bool pause(int ms) const {
    pollfd p{stop_fd, POLLIN, 0};
    // Retried on EINTR; returns false once the stop descriptor is readable, true when `ms` ran
    // out.
    while (::poll(&p, 1, ms) < 0 && errno == EINTR) {
    }
    return !(p.revents & POLLIN);
  }
};

Wakes::Watch::~Watch() {
  // `kept` is declared before the lock, so the permit is given back only after `mu` is released.
  std::optional<rt::Permit> kept;
  if (auto st = state.lock()) {
    std::lock_guard lock(st->mu);
    std::erase(st->watches, this);
    kept = std::move(gate);
    gate.reset();
  }
}

namespace {

// The listening session: it runs LISTEN and reads notices, nothing else,
// so no other session's lock can hold it up. A lost session is opened
// again, backing off while the server refuses.
void listen(std::shared_ptr<Wakes::State> st) {
  std::unique_ptr<Conn> conn;
  // Milliseconds: doubled after each failed open up to 5000, and reset after a successful LISTEN.
  int backoff = 100;
  for (;;) {
    if (!conn) {
      auto opened = Conn::open(st->url);
      if (opened) {
        Conn& c = **opened;
        // It idles by design: the deployment's idle bound would only end it
        // over and over.
        if (c.run("SELECT pg_catalog.set_config('idle_session_timeout', '0', false), "
                  "pg_catalog.set_config('application_name', 'quorvel wake listener', false)") &&
            c.run("LISTEN \"" + st->channel + "\"")) {
          conn = std::move(*opened);
          backoff = 100;
          // Fires every watch, because notices sent before the LISTEN were never heard.
          st->lost_notices(true);
        }
      }
      if (!conn) {
        diag::debug(kTarget, "the wake listener could not listen; waits ask the server on their own",
                    {{"error", opened ? std::string("LISTEN failed") : opened.error().message}});
        if (!st->pause(backoff)) return;
        backoff = std::min(backoff * 2, 5000);
        continue;
      }
    }
    PGconn* raw = conn->raw();
    pollfd fds[2] = {{PQsocket(raw), POLLIN, 0}, {st->stop_fd, POLLIN, 0}};
    // Waits up to 60 s; on a time-out n is 0, so input is not consumed but the status check still
    // runs.
    const int n = ::poll(fds, 2, 60000);
    if (n < 0 && errno != EINTR) {
      conn.reset();
      st->lost_notices(false);
      continue;
    }
    if (fds[1].revents & POLLIN) return;
    if (n > 0 && !PQconsumeInput(raw)) {
      conn.reset();
      st->lost_notices(false);
      continue;
    }
    while (PGnotify* note = PQnotifies(raw)) {
      std::int64_t token = 0;
      const std::string_view text = note->extra ? note->extra : "";
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), token);
      // Only a payload that is wholly an integer, on this store's channel, ends a writer; anything
      // else is ignored, and each note is freed either way.
      if (ec == std::errc() && p == text.data() + text.size() && st->channel == note->relname) st->ended(token);
      PQfreemem(note);
    }
    if (PQstatus(raw) != CONNECTION_OK) {
      conn.reset();
      st->lost_notices(false);
    }
  }
}

}  // namespace

Wakes::Wakes(std::string url, std::string channel) : state_(std::make_shared<State>()) {
  state_->url = std::move(url);
  state_->channel = std::move(channel);
}

Wakes::~Wakes() {
  // Under `mu`, so a concurrent first until_woken either starts the thread before this write or
  // sees `stopped` and starts none.
  std::lock_guard lock(state_->mu);
  state_->stopped = true;
  if (state_->stop_fd >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(state_->stop_fd, &one, sizeof one);
  }
}

std::shared_ptr<Wakes::Watch> Wakes::watch(std::vector<std::int64_t> tokens) {
  auto w = std::make_shared<Watch>();
  w->state = state_;
  std::sort(tokens.begin(), tokens.end());
  w->tokens = std::move(tokens);
  std::lock_guard lock(state_->mu);
  state_->watches.push_back(w.get());
  return w;
}

void Wakes::expect(Watch& w, std::vector<std::int64_t> tokens) {
  std::sort(tokens.begin(), tokens.end());
  auto st = w.state.lock();
  if (!st) return;
  std::lock_guard lock(st->mu);
  w.tokens = std::move(tokens);
}

bool Wakes::listening() const {
  std::lock_guard lock(state_->mu);
  return state_->listening;
}

rt::Task<void> Wakes::until_woken(std::shared_ptr<Watch> w, std::chrono::milliseconds at_most) {
  auto sem = std::make_shared<rt::Semaphore>(1);
  {
    std::lock_guard lock(state_->mu);
    if (!state_->started && !state_->stopped) {
      state_->started = true;
      state_->stop_fd = ::eventfd(0, EFD_CLOEXEC);
      // If eventfd fails, no listener runs and `listening` stays false; waits then sleep out
      // `at_most`.
      if (state_->stop_fd >= 0) std::thread(listen, state_).detach();
    }
    if (w->fired) {
      w->fired = false;
      co_return;
    }
    // Takes the only permit, so the acquire below blocks until a fire returns it or `at_most`
    // passes.
    w->gate = sem->try_acquire();
  }
  (void)co_await sem->acquire_for(at_most);
  std::optional<rt::Permit> kept;
  std::lock_guard lock(state_->mu);
  // Cleared after waking, so the next call waits for a new end.
  w->fired = false;
  kept = std::move(w->gate);
  w->gate.reset();
}

Wakes& Pool::wakes() {
  std::call_once(wakes_once_, [this] {
    // call_once gives a pool one Wakes; a URL that fails check_url falls back to an empty schema
    // name.
    auto parsed = check_url(url_);
    wakes_ = std::make_shared<Wakes>(url_, wake_channel(parsed ? parsed->schema : std::string()));
  });
  return *wakes_;
}

}  // namespace quorvel::postgres
