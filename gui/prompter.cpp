/*
 * Turns a Question into a modal QMessageBox and the person's click back into an index into its
 * buttons. The base class builds inform and confirm on the virtual ask, and passes an address to
 * the virtual open_url only after browser_may_open has accepted it, so a derived prompter supplies
 * the raw operations and inherits the rules. QtPrompter fills those operations with Qt's own
 * dialogs, browser call and clipboard.
 */
#include "gui/prompter.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>
#include <QPushButton>

#include <string_view>

#include "common/web_address.h"

namespace quorvel::gui {

namespace {

QMessageBox::ButtonRole qt_role(PromptButton::Role role) {
  switch (role) {
    case PromptButton::Role::accept: return QMessageBox::AcceptRole;
    case PromptButton::Role::reject: return QMessageBox::RejectRole;
    case PromptButton::Role::destructive: return QMessageBox::DestructiveRole;
    case PromptButton::Role::yes: return QMessageBox::YesRole;
    case PromptButton::Role::no: return QMessageBox::NoRole;
    case PromptButton::Role::action: return QMessageBox::ActionRole;
  }
  // Reached by a value outside the enum, or by a new role that has no case yet: its button still
  // appears, as a plain action.
  return QMessageBox::ActionRole;
}

QMessageBox::Icon qt_icon(Question::Icon icon) {
  switch (icon) {
    case Question::Icon::none: return QMessageBox::NoIcon;
    case Question::Icon::information: return QMessageBox::Information;
    case Question::Icon::question: return QMessageBox::Question;
    case Question::Icon::warning: return QMessageBox::Warning;
    case Question::Icon::critical: return QMessageBox::Critical;
  }
  return QMessageBox::NoIcon;
}

}  // namespace

QString standard_button_text(StandardButton button) {
  // Qt's dialogs take these from the platform theme's context of its catalogue.
  const char* source = "OK";
  switch (button) {
    case StandardButton::ok: source = "OK"; break;
    case StandardButton::yes: source = "&Yes"; break;
    case StandardButton::no: source = "&No"; break;
  }
  // The lookup runs at each call, so the text follows the catalogue installed at that moment. The
  // source must match the catalogue's key exactly, ampersand included; with no match Qt returns
  // the source itself, such as "&Yes", where the ampersand marks the shortcut letter.
  return QCoreApplication::translate("QPlatformTheme", source);
}

void Prompter::inform(QWidget* parent, Question::Icon icon, const QString& title, const QString& text) {
  Question q;
  q.icon = icon;
  q.title = title;
  q.text = text;
  q.buttons = {{standard_button_text(StandardButton::ok), PromptButton::Role::accept}};
  // Escape and the close box then count as pressing OK.
  q.escape_button = 0;
  ask(parent, q);
}

bool Prompter::confirm(QWidget* parent, const QString& title, const QString& text, bool default_yes) {
  Question q;
  q.title = title;
  q.text = text;
  q.buttons = {{standard_button_text(StandardButton::yes), PromptButton::Role::yes},
               {standard_button_text(StandardButton::no), PromptButton::Role::no}};
  q.default_button = default_yes ? 0 : 1;
  q.escape_button = 1;
  // Yes is button 0, so No (1), Escape (also 1) and no button at all (-1) come out false.
  // default_yes only moves the preselected button.
  return ask(parent, q) == 0;
}

bool browser_may_open(const QUrl& url) {
  // The view passed on the next line points into this array, so it needs a name that outlives the
  // call.
  const QByteArray encoded = url.toEncoded();
  return url.isValid() && web_address_allowed(std::string_view(encoded.constData(), encoded.size()));
}

Browse Prompter::open_in_browser(const QUrl& url) {
  if (!browser_may_open(url)) return Browse::refused;
  return open_url(url) ? Browse::opened : Browse::failed;
}

int QtPrompter::ask(QWidget* parent, const Question& question) {
  QMessageBox box(parent);
  box.setIcon(qt_icon(question.icon));
  box.setWindowTitle(question.title);
  // Otherwise Qt guesses from the content, and text that looks like HTML is rendered as markup.
  if (question.plain_text) box.setTextFormat(Qt::PlainText);
  // A selectable text is laid out by a text document whose wrapped lines
  // can run past the box's right edge (Chinese lines are cut off there);
  // the label's own wrapping keeps every line inside.
  box.setTextInteractionFlags(Qt::NoTextInteraction);
  box.setText(question.text);
  if (!question.detailed_text.isEmpty()) box.setDetailedText(question.detailed_text);
  // Holds the buttons in the order of question.buttons, so an index into one is an index into the
  // other. The details button that Qt may add for detailed_text is not in it.
  QVector<QAbstractButton*> made;
  for (const PromptButton& b : question.buttons) made.push_back(box.addButton(b.text, qt_role(b.role)));
  // An index outside the list, -1 included, leaves the choice to Qt; the same holds for the escape
  // button below.
  if (question.default_button >= 0 && question.default_button < made.size()) {
    box.setDefaultButton(qobject_cast<QPushButton*>(made[question.default_button]));
  }
  if (question.escape_button >= 0 && question.escape_button < made.size()) {
    box.setEscapeButton(made[question.escape_button]);
  }
  box.exec();
  // With three buttons, pressing the second gives 1. A null or unlisted clicked button is not
  // found, which gives -1.
  return static_cast<int>(made.indexOf(box.clickedButton()));
}

std::optional<QString> QtPrompter::open_file(QWidget* parent, const QString& title, const QString& start_dir,
                                             const QString& filter) {
  const QString path = QFileDialog::getOpenFileName(parent, title, start_dir, filter);
  // Qt reports a cancelled file dialog as an empty path.
  if (path.isEmpty()) return std::nullopt;
  return path;
}

std::optional<QString> QtPrompter::save_file(QWidget* parent, const QString& title, const QString& start_path,
                                             const QString& filter) {
  const QString path = QFileDialog::getSaveFileName(parent, title, start_path, filter);
  if (path.isEmpty()) return std::nullopt;
  return path;
}

std::optional<QString> QtPrompter::input_text(QWidget* parent, const QString& title, const QString& label,
                                              const QString& preset) {
  bool ok = false;
  const QString text = QInputDialog::getText(parent, title, label, QLineEdit::Normal, preset, &ok);
  // The flag, not the text, tells a cancel apart: an empty line confirmed with OK is returned as
  // an empty string.
  if (!ok) return std::nullopt;
  return text;
}

bool QtPrompter::open_url(const QUrl& url) { return QDesktopServices::openUrl(url); }

bool QtPrompter::set_clipboard_text(const QString& text) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (clipboard == nullptr) return false;
  clipboard->setText(text);
  return true;
}

}  // namespace quorvel::gui
