// Writes Qt's web-channel client script, which Qt keeps among its compiled-in
// resources, to the file named by the one argument, so that the page can be
// served with it from the asset folder. Exits non-zero when the resource is
// missing or the file cannot be written.
#include <QCoreApplication>
#include <QFile>
#include <QSaveFile>
#include <QtWebChannel/QWebChannel>

#include <cstdio>

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
    return 2;
  }
  // Linking and touching the web-channel library registers its resources.
  QWebChannel keep_library_loaded;
  QFile in(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  if (!in.open(QIODevice::ReadOnly)) {
    std::fprintf(stderr, "the web-channel client script is not among Qt's resources\n");
    return 1;
  }
  QSaveFile out(QString::fromLocal8Bit(argv[1]));
  if (!out.open(QIODevice::WriteOnly) || out.write(in.readAll()) < 0 || !out.commit()) {
    std::fprintf(stderr, "cannot write %s: %s\n", argv[1], qPrintable(out.errorString()));
    return 1;
  }
  return 0;
}
