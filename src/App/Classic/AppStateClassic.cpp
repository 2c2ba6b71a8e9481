// AppState's classic sources and sockets: stored here, where their types are
// linked, together with what disconnect() does to each.
#include "App/AppState.h"
#include "Display/H264StreamManager.h"
#include "Display/MJPEGStreamManager.h"
#include "Display/ScreenshotStreamManager.h"
#include "WDA/KeyboardExtSocket.h"
#include "WDA/WDAInputSocket.h"

namespace velmora {

const AppState::ClassicSteps AppState::classicSteps{
    [](AppState& state) {
      if (state.h264Stream_) {
        state.h264Stream_->stop();
        state.setH264Stream(nullptr);
      }
      if (state.mjpegStream_) {
        state.mjpegStream_->stop();
        state.setMJPEGStream(nullptr);
      }
      if (state.screenshotStream_) {
        state.screenshotStream_->stop();
        state.setScreenshotStream(nullptr);
      }
    },
    [](AppState& state) {
      if (!state.inputSocket_) return;
      state.inputSocket_->disconnect();
      state.inputSocket_.reset();
    },
    [](AppState& state) {
      if (!state.keyboardExtSocket_) return;
      state.keyboardExtSocket_->stopListening();
      state.keyboardExtSocket_.reset();
    },
};

template <typename T>
void AppState::assignClassic(std::shared_ptr<T>& field, std::shared_ptr<T> value, void (AppState::*changed)()) {
  classicSteps_ = &classicSteps;
  if (field == value) return;
  field = std::move(value);
  if (changed) emit(this->*changed)();
}

void AppState::setH264Stream(std::shared_ptr<H264StreamManager> v) {
  assignClassic(h264Stream_, std::move(v), &AppState::h264StreamChanged);
}
void AppState::setMJPEGStream(std::shared_ptr<MJPEGStreamManager> v) {
  assignClassic(mjpegStream_, std::move(v), &AppState::mjpegStreamChanged);
}
void AppState::setScreenshotStream(std::shared_ptr<ScreenshotStreamManager> v) {
  assignClassic(screenshotStream_, std::move(v), &AppState::screenshotStreamChanged);
}
void AppState::setInputSocket(std::shared_ptr<WDAInputSocket> v) { assignClassic(inputSocket_, std::move(v), nullptr); }
void AppState::setKeyboardExtSocket(std::shared_ptr<KeyboardExtSocket> v) {
  assignClassic(keyboardExtSocket_, std::move(v), nullptr);
}

}  // namespace velmora
