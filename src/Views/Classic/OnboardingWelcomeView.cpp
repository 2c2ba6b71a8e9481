/*
 * Lays out the fixed welcome panel once, in the constructor: title, explanation, one
 * requirementRow per entry of the requirements array, and the button. A press is logged, then
 * emitted as a signal, then passed to the callback, and nothing here remembers that it happened.
 */
#include "Views/Classic/OnboardingWelcomeView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QShowEvent>
#include <QVBoxLayout>

#include "Utilities/VelmoraLogger.h"
#include "Views/Controls/VelmoraPrimaryButton.h"
#include "Views/Style/VelmoraAccessibility.h"
#include "Views/Style/VelmoraSymbols.h"
#include "Views/Style/VelmoraTextStyle.h"

namespace velmora {

OnboardingWelcomeView::OnboardingWelcomeView(std::function<void()> onGetStarted, QWidget* parent)
    : QWidget(parent), onGetStarted_(std::move(onGetStarted)) {
  setObjectName("onboarding-welcome");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(16);

  auto* title = new QLabel("Welcome to Velmora", this);
  title->setFont(textStyleFont(VelmoraTextStyle::title2, QFont::Bold));
  column->addWidget(title);

  auto* paragraph = new QLabel(
      "Velmora mirrors your iPhone screen to your computer. For USB control, it builds and installs a small helper app "
      "on your iPhone using your Apple developer certificate.",
      this);
  paragraph->setFont(textStyleFont(VelmoraTextStyle::callout));
  paragraph->setWordWrap(true);
  // Using a palette role instead of a fixed colour keeps the secondary text in step with the
  // theme.
  paragraph->setForegroundRole(QPalette::PlaceholderText);
  column->addWidget(paragraph);

  auto* list = new QVBoxLayout;
  list->setContentsMargins(0, 4, 0, 0);
  list->setSpacing(8);
  // Rows appear in array order, so adding or moving a requirement needs a change only in the
  // header.
  for (const auto& r : requirements) list->addWidget(requirementRow(r.icon, r.text));
  column->addLayout(list);

  auto* button = new VelmoraPrimaryButton(
      "Get Started",
      [this] {
        VelmoraLogger::easyMode().info("[OnboardingWelcomeView] get started tapped");
        emit getStartedPressed();
        // The callback is optional, and calling an empty std::function would throw. It runs after
        // the directly connected slots of the signal.
        if (onGetStarted_) onGetStarted_();
      },
      this);
  button->setObjectName("onboarding-get-started");
  auto* buttonHolder = new QVBoxLayout;
  buttonHolder->setContentsMargins(0, 4, 0, 0);
  buttonHolder->addWidget(button);
  column->addLayout(buttonHolder);
  // The stretch takes the spare height, which keeps the content together at the top.
  column->addStretch();
}

QWidget* OnboardingWelcomeView::requirementRow(const char* icon, const char* text) {
  auto* row = new QWidget(this);
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(8);
  // The icon is drawn at the pixel size of the text beside it, so both look equally tall.
  const int size = textStyleMetrics(VelmoraTextStyle::callout).pixelSize;
  auto* symbol = new QLabel(row);
  // A fixed width makes the texts of all rows start at the same x, however wide each symbol is.
  symbol->setFixedWidth(20);
  symbol->setAlignment(Qt::AlignCenter);
  // The pixmap is drawn for this screen's pixel ratio, so it stays sharp on high-density displays.
  symbol->setPixmap(
      VelmoraSymbols::pixmap(icon, size, palette().color(QPalette::PlaceholderText), devicePixelRatioF()));
  VelmoraAccessibility::hide(symbol);
  auto* label = new QLabel(text, row);
  label->setFont(textStyleFont(VelmoraTextStyle::callout));
  line->addWidget(symbol, 0, Qt::AlignVCenter);
  line->addWidget(label, 1, Qt::AlignVCenter);
  return row;
}

void OnboardingWelcomeView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Each appearance, not only the first.
  if (!event->spontaneous())
    VelmoraLogger::easyMode().info("[OnboardingWelcomeView] appeared usingSharedPrimaryButton=true");
}

}  // namespace velmora
