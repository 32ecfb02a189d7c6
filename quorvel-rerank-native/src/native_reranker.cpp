#include "quorvel/rerank_native/native_reranker.hpp"

#include <fstream>

namespace quorvel {

std::expected<SharedReranker, NativeRerankerError> NativeReranker::open(const NativeRerankerOpts& opts) {
  if (!std::ifstream(opts.config_path))
    return std::unexpected(NativeRerankerError{"config: cannot read " + opts.config_path.string()});
  return std::unexpected(NativeRerankerError{"forward: native inference is not available in this build"});
}

}  // namespace quorvel
