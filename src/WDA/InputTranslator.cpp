/*
 * Maps view points to phone coordinates and hands each input to a channel. Taps, drags, scrolls
 * and keys check the sockets right before sending and fall back to the HTTP client if there is
 * one; pinches go over HTTP alone. Key strings enter at handleKeyInput, which separates Command
 * shortcuts and arrow keys from plain text because those need modifier flags. After a Home
 * command, control passes to ClassicAutoUnlock with the same client and input socket.
 */
#include "WDA/InputTranslator.h"

#include <algorithm>
#include <cmath>

#include "Utilities/VelmoraLogger.h"
#include "WDA/KeyboardExtSocket.h"
#include "WDA/WDAClient.h"
#include "WDA/WDAInputSocket.h"

namespace velmora {

namespace {

void ignore(WDAClient::Result<void>) {}

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }
bool endsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// Created on first use and never deleted, so the reference stays valid for the unlock sequence,
// which keeps a pointer to it across its waits.
const Logger& InputTranslator::logger() {
  static const Logger* logger = new Logger("com.velmora", "InputTranslator");
  return *logger;
}

// std::clamp would let NaN through, so a sensitivity that is not finite becomes 8 first; finite
// ones are held between 1 and 20.
InputTranslator::InputTranslator(std::shared_ptr<WDAClient> wdaClient, CoordinateMapper coordinateMapper,
                                 std::shared_ptr<WDAInputSocket> inputSocket,
                                 std::shared_ptr<KeyboardExtSocket> keyboardExtSocket, double scrollSensitivity,
                                 AutoUnlockEnvironment autoUnlock)
    : wdaClient_(std::move(wdaClient)),
      coordinateMapper_(coordinateMapper),
      inputSocket_(std::move(inputSocket)),
      keyboardExtSocket_(std::move(keyboardExtSocket)),
      scrollSensitivity_(std::isfinite(scrollSensitivity) ? std::clamp(scrollSensitivity, 1.0, 20.0) : 8.0),
      autoUnlock_(std::move(autoUnlock)) {}

// The connection is asked about on every call, but the route is logged only once per translator.
bool InputTranslator::useSocket() {
  const bool use = inputSocket_ && inputSocket_->isConnected();
  if (use && !loggedWSPath_) {
    logger().info("Input routed via WebSocket");
    loggedWSPath_ = true;
  }
  return use;
}

bool InputTranslator::useKeyboardExt() {
  const bool use = keyboardExtSocket_ && keyboardExtSocket_->isConnected();
  if (use && !loggedKBPath_) {
    logger().info("Text input routed via keyboard extension (~5ms path)");
    loggedKBPath_ = true;
  }
  return use;
}

void InputTranslator::handleTap(QPointF viewPoint) {
  const auto point = coordinateMapper_.viewToPhone(viewPoint);
  if (!point) return;
  if (useSocket()) inputSocket_->sendTap(point->x(), point->y());
  else if (wdaClient_) wdaClient_->tap(point->x(), point->y(), ignore);
}

void InputTranslator::handleDrag(QPointF from, QPointF to, double duration) { handleDrag({from, to}, duration); }

void InputTranslator::handleDrag(const std::vector<QPointF>& points, double duration) {
  std::vector<QPointF> mapped;
  mapped.reserve(points.size());
  // Points outside the picture are skipped, so a path that leaves and comes back is joined
  // straight across the gap.
  for (const auto& point : points)
    if (auto phone = coordinateMapper_.viewToPhone(point)) mapped.push_back(*phone);
  if (mapped.size() < 2) return;
  // A drag never lasts less than the minimum; an unusable duration gets it too.
  const double ms = duration * 1000;
  // A duration of 0.05 s gives 50 ms and is raised to 180; the cap of one hour keeps the cast
  // within int range.
  const int durationMs =
      std::isfinite(ms) ? static_cast<int>(std::clamp(ms, double(minimumDragMs), 3600000.0)) : minimumDragMs;
  if (useSocket()) {
    // The socket swipe carries only the first and last mapped points; the HTTP drag gets the whole
    // path.
    inputSocket_->sendSwipe(mapped.front().x(), mapped.front().y(), mapped.back().x(), mapped.back().y(), durationMs);
  } else if (wdaClient_) {
    wdaClient_->drag(std::move(mapped), durationMs, ignore);
  }
}

void InputTranslator::handleScroll(QPointF at, double, double deltaY) {
  const auto point = coordinateMapper_.viewToPhone(at);
  if (!point) return;
  // At sensitivity 8 a deltaY of -10 ends the swipe 80 units above its start. The end is not
  // clamped to the screen.
  const double toY = point->y() + deltaY * scrollSensitivity_;
  if (!std::isfinite(toY)) return;
  if (useSocket()) inputSocket_->sendSwipe(point->x(), point->y(), point->x(), toY, scrollSwipeMs);
  else if (wdaClient_) wdaClient_->swipe(point->x(), point->y(), point->x(), toY, scrollSwipeMs, ignore);
}

void InputTranslator::handlePinch(QPointF center, double scale) {
  const auto point = coordinateMapper_.viewToPhone(center);
  if (!point || !wdaClient_ || !std::isfinite(scale)) return;
  const double x = point->x(), y = point->y();
  wdaClient_->pinch(QPointF(x - 50, y), QPointF(x - scale * 100, y), QPointF(x + 50, y), QPointF(x + scale * 100, y),
                    pinchMs, ignore);
}

void InputTranslator::handleKeyInput(const std::string& key) {
  // "CMD_C" becomes the shortcut "c", while "CMD_ARROW_LEFT" is left to the arrow branch, which
  // turns CMD into a flag.
  if (key.starts_with("CMD_") && !contains(key, "ARROW")) {
    std::string rest = key.substr(4);
    std::transform(rest.begin(), rest.end(), rest.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return handleCmdShortcut(rest);
  }
  // Tested before the text channels, which would otherwise receive the key's name as text to type.
  if (contains(key, "ARROW_")) return handleArrowKey(key);
  if (useKeyboardExt()) {
    if (key == "\x7f" || key == "\b") keyboardExtSocket_->sendDelete(1);
    else keyboardExtSocket_->sendInsert(key);
    return;
  }
  if (useSocket()) inputSocket_->sendKeys(key);
  else if (wdaClient_) wdaClient_->typeText(key, ignore);
}

void InputTranslator::handleArrowKey(const std::string& key) {
  // The flags add up: "CMD_SHIFT_ARROW_LEFT" gives 16 + 2 = 18.
  const int flags = (contains(key, "SHIFT") ? shiftFlag : 0) + (contains(key, "OPT") ? optionFlag : 0) +
                    (contains(key, "CMD") ? commandFlag : 0);
  const char* direction = nullptr;
  if (endsWith(key, "ARROW_LEFT")) direction = "Left";
  else if (endsWith(key, "ARROW_RIGHT")) direction = "Right";
  else if (endsWith(key, "ARROW_UP")) direction = "Up";
  else if (endsWith(key, "ARROW_DOWN")) direction = "Down";
  // A key that merely contains "ARROW_" without ending in a known direction is dropped.
  if (!direction) return;
  const std::string name = std::string("XCUIKeyboardKey") + direction + "Arrow";
  logger().info("Arrow key: %s mod=%ld", name, static_cast<long>(flags));
  if (useSocket()) inputSocket_->sendTypeKey(name, flags);
  else if (wdaClient_) wdaClient_->typeKeyWithModifiers(name, flags, ignore);
}

void InputTranslator::handleCmdShortcut(const std::string& letter) {
  // Without the extension, paste is sent as an ordinary Command key press like any other letter.
  if (letter == "v" && useKeyboardExt()) return keyboardExtSocket_->sendPaste();
  if (useSocket()) inputSocket_->sendTypeKey(letter, commandFlag);
  else if (wdaClient_) wdaClient_->typeKeyWithModifiers(letter, commandFlag, ignore);
}

void InputTranslator::handleCommand(const std::string& name, std::function<void()> done) {
  if (useSocket()) {
    // The socket is given any name as it stands; the HTTP branch below accepts three names and
    // ignores the rest.
    inputSocket_->sendButtonPress(name);
  } else if (wdaClient_ && (name == "home" || name == "volumeUp" || name == "volumeDown")) {
    wdaClient_->pressButton(name, ignore);
  }
  // For other buttons `done` means that the press was handed over, not that the phone has acted on
  // it.
  if (name != "home") {
    if (done) done();
    return;
  }
  logger().info("[AutoUnlock] home command detected — checking auto-unlock");
  // Runs without waiting for the press to be answered, and even if no channel took it. The callee
  // checks for a missing client or socket and still calls `done`.
  ClassicAutoUnlock::afterHomeCommand(wdaClient_, inputSocket_, autoUnlock_, std::move(done));
}

}  // namespace velmora
