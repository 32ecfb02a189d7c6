/*
 * Loads a tokenizer from a JSON file or string and encodes or counts text with it. from_json
 * builds a shared Core holding the normalizer, pre-tokenizer, model, post-processor and added
 * tokens, then reads padding and truncation into the Tokenizer. Each text passes through
 * Core::walk_sequence, which splits off added tokens before and after normalization and
 * pre-tokenizes the rest for the model. encode_one then truncates, post-processes and joins the
 * sequences, and the public encode calls pad the result. Errors thrown while loading or encoding
 * are caught at the public calls and returned as strings.
 */
#include "quorvel/tokenizer/tokenizer.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "added_vocab.hpp"
#include "errors.hpp"
#include "pipeline.hpp"
#include "unicode.hpp"

namespace quorvel::tok {

// Its members are filled in from_json. Each AddedMatcher refers to tokens by their index into
// added.
struct Tokenizer::Core {
  std::unique_ptr<Normalizer> normalizer;
  std::unique_ptr<PreTokenizer> pre_tokenizer;
  std::unique_ptr<Model> model;
  std::unique_ptr<PostProcessor> post_processor;
  std::vector<AddedToken> added;
  AddedMatcher raw_matcher;         // tokens matched on the text as given
  AddedMatcher normalized_matcher;  // tokens matched after normalization
  bool word_local = false;          // see counts_add_up_over_words

  // The number of special tokens the post-processor adds around a single text or a pair, or 0
  // without a post-processor. Truncation and the stride check subtract it from max_length.
  std::size_t added_tokens(bool is_pair) const { return post_processor ? post_processor->added_tokens(is_pair) : 0; }

  // Walks one input sequence up to the model: on_added(id, text) for each
  // added token, on_word(text) for each pre-tokenized piece the model takes.
  template <class OnAdded, class OnWord>
  void walk_sequence(std::string_view text, OnAdded&& on_added, OnWord&& on_word) const {
    auto push_added = [&](const AddedMatch& m, std::string_view in) {
      on_added(added[m.token].id, in.substr(m.begin, m.end - m.begin));
    };
    // Empty pieces are dropped both here and after pre-tokenization, so the model never receives
    // an empty word.
    auto run_model = [&](Piece piece) {
      if (piece.text.empty()) return;
      std::vector<Piece> pieces;
      pieces.push_back(std::move(piece));
      if (pre_tokenizer) pre_tokenizer->pre_tokenize(pieces);
      for (const Piece& p : pieces) {
        if (!p.text.empty()) on_word(std::string_view(p.text));
      }
    };
    // Only text between raw matches is normalized. Added tokens with normalized content are then
    // found in the normalized text, so the text reported for them is the normalized form.
    auto normalized_segment = [&](std::string_view seg, bool at_start) {
      Piece piece{std::string(seg), at_start};
      if (normalizer) normalizer->normalize(piece);
      auto matches = normalized_matcher.find(piece.text, added);
      std::size_t pos = 0;
      for (const auto& m : matches) {
        // A piece counts as at_start only when it begins the normalized text of a segment that
        // itself starts at raw offset 0, that is, at the very start of the sequence.
        if (m.begin > pos) run_model(Piece{piece.text.substr(pos, m.begin - pos), piece.at_start && pos == 0});
        push_added(m, piece.text);
        pos = m.end;
      }
      if (pos < piece.text.size()) run_model(Piece{piece.text.substr(pos), piece.at_start && pos == 0});
    };
    // Raw matches are taken first, so a token matched on the input text is never normalized.
    auto matches = raw_matcher.find(text, added);
    std::size_t pos = 0;
    for (const auto& m : matches) {
      if (m.begin > pos) normalized_segment(text.substr(pos, m.begin - pos), pos == 0);
      push_added(m, text);
      pos = m.end;
    }
    if (pos < text.size()) normalized_segment(text.substr(pos), pos == 0);
  }

  // No tokens are built. Each added token counts one, and each word counts whatever the model's
  // count returns.
  std::size_t count_sequence(std::string_view text) const {
    std::size_t n = 0;
    walk_sequence(text, [&](std::uint32_t, std::string_view) { ++n; },
                  [&](std::string_view word) { n += model->count(word); });
    return n;
  }

  // One input sequence up to the model's tokens, before truncation and
  // special tokens.
  Encoding encode_sequence(std::string_view text, std::uint32_t type_id) const {
    Encoding enc;
    std::vector<Token> tokens;
    walk_sequence(text, [&](std::uint32_t id, std::string_view in) { tokens.push_back({id, std::string(in)}); },
                  [&](std::string_view word) { model->tokenize(word, tokens); });

    enc.ids.reserve(tokens.size());
    enc.tokens.reserve(tokens.size());
    for (auto& t : tokens) {
      enc.ids.push_back(t.id);
      enc.tokens.push_back(std::move(t.value));
    }
    // Each token starts unmasked, non-special and with the sequence's type id. Special tokens come
    // later, through the post-processor in encode_one.
    enc.type_ids.assign(enc.ids.size(), type_id);
    enc.attention_mask.assign(enc.ids.size(), 1);
    enc.special_tokens_mask.assign(enc.ids.size(), 0);
    return enc;
  }
};

namespace {

// Copies positions [begin, end) of each parallel vector; the overflowing list is not carried over.
Encoding slice(const Encoding& e, std::size_t begin, std::size_t end) {
  Encoding out;
  auto cut = [&](const auto& v) { return std::decay_t<decltype(v)>(v.begin() + begin, v.begin() + end); };
  out.ids = cut(e.ids);
  out.type_ids = cut(e.type_ids);
  out.tokens = cut(e.tokens);
  out.attention_mask = cut(e.attention_mask);
  out.special_tokens_mask = cut(e.special_tokens_mask);
  return out;
}

// Keeps the first window of max_len tokens (the last one when cutting from
// the left); the following windows, each overlapping the previous by stride
// tokens, become the overflowing encodings.
void truncate(Encoding& e, std::size_t max_len, std::size_t stride, Direction dir) {
  const std::size_t len = e.size();
  if (max_len >= len) return;
  // A length of zero moves the whole encoding into overflowing and leaves an empty encoding in its
  // place.
  if (max_len == 0) {
    Encoding all = std::move(e);
    e = Encoding();
    e.overflowing.push_back(std::move(all));
    return;
  }
  // A pair can leave one text fewer places than the stride.
  if (stride >= max_len) {
    throw EncodeError("truncation: stride " + std::to_string(stride) + " is not below the " + std::to_string(max_len) +
                      " places left for a text");
  }
  // step must be positive for the window loops to advance, which the check above ensures. Example
  // with 10 tokens, max_len 4 and stride 1, so step 3: cutting right gives windows (0,4), (3,7),
  // (6,10) and keeps (0,4); cutting left gives (6,10), (3,7), (0,4) and keeps (6,10).
  const std::size_t step = max_len - stride;
  std::vector<std::pair<std::size_t, std::size_t>> windows;
  if (dir == Direction::Right) {
    for (std::size_t start = 0; start < len; start += step) {
      std::size_t stop = std::min(start + max_len, len);
      windows.emplace_back(start, stop);
      if (stop == len) break;
    }
  } else {
    for (std::size_t stop = len; stop > 0;) {
      std::size_t start = stop > max_len ? stop - max_len : 0;
      windows.emplace_back(start, stop);
      // The walk ends once a window reaches position 0, or when the next stop would not stay above
      // 0.
      if (start == 0 || stop <= step) break;
      stop -= step;
    }
  }
  Encoding head = slice(e, windows[0].first, windows[0].second);
  for (std::size_t k = 1; k < windows.size(); ++k) head.overflowing.push_back(slice(e, windows[k].first, windows[k].second));
  e = std::move(head);
}

// max_length arrives with the special tokens already taken off, and the sequences are cut only
// when their lengths together exceed it.
void truncate_encodings(Encoding& first, Encoding* second, std::size_t max_length, const Truncation& t) {
  // With zero places, both sequences move wholly into their overflowing lists.
  if (max_length == 0) {
    truncate(first, 0, t.stride, t.direction);
    if (second) truncate(*second, 0, t.stride, t.direction);
    return;
  }
  const std::size_t total = first.size() + (second ? second->size() : 0);
  if (total <= max_length) return;
  const std::size_t to_remove = total - max_length;
  switch (t.strategy) {
    case TruncationStrategy::LongestFirst: {
      if (!second) {
        truncate(first, max_length, t.stride, t.direction);
        return;
      }
      std::size_t n1 = first.size(), n2 = second->size();
      bool swapped = n1 > n2;
      if (swapped) std::swap(n1, n2);
      // n1 is the shorter length and n2 the longer. The shorter keeps all its tokens and the
      // longer takes the rest, but never less than the shorter. If that still overflows, each gets
      // half, with the odd place going to the longer. With max 8, lengths 3 and 10 become 3 and 5,
      // and 10 and 9 become 4 and 4. With max 7, 10 and 9 become 4 and 3, because the swap gives
      // the 4 back to the first text.
      n2 = n1 > max_length ? n1 : std::max(n1, max_length - n1);
      if (n1 + n2 > max_length) {
        n1 = max_length / 2;
        n2 = n1 + max_length % 2;
      }
      if (swapped) std::swap(n1, n2);
      truncate(first, n1, t.stride, t.direction);
      truncate(*second, n2, t.stride, t.direction);
      return;
    }
    case TruncationStrategy::OnlyFirst:
    case TruncationStrategy::OnlySecond: {
      Encoding* target = t.strategy == TruncationStrategy::OnlyFirst ? &first : second;
      if (!target) throw EncodeError("Truncation error: Second sequence not provided");
      // The chosen sequence alone must lose to_remove tokens and still keep at least one. For
      // example, first 5, second 4 and max 6 remove 3, so OnlyFirst keeps 2 tokens of the first.
      if (target->size() <= to_remove) {
        throw EncodeError("Truncation error: Sequence to truncate too short to respect the provided max_length");
      }
      truncate(*target, target->size() - to_remove, t.stride, t.direction);
      return;
    }
  }
}

void pad(Encoding& e, std::size_t target, const Padding& p) {
  // Overflowing windows are padded to the same target as their encoding. Any encoding already at
  // or above the target is left as it is.
  for (auto& o : e.overflowing) pad(o, target, p);
  if (e.size() >= target) return;
  const std::size_t n = target - e.size();
  auto grow = [&](auto& v, const auto& value) {
    if (p.direction == Direction::Right) {
      v.insert(v.end(), n, value);
    } else {
      v.insert(v.begin(), n, value);
    }
  };
  grow(e.ids, p.pad_id);
  grow(e.type_ids, p.pad_type_id);
  grow(e.tokens, p.pad_token);
  // Padding positions are masked out of attention and marked as special.
  grow(e.attention_mask, std::uint32_t{0});
  grow(e.special_tokens_mask, std::uint32_t{1});
}

void pad_all(std::vector<Encoding>& encs, const Padding& p) {
  if (encs.empty()) return;
  std::size_t target = 0;
  if (p.fixed_length) {
    target = *p.fixed_length;
  } else {
    for (const auto& e : encs) target = std::max(target, e.size());
  }
  // Example: a longest length of 13 and a multiple of 8 give 16. A multiple of 0 is ignored, and a
  // fixed length is rounded up too.
  if (p.pad_to_multiple_of && *p.pad_to_multiple_of > 0 && target % *p.pad_to_multiple_of != 0) {
    target += *p.pad_to_multiple_of - target % *p.pad_to_multiple_of;
  }
  for (auto& e : encs) pad(e, target, p);
}

// Returns an error message, or an empty string when the stride fits. The effective length is
// max_length minus the special tokens: max 10 with 2 special tokens leaves 8, so stride 8 fails. A
// stride and length both zero pass. A max_length below the special-token count returns no error,
// and encode_one then skips truncation.
std::string check_stride(const Truncation& t, std::size_t added) {
  if (t.max_length < added) return {};
  std::size_t effective = t.max_length - added;
  if (t.stride >= effective && !(t.stride == 0 && effective == 0)) {
    return "tokenizer stride set to " + std::to_string(t.stride) +
           ", which is greater than or equal to its effective max length of " + std::to_string(effective) + " (= " +
           std::to_string(t.max_length) + " original max length - " + std::to_string(added) +
           " added special tokens)";
  }
  return {};
}

Direction read_direction(const Json& j, std::string_view where) {
  auto it = j.find("direction");
  // A missing or null direction means Right; any value other than "Right" or "Left" throws.
  if (it == j.end() || it->is_null()) return Direction::Right;
  if (*it == "Right") return Direction::Right;
  if (*it == "Left") return Direction::Left;
  throw LoadError(std::string(where) + ": unsupported direction " + it->dump());
}

std::size_t read_count(const Json& j, const char* key, std::string_view where, std::size_t fallback) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return fallback;
  // Only a JSON number stored as unsigned passes; any other value throws LoadError naming the
  // field.
  if (!it->is_number_unsigned()) throw LoadError(std::string(where) + ": `" + key + "` must be a count");
  return it->get<std::size_t>();
}

std::optional<Truncation> read_truncation(const Json& j) {
  if (j.is_null()) return std::nullopt;
  const char* where = "truncation";
  Truncation t;
  // Missing fields default to a length of 512 and a stride of 0. When the strategy is absent, it
  // keeps Truncation's default.
  t.max_length = read_count(j, "max_length", where, 512);
  t.stride = read_count(j, "stride", where, 0);
  t.direction = read_direction(j, where);
  auto it = j.find("strategy");
  if (it != j.end() && !it->is_null()) {
    if (*it == "LongestFirst") {
      t.strategy = TruncationStrategy::LongestFirst;
    } else if (*it == "OnlyFirst") {
      t.strategy = TruncationStrategy::OnlyFirst;
    } else if (*it == "OnlySecond") {
      t.strategy = TruncationStrategy::OnlySecond;
    } else {
      throw LoadError(std::string(where) + ": unsupported strategy " + it->dump());
    }
  }
  return t;
}

std::optional<Padding> read_padding(const Json& j) {
  if (j.is_null()) return std::nullopt;
  const char* where = "padding";
  Padding p;
  auto it = j.find("strategy");
  if (it != j.end() && !it->is_null()) {
    // The strategy is either {"Fixed": n}, which pads to n, or "BatchLongest". An absent, null or
    // "BatchLongest" strategy leaves fixed_length empty, so pad_all pads to the longest encoding.
    if (it->is_object() && it->contains("Fixed")) {
      const Json& n = (*it)["Fixed"];
      if (!n.is_number_unsigned()) throw LoadError("padding: `Fixed` must be a count");
      p.fixed_length = n.get<std::size_t>();
    } else if (*it != "BatchLongest") {
      throw LoadError(std::string(where) + ": unsupported strategy " + it->dump());
    }
  }
  p.direction = read_direction(j, where);
  // pad_to_multiple_of stays empty unless the field is present and not null.
  if (auto m = j.find("pad_to_multiple_of"); m != j.end() && !m->is_null()) {
    p.pad_to_multiple_of = read_count(j, "pad_to_multiple_of", where, 0);
  }
  p.pad_id = static_cast<std::uint32_t>(read_count(j, "pad_id", where, 0));
  p.pad_type_id = static_cast<std::uint32_t>(read_count(j, "pad_type_id", where, 0));
  if (auto t = j.find("pad_token"); t != j.end() && !t->is_null()) p.pad_token = string_field(j, "pad_token", where);
  return p;
}

// A token of white space alone is found only inside a run of spaces, one
// without white space only inside a word, so no match spans a word and the
// spaces after it. Taking the white space after itself would, and so would
// a white-space token that asks about the word before it.
bool added_token_word_local(const AddedToken& t, std::string_view matched) {
  // The loop advances only through uni::decode. A token that mixes white space with other
  // characters always makes the tokenizer lose word locality.
  bool space = false, other = false;
  for (std::size_t i = 0; i < matched.size();) {
    (uni::is_whitespace(uni::decode(matched, i)) ? space : other) = true;
  }
  if (space && other) return false;
  if (other && t.rstrip) return false;
  if (space && t.single_word) return false;
  return true;
}

AddedToken read_added(const Json& j) {
  const char* where = "added_tokens";
  AddedToken t;
  t.content = string_field(j, "content", where);
  const Json& id = field(j, "id", where);
  // Ids above 32 bits are rejected here, although from_json assigns every token a new id
  // afterwards.
  if (!id.is_number_unsigned() || id.get<std::uint64_t>() > UINT32_MAX) throw LoadError("added_tokens: bad id");
  t.id = id.get<std::uint32_t>();
  t.single_word = bool_field(j, "single_word", where, false);
  t.lstrip = bool_field(j, "lstrip", where, false);
  t.rstrip = bool_field(j, "rstrip", where, false);
  t.special = bool_field(j, "special", where, false);
  // normalized defaults to the opposite of special.
  t.normalized = bool_field(j, "normalized", where, !t.special);
  return t;
}

}  // namespace

// A file that fails to open is reported as missing or unreadable, according to
// std::filesystem::exists. The contents are read whole, in binary, and parsed by from_json.
std::expected<Tokenizer, std::string> Tokenizer::from_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    bool exists = std::filesystem::exists(path, ec);
    return std::unexpected(std::string(exists ? "cannot read the file" : "no such file"));
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::unexpected(std::string("cannot read the file"));
  return from_json(buf.str());
}

std::expected<Tokenizer, std::string> Tokenizer::from_json(std::string_view text) {
  try {
    Json j;
    // A parse failure gets its own message, separate from the JSON errors raised later while
    // fields are read.
    try {
      j = Json::parse(text);
    } catch (const Json::exception& e) {
      return std::unexpected(std::string("malformed JSON: ") + e.what());
    }
    if (!j.is_object()) return std::unexpected("malformed tokenizer file: expected a JSON object");
    auto core = std::make_shared<Core>();
    // Absent keys read as a static null JSON value; read_padding and read_truncation turn that
    // into no setting.
    auto get = [&](const char* key) -> const Json& {
      static const Json null;
      auto it = j.find(key);
      return it == j.end() ? null : *it;
    };
    if (!j.contains("model")) return std::unexpected("malformed tokenizer file: missing field `model`");
    core->normalizer = make_normalizer(get("normalizer"));
    core->pre_tokenizer = make_pre_tokenizer(get("pre_tokenizer"));
    core->model = make_model(j["model"]);
    core->post_processor = make_post_processor(get("post_processor"));
    const Json& added = get("added_tokens");
    if (!added.is_null() && !added.is_array()) return std::unexpected("added_tokens: expected a list");
    if (added.is_array()) {
      // The listed ids are not trusted: a token the model knows takes the
      // model's id, any other the next id past the model's vocabulary and the
      // tokens added before it.
      std::optional<std::uint32_t> max_id;
      const auto vocab_size = static_cast<std::uint32_t>(core->model->vocab_size());
      for (const Json& a : added) {
        AddedToken t = read_added(a);
        auto same = std::find_if(core->added.begin(), core->added.end(),
                                 [&](const AddedToken& o) { return o.content == t.content; });
        if (auto known = core->model->token_to_id(t.content)) {
          t.id = *known;
        } else if (same != core->added.end()) {
          t.id = same->id;
        } else {
          // Example with a vocabulary of 100: unknown tokens take 100, 101 and so on, and a
          // repeated content reuses its first id. A token the model knows keeps the model's id;
          // being below 100, that id does not move the next one.
          t.id = max_id && *max_id >= vocab_size ? *max_id + 1 : vocab_size;
        }
        max_id = std::max(max_id.value_or(0), t.id);
        core->added.push_back(std::move(t));
      }
    }
    // Each added token goes into exactly one matcher under its index k. Normalized tokens are
    // registered by their normalized content, with at_start set, and the others by their raw
    // content.
    bool added_local = true;
    for (std::uint32_t k = 0; k < core->added.size(); ++k) {
      const AddedToken& t = core->added[k];
      std::string matched = t.content;
      if (t.normalized && core->normalizer) {
        Piece p{t.content, true};
        core->normalizer->normalize(p);
        matched = p.text;
        core->normalized_matcher.add(p.text, k);
      } else if (t.normalized) {
        core->normalized_matcher.add(t.content, k);
      } else {
        core->raw_matcher.add(t.content, k);
      }
      added_local = added_local && added_token_word_local(t, matched);
    }
    // Word locality needs every added token, the pre-tokenizer and any normalizer to report it.
    // Without a pre-tokenizer it is false.
    core->word_local = added_local && core->pre_tokenizer && core->pre_tokenizer->word_local() &&
                       (!core->normalizer || core->normalizer->word_local());
    Tokenizer tok(std::move(core));
    tok.padding_ = read_padding(get("padding"));
    auto trunc = read_truncation(get("truncation"));
    if (trunc) {
      // The stride is checked against the special tokens of a single text, and a bad stride fails
      // the whole load.
      if (auto err = check_stride(*trunc, tok.core_->added_tokens(false)); !err.empty()) {
        return std::unexpected("truncation: " + err);
      }
    }
    tok.truncation_ = trunc;
    return tok;
  } catch (const LoadError& e) {
    return std::unexpected(std::string(e.what()));
  } catch (const Json::exception& e) {
    return std::unexpected(std::string("malformed tokenizer file: ") + e.what());
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// Uses the same stride check as loading; on failure, the current truncation is kept.
std::expected<void, std::string> Tokenizer::set_truncation(std::optional<Truncation> truncation) {
  if (truncation) {
    if (auto err = check_stride(*truncation, core_->added_tokens(false)); !err.empty()) return std::unexpected(err);
  }
  truncation_ = truncation;
  return {};
}

void Tokenizer::set_padding(std::optional<Padding> padding) { padding_ = std::move(padding); }

std::expected<Encoding, std::string> Tokenizer::encode_one(std::string_view first, const std::string_view* second,
                                                           bool add_special_tokens) const {
  try {
    // Invalid UTF-8 is rejected before any stage runs.
    if (!uni::valid_utf8(first) || (second && !uni::valid_utf8(*second))) {
      return std::unexpected("input is not valid UTF-8");
    }
    std::vector<Encoding> encs;
    encs.push_back(core_->encode_sequence(first, 0));
    if (second) encs.push_back(core_->encode_sequence(*second, 1));
    if (truncation_) {
      // Places are reserved for special tokens only when they will be added, and a pair uses the
      // pair count.
      std::size_t added = add_special_tokens ? core_->added_tokens(second != nullptr) : 0;
      // Fewer places than special tokens: the length is left alone.
      if (truncation_->max_length >= added) {
        truncate_encodings(encs[0], second ? &encs[1] : nullptr, truncation_->max_length - added, *truncation_);
      }
    }
    // Overflowing windows of a single text are finished like the text itself.
    std::vector<Encoding> overflow;
    // For a pair, the overflowing windows of both texts are dropped; a single text keeps its
    // windows for post-processing.
    if (!second) overflow = std::move(encs[0].overflowing);
    encs[0].overflowing.clear();
    if (second) encs[1].overflowing.clear();
    // The post-processor may add special tokens to the parts. The parts are then joined in order,
    // with the first part's vectors extended by the rest.
    auto finish = [&](std::vector<Encoding>& parts) {
      if (core_->post_processor) core_->post_processor->process(parts, add_special_tokens);
      Encoding out = std::move(parts[0]);
      for (std::size_t k = 1; k < parts.size(); ++k) {
        const Encoding& p = parts[k];
        out.ids.insert(out.ids.end(), p.ids.begin(), p.ids.end());
        out.type_ids.insert(out.type_ids.end(), p.type_ids.begin(), p.type_ids.end());
        out.tokens.insert(out.tokens.end(), p.tokens.begin(), p.tokens.end());
        out.attention_mask.insert(out.attention_mask.end(), p.attention_mask.begin(), p.attention_mask.end());
        out.special_tokens_mask.insert(out.special_tokens_mask.end(), p.special_tokens_mask.begin(),
                                       p.special_tokens_mask.end());
      }
      return out;
    };
    Encoding out = finish(encs);
    // Each window is post-processed on its own, as a one-part sequence.
    for (auto& o : overflow) {
      std::vector<Encoding> parts;
      parts.push_back(std::move(o));
      out.overflowing.push_back(finish(parts));
    }
    return out;
  } catch (const EncodeError& e) {
    return std::unexpected(std::string(e.what()));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<Encoding, std::string> Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
  auto e = encode_one(text, nullptr, add_special_tokens);
  // A lone encoding is padded as a batch of one, so its target is its own length unless a fixed
  // length is set.
  if (e && padding_) {
    std::vector<Encoding> one;
    one.push_back(std::move(*e));
    pad_all(one, *padding_);
    return std::move(one[0]);
  }
  return e;
}

std::expected<Encoding, std::string> Tokenizer::encode_pair(std::string_view first, std::string_view second,
                                                            bool add_special_tokens) const {
  auto e = encode_one(first, &second, add_special_tokens);
  if (e && padding_) {
    std::vector<Encoding> one;
    one.push_back(std::move(*e));
    pad_all(one, *padding_);
    return std::move(one[0]);
  }
  return e;
}

std::expected<std::vector<Encoding>, std::string> Tokenizer::encode_batch(std::span<const std::string_view> texts,
                                                                          bool add_special_tokens) const {
  std::vector<Encoding> out;
  out.reserve(texts.size());
  for (auto t : texts) {
    auto e = encode_one(t, nullptr, add_special_tokens);
    // The first text that fails makes the whole batch fail.
    if (!e) return std::unexpected(e.error());
    out.push_back(std::move(*e));
  }
  // Padding runs over the whole batch, so every encoding grows to the longest one or to the fixed
  // length.
  if (padding_) pad_all(out, *padding_);
  return out;
}

std::expected<std::vector<Encoding>, std::string> Tokenizer::encode_pair_batch(std::span<const TextPair> pairs,
                                                                               bool add_special_tokens) const {
  std::vector<Encoding> out;
  out.reserve(pairs.size());
  for (const auto& p : pairs) {
    auto e = encode_one(p.first, &p.second, add_special_tokens);
    if (!e) return std::unexpected(e.error());
    out.push_back(std::move(*e));
  }
  if (padding_) pad_all(out, *padding_);
  return out;
}

// Added tokens are searched first, in load order, and only then the model.
std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  for (const auto& a : core_->added) {
    if (a.content == token) return a.id;
  }
  return core_->model->token_to_id(token);
}

std::optional<std::string> Tokenizer::id_to_token(std::uint32_t id) const {
  for (const auto& a : core_->added) {
    if (a.id == id) return a.content;
  }
  return core_->model->id_to_token(id);
}

std::size_t Tokenizer::num_special_tokens_to_add(bool is_pair) const { return core_->added_tokens(is_pair); }

std::expected<std::size_t, std::string> Tokenizer::count(std::string_view text) const {
  // Truncation and padding change the count; with either, count the encoding.
  if (truncation_ || padding_) {
    // The count goes through encode without special tokens, so padding positions are counted but
    // special tokens are not.
    auto e = encode(text, false);
    if (!e) return std::unexpected(e.error());
    return e->ids.size();
  }
  try {
    if (!uni::valid_utf8(text)) return std::unexpected("input is not valid UTF-8");
    // Otherwise count_sequence counts tokens without building an encoding.
    return core_->count_sequence(text);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// Requires every added token, the pre-tokenizer and any normalizer to be word-local. Any
// truncation or padding makes it false, since either one changes the count.
bool Tokenizer::counts_add_up_over_words() const { return core_->word_local && !truncation_ && !padding_; }

}  // namespace quorvel::tok
