// libFuzzer target for the control-request parser and the views built on it.
#include <cstddef>
#include <cstdint>

#include "AirPlay/AirPlayControlRequest.h"

using velmora::AirPlayControlRequest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velmora::ByteSpan buffer(data, size);
  auto result = AirPlayControlRequest::parse(buffer);
  if (!result) {
    (void)toString(result.error());
    return 0;
  }
  if (!result->has_value()) return 0;
  const auto& [request, consumed] = **result;
  if (consumed > size || request.body.size() > static_cast<std::size_t>(AirPlayControlRequest::maximumContentLength)) {
    __builtin_trap();
  }
  // The request alone, without what follows it, parses to the same thing.
  auto again = AirPlayControlRequest::parse(buffer.first(consumed));
  if (!again || !again->has_value() || **again != **result) __builtin_trap();

  (void)request.headerValue("CSeq");
  (void)request.routePath();
  (void)request.routePathWithoutQuery();
  (void)request.routeQuery();
  (void)request.sanitizedHeadersForLog();
  return 0;
}
