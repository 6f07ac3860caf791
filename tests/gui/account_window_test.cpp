/*
 * GUI tests of the API-account dialog that opens from the main window's account page. They check
 * its layout against its control table, that only one copy exists at a time, the order of the
 * submit checks, how an account is stored with its secrets protected, and the key check that logs
 * one line per account. The fixture helpers open the page and wait for the stored accounts to
 * load, open the dialog through its import button, and type into its boxes. They then press submit
 * and return the one message-box text that `ui` captured. Database rows are read back through
 * `query`, and the log panel through `log_text`.
 */
#include "app/gui/account_window.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QtTest/QTest>

#include "app/api_account.h"
#include "app/secret_box.h"
#include "gui_fixture.h"

namespace korvex {
namespace {

class AccountWindowTest : public test::GuiTest {
 protected:
  // The main window on its account page, with the stored accounts loaded.
  MainWindow& open_account_page(int expected_rows) {
    MainWindow& w = open_window();
    QTest::mouseClick(w.control<QPushButton>("超级按钮EX3"), Qt::LeftButton);
    EXPECT_EQ(w.tab().currentIndex(), MainWindow::kAccountPage);
    // ASSERT_SOON sits in a lambda because a failing ASSERT returns void, which this
    // reference-returning method cannot do. A failure ends only the lambda, so `w` is still
    // returned.
    [&] { ASSERT_SOON(w.account_list().rowCount() == expected_rows); }();
    return w;
  }

  ApiAccountWindow* open_dialog(MainWindow& w) {
    QTest::mouseClick(w.control<QPushButton>("按钮_导入API"), Qt::LeftButton);
    // The dialog is found as a child of the main window, so this is null when no dialog exists;
    // callers guard with ASSERT_NE.
    return w.findChild<ApiAccountWindow*>();
  }

  static QLineEdit* edit(ApiAccountWindow& d, const char* name) {
    return d.findChild<QLineEdit*>(QString::fromUtf8(name));
  }

  // keyClicks takes ASCII only; other characters arrive as key events that
  // carry their text, as from an input method.
  static void type_into(QWidget* box, const QString& text) {
    for (QChar c : text) {
      if (c.unicode() < 0x80) {
        QTest::keyClick(box, c.toLatin1());
      } else {
        // Key_unknown with the character as the event's text makes the line edit insert that text,
        // as input-method input does.
        QTest::sendKeyEvent(QTest::Click, box, Qt::Key_unknown, QString(c), Qt::NoModifier);
      }
    }
  }

  // Types the five boxes as a trader does and presses 提交; the text of the
  // message box it shows.
  std::string submit(ApiAccountWindow& d, const NewAccount& form) {
    const std::pair<const char*, const std::string*> boxes[] = {
        {"编辑框_用户备注", &form.name}, {"编辑框_apikey", &form.apikey}, {"编辑框_pa", &form.passphrase},
        {"编辑框_skey", &form.skey},     {"编辑框_钉钉API", &form.ddapi},
    };
    for (const auto& [name, text] : boxes) {
      QLineEdit* box = edit(d, name);
      // The box is cleared first, so repeated submits on the same dialog do not add to the text of
      // the last one.
      box->clear();
      type_into(box, QString::fromStdString(*text));
    }
    // The recorded boxes are cleared so that `texts()` holds only what this click shows.
    ui.clear();
    QTest::mouseClick(d.findChild<QPushButton*>(QStringLiteral("超级按钮EX1")), Qt::LeftButton);
    const std::vector<std::string> texts = ui.texts();
    // Anything but exactly one box gives a marker such as "<0 boxes>", so a mismatch shows up in
    // the EXPECT_EQ output instead of indexing past the end.
    return texts.size() == 1 ? texts[0] : "<" + std::to_string(texts.size()) + " boxes>";
  }

  int64_t user_rows() { return std::stoll(query(R"(SELECT count(*) AS v FROM "user")")); }

  std::string log_text() { return window->small_log().toPlainText().toStdString(); }
  static size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    // The search resumes after the end of each match, so matches never overlap: for example,
    // "aaaa" holds "aa" twice.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
  }
};

TEST_F(AccountWindowTest, DialogMatchesItsTableAndComesToTheFrontAgain) {
  MainWindow& w = open_account_page(0);
  ApiAccountWindow* d = open_dialog(w);
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->isVisible());
  EXPECT_TRUE(d->isWindow());
  EXPECT_EQ(d->windowModality(), Qt::NonModal);
  EXPECT_EQ(d->size(), QSize(287, 401));
  const std::vector<std::string> differences = compare_with_table(*d, ApiAccountWindow::control_table());
  EXPECT_TRUE(differences.empty()) << ::testing::PrintToString(differences);
  EXPECT_EQ(edit(*d, "编辑框_pa")->echoMode(), QLineEdit::Password);
  EXPECT_EQ(edit(*d, "编辑框_skey")->echoMode(), QLineEdit::Password);
  EXPECT_EQ(edit(*d, "编辑框_apikey")->echoMode(), QLineEdit::Normal);

  // The main window stays usable; a second click shows the same dialog.
  QTest::keyClicks(edit(*d, "编辑框_apikey"), "typed");
  // The same pointer, a single child, and the typed text still present show that the second click
  // brought the existing dialog forward instead of building a new one.
  EXPECT_EQ(open_dialog(w), d);
  EXPECT_EQ(w.findChildren<ApiAccountWindow*>().size(), 1);
  EXPECT_EQ(edit(*d, "编辑框_apikey")->text(), "typed");
  // The two shown windows are the main window and the dialog.
  EXPECT_EQ(ui.shown_windows().size(), 2u);

  // Closed, it is gone; the next click makes a fresh one.
  d->close();
  // The test polls because the dialog disappears only after events run, not inside `close()`.
  ASSERT_SOON(w.findChildren<ApiAccountWindow*>().size() == 0);
  ApiAccountWindow* fresh = open_dialog(w);
  ASSERT_NE(fresh, nullptr);
  EXPECT_TRUE(edit(*fresh, "编辑框_apikey")->text().isEmpty());
}

TEST_F(AccountWindowTest, SubmitChecksInOrder) {
  add_user("loaded");
  MainWindow& w = open_account_page(1);
  // This user is in the table but not in the list, so the duplicate check must read the database
  // and not only the list.
  add_user("stored");  // in the table, not loaded
  ApiAccountWindow* d = open_dialog(w);
  ASSERT_NE(d, nullptr);
  struct {
    NewAccount form;
    const char* message;
  } cases[] = {
      {{"loaded", "", "", "", ""}, "该用户备注已经添加过！"},
      {{"stored", "api", "pp", "sk", ""}, "该用户备注已经添加过！"},
      {{"", "", "", "", ""}, "用户备注必填"},
      {{"new", "", "pp", "sk", ""}, "apikey必填"},
      {{"new", "api", "", "sk", ""}, "PASSPHRASE必填"},
      {{"new", "api", "pp", "", "tok"}, "skey必填"},
  };
  // Each case fills the fields that come before the empty one, so the messages show the order of
  // the checks: duplicate name, name, apikey, PASSPHRASE, skey. The robot token is never required.
  for (const auto& c : cases) {
    EXPECT_EQ(submit(*d, c.form), c.message) << c.form.name;
    EXPECT_EQ(ui.boxes().at(0).title, "信息：");
  }
  // No case stored anything: the two users added above remain, and the list still shows the one
  // loaded before.
  EXPECT_EQ(user_rows(), 2);
  EXPECT_EQ(w.account_list().rowCount(), 1);
  EXPECT_TRUE(d->isVisible());
}

TEST_F(AccountWindowTest, SubmittedAccountIsStoredProtectedAndListedAtOnce) {
  MainWindow& w = open_account_page(0);
  ApiAccountWindow* d = open_dialog(w);
  ASSERT_NE(d, nullptr);
  // Leading and trailing spaces show that the values are stored without trimming.
  const NewAccount form{"张三 ", " api-1", "pass phrase ", "sec ret", " robot"};
  EXPECT_EQ(submit(*d, form), "添加成功");

  // The list shows the new account without a restart.
  ASSERT_SOON(w.account_list().rowCount() == 1);
  EXPECT_EQ(w.account_list().item(0, 0)->text().toStdString(), "张三 ");

  // Name and key as typed; the three secrets only in the protected form.
  EXPECT_EQ(query(R"(SELECT "name" AS v FROM "user")"), "张三 ");
  EXPECT_EQ(query(R"(SELECT "apikey" AS v FROM "user")"), " api-1");
  SecretBox secrets(options.key_path());
  for (auto [column, typed] : {std::pair{"PASSPHRASE", form.passphrase}, std::pair{"Skey", form.skey},
                               std::pair{"ddapi", form.ddapi}}) {
    const std::string stored = query(std::string("SELECT \"") + column + "\" AS v FROM \"user\"");
    // `rfind` from position 0 tests whether the stored text starts with the prefix.
    EXPECT_EQ(stored.rfind(kProtectedPrefix, 0), 0u) << column << ": " << stored;
    // Each secret must decrypt, with the key at `options.key_path()` and its column name, back to
    // exactly what was typed.
    EXPECT_EQ(secrets.unprotect(stored, column).value, typed) << column;
  }

  // The dialog keeps its contents; the same name again is refused.
  EXPECT_TRUE(d->isVisible());
  EXPECT_EQ(edit(*d, "编辑框_用户备注")->text().toStdString(), "张三 ");
  // A success leaves the boxes filled, so pressing submit again hits the duplicate-name check.
  EXPECT_EQ(submit(*d, form), "该用户备注已经添加过！");
  EXPECT_EQ(user_rows(), 1);

  // No robot token: stored as the empty text.
  EXPECT_EQ(submit(*d, {"second", "api-2", "pp", "sk", ""}), "添加成功");
  // An empty robot token is stored as empty text, not in protected form.
  EXPECT_EQ(query(R"(SELECT "ddapi" AS v FROM "user" WHERE "name" = 'second')"), "");
  ASSERT_SOON(w.account_list().rowCount() == 2);
}

TEST_F(AccountWindowTest, KeyCheckWritesOneLinePerAccount) {
  // add_user gives each account name-key / name-pass / name-secret.
  add_user("good");
  add_user("badpass");
  add_user("unknown");
  // Only `good` has an exchange account that matches all three of its values; `badpass` has the
  // wrong passphrase, and `unknown` has no account at all.
  exchange.add_account("good-key", "good-secret", "good-pass");
  exchange.add_account("badpass-key", "badpass-secret", "another-pass");
  MainWindow& w = open_account_page(3);

  QTest::mouseClick(w.control<QPushButton>("按钮_导入系统"), Qt::LeftButton);
  ASSERT_SOON(occurrences(log_text(), "==>API") == 3u);
  const std::string log = log_text();
  EXPECT_EQ(occurrences(log, "[初始信息]==>good==>API正确"), 1u) << log;
  EXPECT_EQ(occurrences(log, "[初始信息]==>badpass==>API错误，请检查：Invalid OK-ACCESS-PASSPHRASE."), 1u) << log;
  EXPECT_EQ(occurrences(log, "[初始信息]==>unknown==>API错误，请检查：Invalid OK-ACCESS-KEY."), 1u) << log;

  // Garbage from the positions endpoint makes every account's check end in a network error, adding
  // three lines to the earlier three.
  exchange.set_fault("/api/v5/account/positions", fake::Fault::garbage);
  QTest::mouseClick(w.control<QPushButton>("按钮_导入系统"), Qt::LeftButton);
  ASSERT_SOON(occurrences(log_text(), "==>API验证失败，网络错误") == 3u);
  EXPECT_EQ(occurrences(log_text(), "==>API"), 6u);
}

TEST_F(AccountWindowTest, KeyCheckWithoutAccountsLogsNothing) {
  MainWindow& w = open_account_page(0);
  const std::string before = log_text();
  QTest::mouseClick(w.control<QPushButton>("按钮_导入系统"), Qt::LeftButton);
  EXPECT_EQ(join_all_threads(std::chrono::seconds(10)), 0u);
  allow_thread_starts();
  QCoreApplication::processEvents();
  // The log is unchanged and the fake exchange received no request.
  EXPECT_EQ(log_text(), before);
  EXPECT_EQ(exchange.request_count(), 0u);
}

}  // namespace
}  // namespace korvex
