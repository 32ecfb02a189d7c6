#include <cstdlib>

#include "quorvel/core/env.hpp"
#include "quorvel/core/text.hpp"
#include "quorvel/diag.hpp"
#include "quorvel/engine/pipelines.hpp"

namespace quorvel {


namespace {

constexpr std::string_view kTarget = "quorvel::graph_pipeline";

}  // namespace

bool GraphPipelineHandle::initial_state_from_value(std::string_view value) {
  return value == "1" || value == "true" || value == "TRUE" || value == "on" || value == "ON";
}

bool GraphPipelineHandle::initial_state_from_env() {
  auto value = env::utf8("QUORVEL_GRAPH_ENABLED");
  return value && initial_state_from_value(*value);
}

void GraphPipelineHandle::set(bool on) {
  std::unique_lock lock(switch_mu_);
  if (enabled_ == on) return;
  enabled_ = on;
  // Logged under the lock so concurrent switches log in the order they took effect.
  diag::info(kTarget, "graph_pipeline_state_changed", {{"state", on ? "enabled" : "disabled"}});
}

void GraphPipelineHandle::enable() { set(true); }
void GraphPipelineHandle::disable() { set(false); }

bool GraphPipelineHandle::is_enabled() const {
  std::shared_lock lock(switch_mu_);
  return enabled_;
}

std::shared_ptr<Extractor> GraphPipelineHandle::snapshot_extractor() const {
  std::shared_lock lock(extractor_mu_);
  return extractor_;
}

void GraphPipelineHandle::install_extractor(std::shared_ptr<Extractor> extractor) {
  std::unique_lock lock(extractor_mu_);
  extractor_.swap(extractor);  // the previous one is released with the argument, after the lock
}

}  // namespace quorvel
