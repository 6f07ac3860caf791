// Renders the program's windows into PNG files for the README: the real
// widgets, filled with a sample account and task, drawn offscreen.
//
//   korvex_screenshots <output folder>
//
// It works in a temporary folder of its own (pexor.DB from schema.sql, the
// key file) and never touches the network or the user's files. A window
// with a cut text is not drawn: the pictures would show it.
#include <QApplication>
#include <QDir>

#include <cstdio>
#include <cstdlib>

#include "pictures.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
    return 2;
  }
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  const QString folder = QString::fromLocal8Bit(argv[1]);
  if (!QDir().mkpath(folder)) {
    std::fprintf(stderr, "korvex_screenshots: cannot make %s\n", argv[1]);
    return 1;
  }
  const korvex::PictureRun run = korvex::draw_readme_pictures(app);
  bool failed = !run.errors.empty() || !run.cut_texts.empty();
  for (const std::string& error : run.errors) std::fprintf(stderr, "korvex_screenshots: %s\n", error.c_str());
  for (const std::string& cut : run.cut_texts) std::fprintf(stderr, "korvex_screenshots: cut text: %s\n", cut.c_str());
  if (failed) return 1;
  for (const korvex::Picture& picture : run.pictures) {
    const QString path = QDir(folder).filePath(QString::fromStdString(picture.file));
    if (!picture.image.save(path, "PNG")) {
      std::fprintf(stderr, "korvex_screenshots: cannot write %s\n", path.toLocal8Bit().constData());
      failed = true;
    } else {
      std::printf("%s\n", path.toLocal8Bit().constData());
    }
  }
  return failed ? 1 : 0;
}
