/*
 * Builds post-processors that join the per-sequence encodings into a single Encoding and add
 * special tokens. process treats encs[0] as sequence A and encs[1], when present, as B, then
 * replaces the vector with its one result; ByteLevelProcessing is the exception and changes
 * nothing. The append helpers push onto the five arrays they touch in step, so those arrays stay
 * the same length. added_tokens reports how many special tokens process adds with add_special on.
 * Sequence runs processors in order, so a later step sees the earlier step's single output.
 */
#include <map>

#include "errors.hpp"
#include "pipeline.hpp"

namespace quorvel::tok {

namespace {

// Copies each of the five arrays of from onto the end of to, in the same order, so index k still
// lines up across them.
void append(Encoding& to, const Encoding& from) {
  to.ids.insert(to.ids.end(), from.ids.begin(), from.ids.end());
  to.type_ids.insert(to.type_ids.end(), from.type_ids.begin(), from.type_ids.end());
  to.tokens.insert(to.tokens.end(), from.tokens.begin(), from.tokens.end());
  to.attention_mask.insert(to.attention_mask.end(), from.attention_mask.begin(), from.attention_mask.end());
  to.special_tokens_mask.insert(to.special_tokens_mask.end(), from.special_tokens_mask.begin(),
                                from.special_tokens_mask.end());
}

// Special tokens are always attended to and always flagged in special_tokens_mask.
void append_special(Encoding& to, std::uint32_t id, const std::string& token, std::uint32_t type_id) {
  to.ids.push_back(id);
  to.type_ids.push_back(type_id);
  to.tokens.push_back(token);
  to.attention_mask.push_back(1);
  to.special_tokens_mask.push_back(1);
}

// Records the old length so only the newly appended type ids are overwritten. For example, with 3
// entries in to and 4 in from, indices 3..6 become type_id.
void append_as(Encoding& to, const Encoding& from, std::uint32_t type_id) {
  std::size_t at = to.type_ids.size();
  append(to, from);
  std::fill(to.type_ids.begin() + static_cast<std::ptrdiff_t>(at), to.type_ids.end(), type_id);
}

struct SpecialToken {
  std::string token;
  std::uint32_t id;
};

SpecialToken read_pair(const Json& j, const char* key, std::string_view where) {
  const Json& v = field(j, key, where);
  // Requires exactly two elements, a string token and then an unsigned id, such as ["[SEP]", 102].
  if (!v.is_array() || v.size() != 2 || !v[0].is_string() || !v[1].is_number_unsigned()) {
    throw LoadError(std::string(where) + ": `" + key + "` must be [token, id]");
  }
  return {v[0].get<std::string>(), v[1].get<std::uint32_t>()};
}

// CLS A SEP, and CLS A SEP B SEP with the second part typed 1.
class BertProcessing final : public PostProcessor {
 public:
  explicit BertProcessing(const Json& j)
      : sep_(read_pair(j, "sep", "post-processor BertProcessing")),
        cls_(read_pair(j, "cls", "post-processor BertProcessing")) {}
  // Matches what process inserts: CLS and SEP for one sequence, plus one more SEP for a pair.
  std::size_t added_tokens(bool is_pair) const override { return is_pair ? 3 : 2; }
  void process(std::vector<Encoding>& encs, bool add_special) const override {
    Encoding out;
    for (std::size_t k = 0; k < encs.size(); ++k) {
      // The first sequence is typed 0 and every later one 1, and a trailing SEP takes the type of
      // the sequence it ends. For A of 2 tokens and B of 3 tokens, the output is CLS a a SEP b b b
      // SEP with types 0 0 0 0 1 1 1 1.
      auto type = static_cast<std::uint32_t>(k == 0 ? 0 : 1);
      if (add_special && k == 0) append_special(out, cls_.id, cls_.token, 0);
      append_as(out, encs[k], type);
      if (add_special) append_special(out, sep_.id, sep_.token, type);
    }
    encs.assign(1, std::move(out));
  }

 private:
  SpecialToken sep_, cls_;
};

// CLS A SEP, and CLS A SEP SEP B SEP, all typed 0.
class RobertaProcessing final : public PostProcessor {
 public:
  explicit RobertaProcessing(const Json& j)
      : sep_(read_pair(j, "sep", "post-processor RobertaProcessing")),
        cls_(read_pair(j, "cls", "post-processor RobertaProcessing")) {}
  std::size_t added_tokens(bool is_pair) const override { return is_pair ? 4 : 2; }
  void process(std::vector<Encoding>& encs, bool add_special) const override {
    Encoding out;
    for (std::size_t k = 0; k < encs.size(); ++k) {
      // CLS comes before the first sequence and SEP before each later one. Together with the
      // trailing SEPs this gives CLS A SEP SEP B SEP, which is the 4 counted for a pair.
      if (add_special) append_special(out, k == 0 ? cls_.id : sep_.id, k == 0 ? cls_.token : sep_.token, 0);
      append_as(out, encs[k], 0);
      if (add_special) append_special(out, sep_.id, sep_.token, 0);
    }
    encs.assign(1, std::move(out));
  }

 private:
  SpecialToken sep_, cls_;
};

// Offsets only; ids pass through.
class ByteLevelProcessing final : public PostProcessor {
 public:
  std::size_t added_tokens(bool) const override { return 0; }
  // Leaves the list as it is, so more than one encoding stays unjoined.
  void process(std::vector<Encoding>&, bool) const override {}
};

class TemplateProcessing final : public PostProcessor {
 public:
  // Special tokens are read before the templates because read_template rejects any name not yet in
  // specials_.
  explicit TemplateProcessing(const Json& j) {
    const std::string where = "post-processor TemplateProcessing";
    const Json& specials = field(j, "special_tokens", where);
    if (!specials.is_object()) throw LoadError(where + ": `special_tokens` must be an object");
    for (auto it = specials.begin(); it != specials.end(); ++it) {
      const Json& v = it.value();
      const Json& ids = field(v, "ids", where);
      const Json& tokens = field(v, "tokens", where);
      // One special key can stand for several tokens, so ids and tokens are paired by index and
      // must have the same length.
      if (!ids.is_array() || !tokens.is_array() || ids.size() != tokens.size()) {
        throw LoadError(where + ": special token `" + it.key() + "` needs as many ids as tokens");
      }
      std::vector<SpecialToken> list;
      for (std::size_t k = 0; k < ids.size(); ++k) {
        if (!ids[k].is_number_unsigned() || !tokens[k].is_string()) {
          throw LoadError(where + ": special token `" + it.key() + "` has a malformed id or token");
        }
        list.push_back({tokens[k].get<std::string>(), ids[k].get<std::uint32_t>()});
      }
      specials_.emplace(it.key(), std::move(list));
    }
    single_ = read_template(field(j, "single", where), where);
    pair_ = read_template(field(j, "pair", where), where);
  }

  std::size_t added_tokens(bool is_pair) const override {
    std::size_t n = 0;
    for (const Item& item : is_pair ? pair_ : single_) {
      // at cannot throw here, because read_template accepted only declared names.
      if (!item.sequence) n += specials_.at(item.name).size();
    }
    return n;
  }

  void process(std::vector<Encoding>& encs, bool add_special) const override {
    // Two or more encodings select the pair template; only encs[0] and encs[1] can be reached by A
    // and B.
    const auto& tmpl = encs.size() >= 2 ? pair_ : single_;
    Encoding out;
    for (const Item& item : tmpl) {
      if (item.sequence) {
        // read_template allowed only "A" and "B", so anything but A is index 1.
        std::size_t k = item.name == "A" ? 0 : 1;
        // A B item under the single template finds no second encoding and adds nothing.
        if (k < encs.size()) append_as(out, encs[k], item.type_id);
      } else if (add_special) {
        // Without add_special the special items are skipped entirely, but sequence items keep
        // their template type ids.
        for (const auto& s : specials_.at(item.name)) append_special(out, s.id, s.token, item.type_id);
      }
    }
    encs.assign(1, std::move(out));
  }

 private:
  struct Item {
    bool sequence;
    std::string name;  // "A"/"B", or a special token's key
    std::uint32_t type_id;
  };

  std::vector<Item> read_template(const Json& list, const std::string& where) const {
    if (!list.is_array()) throw LoadError(where + ": a template must be a list");
    std::vector<Item> items;
    for (const Json& piece : list) {
      // An entry holding both keys is read as a Sequence. The type_id is required in both kinds of
      // entry.
      if (piece.contains("Sequence")) {
        const Json& s = piece["Sequence"];
        std::string id = string_field(s, "id", where);
        if (id != "A" && id != "B") throw LoadError(where + ": sequence id must be A or B, not `" + id + "`");
        items.push_back({true, id, field(s, "type_id", where).get<std::uint32_t>()});
      } else if (piece.contains("SpecialToken")) {
        const Json& s = piece["SpecialToken"];
        std::string id = string_field(s, "id", where);
        if (!specials_.contains(id)) throw LoadError(where + ": template uses undeclared special token `" + id + "`");
        items.push_back({false, id, field(s, "type_id", where).get<std::uint32_t>()});
      } else {
        throw LoadError(where + ": unsupported template piece " + piece.dump());
      }
    }
    return items;
  }

  std::map<std::string, std::vector<SpecialToken>> specials_;
  std::vector<Item> single_, pair_;
};

class SequenceProcessing final : public PostProcessor {
 public:
  explicit SequenceProcessing(std::vector<std::unique_ptr<PostProcessor>> steps) : steps_(std::move(steps)) {}
  std::size_t added_tokens(bool is_pair) const override {
    std::size_t n = 0;
    // Sums the steps' counts, so every step is assumed to add its special tokens on top of the
    // others.
    for (const auto& s : steps_) n += s->added_tokens(is_pair);
    return n;
  }
  void process(std::vector<Encoding>& encs, bool add_special) const override {
    for (const auto& s : steps_) s->process(encs, add_special);
  }

 private:
  std::vector<std::unique_ptr<PostProcessor>> steps_;
};

}  // namespace

std::unique_ptr<PostProcessor> make_post_processor(const Json& j) {
  if (j.is_null()) return nullptr;
  const std::string type = type_of(j, "post-processor");
  if (type == "BertProcessing") return std::make_unique<BertProcessing>(j);
  if (type == "RobertaProcessing") return std::make_unique<RobertaProcessing>(j);
  if (type == "ByteLevel") return std::make_unique<ByteLevelProcessing>();
  if (type == "TemplateProcessing") return std::make_unique<TemplateProcessing>(j);
  if (type == "Sequence") {
    const Json& list = field(j, "processors", "post-processor Sequence");
    if (!list.is_array()) throw LoadError("post-processor Sequence: `processors` must be a list");
    std::vector<std::unique_ptr<PostProcessor>> steps;
    for (const Json& item : list) {
      // Null entries are skipped, so a list of nulls gives an empty Sequence that changes nothing.
      if (auto p = make_post_processor(item)) steps.push_back(std::move(p));
    }
    return std::make_unique<SequenceProcessing>(std::move(steps));
  }
  throw LoadError("unsupported post-processor type `" + type + "`");
}

}  // namespace quorvel::tok
