/*
 * Tests the reranker against tiny models staged by the tiny helpers. They cover config defaults
 * and errors, the failure texts and events of open, and end-to-end rerank runs through
 * rt::block_on. Those runs check ordering, scores that stay the same across micro-batches, NFC
 * normalisation, stable ties and truncation. The run fixture opens a fresh reranker per test from
 * a directory whose position limit of 520 is above the 512-token truncation length.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "tiny_models.hpp"
#include "quorvel/diag.hpp"
#include "quorvel/rerank_native/native_reranker.hpp"
#include "quorvel/rt.hpp"

using namespace quorvel;
using tiny::Json;

namespace {

// Returns "opened" on success, so a comparison with an expected error text shows clearly when open
// did not fail.
std::string open_error(const std::filesystem::path& dir) {
  auto r = NativeReranker::open(embed_native::opts_in_dir<NativeRerankerOpts>(dir));
  return r ? std::string("opened") : r.error().message();
}

// Ids are "id<i>" and metadata is {"n": i}, so tests can trace each output back to its input. The
// score -5 lies outside the sigmoid's range, so a score left unchanged would fail the [0, 1]
// checks.
std::vector<RerankCandidate> candidates(const std::vector<std::string>& texts) {
  std::vector<RerankCandidate> out;
  for (std::size_t i = 0; i < texts.size(); ++i)
    out.push_back({"id" + std::to_string(i), texts[i], Json{{"n", i}}, -5.0f});
  return out;
}

std::string words_from(std::size_t start, std::size_t count) {
  std::string s;
  // Steps through the tiny word list by 7 from start, wrapping: start 3 with count 2 gives words 3
  // and 10. Each word is followed by a space.
  for (std::size_t i = 0; i < count; ++i) s += tiny::words()[(start + i * 7) % tiny::words().size()] + " ";
  return s;
}

}  // namespace

TEST(RerankerConfig, OptionalKeysTakeTheirDefaults) {
  auto c = rerank_native::config_from_json(tiny::reranker_config({}).dump());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->num_labels, 1u);
  EXPECT_EQ(c->hidden_act, tensor::Activation::Gelu);
  EXPECT_EQ(c->position_embedding_type, "absolute");
  EXPECT_EQ(c->attention_probs_dropout_prob, 0.0f);
  EXPECT_EQ(c->hidden_dropout_prob, 0.0f);

  Json set = tiny::reranker_config({});
  // num_labels 2 passes config_from_json because only open demands exactly one; "extra" is skipped
  // as an unknown key.
  set.update({{"hidden_act", "gelu_new"}, {"hidden_dropout_prob", 0.1}, {"num_labels", 2}, {"extra", {1, 2}}});
  c = rerank_native::config_from_json(set.dump());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->hidden_act, tensor::Activation::GeluTanh);
  EXPECT_FLOAT_EQ(c->hidden_dropout_prob, 0.1f);
  EXPECT_EQ(c->num_labels, 2u);
}

TEST(RerankerConfig, ErrorsAndInvariants) {
  struct Case {
    std::string name;
    Json changes;
    std::vector<std::string> drop;
    std::string error;
  };
  // Each case drops or changes one key of a valid config; the message is matched by prefix.
  std::vector<Case> cases = {
      {"no type_vocab_size", Json::object(), {"type_vocab_size"}, "config: failed to parse JSON: missing field `type_vocab_size`"},
      {"unknown activation", {{"hidden_act", "gelu_fancy"}}, {}, "config: failed to parse JSON: unknown activation `gelu_fancy`"},
      {"hidden 0", {{"hidden_size", 0}}, {}, "config: invariant violated: hidden_size and num_attention_heads must be > 0"},
      {"not divisible", {{"hidden_size", 15}}, {}, "config: invariant violated: hidden_size must be divisible by num_attention_heads"},
      {"no layers", {{"num_hidden_layers", 0}}, {}, "config: invariant violated: num_hidden_layers must be > 0"},
      {"labels 0", {{"num_labels", 0}}, {}, "config: invariant violated: num_labels must be >= 1"},
      {"types 0", {{"type_vocab_size", 0}}, {}, "config: invariant violated: type_vocab_size must be >= 1"},
  };
  for (const auto& c : cases) {
    Json cfg = tiny::reranker_config({});
    cfg.update(c.changes);
    for (const auto& k : c.drop) cfg.erase(k);
    auto got = rerank_native::config_from_json(cfg.dump());
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().message().starts_with(c.error)) << c.name << ": " << got.error().message();
  }
}

// One directory serves every step. Staging it again restores a valid config, then the weights are
// removed, then rewritten without one tensor, then rewritten with every name prefixed.
TEST(NativeRerankerOpen, FailuresGiveTheirTexts) {
  tiny::TempDir dir;
  tiny::stage_reranker(dir.path());
  Json three = tiny::reranker_config({});
  three["num_labels"] = 3;
  tiny::write_text(dir.path() / "config.json", three.dump());
  EXPECT_EQ(open_error(dir.path()),
            "config: invariant violated: num_labels must be 1 (one score per pair), got 3");

  tiny::stage_reranker(dir.path());
  std::string weights = (dir.path() / "model.safetensors").string();
  std::filesystem::remove(weights);
  EXPECT_EQ(open_error(dir.path()),
            "weights: safetensors read from " + weights + " failed: No such file or directory (os error 2)");

  tiny::Weights w = tiny::reranker_weights({});
  w.erase("classifier.out_proj.bias");
  tiny::write_weights(weights, w);
  // Weight-name failures during load are reported under the "forward" stage, not "weights".
  EXPECT_EQ(open_error(dir.path()), "forward: tensor: cannot find tensor classifier.out_proj.bias");

  // A reranker takes no "model." prefix off its names.
  tiny::Weights prefixed;
  for (auto& [name, t] : tiny::reranker_weights({})) prefixed["model." + name] = t;
  tiny::write_weights(weights, prefixed);
  // No prefixed name matches, so the first lookup, the word embeddings, is the one that fails.
  EXPECT_EQ(open_error(dir.path()), "forward: tensor: cannot find tensor roberta.embeddings.word_embeddings.weight");
}

// Opens on the default CPU device: no "staying on Device::Cpu" event is expected, but exactly one
// warm-up event is.
TEST(NativeRerankerOpen, EmitsItsEventsButNoDeviceChoice) {
  tiny::TempDir dir;
  tiny::stage_reranker(dir.path());
  diag::ScopedCapture cap;
  auto r = NativeReranker::open(embed_native::opts_in_dir<NativeRerankerOpts>(dir.path()));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE((*r)->applies());
  auto loading = cap->with_message("native reranker loading");
  ASSERT_EQ(loading.size(), 1u);
  EXPECT_EQ(loading[0].field_text("backend"), "quorvel-rerank-native");
  EXPECT_EQ(loading[0].field_text("model"), "bge-reranker-v2-m3");
  EXPECT_EQ(cap->count("native reranker initialized"), 1u);
  EXPECT_EQ(cap->count("device_select: staying on Device::Cpu"), 0u);
  EXPECT_EQ(cap->count("device warm-up matmul completed"), 1u);
}

class NativeRerankerRun : public ::testing::Test {
 protected:
  void SetUp() override {
    tiny::RerankerShape shape;
    shape.max_positions = 520;
    tiny::stage_reranker(dir_.path(), shape);
    auto r = NativeReranker::open(embed_native::opts_in_dir<NativeRerankerOpts>(dir_.path()));
    ASSERT_TRUE(r) << r.error().message();
    reranker_ = *r;
  }
  std::vector<RerankCandidate> rerank(std::string query, std::vector<RerankCandidate> c) {
    auto out = rt::block_on(reranker_->rerank(query, std::move(c)));
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : std::vector<RerankCandidate>{};
  }
  // Scores one candidate alone, as the reference for the batched runs.
  float score(const std::string& query, const std::string& text) { return rerank(query, candidates({text}))[0].score; }
  tiny::TempDir dir_;
  std::shared_ptr<NativeReranker> reranker_;
};

TEST_F(NativeRerankerRun, NoCandidatesNoWork) { EXPECT_TRUE(rerank("alpha", {}).empty()); }

// Twenty candidates fill micro-batches of 8, 8 and 4. Each output must keep its own text and
// metadata, score in [0, 1] and match its solo score.
TEST_F(NativeRerankerRun, TwentyCandidatesAreScoredAndSortedBestFirst) {
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < 20; ++i) texts.push_back(words_from(i, 1 + i % 5));
  auto out = rerank("alpha bravo", candidates(texts));
  ASSERT_EQ(out.size(), 20u);
  std::set<std::string> ids;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto& c = out[i];
    ids.insert(c.id);
    std::size_t n = std::stoul(c.id.substr(2));
    EXPECT_EQ(c.text, texts[n]);
    EXPECT_EQ(c.metadata, (Json{{"n", n}}));
    EXPECT_GE(c.score, 0.0f);
    EXPECT_LE(c.score, 1.0f);
    EXPECT_NEAR(c.score, score("alpha bravo", texts[n]), 1e-6) << "its own score, whatever its micro-batch";
    if (i) {
      EXPECT_GE(out[i - 1].score, c.score);
    }
  }
  EXPECT_EQ(ids.size(), 20u);
  // Guards against every score being equal, which would make the ordering checks hollow.
  EXPECT_NE(out.front().score, out.back().score);
}

// The tiny tokenizer does not normalise, so only the reranker's own NFC step
// scores the decomposed pair as the composed one.
TEST_F(NativeRerankerRun, DecomposedPairsScoreAsComposed) {
  const float composed = score("caf\xc3\xa9 alpha", "na\xc3\xafve bravo");
  EXPECT_EQ(score("cafe\xcc\x81 alpha", "nai\xcc\x88ve bravo"), composed);
  // Guards against a constant score, which would make the equality above hollow.
  EXPECT_NE(score("zulu alpha", "zulu bravo"), composed);
}

// The three identical "lima" pairs score the same, so only the stable sort fixes their relative
// order.
TEST_F(NativeRerankerRun, EqualScoresKeepTheirInputOrder) {
  auto out = rerank("kilo", candidates({"lima", "mike mike", "lima", "lima"}));
  std::vector<std::string> twins;
  for (const auto& c : out)
    if (c.text == "lima") twins.push_back(c.id);
  EXPECT_EQ(twins, (std::vector<std::string>{"id0", "id2", "id3"}));
}

TEST_F(NativeRerankerRun, LongPairsLoseTokensFromTheLongerSideFirst) {
  // The query is far shorter than the text, so all truncation falls on the text.
  std::string query = words_from(0, 100);
  std::string text = words_from(3, 600);
  // 512 tokens: 4 specials, the whole 100-word query and the first 408 words of the text.
  float cut = score(query, text);
  // Words past the cut cannot change the score.
  EXPECT_EQ(cut, score(query, text + "zulu zulu zulu"));
  EXPECT_EQ(cut, score(query, words_from(3, 408)));
  // One word fewer falls below the cut and changes the input, so the score must differ.
  EXPECT_NE(cut, score(query, words_from(3, 407)));
}
