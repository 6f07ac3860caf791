// The README's pictures are the windows as they are: drawn again the way
// tools/screenshots.sh draws them, each must equal its file in docs/ pixel
// for pixel, so a control moved by a pixel, a changed text or a changed
// colour shows as a failed comparison (redraw the pictures with the tool
// when a window changes on purpose). The drawing also checks that no text of
// the windows is cut.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QImage>

#include <string>
#include <vector>

#include "gui_fixture.h"
#include "pictures.h"

namespace korvex {
namespace {

std::string lines(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& text : texts) out += text + "\n";
  return out;
}

// "" when both images are the same pixels, else where they differ.
std::string difference(const QImage& drawn, const QImage& saved) {
  if (saved.isNull()) return "no picture in docs/";
  if (drawn.size() != saved.size())
    return "size " + std::to_string(drawn.width()) + "x" + std::to_string(drawn.height()) + ", docs/ has " +
           std::to_string(saved.width()) + "x" + std::to_string(saved.height());
  const QImage a = drawn.convertToFormat(QImage::Format_ARGB32);
  const QImage b = saved.convertToFormat(QImage::Format_ARGB32);
  int count = 0;
  QRect where;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x)
      if (a.pixel(x, y) != b.pixel(x, y)) {
        ++count;
        where |= QRect(x, y, 1, 1);
      }
  if (count == 0) return {};
  return std::to_string(count) + " pixels differ within x " + std::to_string(where.left()) + ".." +
         std::to_string(where.right()) + ", y " + std::to_string(where.top()) + ".." + std::to_string(where.bottom());
}

class ReadmePictures : public test::GuiTest {};

TEST_F(ReadmePictures, AreTheWindowsAsDrawnNowWithNoTextCut) {
  const PictureRun run = draw_readme_pictures(*qApp);
  EXPECT_TRUE(run.errors.empty()) << lines(run.errors);
  EXPECT_TRUE(run.cut_texts.empty()) << lines(run.cut_texts);

  const std::vector<std::string> expected = {"accounts-page.png", "account-dialog.png", "task-editor.png",
                                             "code-window.png",   "tasks-page.png",     "home-page.png"};
  std::vector<std::string> drawn;
  for (const Picture& picture : run.pictures) drawn.push_back(picture.file);
  ASSERT_EQ(drawn, expected);
  const QDir docs(QString::fromUtf8(KORVEX_SOURCE_DIR) + QStringLiteral("/docs"));
  for (const Picture& picture : run.pictures) {
    const QImage saved(docs.filePath(QString::fromStdString(picture.file)));
    const std::string differs = difference(picture.image, saved);
    // What was drawn stays for a look when it differs.
    const std::string drawn_file = ::testing::TempDir() + "drawn-" + picture.file;
    if (!differs.empty()) picture.image.save(QString::fromStdString(drawn_file));
    EXPECT_EQ(differs, "") << picture.file
                           << " differs from the window: redraw it with tools/screenshots.sh if the change is meant"
                           << " (drawn: " << drawn_file << ")";
  }
}

}  // namespace
}  // namespace korvex
