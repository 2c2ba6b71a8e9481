#pragma once

#include <QWidget>

namespace velmora {

// The dark veil over the blurred picture while the privacy blur is on.
class EasyMirrorPrivacyBlurVeil : public QWidget {
  Q_OBJECT

 public:
  static constexpr double opacity = 0.14;
  explicit EasyMirrorPrivacyBlurVeil(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace velmora
