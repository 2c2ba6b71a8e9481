#pragma once

#include <QWidget>
#include <array>
#include <functional>
#include <optional>
#include <string>

namespace velmora {

class DispatchQueue;

// Measures where a window's visible standard buttons (close, minimise,
// zoom, found by object name) end in the window's coordinates, and reports
// the leading padding a header beside them needs. Windows whose buttons the
// window manager draws outside the client area carry none, and read 0.
class EasyPresentationHeaderNativeControlsReader : public QWidget {
  Q_OBJECT

 public:
  using Callback = std::function<void(double leadingPadding, const std::string& reason)>;
  static constexpr double headerPadding = 12;
  static constexpr double itemSpacing = 8;
  static constexpr double reportThreshold = 0.5;
  static constexpr std::array<const char*, 3> standardButtonNames{
      "velmora-window-close-button", "velmora-window-minimize-button", "velmora-window-zoom-button"};

  EasyPresentationHeaderNativeControlsReader(bool standardControlsVisible, Callback onLeadingPaddingChange,
                                             QWidget* parent = nullptr);
  EasyPresentationHeaderNativeControlsReader(bool standardControlsVisible, Callback onLeadingPaddingChange,
                                             DispatchQueue& mainQueue, QWidget* parent);

  void update(bool standardControlsVisible, Callback onLeadingPaddingChange);
  void measure(const std::string& reason);
  std::optional<double> lastReportedLeadingPadding() const { return lastReportedLeadingPadding_; }

 protected:
  bool event(QEvent* event) override;

 private:
  void report(double leadingPadding, const std::string& reason);
  long windowNumber() const;

  DispatchQueue& mainQueue_;
  bool standardControlsVisible_ = false;
  Callback onLeadingPaddingChange_;
  std::optional<double> lastReportedLeadingPadding_;
};

}  // namespace velmora
