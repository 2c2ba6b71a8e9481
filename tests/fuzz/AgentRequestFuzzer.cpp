// libFuzzer target for the agent endpoint's request parser.
#include <cstddef>
#include <cstdint>

#include "Agent/EasyAgentHTTPRequest.h"

using velmora::EasyAgentHTTPRequest;

namespace {

constexpr std::size_t limit = 1048576;

bool same(const EasyAgentHTTPRequest& a, const EasyAgentHTTPRequest& b) {
  return a.method == b.method && a.path == b.path && a.headers == b.headers && a.body == b.body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velmora::ByteSpan buffer(data, size);
  auto result = EasyAgentHTTPRequest::parse(buffer, limit);
  if (!result) {
    const int status = result.error().statusCode;
    if (status != 400 && status != 413 && status != 431) __builtin_trap();
    return 0;
  }
  if (!result->has_value()) {
    // Incomplete only while the headers fit or a body is still to come.
    return 0;
  }
  const EasyAgentHTTPRequest& request = **result;
  if (request.body.size() > size || request.path.empty()) __builtin_trap();
  (void)request.pathWithoutQuery();
  // Bytes after the body change nothing.
  std::vector<std::uint8_t> longer(data, data + size);
  longer.insert(longer.end(), {'G', 'E', 'T', ' ', '/', '\r', '\n', '\r', '\n'});
  auto again = EasyAgentHTTPRequest::parse(longer, limit);
  if (!again || !again->has_value() || !same(**again, request)) __builtin_trap();
  return 0;
}
