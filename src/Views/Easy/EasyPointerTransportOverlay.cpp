/*
 * Listens for two kinds of notification and paints their latest contents over the phone view. Each
 * one is parsed completely before it replaces latestSample_ or metrics_, so a malformed one leaves
 * the previous picture in place. An accepted one calls update(), and paintEvent later draws from
 * the stored values alone. Phone points are scaled to the widget only while painting, so a resize
 * or a new phone size needs no new notification.
 */
#include "Views/Easy/EasyPointerTransportOverlay.h"

#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <charconv>

#include "Bluetooth/BluetoothPairingNotifications.h"
#include "Platform/Queues/MainQueue.h"
#include "Utilities/VelmoraLogger.h"
#include "Views/Easy/EasyMainQueueObserver.h"
#include "Views/Easy/EasyPanelStyle.h"
#include "Views/Style/VelmoraTextStyle.h"

namespace velmora {

namespace {

using V = EasyNotificationValues;

// Marker colours as the legend explains them, plus red and yellow, which are used only for error
// lines.
const QColor orange(255, 149, 0), cyan(50, 173, 230), purple(191, 90, 242), green(48, 209, 88), red(255, 69, 58),
    yellow(255, 214, 10);

// Formats with one decimal through to_chars, which ignores the locale, so the separator is a dot
// everywhere: 12.34 becomes "12.3".
QString oneDecimal(double value) {
  char buffer[64];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 1);
  return QString::fromLatin1(buffer, int(r.ptr - buffer));
}

QFont caption2(bool monospaced, QFont::Weight weight = QFont::Normal) {
  QFont font = textStyleFont(VelmoraTextStyle::caption2, weight);
  if (monospaced) {
    font.setFamily("monospace");
    // The style hint lets Qt choose another fixed-width font when no family of that name is
    // installed.
    font.setStyleHint(QFont::Monospace);
  }
  return font;
}

// Both coordinates must be accepted, the second read only after the first.
std::optional<QPointF> optionalPoint(const V::UserInfo& info, const char* xKey, const char* yKey) {
  const std::optional<double> x = V::doubleValue(V::find(info, xKey));
  if (!x) return std::nullopt;
  const std::optional<double> y = V::doubleValue(V::find(info, yKey));
  if (!y) return std::nullopt;
  return QPointF(*x, *y);
}

}  // namespace

EasyPointerTransportOverlay::EasyPointerTransportOverlay(QWidget* parent)
    : EasyPointerTransportOverlay(NotificationCenter::defaultCenter(), MainQueue::shared(), parent) {}

// Registers both observers with this widget as receiver and keeps their tokens as members. The
// other constructor passes the shared center and queue; this one accepts substitutes.
EasyPointerTransportOverlay::EasyPointerTransportOverlay(NotificationCenter& center, DispatchQueue& mainQueue,
                                                         QWidget* parent)
    : QWidget(parent), center_(center), mainQueue_(mainQueue) {
  setObjectName("easy-pointer-spike-overlay");
  // Lets presses and moves through to the widget underneath, since the overlay lies on top of the
  // phone view.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_NoSystemBackground);
  visualizationObserver_ = observeOnMainQueue(center_, mainQueue_, NotificationName::easyPointerTransportVisualization,
                                              this, &EasyPointerTransportOverlay::apply);
  metricsObserver_ = observeOnMainQueue(center_, mainQueue_, NotificationName::easyPointerTransportMetrics, this,
                                        &EasyPointerTransportOverlay::applyMetrics);
}

void EasyPointerTransportOverlay::setPhoneScreenSize(QSizeF size) {
  // An unchanged size causes no repaint.
  if (size == phoneScreenSize_) return;
  phoneScreenSize_ = size;
  update();
}

// Scales each axis on its own, without clamping. On a 390 by 844 phone and a 200 by 400 overlay,
// the point (195, 211) becomes (100, 100). A point beyond the phone's edge lands beyond the
// overlay's edge too.
QPointF EasyPointerTransportOverlay::mapped(QPointF p, QSizeF phone, QSizeF overlay) {
  // Avoids a division by zero; a NaN size fails the test as well and gives the origin.
  if (!(phone.width() > 0) || !(phone.height() > 0)) return {0, 0};
  return {p.x() / phone.width() * overlay.width(), p.y() / phone.height() * overlay.height()};
}

// Phase, sequence, variant and both target coordinates are required, and the first one missing
// ends the parse. The mapped, virtual and actual points are optional, and each is absent unless
// both of its coordinates can be read.
std::optional<EasyPointerTransportOverlay::PointerTransportVisualSample> EasyPointerTransportOverlay::sample(
    const V::UserInfo& info) {
  PointerTransportVisualSample s;
  const auto phase = V::stringValue(V::find(info, "phase"));
  if (!phase) return std::nullopt;
  const auto sequence = V::intValue(V::find(info, "sequence"));
  if (!sequence) return std::nullopt;
  const auto variant = V::stringValue(V::find(info, "variant"));
  if (!variant) return std::nullopt;
  const auto target = optionalPoint(info, "targetX", "targetY");
  if (!target) return std::nullopt;
  s.phase = *phase;
  s.sequence = *sequence;
  s.variant = *variant;
  s.targetPhonePoint = *target;
  s.mappedPhonePoint = optionalPoint(info, "mappedX", "mappedY");
  s.virtualPhonePoint = optionalPoint(info, "virtualX", "virtualY");
  s.actualPhonePoint = optionalPoint(info, "actualX", "actualY");
  // The note panel always has text to show, because a missing note is replaced by the phase.
  s.note = V::stringValue(V::find(info, "note")).value_or(s.phase);
  return s;
}

// Replaces the whole sample, so optional points of the previous one do not linger when the new one
// lacks them.
void EasyPointerTransportOverlay::apply(const Notification& n) {
  const std::optional<PointerTransportVisualSample> s = sample(n.userInfo);
  if (!s) {
    VelmoraLogger::easyMode().info("[EasySpike] overlay ignored malformed notification");
    return;
  }
  latestSample_ = s;
  VelmoraLogger::easyMode().info(
      "[EasySpike] overlay updated phase=%s sequence=%ld variant=%s hasMapped=%{bool}d hasVirtual=%{bool}d "
      "hasActual=%{bool}d",
      s->phase, static_cast<long>(s->sequence), s->variant, s->mappedPhonePoint.has_value(),
      s->virtualPhonePoint.has_value(), s->actualPhonePoint.has_value());
  update();
}

void EasyPointerTransportOverlay::applyMetrics(const Notification& n) {
  const V::UserInfo& info = n.userInfo;
  // A reset clears the statistics and ignores any other keys in the same notification. A missing
  // or unreadable flag does not equal true and so falls through to normal parsing. The sample
  // markers are left alone.
  if (V::boolValue(V::find(info, "reset")) == true) {
    metrics_.reset();
    VelmoraLogger::easyMode().info("[EasySpike] metrics reset");
    update();
    return;
  }
  // Filled as a local copy, so returning early on a bad value leaves metrics_ as it was.
  PointerTransportMetrics m;
  auto variant = V::stringValue(V::find(info, "variant"));
  auto sequence = V::intValue(V::find(info, "sequence"));
  auto count = V::intValue(V::find(info, "count"));
  bool complete = variant && sequence && count;
  // Paired with requiredKeys by index: the two arrays and the loop bound of 5 must change
  // together.
  double* required[] = {&m.meanTargetDistance, &m.maxTargetDistance, &m.latestTargetDistance, &m.latestTargetErrorX,
                        &m.latestTargetErrorY};
  const char* requiredKeys[] = {"meanTargetDistance", "maxTargetDistance", "latestTargetDistance", "latestTargetErrorX",
                                "latestTargetErrorY"};
  // Stops at the first missing number, and does not run at all if variant, sequence or count was
  // absent.
  for (int i = 0; i < 5 && complete; ++i) {
    const auto value = V::doubleValue(V::find(info, requiredKeys[i]));
    if (!value) complete = false;
    else *required[i] = *value;
  }
  if (!complete) {
    VelmoraLogger::easyMode().info("[EasySpike] metrics ignored malformed notification");
    return;
  }
  m.variant = *variant;
  m.sequence = *sequence;
  m.count = *count;
  // These may be missing without spoiling the notification. Each then stays empty, and
  // metricsLines leaves out the line that needs it.
  const std::pair<std::optional<double>*, const char*> optional[] = {
      {&m.meanMappedDistance, "meanMappedDistance"},     {&m.maxMappedDistance, "maxMappedDistance"},
      {&m.latestMappedDistance, "latestMappedDistance"}, {&m.latestMappedErrorX, "latestMappedErrorX"},
      {&m.latestMappedErrorY, "latestMappedErrorY"},     {&m.meanVirtualDistance, "meanVirtualDistance"},
      {&m.maxVirtualDistance, "maxVirtualDistance"},     {&m.latestVirtualDistance, "latestVirtualDistance"},
      {&m.latestVirtualErrorX, "latestVirtualErrorX"},   {&m.latestVirtualErrorY, "latestVirtualErrorY"}};
  for (const auto& [field, key] : optional) *field = V::doubleValue(V::find(info, key));
  m.targetID = V::stringValue(V::find(info, "targetID")).value_or("none");
  metrics_ = m;
  VelmoraLogger::easyMode().info("[EasySpike] metrics updated count=%ld meanTargetDistance=%f maxTargetDistance=%f",
                                 static_cast<long>(m.count), m.meanTargetDistance, m.maxTargetDistance);
  update();
}

// Builds four to eight lines: four are unconditional, and the mapped and virtual values can add
// two each. The running statistics come first in the primary colour, then the latest sample's
// values, marked secondary.
std::vector<EasyPointerTransportOverlay::MetricsLine> EasyPointerTransportOverlay::metricsLines(
    const PointerTransportMetrics& m) {
  auto d = oneDecimal;
  auto n = [](long long v) { return QString::number(v); };
  const QString variant = QString::fromStdString(m.variant);
  std::vector<MetricsLine> lines;
  lines.push_back({"Samples " + n(m.count) + " · " + variant, false});
  lines.push_back({"Target mean " + d(m.meanTargetDistance) + " px · max " + d(m.maxTargetDistance), false});
  // Mean and maximum share one line, so it appears only when both are known.
  if (m.meanMappedDistance && m.maxMappedDistance)
    lines.push_back({"Mapped mean " + d(*m.meanMappedDistance) + " px · max " + d(*m.maxMappedDistance), false});
  if (m.meanVirtualDistance && m.maxVirtualDistance)
    lines.push_back({"Virtual mean " + d(*m.meanVirtualDistance) + " px · max " + d(*m.maxVirtualDistance), false});
  lines.push_back({"Last #" + n(m.sequence) + " " + QString::fromStdString(m.targetID), true});
  lines.push_back({"Target dx " + d(m.latestTargetErrorX) + " · dy " + d(m.latestTargetErrorY) + " · d " +
                       d(m.latestTargetDistance),
                   true});
  // The latest mapped line needs all three values; two of them alone show nothing.
  if (m.latestMappedDistance && m.latestMappedErrorX && m.latestMappedErrorY)
    lines.push_back({"Mapped dx " + d(*m.latestMappedErrorX) + " · dy " + d(*m.latestMappedErrorY) + " · d " +
                         d(*m.latestMappedDistance),
                     true});
  if (m.latestVirtualDistance && m.latestVirtualErrorX && m.latestVirtualErrorY)
    lines.push_back({"Virtual dx " + d(*m.latestVirtualErrorX) + " · dy " + d(*m.latestVirtualErrorY) + " · d " +
                         d(*m.latestVirtualDistance),
                     true});
  return lines;
}

// ------------------------------------------------------------------ drawing

void EasyPointerTransportOverlay::paintPanel(QPainter& p, const QStringList& lines, const std::vector<bool>& secondary,
                                             Qt::Alignment corner, Qt::Alignment textAlignment) {
  // The font must be the one used for drawing, as its metrics decide the panel's size.
  const QFont font = caption2(true);
  const QFontMetrics m(font);
  int w = 0;
  // The widest line sets the width for all of them, which is what makes right alignment within the
  // panel work.
  for (const QString& line : lines) w = std::max(w, m.horizontalAdvance(line));
  const int lineHeight = m.height(), spacing = 4;
  // Gaps lie only between lines, and the maximum keeps the count from going negative for an empty
  // list. Two lines of height 12 take 2 * 12 + 4 = 28, and the padding of 8 on each side makes the
  // panel 44 high.
  const int h = int(lines.size()) * lineHeight + std::max<int>(0, int(lines.size()) - 1) * spacing;
  const QSize panel(w + 16, h + 16);
  const QRect area = rect().adjusted(10, 10, -10, -10);
  // QRect::right() is the last column inside the rectangle, hence the + 1. With an overlay 390
  // wide, area.right() is 379, so a panel 100 wide starts at 280 and ends exactly at column 379.
  // The bottom edge works the same way.
  const int x = (corner & Qt::AlignRight) ? area.right() - panel.width() + 1 : area.left();
  const int y = (corner & Qt::AlignBottom) ? area.bottom() - panel.height() + 1 : area.top();
  const QRect box(QPoint(x, y), panel);
  EasyPanelStyle::paintMaterial(p, QRectF(box), false);
  p.setFont(font);
  for (int i = 0; i < lines.size(); ++i) {
    // The secondary list is indexed without a check, so it must have an entry for every line.
    p.setPen(secondary[std::size_t(i)] ? EasyPanelStyle::secondary(false) : EasyPanelStyle::primary(false));
    p.drawText(QRect(box.left() + 8, box.top() + 8 + i * (lineHeight + spacing), w, lineHeight),
               textAlignment | Qt::AlignVCenter, lines[i]);
  }
}

// Measures all its texts first, since the background has to be painted before them, then walks
// down the box with y. It depends on no sample and looks the same before the first notification.
void EasyPointerTransportOverlay::paintLegend(QPainter& p) {
  struct Row {
    QColor color;
    const char* label;
    const char* description;
  };
  const Row rows[] = {{orange, "T", "Target on iPhone screen"},
                      {cyan, "M", "Mapped desktop release point"},
                      {purple, "V", "Virtual pointer estimate at release"},
                      {green, "A", "Actual iPhone tap point"}};
  const QFont title = caption2(false, QFont::DemiBold), mono = caption2(true), plain = caption2(false);
  const QString footer = QString::fromUtf8("Yellow: T→A · Red: M→A · Purple: V→A");
  const QFontMetrics tm(title), mm(mono), pm(plain);
  // The box must fit the title, the footer and the widest row, where a row is a 16 wide symbol, a
  // gap of 8, the label, another gap of 8 and the description.
  int w = std::max(tm.horizontalAdvance("Closed-loop positioning active"), mm.horizontalAdvance(footer));
  for (const Row& r : rows)
    w = std::max(w, 16 + 8 + mm.horizontalAdvance(r.label) + 8 + pm.horizontalAdvance(r.description));
  const int rowHeight = std::max(16, pm.height()), spacing = 6;
  // Title, four rows and footer make six items with five gaps between them. Another row means
  // changing both the 4 and the 5.
  const int h = tm.height() + 4 * rowHeight + mm.height() + 5 * spacing;
  const QRect box(10, 10, w + 16, h + 16);
  EasyPanelStyle::paintMaterial(p, QRectF(box), false);
  int y = box.top() + 8;
  p.setFont(title);
  p.setPen(EasyPanelStyle::primary(false));
  p.drawText(QRect(box.left() + 8, y, w, tm.height()), Qt::AlignLeft | Qt::AlignVCenter,
             "Closed-loop positioning active");
  y += tm.height() + spacing;
  for (const Row& r : rows) {
    // The ring has radius 7 and a pen 2 wide, so it reaches 8 from its centre and just fills the
    // 16 wide symbol column.
    const QPointF centre(box.left() + 8 + 8, y + rowHeight / 2.0);
    p.setPen(QPen(r.color, 2));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(centre, 7, 7);
    p.setPen(Qt::NoPen);
    p.setBrush(EasyPanelStyle::withAlpha(r.color, 0.25));
    p.drawEllipse(centre, 4, 4);
    int x = box.left() + 8 + 16 + 8;
    p.setFont(mono);
    p.setPen(EasyPanelStyle::primary(false));
    p.drawText(QRect(x, y, mm.horizontalAdvance(r.label) + 1, rowHeight), Qt::AlignVCenter, r.label);
    // Advances by this label's own width, so the description follows it at a constant gap of 8.
    x += mm.horizontalAdvance(r.label) + 8;
    p.setFont(plain);
    p.setPen(EasyPanelStyle::secondary(false));
    p.drawText(QRect(x, y, pm.horizontalAdvance(r.description) + 1, rowHeight), Qt::AlignVCenter, r.description);
    y += rowHeight + spacing;
  }
  p.setFont(mono);
  p.setPen(EasyPanelStyle::secondary(false));
  p.drawText(QRect(box.left() + 8, y, w, mm.height()), Qt::AlignLeft | Qt::AlignVCenter, footer);
}

// Draws a ring with a translucent core centred on the point and the letter above it. Pen, brush
// and font are left changed, so callers set their own before drawing anything else.
void EasyPointerTransportOverlay::paintMarker(QPainter& p, QPointF at, const QColor& color, const QString& label) {
  p.setPen(QPen(color, 2));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(at, 11, 11);
  p.setPen(Qt::NoPen);
  p.setBrush(EasyPanelStyle::withAlpha(color, 0.2));
  p.drawEllipse(at, 6, 6);
  p.setFont(caption2(true));
  p.setPen(Qt::white);
  // The text box is 20 high and starts 28 above the point, so the letter is centred 18 above it,
  // clear of the ring, which reaches 12.
  p.drawText(QRectF(at.x() - 20, at.y() - 18 - 10, 40, 20), Qt::AlignCenter, label);
}

// The order decides what covers what: the mapped and virtual markers lie lowest, the error lines
// run over them, the actual marker covers the line ends, and the target is drawn last.
void EasyPointerTransportOverlay::paintSample(QPainter& p, const PointerTransportVisualSample& s) {
  if (s.mappedPhonePoint) paintMarker(p, place(*s.mappedPhonePoint), cyan, "M");
  if (s.virtualPhonePoint) paintMarker(p, place(*s.virtualPhonePoint), purple, "V");
  // Every error line ends at the actual point, so without one only markers are drawn.
  if (s.actualPhonePoint) {
    const QPointF actual = place(*s.actualPhonePoint);
    // Draws one dashed line from the given point to the actual one. The mapped point's line is red
    // although its marker is cyan, matching the legend's footer.
    auto line = [&](QPointF from, const QColor& color) {
      QPen pen(EasyPanelStyle::withAlpha(color, 0.8), 2, Qt::CustomDashLine, Qt::FlatCap, Qt::MiterJoin);
      pen.setDashPattern({2.5, 1.5});  // 5 on, 3 off at width 2
      pen.setMiterLimit(10);
      p.setPen(pen);
      p.drawLine(from, actual);
    };
    if (s.mappedPhonePoint) line(place(*s.mappedPhonePoint), red);
    if (s.virtualPhonePoint) line(place(*s.virtualPhonePoint), purple);
    line(place(s.targetPhonePoint), yellow);
    paintMarker(p, actual, green, "A");
  }
  paintMarker(p, place(s.targetPhonePoint), orange, "T");
  // This panel sits at the bottom right and the statistics at the bottom left, so both can be
  // shown together.
  paintPanel(
      p, {"#" + QString::number(s.sequence) + " " + QString::fromStdString(s.variant), QString::fromStdString(s.note)},
      {false, true}, Qt::AlignBottom | Qt::AlignRight, Qt::AlignRight);
}

void EasyPointerTransportOverlay::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  paintLegend(p);
  // Samples and metrics arrive separately, so either may be present without the other.
  if (latestSample_) paintSample(p, *latestSample_);
  if (metrics_) {
    QStringList texts;
    std::vector<bool> secondary;
    // Splits the lines into two parallel lists of equal length, as paintPanel expects.
    for (const MetricsLine& line : metricsLines(*metrics_)) {
      texts << line.text;
      secondary.push_back(line.secondary);
    }
    paintPanel(p, texts, secondary, Qt::AlignBottom | Qt::AlignLeft, Qt::AlignLeft);
  }
}

}  // namespace velmora
