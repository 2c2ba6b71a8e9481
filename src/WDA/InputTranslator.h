#pragma once

#include <QPointF>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "WDA/ClassicAutoUnlock.h"
#include "WDA/CoordinateMapper.h"

namespace velmora {

class KeyboardExtSocket;
class Logger;
class WDAClient;
class WDAInputSocket;

// Turns what the classic input overlay reports (view points, key strings,
// button commands) into automation-server actions. Each action takes the
// fastest channel connected at that moment: the keyboard extension (typed
// text and paste only), the input socket, else HTTP. Main thread; the calls
// return at once and HTTP errors are dropped.
class InputTranslator {
 public:
  // Modifier flags the automation server understands; Control is never sent.
  static constexpr int shiftFlag = 2, optionFlag = 8, commandFlag = 16;
  static constexpr int minimumDragMs = 180;
  static constexpr int scrollSwipeMs = 200;
  static constexpr int pinchMs = 300;

  InputTranslator(std::shared_ptr<WDAClient> wdaClient, CoordinateMapper coordinateMapper,
                  std::shared_ptr<WDAInputSocket> inputSocket, std::shared_ptr<KeyboardExtSocket> keyboardExtSocket,
                  double scrollSensitivity, AutoUnlockEnvironment autoUnlock = {});

  double scrollSensitivity() const { return scrollSensitivity_; }

  void handleTap(QPointF viewPoint);
  // Duration in seconds.
  void handleDrag(QPointF from, QPointF to, double duration);
  void handleDrag(const std::vector<QPointF>& points, double duration);
  // `deltaX` has no effect: the phone scrolls vertically only.
  void handleScroll(QPointF at, double deltaX, double deltaY);
  void handleKeyInput(const std::string& key);
  // "home", "volumeUp", "volumeDown"; after "home" the automatic unlock
  // runs, and `done` is called once it has finished.
  void handleCommand(const std::string& name, std::function<void()> done = {});
  void handlePinch(QPointF center, double scale);

  // "com.velmora", category "InputTranslator".
  static const Logger& logger();

 private:
  bool useSocket();
  bool useKeyboardExt();
  void handleArrowKey(const std::string& key);
  void handleCmdShortcut(const std::string& letter);

  std::shared_ptr<WDAClient> wdaClient_;
  CoordinateMapper coordinateMapper_;
  std::shared_ptr<WDAInputSocket> inputSocket_;
  std::shared_ptr<KeyboardExtSocket> keyboardExtSocket_;
  double scrollSensitivity_;
  AutoUnlockEnvironment autoUnlock_;
  bool loggedWSPath_ = false;
  bool loggedKBPath_ = false;
};

}  // namespace velmora
