// The README's pictures of the windows: the program started offscreen on a
// sample folder of its own (one account following one task, a fixed time),
// its windows filled as in the README's first steps and grabbed. The picture
// tool saves them into docs/; a test compares them with the saved ones.
#pragma once

#include <QImage>

#include <string>
#include <vector>

class QApplication;

namespace korvex {

struct Picture {
  std::string file;  // its name in docs/, e.g. "task-editor.png"
  QImage image;
};

struct PictureRun {
  std::vector<Picture> pictures;
  // Controls of the drawn windows whose text does not fit them (cut_texts),
  // each line once.
  std::vector<std::string> cut_texts;
  // What went wrong while drawing; empty when every picture was drawn.
  std::vector<std::string> errors;
};

// Runs the program's event loop until the pictures are drawn, then closes
// its window. Needs the offscreen platform; never touches the network or
// the user's files.
PictureRun draw_readme_pictures(QApplication& app);

}  // namespace korvex
