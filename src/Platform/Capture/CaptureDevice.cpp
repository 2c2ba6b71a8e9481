/*
 * Turns a capture device's stored origin into new GStreamer source elements. A CaptureDevice is
 * built either from GstDevice handles or from pipeline descriptions, and makeVideoSource and
 * makeAudioSource prefer the handle when there is one. A description goes through
 * elementFromDescription, which initialises GStreamer before it parses. A failure comes back as
 * text, never as a null element.
 */
#include "Platform/Capture/CaptureDevice.h"

#include <gst/gst.h>

#include <mutex>

namespace velmora {

void ensureGStreamerInitialized() {
  // Callers that arrive during the first call wait until gst_init has returned, so none goes on
  // with a half-initialised library.
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

namespace {

std::expected<GstElement*, std::string> elementFromDescription(const std::string& description) {
  ensureGStreamerInitialized();
  // The TRUE below puts ghost pads on the bin's unlinked ends: the free end of identity becomes
  // the bin's "src" pad, through which the session queries and links it.
  GError* error = nullptr;
  // A description may end in caps, which a bin cannot: a pass-through element closes it.
  GstElement* bin = gst_parse_bin_from_description((description + " ! identity").c_str(), TRUE, &error);
  if (!bin) {
    std::string text = error ? error->message : "could not create the source";
    if (error) g_error_free(error);
    return std::unexpected(text);
  }
  // The parser can report an error and still return a bin, so the error is freed on this path too.
  if (error) g_error_free(error);
  return bin;
}

std::expected<GstElement*, std::string> elementFromDevice(GstDevice* device) {
  GstElement* element = gst_device_create_element(device, nullptr);
  if (!element) return std::unexpected(std::string("the device offers no source element"));
  return element;
}

}  // namespace

CaptureDevice::CaptureDevice(Identity identity, std::vector<CaptureFormat> formats, std::string videoSourceDescription,
                             std::optional<std::string> audioSourceDescription)
    : identity_(std::move(identity)),
      formats_(std::move(formats)),
      videoSourceDescription_(std::move(videoSourceDescription)),
      audioSourceDescription_(std::move(audioSourceDescription)) {}

CaptureDevice::CaptureDevice(Identity identity, std::vector<CaptureFormat> formats, GstDevice* videoDevice,
                             GstDevice* audioDevice)
    : identity_(std::move(identity)),
      formats_(std::move(formats)),
      videoDevice_(videoDevice ? GST_DEVICE(gst_object_ref(videoDevice)) : nullptr),
      audioDevice_(audioDevice ? GST_DEVICE(gst_object_ref(audioDevice)) : nullptr) {}

CaptureDevice::~CaptureDevice() {
  // Balances the reference the constructor took; a device built from descriptions has null here.
  if (videoDevice_) gst_object_unref(videoDevice_);
  if (audioDevice_) gst_object_unref(audioDevice_);
}

std::expected<GstElement*, std::string> CaptureDevice::makeVideoSource() const {
  if (videoDevice_) return elementFromDevice(videoDevice_);
  return elementFromDescription(videoSourceDescription_);
}

std::expected<GstElement*, std::string> CaptureDevice::makeAudioSource() const {
  if (audioDevice_) return elementFromDevice(audioDevice_);
  if (audioSourceDescription_) return elementFromDescription(*audioSourceDescription_);
  return std::unexpected(std::string("the device has no audio source"));
}

}  // namespace velmora
