#include <gtest/gtest.h>

#include <QTcpServer>
#include <fstream>

#include "Display/MJPEGStreamManager.h"
#include "Platform/Queues/MainQueue.h"
#include "Platform/Queues/ManualQueue.h"
#include "support/TestServices.h"
#include "support/TestSupport.h"

using namespace velmora;
using namespace velmora::test;

namespace {

Bytes bytes(const std::string& hex) { return unhex(hex); }

std::filesystem::path makeJPEG(const TempDir& dir, int width) {
  auto path = dir / ("w" + std::to_string(width) + ".jpg");
  auto r = runCommand({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                       "color=c=red:size=" + std::to_string(width) + "x16", "-frames:v", "1", path.string()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return path;
}

// The manager on a manual main queue and clock: publishing happens only as
// the test moves time on. The stall deadline has a manual clock of its own,
// so that a slow server never runs it out unless the test says so.
struct Harness {
  std::shared_ptr<ManualTimeSource> time = std::make_shared<ManualTimeSource>();
  std::shared_ptr<ManualTimeSource> stallClock = std::make_shared<ManualTimeSource>();
  ManualQueue main{"main", time};
  std::shared_ptr<MJPEGStreamManager> manager;
  std::vector<int> widths;
  int ends = 0;
  std::optional<MJPEGStreamManager::StreamError> lastError;

  explicit Harness(std::uint16_t port) {
    manager = std::make_shared<MJPEGStreamManager>(QUrl("http://127.0.0.1:" + QString::number(port) + "/"), &main,
                                                   stallClock);
    QObject::connect(manager.get(), &MJPEGStreamManager::framePublished,
                     [this](const QImage& f) { widths.push_back(f.width()); });
    manager->onStreamFailed = [this](std::optional<MJPEGStreamManager::StreamError> e) {
      ++ends;
      lastError = e;
    };
    manager->start();
    main.runPending();
  }
  // Moves the clock a display refresh at a time until `done` holds; the
  // limit only bounds a hang (tens of megabytes pass under a sanitizer).
  bool runUntil(const std::function<bool()>& done) {
    return waitUntil(
        [&] {
          time->advance(std::chrono::milliseconds(17));
          main.runPending();
          return done();
        },
        std::chrono::seconds(120));
  }
};

// Lets the server past its `gate:` step.
void open(const std::filesystem::path& gate) { std::ofstream(gate).put('\n'); }

}  // namespace

TEST(MJPEGStreamManager, CuttingByMarkers) {
  struct Case {
    std::string buffer;
    std::vector<std::string> images;
    std::string left;
  } cases[] = {
      // Two images and the start of a third; boundaries and part headers go
      // with the frame they precede, so the open one keeps its own for now.
      {"2d2d0d0a ffd8aaffd9 0d0a2d2d ffd8bbffd9 2d2d ffd8cc", {"ffd8aaffd9", "ffd8bbffd9"}, "2d2dffd8cc"},
      // An end before any start is skipped over with what precedes the frame.
      {"ffd9 00 ffd8aaffd9 77", {"ffd8aaffd9"}, "77"},
      // A second start before the end stays inside the image.
      {"ffd8 aa ffd8 bb ffd9", {"ffd8aaffd8bbffd9"}, ""},
      {"ffd8 ffd9", {"ffd8ffd9"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.buffer);
    Bytes buffer = bytes(c.buffer);
    auto images = MJPEGStreamManager::extractImages(buffer);
    std::vector<std::string> got;
    for (const auto& i : images) got.push_back(hexOf(i));
    std::vector<std::string> want;
    for (const auto& i : c.images) want.push_back(hexOf(bytes(i)));
    EXPECT_EQ(got, want);
    EXPECT_EQ(hexOf(buffer), hexOf(bytes(c.left)));
  }

  Bytes markerless(2000001, 0);
  MJPEGStreamManager::extractImages(markerless);
  EXPECT_TRUE(markerless.empty());
  Bytes startAtZero(2000001, 0);
  startAtZero[0] = 0xFF, startAtZero[1] = 0xD8;
  MJPEGStreamManager::extractImages(startAtZero);
  EXPECT_EQ(startAtZero.size(), 2000001u);
  Bytes startLater(2000010, 0);
  startLater[9] = 0xFF, startLater[10] = 0xD8;
  MJPEGStreamManager::extractImages(startLater);
  EXPECT_EQ(startLater.size(), 2000001u);
  Bytes neverEnds(MJPEGStreamManager::maximumBufferBytes + 1, 0);
  neverEnds[0] = 0xFF, neverEnds[1] = 0xD8;
  MJPEGStreamManager::extractImages(neverEnds);
  EXPECT_TRUE(neverEnds.empty());
}

TEST(MJPEGStreamManager, AnEndMarkerSplitAcrossChunksIsFound) {
  // The remembered search position must not step over a marker cut in two.
  Bytes buffer;
  std::size_t from = 0;
  std::vector<Bytes> images;
  for (std::string chunk : {"ffd8 0102", "03ff", "d9 ffd8 aa", "ff", "d9"}) {
    Bytes b = bytes(chunk);
    buffer.insert(buffer.end(), b.begin(), b.end());
    for (auto& i : MJPEGStreamManager::extractImages(buffer, &from)) images.push_back(i);
  }
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(hexOf(images[0]), "ffd8010203ffd9");
  EXPECT_EQ(hexOf(images[1]), "ffd8aaffd9");
}

TEST(MJPEGStreamManagerPeer, PublishesTheNewestImageOfAChunk) {
  TempDir dir;
  auto a = makeJPEG(dir, 16), b = makeJPEG(dir, 32), c = makeJPEG(dir, 48);
  ServiceProcess server(
      {python(), sourcePath("tests/peers/mjpeg_server.py"), "part:" + a.string(), "part:" + b.string(),
       "head:" + c.string(), "gate:" + (dir / "tail").string(), "tail:" + c.string(), "flush"},
      {});
  Harness h(static_cast<std::uint16_t>(std::stoi(server.readLine().value_or("0"))));
  EXPECT_TRUE(h.manager->isStreaming());
  ASSERT_TRUE(h.runUntil([&] { return !h.widths.empty(); }));
  open(dir / "tail");
  ASSERT_TRUE(h.runUntil([&] { return h.ends == 1; }));
  EXPECT_EQ(h.widths, (std::vector<int>{32, 48}));  // the first is replaced in its pass
  EXPECT_FALSE(h.lastError);  // the server closing is a clean end
  EXPECT_FALSE(h.manager->isStreaming());
  EXPECT_EQ(h.manager->currentFrame().width(), 48);
}

TEST(MJPEGStreamManagerPeer, GarbageAndOversizedImagesDoNotStopTheStream) {
  TempDir dir;
  auto a = makeJPEG(dir, 16), b = makeJPEG(dir, 32);
  ServiceProcess server({python(), sourcePath("tests/peers/mjpeg_server.py"), "hex:ffd9000102", "part:" + a.string(),
                         "gate:" + (dir / "rest").string(), "zeros:2000001", "flush", "hex:ffd8", "zeros:17825792",
                         "flush", "part:" + b.string()},
                        {});
  Harness h(static_cast<std::uint16_t>(std::stoi(server.readLine().value_or("0"))));
  ASSERT_TRUE(h.runUntil([&] { return !h.widths.empty(); }));
  open(dir / "rest");
  ASSERT_TRUE(h.runUntil([&] { return h.ends == 1; }));
  // The 17 MiB image without an end is dropped at 16 MiB; the next one shows.
  EXPECT_EQ(h.widths, (std::vector<int>{16, 32}));
}

TEST(MJPEGStreamManagerPeer, AStallEndsTheStreamAndAStopIsNotReported) {
  TempDir dir;
  auto a = makeJPEG(dir, 16);
  {
    ServiceProcess server({python(), sourcePath("tests/peers/mjpeg_server.py"), "part:" + a.string(), "hold"}, {});
    Harness h(static_cast<std::uint16_t>(std::stoi(server.readLine().value_or("0"))));
    ASSERT_TRUE(h.runUntil([&] { return !h.widths.empty(); }));
    // Advancing runs what falls due on the network queue before it returns.
    h.stallClock->advance(std::chrono::milliseconds(4500));
    h.main.runPending();
    EXPECT_EQ(h.ends, 0);
    h.stallClock->advance(std::chrono::milliseconds(500));
    ASSERT_TRUE(h.runUntil([&] { return h.ends == 1; }));
    EXPECT_TRUE(h.lastError);
    EXPECT_FALSE(h.manager->isStreaming());
    h.manager->stop();
  }
  ServiceProcess server({python(), sourcePath("tests/peers/mjpeg_server.py"), "part:" + a.string(), "hold"}, {});
  Harness h(static_cast<std::uint16_t>(std::stoi(server.readLine().value_or("0"))));
  ASSERT_TRUE(h.runUntil([&] { return !h.widths.empty(); }));
  h.manager->stop();  // the transfer is let go before stop returns
  EXPECT_FALSE(h.manager->isStreaming());
  h.stallClock->advance(std::chrono::seconds(10));
  h.time->advance(std::chrono::seconds(10));
  h.main.runPending();
  EXPECT_EQ(h.ends, 0);  // a deliberate stop is not a lost stream
}

TEST(MJPEGStreamManagerPeer, ReadsFfmpegsMultipartStream) {
  std::uint16_t port;
  {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    port = probe.serverPort();
  }
  ServiceProcess ffmpeg(
      {"ffmpeg", "-v", "error", "-re", "-f", "lavfi", "-i", "testsrc2=size=96x64:rate=10", "-t", "1.5", "-q:v", "5",
       "-f", "mpjpeg", "-listen", "1", "http://127.0.0.1:" + std::to_string(port) + "/stream"},
      {});
  // Probing with a connection would use up ffmpeg's one client: read the
  // kernel's table of listening sockets instead.
  char hexPort[8];
  std::snprintf(hexPort, sizeof hexPort, ":%04X", port);
  ASSERT_TRUE(waitUntil([&] {
    std::string table = readFile("/proc/net/tcp");
    for (std::size_t at = table.find(hexPort); at != std::string::npos; at = table.find(hexPort, at + 1))
      if (table.compare(at + 5, 4, " 000") == 0 && table.compare(at + 19, 3, " 0A") == 0) return true;
    return false;
  }));
  // A stall clock that never moves: the stream ends when ffmpeg closes it, however slowly it runs.
  auto manager = std::make_shared<MJPEGStreamManager>(QUrl("http://127.0.0.1:" + QString::number(port) + "/stream"),
                                                      nullptr, std::make_shared<ManualTimeSource>());
  int published = 0, ends = 0;
  std::optional<MJPEGStreamManager::StreamError> error;
  QObject::connect(manager.get(), &MJPEGStreamManager::framePublished, [&](const QImage&) { ++published; });
  manager->onStreamFailed = [&](auto e) {
    ++ends;
    error = e;
  };
  manager->start();
  ASSERT_TRUE(waitUntil([&] { return ends > 0; }, std::chrono::seconds(20)));
  EXPECT_GE(published, 3);
  EXPECT_EQ(manager->currentFrame().size(), QSize(96, 64));
  EXPECT_FALSE(error) << error->localizedDescription;
  manager->stop();
  MainQueue::shared().drain();
  EXPECT_EQ(ends, 1);
}

TEST(MJPEGStreamManagerPeer, AsAVideoSourceItIsLiveFromItsFirstFrameAndIdleAfterAStop) {
  TempDir dir;
  auto a = makeJPEG(dir, 16);
  ServiceProcess server({python(), sourcePath("tests/peers/mjpeg_server.py"), "gate:" + (dir / "go").string(),
                         "part:" + a.string(), "hold"},
                        {});
  Harness h(static_cast<std::uint16_t>(std::stoi(server.readLine().value_or("0"))));
  VideoSource& source = *h.manager;
  EXPECT_EQ(source.videoHealth().kind, VideoSourceHealth::Kind::starting);
  EXPECT_FALSE(source.lastFrameAt());
  EXPECT_FALSE(source.videoOrientation());
  int changes = 0;
  QObject context;
  source.connectChanges(&context, [&] { ++changes; });
  std::vector<int> streamed;
  source.connectFrames(&context, [&](const QImage& f) { streamed.push_back(f.width()); });
  open(dir / "go");
  ASSERT_TRUE(h.runUntil([&] { return source.latestFrame().has_value(); }));
  EXPECT_EQ(streamed, (std::vector<int>{16}));
  EXPECT_EQ(source.videoHealth().kind, VideoSourceHealth::Kind::live);
  // The frame's time is the main clock's when it went out: within the last refresh step.
  ASSERT_TRUE(source.lastFrameAt());
  EXPECT_LE(*source.lastFrameAt(), h.time->now());
  EXPECT_GT(*source.lastFrameAt(), h.time->now() - std::chrono::milliseconds(17));
  EXPECT_EQ(source.videoOrientation(), (VideoSourceOrientation{16, 16, std::nullopt}));
  source.stopVideo("test");
  h.main.runPending();
  EXPECT_EQ(source.videoHealth().kind, VideoSourceHealth::Kind::idle);
  EXPECT_EQ(changes, 1);
}
