// Renders the application's SVG icon as a square PNG of the given size, for
// the icon theme's fixed-size folders: some trays and menus draw only PNGs.
//   velmora-icon-render ICON.svg SIZE OUT.png
#include <QCoreApplication>
#include <QImage>
#include <QImageReader>
#include <cstdio>

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  if (argc != 4) {
    std::fputs("usage: velmora-icon-render ICON.svg SIZE OUT.png\n", stderr);
    return 2;
  }
  bool number = false;
  const int size = QString::fromLocal8Bit(argv[2]).toInt(&number);
  if (!number || size < 1 || size > 1024) {
    std::fprintf(stderr, "velmora-icon-render: bad size %s\n", argv[2]);
    return 2;
  }
  QImageReader reader(QString::fromLocal8Bit(argv[1]));
  reader.setScaledSize(QSize(size, size));
  const QImage image = reader.read();
  if (image.isNull()) {
    std::fprintf(stderr, "velmora-icon-render: %s: %s\n", argv[1], qPrintable(reader.errorString()));
    return 1;
  }
  if (!image.save(QString::fromLocal8Bit(argv[3]), "PNG")) {
    std::fprintf(stderr, "velmora-icon-render: cannot write %s\n", argv[3]);
    return 1;
  }
  return 0;
}
