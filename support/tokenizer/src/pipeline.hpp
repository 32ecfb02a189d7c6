// The stages of an encode: normalizers, pre-tokenizers, models and
// post-processors, each built from its part of a tokenizer file.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/tokenizer/tokenizer.hpp"
#include "regex.hpp"

namespace quorvel::tok {

using Json = nlohmann::json;

// A stretch of text moving through the pipeline. at_start: its first
// character comes from the first character of the input, which is what
// Metaspace's "first" prepend scheme asks about.
struct Piece {
  std::string text;
  bool at_start = false;
};

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  virtual void normalize(Piece& piece) const = 0;
  // True when normalizing a text of words (no white space inside) and runs
  // of spaces gives the same as normalizing its pieces apart, cut before any
  // run of spaces that follows a word: a space stays a space, no other
  // character becomes white space, and nothing joins across a space.
  virtual bool word_local() const { return false; }
};

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  // Replaces each piece by the pieces it splits into, in order.
  virtual void pre_tokenize(std::vector<Piece>& pieces) const = 0;
  // True when no piece it makes spans a word and the spaces after it, and a
  // word with the spaces before it splits alike wherever it stands.
  virtual bool word_local() const { return false; }
};

struct Token {
  std::uint32_t id;
  std::string value;
};

class Model {
 public:
  virtual ~Model() = default;
  // Throws EncodeError when the word cannot be encoded.
  virtual void tokenize(std::string_view word, std::vector<Token>& out) const = 0;
  // How many tokens tokenize gives, without making them.
  virtual std::size_t count(std::string_view word) const {
    std::vector<Token> tokens;
    tokenize(word, tokens);
    return tokens.size();
  }
  virtual std::optional<std::uint32_t> token_to_id(std::string_view token) const = 0;
  virtual std::optional<std::string> id_to_token(std::uint32_t id) const = 0;
  virtual std::size_t vocab_size() const = 0;
};

class PostProcessor {
 public:
  virtual ~PostProcessor() = default;
  virtual std::size_t added_tokens(bool is_pair) const = 0;
  // One encoding per input sequence in; what comes out is concatenated.
  virtual void process(std::vector<Encoding>& encodings, bool add_special_tokens) const = 0;
};

// Each throws LoadError naming the unsupported or malformed feature; a null
// value gives nullptr where the stage is optional.
std::unique_ptr<Normalizer> make_normalizer(const Json& j);
std::unique_ptr<PreTokenizer> make_pre_tokenizer(const Json& j);
std::unique_ptr<Model> make_model(const Json& j);
std::unique_ptr<PostProcessor> make_post_processor(const Json& j);

// Helpers for reading a file's fields with errors that say where.
const Json& field(const Json& j, const char* key, std::string_view where);
std::string string_field(const Json& j, const char* key, std::string_view where);
bool bool_field(const Json& j, const char* key, std::string_view where, bool fallback);
std::string type_of(const Json& j, std::string_view where);
Pattern read_pattern(const Json& j, std::string_view where);

// Byte-level alphabet: the character each byte is shown as.
const std::string& byte_char(unsigned char b);

}  // namespace quorvel::tok
