#include "Platform/QtAudioOutput.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QMediaDevices>
#include <QMetaObject>
#include <QTimer>
#include <algorithm>
#include <cmath>

#include "Platform/ScheduledAudioBufferDevice.h"

namespace velmora {

namespace {

// Qt 6.4's PulseAudio sink stalls in pull mode with buffers much below this;
// about 75 ms ends up granted.
constexpr double kSinkBufferSeconds = 0.1;

AudioFormat::CommonFormat commonFormatOf(QAudioFormat::SampleFormat format) {
  switch (format) {
    case QAudioFormat::Float:
      return AudioFormat::CommonFormat::pcmFormatFloat32;
    case QAudioFormat::Int16:
      return AudioFormat::CommonFormat::pcmFormatInt16;
    case QAudioFormat::Int32:
      return AudioFormat::CommonFormat::pcmFormatInt32;
    default:
      return AudioFormat::CommonFormat::otherFormat;
  }
}

}  // namespace

std::unique_ptr<AudioOutput> AudioOutput::makeDefault() { return std::make_unique<QtAudioOutput>(); }

AudioOutput::Factory AudioOutput::defaultFactory() {
  return [] { return makeDefault(); };
}

std::unique_ptr<QObject> AudioOutput::watchOutputDevices(std::function<void()> onChange) {
  auto devices = std::make_unique<QMediaDevices>();
  QObject::connect(devices.get(), &QMediaDevices::audioOutputsChanged, devices.get(), std::move(onChange));
  return devices;
}

QtAudioOutput::QtAudioOutput() = default;

QtAudioOutput::~QtAudioOutput() { stop(); }

AudioFormat QtAudioOutput::outputFormat() const {
  QAudioDevice device = QMediaDevices::defaultAudioOutput();
  if (device.isNull()) return AudioFormat{AudioFormat::CommonFormat::otherFormat, 0, 0, true};
  QAudioFormat preferred = device.preferredFormat();
  return AudioFormat{commonFormatOf(preferred.sampleFormat()), static_cast<double>(preferred.sampleRate()),
                     static_cast<std::uint32_t>(std::max(preferred.channelCount(), 0)), true};
}

std::expected<void, std::string> QtAudioOutput::start(const AudioFormat& playbackFormat) {
  stop();
  if (playbackFormat.commonFormat != AudioFormat::CommonFormat::pcmFormatFloat32 || playbackFormat.interleaved)
    return std::unexpected(std::string("audio output needs deinterleaved Float32 buffers"));
  format_ = playbackFormat;
  source_ = std::make_unique<ScheduledAudioBufferDevice>(playbackFormat.channelCount);
  source_->open(QIODevice::ReadOnly | QIODevice::Unbuffered);
  checks_ = std::make_unique<QObject>();
  checkPosted_ = false;
  source_->setOnRead([this] { postPlayedBackCheck(); });
  available_ = true;
  reopenDelayMs_ = firstReopenDelayMs;
  if (auto started = startSink(); !started) {
    if (formatRefused_) {
      stop();
      return started;
    }
    // No sound server (yet, or still reconnecting): the stream waits for one rather than failing.
    lose(started.error());
  }
  return {};
}

std::expected<void, std::string> QtAudioOutput::startSink() {
  QAudioDevice device = QMediaDevices::defaultAudioOutput();
  if (device.isNull()) return std::unexpected(std::string("no audio output device"));
  QAudioFormat format;
  format.setSampleFormat(QAudioFormat::Float);
  format.setSampleRate(static_cast<int>(std::lround(format_->sampleRate)));
  format.setChannelCount(static_cast<int>(format_->channelCount));
  formatRefused_ = !device.isFormatSupported(format);
  if (formatRefused_) {
    return std::unexpected("audio output " + device.description().toStdString() + " does not play Float32 at " +
                           std::to_string(format.sampleRate()) + " Hz with " + std::to_string(format.channelCount()) +
                           " channels");
  }
  sink_ = std::make_unique<QAudioSink>(device, format);
  sink_->setBufferSize(static_cast<qsizetype>(format.bytesForDuration(static_cast<qint64>(kSinkBufferSeconds * 1e6))));
  sink_->start(source_.get());
  if (sink_->error() != QAudio::NoError || sink_->state() == QAudio::StoppedState) {
    sink_.reset();
    return std::unexpected("audio output " + device.description().toStdString() + " could not be started");
  }
  QObject::connect(sink_.get(), &QAudioSink::stateChanged, checks_.get(), [this] { sinkStateChanged(); });
  return {};
}

void QtAudioOutput::sinkStateChanged() {
  // Only our own stop() stops the sink without an error; anything else is
  // the sound server or the device going away.
  if (!sink_ || sink_->state() != QAudio::StoppedState) return;
  lose("audio output stopped with error " + std::to_string(static_cast<int>(sink_->error())));
}

void QtAudioOutput::lose(const std::string&) {
  if (sink_) {
    // Called from the sink's own signal: it goes once the signal is done.
    sink_->disconnect(checks_.get());
    sink_.release()->deleteLater();
  }
  // What was queued will never be played; its owners account for it now.
  if (source_)
    for (auto& lost : source_->takeAll()) lost();
  setAvailable(false);
  scheduleReopen();
}

void QtAudioOutput::scheduleReopen() {
  if (!checks_) return;
  const int delay = reopenDelayMs_;
  reopenDelayMs_ = std::min(reopenDelayMs_ * 2, maximumReopenDelayMs);
  QTimer::singleShot(delay, checks_.get(), [this] { reopen(); });
}

void QtAudioOutput::reopen() {
  if (!source_ || available_) return;
  if (!startSink()) {
    scheduleReopen();
    return;
  }
  reopenDelayMs_ = firstReopenDelayMs;
  setAvailable(true);
}

void QtAudioOutput::setAvailable(bool available) {
  if (available_ == available) return;
  available_ = available;
  if (onAvailability_) onAvailability_(available);
}

double QtAudioOutput::playedFrames() const {
  return std::max(static_cast<double>(sink_->processedUSecs()) * format_->sampleRate / 1e6, 0.0);
}

void QtAudioOutput::postPlayedBackCheck() {
  // Reads can come in bursts (or from the sink's own thread): one check waits at a time.
  if (checkPosted_.exchange(true)) return;
  QMetaObject::invokeMethod(
      checks_.get(),
      [this] {
        checkPosted_ = false;
        reportPlayedBack();
      },
      Qt::QueuedConnection);
}

void QtAudioOutput::reportPlayedBack() {
  if (!sink_ || !source_ || !format_) return;
  for (auto& done : source_->takeFinished(static_cast<std::uint64_t>(playedFrames()))) done();
}

void QtAudioOutput::scheduleBuffer(std::shared_ptr<const AudioPCMBuffer> buffer, PlayedBack playedBack) {
  if (!source_ || !available_) return;
  source_->enqueue(std::move(buffer), std::move(playedBack));
}

void QtAudioOutput::play() {
  if (!source_) return;
  playing_ = true;
  source_->setPlaying(true);
  if (!available_) return;  // the reopening starts the sink
  if (!sink_ || sink_->state() == QAudio::StoppedState) {
    // The device went away or failed; a new stream starts its clock at 0.
    sink_.reset();
    for (auto& lost : source_->restartStream()) lost();
    (void)startSink();
  }
}

bool QtAudioOutput::isPlaying() const { return playing_ && sink_ && sink_->state() != QAudio::StoppedState; }

void QtAudioOutput::stop() {
  // The sink first: once it has stopped nothing reads, so nothing posts a check.
  if (sink_) {
    sink_->disconnect(checks_.get());
    sink_->stop();
    sink_.reset();
  }
  checks_.reset();  // and with it a pending reopening
  if (source_) {
    source_->clear();
    source_->close();
    source_.reset();
  }
  playing_ = false;
}

}  // namespace velmora
