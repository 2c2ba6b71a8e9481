#pragma once

#include <functional>

namespace velmora {

// Runs `body` on a thread of its own, detached. False when the system gives
// no thread (out of address space or tasks): `body` then never runs, and the
// caller goes on without it rather than the process ending.
bool startDetachedThread(std::function<void()> body) noexcept;

}  // namespace velmora
