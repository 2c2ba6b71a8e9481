#include "Views/Easy/EasyVideoSourceCard.h"

#include <QBoxLayout>
#include <QChildEvent>
#include <QGraphicsEffect>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>

#include "Utilities/VelmoraLogger.h"
#include "Views/Easy/EasyPanelStyle.h"
#include "Views/Easy/EasyPlainButton.h"
#include "Views/Style/VelmoraTextStyle.h"

namespace velmora {

namespace {

QLabel* text(const QString& value, const QFont& font, const QColor& color, QWidget* parent) {
  return EasyPanelStyle::label(value, font, color, parent);
}

// Keeps to `lines` lines, cutting the last one with an ellipsis.
QString elided(const QString& value, const QFont& font, int width, int lines) {
  const QFontMetrics metrics(font);
  if (width <= 0) return value;
  QString rest = value, out;
  for (int line = 0; line < lines && !rest.isEmpty(); ++line) {
    if (line == lines - 1) {
      out += metrics.elidedText(rest, Qt::ElideRight, width);
      break;
    }
    int cut = rest.size();
    while (cut > 0 && metrics.horizontalAdvance(rest.left(cut)) > width) {
      const int space = rest.lastIndexOf(' ', cut - 1);
      cut = space > 0 ? space : cut - 1;
    }
    if (cut <= 0) cut = 1;
    out += rest.left(cut).trimmed() + "\n";
    rest = rest.mid(cut).trimmed();
  }
  return out.trimmed();
}

// A label that keeps its text within a number of lines at any width. Its
// lines start at the top, and below the last there is room for ink that
// hangs under the font's descent (an underscore, in some fonts).
class LineLimitedLabel : public QLabel {
 public:
  LineLimitedLabel(QString full, int lines, QWidget* parent) : QLabel(parent), full_(std::move(full)), lines_(lines) {
    setText(full_);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setMinimumWidth(1);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  }
  QSize sizeHint() const override { return {QFontMetrics(font()).horizontalAdvance(full_), blockHeight()}; }
  QSize minimumSizeHint() const override { return {1, blockHeight()}; }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QLabel::resizeEvent(event);
    setText(elided(full_, font(), width(), lines_));
  }

 private:
  int blockHeight() const {
    const QFontMetrics m(font());
    const int hanging = std::max(0, m.tightBoundingRect(full_).bottom() + 1 - m.descent());
    return m.lineSpacing() * lines_ + hanging;
  }

  QString full_;
  int lines_;
};

// Desaturates what the card draws, then fades it. What a card draws
// changes only with its layout and style (a new state makes a new card),
// so the desaturated picture is kept: an animation over the card repaints
// a strip of it from the kept picture instead of rendering the whole card
// again each frame.
class DimmedEffect : public QGraphicsEffect {
 public:
  DimmedEffect(double saturation, double opacity, QWidget* card)
      : QGraphicsEffect(card), saturation_(saturation), opacity_(opacity) {
    watch(card);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    switch (event->type()) {
      case QEvent::ChildAdded:
        if (auto* child = qobject_cast<QWidget*>(static_cast<QChildEvent*>(event)->child())) watch(child);
        dimmed_ = QImage();
        break;
      case QEvent::ChildRemoved:
      case QEvent::Resize:
      case QEvent::Move:
      case QEvent::Show:
      case QEvent::Hide:
      case QEvent::ShowToParent:
      case QEvent::HideToParent:
      case QEvent::FontChange:
      case QEvent::PaletteChange:
      case QEvent::StyleChange:
      case QEvent::EnabledChange:
      case QEvent::LayoutDirectionChange:
      case QEvent::ContentsRectChange:
      case QEvent::ZOrderChange: dimmed_ = QImage(); break;
      default: break;
    }
    return QGraphicsEffect::eventFilter(watched, event);
  }

  void draw(QPainter* painter) override {
    const QTransform world = painter->worldTransform(), device = painter->deviceTransform();
    if (dimmed_.isNull() || world != world_ || device != device_) {
      const QPixmap source = sourcePixmap(Qt::DeviceCoordinates, &offset_);
      dimmed_ = desaturated(source.toImage());
      world_ = world;
      device_ = device;
    }
    painter->setWorldTransform(QTransform());
    painter->setOpacity(opacity_);
    painter->drawImage(offset_, dimmed_);
    painter->setWorldTransform(world);
  }

 private:
  void watch(QWidget* widget) {
    widget->installEventFilter(this);
    for (QWidget* child : widget->findChildren<QWidget*>()) child->installEventFilter(this);
  }

  QImage desaturated(const QImage& source) const {
    QImage image = source.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < image.height(); ++y) {
      auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
      for (int x = 0; x < image.width(); ++x) {
        const QRgb c = line[x];
        const double gray = 0.2126 * qRed(c) + 0.7152 * qGreen(c) + 0.0722 * qBlue(c);
        auto mix = [&](int v) { return std::clamp(int(gray + (v - gray) * saturation_ + 0.5), 0, qAlpha(c)); };
        line[x] = qRgba(mix(qRed(c)), mix(qGreen(c)), mix(qBlue(c)), qAlpha(c));
      }
    }
    return image;
  }

  double saturation_, opacity_;
  // The desaturated card, where it was drawn, and the transforms it was made for.
  QImage dimmed_;
  QPoint offset_;
  QTransform world_, device_;
};

}  // namespace

double EasyVideoSourceCard::borderOpacity(bool isDisplayed, bool isDimmed) {
  if (isDisplayed) return isDimmed ? 0.30 : 0.55;
  return isDimmed ? 0.14 : 0.24;
}

std::pair<QColor, QColor> EasyVideoSourceCard::gradientColors(bool light, bool isDisplayed) {
  const QColor base = light ? QColor(Qt::black) : QColor(Qt::white);
  if (light)
    return {EasyPanelStyle::withAlpha(base, isDisplayed ? 0.07 : 0.045), EasyPanelStyle::withAlpha(base, 0.022)};
  return {EasyPanelStyle::withAlpha(base, isDisplayed ? 0.14 : 0.10), EasyPanelStyle::withAlpha(base, 0.06)};
}

EasyVideoSourceCard::EasyVideoSourceCard(EasyVideoSourceCardState state, bool lightScheme, Action primaryAction,
                                         Action refreshAction, QWidget* parent)
    : QWidget(parent), state_(std::move(state)), light_(lightScheme) {
  setObjectName(QString::fromStdString(state_.cardAccessibilityIdentifier()) + "-container");
  const QColor dot = EasyPanelStyle::named(state_.dotColor);
  const QString help = QString::fromStdString(state_.help);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 12, 12, 12);
  row->setSpacing(12);

  main_ = new EasyPlainButton(Qt::Horizontal, this);
  main_->row()->setSpacing(12);
  const QString label = QString::fromStdString(state_.title + ". " + state_.status + ". " + state_.detail);
  main_->setAccessibility(QString::fromStdString(state_.cardAccessibilityIdentifier()), label, help);
  main_->addToRow(EasyPanelStyle::symbol(state_.systemImage, 22, dot, main_, 30), 0, Qt::AlignVCenter);
  auto* texts = new QWidget(main_);
  auto* column = new QVBoxLayout(texts);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(3);
  auto* titleRow = new QHBoxLayout;
  titleRow->setSpacing(6);
  auto* dotLabel = new QLabel(texts);
  dotLabel->setFixedSize(7, 7);
  dotLabel->setStyleSheet(QString("QLabel { background: %1; border-radius: 3px; }").arg(dot.name()));
  titleRow->addWidget(dotLabel, 0, Qt::AlignVCenter);
  titleRow->addWidget(
      text(QString::fromStdString(state_.title), textStyleFont(VelmoraTextStyle::caption, QFont::DemiBold),
           light_ ? EasyPanelStyle::secondary(true) : EasyPanelStyle::withAlpha(Qt::white, 0.64), texts));
  if (state_.isDisplayed) {
    QLabel* tag = text("Displayed", textStyleFont(VelmoraTextStyle::caption2, QFont::DemiBold), dot, texts);
    tag->setObjectName("easy-video-source-displayed-tag");
    titleRow->addWidget(tag);
  }
  titleRow->addStretch(1);
  column->addLayout(titleRow);
  auto* status = new LineLimitedLabel(QString::fromStdString(state_.status), 1, texts);
  status->setObjectName("easy-video-source-status");
  status->setFont(textStyleFont(VelmoraTextStyle::headline));
  EasyPanelStyle::setTextColor(status, EasyPanelStyle::primary(light_));
  column->addWidget(status);
  auto* detail = new LineLimitedLabel(QString::fromStdString(state_.detail), 2, texts);
  detail->setObjectName("easy-video-source-detail");
  detail->setFont(textStyleFont(VelmoraTextStyle::caption));
  EasyPanelStyle::setTextColor(detail,
                               light_ ? EasyPanelStyle::secondary(true) : EasyPanelStyle::withAlpha(Qt::white, 0.58));
  column->addWidget(detail);
  main_->addToRow(texts, 1);
  connect(main_, &QAbstractButton::clicked, this, [primaryAction] {
    if (primaryAction) primaryAction();
  });
  row->addWidget(main_, 1);

  if (refreshAction) {
    refresh_ = new EasyPlainButton(Qt::Horizontal, this);
    refresh_->setFixedSize(28, 28);
    refresh_->setAccessibility(QString::fromStdString(state_.refreshAccessibilityIdentifier()),
                               "Refresh AirPlay advertisement", "Refresh AirPlay advertisement");
    refresh_->addToRow(EasyPanelStyle::symbol("arrow.clockwise", 14, dot, refresh_), 1, Qt::AlignCenter);
    const std::string statusText = state_.status, detailText = state_.detail;
    connect(refresh_, &QAbstractButton::clicked, this, [refreshAction, statusText, detailText] {
      VelmoraLogger::easyMode().info(
          "[EasyAirPlayRefresh] card refresh button selected status=%{public}s detail=%{public}s", statusText,
          detailText);
      refreshAction();
    });
    row->addWidget(refresh_, 0, Qt::AlignVCenter);
  }

  if (state_.kind != EasyVideoSourceCardKind::airPlay) {
    action_ = new EasyPlainButton(Qt::Horizontal, this);
    action_->setMinimumWidth(52);
    const QString title = QString::fromStdString(state_.actionTitle);
    action_->setAccessibility(QString::fromStdString(state_.actionAccessibilityIdentifier()), title, help);
    const QColor color =
        state_.isDimmed ? (light_ ? EasyPanelStyle::secondary(true) : EasyPanelStyle::withAlpha(Qt::white, 0.72)) : dot;
    QLabel* actionText = text(title, textStyleFont(VelmoraTextStyle::caption, QFont::DemiBold), color, action_);
    actionText->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    action_->addToRow(actionText, 1);
    connect(action_, &QAbstractButton::clicked, this, [primaryAction] {
      if (primaryAction) primaryAction();
    });
    row->addWidget(action_, 0, Qt::AlignVCenter);
  }
  setToolTip(help);
  if (state_.isDimmed) setGraphicsEffect(new DimmedEffect(saturation(true), opacity(true), this));
}

void EasyVideoSourceCard::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QPainterPath shape;
  shape.addRoundedRect(r, 8, 8);
  const auto [first, second] = gradientColors(light_, state_.isDisplayed);
  QLinearGradient gradient(r.topLeft(), r.bottomRight());
  gradient.setColorAt(0, first);
  gradient.setColorAt(1, second);
  painter.fillPath(shape, gradient);
  painter.setPen(QPen(EasyPanelStyle::withAlpha(EasyPanelStyle::named(state_.dotColor),
                                                borderOpacity(state_.isDisplayed, state_.isDimmed)),
                      1));
  painter.drawPath(shape);
}

}  // namespace velmora
