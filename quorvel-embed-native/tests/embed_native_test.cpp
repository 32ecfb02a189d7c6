/*
 * Tests how the native embedder opens a model directory and embeds text, using the tiny models
 * staged by tiny_models.hpp. Three helpers are used throughout: open_error turns an open attempt
 * into "opened" or the error text, embed runs embed_batch to completion, and norm measures vector
 * length. The open tests break one file at a time and check the exact error text, and that the
 * first config invariant that fails is the one reported. The run tests share one staged directory
 * through the NativeEmbedderRun fixture, which stages it in SetUpTestSuite and deletes it in
 * TearDownTestSuite. They cover batching, Unicode normalisation, truncation, a failing
 * micro-batch, zero rows and how errors are wrapped.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "quorvel/diag.hpp"
#include "quorvel/embed_native/blocking_call.hpp"
#include "quorvel/embed_native/native_embedder.hpp"
#include "quorvel/rt.hpp"
#include "tiny_models.hpp"

using namespace quorvel;
using tiny::Json;

namespace {

// Returning "opened" on success lets every caller compare plain strings, so a directory that
// unexpectedly opens fails the comparison instead of reading an error that is not there.
std::string open_error(const std::filesystem::path& dir) {
  auto e = NativeEmbedder::open(embed_native::opts_in_dir<NativeEmbedderOpts>(dir));
  return e ? std::string("opened") : e.error().message();
}

// The string_views point into `texts`, which stays alive because block_on waits for the batch to
// finish. On failure the check is non-fatal and an empty vector comes back, so callers check the
// size before indexing.
std::vector<Embedding> embed(NativeEmbedder& e, const std::vector<std::string>& texts) {
  std::vector<std::string_view> views(texts.begin(), texts.end());
  auto out = rt::block_on(e.embed_batch(views));
  EXPECT_TRUE(out) << out.error().message();
  return out ? *out : std::vector<Embedding>{};
}

// Summing in double keeps float rounding over 768 squares out of the 1e-5 unit-norm checks.
double norm(const Embedding& v) {
  double s = 0;
  for (float x : v) s += double(x) * x;
  return std::sqrt(s);
}

}  // namespace

TEST(EmbedderConfig, ReadAndParseErrorsNameTheProblem) {
  tiny::TempDir dir;
  // The expected text carries the full path of the missing config.json, followed by the OS error
  // text and code.
  std::string missing = (dir.path() / "config.json").string();
  EXPECT_EQ(open_error(dir.path()),
            "config: failed to read " + missing + ": No such file or directory (os error 2)");

  // Every case starts from a valid default config and breaks exactly one field.
  Json full = tiny::embedder_config({});
  struct Case {
    std::string name, text, error;
  };
  Json no_theta = full;
  no_theta.erase("local_rope_theta");
  Json negative = full;
  negative["vocab_size"] = -1;
  Json text_eps = full;
  text_eps["layer_norm_eps"] = "small";
  Json big_pad = full;
  // 1 << 32 is 4294967296, one past the largest u32, which is the number the expected message
  // quotes.
  big_pad["pad_token_id"] = 1ull << 32;
  // Messages are matched by prefix because the parser appends a position after them; the "not
  // JSON" case checks only the common prefix.
  std::vector<Case> cases = {
      {"missing key", no_theta.dump(), "config: failed to parse JSON: missing field `local_rope_theta`"},
      {"negative", negative.dump(), "config: failed to parse JSON: invalid value: integer `-1`"},
      {"wrong type", text_eps.dump(), "config: failed to parse JSON: invalid type: string \"small\""},
      {"pad beyond u32", big_pad.dump(), "config: failed to parse JSON: invalid value: integer `4294967296`"},
      {"not JSON", "{\"vocab_size\": 5,\n  oops}", "config: failed to parse JSON: "},
      {"trailing", full.dump() + " x", "config: failed to parse JSON: trailing characters"},
  };
  for (const auto& c : cases) {
    tiny::write_text(dir.path() / "config.json", c.text);
    std::string got = open_error(dir.path());
    EXPECT_TRUE(got.starts_with(c.error)) << c.name << ": " << got;
    // Every parse failure, of whatever kind, must report a " at line " position.
    EXPECT_NE(got.find(" at line "), std::string::npos) << c.name << ": " << got;
  }
  // The position points into the text.
  tiny::write_text(dir.path() / "config.json", "{\"vocab_size\": 5,\n  oops}");
  EXPECT_NE(open_error(dir.path()).find("at line 2 column"), std::string::npos);
}

// Each case overlays its changes on the default config. When several checks fail, only the first
// one in order is reported: in "both wrong" the zero hidden_size wins over the zero layer count.
TEST(EmbedderConfig, InvariantsAreCheckedInOrder) {
  struct Case {
    std::string name;
    Json changes;
    std::string text;
  };
  // 100 is not divisible by the 12 default heads. 96 is divisible (8 per head), so it passes that
  // check and reaches the fixed-width check.
  std::vector<Case> cases = {
      {"hidden 0", {{"hidden_size", 0}}, "hidden_size and num_attention_heads must be > 0"},
      {"heads 0", {{"num_attention_heads", 0}}, "hidden_size and num_attention_heads must be > 0"},
      {"not divisible", {{"hidden_size", 100}}, "hidden_size must be divisible by num_attention_heads"},
      {"both wrong: first wins", {{"hidden_size", 0}, {"num_hidden_layers", 0}},
       "hidden_size and num_attention_heads must be > 0"},
      {"no layers", {{"num_hidden_layers", 0}}, "num_hidden_layers must be > 0"},
      {"global every 0", {{"global_attn_every_n_layers", 0}}, "global_attn_every_n_layers must be >= 1"},
      {"no window", {{"local_attention", 0}}, "local_attention window must be > 0"},
      {"other width", {{"hidden_size", 96}}, "hidden_size must be 768 (the embedding width), got 96"},
  };
  tiny::TempDir dir;
  for (const auto& c : cases) {
    Json cfg = tiny::embedder_config({});
    // update replaces the named top-level keys and leaves the rest of the valid config as it was.
    cfg.update(c.changes);
    tiny::write_text(dir.path() / "config.json", cfg.dump());
    EXPECT_EQ(open_error(dir.path()), "config: invariant violated: " + c.text) << c.name;
  }
}

TEST(NativeEmbedderOpen, StageFailuresGiveTheirTexts) {
  tiny::TempDir dir;
  tiny::stage_embedder(dir.path());
  std::string weights = (dir.path() / "model.safetensors").string();

  // Only the prefix is checked, because the tokenizer loader's own detail follows the path.
  std::filesystem::remove(dir.path() / "tokenizer.json");
  std::string tok = open_error(dir.path());
  EXPECT_TRUE(tok.starts_with("tokenizer: failed to load from " + (dir.path() / "tokenizer.json").string() +
                              ": "))
      << tok;
  // Restaging puts the tokenizer back, so every later failure comes from model.safetensors alone.
  tiny::stage_embedder(dir.path());

  std::filesystem::remove(weights);
  EXPECT_EQ(open_error(dir.path()),
            "weights: safetensors read from " + weights + " failed: No such file or directory (os error 2)");

  tiny::write_text(weights, "not a safetensors file at all");
  std::string decode = open_error(dir.path());
  EXPECT_TRUE(decode.starts_with("weights: safetensors decode from " + weights + " failed: tensor: ")) << decode;

  tiny::Weights partial = tiny::embedder_weights({});
  // A missing tensor is reported under the tensor: stage, with no weights: or file prefix.
  partial.erase("layers.1.mlp.Wi.weight");
  tiny::write_weights(weights, partial);
  EXPECT_EQ(open_error(dir.path()), "tensor: cannot find tensor layers.1.mlp.Wi.weight");

  tiny::Weights wrong = tiny::embedder_weights({});
  // 767 elements against the 768 expected for the hidden size gives the shape-mismatch text.
  wrong["final_norm.weight"] = tensor::Tensor::zeros({767});
  tiny::write_weights(weights, wrong);
  EXPECT_EQ(open_error(dir.path()), "tensor: shape mismatch for final_norm.weight: expected [768], got [767]");
}

// Every tensor name is given a "model." prefix, and open must still find the weights. The capture
// then checks that each lifecycle event is logged exactly once, with its fields.
TEST(NativeEmbedderOpen, EmitsItsEventsAndLoadsPrefixedWeights) {
  tiny::TempDir dir;
  tiny::Weights prefixed;
  for (auto& [name, t] : tiny::embedder_weights({})) prefixed["model." + name] = t;
  tiny::stage_embedder(dir.path(), {}, &prefixed);
  // Collects the diag events logged while it is in scope, so only the events of this open are
  // counted.
  diag::ScopedCapture cap;
  auto e = NativeEmbedder::open(embed_native::opts_in_dir<NativeEmbedderOpts>(dir.path()));
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ((*e)->dim(), 768u);

  auto loading = cap->with_message("native embedder loading");
  ASSERT_EQ(loading.size(), 1u);
  EXPECT_EQ(loading[0].field_text("backend"), "quorvel-embed-native");
  EXPECT_EQ(loading[0].field_text("model"), "granite-embedding-311m-multilingual-r2");
  EXPECT_EQ(loading[0].field_text("weights"), (dir.path() / "model.safetensors").string());
  auto ready = cap->with_message("native embedder initialized");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].field_text("model"), "granite-embedding-311m-multilingual-r2");
  EXPECT_EQ(cap->count("device_select: staying on Device::Cpu"), 1u);
  auto warm = cap->with_message("device warm-up matmul completed");
  ASSERT_EQ(warm.size(), 1u);
  EXPECT_EQ(warm[0].field_text("device"), "Cpu");
}

// The directory is static and staged once for the whole suite. open() builds a new embedder on
// each call, so no test sees another test's embedder state.
class NativeEmbedderRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new tiny::TempDir();
    tiny::stage_embedder(dir_->path());
  }
  static void TearDownTestSuite() { delete dir_; }
  std::shared_ptr<NativeEmbedder> open() {
    auto e = NativeEmbedder::open(embed_native::opts_in_dir<NativeEmbedderOpts>(dir_->path()));
    EXPECT_TRUE(e) << e.error().message();
    return *e;
  }
  static tiny::TempDir* dir_;
};
// Stays null until SetUpTestSuite runs.
tiny::TempDir* NativeEmbedderRun::dir_ = nullptr;

// Zero texts must give an empty result, both from the async embed_batch and from embed_blocking.
TEST_F(NativeEmbedderRun, EmptyInputRunsNothing) {
  auto e = open();
  EXPECT_TRUE(embed(*e, {}).empty());
  auto direct = e->embed_blocking({});
  ASSERT_TRUE(direct);
  EXPECT_TRUE(direct->empty());
}

// Seventeen texts of 1 to 6 words each (i % 6 + 1), which the failure test below shows fill three
// micro-batches. Word k of text i is words()[(i*5 + k*3) % 28], so text 7 is "hotel kilo". Each
// batched row must match the same text embedded alone to within 1e-5, so padding and batching
// leave the results unchanged.
TEST_F(NativeEmbedderRun, SeventeenTextsComeBackInOrderAsTheyWouldAlone) {
  auto e = open();
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < 17; ++i) {
    std::string t;
    for (std::size_t k = 0; k <= i % 6; ++k) t += tiny::words()[(i * 5 + k * 3) % tiny::words().size()] + " ";
    texts.push_back(t);
  }
  auto all = embed(*e, texts);
  ASSERT_EQ(all.size(), 17u);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto alone = embed(*e, {texts[i]});
    ASSERT_EQ(all[i].size(), 768u);
    EXPECT_NEAR(norm(all[i]), 1.0, 1e-5);
    for (std::size_t j = 0; j < 768; ++j) ASSERT_NEAR(all[i][j], alone[0][j], 1e-5) << "text " << i;
  }
  // Guards against the model returning the same row for every input.
  EXPECT_NE(all[0], all[1]);
}

// The tiny tokenizer does not normalise: a decomposed "café" is two unknown
// pieces to it, so only the embedder's own NFC step makes these equal.
TEST_F(NativeEmbedderRun, DecomposedTextEmbedsAsComposed) {
  auto e = open();
  // The first two texts are the same words, one in precomposed and one in decomposed form. They
  // must embed identically; the third text must not.
  auto v = embed(*e, {"alpha caf\xc3\xa9 na\xc3\xafve", "alpha cafe\xcc\x81 nai\xcc\x88ve", "alpha zulu zulu"});
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0], v[1]);
  EXPECT_NE(v[0], v[2]);
}

// The default shape allows 32 positions. With [CLS] and [SEP] that leaves 30 words, and both texts
// agree on their first 52 words.
TEST_F(NativeEmbedderRun, LongTextsAreCutToTheMaximumLength) {
  auto e = open();
  std::string base = "alpha bravo charlie delta echo foxtrot golf hotel india juliett kilo lima mike november oscar";
  std::string longer = base + " papa quebec romeo sierra tango uniform victor whiskey xray yankee zulu";
  std::string longest = longer + " " + longer;
  // Exact equality, not near: after truncation the two inputs are token-for-token the same.
  auto v = embed(*e, {longer + " " + longer, longest + " zulu zulu"});
  // Both are past 32 tokens, and their first 30 words agree.
  for (std::size_t j = 0; j < 768; ++j) ASSERT_EQ(v[0][j], v[1][j]);
}

// vocab_size(4) is 32 (4 specials + 28 words), so 29 rows cover ids 0 to 28. "zulu" is id 4 + 25 =
// 29, one past the table, which is why the message quotes 29 twice.
TEST(NativeEmbedderRunFailure, AFailingMicroBatchFailsTheWholeCall) {
  // The model knows fewer words than the tokenizer: "zulu" has no embedding row.
  tiny::TempDir dir;
  tiny::stage_embedder(dir.path());
  Json cfg = tiny::embedder_config({});
  cfg["vocab_size"] = tiny::vocab_size(4) - 3;
  tiny::write_text(dir.path() / "config.json", cfg.dump());
  tiny::Weights w = tiny::embedder_weights({});
  w["embeddings.tok_embeddings.weight"] = tensor::Tensor::zeros({tiny::vocab_size(4) - 3, 768});
  tiny::write_weights(dir.path() / "model.safetensors", w);
  auto e = NativeEmbedder::open(embed_native::opts_in_dir<NativeEmbedderOpts>(dir.path()));
  ASSERT_TRUE(e) << e.error().message();
  std::vector<std::string> texts(17, "alpha bravo");
  // "alpha bravo" is ids 4 and 5, which are in range, so all 17 succeed before the bad text is
  // added.
  EXPECT_EQ(embed(**e, texts).size(), 17u);
  texts[16] = "alpha zulu";  // the third micro-batch
  std::vector<std::string_view> views(texts.begin(), texts.end());
  auto out = rt::block_on((*e)->embed_batch(views));
  // A bad text in the last micro-batch fails the whole call, and no partial result is returned.
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "storage: backend: quorvel-embed-native: forward: tensor: token id " +
                                       std::to_string(tiny::vocab_size(4) - 3) + " out of range for a vocabulary of " +
                                       std::to_string(tiny::vocab_size(4) - 3));
}

// A zero final_norm weight makes every pooled vector zero. The test requires the rows to stay
// exactly 0.0f, with no NaN from normalising a zero vector.
TEST(NativeEmbedderPooling, AllZeroRowsStayZero) {
  tiny::TempDir dir;
  tiny::Weights w = tiny::embedder_weights({});
  w["final_norm.weight"] = tensor::Tensor::zeros({768});
  tiny::stage_embedder(dir.path(), {}, &w);
  auto e = NativeEmbedder::open(embed_native::opts_in_dir<NativeEmbedderOpts>(dir.path()));
  ASSERT_TRUE(e) << e.error().message();
  auto v = embed(**e, {"alpha bravo", "zulu"});
  for (const auto& row : v)
    for (float x : row) ASSERT_EQ(x, 0.0f);
}

TEST(NativeEmbedderErrors, EngineErrorCarriesTheStagePrefixes) {
  // The error is built by hand to check its formatting: the shape is printed as a bracketed list
  // and the expected hidden size follows it.
  embed_native::ForwardError shape = embed_native::ForwardError::shape({2, 9, 1024}, 768);
  NativeEmbedderError e(shape);
  // Each wrapper adds its prefix, outermost first: storage, backend, the backend label, then the
  // forward stage.
  QuorvelError q(StorageError::backend("quorvel-embed-native: " + e.message()));
  EXPECT_EQ(q.message(),
            "storage: backend: quorvel-embed-native: forward: model returned shape [2, 9, 1024], expected "
            "hidden size 768");
  EXPECT_EQ(NativeEmbedderError(embed_native::TokenizerError::encode("with_truncation: bad")).message(),
            "tokenizer: encode_batch failed: with_truncation: bad");
}

// blocking_call returns a closure's value unchanged. If the closure throws, the exception's text
// becomes a storage backend error, with " join" after the label.
TEST(NativeEmbedderErrors, AModelCallThatDiesIsAJoinError) {
  auto done = rt::block_on(embed_native::blocking_call<int>([]() -> Result<int> { return 7; }, "quorvel-embed-native"));
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, 7);
  auto died = rt::block_on(embed_native::blocking_call<int>(
      []() -> Result<int> { throw std::runtime_error("out of memory"); }, "quorvel-embed-native"));
  ASSERT_FALSE(died);
  EXPECT_EQ(died.error().message(), "storage: backend: quorvel-embed-native join: out of memory");
}
