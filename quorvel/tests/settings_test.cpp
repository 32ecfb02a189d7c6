/*
 * Tests the settings resolvers that read environment variables. Each case sets or unsets one
 * variable inside an EnvGuard, captures diagnostics, and checks both the resolved value and the
 * exact warning. Together the cases pin the parsing rules: unset or empty falls back silently,
 * surrounding whitespace and a leading plus are accepted, and anything else warns and uses the
 * default. The directory test covers the fallback chain from an explicit directory through
 * XDG_CACHE_HOME and HOME to the current directory.
 */
#include <gtest/gtest.h>

#include "env_guard.hpp"
#include "quorvel/diag.hpp"
#include "quorvel/engine/settings.hpp"

using namespace quorvel;
using testing_env::EnvGuard;

TEST(Settings, EmbedDimValues) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t result;
    const char* warning;  // nullptr: none
  };
  // A parsed zero still gets the default, but under its own message, apart from text that does not
  // parse at all.
  const char* zero = "QUORVEL_EMBED_DIM=0 is invalid (storage rejects dim=0); using default";
  const char* invalid = "QUORVEL_EMBED_DIM is not a valid positive integer; using default";
  // An empty string is silent while "   " warns, so emptiness is judged before trimming. One past
  // UINT64_MAX overflows and warns, while UINT64_MAX itself is accepted unchanged.
  const Case cases[] = {
      {std::nullopt, 768, nullptr}, {"", 768, nullptr},     {" 512 ", 512, nullptr},
      {"+512", 512, nullptr},       {"0", 768, zero},        {" 0 ", 768, zero},
      {"-5", 768, invalid},         {"abc", 768, invalid},   {"   ", 768, invalid},
      {"+", 768, invalid},          {"1.5", 768, invalid},   {"18446744073709551616", 768, invalid},
      {"18446744073709551615", UINT64_MAX, nullptr},
  };
  for (const auto& c : cases) {
    // A fresh guard per case means each case starts from the outer environment and restores it
    // when the iteration ends.
    EnvGuard env;
    if (c.value) env.set("QUORVEL_EMBED_DIM", *c.value);
    else env.unset("QUORVEL_EMBED_DIM");
    // Capture starts at Warn, so an empty event list means no warning or error was raised.
    diag::ScopedCapture capture(diag::Level::Warn);
    EXPECT_EQ(settings::resolve_embed_dim(), c.result) << c.value.value_or("<unset>");
    auto events = capture->events();
    if (!c.warning) {
      EXPECT_TRUE(events.empty()) << c.value.value_or("<unset>");
      continue;
    }
    // ASSERT stops the case before events[0] is read if it is absent. Dereferencing c.value is
    // sound here because every warning case sets a value.
    ASSERT_EQ(events.size(), 1u) << *c.value;
    EXPECT_EQ(events[0].message, c.warning);
    EXPECT_EQ(events[0].target, "quorvel::handle");
    EXPECT_EQ(events[0].field_text("env"), "QUORVEL_EMBED_DIM");
    // The reported value is the raw text, so " 0 " is logged with its spaces.
    EXPECT_EQ(events[0].field_text("value"), *c.value);
    EXPECT_EQ(events[0].field_text("default"), "768");
  }
}

TEST(Settings, PrewarmZeroAndResolvedOnce) {
  // The resolved-value event is reported only once, so it is rearmed here in case an earlier test
  // already used it up.
  diag::rearm_once_guards();
  diag::ScopedCapture capture;
  EnvGuard env;
  env.set("QUORVEL_PREWARM_CONCURRENCY", "0");
  // Zero is rejected and replaced by the default of 4.
  EXPECT_EQ(settings::resolve_prewarm_concurrency(), 4u);
  env.set("QUORVEL_PREWARM_CONCURRENCY", "9");
  EXPECT_EQ(settings::resolve_prewarm_concurrency(), 9u);
  // The later call with 9 adds no warning, so exactly one is counted.
  EXPECT_EQ(capture->count("QUORVEL_PREWARM_CONCURRENCY=0 is invalid (would skip all warm-ups); using default"), 1u);
  // Only the first call reports, with its own result.
  auto resolved = capture->with_message("prewarm_concurrency_resolved");
  ASSERT_EQ(resolved.size(), 1u);
  // The second call still returned 9, so the value is recomputed each call while only the first
  // call reports it.
  EXPECT_EQ(resolved[0].field_text("prewarm_concurrency"), "4");
}

TEST(Settings, CacheCapacity) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t result;
    bool warns;
  };
  // Unlike the embed dimension, zero is a valid capacity here and passes through without a
  // warning.
  const Case cases[] = {{std::nullopt, 2048, false}, {"", 2048, false}, {" 16 ", 16, false}, {"+16", 16, false},
                        {"0", 0, false},             {" 0 ", 0, false}, {"-1", 2048, true}, {"word", 2048, true},
                        {"  ", 2048, true}};
  for (const auto& c : cases) {
    EnvGuard env;
    if (c.value) env.set("QUORVEL_EMBED_CACHE_CAPACITY", *c.value);
    else env.unset("QUORVEL_EMBED_CACHE_CAPACITY");
    diag::ScopedCapture capture;
    EXPECT_EQ(settings::embed_cache_capacity(), c.result);
    EXPECT_EQ(capture->count("QUORVEL_EMBED_CACHE_CAPACITY is not a valid non-negative integer; using default"),
              c.warns ? 1u : 0u);
  }
}

TEST(Settings, ModelDirectories) {
  EnvGuard env;
  env.set("XDG_CACHE_HOME", "/xdg");
  env.set("QUORVEL_EMBEDDER_DIR", "   ");
  // A whitespace-only directory counts as unset, so the path is built from XDG_CACHE_HOME plus
  // quorvel/models and the model name.
  EXPECT_EQ(settings::embedder_dir(), "/xdg/quorvel/models/granite-embedding-311m-multilingual-r2");
  env.set("QUORVEL_EMBEDDER_DIR", "/models/e ");
  EXPECT_EQ(settings::embedder_dir(), "/models/e ");  // untrimmed
  env.unset("QUORVEL_RERANKER_DIR");
  env.unset("XDG_CACHE_HOME");
  env.set("HOME", "/home/u");
  // With XDG_CACHE_HOME gone, HOME/.cache takes its place.
  EXPECT_EQ(settings::reranker_dir(), "/home/u/.cache/quorvel/models/bge-reranker-v2-m3");
  env.unset("HOME");
  // With neither variable set, the path becomes relative to the current directory.
  EXPECT_EQ(settings::reranker_dir(), "./quorvel/models/bge-reranker-v2-m3");
}
