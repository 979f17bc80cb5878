// The environment's change count, shared by both backends.
#include <atomic>

#include "platform/env.hpp"

namespace vqs::platform {
namespace {

std::atomic<std::uint64_t> g_generation{0};

}  // namespace

std::uint64_t env_generation() {
    return g_generation.load(std::memory_order_acquire);
}

void detail::note_env_changed() {
    g_generation.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace vqs::platform
