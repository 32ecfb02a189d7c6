// Wake-ups for the waits on earlier writers. Each writer announces its
// token on the store's channel once its batch has ended (committed or
// rolled back); one session per pool, opened outside the pool's permits,
// listens there and wakes the waits for that writer. A notice is a hint
// (any role that may connect can send one): it only makes a wait ask the
// server again at once, and a wait not woken asks again after its pause
// anyway, since a writer whose session died announces nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/rt.hpp"

namespace quorvel::postgres {

class Conn;

// The channel of the store whose tables are in `schema` (NOTIFY is per
// database): a hash of the name, since a channel holds at most 63 bytes.
std::string wake_channel(std::string_view schema);

// Tells the waits that the writer `token` has ended, on the session that
// ran its batch, outside any transaction: a failure here fails nothing.
void announce_end(Conn& c, std::int64_t token);

// Tokens as the server writes a bigint[] ("{1,2}"); anything else is none.
std::vector<std::int64_t> parse_tokens(std::string_view array);

class Wakes {
 public:
  Wakes(std::string url, std::string channel);
  ~Wakes();
  Wakes(const Wakes&) = delete;
  Wakes& operator=(const Wakes&) = delete;

  class Watch;
  // A wait, registered before the ask it follows so that no notice falls
  // between them: woken by the end of any of `tokens`, or of any writer
  // while it names none.
  std::shared_ptr<Watch> watch(std::vector<std::int64_t> tokens = {});
  // The writers the wait now waits for (a read learns them from its ask).
  static void expect(Watch& w, std::vector<std::int64_t> tokens);
  // Returns once a writer it waits for was heard ending since the last
  // return (at once if one was), or after `at_most`. Starts the listening
  // session on first use.
  rt::Task<void> until_woken(std::shared_ptr<Watch> w, std::chrono::milliseconds at_most);
  // The listening session is open and listening now.
  bool listening() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quorvel::postgres
