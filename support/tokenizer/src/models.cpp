/*
 * Builds the subword model described by a tokenizer.json `model` object and splits one
 * pre-tokenized word into vocabulary ids with their token texts. make_model picks one of four
 * models from `type` or, when that field is missing, from the fields present. Constructors
 * validate their JSON and throw LoadError. Tokenizing throws EncodeError when an unknown piece
 * needs an unknown token that the vocabulary lacks. BPE merges adjacent symbols by rank, Unigram
 * picks the best-scoring segmentation, WordPiece takes greedy longest matches, and WordLevel looks
 * up the whole word.
 */
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <unordered_map>

#include "errors.hpp"
#include "pipeline.hpp"
#include "trie.hpp"
#include "unicode.hpp"

namespace quorvel::tok {

namespace {

// Transparent hashing, together with std::equal_to<>, lets the maps be searched with a string_view
// without building a std::string for each look-up.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using VocabMap = std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>>;

std::uint32_t read_id(const Json& v, std::string_view where) {
  // Rejects negative, fractional and non-numeric ids, as well as values above 2^32 - 1.
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > UINT32_MAX) {
    throw LoadError(std::string(where) + ": token ids must be unsigned 32-bit integers");
  }
  return v.get<std::uint32_t>();
}

// A {"token": id} vocabulary and its reverse.
struct Vocab {
  VocabMap to_id;
  std::vector<std::string> to_token;  // indexed by id; ids may have gaps

  void read(const Json& j, std::string_view where) {
    if (!j.is_object()) throw LoadError(std::string(where) + ": `vocab` must be an object of token ids");
    to_id.reserve(j.size());
    for (auto it = j.begin(); it != j.end(); ++it) {
      std::uint32_t id = read_id(it.value(), where);
      // Two keys with the same id both stay in to_id, while to_token keeps whichever key came
      // later.
      to_id.emplace(it.key(), id);
      // Grows to the highest id seen. The gaps hold empty strings, which token() reports as
      // absent, so an empty-string token is never found by id.
      if (id >= to_token.size()) to_token.resize(static_cast<std::size_t>(id) + 1);
      to_token[id] = it.key();
    }
  }
  std::optional<std::uint32_t> find(std::string_view t) const {
    auto it = to_id.find(t);
    if (it == to_id.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> token(std::uint32_t id) const {
    if (id >= to_token.size() || to_token[id].empty()) return std::nullopt;
    return to_token[id];
  }
};

std::optional<std::string> optional_string(const Json& j, const char* key, std::string_view where) {
  auto it = j.find(key);
  // Null and missing both mean absent, as in bool_field.
  if (it == j.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw LoadError(std::string(where) + ": field `" + key + "` must be a string");
  return it->get<std::string>();
}

std::string byte_token(unsigned char b) {
  char buf[8];
  // For example, byte 0x0A gives "<0x0A>"; eight bytes hold the six characters and the terminator.
  std::snprintf(buf, sizeof buf, "<0x%02X>", b);
  return buf;
}

class Bpe final : public Model {
 public:
  explicit Bpe(const Json& j) {
    const std::string where = "model BPE";
    vocab_.read(field(j, "vocab", where), where);
    unk_ = optional_string(j, "unk_token", where);
    prefix_ = optional_string(j, "continuing_subword_prefix", where).value_or("");
    suffix_ = optional_string(j, "end_of_word_suffix", where).value_or("");
    fuse_unk_ = bool_field(j, "fuse_unk", where, false);
    byte_fallback_ = bool_field(j, "byte_fallback", where, false);
    ignore_merges_ = bool_field(j, "ignore_merges", where, false);
    const Json& merges = field(j, "merges", where);
    if (!merges.is_array()) throw LoadError(where + ": `merges` must be a list");
    merges_.reserve(merges.size());
    std::uint32_t rank = 0;
    for (const Json& m : merges) {
      std::string a, b;
      if (m.is_string()) {
        const std::string& s = m.get_ref<const std::string&>();
        // Searching from index 1 lets the first token itself start with a space: " b c" splits
        // into " b" and "c".
        auto space = s.find(' ', 1);
        if (space == std::string::npos) throw LoadError(where + ": merge `" + s + "` is not two tokens");
        a = s.substr(0, space);
        b = s.substr(space + 1);
      } else if (m.is_array() && m.size() == 2 && m[0].is_string() && m[1].is_string()) {
        a = m[0].get<std::string>();
        b = m[1].get<std::string>();
      } else {
        throw LoadError(where + ": a merge must be \"a b\" or [\"a\", \"b\"]");
      }
      auto ia = vocab_.find(a), ib = vocab_.find(b);
      if (!ia || !ib) throw LoadError(where + ": merge `" + a + " " + b + "` uses a token not in the vocabulary");
      // The right token loses its continuing-subword prefix before joining: with the prefix "##",
      // "un" and "##able" merge into "unable".
      std::string merged = a + (b.starts_with(prefix_) ? b.substr(prefix_.size()) : b);
      auto im = vocab_.find(merged);
      if (!im) throw LoadError(where + ": merged token `" + merged + "` is not in the vocabulary");
      merges_.try_emplace(pair_key(*ia, *ib), Merge{rank, *im});  // the first listing wins
      // Ranks count every listed merge, duplicates included, so a lower rank always means listed
      // earlier.
      ++rank;
    }
    index_characters();
  }

  void tokenize(std::string_view word, std::vector<Token>& out) const override {
    merge(word, [&](std::uint32_t id, std::size_t begin, std::size_t end) {
      auto t = vocab_.token(id);
      // A token's text comes from the vocabulary; the covered span of the word is used only when
      // the id has no stored text.
      out.push_back({id, t ? *t : std::string(word.substr(begin, end - begin))});
    });
  }

  // Runs the same merge without building token strings, so the count always equals what tokenize
  // appends.
  std::size_t count(std::string_view word) const override {
    std::size_t n = 0;
    merge(word, [&](std::uint32_t, std::size_t, std::size_t) { ++n; });
    return n;
  }

  std::optional<std::uint32_t> token_to_id(std::string_view t) const override { return vocab_.find(t); }
  std::optional<std::string> id_to_token(std::uint32_t id) const override { return vocab_.token(id); }
  std::size_t vocab_size() const override { return vocab_.to_id.size(); }

 private:
  struct Merge {
    std::uint32_t rank;
    std::uint32_t new_id;
  };
  // The left id goes in the high 32 bits and the right id in the low bits, so (a, b) and (b, a)
  // get different keys.
  static std::uint64_t pair_key(std::uint32_t a, std::uint32_t b) { return (static_cast<std::uint64_t>(a) << 32) | b; }

  struct Symbol {
    std::uint32_t id;
    std::size_t begin, end;  // span of the word, for the token text
    // Indices into syms that form a doubly linked list; -1 marks either end.
    int prev, next;
  };
  struct Candidate {
    std::uint32_t rank;
    // Index of the left symbol of the pair; a merge keeps the left symbol.
    int pos;
    std::uint32_t new_id;
  };
  static constexpr std::uint32_t kNoId = UINT32_MAX;

  // Without a subword prefix or word suffix a character's symbol is its own
  // vocabulary entry; the ones below U+0800 (every byte-level character) are
  // kept in a table, as the hash look-up was most of the cost of short words.
  void index_characters() {
    // With a prefix or suffix, a character's entry depends on its place in the word, so the table
    // stays empty and every character goes through the hash map.
    if (!prefix_.empty() || !suffix_.empty()) return;
    char_ids_.assign(0x800, kNoId);
    for (const auto& [token, id] : vocab_.to_id) {
      if (token.empty()) continue;
      std::size_t i = 0;
      const char32_t c = uni::decode(token, i);
      // Only tokens that are exactly one character below U+0800 enter the table.
      if (i == token.size() && c < char_ids_.size()) char_ids_[c] = id;
    }
  }

  // Calls emit(id, begin, end) for each token of the word in order, with the
  // span of the word it covers.
  template <class Emit>
  void merge(std::string_view word, Emit&& emit) const {
    if (word.empty()) return;
    if (ignore_merges_) {
      // With ignore_merges, a word that is itself a vocabulary entry becomes one token and skips
      // the merge loop.
      if (auto id = vocab_.find(word)) {
        emit(*id, 0, word.size());
        return;
      }
    }
    // Symbols in a linked list; merges come from a queue ordered by rank,
    // then by position.
    // Reused buffers: most words are short, and allocating per word would
    // cost more than merging it.
    thread_local std::vector<Symbol> syms;
    // Each thread has its own buffers, so concurrent calls on one model never share them. emit
    // runs while syms is being walked, so emit must not tokenize with a BPE model on the same
    // thread.
    thread_local std::vector<Candidate> queue;
    thread_local std::vector<char> dead;
    syms.clear();
    queue.clear();
    std::optional<std::uint32_t> unk_id;
    if (unk_) {
      // Looked up once per word; a missing entry is an error only when an unknown character
      // actually needs it.
      unk_id = vocab_.find(*unk_);
    }
    bool last_was_unk = false;
    std::string scratch;
    for (std::size_t i = 0; i < word.size();) {
      std::size_t start = i;
      // Fast path: a character found in the table becomes a symbol without building a string;
      // otherwise i is reset and the general look-up takes over.
      if (!char_ids_.empty()) {
        const char32_t c = uni::decode(word, i);
        if (c < char_ids_.size() && char_ids_[c] != kNoId) {
          syms.push_back({char_ids_[c], start, i, -1, -1});
          last_was_unk = false;
          continue;
        }
        i = start;
      }
      i += uni::char_len(static_cast<unsigned char>(word[i]));
      std::string_view ch = word.substr(start, i - start);
      scratch.clear();
      // Prefix on every character but the first, suffix on the last: with the prefix "##", "hi"
      // looks up "h" and "##i".
      if (start > 0) scratch += prefix_;
      scratch += ch;
      if (i == word.size()) scratch += suffix_;
      if (auto id = vocab_.find(scratch)) {
        syms.push_back({*id, start, i, -1, -1});
        last_was_unk = false;
        continue;
      }
      if (byte_fallback_) {
        std::vector<std::uint32_t> bytes;
        // The symbol's bytes, prefix and suffix included.
        for (unsigned char b : scratch) {
          auto id = vocab_.find(byte_token(b));
          if (!id) break;
          bytes.push_back(*id);
        }
        // Byte fallback applies only when every byte has a <0xNN> token; a partial set is
        // discarded and the character moves on to unknown-token handling.
        if (bytes.size() == scratch.size()) {
          for (std::uint32_t id : bytes) syms.push_back({id, start, i, -1, -1});
          last_was_unk = false;
          continue;
        }
      }
      if (!unk_) continue;  // no unknown token: the character is dropped
      if (!unk_id) throw EncodeError("BPE: unknown token `" + *unk_ + "` is not in the vocabulary");
      // With fuse_unk, consecutive unknown characters widen the previous unknown symbol instead of
      // adding a new one, so a run of three unknown characters gives one id.
      if (fuse_unk_ && last_was_unk) {
        syms.back().end = i;
      } else {
        syms.push_back({*unk_id, start, i, -1, -1});
      }
      last_was_unk = true;
    }
    const int n = static_cast<int>(syms.size());
    // Links the symbols in word order before any merge.
    for (int k = 0; k < n; ++k) {
      syms[k].prev = k - 1;
      syms[k].next = k + 1 < n ? k + 1 : -1;
    }
    // A min-heap on (rank, position).
    auto later = [](const Candidate& a, const Candidate& b) { return a.rank != b.rank ? a.rank > b.rank : a.pos > b.pos; };
    auto consider = [&](int left) {
      if (left < 0) return;
      int right = syms[left].next;
      if (right < 0) return;
      if (const Merge* m = merges_.find(pair_key(syms[left].id, syms[right].id))) {
        queue.push_back({m->rank, left, m->new_id});
        std::push_heap(queue.begin(), queue.end(), later);
      }
    };
    for (int k = 0; k + 1 < n; ++k) consider(k);
    dead.assign(syms.size(), 0);
    while (!queue.empty()) {
      std::pop_heap(queue.begin(), queue.end(), later);
      Candidate c = queue.back();
      queue.pop_back();
      // Candidates go stale when a neighbor merges: a dead left symbol, a missing right one, or a
      // pair whose current merge has another rank is skipped. Rank alone identifies a merge, since
      // the table holds each rank at most once.
      if (dead[c.pos]) continue;
      int right = syms[c.pos].next;
      if (right < 0) continue;
      const Merge* m = merges_.find(pair_key(syms[c.pos].id, syms[right].id));
      if (!m || m->rank != c.rank) continue;
      // The left symbol absorbs the right: it takes the new id and the right symbol's end, and the
      // right symbol is unlinked and marked dead. Example: for "abc" with merges (a b) at rank 0
      // and (ab c) at rank 1, a and b merge at position 0, then (ab, c) is queued and merged into
      // one symbol.
      syms[c.pos].id = c.new_id;
      syms[c.pos].end = syms[right].end;
      syms[c.pos].next = syms[right].next;
      if (syms[right].next >= 0) syms[syms[right].next].prev = c.pos;
      dead[right] = 1;
      // Only the two pairs touching the new symbol can have changed, so only those are queued.
      consider(syms[c.pos].prev);
      consider(c.pos);
    }
    // Walks next from symbol 0, which is never merged away because merges keep the left symbol.
    // When every character was dropped, n is 0 and nothing is emitted.
    for (int k = n > 0 ? 0 : -1; k >= 0; k = syms[k].next) emit(syms[k].id, syms[k].begin, syms[k].end);
  }

  Vocab vocab_;
  // Open addressing in one array: a look-up touches one or two cache lines
  // where a node map would chase a pointer per probe.
  class MergeTable {
   public:
    void reserve(std::size_t n) {
      // Must run before try_emplace and find. The capacity is the smallest power of two that is at
      // least 16 and at least 2n, so the table is at most half full and every probe reaches a free
      // slot. For 100 merges the capacity goes 16, 32, 64, 128, 256.
      std::size_t cap = 16;
      while (cap < 2 * n) cap *= 2;
      // log2 of the capacity; index keeps this many top bits of the hash.
      bits_ = std::countr_zero(cap);
      slots_.assign(cap, Slot{});
    }
    void try_emplace(std::uint64_t key, Merge m) {
      // Linear probing wraps with a mask, which relies on the power-of-two capacity.
      for (std::size_t i = index(key);; i = (i + 1) & (slots_.size() - 1)) {
        if (slots_[i].merge.rank == kFree) {
          slots_[i] = {key, m};
          return;
        }
        // An existing key is left untouched, which is how the first listing of a pair wins.
        if (slots_[i].key == key) return;
      }
    }
    const Merge* find(std::uint64_t key) const {
      for (std::size_t i = index(key);; i = (i + 1) & (slots_.size() - 1)) {
        // Reaching a free slot ends the probe run, meaning the key is absent.
        if (slots_[i].merge.rank == kFree) return nullptr;
        if (slots_[i].key == key) return &slots_[i].merge;
      }
    }

   private:
    static constexpr std::uint32_t kFree = UINT32_MAX;  // no merge list reaches this rank
    struct Slot {
      std::uint64_t key = 0;
      Merge merge{kFree, 0};
    };
    std::size_t index(std::uint64_t key) const {
      // Multiplicative hashing: the top bits_ bits of the 64-bit product give an index below the
      // capacity. For a capacity of 256, that is the top 8 bits.
      return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - bits_));
    }
    std::vector<Slot> slots_;
    int bits_ = 4;
  };
  MergeTable merges_;
  std::vector<std::uint32_t> char_ids_;  // empty: look every character up
  std::optional<std::string> unk_;
  std::string prefix_, suffix_;
  bool fuse_unk_ = false, byte_fallback_ = false, ignore_merges_ = false;
};

class Unigram final : public Model {
 public:
  explicit Unigram(const Json& j) {
    const std::string where = "model Unigram";
    const Json& vocab = field(j, "vocab", where);
    // Ids are positions in this list, so an empty list is refused.
    if (!vocab.is_array() || vocab.empty()) throw LoadError(where + ": `vocab` must be a non-empty list");
    pieces_.reserve(vocab.size());
    double min_score = std::numeric_limits<double>::infinity();
    for (const Json& e : vocab) {
      if (!e.is_array() || e.size() != 2 || !e[0].is_string() || !e[1].is_number()) {
        throw LoadError(where + ": a vocabulary entry must be [piece, score]");
      }
      std::uint32_t id = static_cast<std::uint32_t>(pieces_.size());
      pieces_.push_back({e[0].get<std::string>(), e[1].get<double>()});
      // A repeated piece keeps its first id for token_to_id, while id_to_token still returns the
      // text stored at each position.
      to_id_.try_emplace(pieces_.back().text, id);
      // Empty pieces keep their ids but are never matched.
      if (!pieces_.back().text.empty()) trie_.insert(pieces_.back().text, id);
      min_score = std::min(min_score, pieces_.back().score);
    }
    if (auto it = j.find("unk_id"); it != j.end() && !it->is_null()) {
      std::uint32_t id = read_id(*it, where);
      if (id >= pieces_.size()) throw LoadError(where + ": `unk_id` is outside the vocabulary");
      unk_id_ = id;
    }
    byte_fallback_ = bool_field(j, "byte_fallback", where, false);
    // An unknown character scores 10 below the worst piece, so it ranks below every piece: with a
    // lowest score of -12.5, it scores -22.5.
    unk_score_ = min_score - 10.0;
  }

  void tokenize(std::string_view word, std::vector<Token>& out) const override {
    if (word.empty()) return;
    const std::size_t n = word.size();
    struct Node {
      double score = 0;
      std::size_t from = SIZE_MAX;  // start of the best last piece; SIZE_MAX: unreached
      std::uint32_t id = 0;
      bool unk = false;
    };
    // best[e] holds the highest-scoring segmentation of the first e bytes; only character
    // boundaries are ever reached.
    std::vector<Node> best(n + 1);
    best[0].from = 0;
    for (std::size_t start = 0; start < n;) {
      std::size_t clen = uni::char_len(static_cast<unsigned char>(word[start]));
      // Every character boundary is reached before it is used as a start, since each character
      // gets either a one-character piece or an unknown step.
      double base = best[start].score;
      bool single = false;
      trie_.prefixes(word.substr(start), [&](std::size_t len, std::uint32_t id) {
        std::size_t end = start + len;
        double s = base + pieces_[id].score;
        // Strictly greater, so on equal scores the first path found is kept.
        if (best[end].from == SIZE_MAX || s > best[end].score) best[end] = {s, start, id, false};
        if (len == clen) single = true;
      });
      // The unknown step is added only when no piece is exactly this character, which keeps the
      // next boundary reachable.
      if (!single) {
        std::size_t end = start + clen;
        double s = base + unk_score_;
        if (best[end].from == SIZE_MAX || s > best[end].score) best[end] = {s, start, 0, true};
      }
      start += clen;
    }
    // Walk back, then emit in order, fusing runs of unknown characters.
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    std::vector<const Node*> nodes;
    // Follows `from` back to 0; the walk always ends because each `from` is an earlier boundary
    // than its end.
    for (std::size_t end = n; end > 0;) {
      const Node& node = best[end];
      spans.emplace_back(node.from, end);
      nodes.push_back(&node);
      end = node.from;
    }
    bool prev_unk = false;
    std::size_t unk_begin = 0, unk_end = 0;
    // Turns one run of fused unknown characters into output: all its bytes as <0xNN> tokens when
    // byte fallback covers every byte, otherwise one unknown token whose text is the whole run.
    auto flush_unk = [&] {
      if (!prev_unk) return;
      std::string_view text = word.substr(unk_begin, unk_end - unk_begin);
      if (byte_fallback_) {
        std::vector<Token> bytes;
        for (unsigned char b : text) {
          auto it = to_id_.find(byte_token(b));
          if (it == to_id_.end()) break;
          bytes.push_back({it->second, byte_token(b)});
        }
        if (bytes.size() == text.size()) {
          for (auto& t : bytes) out.push_back(std::move(t));
          prev_unk = false;
          return;
        }
      }
      if (!unk_id_) throw EncodeError("Unigram: encountered an unknown token but the model has no `unk_id`");
      out.push_back({*unk_id_, std::string(text)});
      prev_unk = false;
    };
    // nodes and spans were collected from the end of the word, so they are read backwards to emit
    // in order.
    for (std::size_t k = spans.size(); k-- > 0;) {
      const Node& node = *nodes[k];
      if (node.unk) {
        if (!prev_unk) unk_begin = spans[k].first;
        unk_end = spans[k].second;
        prev_unk = true;
        continue;
      }
      flush_unk();
      out.push_back({node.id, pieces_[node.id].text});
    }
    flush_unk();
  }

  std::optional<std::uint32_t> token_to_id(std::string_view t) const override {
    auto it = to_id_.find(t);
    if (it == to_id_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> id_to_token(std::uint32_t id) const override {
    if (id >= pieces_.size()) return std::nullopt;
    return pieces_[id].text;
  }
  std::size_t vocab_size() const override { return pieces_.size(); }

 private:
  struct PieceScore {
    std::string text;
    double score;
  };
  std::vector<PieceScore> pieces_;
  VocabMap to_id_;
  ByteTrie trie_;
  std::optional<std::uint32_t> unk_id_;
  bool byte_fallback_ = false;
  double unk_score_ = 0;
};

class WordPiece final : public Model {
 public:
  explicit WordPiece(const Json& j) {
    const std::string where = "model WordPiece";
    vocab_.read(field(j, "vocab", where), where);
    // Missing or null fields take the defaults "[UNK]" and "##", with a limit of 100 characters
    // per word.
    unk_ = optional_string(j, "unk_token", where).value_or("[UNK]");
    prefix_ = optional_string(j, "continuing_subword_prefix", where).value_or("##");
    if (auto it = j.find("max_input_chars_per_word"); it != j.end() && !it->is_null()) {
      if (!it->is_number_unsigned()) throw LoadError(where + ": `max_input_chars_per_word` must be a count");
      max_chars_ = it->get<std::size_t>();
    }
  }

  void tokenize(std::string_view word, std::vector<Token>& out) const override {
    std::size_t chars = 0;
    // Counts characters by stepping from lead byte to lead byte, so the limit is in characters,
    // not bytes.
    for (std::size_t i = 0; i < word.size(); i += uni::char_len(static_cast<unsigned char>(word[i]))) ++chars;
    auto unknown = [&] {
      auto id = vocab_.find(unk_);
      if (!id) throw EncodeError("WordPiece: unknown token `" + unk_ + "` is not in the vocabulary");
      out.push_back({*id, unk_});
    };
    // A word longer than the limit becomes one unknown token without any look-up.
    if (chars > max_chars_) return unknown();
    // Tokens pushed for this word start here, so a failure can drop them.
    std::size_t first = out.size();
    std::string candidate;
    for (std::size_t start = 0; start < word.size();) {
      // Longest vocabulary entry from here, shrinking one character at a time.
      std::size_t end = word.size();
      bool found = false;
      while (end > start) {
        candidate.clear();
        if (start > 0) candidate += prefix_;
        candidate.append(word.substr(start, end - start));
        if (auto id = vocab_.find(candidate)) {
          out.push_back({*id, candidate});
          found = true;
          break;
        }
        // Shrinks the candidate by one character: end moves back past continuation bytes, so every
        // candidate ends on a character boundary.
        do {
          --end;
        } while (end > start && (static_cast<unsigned char>(word[end]) & 0xC0) == 0x80);
      }
      if (!found) {
        // If any position has no match, the whole word becomes one unknown token. Example: with
        // "un", "##aff" and "##able", "unaffable" gives three tokens, but "unaffablx" gives only
        // the unknown token.
        out.resize(first);
        return unknown();
      }
      // Resumes right after the matched piece.
      start = end;
    }
  }

  std::optional<std::uint32_t> token_to_id(std::string_view t) const override { return vocab_.find(t); }
  std::optional<std::string> id_to_token(std::uint32_t id) const override { return vocab_.token(id); }
  std::size_t vocab_size() const override { return vocab_.to_id.size(); }

 private:
  Vocab vocab_;
  std::string unk_, prefix_;
  std::size_t max_chars_ = 100;
};

class WordLevel final : public Model {
 public:
  explicit WordLevel(const Json& j) {
    const std::string where = "model WordLevel";
    vocab_.read(field(j, "vocab", where), where);
    unk_ = optional_string(j, "unk_token", where).value_or("<unk>");
  }
  void tokenize(std::string_view word, std::vector<Token>& out) const override {
    // The whole word is one token, or the unknown token when the word is absent.
    if (auto id = vocab_.find(word)) {
      out.push_back({*id, std::string(word)});
      return;
    }
    auto id = vocab_.find(unk_);
    if (!id) throw EncodeError("WordLevel: unknown token `" + unk_ + "` is not in the vocabulary");
    out.push_back({*id, unk_});
  }
  std::optional<std::uint32_t> token_to_id(std::string_view t) const override { return vocab_.find(t); }
  std::optional<std::string> id_to_token(std::uint32_t id) const override { return vocab_.token(id); }
  std::size_t vocab_size() const override { return vocab_.to_id.size(); }

 private:
  Vocab vocab_;
  std::string unk_;
};

}  // namespace

std::unique_ptr<Model> make_model(const Json& j) {
  if (!j.is_object()) throw LoadError("model: expected an object");
  std::string type;
  // A string `type` decides the model. Otherwise the kind is inferred from the fields present,
  // checked in this order, with WordLevel when nothing else fits. A non-string `type` is ignored.
  if (auto it = j.find("type"); it != j.end() && it->is_string()) {
    type = it->get<std::string>();
  } else if (j.contains("merges")) {
    type = "BPE";
  } else if (j.contains("vocab") && j["vocab"].is_array()) {
    type = "Unigram";
  } else if (j.contains("continuing_subword_prefix") || j.contains("max_input_chars_per_word")) {
    type = "WordPiece";
  } else {
    type = "WordLevel";
  }
  if (type == "BPE") return std::make_unique<Bpe>(j);
  if (type == "Unigram") return std::make_unique<Unigram>(j);
  if (type == "WordPiece") return std::make_unique<WordPiece>(j);
  if (type == "WordLevel") return std::make_unique<WordLevel>(j);
  throw LoadError("unsupported model type `" + type + "`");
}

}  // namespace quorvel::tok
