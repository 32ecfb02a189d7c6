// What every native model does while it opens: make sure the process-wide
// compute pool exists (sized to the physical cores), settle the device, and
// run one tiny product on it. Each model kind passes its own once-flag and
// labels, so each reports under its own name.
#pragma once

#include <cstddef>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "quorvel/tensor/tensor.hpp"

namespace quorvel::tensor {

// Name heading the pool's two log messages.
inline constexpr std::string_view kPoolName = "quorvel-compute";

using PoolInstaller = std::expected<void, std::string> (*)(std::size_t threads);

// Once per `guard`: installs the process-wide pool with max(cores, 1)
// threads and emits the info event "<pool> global pool installed at
// physical-core count" (fields backend, physical_cores), or, when a pool
// exists already, the debug event "<pool> global pool already initialized;
// leaving as-is" (fields backend, error). Later calls with the same guard do
// nothing. `cores` and `install` default to the platform's count and the
// real pool.
void ensure_physical_core_pool(std::once_flag& guard, std::string_view backend, std::string_view target,
                               std::optional<std::size_t> cores = std::nullopt, PoolInstaller install = nullptr);

// The device to use for a request (none means the CPU). Choosing the CPU emits
// the debug event "device_select: staying on Device::Cpu" when
// `announce_cpu` is set.
Device select_device(std::optional<Device> requested, bool announce_cpu, std::string_view target);

using WarmupProduct = std::expected<Tensor, Error> (*)(const Tensor& a, const Tensor& b);

// Multiplies two 4 x 4 zero matrices on the device; emits "device warm-up
// matmul completed" (info, field device) or "device warm-up matmul failed
// (best-effort)" (warn, fields device, error). Never fails. `product`
// defaults to the library's matrix product.
void warmup_device(Device device, std::string_view target, WarmupProduct product = nullptr);

}  // namespace quorvel::tensor
