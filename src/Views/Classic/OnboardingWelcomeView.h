#pragma once

#include <QWidget>
#include <array>
#include <functional>

namespace velmora {

// The first-run panel of the USB connection screen: a welcome, what the
// USB control path needs, the three prerequisites (fixed text, never
// checked) and "Get Started". It stores nothing; every press calls
// `onGetStarted` and emits getStartedPressed.
class OnboardingWelcomeView : public QWidget {
  Q_OBJECT

 public:
  struct Requirement {
    const char* icon;
    const char* text;
  };
  static constexpr std::array<Requirement, 3> requirements{{
      {"hammer", "Required Apple components installed"},
      {"person.crop.circle", "Your Apple account is ready"},
      {"cable.connector", "Your iPhone connected via USB for the first setup"},
  }};

  explicit OnboardingWelcomeView(std::function<void()> onGetStarted = {}, QWidget* parent = nullptr);

 signals:
  void getStartedPressed();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QWidget* requirementRow(const char* icon, const char* text);

  std::function<void()> onGetStarted_;
};

}  // namespace velmora
