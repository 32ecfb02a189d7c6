/*
 * Opens the storage backend and reports what it offers. Connecting runs three steps in order: it
 * opens the client with the vector dimension, probes whether the server has native queue commands,
 * and sweeps leftover claims. Only after these steps is the storage built, holding the client and
 * the probe result. Searches and health checks are forwarded to the client.
 */
#include "quorvel/storage_vesk/storage.hpp"

namespace quorvel::storage_vesk {

rt::Task<StorageResult<std::shared_ptr<VeskStorage>>> VeskStorage::connect_with_dim(std::string url,
                                                                                    std::size_t dim) {
  auto connecting = client::VeskClient::connect_with_dim(std::move(url), dim);
  auto c = co_await std::move(connecting);
  if (!c) co_return std::unexpected(std::move(c.error()));
  auto probing = queue::supports_native_queue(*c);
  auto native = co_await std::move(probing);
  if (!native) co_return std::unexpected(std::move(native.error()));
  // What writers that crashed or went idle left of their claims.
  auto sweeping = atomic::sweep_claims(c->client, c->clock_skew);
  co_await std::move(sweeping);
  co_return std::shared_ptr<VeskStorage>(new VeskStorage(std::move(*c), *native));
}

StorageCapabilities VeskStorage::capabilities() const {
  StorageCapabilities c;
  c.figure = 512;
  // The widest vector accepted is the dimension given at connect.
  c.max_vector_dim = static_cast<std::uint32_t>(client_.dim);
  c.flag_3 = true;
  c.flag_4 = true;
  // Queue support is the result of the probe at connect and is not checked again later.
  c.queues = native_queue_;
  c.native_fusion = true;
  c.flag_7 = true;
  c.flag_8 = true;
  return c;
}

rt::Task<StorageResult<void>> VeskStorage::health_check() {
  auto pinging = client_.ping();
  co_return co_await std::move(pinging);
}

rt::Task<std::expected<std::vector<TextSearchHit>, std::string>> VeskStorage::hybrid_search(
    const HybridSearchRequest& request) {
  auto searching = vesk_hybrid_search(client_.client.text(), request);
  co_return co_await std::move(searching);
}

}  // namespace quorvel::storage_vesk
