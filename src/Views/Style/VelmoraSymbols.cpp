/*
 * Turns symbol names into pictures in one colour, at any size and pixel ratio. A fixed table maps
 * each known name to a theme icon or to an empty string. Painting looks the name up, tries the
 * theme icon and tints it, and otherwise falls back to shapes drawn by hand; a name outside the
 * table paints nothing. The first theme lookup also sets up Qt's icon search paths and theme,
 * which are shared by the whole application. The pixmap functions wrap the same painting in a
 * transparent, ratio-aware image.
 */
#include "Views/Style/VelmoraSymbols.h"

#include <QFileInfo>
#include <QIcon>
#include <QPainter>
#include <QPainterPath>
#include <QStandardPaths>
#include <cmath>

namespace velmora {

namespace {

// A play triangle pointing right around `c`: back edge `back`, tip `tip`
// and half height `half`, each a fraction of `s`.
QPainterPath playTriangle(QPointF c, double s, double back, double tip, double half) {
  // With c = (50, 50), s = 20, back 0.45, tip 0.6 and half 0.55 the back edge is at x = 41 from y
  // = 39 to 61, and the tip at (62, 50).
  QPainterPath triangle;
  triangle.moveTo(c.x() - s * back, c.y() - s * half);
  triangle.lineTo(c.x() + s * tip, c.y());
  triangle.lineTo(c.x() - s * back, c.y() + s * half);
  triangle.closeSubpath();
  return triangle;
}

void useAdwaitaWhenNoThemeIsSet() {
  // The static's initialiser runs once, at the first lookup; later calls cost only a check. A
  // theme or search path set afterwards by other code is therefore not overwritten.
  static const bool once = [] {
    // Platform plugins without a desktop theme (offscreen, a bare X
    // session) search no icon folders: add the XDG data folders' ones.
    QStringList paths = QIcon::themeSearchPaths();
    // The XDG folders come first and the two usual system ones after them, in case the environment
    // names neither. Duplicates do no harm, as the loop skips paths already listed.
    QStringList dataDirs = QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation);
    dataDirs << "/usr/local/share"
             << "/usr/share";
    for (const QString& dir : dataDirs)
      if (const QString icons = dir + "/icons"; !paths.contains(icons) && QFileInfo(icons).isDir()) paths << icons;
    QIcon::setThemeSearchPaths(paths);
    // A theme chosen by the desktop is kept. An empty name or "hicolor", the bare base theme,
    // means none was chosen, and Adwaita takes its place.
    if (QIcon::themeName().isEmpty() || QIcon::themeName() == "hicolor") QIcon::setThemeName("Adwaita");
    // Set in either case, so that an icon the desktop's own theme lacks can still be found in
    // Adwaita.
    QIcon::setFallbackThemeName("Adwaita");
    return true;
  }();
  (void)once;
}

// Theme setup has to come before the lookup. The length is passed along because a string_view need
// not end in a null character. The icon is null when no theme has the name.
QIcon themeIcon(std::string_view name) {
  useAdwaitaWhenNoThemeIsSet();
  return QIcon::fromTheme(QString::fromUtf8(name.data(), qsizetype(name.size())));
}

// A phone outline filling the height of `r`.
QRectF phoneBody(const QRectF& r) {
  // A 100 by 100 rect gives a body 90 high and 46.8 wide, centred.
  const double h = r.height() * 0.9, w = h * 0.52;
  return {r.center().x() - w / 2, r.center().y() - h / 2, w, h};
}

}  // namespace

// The one list of known symbols. An empty second string means the symbol is always drawn by hand,
// so it needs a branch in drawn(). A shape added there stays out of reach of paint() and pixmap()
// until its name is listed here too. Several symbols may share one theme icon and then look the
// same.
const std::vector<VelmoraSymbols::Entry>& VelmoraSymbols::table() {
  static const std::vector<Entry> entries{
      {"envelope.fill", "mail-unread-symbolic"},
      {"gearshape.fill", "emblem-system-symbolic"},
      {"gearshape", "emblem-system-symbolic"},
      {"chevron.left", "go-previous-symbolic"},
      {"iphone", ""},
      {"iphone.gen3.radiowaves.left.and.right", ""},
      {"iphone.slash", ""},
      {"macwindow", "focus-windows-symbolic"},
      {"cable.connector", ""},
      {"wifi", "network-wireless-symbolic"},
      {"circle.lefthalf.filled", ""},
      {"antenna.radiowaves.left.and.right", "network-transmit-receive-symbolic"},
      {"display", "video-display-symbolic"},
      {"cursorarrow.motionlines", "input-mouse-symbolic"},
      {"play.circle.fill", ""},
      {"play.fill", "media-playback-start-symbolic"},
      {"pause.fill", "media-playback-pause-symbolic"},
      {"arrow.up.left.and.arrow.down.right", "view-fullscreen-symbolic"},
      {"video.slash", "camera-disabled-symbolic"},
      {"photo.on.rectangle.angled", "image-x-generic-symbolic"},
      {"doc.on.doc", "edit-copy-symbolic"},
      {"square.and.arrow.down", "document-save-symbolic"},
      {"arrow.clockwise", "view-refresh-symbolic"},
      {"xmark", "window-close-symbolic"},
      {"keyboard", "input-keyboard-symbolic"},
      {"rectangle.topthird.inset.filled", ""},
      {"checkmark.seal", "emblem-ok-symbolic"},
      {"testtube.2", "applications-science-symbolic"},
      {"chevron.up.chevron.down", ""},
      // The Easy waiting screen's and its floating panels'.
      {"airplayvideo", ""},
      {"waveform.path.ecg", ""},
      {"arrow.up.right", ""},
      {"computermouse", "input-mouse-symbolic"},
      {"cursorarrow.click.2", "input-mouse-symbolic"},
      {"chevron.right", "go-next-symbolic"},
      {"wifi.exclamationmark", "network-wireless-offline-symbolic"},
      {"exclamationmark.triangle.fill", "dialog-warning-symbolic"},
      {"hand.tap.fill", "input-touchpad-symbolic"},
      // The phone surface's status cards.
      {"pause.circle", ""},
      {"xmark.circle.fill", ""},
      {"play.rectangle.fill", ""},
      // The setup guide's.
      {"iphone.gen3", ""},
      {"checklist", "view-list-symbolic"},
      {"checkmark.circle.fill", ""},
      {"circle", ""},
      {"1.circle", ""},
      {"2.circle", ""},
      {"3.circle", ""},
      {"hand.tap", "input-touchpad-symbolic"},
      {"lock.open", "changes-allow-symbolic"},
      {"arrowshape.turn.up.left", "mail-reply-sender-symbolic"},
      // The Easy toolbar's commands.
      {"sidebar.left", "sidebar-show-symbolic"},
      {"magnifyingglass", "system-search-symbolic"},
      {"speaker.wave.1", "audio-volume-low-symbolic"},
      {"speaker.wave.3", "audio-volume-high-symbolic"},
      {"speaker.slash", "audio-volume-muted-symbolic"},
      {"house", "go-home-symbolic"},
      {"cursorarrow", "input-mouse-symbolic"},
      {"arrow.up.arrow.down", "object-flip-vertical-symbolic"},
      {"rotate.right", "object-rotate-right-symbolic"},
      {"eye.slash", "view-conceal-symbolic"},
      {"camera", "camera-photo-symbolic"},
      {"arrow.left.arrow.right", "object-flip-horizontal-symbolic"},
      {"square.grid.2x2", "view-app-grid-symbolic"},
      {"xmark.circle", "process-stop-symbolic"},
      {"command", "input-keyboard-symbolic"},
      {"house.fill", "go-home-symbolic"},
      {"hammer", "applications-engineering-symbolic"},
      {"person.crop.circle", "avatar-default-symbolic"},
      // The toolbars' states, menus and the unlock feedback.
      {"arrow.up.to.line", "go-top-symbolic"},
      {"arrow.down.to.line", "go-bottom-symbolic"},
      {"sun.max.fill", "weather-clear-symbolic"},
      {"moon.fill", "weather-clear-night-symbolic"},
      {"ellipsis.circle", "view-more-horizontal-symbolic"},
      {"record.circle", "media-record-symbolic"},
      {"stop.circle.fill", "media-playback-stop-symbolic"},
      {"stop.circle", "media-playback-stop-symbolic"},
      {"stop.fill", "media-playback-stop-symbolic"},
      {"play.circle", "media-playback-start-symbolic"},
      {"repeat", "media-playlist-repeat-symbolic"},
      {"repeat.circle.fill", "media-playlist-repeat-symbolic"},
      {"network", "network-workgroup-symbolic"},
      {"photo", "image-x-generic-symbolic"},
      {"photo.slash", "image-missing-symbolic"},
      {"key", "dialog-password-symbolic"},
      {"key.slash.fill", "dialog-password-symbolic"},
      {"lock.slash.fill", "changes-prevent-symbolic"},
      {"antenna.radiowaves.left.and.right.slash", "network-wireless-offline-symbolic"},
  };
  return entries;
}

// Exact, case-sensitive match by linear search; null for an unknown name. The pointer leads into
// the static table and stays valid while the program runs.
const VelmoraSymbols::Entry* VelmoraSymbols::entry(std::string_view symbol) {
  for (const auto& e : table())
    if (e.symbol == symbol) return &e;
  return nullptr;
}

// False for unknown names, for symbols drawn by hand and for icons that the current themes do not
// have, which are the cases where paint() does not use an icon.
bool VelmoraSymbols::fromTheme(std::string_view symbol) {
  const Entry* e = entry(symbol);
  return e && !e->themeIcon.empty() && !themeIcon(e->themeIcon).isNull();
}

// Returns whether a shape exists for the symbol. It changes the painter's pen, brush, hints and,
// for digits, its font without restoring them, even when it returns false, so callers save and
// restore around it.
bool VelmoraSymbols::drawn(QPainter& p, const QRectF& r, std::string_view symbol, const QColor& color) {
  // The stroke scales with the height but never gets thinner than 1: height 22 gives 2, height 8
  // gives 1 rather than 0.73. The shapes below use it as their margin as well, so that strokes are
  // not cut off at the edge.
  const double line = std::max(1.0, r.height() / 11);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(color, line, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  if (symbol == "airplayvideo") {
    // A screen with the casting triangle under its lower edge.
    const QRectF screen(r.left() + line, r.top() + line, r.width() - 2 * line, r.height() * 0.62);
    p.drawRoundedRect(screen, line, line);
    QPainterPath triangle;
    // The apex lies above the screen's lower edge so that the two overlap: at height 22 the edge
    // is at 15.6 and the apex at 12.1.
    triangle.moveTo(r.center().x(), r.top() + r.height() * 0.55);
    triangle.lineTo(r.center().x() + r.width() * 0.26, r.bottom() - line);
    triangle.lineTo(r.center().x() - r.width() * 0.26, r.bottom() - line);
    triangle.closeSubpath();
    p.fillPath(triangle, color);
    return true;
  }
  if (symbol == "waveform.path.ecg") {
    const double y = r.center().y(), x0 = r.left() + line, w = r.width() - 2 * line;
    // A flat start, a peak at 40% of the width, a trough at 58% and a flat end, joined in this
    // order.
    const QPointF points[] = {{x0, y},
                              {x0 + w * 0.28, y},
                              {x0 + w * 0.40, r.top() + line},
                              {x0 + w * 0.58, r.bottom() - line},
                              {x0 + w * 0.70, y},
                              {x0 + w, y}};
    p.drawPolyline(points, 6);
    return true;
  }
  if (symbol == "arrow.up.right") {
    // An inset of one and a half strokes keeps the round caps inside `r`.
    const QPointF from(r.left() + line * 1.5, r.bottom() - line * 1.5),
        to(r.right() - line * 1.5, r.top() + line * 1.5);
    p.drawLine(from, to);
    // Both barbs start at the tip and run back along the axes, the first to the left and the
    // second downwards.
    p.drawLine(to, QPointF(to.x() - r.width() * 0.45, to.y()));
    p.drawLine(to, QPointF(to.x(), to.y() + r.height() * 0.45));
    return true;
  }
  if (symbol == "circle.lefthalf.filled") {
    const QRectF circle = r.adjusted(line, line, -line, -line);
    p.drawEllipse(circle);
    QPainterPath half;
    half.moveTo(circle.center());
    // Angles count anticlockwise from three o'clock, so 180 degrees from the top cover the left
    // half.
    half.arcTo(circle, 90, 180);
    half.closeSubpath();
    p.fillPath(half, color);
    return true;
  }
  // Drawn rather than the theme's "phone", which is a desk telephone's handset.
  if (symbol == "iphone.slash" || symbol == "iphone" || symbol == "iphone.gen3") {
    // Pulled in by half a stroke, so that the outline's outer edge falls on the body's bounds.
    const QRectF body = phoneBody(r).adjusted(line / 2, line / 2, -line / 2, -line / 2);
    p.drawRoundedRect(body, body.width() * 0.2, body.width() * 0.2);
    if (symbol == "iphone.slash")
      p.drawLine(QPointF(r.left() + line, r.top() + line), QPointF(r.right() - line, r.bottom() - line));
    return true;
  }
  if (symbol == "iphone.gen3.radiowaves.left.and.right") {
    // A narrower phone with a wave on either side.
    const QRectF body = phoneBody(r.adjusted(0, r.height() * 0.12, 0, -r.height() * 0.12));
    p.drawRoundedRect(body, body.width() * 0.2, body.width() * 0.2);
    // Free space beside the phone less one stroke. The ellipse built from it is always `r` less a
    // stroke on either side, whatever the phone's width.
    const double reach = (r.width() - body.width()) / 2 - line;
    const QRectF wave(r.center().x() - body.width() / 2 - reach, r.center().y() - r.height() * 0.3,
                      body.width() + 2 * reach, r.height() * 0.6);
    // drawArc counts in sixteenths of a degree: 150 to 210 degrees is the left wave, -30 to 30 the
    // right one.
    p.drawArc(wave, 150 * 16, 60 * 16);
    p.drawArc(wave, -30 * 16, 60 * 16);
    return true;
  }
  if (symbol == "play.circle.fill") {
    // A filled disc with the play triangle cut out of it.
    QPainterPath disc;
    disc.addEllipse(r.adjusted(line / 2, line / 2, -line / 2, -line / 2));
    const double s = r.width() * 0.36;
    // Subtracting leaves a real hole through which the background shows. The triangle's centre of
    // mass lies 0.1 s left of its anchor, so the shift of 0.12 s brings it close to the disc's
    // middle.
    p.fillPath(disc.subtracted(playTriangle(QPointF(r.center().x() + s * 0.12, r.center().y()), s, 0.45, 0.6, 0.55)),
               color);
    return true;
  }
  if (symbol == "cable.connector") {
    // A plug: its head, two pins above it and the cable below.
    const double cx = r.center().x(), w = r.width() * 0.42;
    const QRectF head(cx - w / 2, r.top() + r.height() * 0.3, w, r.height() * 0.36);
    p.drawRoundedRect(head, line, line);
    // The pins stand a quarter of the head's width either side of the centre and start on its top
    // edge, so they join it without a gap.
    p.drawLine(QPointF(cx - w / 4, head.top()), QPointF(cx - w / 4, r.top() + r.height() * 0.08));
    p.drawLine(QPointF(cx + w / 4, head.top()), QPointF(cx + w / 4, r.top() + r.height() * 0.08));
    p.drawLine(QPointF(cx, head.bottom()), QPointF(cx, r.bottom() - line / 2));
    return true;
  }
  if (symbol == "rectangle.topthird.inset.filled") {
    // A window with its top third filled, inset from the frame.
    const QRectF frame(r.left() + line / 2, r.top() + r.height() * 0.15, r.width() - line, r.height() * 0.7);
    p.drawRoundedRect(frame, line * 1.5, line * 1.5);
    const QRectF band = frame.adjusted(line * 1.5, line * 1.5, -line * 1.5, 0);
    // A third of the frame less one stroke: at height 110 the frame is 77 high, the stroke 10 and
    // the band about 15.7.
    p.fillRect(QRectF(band.left(), band.top(), band.width(), frame.height() / 3 - line), color);
    return true;
  }
  if (symbol == "checkmark.circle.fill") {
    // A filled disc with the check mark cut out of it.
    QPainterPath disc;
    disc.addEllipse(r.adjusted(line / 2, line / 2, -line / 2, -line / 2));
    QPainterPath check;
    check.moveTo(r.left() + r.width() * 0.28, r.top() + r.height() * 0.52);
    check.lineTo(r.left() + r.width() * 0.44, r.top() + r.height() * 0.68);
    check.lineTo(r.left() + r.width() * 0.73, r.top() + r.height() * 0.36);
    // Path subtraction works on areas, and the check mark is an open line without one. The stroker
    // turns it into an outline 9% of the width thick, which can then be cut out.
    QPainterPathStroker stroker;
    stroker.setWidth(r.width() * 0.09);
    stroker.setCapStyle(Qt::RoundCap);
    stroker.setJoinStyle(Qt::RoundJoin);
    p.fillPath(disc.subtracted(stroker.createStroke(check)), color);
    return true;
  }
  if (symbol == "pause.circle") {
    // A ring around two bars.
    p.drawEllipse(r.adjusted(line, line, -line, -line));
    const double bar = r.width() * 0.09, h = r.height() * 0.32, cx = r.center().x(), cy = r.center().y();
    // The bars mirror each other about the centre: at width 100 they cover 33.8 to 42.8 and 57.2
    // to 66.2.
    p.fillRect(QRectF(cx - bar * 1.8, cy - h / 2, bar, h), color);
    p.fillRect(QRectF(cx + bar * 0.8, cy - h / 2, bar, h), color);
    return true;
  }
  if (symbol == "xmark.circle.fill") {
    // A filled disc with a cross cut out of it.
    QPainterPath disc;
    disc.addEllipse(r.adjusted(line / 2, line / 2, -line / 2, -line / 2));
    const double a = r.width() * 0.32;
    QPainterPath cross;
    cross.moveTo(r.left() + a, r.top() + a);
    cross.lineTo(r.right() - a, r.bottom() - a);
    // A new moveTo starts a second stroke; a lineTo here would join the two arms along the side.
    cross.moveTo(r.right() - a, r.top() + a);
    cross.lineTo(r.left() + a, r.bottom() - a);
    QPainterPathStroker stroker;
    stroker.setWidth(r.width() * 0.1);
    stroker.setCapStyle(Qt::RoundCap);
    p.fillPath(disc.subtracted(stroker.createStroke(cross)), color);
    return true;
  }
  if (symbol == "play.rectangle.fill") {
    // A filled screen with the play triangle cut out of it.
    const QRectF screen(r.left() + line / 2, r.top() + r.height() * 0.18, r.width() - line, r.height() * 0.64);
    QPainterPath body;
    body.addRoundedRect(screen, line * 2, line * 2);
    // Sized from the screen's height, not its width, so that the triangle fits the shorter side.
    const double s = screen.height() * 0.5;
    p.fillPath(
        body.subtracted(playTriangle(QPointF(screen.center().x() + s * 0.08, screen.center().y()), s, 0.4, 0.5, 0.5)),
        color);
    return true;
  }
  if (symbol == "circle") {
    p.drawEllipse(r.adjusted(line, line, -line, -line));
    return true;
  }
  if (symbol == "1.circle" || symbol == "2.circle" || symbol == "3.circle") {
    // A ring around its digit.
    p.drawEllipse(r.adjusted(line, line, -line, -line));
    QFont font = p.font();
    // Qt does not accept a pixel size of 0, which a very small rect would give after truncation.
    font.setPixelSize(std::max(1, int(r.height() * 0.55)));
    font.setBold(true);
    p.setFont(font);
    // The digit is the symbol's first character, so this branch suits single digits only.
    p.drawText(r, Qt::AlignCenter, QString(QChar(symbol.front())));
    return true;
  }
  if (symbol == "chevron.up.chevron.down") {
    const double cx = r.center().x(), w = r.width() * 0.32, h = r.height() * 0.2;
    // The upper chevron has its feet at 38% of the height and its tip at 18%; the lower one
    // mirrors it at 62% and 82%.
    p.drawPolyline(
        QPolygonF({QPointF(cx - w, r.top() + r.height() * 0.38), QPointF(cx, r.top() + r.height() * 0.38 - h),
                   QPointF(cx + w, r.top() + r.height() * 0.38)}));
    p.drawPolyline(
        QPolygonF({QPointF(cx - w, r.top() + r.height() * 0.62), QPointF(cx, r.top() + r.height() * 0.62 + h),
                   QPointF(cx + w, r.top() + r.height() * 0.62)}));
    return true;
  }
  // Reached by symbols that exist only as theme icons. When the theme lacks one, paint() ends up
  // here and the place stays empty.
  return false;
}

// The theme icon wins over a hand-drawn shape. Unknown names return before the painter is touched,
// and both later ways out restore it.
void VelmoraSymbols::paint(QPainter& painter, const QRectF& rect, std::string_view symbol, const QColor& color) {
  const Entry* e = entry(symbol);
  if (!e) return;
  painter.save();
  if (!e->themeIcon.empty()) {
    const QIcon icon = themeIcon(e->themeIcon);
    if (!icon.isNull()) {
      const double dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
      // Asks for device pixels, rounded up so that the icon is not enlarged: 15 points at a ratio
      // of 1.25 make 18.75, hence 19.
      const QSize px(int(std::ceil(rect.width() * dpr)), int(std::ceil(rect.height() * dpr)));
      // The tint below relies on an alpha channel, which this format guarantees.
      QImage image = icon.pixmap(px).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
      {
        // SourceIn replaces every colour but keeps the icon's alpha, so only its shape survives.
        // The block ends this painter before the image is drawn.
        QPainter tint(&image);
        tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
        tint.fillRect(image.rect(), color);
      }
      painter.setRenderHint(QPainter::SmoothPixmapTransform);
      // Drawing into `rect` scales the pixels back to the logical size, also when the icon came in
      // another size than asked for.
      painter.drawImage(rect, image);
      painter.restore();
      return;
    }
  }
  drawn(painter, rect, symbol, color);
  painter.restore();
}

// A null pixmap for an unknown name. `pointSize` is the logical side: 16 at a ratio of 1.5 gives
// 24 pixels.
QPixmap VelmoraSymbols::pixmap(std::string_view symbol, int pointSize, const QColor& color, double devicePixelRatio) {
  if (!entry(symbol)) return {};
  QPixmap pixmap(int(std::ceil(pointSize * devicePixelRatio)), int(std::ceil(pointSize * devicePixelRatio)));
  // Set before the painter opens, so that painting works in logical units and the symbol fills the
  // whole pixmap.
  pixmap.setDevicePixelRatio(devicePixelRatio);
  // A new pixmap's contents are undefined until filled.
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  paint(painter, QRectF(0, 0, pointSize, pointSize), symbol, color);
  return pixmap;
}

}  // namespace velmora

namespace velmora {

QPixmap VelmoraSymbols::dot(const QColor& color, double diameter, double devicePixelRatio) {
  // The diameter is rounded to a whole number before scaling: 7.6 becomes 8, then 16 pixels at a
  // ratio of 2. The ellipse below keeps the exact 7.6.
  QPixmap pixmap(QSizeF(diameter, diameter).toSize() * devicePixelRatio);
  pixmap.setDevicePixelRatio(devicePixelRatio);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(color);
  p.drawEllipse(QRectF(0, 0, diameter, diameter));
  return pixmap;
}

}  // namespace velmora
