// A frame request from its bytes to the serialised JPEG reply (parse,
// authorise, encode, serialise), against a plain tjCompress2 of the same
// 1170 x 2532 picture with the same settings (4:2:0, quality 82, accurate
// DCT, a reused buffer).
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <QImage>
#include <QPainter>

#include "Agent/EasyAgentEndpointAccessControl.h"
#include "Agent/EasyAgentEndpointServer.h"
#include "Agent/EasyAgentHTTPRequest.h"
#include "support/QtBenchMain.h"

using namespace velmora;

namespace {

// A phone screen's worth of gradients, text-like stripes and flat areas.
const QImage& picture() {
  // The picture is drawn on the first call only; later calls return the same image, so both
  // benchmarks encode identical pixels.
  static const QImage frame = [] {
    QImage image(1170, 2532, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y) {
      auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
      // Integer scaling keeps red and green below 255: the last column gives 1169 * 255 / 1170 =
      // 254. The XOR for blue can pass 255, since y / 5 reaches 506, so it is masked to one byte.
      for (int x = 0; x < image.width(); ++x) row[x] = qRgb(x * 255 / 1170, y * 255 / 2532, ((x / 7) ^ (y / 5)) & 0xFF);
    }
    QPainter painter(&image);
    painter.fillRect(60, 300, 1050, 600, QColor(250, 250, 250));
    for (int line = 0; line < 20; ++line)
      painter.fillRect(100, 330 + line * 28, 200 + (line * 131) % 800, 12, Qt::black);
    return image;
  }();
  return frame;
}

void BM_AgentFrameRequestJpeg(benchmark::State& state) {
  const std::string token = EasyAgentEndpointAccessControl::makeAccessToken(32);
  const Bytes request = bytesFromString("GET /agent/v1/frame/latest.jpg HTTP/1.1\r\nHost: 127.0.0.1:9610\r\n"
                                        "User-Agent: agent/1.0\r\nAccept: */*\r\nAuthorization: Bearer " +
                                        token + "\r\n\r\n");
  // QImage shares its pixels between copies, so handing one out per request does not copy the
  // picture.
  const EasyAgentEndpointServer::FrameProvider provider = [] { return std::optional<QImage>(picture()); };
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto parsed = EasyAgentHTTPRequest::parse(request, EasyAgentEndpointServer::maximumBufferedBytes);
    // The result has two layers, and both must hold a value before the headers can be read.
    if (!parsed || !*parsed || !EasyAgentEndpointAccessControl::isAuthorized((*parsed)->headers, token)) {
      state.SkipWithError("request refused");
      return;
    }
    auto reply = EasyAgentEndpointServer::latestFrameResponse(EasyAgentFrameFormat::jpeg, provider).serialized();
    // This counts the whole serialised reply, not the JPEG alone as jpeg_bytes does below.
    bytes = reply.size();
    benchmark::DoNotOptimize(reply.data());
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}

void BM_PlainTjCompress2(benchmark::State& state) {
  const QImage& frame = picture();
  tjhandle handle = tjInitCompress();
  // This is the worst-case JPEG size for these dimensions and subsampling; TJFLAG_NOREALLOC needs
  // a buffer that large because it may not grow.
  unsigned long capacity = tjBufSize(frame.width(), frame.height(), TJSAMP_420);
  unsigned char* buffer = tjAlloc(static_cast<int>(capacity));
  std::size_t bytes = 0;
  for (auto _ : state) {
    // tjCompress2 writes the JPEG's length back into size, so each iteration starts again from the
    // capacity.
    unsigned long size = capacity;
    if (tjCompress2(handle, frame.constBits(), frame.width(), static_cast<int>(frame.bytesPerLine()), frame.height(),
                    TJPF_BGRX, &buffer, &size, TJSAMP_420, 82, TJFLAG_ACCURATEDCT | TJFLAG_NOREALLOC) != 0) {
      state.SkipWithError(tjGetErrorStr2(handle));
      // Leaving the loop instead of returning lets the buffer and the handle still be released
      // below.
      break;
    }
    bytes = size;
    benchmark::DoNotOptimize(buffer);
  }
  state.counters["jpeg_bytes"] = static_cast<double>(bytes);
  tjFree(buffer);
  tjDestroy(handle);
}

}  // namespace

BENCHMARK(BM_AgentFrameRequestJpeg)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_PlainTjCompress2)->MinTime(2.0)->UseRealTime();

int main(int argc, char** argv) { return velmora::bench::runQtBenchmarks(argc, argv); }
