/*
 * Stands in for the toolbar's panel and writes down what is asked of it, without touching a
 * window. A request becomes a short text in one shared list, and an update also leaves its full
 * arguments in a second list. Tests read the order of requests from the first and the details from
 * the second; the window control query answers from a settable value and leaves no trace.
 */
#pragma once

#include <string>
#include <vector>

#include "App/Easy/EasyFloatingToolbarPanelPort.h"

namespace velmora::test {

// A panel controller stand-in that keeps every request it gets.
class RecordingToolbarPanel final : public EasyFloatingToolbarPanelPort {
 public:
  // The fields stand in the order of the parameters of update, which fills them by position.
  // Swapping two of the bools would still compile and would silently record the wrong flag.
  struct Update {
    bool isVisible, alwaysVisible, alwaysOnTop;
    std::string anchor;
    bool allowsDragging;
    std::string layoutLog;
    EasyToolbarRootView rootView;
    QSizeF contentSize;
    std::string reason;
  };
  std::vector<Update> updates;
  std::vector<std::string> calls;
  // Handed back unchanged on each query, so a test sets it before the code under test asks.
  EasyFloatingToolbarNativeWindowControlState controls{true, true, false};

  void attachHostWindow(QWindow*, const std::string& reason) override { calls.push_back("attach " + reason); }
  void update(bool isVisible, bool alwaysVisible, bool alwaysOnTop, const std::string& anchor, bool allowsDragging,
              const std::string& layoutLog, EasyToolbarRootView rootView, QSizeF contentSize,
              const std::string& reason) override {
    // The root view arrives by value and is moved in, while the reason is copied because the next
    // line still needs it.
    updates.push_back({isVisible, alwaysVisible, alwaysOnTop, anchor, allowsDragging, layoutLog, std::move(rootView),
                       contentSize, reason});
    calls.push_back("update " + reason);
  }
  void setDesiredVisible(bool v) override { calls.push_back(std::string("desiredVisible ") + (v ? "true" : "false")); }
  void orderOut(const std::string& reason) override { calls.push_back("orderOut " + reason); }
  EasyFloatingToolbarNativeWindowControlState windowControlState(const std::string&) override { return controls; }
  void performHostWindowClose(const std::string& r) override { calls.push_back("close " + r); }
  void performHostWindowMiniaturize(const std::string& r) override { calls.push_back("miniaturize " + r); }
  void performHostWindowZoom(const std::string& r) override { calls.push_back("zoom " + r); }
  void beginHostWindowDrag(const EasyToolbarDragEvent&, const std::string& r) override {
    calls.push_back("begin " + r);
  }
  void updateHostWindowDrag(const EasyToolbarDragEvent&, const std::string& r) override {
    calls.push_back("drag " + r);
  }
  void endHostWindowDrag(const EasyToolbarDragEvent&, const std::string& r) override { calls.push_back("end " + r); }

  std::vector<std::string> reasons() const {
    std::vector<std::string> out;
    for (const auto& u : updates) out.push_back(u.reason);
    return out;
  }
  // Needs at least one recorded update whose root view holds panel content. The reference points
  // into the list, so a later update may leave it dangling.
  const EasyFloatingToolbarPanelContentValue& lastContent() const {
    return std::get<EasyFloatingToolbarPanelContentValue>(updates.back().rootView);
  }
};

}  // namespace velmora::test
