// AppState's classic sockets: stored here, where their types are linked,
// together with what disconnect() does to each.
#include "App/AppState.h"
#include "WDA/KeyboardExtSocket.h"
#include "WDA/WDAInputSocket.h"

namespace velmora {

const AppState::ClassicSteps AppState::classicSteps{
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
void AppState::assignClassic(std::shared_ptr<T>& field, std::shared_ptr<T> value) {
  classicSteps_ = &classicSteps;
  field = std::move(value);
}

void AppState::setInputSocket(std::shared_ptr<WDAInputSocket> v) { assignClassic(inputSocket_, std::move(v)); }
void AppState::setKeyboardExtSocket(std::shared_ptr<KeyboardExtSocket> v) {
  assignClassic(keyboardExtSocket_, std::move(v));
}

}  // namespace velmora
