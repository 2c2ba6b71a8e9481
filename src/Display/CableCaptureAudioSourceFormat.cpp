/*
 * Checks a capture stream description and turns it into the PCM layout the playback works with,
 * then spells that layout out as one line of text.
 */
#include "Display/CableCaptureAudioSourceFormat.h"

#include "Utilities/FrameDropDiagnostics.h"

namespace velmora {

std::optional<CableCaptureAudioSourceFormat> CableCaptureAudioSourceFormat::make(
    const std::optional<CaptureAudioStreamDescription>& d) {
  // The empty case is tested first because the rest reads through `d`. Writing the rate test as a
  // negation also turns away NaN, which `sampleRate <= 0` would let through.
  if (!d || d->formatID != CaptureAudioStreamDescription::linearPCM || !(d->sampleRate > 0) ||
      d->channelsPerFrame == 0 || d->bitsPerChannel < 8)
    return std::nullopt;
  CableCaptureAudioSourceFormat format;
  format.sampleRate = d->sampleRate;
  format.channelCount = d->channelsPerFrame;
  format.bitsPerChannel = d->bitsPerChannel;
  // Whole bytes, rounded down: 24 bits give 3, 20 bits give 2. The minimum of 8 bits above keeps
  // this at 1 or more.
  format.bytesPerSample = d->bitsPerChannel / 8;
  format.formatFlags = d->formatFlags;
  format.isFloat = d->formatFlags & CaptureAudioStreamDescription::flagIsFloat;
  format.isSignedInteger = d->formatFlags & CaptureAudioStreamDescription::flagIsSignedInteger;
  format.isNonInterleaved = d->formatFlags & CaptureAudioStreamDescription::flagIsNonInterleaved;
  return format;
}

std::string CableCaptureAudioSourceFormat::diagnosticDescription() const {
  // Float wins when both flags are set.
  const char* common = isFloat ? "float" : isSignedInteger ? "signedInteger" : "other";
  return "sampleRate=" + FrameDropDiagnostics::format(sampleRate, 1) + " channels=" + std::to_string(channelCount) +
         " bits=" + std::to_string(bitsPerChannel) + " bytesPerSample=" + std::to_string(bytesPerSample) +
         " commonFormat=" + common + " layout=" + (isNonInterleaved ? "nonInterleaved" : "interleaved") +
         " flags=" + std::to_string(formatFlags);
}

}  // namespace velmora
