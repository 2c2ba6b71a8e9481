/*
 * Launches a detached std::thread and turns the exception of a failed launch into false.
 */
#include "Platform/Core/DetachedThread.h"

#include <exception>
#include <thread>

namespace velmora {

bool startDetachedThread(std::function<void()> body) noexcept {
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace velmora
