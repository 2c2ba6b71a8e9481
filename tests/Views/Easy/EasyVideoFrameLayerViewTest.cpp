// The Easy picture layer: frames and capture buffers on screen, compared with
// ImageMagick against the source scaled alike; only the newest of a burst is
// painted; a change of source ends the old subscriptions; the cable path on
// the capture's videotestsrc stand-in.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QPainter>
#include <atomic>
#include <filesystem>
#include <thread>

extern "C" {
#include <libavutil/frame.h>
}

#include "Device/IOSScreenCaptureDeviceMonitor.h"
#include "Display/IOSScreenCaptureManager.h"
#include "Platform/Capture/CaptureDevice.h"
#include "Platform/Video/VideoImageBuffer.h"
#include "Platform/Video/VideoImageConverter.h"
#include "Views/Easy/EasyVideoFrameLayerView.h"
#include "Views/WidgetTestSupport.h"
#include "support/TestPaths.h"
#include "support/TestSupport.h"

using namespace velmora;
using namespace std::chrono_literals;
using velmora::test::waitUntil;

// A source with the two signals of a video source.
class FakeVideoSource : public QObject {
  Q_OBJECT
 signals:
  void framePublished(const QImage& frame);
  void sampleBufferPublished(const std::shared_ptr<velmora::CaptureSampleBuffer>& sampleBuffer);
};

namespace {

// A phone picture without fine detail, so that two good scalers agree on it:
// four quarters with soft gradients.
QImage phonePicture(int width, int height, int tint = 0) {
  QImage image(width, height, QImage::Format_RGB32);
  for (int y = 0; y < height; ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < width; ++x) {
      const bool right = x >= width / 2, bottom = y >= height / 2;
      const int g = 255 * y / height;
      line[x] = right ? (bottom ? qRgb(230, 200 - g / 4, tint) : qRgb(40, 180, 60 + g / 3))
                      : (bottom ? qRgb(40 + tint, 80, 220) : qRgb(220, 40 + g / 4, 40));
    }
  }
  return image;
}

QImage solid(QSize size, QColor colour) {
  QImage image(size, QImage::Format_RGB32);
  image.fill(colour);
  return image;
}

// What the layer should show: the picture aspect-fit with smooth scaling on the backing.
QImage scaledAlike(const QImage& picture, QSize surface, QColor backing) {
  QImage expected = solid(surface, backing);
  const QSize fitted = picture.size().scaled(surface, Qt::KeepAspectRatio);
  QPainter p(&expected);
  p.drawImage(QPoint((surface.width() - fitted.width()) / 2, (surface.height() - fitted.height()) / 2),
              picture.scaled(fitted, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
  return expected;
}

const std::filesystem::path kShots = std::filesystem::path(velmora::test::binaryDir()) / "screenshots";

// ImageMagick's normalised RMSE between the two pictures, which stay in
// build/screenshots/ for review.
double rmse(const QImage& shown, const QImage& expected, const std::string& name) {
  std::filesystem::create_directories(kShots);
  const auto a = (kShots / ("easy-frames-" + name + "-shown.png")).string();
  const auto b = (kShots / ("easy-frames-" + name + "-expected.png")).string();
  shown.save(QString::fromStdString(a));
  expected.save(QString::fromStdString(b));
  auto r = velmora::test::runCommand({"compare", "-metric", "RMSE", a, b, "null:"});
  // "12.3 (0.0019)" on standard error; exit 1 only means "not identical".
  const auto open = r.err.find('(');
  if (r.exitCode > 1 || open == std::string::npos) return 1.0;
  return std::stod(r.err.substr(open + 1));
}

// A BGRA capture buffer of one colour, as the capture pipeline makes them.
std::shared_ptr<CaptureSampleBuffer> bgraBuffer(QSize size, QColor colour) {
  gst_init(nullptr, nullptr);
  const gsize bytes = gsize(size.width()) * size.height() * 4;
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, bytes, nullptr);
  GstMapInfo map;
  gst_buffer_map(buffer, &map, GST_MAP_WRITE);
  const QImage picture = solid(size, colour);
  std::memcpy(map.data, picture.constBits(), bytes);
  gst_buffer_unmap(buffer, &map);
  GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRA", "width", G_TYPE_INT, size.width(),
                                      "height", G_TYPE_INT, size.height(), nullptr);
  GstSample* sample = gst_sample_new(buffer, caps, nullptr, nullptr);
  auto result = CaptureSampleBuffer::make(sample, CaptureSampleBuffer::Kind::video);
  gst_sample_unref(sample);
  gst_caps_unref(caps);
  gst_buffer_unref(buffer);
  return result;
}

// Counts the paints of a widget and notes what each one drew.
struct PaintCounter : QObject {
  EasyVideoFrameLayerView& view;
  int paints = 0;
  qint64 lastFrameKey = 0;
  explicit PaintCounter(EasyVideoFrameLayerView& v) : view(v) { v.installEventFilter(this); }
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) {
      ++paints;
      lastFrameKey = view.frame().cacheKey();
    }
    return false;
  }
};

struct Layer {
  FakeVideoSource source;
  EasyVideoFrameLayerView view;
  std::vector<QSize> reports;
  explicit Layer(QSize surface = {390, 844}) {
    view.resize(surface);
    view.show();
    velmora::test::settle();
  }
  EasyVideoFrameLayerView::Configuration configuration(const std::string& id, FakeVideoSource& from,
                                                       QImage initial = {}, bool light = false) {
    EasyVideoFrameLayerView::Configuration c;
    c.sourceID = id;
    c.initialFrame = std::move(initial);
    c.framePublisher = EasyVideoFrameLayerView::framePublisher(&from);
    c.sampleBufferPublisher = EasyVideoFrameLayerView::sampleBufferPublisher(&from);
    c.usesLightBacking = light;
    c.onFrameSizeChange = [this](QSize size, const QImage&) { reports.push_back(size); };
    return c;
  }
  QImage shown() { return view.grab().toImage().convertToFormat(QImage::Format_RGB32); }
};

}  // namespace

TEST(EasyVideoFrameLayerView, FramesAreOnScreenAsTheSourceScaledAlike) {
  struct Case {
    const char* name;
    QSize frame, surface;
    bool light;
  } cases[] = {
      {"exact-fit", {1170, 2532}, {390, 844}, false},
      {"pillarbox-dark", {1170, 2532}, {600, 844}, false},
      {"letterbox-light", {2532, 1170}, {390, 844}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Layer layer(c.surface);
    const QImage frame = phonePicture(c.frame.width(), c.frame.height());
    layer.view.configure(layer.configuration("airplay", layer.source, {}, c.light));
    emit layer.source.framePublished(frame);
    // Shared, never converted or copied.
    EXPECT_EQ(layer.view.frame().constBits(), frame.constBits());
    const QColor backing = c.light ? Qt::white : Qt::black;
    EXPECT_LT(rmse(layer.shown(), scaledAlike(frame, c.surface, backing), c.name), 0.03);
  }
}

// A decoded picture shown smaller: once the layer has painted one, the
// converter knows the size and gives the next its copy at that size, which
// the layer draws as it is, looking like the picture scaled alike.
TEST(EasyVideoFrameLayerView, ADecodedPictureIsDrawnFromItsCopyAtTheShownSize) {
  AVFrame* yuv = av_frame_alloc();
  yuv->format = AV_PIX_FMT_YUV420P;
  yuv->width = 780;
  yuv->height = 1688;
  ASSERT_EQ(av_frame_get_buffer(yuv, 0), 0);
  for (int y = 0; y < yuv->height; ++y)
    for (int x = 0; x < yuv->width; ++x) yuv->data[0][y * yuv->linesize[0] + x] = std::uint8_t(30 + (x + y) / 12);
  for (int plane : {1, 2})
    for (int y = 0; y < yuv->height / 2; ++y)
      std::memset(yuv->data[plane] + y * yuv->linesize[plane], plane == 1 ? 90 : 170, yuv->width / 2);
  const VideoImageBuffer picture(yuv);
  av_frame_free(&yuv);
  VideoImageConverter converter;
  Layer layer;
  layer.view.configure(layer.configuration("airplay", layer.source));
  emit layer.source.framePublished(converter.makeImage(picture, QRect(0, 0, 780, 1688)));
  layer.shown();
  EXPECT_EQ(VideoImageConverter::shownSize(), QSize(390, 844));

  const QImage frame = converter.makeImage(picture, QRect(0, 0, 780, 1688));
  const QImage copy = VideoImageConverter::shownCopy(frame, {390, 844});
  ASSERT_FALSE(copy.isNull());
  emit layer.source.framePublished(frame);
  const QImage shown = layer.shown();
  EXPECT_EQ(shown, copy.convertToFormat(QImage::Format_RGB32));
  EXPECT_LT(rmse(shown, scaledAlike(frame, {390, 844}, Qt::black), "decoded"), 0.03);
}

TEST(EasyVideoFrameLayerView, ABurstOfFramesPaintsOnlyTheNewest) {
  Layer layer;
  layer.view.configure(layer.configuration("airplay", layer.source));
  PaintCounter counter(layer.view);
  std::vector<QImage> burst;
  for (int i = 0; i < 20; ++i) burst.push_back(phonePicture(1170, 2532, i * 10));
  for (const QImage& frame : burst) emit layer.source.framePublished(frame);
  ASSERT_TRUE(waitUntil([&] { return counter.paints > 0; }));
  velmora::test::settle();
  EXPECT_EQ(counter.paints, 1);
  EXPECT_EQ(counter.lastFrameKey, burst.back().cacheKey());
  // One size report for twenty frames of one size, and one for another size.
  velmora::test::settle();
  emit layer.source.framePublished(phonePicture(1206, 2622));
  velmora::test::settle();
  EXPECT_EQ(layer.reports, (std::vector<QSize>{{1170, 2532}, {1206, 2622}}));
  // An empty frame clears the picture and is no size.
  emit layer.source.framePublished(QImage());
  velmora::test::settle();
  EXPECT_EQ(layer.reports.size(), 2u);
  EXPECT_EQ(layer.shown().pixel(195, 422), qRgb(0, 0, 0));
}

TEST(EasyVideoFrameLayerView, SamplesFromTheStreamingThreadShowTheNewestThenResetToTheImage) {
  Layer layer;
  const QImage still = solid({390, 844}, QColor(10, 200, 30));
  layer.view.configure(layer.configuration("usb-native", layer.source, still));
  PaintCounter counter(layer.view);
  velmora::test::settle();  // the still picture on screen first
  std::vector<std::shared_ptr<CaptureSampleBuffer>> buffers;
  for (int i = 0; i < 30; ++i) buffers.push_back(bgraBuffer({117, 253}, QColor(i * 8, 40, 255 - i * 8)));
  std::thread streaming([&] {
    for (const auto& b : buffers) emit layer.source.sampleBufferPublished(b);
  });
  streaming.join();
  EXPECT_FALSE(layer.view.hasEnqueuedSample());  // the switch is a main-queue step
  const int before = counter.paints;
  ASSERT_TRUE(waitUntil([&] { return counter.paints > before; }));
  velmora::test::settle();
  EXPECT_TRUE(layer.view.hasEnqueuedSample());
  EXPECT_EQ(counter.paints - before, 1);  // one repaint for the whole burst
  EXPECT_EQ(buffers.front().use_count(), 1);  // the unshown ones were dropped
  EXPECT_EQ(layer.shown().pixel(195, 422), QColor(29 * 8, 40, 255 - 29 * 8).rgb());
  // Frames still reach the hidden image layer.
  const QImage next = solid({390, 844}, QColor(250, 250, 0));
  emit layer.source.framePublished(next);
  EXPECT_EQ(layer.shown().pixel(195, 422), QColor(29 * 8, 40, 255 - 29 * 8).rgb());

  // An empty value from the streaming thread returns to the image layer.
  std::thread([&] { emit layer.source.sampleBufferPublished(nullptr); }).join();
  ASSERT_TRUE(waitUntil([&] { return !layer.view.hasEnqueuedSample(); }));
  EXPECT_EQ(layer.shown().pixel(195, 422), qRgb(250, 250, 0));
  EXPECT_EQ(buffers.back().use_count(), 1);
}

TEST(EasyVideoFrameLayerView, AChangeOfSourceReplacesTheSubscriptions) {
  Layer layer;
  FakeVideoSource other;
  const QImage first = solid({1170, 2532}, Qt::red);
  layer.view.configure(layer.configuration("airplay", layer.source, first));
  // The same source with other publishers keeps its subscriptions and redraws the current frame.
  const QImage current = solid({1170, 2532}, Qt::blue);
  layer.view.configure(layer.configuration("airplay", other, current));
  EXPECT_EQ(layer.view.frame().cacheKey(), current.cacheKey());
  emit other.framePublished(solid({1170, 2532}, Qt::green));
  EXPECT_EQ(layer.view.frame().cacheKey(), current.cacheKey());
  velmora::test::settle();
  EXPECT_EQ(layer.reports, std::vector<QSize>{QSize(1170, 2532)});

  // Another source: the old one reaches nothing, a late buffer of it neither,
  // and the first frame is reported although its size is the same.
  layer.view.configure(layer.configuration("usb-native", other));
  emit layer.source.framePublished(solid({1170, 2532}, Qt::yellow));
  emit layer.source.sampleBufferPublished(bgraBuffer({64, 64}, Qt::white));
  velmora::test::settle();
  EXPECT_FALSE(layer.view.hasEnqueuedSample());
  EXPECT_TRUE(layer.view.frame().isNull());
  const QImage fromOther = solid({1170, 2532}, Qt::cyan);
  emit other.framePublished(fromOther);
  velmora::test::settle();
  EXPECT_EQ(layer.view.frame().cacheKey(), fromOther.cacheKey());
  EXPECT_EQ(layer.reports, (std::vector<QSize>{{1170, 2532}, {1170, 2532}}));
}

TEST(EasyVideoFrameLayerView, PrivacyBlurSoftensTheEdgesOfThePicture) {
  Layer layer;
  QImage halves = solid({1170, 2532}, Qt::black);
  QPainter(&halves).fillRect(585, 0, 585, 2532, Qt::white);
  layer.view.configure(layer.configuration("airplay", layer.source, halves));
  EXPECT_EQ(qGray(layer.shown().pixel(190, 422)), 0);
  layer.view.setPrivacyBlurRadius(28);
  const QImage blurred = layer.shown();
  // Near the edge the halves mix; far from it they keep their colours.
  EXPECT_GT(qGray(blurred.pixel(190, 422)), 40);
  EXPECT_LT(qGray(blurred.pixel(200, 422)), 215);
  EXPECT_LT(qGray(blurred.pixel(20, 422)), 20);
  blurred.save(QString::fromStdString((kShots / "easy-frames-privacy-blur.png").string()));
  EXPECT_GT(qGray(blurred.pixel(370, 422)), 250);
  layer.view.setPrivacyBlurRadius(0);
  EXPECT_EQ(qGray(layer.shown().pixel(190, 422)), 0);
}

TEST(EasyVideoFrameLayerView, TheCablePathShowsTheCaptureStandIn) {
  auto device = std::make_shared<CaptureDevice>(
      CaptureDevice::Identity{"iPhone test capture", "standin-frames", "05ac:12a8", ""},
      std::vector<CaptureFormat>{embeddedDeviceScreenRecordingFormat},
      "videotestsrc is-live=true pattern=smpte ! video/x-raw,width=390,height=844,framerate=30/1");
  auto manager = std::make_shared<IOSScreenCaptureManager>();
  Layer layer;
  EasyVideoFrameLayerView::Configuration c;
  c.sourceID = "usb-native";
  c.framePublisher = EasyVideoFrameLayerView::framePublisher(manager.get());
  c.sampleBufferPublisher = EasyVideoFrameLayerView::sampleBufferPublisher(manager.get());
  layer.view.configure(c);
  manager->startCapture(IOSScreenCaptureDeviceMonitor::descriptor(device, CaptureMediaType::muxed), "test", false);
  ASSERT_TRUE(waitUntil(
      [&] {
        MainQueue::shared().drain();
        return layer.view.hasEnqueuedSample() && manager->currentFrame();
      },
      60s));
  velmora::test::settle();
  // The buffers on screen are the pattern the converted frames show, above
  // its noise field, which changes with every buffer.
  const QRect bars(0, 0, 390, 620);
  EXPECT_LT(
      rmse(layer.shown().copy(bars), scaledAlike(*manager->currentFrame(), {390, 844}, Qt::black).copy(bars), "cable"),
      0.03);

  // The teardown's empty buffer and empty frame leave the backing.
  manager->stopCapture("test end", true);
  ASSERT_TRUE(waitUntil(
      [&] {
        MainQueue::shared().drain();
        return !layer.view.hasEnqueuedSample() && layer.view.frame().isNull();
      },
      30s));
  EXPECT_EQ(layer.shown().pixel(195, 422), qRgb(0, 0, 0));
  waitUntil(
      [&] {
        MainQueue::shared().drain();
        return manager.use_count() == 1;
      },
      60s);
}

#include "EasyVideoFrameLayerViewTest.moc"
