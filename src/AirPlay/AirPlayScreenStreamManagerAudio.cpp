// The audio stream of a session: the sink, its events and snapshots.
#include "AirPlay/AirPlayPlistReading.h"
#include "AirPlay/AirPlayScreenStreamManager.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

using namespace AirPlayPlistReading;

namespace {

const Logger& airPlayLog() { return VelmoraLogger::airPlay(); }

}  // namespace

void AirPlayScreenStreamManager::clearAudioSnapshotState() {
  lastAudioPlaybackSnapshot_.reset();
  lastAudioPlaybackSnapshotPublishedAt_ = 0;
  lastAudioPlaybackSnapshotLoggedAt_ = 0;
}

void AirPlayScreenStreamManager::logAudioModeRequestBody(const Bytes& body) const {
  if (body.empty()) {
    airPlayLog().info("[AirPlayAudio] audioMode body branch=empty");
    return;
  }
  auto parsed = Plist::parse(body);
  if (!parsed) {
    airPlayLog().error("[AirPlayAudio] audioMode plist parse failed bytes=%ld error=%{public}s", body.size(),
                       parsed.error());
    return;
  }
  const auto* root = parsed->asDictionary();
  if (!root) {
    airPlayLog().error("[AirPlayAudio] audioMode body branch=non-dictionary-plist bytes=%ld", body.size());
    return;
  }
  const PlistValue* mode = parsed->find("audioMode");
  const std::string* modeText = mode ? mode->asString() : nullptr;
  airPlayLog().info("[AirPlayAudio] audioMode plistKeys=%{public}s mode=%{public}s", joined(sortedKeys(*root), ","),
                    modeText ? *modeText : std::string("nil"));
}

}  // namespace velmora
