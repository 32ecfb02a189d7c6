// An episode's payload without a scope; a scoped view stamps and ingests it.
#pragma once

#include <optional>
#include <string>

#include "quorvel/core/hlc.hpp"
#include "quorvel/core/primitives.hpp"
#include "quorvel/core/scope.hpp"
#include "quorvel/rfc3339.hpp"
#include "quorvel/ulid.hpp"

namespace quorvel {

struct EpisodeBuilder {
  std::optional<Ulid> id;  // nothing sets it: every episode gets a new id
  std::string source;
  std::string content;
  std::optional<UtcDateTime> t_ref;
  Metadata metadata;

  static EpisodeBuilder make(std::string source, std::string content);

  // Merges `more` in; its keys replace existing ones.
  EpisodeBuilder with_metadata(Metadata more) &&;
  // The episode in `scope`, both intervals opened at one tick of `clock`.
  Episode into_episode(Scope scope, HlcClock& clock) &&;
};

}  // namespace quorvel
