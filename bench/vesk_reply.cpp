// The vesk client's reply reader on large replies arriving in 64 KiB reads,
// as the connection's reader gets them. For each shape and size: the time
// per byte, and its ratio to the 64 KiB case of the same shape in this run
// (flat means linear). "restart" times parsing each incomplete reply again
// from its start after every read, the way replies were read before, up to
// 4 MiB, for comparison. "copy" is the floor any reader that keeps the
// reply pays: appending the same reads to one growing buffer; past the
// caches, memory traffic grows the cost of both, so "ratio_to_copy" shows
// what is the reader's own. Also the parsed value's memory per wire byte.
// Prints one JSON object per shape and size.
//
//   vesk_reply_bench [--max-mib 64] [--runs 3]
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quorvel/veskdb/resp.hpp"

using namespace quorvel::veskdb;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kRead = 64 * 1024;

std::string bulk(const std::string& s) {
  std::string out = "$";
  out.append(std::to_string(s.size())).append("\r\n").append(s).append("\r\n");
  return out;
}

// The head of an aggregate of `n` members, then `items`.
std::string aggregate(std::size_t n, const std::string& items) {
  std::string out = "*";
  out.append(std::to_string(n)).append("\r\n").append(items);
  return out;
}

// Replies of about `target` bytes.
std::string make(const std::string& shape, std::size_t target) {
  std::string items;
  std::size_t n = 0;
  if (shape == "search") {
    // A search reply: the count, then key and field list pairs.
    const std::string fields = aggregate(6, bulk("vec_score") + bulk("0.8125") + bulk("content") +
                                                bulk(std::string(120, 'c')) + bulk("meta") +
                                                bulk(R"({"source":"doc:1","text":"a short chunk of text"})"));
    while (items.size() < target) {
      items += bulk("quorvel_scope_chunks_idx:" + std::to_string(1000000 + n));
      items += fields;
      n += 2;
    }
    std::string count = ":";
    count.append(std::to_string(n / 2)).append("\r\n");
    return aggregate(n + 1, count + items);
  }
  if (shape == "strings") {
    const std::string one = bulk(std::string(1000, 's'));
    while (items.size() < target) {
      items += one;
      ++n;
    }
    return aggregate(n, items);
  }
  // one bulk string
  return bulk(std::string(target, 'b'));
}

std::size_t memory_of(const resp::Value& v) {
  static const std::size_t inline_capacity = std::string().capacity();
  std::size_t m = v.text.capacity() > inline_capacity ? v.text.capacity() + 1 : 0;
  m += v.items.capacity() * sizeof(resp::Value);
  for (const auto& i : v.items) m += memory_of(i) - sizeof(resp::Value);
  return m + sizeof(resp::Value);
}

// Feeds the reply in reads; returns seconds.
double resumed(const std::string& wire, std::size_t* memory) {
  const auto t0 = Clock::now();
  resp::ReplyReader reader;
  resp::ParseOutcome out;
  for (std::size_t at = 0; at < wire.size(); at += kRead) {
    reader.feed(std::string_view(wire).substr(at, kRead));
    out = reader.next();
    if (out.status == resp::ParseOutcome::Status::Invalid) {
      std::fprintf(stderr, "invalid: %s\n", out.error.c_str());
      std::exit(1);
    }
  }
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (out.status != resp::ParseOutcome::Status::Complete || out.consumed != wire.size()) std::exit(1);
  if (memory) *memory = memory_of(out.value);
  return s;
}

double copied(const std::string& wire) {
  const auto t0 = Clock::now();
  std::string buf;
  for (std::size_t at = 0; at < wire.size(); at += kRead) buf.append(wire, at, kRead);
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (buf.size() != wire.size()) std::exit(1);
  return s;
}

// The earlier reader: after each read, the buffer from the reply's start.
double restarted(const std::string& wire) {
  const auto t0 = Clock::now();
  std::string buf;
  std::size_t need = 1;
  resp::ParseOutcome out;
  for (std::size_t at = 0; at < wire.size(); at += kRead) {
    buf.append(wire, at, kRead);
    if (buf.size() < need) continue;
    out = resp::parse_reply(buf);
    if (out.status == resp::ParseOutcome::Status::Incomplete) need = out.min_total;
  }
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (out.status != resp::ParseOutcome::Status::Complete) std::exit(1);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  // Freed memory stays in the process, so the best of the runs reads into
  // pages already mapped: what is timed is the reader, not the kernel's
  // zeroing of fresh pages.
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  std::size_t max_mib = 64;
  int runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--max-mib")) max_mib = std::strtoul(argv[i + 1], nullptr, 10);
    if (!std::strcmp(argv[i], "--runs")) runs = std::atoi(argv[i + 1]);
  }
  for (const std::string shape : {"search", "strings", "one-bulk"}) {
    double base = 0, restart_base = 0;
    for (std::size_t size = 64 * 1024; size <= max_mib << 20; size *= 4) {
      const std::string wire = make(shape, size);
      double best = 1e9, copy = 1e9;
      std::size_t memory = 0;
      for (int r = 0; r < runs; ++r) {
        best = std::min(best, resumed(wire, &memory));
        copy = std::min(copy, copied(wire));
      }
      const double per_byte = best * 1e9 / static_cast<double>(wire.size());
      if (base == 0) base = per_byte;
      std::printf("{\"shape\": \"%s\", \"bytes\": %zu, \"ns_per_byte\": %.3f, \"ratio_to_64k\": %.2f, "
                  "\"copy_ns_per_byte\": %.3f, \"ratio_to_copy\": %.2f, \"memory_per_byte\": %.2f",
                  shape.c_str(), wire.size(), per_byte, per_byte / base, copy * 1e9 / static_cast<double>(wire.size()),
                  best / copy, static_cast<double>(memory) / static_cast<double>(wire.size()));
      if (size <= std::size_t{4} << 20) {
        double old_best = 1e9;
        for (int r = 0; r < runs; ++r) old_best = std::min(old_best, restarted(wire));
        const double old_per_byte = old_best * 1e9 / static_cast<double>(wire.size());
        if (restart_base == 0) restart_base = old_per_byte;
        std::printf(", \"restart_ns_per_byte\": %.3f, \"restart_ratio_to_64k\": %.2f", old_per_byte,
                    old_per_byte / restart_base);
      }
      std::printf("}\n");
      std::fflush(stdout);
    }
  }
}
