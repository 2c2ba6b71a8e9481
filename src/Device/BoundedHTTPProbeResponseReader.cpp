#include "Device/BoundedHTTPProbeResponseReader.h"

#include <algorithm>

namespace velmora {

void BoundedHTTPProbeResponseReader::data(const Request& request, QObject& session, DispatchQueue& queue,
                                          int maximumBytes, std::function<void(Result)> done) {
  const int cap = std::max(maximumBytes, 1);
  HttpExchange::Request exchange;
  exchange.url = request.url;
  exchange.maximumBodyBytes = static_cast<std::size_t>(cap);
  exchange.requireReadableContentLength = true;
  // A probe is bounded in time as a whole, not only between bytes.
  exchange.idleTimeout = request.timeout;
  exchange.totalTimeout = request.timeout;
  exchange.oneConnectionAtATime = true;  // the phone's server, through a tunnel that mixes up overlapping connections
  HttpExchange::start(session, queue, std::move(exchange),
                      [cap, done = std::move(done)](std::expected<HttpExchange::Response, HttpExchange::Error> r) {
                        if (!done) return;
                        if (!r) {
                          if (r.error().kind == HttpExchange::Error::Kind::tooLarge)
                            return done(std::unexpected(Failure{BoundedHTTPProbeError{cap}}));
                          return done(std::unexpected(Failure{r.error()}));
                        }
                        done(Response{r->status, std::move(r->body)});
                      });
}

}  // namespace velmora
