#pragma once

#include <QMetaObject>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora {

class UserDefaults;

// Reports whether its window is the active one and whether the application
// is active, once per change, and puts the presentation chrome back after
// each focus change. Invisible; it takes no clicks.
class EasyPresentationWindowFocusObserver : public QWidget {
  Q_OBJECT

 public:
  using Callback = std::function<void(bool isKey, bool isApplicationActive, const std::string& reason)>;

  explicit EasyPresentationWindowFocusObserver(QWidget* parent = nullptr);
  EasyPresentationWindowFocusObserver(UserDefaults& defaults, QWidget* parent);
  ~EasyPresentationWindowFocusObserver() override;

  // The view tree's update: the flags and callback, then a re-attach.
  void update(bool standardControlsVisible, bool standardTitlebarEnabled, Callback onFocusChange);
  QWidget* observedWindow() const { return observedWindow_; }
  std::size_t windowObserverCount() const { return windowObservers_.size(); }
  std::size_t applicationObserverCount() const { return applicationObservers_.size(); }

 protected:
  bool event(QEvent* event) override;

 private:
  QWidget* currentWindow() const;
  void attachToCurrentWindow(const std::string& reason);
  void removeWindowObservers(const std::string& reason);
  void installApplicationObserversIfNeeded(const std::string& reason);
  void handleWindowFocusNotification(const std::string& reason);
  void reportCurrentFocus(const std::string& reason);
  void reportFocus(bool isKey, bool isApplicationActive, const std::string& reason);
  bool alwaysOnTop() const;
  long observedWindowNumber() const;
  static bool applicationActive();

  UserDefaults& defaults_;
  Callback onFocusChange_;
  bool standardControlsVisible_ = false;
  bool standardTitlebarEnabled_ = false;
  QPointer<QWidget> observedWindow_;
  std::vector<QMetaObject::Connection> windowObservers_;
  std::vector<QMetaObject::Connection> applicationObservers_;
  std::optional<std::pair<bool, bool>> lastReportedState_;
};

}  // namespace velmora
