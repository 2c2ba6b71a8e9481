/*
 * Builds one source card from a state value given at construction, then paints its background and
 * border from that same state. The constructor lays out the main button with its icon and texts,
 * then adds the refresh and action buttons when the state and callbacks call for them; clicks go
 * straight to the callbacks passed in. The dot colour named by the state ties the parts together,
 * from the icon to the border. For a dimmed state a graphics effect is attached as the last step,
 * and from then on the card and its children reach the screen through that effect's kept picture.
 */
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

// Inside WholeTextLabel the name `text` means QLabel's own getter, which hides this helper.
QLabel* text(const QString& value, const QFont& font, const QColor& color, QWidget* parent) {
  return EasyPanelStyle::label(value, font, color, parent);
}

// A label read whole at any width: it wraps onto as many lines as it needs,
// and below the last there is room for ink that hangs under the font's
// descent (an underscore, in some fonts).
class WholeTextLabel : public QLabel {
 public:
  WholeTextLabel(const QString& full, QWidget* parent) : QLabel(full, parent) {
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setWordWrap(true);
    // An explicit minimum overrides the width QLabel would ask for, so a long word can't stop the
    // layout from narrowing the card.
    setMinimumWidth(1);
  }
  int heightForWidth(int width) const override { return QLabel::heightForWidth(width) + hanging(); }
  QSize sizeHint() const override { return QLabel::sizeHint() + QSize(0, hanging()); }
  // One line is only the floor; the real height for a given width comes from heightForWidth().
  QSize minimumSizeHint() const override { return {1, QFontMetrics(font()).lineSpacing() + hanging()}; }

 private:
  // The tight rectangle is measured from the baseline and its bottom() is inclusive, hence the +
  // 1. With a descent of 4 and ink down to row 5, the result is 5 + 1 - 4 = 2 extra pixels; ink
  // that stays within the descent gives 0. The text is measured as a single line, so its deepest
  // glyph counts wherever wrapping puts it.
  int hanging() const {
    const QFontMetrics m(font());
    return std::max(0, m.tightBoundingRect(text()).bottom() + 1 - m.descent());
  }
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
  // Drops the kept picture when the card or a watched descendant changes in a way that alters the
  // drawing. A new way of changing the card's look has to send one of these events, or draw() goes
  // on showing the old picture.
  bool eventFilter(QObject* watched, QEvent* event) override {
    switch (event->type()) {
      case QEvent::ChildAdded:
        // Layouts and other non-widget children also arrive here, and the cast leaves them out.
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
    // The base result is passed on, so the widgets still receive the events seen here.
    return QGraphicsEffect::eventFilter(watched, event);
  }

  void draw(QPainter* painter) override {
    const QTransform world = painter->worldTransform(), device = painter->deviceTransform();
    if (dimmed_.isNull() || world != world_ || device != device_) {
      // Fills offset_ as well, which later draws reuse together with the image without asking for
      // the source again.
      const QPixmap source = sourcePixmap(Qt::DeviceCoordinates, &offset_);
      dimmed_ = desaturated(source.toImage());
      world_ = world;
      device_ = device;
    }
    // The picture is already in device coordinates; with the world transform left on, the card's
    // position would be applied twice.
    painter->setWorldTransform(QTransform());
    painter->setOpacity(opacity_);
    painter->drawImage(offset_, dimmed_);
    painter->setWorldTransform(world);
  }

 private:
  // Covers descendants that exist now; later ones come in through ChildAdded. Installing the same
  // filter again only moves it, so overlapping calls do no harm.
  void watch(QWidget* widget) {
    widget->installEventFilter(this);
    for (QWidget* child : widget->findChildren<QWidget*>()) child->installEventFilter(this);
  }

  // Moves each channel toward the pixel's luminance. At saturation 0.72 an opaque red (255, 0, 0)
  // has gray 54.2 and becomes (199, 15, 15). The mix is linear, so it works directly on
  // premultiplied values, and clamping to alpha keeps them valid: no premultiplied channel may
  // exceed its alpha.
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

  // Saturation is baked into the kept image, while opacity is applied at each draw.
  double saturation_, opacity_;
  // The desaturated card, where it was drawn, and the transforms it was made for.
  QImage dimmed_;
  QPoint offset_;
  QTransform world_, device_;
};

}  // namespace

// A dimmed card's border is faded again by the effect: 0.30 times 0.66 leaves about 0.20.
double EasyVideoSourceCard::borderOpacity(bool isDisplayed, bool isDimmed) {
  if (isDisplayed) return isDimmed ? 0.30 : 0.55;
  return isDimmed ? 0.14 : 0.24;
}

// Being displayed strengthens only the first colour; the second depends on the scheme alone.
std::pair<QColor, QColor> EasyVideoSourceCard::gradientColors(bool light, bool isDisplayed) {
  const QColor base = light ? QColor(Qt::black) : QColor(Qt::white);
  if (light)
    return {EasyPanelStyle::withAlpha(base, isDisplayed ? 0.07 : 0.045), EasyPanelStyle::withAlpha(base, 0.022)};
  return {EasyPanelStyle::withAlpha(base, isDisplayed ? 0.14 : 0.10), EasyPanelStyle::withAlpha(base, 0.06)};
}

// The body reads state_, since the parameter has been moved from. An empty refreshAction means no
// refresh button, and refresh_ stays null.
EasyVideoSourceCard::EasyVideoSourceCard(EasyVideoSourceCardState state, bool lightScheme, Action primaryAction,
                                         Action refreshAction, QWidget* parent)
    : QWidget(parent), state_(std::move(state)), light_(lightScheme) {
  // The suffix keeps the container's name distinct from the identifier given to the main button.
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
  // name() yields the colour without its alpha, so the dot is drawn opaque.
  dotLabel->setStyleSheet(QString("QLabel { background: %1; border-radius: 3px; }").arg(dot.name()));
  titleRow->addWidget(dotLabel, 0, Qt::AlignVCenter);
  titleRow->addWidget(
      text(QString::fromStdString(state_.title), textStyleFont(VelmoraTextStyle::caption, QFont::DemiBold),
           light_ ? EasyPanelStyle::secondary(true) : EasyPanelStyle::withAlpha(Qt::white, 0.64), texts));
  if (state_.isDisplayed) {
    QLabel* tag = text("Displayed", textStyleFont(VelmoraTextStyle::caption2, QFont::DemiBold), dot, texts);
    tag->setObjectName("easy-video-source-displayed-tag");
    // A word that is never cut: the title row gives it its whole width.
    tag->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    titleRow->addWidget(tag);
  }
  titleRow->addStretch(1);
  column->addLayout(titleRow);
  auto* status = new WholeTextLabel(QString::fromStdString(state_.status), texts);
  status->setObjectName("easy-video-source-status");
  // Setting the font after construction is fine, because the label measures its hanging ink
  // whenever a size is asked for.
  status->setFont(textStyleFont(VelmoraTextStyle::headline));
  EasyPanelStyle::setTextColor(status, EasyPanelStyle::primary(light_));
  column->addWidget(status);
  auto* detail = new WholeTextLabel(QString::fromStdString(state_.detail), texts);
  detail->setObjectName("easy-video-source-detail");
  detail->setFont(textStyleFont(VelmoraTextStyle::caption));
  EasyPanelStyle::setTextColor(detail,
                               light_ ? EasyPanelStyle::secondary(true) : EasyPanelStyle::withAlpha(Qt::white, 0.58));
  column->addWidget(detail);
  main_->addToRow(texts, 1);
  // An empty std::function throws when called, so a card without a primary action ignores the
  // click.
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
      // Needs no check, as this button exists only when the action is set.
      refreshAction();
    });
    row->addWidget(refresh_, 0, Qt::AlignVCenter);
  }

  // For AirPlay action_ stays null, which users of actionButton() must allow for; the main area
  // still runs the primary action.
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
  // Comes after the children are built, so the effect's first watch() finds them. An undimmed card
  // has no effect and paints directly.
  if (state_.isDimmed) setGraphicsEffect(new DimmedEffect(saturation(true), opacity(true), this));
}

void EasyVideoSourceCard::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // A pen 1 wide straddles its path, so the half-pixel inset keeps the whole line inside the
  // widget: at width 200 the path runs from 0.5 to 199.5 and the stroke covers 0 to 200.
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
  // Drawn after the fill so the border lies on top; the painter's default empty brush leaves the
  // gradient untouched.
  painter.drawPath(shape);
}

}  // namespace velmora
