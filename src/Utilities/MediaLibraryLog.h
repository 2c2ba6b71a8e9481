#pragma once

namespace velmora {

// Sends libavcodec's and libavutil's messages to the video logger, under
// the per-peer limit, in place of their own lines on standard
// error: a stream of undecodable pictures makes them at the stream's rate.
// Idempotent; call before the first decoder opens.
void routeMediaLibraryLog();

}  // namespace velmora
