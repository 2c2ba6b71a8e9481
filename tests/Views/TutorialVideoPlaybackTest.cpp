// The looping player on a real Qt Multimedia player (GStreamer) with files
// made by ffmpeg: it keeps delivering pictures past the file's end, and its
// sound never reaches a PulseAudio null sink while the same file played by
// a plain unmuted player does.
#include <gtest/gtest.h>

#include <QApplication>
#include <QAudioOutput>
#include <QElapsedTimer>
#include <QMediaPlayer>
#include <QThread>
#include <QVideoFrame>
#include <QVideoSink>
#include <cmath>
#include <functional>
#include <regex>

#include "Views/Tutorial/TutorialLoopingVideoPlayer.h"
#include "Views/TutorialMediaFiles.h"
#include "support/LogCapture.h"
#include "support/PulseAudioService.h"
#include "support/TestSupport.h"

using namespace velmora;
using namespace velmora::test;

namespace {

void runFor(int milliseconds) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < milliseconds) {
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
}

// Runs until the player has played `milliseconds` of its file (a busy
// machine only makes it take longer).
void playedPast(qint64 milliseconds, const std::function<QMediaPlayer*()>& player) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < 60000) {
    runFor(100);
    if (QMediaPlayer* p = player(); p && p->position() >= milliseconds) return;
  }
}

double soxStat(const std::string& text, const std::string& name) {
  std::regex line(name + R"(:\s+(-?[0-9.]+))");
  std::smatch m;
  if (!std::regex_search(text, m, line)) return NAN;
  return std::stod(m[1]);
}

// The largest sample of a raw Float32 stereo recording at 48 kHz, by sox.
double recordedAmplitude(const std::filesystem::path& file) {
  auto stat = runCommand(
      {"sox", "-t", "raw", "-r", "48000", "-e", "floating-point", "-b", "32", "-c", "2", file.string(), "-n", "stat"});
  return soxStat(stat.err, "Maximum\\s+amplitude");
}

}  // namespace

TEST(TutorialVideoPlayback, PicturesKeepComingPastTheEndOfTheFile) {
  TempDir folder{"velmora-loop"};
  const auto file = folder / "loop.mp4";
  ASSERT_TRUE(TutorialMediaFiles::video(file, 160, 90, 1, 10));
  const int framesInFile = TutorialMediaFiles::frameCount(file);
  ASSERT_EQ(framesInFile, 10);
  LogCapture log;
  TutorialLoopingVideoPlayer view({QUrl::fromLocalFile(QString::fromStdString(file.string())),
                                   TutorialVideoControlsStyle::none, false, "loop.mp4"});
  view.resize(320, 180);
  view.show();
  int frames = 0;
  QObject::connect(view.playerView()->videoSink(), &QVideoSink::videoFrameChanged, [&](const QVideoFrame& frame) {
    if (frame.isValid()) ++frames;
  });
  auto restarts = [&] {
    std::size_t n = 0;
    for (const auto& line : log.messages())
      if (line.find("[TutorialVideoPlayer] loop restart asset=loop.mp4") != std::string::npos) ++n;
    return n;
  };
  // Well past the file's end: more than twice its pictures, two restarts.
  // A busy machine only makes this take longer.
  QElapsedTimer timer;
  timer.start();
  while ((frames <= 2 * framesInFile || restarts() < 2) && timer.elapsed() < 60000) runFor(100);
  RecordProperty("frames", frames);
  EXPECT_GT(frames, 2 * framesInFile) << "frames " << frames;
  EXPECT_GE(restarts(), 2u);
  ASSERT_NE(view.coordinator().player(), nullptr);
  EXPECT_EQ(view.coordinator().player()->playbackState(), QMediaPlayer::PlayingState);
}

TEST(TutorialVideoPlayback, TheToneNeverReachesTheSpeakers) {
  if (!programAvailable("pulseaudio") || !programAvailable("sox"))
    VELMORA_SKIP_UNLESS_CI() << "pulseaudio or sox missing";
  PulseAudioService pulse;
  ASSERT_TRUE(pulse.ready()) << pulse.failure();
  TempDir folder{"velmora-tone"};
  const auto file = folder / "tone.mp4";
  ASSERT_TRUE(TutorialMediaFiles::video(file, 160, 90, 2, 10, true));
  const QUrl url = QUrl::fromLocalFile(QString::fromStdString(file.string()));

  const auto muted = folder / "muted.raw";
  {
    PulseAudioService::Recorder recorder(pulse, muted, 48000, 2);
    TutorialLoopingVideoPlayer view({url, TutorialVideoControlsStyle::none, false, "tone.mp4"});
    view.show();
    playedPast(1500, [&] { return view.coordinator().player(); });
    recorder.stop();
  }
  const auto unmuted = folder / "unmuted.raw";
  {
    PulseAudioService::Recorder recorder(pulse, unmuted, 48000, 2);
    QAudioOutput audio;
    QMediaPlayer player;
    player.setAudioOutput(&audio);
    player.setSource(url);
    player.play();
    playedPast(1500, [&] { return &player; });
    recorder.stop();
  }
  ASSERT_GT(std::filesystem::file_size(muted), 48000u * 8);  // the recorder really ran
  RecordProperty("muted", std::to_string(recordedAmplitude(muted)));
  RecordProperty("unmuted", std::to_string(recordedAmplitude(unmuted)));
  EXPECT_LT(recordedAmplitude(muted), 0.001);
  EXPECT_GT(recordedAmplitude(unmuted), 0.05);
}
