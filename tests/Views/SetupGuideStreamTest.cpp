// The guide video streamed from python3's http.server on loopback: nothing
// is fetched before the player appears, leaving and coming back keeps the
// same paused player, and pictures arrive once play is pressed. An https
// server with a self-signed certificate is refused by the TLS check.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QMediaPlayer>
#include <QPointer>
#include <QThread>
#include <QToolButton>
#include <QVideoFrame>
#include <QVideoSink>
#include <QVideoWidget>

#include "Views/Setup/MediaPlayerView.h"
#include "Views/Setup/VelmoraInternalVideoPlayerView.h"
#include "Views/Tutorial/TutorialLoopingVideoPlayer.h"
#include "Views/TutorialMediaFiles.h"
#include "support/TestServices.h"
#include "support/TestSupport.h"

using namespace velmora;
using namespace velmora::test;

namespace {

// Keeps the Qt event loop turning while it waits: each round handles events for up to 20 ms, asks
// the condition, then sleeps 10 ms. The condition is asked once more after the deadline, so a
// result that arrives in the last sleep still counts. With a condition that is never true it
// serves as a fixed wait during which timers and network replies still run.
bool runUntil(const std::function<bool()>& done, int milliseconds = 30000) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < milliseconds) {
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    if (done()) return true;
    QThread::msleep(10);
  }
  return done();
}

// Counts occurrences, so two hits on one line count as two. Each search restarts one character
// after the last hit, which keeps the loop moving forward. The log is read afresh on every call,
// so it can be polled while the server writes.
std::size_t linesWith(const std::filesystem::path& log, const std::string& text) {
  std::size_t n = 0, at = 0;
  const std::string content = readFile(log);
  while ((at = content.find(text, at)) != std::string::npos) ++n, ++at;
  return n;
}

// The server is started by each test and not by SetUp, because the tests need different arguments.
// server_ is declared after folder_ and is therefore destroyed first, before the folder it serves
// from.
class SetupGuideStream : public ::testing::Test {
 protected:
  TempDir folder_{"velmora-guide-video"};
  std::filesystem::path requests_ = folder_ / "requests.log";
  std::unique_ptr<ServiceProcess> server_;
  int port_ = 0;

  // The video goes into a subfolder of its own, so the request log and the key files stay outside
  // the folder handed to the server.
  void SetUp() override {
    std::filesystem::create_directories(folder_ / "www");
    ASSERT_TRUE(TutorialMediaFiles::video(folder_ / "www/tutorial.mp4", 320, 180, 4, 25, false, true));
  }

  // The script takes the served folder and the log first, then the extra options. Its first line
  // names the port: "port 40123" gives 40123 after the five leading characters are cut. Waiting
  // for that line also means no test connects before the server has announced itself.
  void serve(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{python(), sourcePath("tests/peers/guide_video_server.py"), (folder_ / "www").string(),
                                  requests_.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    server_ = std::make_unique<ServiceProcess>(argv, ServiceProcess::Options{});
    auto line = server_->readLine(std::chrono::seconds(20));
    ASSERT_TRUE(line && line->rfind("port ", 0) == 0) << (line ? *line : "no port");
    port_ = std::stoi(line->substr(5));
  }

  // Usable only after serve(), since port_ is 0 until then.
  QUrl url(const char* scheme) const { return QUrl(QString("%1://127.0.0.1:%2/tutorial.mp4").arg(scheme).arg(port_)); }
};

}  // namespace

TEST_F(SetupGuideStream, FetchedOnAppearanceKeptWhileAwayPlayedByTheUser) {
  serve();
  VelmoraInternalVideoPlayerView view({"bluetooth-connection-example", "Bluetooth connection guide", url("http")});
  view.resize(640, 400);
  int frames = 0;
  // Connected before the view is shown, so the first picture is counted too. Invalid frames carry
  // no picture and are left out.
  QObject::connect(view.nativeView()->videoWidget()->videoSink(), &QVideoSink::videoFrameChanged,
                   [&](const QVideoFrame& frame) { frames += frame.isValid() ? 1 : 0; });
  // A real wait with events running, so a fetch started from a timer or a queued call would show
  // up in the log.
  runUntil([] { return false; }, 700);
  EXPECT_EQ(readFile(requests_), "") << "fetched before the view appeared";

  view.show();
  // The space after the path makes the match end where the path ends in the request line.
  ASSERT_TRUE(runUntil([&] { return linesWith(requests_, "GET /tutorial.mp4 ") > 0; }));
  QMediaPlayer* player = view.player();
  ASSERT_NE(player, nullptr);
  QPointer<QMediaPlayer> kept(player);
  runUntil([] { return false; }, 1000);
  EXPECT_NE(player->playbackState(), QMediaPlayer::PlayingState) << "started by itself";
  // A paused player may already have delivered a preview picture, so playback is measured from
  // this count and not from zero.
  const int framesWhilePaused = frames;

  view.hide();
  view.show();
  runUntil([] { return false; }, 300);
  EXPECT_EQ(view.player(), player);
  EXPECT_FALSE(kept.isNull()) << "the same player, not a new one at its address";
  EXPECT_NE(player->playbackState(), QMediaPlayer::PlayingState);

  // The control bar's play button, as the user presses it.
  QToolButton* play = nullptr;
  for (auto* button : view.findChildren<QToolButton*>())
    if (button->accessibleName() == "Play") play = button;
  ASSERT_NE(play, nullptr);
  ASSERT_TRUE(play->isEnabled());
  play->click();
  // With one preview picture counted before, this waits for 21 in all. A single new picture would
  // not prove that the video runs.
  ASSERT_TRUE(runUntil([&] { return frames >= framesWhilePaused + 20; }))
      << frames << " frames, state " << player->playbackState() << " status " << player->mediaStatus() << " error "
      << player->errorString().toStdString() << " requests " << readFile(requests_);
  EXPECT_EQ(player->playbackState(), QMediaPlayer::PlayingState);
}

TEST_F(SetupGuideStream, ASelfSignedCertificateIsRefused) {
  const auto key = folder_ / "key.pem", cert = folder_ / "cert.pem";
  // The certificate names the loopback address in its subjectAltName, so a mismatched host is not
  // the reason for the refusal: only the missing trusted issuer is. The key is written without a
  // passphrase, so nothing has to be typed when it is loaded.
  ASSERT_EQ(
      runCommand({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                  "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key.string(), "-out", cert.string()},
                 {}, std::chrono::seconds(60))
          .exitCode,
      0);
  serve({"--cert", cert.string(), "--key", key.string()});
  VelmoraInternalVideoPlayerView view({"bluetooth-connection-example", "Bluetooth connection guide", url("https")});
  view.resize(640, 400);
  view.show();
  // Showing the view is enough to make the player connect; the failed handshake is logged before
  // anything is played.
  ASSERT_TRUE(runUntil([&] { return linesWith(requests_, "tls-handshake-failed") > 0; })) << readFile(requests_);
  ASSERT_NE(view.player(), nullptr);
  // Pressed play: still nothing is fetched.
  view.player()->play();
  // Gives the player up to 10 seconds to report an error, but does not insist on one. What counts
  // is the next check: no request of any path got through.
  runUntil([&] { return view.player()->error() != QMediaPlayer::NoError; }, 10000);
  EXPECT_EQ(linesWith(requests_, "GET"), 0u) << readFile(requests_);
  // Not watched: the status stays as it was.
  EXPECT_EQ(view.status(), VelmoraInternalVideoStatus::ready);
  EXPECT_EQ(view.accessibilityLabel(), "Bluetooth connection guide: native video player ready");
  EXPECT_EQ(view.loadedURL(), url("https"));
}
