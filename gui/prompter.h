// Every place where the program asks a person something or hands something to
// the desktop goes through a Prompter: message and question boxes, file and
// text input dialogs, the system browser and the clipboard. The window, the
// 3-D bridges, the cloud link and the update actions take one by reference
// (or by shared pointer) so that each flow runs in tests against a scripted
// prompter, without a person and without a modal loop.
//
// Button texts come from the program's string tables (the caller's) or, for
// the standard buttons of inform and confirm, from Qt's own catalogue in the
// language qt_i18n installed; the prompter itself names no text.
//
// Threads: GUI thread only, like the dialogs it stands for. Ownership: the
// caller owns the parent widget; a prompter owns nothing it is given. Errors:
// a cancelled dialog is an empty optional or a negative button index, never an
// exception; open_in_browser and set_clipboard_text report failure by their
// result.
//
// Every address the program hands to the system browser goes through
// open_in_browser, which lets only those pass that the web-address rule
// allows (common/web_address.h: https, or http to this machine).
#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVector>
#include <optional>

class QWidget;

namespace quorvel::gui {

// A button of a question box and the role the box gives it.
struct PromptButton {
  enum class Role { accept, reject, destructive, yes, no, action };
  QString text;
  Role role = Role::action;
};

// The text of one of Qt's standard buttons as Qt's installed catalogue
// gives it ("确定" under the Chinese catalogue, "OK" without one).
enum class StandardButton { ok, yes, no };
QString standard_button_text(StandardButton button);

// One message or question box.
struct Question {
  enum class Icon { none, information, question, warning, critical };
  Icon icon = Icon::question;
  QString title;
  QString text;
  QString detailed_text;          // shown behind "Show Details..." when not empty
  QVector<PromptButton> buttons;  // in the order the box lays them out
  int default_button = 0;         // index into buttons; -1 for none
  int escape_button = -1;         // index answered by Escape or the close box; -1: none
  bool plain_text = false;        // show text as it is, never as rich text
};

// True when the web-address rule lets the address go to the system
// browser, tested on it exactly as the browser would get it (fully encoded).
bool browser_may_open(const QUrl& url);

// What became of an address handed to the system browser.
enum class Browse {
  opened,   // the browser reported that it opened it
  failed,   // the browser did not start
  refused,  // not a web address the program hands out: never reached the browser
};

class Prompter {
 public:
  virtual ~Prompter() = default;

  // Shows the box modally on `parent`; the index of the button pressed, or -1
  // when the box was closed without one (Escape with no escape button).
  virtual int ask(QWidget* parent, const Question& question) = 0;

  // A file to open or to save; nothing when cancelled.
  virtual std::optional<QString> open_file(QWidget* parent, const QString& title, const QString& start_dir,
                                           const QString& filter) = 0;
  virtual std::optional<QString> save_file(QWidget* parent, const QString& title, const QString& start_path,
                                           const QString& filter) = 0;

  // One line of text, preset to `preset`; nothing when cancelled.
  virtual std::optional<QString> input_text(QWidget* parent, const QString& title, const QString& label,
                                            const QString& preset) = 0;

  // Puts the text on the system clipboard; false when there is no clipboard.
  virtual bool set_clipboard_text(const QString& text) = 0;

  // Opens the address in the system's default browser when
  // browser_may_open passes it; any other address (a file, a share, a
  // script, another program's scheme) is refused.
  Browse open_in_browser(const QUrl& url);

  // Conveniences over ask(): an information, warning or critical box with one
  // OK button, and a Yes/No question that is true for Yes (the standard
  // buttons' texts, see standard_button_text).
  void inform(QWidget* parent, Question::Icon icon, const QString& title, const QString& text);
  bool confirm(QWidget* parent, const QString& title, const QString& text, bool default_yes = true);

 protected:
  // The system browser itself, for an address that passed the rule; false
  // when it did not start.
  virtual bool open_url(const QUrl& url) = 0;
};

// The real prompter: Qt's dialogs, QDesktopServices and the application's clipboard.
class QtPrompter : public Prompter {
 public:
  int ask(QWidget* parent, const Question& question) override;
  std::optional<QString> open_file(QWidget* parent, const QString& title, const QString& start_dir,
                                   const QString& filter) override;
  std::optional<QString> save_file(QWidget* parent, const QString& title, const QString& start_path,
                                   const QString& filter) override;
  std::optional<QString> input_text(QWidget* parent, const QString& title, const QString& label,
                                    const QString& preset) override;
  bool set_clipboard_text(const QString& text) override;

 protected:
  bool open_url(const QUrl& url) override;
};

}  // namespace quorvel::gui
