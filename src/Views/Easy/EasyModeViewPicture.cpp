// The Easy page's live picture: the video layer's sources, taken from the
// page model, and the handlers that follow its frames.
#include "App/AppState.h"
#include "App/Easy/EasyModeModel.h"
#include "Bluetooth/HIDPorts.h"
#include "Display/IOSScreenCaptureManager.h"
#include "Utilities/VelmoraLogger.h"
#include "Views/Easy/EasyModeView.h"
#include "Views/Easy/EasyPhoneSurfaceStack.h"
#include "Views/Easy/EasyVideoFrameLayerView.h"

namespace velmora {

// Follows the active video frame from the model to the picture layer and turns its pixel size into
// the page's phone screen size. A published frame either refreshes the stack, when a frame comes
// or goes, or is presented and followed by a reconfiguration. The stack's video factory marks each
// new layer as appearing, and the next configuration takes its starting values from that.
// installPicture must run first, since the size steps use phoneScreen_ unchecked.
void EasyModeView::installPicture() {
  EasyModeModel* model = model_.get();
  // A new phone size remaps the pointer onto the phone.
  phoneScreen_ = std::make_unique<EasyPhoneScreenSize>([this](QSizeF size, const std::string& reason) {
    if (environment_.bluetoothHIDPanel) environment_.bluetoothHIDPanel->bindPointerSurface(size, reason);
  });
  stack_->setLayerFactory(EasyPhoneSurfaceStack::Layer::video, [this](QWidget* parent) {
    auto* view = new EasyVideoFrameLayerView(parent);
    picture_ = view;
    pictureAppearing_ = true;
    return view;
  });
  connect(model, &EasyModeModel::activeFramePublished, this, &EasyModeView::handleActiveFramePublished);
}

EasyVideoFrameLayerView* EasyModeView::picture() const { return picture_; }

bool EasyModeView::activeFrameExists() const { return model_->activeFrame().has_value(); }

EasyPhoneScreenSize::Context EasyModeView::phoneScreenContext() const {
  const EasyModeViewState& state = model_->state();
  EasyPhoneScreenSize::Context context{.activeSource = toString(appState_.activeVideoSource()),
                                       .rotationDegrees = state.phoneDisplayRotationDegrees,
                                       .phoneSurfaceSize = state.phoneSurfaceSize,
                                       .phoneSurfaceAvailableSize = state.phoneSurfaceAvailableSize};
  // With no active frame the pixel size stays unset.
  if (const std::optional<QImage> frame = model_->activeFrame()) context.activeFramePixelSize = QSizeF(frame->size());
  return context;
}

// Writes to the model only when phoneScreen_ reports a change, and stores the size it adopted
// rather than the raw frame size.
void EasyModeView::followPictureFrameSize(QSize size) {
  if (!phoneScreen_->updatePhoneScreenSize(QSizeF(size), phoneScreenContext())) return;
  const QSizeF adopted = phoneScreen_->phoneScreenSize();
  model_->updateState([adopted](EasyModeViewState& state) { state.phoneScreenSize = adopted; });
}

void EasyModeView::logAirPlayRenderGeometry(const QImage& frame, const std::string& trigger) {
  phoneScreen_->logAirPlayRenderGeometryIfNeeded(QSizeF(frame.size()), trigger, phoneScreenContext());
}

// Compares the model with what the stack was last given: if hasFrame is false and a frame arrives,
// the stack is refreshed; for the next frame both are true, so the picture presents it directly.
void EasyModeView::handleActiveFramePublished(const QImage& frame) {
  // The stack changes only when a frame comes or goes; otherwise the picture
  // draws the frame itself and only its size is followed here, after the
  // picture has asked for its paint.
  const bool stackChanges = activeFrameExists() != stack_->inputs().hasFrame;
  if (!stackChanges && picture_) picture_->present(frame);
  if (stackChanges) refreshStack();
  else configurePicture();
}

// Safe to call repeatedly: it passes the whole configuration each time, while the remembered
// backing and frame size limit logging and size following to real changes.
void EasyModeView::configurePicture() {
  EasyModeModel* model = model_.get();
  if (!picture_) return;
  const std::optional<QImage> frame = model->activeFrame();
  const VelmoraVideoSourceKind source = appState_.activeVideoSource();
  EasyVideoFrameLayerView::Configuration c;
  c.sourceID = EasyPhoneSurfaceStack::videoSourceIdentifier(source);
  c.initialFrame = frame.value_or(QImage());
  c.framePublisher = EasyVideoFrameLayerView::framePublisher(model, &EasyModeModel::activeFramePublished);
  // Sample buffers are wired only for the USB source and when its capture manager exists;
  // otherwise the publisher keeps its default.
  if (source == VelmoraVideoSourceKind::iosScreenCaptureUSB && model->services().iosScreenCapture)
    c.sampleBufferPublisher = model->services().iosScreenCapture->sampleBufferPublisher();
  c.usesLightBacking = model->easyMirrorUsesLightBacking();
  c.onFrameSizeChange = [this](QSize size, const QImage& image) {
    followPictureFrameSize(size);
    logAirPlayRenderGeometry(image, "airplay-layer-frame-size-change");
  };
  picture_->configure(c);

  const std::string appMode = model->normalizedAppearanceMode();
  const std::optional<QSize> frameSize = frame ? std::optional<QSize>(frame->size()) : std::nullopt;
  // The first pass for a new layer records the baselines and returns, so the change checks below
  // don't report the same values again.
  if (pictureAppearing_) {
    pictureAppearing_ = false;
    pictureLightBacking_ = c.usesLightBacking;
    pictureFrameSize_ = frameSize;
    if (frameSize) {
      followPictureFrameSize(*frameSize);
      logAirPlayRenderGeometry(*frame, "active-frame-appear");
    }
    VelmoraLogger::easyMode().info("[Appearance] mirror video appeared lightBacking=%{bool}d appMode=%{public}s",
                                   c.usesLightBacking, appMode);
    return;
  }
  if (c.usesLightBacking != pictureLightBacking_) {
    pictureLightBacking_ = c.usesLightBacking;
    VelmoraLogger::easyMode().info("[Appearance] mirror video backing changed light=%{bool}d appMode=%{public}s",
                                   c.usesLightBacking, appMode);
  }
  // A 1170x2532 frame followed by another of that size does nothing, while 2532x1170 is followed.
  // Losing the frame clears the remembered size but leaves the phone size alone.
  if (frameSize != pictureFrameSize_) {
    pictureFrameSize_ = frameSize;
    if (frameSize) {
      followPictureFrameSize(*frameSize);
      if (source == VelmoraVideoSourceKind::airPlay && model->services().airPlayStream)
        if (const std::optional<QImage> airPlayFrame = model->services().airPlayStream->latestFrame())
          logAirPlayRenderGeometry(*airPlayFrame, "airplay-frame-size-change");
    }
  }
}

}  // namespace velmora
