/*
 * Provides startup services for the CPU tensor backend: a one-time install of the global compute
 * pool sized to physical cores, a device choice that defaults to the CPU, and a small warm-up
 * multiply. Each takes an optional function that replaces its default, and its outcome is only
 * logged through diag, never returned.
 */
#include "quorvel/tensor/services.hpp"

#include "quorvel/diag.hpp"
#include "quorvel/tensor/ops.hpp"
#include "quorvel/tensor/pool.hpp"

namespace quorvel::tensor {

void ensure_physical_core_pool(std::once_flag& guard, std::string_view backend, std::string_view target,
                               std::optional<std::size_t> cores, PoolInstaller install) {
  // call_once lets only the first call per guard install; later calls return at once, even with a
  // different core count.
  std::call_once(guard, [&] {
    std::size_t threads = std::max<std::size_t>(cores.value_or(physical_core_count()), 1);
    // install_global fails when a global pool already exists, e.g. one made earlier by
    // ComputePool::global(); that pool is left in place.
    auto installed = (install ? install : &ComputePool::install_global)(threads);
    std::string name(kPoolName);
    if (installed)
      diag::info(target, name + " global pool installed at physical-core count",
                 {{"backend", backend}, {"physical_cores", static_cast<std::uint64_t>(threads)}});
    else
      diag::debug(target, name + " global pool already initialized; leaving as-is",
                  {{"backend", backend}, {"error", installed.error()}});
  });
}

Device select_device(std::optional<Device> requested, bool announce_cpu, std::string_view target) {
  // With no request the device is Cpu; any other device is returned as given.
  Device device = requested.value_or(Device::Cpu);
  if (device != Device::Cpu) {
    diag::debug(target, "device_select: caller-provided device honored verbatim", {{"requested", debug_name(device)}});
    return device;
  }
  if (announce_cpu) diag::debug(target, "device_select: staying on Device::Cpu");
  return device;
}

void warmup_device(Device device, std::string_view target, WarmupProduct multiply) {
  // A 4x4 zero product runs the multiply path once; the result is discarded, and a failure only
  // produces a warning.
  Tensor a = Tensor::zeros({4, 4});
  Tensor b = Tensor::zeros({4, 4});
  auto product = (multiply ? multiply : &matmul)(a, b);
  if (product)
    diag::info(target, "device warm-up matmul completed", {{"device", debug_name(device)}});
  else
    diag::warn(target, "device warm-up matmul failed (best-effort)",
               {{"device", debug_name(device)}, {"error", product.error().message()}});
}

}  // namespace quorvel::tensor
