/*
 * Binds the abstract output to its PulseAudio implementation and passes on Qt's notices of changed
 * output devices.
 */
#include "Platform/Audio/AudioOutput.h"

#include <QMediaDevices>

#include "Platform/Audio/PulseAudioOutput.h"

namespace velmora {

std::unique_ptr<AudioOutput> AudioOutput::makeDefault() { return std::make_unique<PulseAudioOutput>(); }

AudioOutput::Factory AudioOutput::defaultFactory() {
  return [] { return makeDefault(); };
}

std::unique_ptr<QObject> AudioOutput::watchOutputDevices(std::function<void()> onChange) {
  auto devices = std::make_unique<QMediaDevices>();
  // The watcher is also the connection's context, so destroying it ends the calls.
  QObject::connect(devices.get(), &QMediaDevices::audioOutputsChanged, devices.get(), std::move(onChange));
  return devices;
}

}  // namespace velmora
