#include "quorvel/embed_native/native_embedder.hpp"

#include <fstream>

namespace quorvel {

std::expected<SharedEmbedder, NativeEmbedderError> NativeEmbedder::open(const NativeEmbedderOpts& opts) {
  if (!std::ifstream(opts.config_path))
    return std::unexpected(NativeEmbedderError{"config: cannot read " + opts.config_path.string()});
  return std::unexpected(NativeEmbedderError{"forward: native inference is not available in this build"});
}

}  // namespace quorvel
