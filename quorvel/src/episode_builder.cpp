/*
 * Builds an Episode in steps: make sets source and content, with_metadata merges keys with the
 * later value winning, and into_episode consumes the builder, generating an id unless one was set
 * and stamping times from the clock.
 */
#include "quorvel/engine/episode_builder.hpp"

namespace quorvel {

EpisodeBuilder EpisodeBuilder::make(std::string source, std::string content) {
  EpisodeBuilder b;
  b.source = std::move(source);
  b.content = std::move(content);
  return b;
}

EpisodeBuilder EpisodeBuilder::with_metadata(Metadata more) && {
  for (auto& [key, value] : more) metadata.insert_or_assign(key, std::move(value));
  return std::move(*this);
}

Episode EpisodeBuilder::into_episode(Scope scope, HlcClock& clock) && {
  Episode e;
  e.id = id ? *id : Ulid::generate();
  e.scope = std::move(scope);
  e.source = std::move(source);
  e.content = std::move(content);
  e.t_ref = t_ref;
  e.bt = BiTemporal::now(clock);
  e.metadata = std::move(metadata);
  return e;
}

}  // namespace quorvel
