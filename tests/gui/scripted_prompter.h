// A prompter that answers from a script and records every request, so that a
// flow with dialogs, the browser and the clipboard runs in a test.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "gui/prompter.h"

namespace quorvel::testing {

class ScriptedPrompter : public gui::Prompter {
 public:
  // What was asked, in order: the question or dialog's title, and for a
  // question its text.
  struct Asked {
    std::string kind;  // "ask", "open_file", "save_file", "input_text"
    QString title;
    QString text;
    gui::Question question;     // for "ask"
    QWidget* parent = nullptr;  // for "ask"
  };

  // Answers, taken in order by the calls of their kind. A call with no answer
  // left gets the cancelling answer (-1 or nothing).
  std::deque<int> buttons;
  std::deque<std::optional<QString>> files;  // open_file and save_file
  std::deque<std::optional<QString>> texts;  // input_text
  bool browser_works = true;
  bool clipboard_works = true;

  std::vector<Asked> asked;
  std::vector<QUrl> opened_urls;
  std::vector<QString> clipboard;

  int ask(QWidget* parent, const gui::Question& q) override {
    asked.push_back({"ask", q.title, q.text, q, parent});
    return take(buttons, -1);
  }
  std::optional<QString> open_file(QWidget*, const QString& title, const QString&, const QString&) override {
    asked.push_back({"open_file", title, {}, {}});
    return take(files, std::optional<QString>{});
  }
  std::optional<QString> save_file(QWidget*, const QString& title, const QString& start,
                                   const QString&) override {
    asked.push_back({"save_file", title, start, {}});
    return take(files, std::optional<QString>{});
  }
  std::optional<QString> input_text(QWidget*, const QString& title, const QString& label,
                                    const QString&) override {
    asked.push_back({"input_text", title, label, {}});
    return take(texts, std::optional<QString>{});
  }
  bool open_url(const QUrl& url) override {
    opened_urls.push_back(url);
    return browser_works;
  }
  bool set_clipboard_text(const QString& text) override {
    if (clipboard_works) clipboard.push_back(text);
    return clipboard_works;
  }

 private:
  template <class T>
  static T take(std::deque<T>& q, T fallback) {
    if (q.empty()) return fallback;
    T v = q.front();
    q.pop_front();
    return v;
  }
};

}  // namespace quorvel::testing
