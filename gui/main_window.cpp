/*
 * Runs the main window: a control panel tab, a 3-D tab that is built later, the menus, the log
 * panel and the start, stop and emergency stop of the server. Commands go out through link_, whose
 * started_ok and failed signals return to on_started and on_failed. Timers poll the angles, the
 * emergency state and a stop that has to wait. The flags is_running and _homing, together with
 * teaching(), decide which controls are enabled and whether refresh runs. The 3-D tab goes once
 * through preload on a thread, then prepare and build on the GUI thread, and null objects answer
 * for it until it exists.
 */
#include "gui/main_window.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <filesystem>
#include <thread>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateTime>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSlider>
#include <QTabWidget>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>
#include <QVBoxLayout>

#include "common/console.h"
#include "common/happens_before.h"
#include "common/json_text.h"
#include "common/placeholders.h"
#include "common/py_format.h"
#include "common/rounding.h"
#include "common/utf8.h"
#include "foundation/app_paths.h"
#include "foundation/boot_trace.h"
#include "foundation/translations.h"
#include "foundation/version.h"
#include "gui/dialogs.h"
#include "gui/launch_environment.h"
#include "gui/qt_i18n.h"
#include "gui/render_config.h"
#include "gui/streams.h"

namespace quorvel::gui {

namespace {

using nlohmann::ordered_json;

// Anchored at both ends, so a line with further words does not match. The trailing \s* also takes
// the line break, so "Found 8 IK solution(s)" matches with or without its line end.
const QRegularExpression& ik_solutions_re() {
  static const QRegularExpression re(QStringLiteral("^\\s*Found \\d+ IK solution\\(s\\)\\s*$"));
  return re;
}

// Matches a bracketed list that holds None on a single line, such as "[1.0, None, 3.0]". The
// character classes exclude "]" and line breaks, so a None outside the brackets does not count.
const QRegularExpression& angle_none_re() {
  static const QRegularExpression re(QStringLiteral("\\[[^\\]\\n]*None[^\\]\\n]*\\]"));
  return re;
}

// The stop-spam pattern of one message text: the text around "{idx}"
// literally, digits in its place.
QString idx_pattern(const std::string& text) {
  // "motor {idx} start" becomes a pattern that accepts "motor 3 start" and "motor 12 start". The
  // fixed parts are escaped so that brackets or dots in a message stay literal, and the 5 used
  // below is the length of "{idx}".
  const auto at = text.find("{idx}");
  if (at == std::string::npos) return QRegularExpression::escape(QString::fromStdString(text));
  return QRegularExpression::escape(QString::fromStdString(text.substr(0, at))) + QStringLiteral("\\d+") +
         QRegularExpression::escape(QString::fromStdString(text.substr(at + 5)));
}

bool blank(const QString& s) { return s.trimmed().isEmpty(); }

// A text shown on a tab, a menu or an action: "&" is literal, not a mnemonic.
QString literal_amp(QString text) { return text.replace(QLatin1Char('&'), QStringLiteral("&&")); }

// The text split into lines, each with its line end.
QStringList lines_with_ends(const QString& text) {
  // "a\nb" gives "a\n" and "b", "a\n" gives one entry, and an empty text gives an empty list.
  // Joining the entries restores the input exactly, which the filters in this file rely on.
  QStringList out;
  int start = 0;
  for (int i = 0; i < text.size(); ++i) {
    if (text[i] == QLatin1Char('\n')) {
      out << text.mid(start, i + 1 - start);
      start = i + 1;
    }
  }
  if (start < text.size()) out << text.mid(start);
  return out;
}

// The text with every line longer than LOG_MAX_LINE_BYTES cut and marked
// (its line end kept).
QString cut_long_lines(const QString& text) {
  // A QString unit needs at most three UTF-8 bytes, and a surrogate pair four for its two units,
  // so a text this short cannot hold a line over the limit and the conversion is skipped.
  if (text.size() <= LOG_MAX_LINE_BYTES / 3) return text;  // three bytes a character at most
  QString out;
  for (const QString& line : lines_with_ends(text)) {
    const bool ends = line.endsWith(QLatin1Char('\n'));
    // The line end is left out of the measurement, so the limit applies to the content alone; it
    // is put back after the cut to keep the next line separate.
    const QByteArray bytes = line.left(line.size() - (ends ? 1 : 0)).toUtf8();
    if (bytes.size() <= LOG_MAX_LINE_BYTES) {
      out += line;
      continue;
    }
    out += QString::fromStdString(
        cut_with_mark(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())),
                      static_cast<std::size_t>(LOG_MAX_LINE_BYTES)));
    if (ends) out += QLatin1Char('\n');
  }
  return out;
}

// Drops the oldest whole lines of the panel once its text is beyond
// LOG_MAX_CHARS, down to three quarters of it.
void trim_log(QPlainTextEdit& area) {
  QTextDocument* doc = area.document();
  const int excess = doc->characterCount() - LOG_MAX_CHARS;
  if (excess <= 0) return;
  // Cutting to three quarters leaves room for further lines, so the removal does not run on each
  // append. If the limit were 1000, a text of 1100 would have an excess of 100 and look up
  // position 350; the line there goes as a whole, leaving at most 750.
  const QTextBlock last_gone = doc->findBlock(excess + LOG_MAX_CHARS / 4);
  QTextCursor cursor(doc);
  cursor.setPosition(0);
  // The end of the last block lies one past the last position a cursor can take, so it is capped
  // for the case where a single huge line covers the cut point.
  cursor.setPosition(std::min(last_gone.position() + last_gone.length(), doc->characterCount() - 1),
                     QTextCursor::KeepAnchor);
  cursor.removeSelectedText();
}

// The values stay integers in the JSON, so the log shows 90 and not 90.0; number_list keeps
// doubles for measured angles.
ordered_json whole_list(const std::array<int, 6>& a) {
  ordered_json out = ordered_json::array();
  for (int v : a) out.push_back(v);
  return out;
}

ordered_json number_list(const config::JointAngles& a) {
  ordered_json out = ordered_json::array();
  for (double v : a) out.push_back(v);
  return out;
}

// Parses a whole number the way a person types it (blanks around allowed).
std::optional<int> whole_number(const QString& text) {
  bool ok = false;
  // Empty text, "3.5" and numbers too large for an int all fail here and give no value, while " 5
  // " gives 5.
  const int v = text.trimmed().toInt(&ok);
  if (!ok) return std::nullopt;
  return v;
}

// The process's resident memory in KiB, 0 when it cannot be read.
long resident_kib() {
  long pages = 0, resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  // The second number of statm counts pages: 25600 pages of 4096 bytes are 25600 * 4 = 102400 KiB.
  // An unreadable file leaves resident at 0.
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// The vendor's web site, where the cloud pages live.
constexpr const char* VENDOR_BASE_URL = "https://quorvel1.example.com";

// Hands the address to the system browser; what did not open is thrown as
// the text the log line shows.
void open_or_throw(Prompter& prompter, const QUrl& url) {
  switch (prompter.open_in_browser(url)) {
    case Browse::opened: return;
    case Browse::failed: throw std::runtime_error("the system browser did not start");
    case Browse::refused: throw std::runtime_error("refused: not an https web address");
  }
}

}  // namespace

StartupGl& startup_gl() {
  // One object for the whole process, handed out by reference: what is written through it before
  // the window is made is what the constructor and _build_viz_tab read.
  static StartupGl gl;
  return gl;
}

// ---------------------------------------------------------------- construction

MotorControlGUI::MotorControlGUI(WindowOptions o, QWidget* parent)
    : QMainWindow(parent), options_(std::move(o)) {
  // The link has no substitute, so a missing factory ends construction here. The prompter, the 3-D
  // provider, the clock, the dialog runner and the launcher get defaults below.
  if (!options_.make_link) throw std::invalid_argument("MotorControlGUI needs a server link");
  version = std::string(version::PROGRAM_VERSION);
  settings_ = options_.settings.value_or(config::settings_files());
  prompter_ = options_.prompter ? options_.prompter : std::make_shared<QtPrompter>();
  if (!options_.viz) options_.viz = std::make_shared<NoVizProvider>();
  if (!options_.monotonic_s) {
    options_.monotonic_s = [] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
  }
  if (!options_.run_dialog) options_.run_dialog = [](QDialog& d) { return d.exec(); };
  if (!options_.start_detached) options_.start_detached = start_detached_as_launched;
  self_ = this;
  link_ = options_.make_link();
  // link_ owns the object, so it must not have a QObject parent that would delete it as well.
  link_->setParent(nullptr);
  connect(link_.get(), &ServerLink::started_ok, this, &MotorControlGUI::on_started);
  connect(link_.get(), &ServerLink::failed, this, &MotorControlGUI::on_failed);
  // These three must exist before init_ui and retranslate_ui, which call updates_ and graphics_
  // without null checks. The factories receive a window whose widgets are not made yet, so they
  // may keep the reference but not use the widgets.
  updates_ = options_.updates ? options_.updates(*this) : std::make_unique<NoUpdateActions>();
  runs_ = options_.runs ? options_.runs(*this) : std::make_unique<NoRunActions>();
  graphics_ = options_.graphics ? options_.graphics(*this) : std::make_unique<NoGraphicsActions>();

  setMinimumSize(1200, 800);
  // init_ui makes the widgets with empty texts and retranslate_ui fills them in, so the first
  // display and a later language change share one path.
  init_ui();
  retranslate_ui();

  // The stream is connected after the widgets exist, because append_log reads log_chk and writes
  // to log_area. If installing it fails, the reason is put in the panel and the window carries on.
  if (options_.install_stdout) {
    stream_ = std::make_unique<EmittingStream>();
    connect(stream_.get(), &EmittingStream::text_written, this, &MotorControlGUI::append_log);
    try {
      stream_->install_as_stdout();
    } catch (const std::exception& e) {
      append_log(QString::fromStdString(e.what()));
      append_log(QStringLiteral("\n"));
    }
  }

  timer = new QTimer(this);
  connect(timer, &QTimer::timeout, this, &MotorControlGUI::update_status);
  timer->start(STATUS_INTERVAL_MS);
  // Only the interval is set here; start_server starts this timer and stop_server stops it, so the
  // emergency state is polled from the start of homing on.
  estop_timer = new QTimer(this);
  estop_timer->setInterval(ESTOP_WATCH_MS);
  connect(estop_timer, &QTimer::timeout, this, &MotorControlGUI::watch_emergency);

  if (options_.show) showMaximized();

  // Loaded here for reporting. The lines are printed after the stream was connected, so they can
  // reach the log panel as well.
  const ordered_json homing = settings_angles(config::load_homing_config(settings_));
  const ordered_json defpos = settings_angles(config::load_default_position(settings_));
  guarded("log_homing_config_loaded", [&] {
    print(_("log_homing_config_loaded", nullptr, {{"angles", homing}}));
    print(_("log_defpos_config_loaded", nullptr, {{"angles", defpos}}));
  });
  boot_trace::mark("回零参数 " + format_value(homing) + "；默认位置 " + format_value(defpos));

  const StartupGl& gl = startup_gl();
  if (gl.mode != "auto") {
    boot_trace::mark("渲染模式 " + gl.mode + "（来源 " + gl.source + "）");
    const auto mesa = render_config::last_mesa();
    // An empty state means there is no result to report; a false one goes to the trace and also to
    // the printed log.
    if (mesa.state) {
      boot_trace::mark(std::string("Mesa ") + (*mesa.state ? "ok" : "failed") + ": " + mesa.detail);
      if (!*mesa.state) {
        guarded("log_gl_mesa_failed", [&] {
          print(std::string(translations::VIZ_LOG) +
                _("log_gl_mesa_failed", nullptr, {{"detail", mesa.detail}}));
        });
      }
    }
  }
  boot_trace::mark("MotorControlGUI 构造完成");
}

MotorControlGUI::~MotorControlGUI() {
  // The preload thread is detached and may outlive the window. It holds its own share of this
  // flag, so it can still read it after the window is gone.
  closing_->store(true);
  // The log stream goes first: nothing printed from here on reaches the
  // panel, nor do the lines still waiting for it (under a flood of clients
  // as many as the panel holds, seconds of work for a panel nobody sees
  // again, while the server goes on answering).
  if (stream_) disconnect(stream_.get(), nullptr, this, nullptr);
  stream_.reset();
  // Both timers are stopped before the members they use go away.
  if (servo_log_timer) servo_log_timer->stop();
  if (stop_wait_timer) stop_wait_timer->stop();
  // The 3-D tab owns its view; the tab widget only shows it.
  if (_viz_tab) {
    if (QWidget* view = _viz_tab->widget()) {
      // removeTab does not delete the page, and clearing the parent keeps Qt from deleting a view
      // that goes with _viz_tab.
      const int at = tabs->indexOf(view);
      if (at >= 0) tabs->removeTab(at);
      view->setParent(nullptr);
    }
    _viz_tab.reset();
  }
}

void MotorControlGUI::init_ui() {
  basic_tab = new BasicControlTab(*this, settings_);
  boot_trace::mark("BasicControlTab built");
  // Copies the panel's widget members into the window's own base part, so both name the same
  // widgets. It has to happen before anything here uses names such as start_btn or log_area.
  static_cast<ControlPanelWidgets&>(*this) = static_cast<const ControlPanelWidgets&>(*basic_tab);

  if (auto* app = QCoreApplication::instance())
    connect(app, &QCoreApplication::aboutToQuit, this, &MotorControlGUI::_mark_closing);
  connect(this, &MotorControlGUI::_viz_preloaded, this, &MotorControlGUI::_build_viz_tab);

  // Each slider change restarts this single shot, so a drag logs one angle after half a second of
  // rest. The lambda reads pending_servo_ when it fires and so gets the latest value.
  servo_log_timer = new QTimer(this);
  servo_log_timer->setSingleShot(true);
  servo_log_timer->setInterval(500);
  connect(servo_log_timer, &QTimer::timeout, this, [this] { log_servo_angle(pending_servo_); });

  // Repeats stop_server every 50 ms while motor starts are pending; stop_server itself ends the
  // timer once the wait is over.
  stop_wait_timer = new QTimer(this);
  stop_wait_timer->setInterval(50);
  connect(stop_wait_timer, &QTimer::timeout, this, &MotorControlGUI::stop_server);

  // The placeholder holds tab index 1 until the 3-D view replaces it, so the tests for index 1
  // mean the same tab before and after the build.
  _viz_placeholder = new QWidget(this);
  auto* v = new QVBoxLayout(_viz_placeholder);
  _viz_placeholder_label = new QLabel(_viz_placeholder);
  _viz_placeholder_label->setAlignment(Qt::AlignCenter);
  _viz_placeholder_label->setWordWrap(true);
  v->addWidget(_viz_placeholder_label);

  tabs = new QTabWidget(this);
  tabs->addTab(basic_tab, QString());
  tabs->addTab(_viz_placeholder, QString());
  tabs->setTabEnabled(1, false);
  setCentralWidget(tabs);
  // Connected after both tabs were added: adding the first one changes the current index, and
  // _on_tab_changed needs menu actions that create_menus has yet to make.
  connect(tabs, &QTabWidget::currentChanged, this,
          [this](int i) { guarded("_on_tab_changed", [&] { _on_tab_changed(i); }); });

  create_menus();
}

void MotorControlGUI::create_menus() {
  QMenuBar* bar = menuBar();
  menu_file = bar->addMenu(QString());
  act_scene_save = menu_file->addAction(QString());
  act_scene_save->setShortcut(QKeySequence::Save);
  act_scene_export = menu_file->addAction(QString());
  menu_file->addSeparator();
  act_scene_import = menu_file->addAction(QString());
  menu_recent = menu_file->addMenu(QString());
  menu_file->addSeparator();
  act_scene_close = menu_file->addAction(QString());
  menu_file->addSeparator();
  act_exit = menu_file->addAction(QString());
  // Save goes through viz_save_scene, which acts only while the 3-D tab is current; the other
  // scene actions call _viz_file_menu directly, and that switches to the tab.
  connect(act_scene_save, &QAction::triggered, this,
          [this] { guarded("viz_save_scene", [&] { viz_save_scene(); }); });
  connect(act_scene_export, &QAction::triggered, this,
          [this] { guarded("export", [&] { _viz_file_menu("export()"); }); });
  connect(act_scene_import, &QAction::triggered, this,
          [this] { guarded("import", [&] { _viz_file_menu("import()"); }); });
  connect(act_scene_close, &QAction::triggered, this,
          [this] { guarded("close", [&] { _viz_file_menu("close()"); }); });
  // The list is read again each time the menu opens, so scenes recorded since the last time
  // appear.
  connect(menu_recent, &QMenu::aboutToShow, this,
          [this] { guarded("recent", [&] { _rebuild_recent_menu(); }); });
  // Exit closes the window, so closeEvent can still ask about unsaved changes.
  connect(act_exit, &QAction::triggered, this, &QWidget::close);

  menu_tools = bar->addMenu(QString());
  act_test = menu_tools->addAction(QString());
  act_homing_settings = menu_tools->addAction(QString());
  act_default_position_settings = menu_tools->addAction(QString());
  connect(act_test, &QAction::triggered, this, &MotorControlGUI::run_test_points);
  connect(act_homing_settings, &QAction::triggered, this, &MotorControlGUI::show_homing_settings);
  connect(act_default_position_settings, &QAction::triggered, this,
          &MotorControlGUI::show_default_position_settings);

  menu_cloud = bar->addMenu(QString());
  act_cloud_who = menu_cloud->addAction(QString());
  // This entry is a label for the account state and is not meant to be clicked.
  act_cloud_who->setEnabled(false);
  menu_cloud->addSeparator();
  act_cloud_login = menu_cloud->addAction(QString());
  act_cloud_logout = menu_cloud->addAction(QString());
  menu_cloud->addSeparator();
  act_cloud_open = menu_cloud->addAction(QString());
  act_cloud_save = menu_cloud->addAction(QString());
  menu_cloud->addSeparator();
  act_cloud_web = menu_cloud->addAction(QString());
  connect(act_cloud_login, &QAction::triggered, this,
          [this] { guarded("cloudAccount", [&] { _viz_file_menu("cloudAccount()"); }); });
  connect(act_cloud_logout, &QAction::triggered, this,
          [this] { guarded("cloud_logout", [&] { cloud_logout(); }); });
  connect(act_cloud_open, &QAction::triggered, this,
          [this] { guarded("cloudOpen", [&] { _viz_file_menu("cloudOpen()"); }); });
  connect(act_cloud_save, &QAction::triggered, this,
          [this] { guarded("cloudSave", [&] { _viz_file_menu("cloudSave()"); }); });
  connect(act_cloud_web, &QAction::triggered, this,
          [this] { guarded("cloud_open_web", [&] { cloud_open_web(); }); });

  menu_lang = bar->addMenu(QString());
  act_lang_zh = menu_lang->addAction(QString());
  act_lang_en = menu_lang->addAction(QString());
  connect(act_lang_zh, &QAction::triggered, this, [this] { switch_language("zh"); });
  connect(act_lang_en, &QAction::triggered, this, [this] { switch_language("en"); });

  menu_help = bar->addMenu(QString());
  act_check_update = menu_help->addAction(QString());
  // Availability is asked once, while the menus are built.
  act_check_update->setEnabled(updates_->available());
  connect(act_check_update, &QAction::triggered, this,
          [this] { guarded("check_update", [&] { updates_->check_update(true); }); });
  menu_help->addSeparator();
  // On macOS menu_gl stays null, which is why retranslate_ui tests it before setting the texts of
  // this submenu.
  if (!render_config::IS_MAC) {
    menu_gl = menu_help->addMenu(QString());
    act_gl_auto = menu_gl->addAction(QString());
    act_gl_auto->setCheckable(true);
    act_gl_software = menu_gl->addAction(QString());
    act_gl_software->setCheckable(true);
    connect(act_gl_auto, &QAction::triggered, this,
            [this] { guarded("set_render_mode", [&] { graphics_->set_render_mode("auto"); }); });
    connect(act_gl_software, &QAction::triggered, this,
            [this] { guarded("set_render_mode", [&] { graphics_->set_render_mode("software"); }); });
  }
  act_gl_diag = menu_help->addAction(QString());
  act_gl_diag->setVisible(false);
  connect(act_gl_diag, &QAction::triggered, this,
          [this] { guarded("copy_gl_diagnostics", [&] { graphics_->copy_gl_diagnostics(); }); });
  menu_help->addSeparator();
  act_help_action = menu_help->addAction(QString());
  act_about_action = menu_help->addAction(QString());
  connect(act_help_action, &QAction::triggered, this, [this] { guarded("show_help", [&] { show_help(); }); });
  connect(act_about_action, &QAction::triggered, this,
          [this] { guarded("show_about", [&] { show_about(); }); });

  btn_update = new QPushButton(this);
  btn_update->hide();
  btn_update->setCursor(Qt::PointingHandCursor);
  QString style = QStringLiteral(
      "QPushButton { background:#2d5f8b; color:#fff; border:1px solid #4da3ff; border-radius:3px; "
      "padding:2px 10px; margin:2px 6px; font-weight:bold; }QPushButton:hover { background:#3a76ab; }");
  // On macOS the menu bar sits at the top of the screen, outside the window, so the button goes to
  // the corner of the tab bar with tighter spacing. The replacements look for the exact strings
  // used in the style above; change them together.
  if (render_config::IS_MAC) {
    style.replace(QStringLiteral("padding:2px 10px"), QStringLiteral("padding:1px 8px"));
    style.replace(QStringLiteral("margin:2px 6px"), QStringLiteral("margin:0 4px"));
    tabs->setCornerWidget(btn_update, Qt::TopRightCorner);
  } else {
    bar->setCornerWidget(btn_update, Qt::TopRightCorner);
  }
  btn_update->setStyleSheet(style);
  connect(btn_update, &QPushButton::clicked, this,
          [this] { guarded("show_update_ready", [&] { updates_->show_update_ready(); }); });

  // Brings the fresh actions into line with the state: the first tab is current, so scene actions
  // are off, and without a 3-D tab the cloud menu is off too.
  _refresh_scene_actions();
  refresh_cloud_menu();
}

// ---------------------------------------------------------------- texts

std::string MotorControlGUI::_(std::string_view key, const ordered_json& positional,
                               const ordered_json& named) const {
  // Looks the key up in the window's own lang, so lang has to be set before texts are refilled.
  return fill_placeholders(translations::text(lang, key), positional, named);
}

QString MotorControlGUI::q_(std::string_view key, const ordered_json& positional,
                            const ordered_json& named) const {
  return QString::fromStdString(_(key, positional, named));
}

// The name comes from the scene's title, else from the file name without its extension, else from
// the "untitled" text. A changed scene stored as "/tmp/pick.json" with no title gives "*pick"
// before the dash and the program title.
QString MotorControlGUI::title_text() {
  const QString app_title = q_("title", nullptr, {{"version", version}});
  if (!_viz_tab) return app_title;
  std::string name;
  try {
    name = _viz_tab->scene_title_name();
  } catch (const std::exception&) {
    // A failing title lookup counts as no title, so the file name is tried next.
    name.clear();
  }
  if (name.empty()) name = std::filesystem::path(_viz_tab->scene_path()).stem().string();
  if (name.empty()) name = _("title_untitled");
  const QString star = _viz_tab->scene_is_dirty() ? QStringLiteral("*") : QString();
  return star + QString::fromStdString(name) + QStringLiteral(" \u2014 ") + app_title;
}

void MotorControlGUI::refresh_title() {
  guarded("refresh_title", [&] { setWindowTitle(title_text()); });
}

void MotorControlGUI::retranslate_ui() {
  // Sets each text from the current language and state and can be repeated at will. It runs at
  // construction, after a language switch and once the 3-D tab has been built.
  guarded("retranslate_ui", [&] {
    refresh_title();
    tabs->setTabText(0, literal_amp(q_("tab_basic")));
    // Tab 1 has three states: built, failed with _viz_error set, or still loading. A language
    // switch has to keep whichever one applies.
    if (_viz_tab) {
      tabs->setTabText(1, literal_amp(q_("tab_viz")));
      tabs->setTabToolTip(1, QString());
    } else if (_viz_error) {
      tabs->setTabText(1, literal_amp(q_("tab_viz_failed")));
      tabs->setTabToolTip(1, QString());
    } else {
      tabs->setTabText(1, literal_amp(q_("tab_viz_loading")));
      tabs->setTabToolTip(1, q_("tab_viz_loading_tip"));
    }
    // The label is null once the view has taken the placeholder's place.
    if (_viz_placeholder_label) {
      _viz_placeholder_label->setText(_viz_error ? q_("viz_tab_load_failed", nullptr, {{"err", *_viz_error}})
                                                 : q_("viz_tab_loading"));
    }
    menu_file->setTitle(q_("menu_file"));
    menu_tools->setTitle(q_("menu_tools"));
    menu_cloud->setTitle(q_("menu_cloud"));
    menu_help->setTitle(q_("menu_help"));
    menu_lang->setTitle(q_("menu_lang"));
    act_exit->setText(q_("act_exit"));
    act_test->setText(q_("act_test"));
    act_homing_settings->setText(q_("act_homing_settings"));
    act_default_position_settings->setText(q_("act_default_position_settings"));
    act_check_update->setText(q_("act_check_update"));
    act_help_action->setText(q_("act_help_action"));
    act_about_action->setText(q_("act_about_action"));
    updates_->paint_update_button(*btn_update);
    act_scene_save->setText(q_("act_scene_save"));
    act_scene_export->setText(q_("act_scene_export"));
    act_scene_import->setText(q_("act_scene_import"));
    act_scene_close->setText(q_("act_scene_close"));
    act_cloud_login->setText(q_("act_cloud_login"));
    act_cloud_logout->setText(q_("act_cloud_logout"));
    act_cloud_open->setText(q_("act_cloud_open"));
    act_cloud_save->setText(q_("act_cloud_save"));
    act_cloud_web->setText(q_("act_cloud_web"));
    menu_recent->setTitle(q_("menu_recent"));
    if (menu_gl) {
      menu_gl->setTitle(q_("menu_gl"));
      act_gl_auto->setText(q_("gl_mode_auto"));
      act_gl_software->setText(q_("gl_mode_software"));
    }
    act_gl_diag->setText(q_("act_gl_diag"));
    graphics_->sync_gl_menu();
    // The account line holds translated words and the user's name, so it is composed again and not
    // just looked up.
    refresh_cloud_menu();
    act_lang_zh->setText(q_("lang_zh"));
    act_lang_en->setText(q_("lang_en"));

    // The control panel.
    param_group->setTitle(q_("gb_conn"));
    lbl_usb->setText(q_("lbl_usb"));
    lbl_ip->setText(q_("lbl_ip"));
    lbl_port->setText(q_("lbl_port"));
    resume_chk->setText(q_("chk_resume"));
    resume_hint->setToolTip(q_("chk_resume_hint"));
    log_chk->setText(q_("chk_log"));
    show_start_state();
    stop_btn->setText(q_("btn_stop"));
    log_group->setTitle(q_("gb_log"));
    QString url = QString::fromLatin1(CAN_TROUBLESHOOT_URL);
    // The address goes into an HTML attribute, where a bare "&" would begin an entity. The
    // two-argument arg() fills both places in one pass, so percent signs inside the address are
    // not taken for place markers.
    url.replace(QLatin1Char('&'), QStringLiteral("&amp;"));
    log_help->setText(QStringLiteral("<a href=\"%1\">%2</a>").arg(url, q_("log_help_can").toHtmlEscaped()));
    status_group->setTitle(q_("gb_status"));
    refresh_chk->setText(q_("chk_refresh"));
    lbl_current_pos->setText(q_("lbl_current_pos"));
    lbl_euler_header->setText(q_("lbl_euler_header"));
    lbl_joint_header->setText(q_("lbl_joint_header"));
    joint_group->setTitle(q_("gb_jointctl"));
    for (int i = 0; i < 6; ++i) joint_titles[i]->setText(q_("lbl_joint", ordered_json{i + 1}));
    restore_btn->setText(q_("btn_restore"));
    apply_btn->setText(q_("btn_apply"));
    // The caption names what the next click does: a checked button, meaning the gripper is on,
    // offers to switch it off.
    gripper_btn->setText(q_(gripper_btn->isChecked() ? "btn_gripper_off" : "btn_gripper_on"));
    servo_title->setText(q_("lbl_servo"));
    emg_btn->setText(q_(emg_shows_restore_ ? "btn_restore" : "btn_emg"));
    _fill_ip_choices();
  });
}

void MotorControlGUI::_fill_ip_choices() {
  // The item data holds the bare address and the shown text adds a translated remark, so the
  // choice is remembered by data and survives a language change. With nothing chosen, or no match,
  // the first entry is selected.
  const QVariant current = ip_entry->currentIndex() >= 0 ? ip_entry->currentData() : QVariant();
  // Clearing and refilling changes the index several times; the blocker hides these steps from
  // connected slots.
  const QSignalBlocker block(ip_entry);
  ip_entry->clear();
  ip_entry->addItem(QStringLiteral("localhost") + q_("ip_localhost"), QStringLiteral("localhost"));
  ip_entry->addItem(QStringLiteral("0.0.0.0") + q_("ip_any"), QStringLiteral("0.0.0.0"));
  const int again = current.isValid() ? ip_entry->findData(current) : -1;
  ip_entry->setCurrentIndex(again >= 0 ? again : 0);
}

void MotorControlGUI::switch_language(const std::string& code) {
  guarded("switch_language", [&] {
    // An unknown code changes nothing.
    if (!translations::has_language(code)) return;
    // lang comes first because retranslate_ui reads it for each text. The server link and the 3-D
    // page are told last, and the link only if a server object exists.
    lang = code;
    translations::set_lang(code);
    qt_i18n::apply(code);
    retranslate_ui();
    if (link_->exists()) link_->set_language(code);
    viz_tab().push_locale(code);
  });
}

void MotorControlGUI::show_help() {
  prompter_->inform(this, Question::Icon::information, q_("help_title"), q_("help_text"));
}

void MotorControlGUI::show_about() {
  prompter_->inform(this, Question::Icon::information, q_("about_title"),
                    q_("about_text", nullptr, {{"version", version}, {"date", version::get_release_date()}}));
}

// ---------------------------------------------------------------- 3-D tab and menus

VizTabHandle& MotorControlGUI::viz_tab() {
  if (_viz_tab) return *_viz_tab;
  return null_viz();
}

void MotorControlGUI::_refresh_scene_actions() {
  // Scene actions follow the current tab. The login and logout actions are left out, as
  // refresh_cloud_menu sets them from the account state.
  const bool on = tabs->currentIndex() == 1;
  for (QAction* a :
       {act_scene_save, act_scene_import, act_scene_export, act_scene_close, act_cloud_open, act_cloud_save})
    a->setEnabled(on);
  menu_recent->setEnabled(on);
}

void MotorControlGUI::_rebuild_recent_menu() {
  // The actions belong to the menu, so clearing it removes them together with their connections.
  menu_recent->clear();
  const auto paths = config::load_recent_scenes(settings_);
  if (paths.empty()) {
    menu_recent->addAction(q_("menu_recent_empty"))->setEnabled(false);
    return;
  }
  for (const auto& p : paths) {
    QAction* a = menu_recent->addAction(QString::fromStdString(std::filesystem::path(p).filename().string()));
    a->setToolTip(QString::fromStdString(p));
    // The path is captured by value because the list is gone by the time an entry is clicked.
    connect(a, &QAction::triggered, this, [this, p] { guarded("_open_recent", [&] { _open_recent(p); }); });
  }
}

void MotorControlGUI::_viz_file_menu(const std::string& call) {
  // The call is pasted into script text as it stands, so it must be valid JavaScript: "save()"
  // becomes "window.__vizFileMenu && window.__vizFileMenu.save()". The left side of && makes the
  // script do nothing while the page has not defined the object.
  if (!_viz_tab) {
    print(_("log_viz_not_ready_yet"));
    return;
  }
  tabs->setCurrentIndex(1);
  _viz_tab->run_script("window.__vizFileMenu && window.__vizFileMenu." + call);
}

void MotorControlGUI::viz_save_scene() {
  // Without this test a save from the first tab would switch to the 3-D tab, since _viz_file_menu
  // makes it current.
  if (tabs->currentIndex() != 1) return;
  _viz_file_menu("save()");
}

void MotorControlGUI::_open_recent(const std::string& path) {
  // The path reaches the page as a JSON string, non-ASCII escaped.
  _viz_file_menu("openPath(" + write_json(ordered_json(path), REPLY_TEXT_STYLE) + ")");
}

void MotorControlGUI::refresh_cloud_menu() {
  try {
    // No 3-D tab or no bridge counts as signed out and also disables the whole menu. Errors are
    // caught here and not left to guarded, so that retranslate_ui can go on with the remaining
    // texts.
    CloudHandle* bridge = _viz_tab ? _viz_tab->cloud_bridge() : nullptr;
    const bool in = bridge && bridge->logged_in();
    if (in) {
      // An empty user name is shown as "?", so the line still says that someone is signed in.
      const std::string user = bridge->username();
      act_cloud_who->setText(
          q_("act_cloud_who_in", nullptr, {{"username", user.empty() ? "?" : user}, {"uid", bridge->uid()}}));
    } else {
      act_cloud_who->setText(q_("act_cloud_who_out"));
    }
    act_cloud_login->setEnabled(!in);
    act_cloud_logout->setEnabled(in);
    menu_cloud->setEnabled(bridge != nullptr);
  } catch (const std::exception& e) {
    print(std::string(translations::VIZ_LOG) + _("log_viz_cloud_menu_failed", nullptr, {{"err", e.what()}}));
  }
}

void MotorControlGUI::cloud_logout() {
  try {
    // Without a tab or a bridge this does nothing.
    if (CloudHandle* bridge = _viz_tab ? _viz_tab->cloud_bridge() : nullptr) bridge->logout();
  } catch (const std::exception& e) {
    print(std::string(translations::VIZ_LOG) +
          _("log_viz_cloud_logout_failed", nullptr, {{"err", e.what()}}));
  }
}

void MotorControlGUI::cloud_open_web() {
  try {
    CloudHandle* bridge = _viz_tab ? _viz_tab->cloud_bridge() : nullptr;
    // Trailing slashes are removed because the page path added below begins with one; a base
    // ending in "//" would otherwise give three in a row.
    std::string base = bridge ? bridge->base_url() : std::string(VENDOR_BASE_URL);
    while (!base.empty() && base.back() == '/') base.pop_back();
    open_or_throw(*prompter_, QUrl(QString::fromStdString(base + "/cloudscene.php")));
  } catch (const std::exception& e) {
    print(std::string(translations::VIZ_LOG) +
          _("log_viz_cloud_browser_failed", nullptr, {{"err", e.what()}}));
  }
}

void MotorControlGUI::_on_tab_changed(int index) {
  // Teaching belongs to the 3-D tab and ends on leaving it. This comes before the refresh gate,
  // which reads teaching() to choose the timer interval.
  if (index != 1 && teaching()) runs_->stop_teach("tab_changed");
  _apply_refresh_gate();
  // A page that comes into view gets the current state at once and does not wait for a tick.
  if (index == 1) viz_tab().push_state();
  _refresh_scene_actions();
}

void MotorControlGUI::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  guarded("showEvent", [&] {
    // A window can be shown many times, but the fallback is scheduled once. It covers a window
    // that is shown and not painted; the first paint normally starts the build earlier.
    if (_viz_build_scheduled) return;
    _viz_build_scheduled = true;
    boot_trace::mark("window shown");
    QTimer::singleShot(options_.viz_build_fallback_ms, this,
                       [this] { guarded("_start_viz_build", [&] { _start_viz_build(); }); });
  });
}

void MotorControlGUI::paintEvent(QPaintEvent* event) {
  QMainWindow::paintEvent(event);
  guarded("paintEvent", [&] {
    // Work put off until the user can see the window runs at the first paint, and later paints
    // stop here.
    if (_first_paint_done) return;
    _first_paint_done = true;
    boot_trace::mark("FIRST PAINT (用户看到界面)");
    // The memory figure is read only when tracing is on.
    if (boot_trace::enabled()) boot_trace::mark("RSS " + std::to_string(resident_kib()) + " KiB");
    _start_viz_build();
    updates_->check_update(false);
    updates_->resume_pending_update();
  });
}

void MotorControlGUI::_start_viz_build() {
  // Both the first paint and the fallback timer come here, and whichever is later finds the flag
  // set.
  if (_viz_preload_started) return;
  _viz_preload_started = true;
  // The thread takes shares of the provider and the closing flag, so both outlive the window if
  // need be. The QPointer travels along and is looked at only on the GUI thread, where the window
  // is destroyed.
  std::thread([viz = options_.viz, closing = closing_, guard = QPointer<MotorControlGUI>(this)] {
    pthread_setname_np(pthread_self(), "viz-preload");
    try {
      // A failed preload is only traced: prepare and build still follow, and the build decides
      // whether the tab works.
      viz->preload();
    } catch (const std::exception& e) {
      boot_trace::mark(std::string("viz: 预热失败（不影响，稍后正式 import 时再判）: ") + e.what());
    } catch (...) {
      boot_trace::mark("viz: 预热失败（不影响，稍后正式 import 时再判）: unknown error");
    }
    boot_trace::mark("viz: 预热完成（后台线程）");
    if (closing->load()) return;
    // Delivered on the GUI thread, and only while the window still exists.
    if (QCoreApplication* app = QCoreApplication::instance()) {
      // The call is posted to the application object because the window may be gone by then. The
      // lambda tests the pointer and the closing flag before it uses the window.
      QMetaObject::invokeMethod(app, handed_over_call([guard] {
                                  if (guard && !guard->closing_->load()) guard->_prepare_viz_tab();
                                }),
                                Qt::QueuedConnection);
    }
  }).detach();
}

void MotorControlGUI::_prepare_viz_tab() {
  guarded("viz prepare", [&] {
    try {
      // A failure here is traced and the build is still tried, so the error the user sees comes
      // from the build.
      options_.viz->prepare();
      boot_trace::mark("viz: web engine started");
    } catch (const std::exception& e) {
      boot_trace::mark(std::string("viz: web engine start failed: ") + e.what());
    }
  });
  // A timer, not a posted call: the event loop gets its turn (and the stall
  // watch its tick) between the engine's start and the tab's build.
  QTimer::singleShot(1, this, [this] {
    // The window may have begun to close during the pause. Passing this as the timer's context
    // also cancels the call if the window is destroyed first.
    if (!closing_->load()) emit _viz_preloaded();
  });
}

void MotorControlGUI::_build_viz_tab() {
  // The started flag stays set after a failure, so each window tries the build once.
  if (_viz_tab || _viz_build_started) return;
  _viz_build_started = true;
  try {
    boot_trace::mark("viz: import done");
    std::unique_ptr<VizTabHandle> tab = options_.viz->build(*this);
    // Checked before the placeholder is taken down, so a provider that returns nothing still
    // leaves a place to show the error.
    if (!tab || !tab->widget()) throw std::runtime_error("the 3-D tab has no view");
    boot_trace::mark("viz: constructed");
    // Removing the current page makes the other tab current, so the choice is noted here and
    // restored after the view is inserted.
    const bool was_current = tabs->currentIndex() == 1;
    tabs->removeTab(1);
    // removeTab leaves the page alive, so it is deleted separately. The pointers are cleared
    // because retranslate_ui and the failure branch below test the label.
    _viz_placeholder->deleteLater();
    _viz_placeholder = nullptr;
    _viz_placeholder_label = nullptr;
    tabs->insertTab(1, tab->widget(), QString());
    _viz_tab = std::move(tab);
    tabs->setTabEnabled(1, true);
    tabs->setTabToolTip(1, QString());
    if (was_current) tabs->setCurrentIndex(1);
    _viz_tab->on_load_finished([](bool ok) {
      boot_trace::mark(std::string("viz: page loadFinished ok=") + (ok ? "True" : "False"));
    });
    // With _viz_tab set, this gives the tab its normal name, puts the scene in the window title
    // and refreshes the cloud menu.
    retranslate_ui();
    _refresh_scene_actions();
  } catch (const std::exception& e) {
    const std::string err = e.what();
    // Keeping the message lets retranslate_ui show the failure again in another language.
    _viz_error = err;
    boot_trace::mark("viz: 构建失败 " + std::string(typeid(e).name()) + ": " + err);
    // The failed tab is enabled so that the user can open it and read the reason.
    tabs->setTabEnabled(1, true);
    tabs->setTabToolTip(1, QString());
    tabs->setTabText(1, literal_amp(q_("tab_viz_failed")));
    guarded("viz build failure", [&] {
      QString text = q_("viz_tab_load_failed", nullptr, {{"err", err}});
      const StartupGl& gl = startup_gl();
      // A render mode other than "auto" may be the cause, so the tab's text names the mode and the
      // log suggests trying auto.
      if (gl.mode != "auto") {
        text += QStringLiteral("\n\n") +
                q_("viz_tab_load_failed_gl", nullptr, {{"mode", _("gl_mode_" + gl.mode)}});
      }
      if (_viz_placeholder_label) _viz_placeholder_label->setText(text);
      print(std::string(translations::VIZ_LOG) + _("log_viz_tab_build_failed", nullptr, {{"err", err}}));
      if (gl.mode != "auto") print(std::string(translations::VIZ_LOG) + _("log_gl_try_auto"));
    });
  }
}

void MotorControlGUI::_mark_closing() { closing_->store(true); }

void MotorControlGUI::closeEvent(QCloseEvent* event) {
  // Starts as true, so an error inside the guarded body does not keep the window open.
  bool accept = true;
  guarded("closeEvent", [&] {
    if (_viz_tab && !without_questions_) {
      try {
        // A refusal returns before anything is stopped, so the server start, the teaching and the
        // 3-D tab go on as they were. A check that throws is logged and the close continues.
        if (!_viz_tab->confirm_discard_on_close()) {
          accept = false;
          return;
        }
      } catch (const std::exception& e) {
        print(std::string(translations::VIZ_LOG) +
              _("log_viz_close_check_skipped", nullptr, {{"err", e.what()}}));
      }
    }
    // A running server is left as it is; a start still under way (homing)
    // goes no further, so that nothing moves and no port opens once the
    // window is gone. First of all: the tab's shutdown below may take a
    // while, and homing must not go on meanwhile.
    link_->abandon_start();
    // Teaching ends while the 3-D tab still exists; the tab's shutdown comes after it, and errors
    // there are dropped so that the close can finish.
    if (teaching()) runs_->stop_teach("close");
    if (_viz_tab) {
      try {
        _viz_tab->shutdown();
      } catch (...) {
      }
    }
  });
  if (accept)
    event->accept();
  else
    event->ignore();
}

void MotorControlGUI::end_without_questions() {
  guarded("end_without_questions", [&] {
    // Set before close(), because closeEvent reads it to leave out the question about unsaved
    // changes.
    without_questions_ = true;
    close();
  });
  // The close of a hidden window, or one under an open dialog, ends no
  // event loop by itself.
  QCoreApplication::quit();
}

void MotorControlGUI::restart_app() {
  guarded("restart_app", [&] {
    // close() returns false when the user keeps the window, and then no second program is started.
    if (!close()) return;
    // The first argument is the program's own path, which the start call passes separately, so
    // mid(1) drops it. A packaged program starts with no arguments.
    const QStringList args = app_paths::is_packaged() ? QStringList() : QCoreApplication::arguments().mid(1);
    options_.start_detached(QCoreApplication::applicationFilePath(), args);
  });
}

// ---------------------------------------------------------------- server control

void MotorControlGUI::adopt_run_actions(
    const std::function<std::unique_ptr<RunActions>(MotorControlGUI&)>& make) {
  // Run actions given through the options stay, and so does an object in the middle of a run or a
  // teach, since replacing it would destroy it while in use.
  if (options_.runs || !make || runs_->executing() || runs_->teaching()) return;
  // A maker that returns nothing leaves the present object in place, so runs_ is not set to null
  // here.
  if (std::unique_ptr<RunActions> runs = make(*this)) runs_ = std::move(runs);
}

bool MotorControlGUI::executing() const { return runs_->executing(); }
bool MotorControlGUI::teaching() const { return runs_->teaching(); }

void MotorControlGUI::critical(const QString& title, const QString& text) {
  prompter_->inform(this, Question::Icon::critical, title, text);
}

void MotorControlGUI::start_server() {
  guarded("start_server", [&] {
    // A running server and a start under way both rule out another start.
    if (is_running || _homing) return;
    clear_can_help();
    StartRequest r;
    // All input is checked before a server object is made, so a wrong entry leaves nothing to
    // undo. "8080 " is accepted, while "80a" or an empty field is reported with its text.
    const auto usb = whole_number(usb_id->currentText());
    const auto port = whole_number(port_entry->text());
    if (!usb || !port) {
      // If both fields are wrong, the USB text is the one reported.
      const QString bad = !usb ? usb_id->currentText() : port_entry->text();
      critical(q_("err_start_title"), q_("err_not_whole_number", nullptr, {{"text", bad.toStdString()}}));
      return;
    }
    if (*usb < 1 || *usb > 6) {
      critical(q_("err_start_title"), q_("err_usb_range", nullptr, {{"usb", *usb}}));
      return;
    }
    // Ports below 1024 normally need special rights on Linux, and 65535 is the highest port number
    // there is. Both ends of the range are accepted.
    if (*port < 1024 || *port > 65535) {
      critical(q_("err_start_title"), q_("err_port_range", nullptr, {{"port", *port}}));
      return;
    }
    r.usb_id = *usb;
    r.port = *port;
    // The data holds the plain address; the visible text carries a translated remark and could not
    // be used as a host.
    r.host = ip_entry->currentData().toString().toStdString();
    r.resume = resume_chk->isChecked();
    r.lang = lang;
    try {
      // Creation can fail and comes before any state changes, so after the error box the window is
      // just as it was.
      link_->create(lang);
    } catch (const std::exception& e) {
      critical(q_("err_start_title"), QString::fromStdString(e.what()));
      return;
    }
    // Set before the next calls, which read it: the start button shows homing and the refresh box
    // is blocked.
    _homing = true;
    show_start_state();
    // The arm moves from the first homing command on: it can be stopped
    // from then on too.
    emg_btn->setEnabled(true);
    _apply_refresh_gate();
    // With no remembered state, the first watch tick reports the emergency state whatever it is.
    estop_seen_.reset();
    estop_timer->start();
    // Started last, because the answer comes through on_started or on_failed, which build on the
    // state set above.
    link_->start(r);
  });
}

void MotorControlGUI::on_started() {
  guarded("on_started", [&] {
    is_running = true;
    start_btn->setEnabled(false);
    stop_btn->setEnabled(true);
    emg_btn->setEnabled(true);
    usb_id->setEnabled(false);
    ip_entry->setEnabled(false);
    port_entry->setEnabled(false);
    // Cleared before the two calls that read it. show_start_state then brings back the normal
    // caption but leaves the button disabled, as set above.
    _homing = false;
    show_start_state();
    // Each successful start turns the refresh preference on again, even if the user had switched
    // it off before. The box itself stays blocked while the 3-D tab is current.
    _refresh_pref = true;
    _apply_refresh_gate();
    push_state();
    print(_("log_server_started"));
  });
}

void MotorControlGUI::on_failed(const QString& message) {
  guarded("on_failed", [&] {
    critical(q_("err_start_title"), message);
    // stop_server also does the tidying for a start that never reached is_running, bringing the
    // fields, buttons and timers back to the stopped state.
    stop_server();
  });
}

void MotorControlGUI::stop_server() {
  guarded("stop_server", [&] {
    if (teaching()) runs_->stop_teach("server_stopped");
    // Every motor of a move gets its command or none does: while starts of
    // the move under way still wait, the stop waits for them (the window
    // stays live, and an emergency stop drops them and ends the wait).
    if (const double wait = link_->pending_start_seconds(); wait > 0) {
      // The timer calls this method again every 50 ms, so the test keeps the message to one line
      // per wait. A wait of 2.96 seconds is rounded to 3.0 and printed as 3.
      if (!stop_wait_timer->isActive()) {
        print(_("log_server_stop_wait", nullptr, {{"seconds", whole_as_integer(round_to(wait, 1))}}));
        stop_btn->setEnabled(false);
        stop_wait_timer->start();
      }
      return;
    }
    // Reached when nothing is pending, either on the first call or on a timer tick, so the polling
    // ends here.
    stop_wait_timer->stop();
    link_->stop();
    estop_timer->stop();
    estop_seen_.reset();
    is_running = false;
    start_btn->setEnabled(true);
    stop_btn->setEnabled(false);
    emg_btn->setEnabled(false);
    // The next start begins with a button that offers the stop, whatever the state was when this
    // server ended.
    emg_shows_restore_ = false;
    emg_btn->setText(q_("btn_emg"));
    usb_id->setEnabled(true);
    ip_entry->setEnabled(true);
    port_entry->setEnabled(true);
    _homing = false;
    // This restores the caption and the tooltip; the button itself was enabled above, which
    // show_start_state leaves to its callers.
    show_start_state();
    _apply_refresh_gate();
    push_state();
  });
}

void MotorControlGUI::show_start_state() {
  // While the arm homes the button says so, and that a click waits for it.
  start_btn->setText(q_(_homing ? "btn_start_homing" : "btn_start"));
  start_btn->setToolTip(_homing ? q_("btn_start_homing_tip") : QString());
  // Disables and does not enable, because retranslate_ui calls this while a server is running and
  // the button has to stay off then.
  if (_homing) start_btn->setEnabled(false);
}

void MotorControlGUI::sync_emergency_button() {
  // Without a ready link there is no state to show, so the button keeps its present caption.
  if (!link_->is_ready()) return;
  // A stop that did not reach every driver is no stop to release: the
  // button offers the stop again.
  emg_shows_restore_ = link_->is_emergency_stopped() && link_->unreached_stop_joints().empty();
  emg_btn->setText(q_(emg_shows_restore_ ? "btn_restore" : "btn_emg"));
}

void MotorControlGUI::push_state() {
  guarded("push_state", [&] {
    // The button is brought up to date first, then the page gets its state.
    sync_emergency_button();
    viz_tab().push_state();
  });
}

void MotorControlGUI::toggle_emergency() {
  guarded("toggle_emergency", [&] {
    if (!link_->is_ready()) return;
    // A button that reads "Emergency Stop" only ever sets the stop; a release
    // needs a stop that is really active.
    if (!emg_shows_restore_)
      emergency_stop_now();
    else if (link_->is_emergency_stopped())
      link_->set_emergency_stop(false);
    // Run on each path, also when a release was asked for but the stop had already been lifted
    // elsewhere: nothing is sent then, and the button goes back to offering the stop.
    push_state();
    // Reports the change to the run actions now and does not wait for the next timer tick.
    watch_emergency();
  });
}

void MotorControlGUI::watch_emergency() {
  guarded("watch_emergency", [&] {
    // Forgetting the state makes the next ready tick count as a change.
    if (!link_->is_ready()) {
      estop_seen_.reset();
      return;
    }
    const bool active = link_->is_emergency_stopped();
    // The remembered value is optional, and an empty one equals neither true nor false. So the
    // first tick gets through, and after that only a change does.
    if (estop_seen_ == active) return;
    // Stored before the calls below, so a nested check made during emergency_changed does not
    // report the same change twice.
    estop_seen_ = active;
    sync_emergency_button();
    runs_->emergency_changed(active);
    viz_tab().push_state();
  });
}

void MotorControlGUI::emergency_stop_now() {
  // The stop goes out before anything is looked up or shown. Joints it did not reach are then
  // listed in an error box, for example as "2, 5". Errors are left to the callers, which run
  // inside guarded.
  link_->set_emergency_stop(true);
  const std::vector<int> unreached = link_->unreached_stop_joints();
  if (unreached.empty()) return;
  std::string joints;
  for (const int joint : unreached) joints += (joints.empty() ? "" : ", ") + std::to_string(joint);
  critical(q_("err_estop_title"), q_("err_estop_unreached", nullptr, {{"joints", joints}}));
}

void MotorControlGUI::stop_start() {
  guarded("stop_start", [&] {
    // Acts only during homing. It sets the emergency stop and leaves _homing as it is; on_started
    // or stop_server clears that.
    if (!_homing || !link_->is_ready()) return;
    emergency_stop_now();
    push_state();
  });
}

void MotorControlGUI::run_test_points() {
  guarded("run_test_points", [&] {
    if (!link_->is_ready()) {
      prompter_->inform(this, Question::Icon::warning, q_("err_warning_title"), q_("err_need_server"));
      return;
    }
    // A false result means the tour was not started, and the user is told that one is already
    // running.
    if (!link_->start_test_tour())
      prompter_->inform(this, Question::Icon::warning, q_("err_warning_title"), q_("err_test_running"));
  });
}

void MotorControlGUI::restore_defaults() {
  guarded("restore_defaults", [&] {
    for (int i = 0; i < 6; ++i) {
      joint_sliders[i]->setValue(static_cast<int>(default_angles[i]));
      // A slider that already stands at the default sends no valueChanged, so the label is set by
      // hand. It shows the slider's value, which may have been limited by the range.
      joint_val_lbls[i]->setNum(joint_sliders[i]->value());
    }
  });
}

void MotorControlGUI::apply_joint_angles() {
  guarded("apply_joint_angles", [&] {
    if (!link_->is_ready()) {
      print(_("err_need_server"));
      return;
    }
    // The same six values are held twice: as integers for the log line and in the link's own type
    // for the command.
    std::array<int, 6> whole{};
    JointList angles{};
    for (int i = 0; i < 6; ++i) {
      whole[i] = joint_sliders[i]->value();
      angles[i] = whole[i];
    }
    print(_("log_apply_angles", nullptr, {{"angles", whole_list(whole)}}));
    double t = 0;
    try {
      // If the link throws, the error is logged, and neither an estimate nor a motion notice
      // follows.
      t = link_->apply_joint_angles(angles);
    } catch (const std::exception& e) {
      print(_("log_apply_failed", nullptr, {{"error", e.what()}}));
      return;
    }
    // 0 when nothing moves and -1 when refused print as whole numbers.
    print(_("log_estimate_time", nullptr, {{"time", whole_as_integer(round_to(t, 2))}}));
    // The duration is passed on unfiltered, so 0 and -1 reach the run actions too.
    notify_motion(angles, t);
  });
}

void MotorControlGUI::notify_motion(const JointList& angles, double duration_s) {
  runs_->notify_motion(angles, duration_s);
}

void MotorControlGUI::toggle_gripper() {
  guarded("toggle_gripper", [&] {
    const bool checked = gripper_btn->isChecked();
    if (!link_->is_ready()) {
      // The click has already flipped the checkable button, so it is flipped back to match a
      // gripper that got no command.
      gripper_btn->setChecked(!checked);
      return;
    }
    if (checked) {
      link_->gripper_on();
      gripper_btn->setText(q_("btn_gripper_off"));
      print(_("log_gripper_on"));
    } else {
      link_->gripper_off();
      gripper_btn->setText(q_("btn_gripper_on"));
      print(_("log_gripper_off"));
    }
  });
}

void MotorControlGUI::on_servo_value_changed(int value) {
  guarded("on_servo_value_changed", [&] {
    if (!link_->is_ready()) return;
    // The servo gets each value as the slider moves; only the log line waits for a rest.
    link_->servo_gripper(value);
    servo_log_timer->stop();
    pending_servo_ = value;
    servo_log_timer->start();
  });
}

void MotorControlGUI::on_servo_released() {
  guarded("on_servo_released", [&] {
    // Cancels the delayed line, so a drag that ends with a release logs its final angle once.
    servo_log_timer->stop();
    log_servo_angle(servo_slider->value());
  });
}

void MotorControlGUI::log_servo_angle(int angle) {
  guarded("log_servo_angle", [&] { print(_("log_servo_angle", nullptr, {{"angle", angle}})); });
}

// ---------------------------------------------------------------- status refresh

bool MotorControlGUI::refresh_blocked() const { return _homing || teaching() || tabs->currentIndex() == 1; }

void MotorControlGUI::_apply_refresh_gate() {
  const bool blocked = refresh_blocked();
  // setChecked can call toggle_status_refresh. The flag marks the change as the program's own, so
  // the user's preference is not overwritten and the box is checked again once the block ends.
  _refresh_gating = true;
  refresh_chk->setEnabled(!blocked);
  refresh_chk->setChecked(!blocked && _refresh_pref);
  _refresh_gating = false;
  if (!timer) return;  // still constructing
  // Teaching needs ticks although it blocks the refresh box, so it keeps the timer running at its
  // own interval. Otherwise the timer runs only while the box is checked: opening the 3-D tab
  // without teaching stops it.
  if (teaching() || refresh_chk->isChecked())
    timer->start(teaching() ? TEACH_INTERVAL_MS : STATUS_INTERVAL_MS);
  else
    timer->stop();
}

void MotorControlGUI::toggle_status_refresh() {
  guarded("toggle_status_refresh", [&] {
    // Only a change made by the user counts as a preference.
    if (_refresh_gating) return;
    _refresh_pref = refresh_chk->isChecked();
    _apply_refresh_gate();
  });
}

void MotorControlGUI::update_status() {
  guarded("update_status", [&] {
    // During teaching the tick belongs to the run actions, and the rest of this method is skipped.
    if (teaching()) {
      runs_->teach_tick();
      return;
    }
    // The button follows the controller on every tick, also one whose angle
    // read fails and so pushes no state.
    sync_emergency_button();
    if (!refresh_chk->isChecked()) return;
    // While a program runs or the 3-D tab is current, the motors are not read here; the state is
    // still pushed.
    if (executing() || tabs->currentIndex() == 1 || !link_->is_ready()) {
      push_state();
      return;
    }
    try {
      const auto angles = link_->read_motor_angles();
      // A missing reading or a value that is not finite ends the tick before the labels, the log
      // and the help row are touched, so the last good values stay visible.
      if (!angles) return;
      for (double a : *angles)
        if (!std::isfinite(a)) return;
      // Six finite angles show that the motors answer, so the help row is hidden and an earlier
      // dismissal is forgotten.
      clear_can_help();
      const auto pose = link_->forward_pose(*angles);
      const double now = options_.monotonic_s();
      // The labels and the log change at most every 4.5 seconds, while the state is pushed on each
      // good tick. After an update at 10.0 s, a tick at 13.0 s only pushes and one at 14.5 s
      // updates again.
      if (now - _last_label_update >= 4.5) {
        _last_label_update = now;
        for (int i = 0; i < 3; ++i) {
          // Without a pose the position and the Euler angles read 0.00, while the joint angles
          // still show their real values.
          pos_labels[i]->setText(QString::number(pose ? pose->xyz_mm[i] : 0.0, 'f', 2));
          euler_labels[i]->setText(QString::number(pose ? pose->euler_xyz_deg[i] : 0.0, 'f', 2) +
                                   QStringLiteral("°"));
        }
        for (int i = 0; i < 6; ++i)
          joint_labels[i]->setText(QString::number((*angles)[i], 'f', 2) + QStringLiteral("°"));
        print(_("log_latest_angles", nullptr, {{"angles", number_list(*angles)}}));
      }
      push_state();
    } catch (const std::exception& e) {
      print(_("log_status_error", nullptr, {{"error", e.what()}}));
    }
  });
}

// ---------------------------------------------------------------- log panel

const QRegularExpression& MotorControlGUI::estop_ignore_re() {
  // Built at the first use and kept for the life of the window. It is not anchored, so it also
  // finds the message behind a prefix on the same line.
  if (!estop_re_) {
    std::vector<std::string> texts;
    try {
      texts = link_->controller_texts("emergency_motor_ignore");
    } catch (const std::exception&) {
      texts.clear();
    }
    // If the controller's texts are missing or cannot be read, these two wordings are used. All
    // wordings are joined with "|", so a message matches whichever language it was printed in.
    if (texts.empty())
      texts = {"紧急停止状态下，电机{idx}启动命令被忽略",
               "Emergency stop active, motor {idx} start command ignored"};
    QStringList alternatives;
    for (const auto& t : texts) alternatives << idx_pattern(t);
    estop_re_ = std::make_unique<QRegularExpression>(alternatives.join(QLatin1Char('|')));
  }
  return *estop_re_;
}

void MotorControlGUI::append_log(const QString& text_in) {
  guarded("append_log", [&] {
    // With logging off the text is dropped and not kept for later.
    if (!log_chk->isChecked()) return;
    QString text = cut_long_lines(text_in);
    // The whole text is tested first, so text without a match skips the line-by-line filter.
    const bool ik = ik_solutions_re().match(text).hasMatch();
    const bool estop = _mute_estop_spam && estop_ignore_re().match(text).hasMatch();
    if (ik || estop) {
      QString kept;
      for (const QString& line : lines_with_ends(text)) {
        if (ik_solutions_re().match(line).hasMatch()) continue;
        if (_mute_estop_spam && estop_ignore_re().match(line).hasMatch()) continue;
        kept += line;
      }
      // The line break of a print can arrive as a write of its own. If "Found 8 IK solution(s)"
      // was dropped, the "\n" after it must go too, or empty lines would pile up. Blank writes are
      // dropped until other text arrives.
      if (blank(kept)) {
        _eat_blank_write = true;
        return;
      }
      text = kept;
    } else if (_eat_blank_write && blank(text)) {
      return;
    }
    _eat_blank_write = false;
    // Taken once, so the lines of one write share a time. Blank lines are inserted below without
    // it.
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("[yyyy-MM-dd HH:mm:ss] "));
    // A cursor of its own, set to the end, keeps a click or a selection in the panel from moving
    // the place of insertion.
    QTextCursor cursor(log_area->document());
    cursor.movePosition(QTextCursor::End);
    for (const QString& line : lines_with_ends(text)) cursor.insertText(blank(line) ? line : stamp + line);
    // Trimmed after the insertion, so the panel is back within its limit before it scrolls to the
    // end.
    trim_log(*log_area);
    log_area->moveCursor(QTextCursor::End);
    log_area->ensureCursorVisible();
    // A None in an angle list means that a motor gave no value, so the help row appears unless the
    // user has dismissed it.
    if (angle_none_re().match(text).hasMatch() && !_can_help_dismissed) log_help_row->show();
  });
}

void MotorControlGUI::toggle_logging() {
  guarded("toggle_logging", [&] {
    if (!log_chk->isChecked()) log_area->clear();
  });
}

void MotorControlGUI::open_link(const QString& url) {
  guarded("open_link", [&] { open_or_throw(*prompter_, QUrl(url)); });
}

void MotorControlGUI::dismiss_can_help() {
  // The row stays hidden until clear_can_help resets this, on a good reading or a new start.
  _can_help_dismissed = true;
  log_help_row->hide();
}

void MotorControlGUI::clear_can_help() {
  // Resetting the dismissal lets a new fault show the row again.
  _can_help_dismissed = false;
  log_help_row->hide();
}

// ---------------------------------------------------------------- settings dialogs

void MotorControlGUI::show_homing_settings() {
  guarded("show_homing_settings", [&] {
    // The dialog lives on the stack for the length of this call. Its result is not needed, since
    // nothing in the window shows the homing angles.
    HomingSettingsDialog dlg(this, *prompter_, settings_, lang);
    options_.run_dialog(dlg);
  });
}

void MotorControlGUI::show_default_position_settings() {
  guarded("show_default_position_settings", [&] {
    DefaultPositionSettingsDialog dlg(this, *prompter_, settings_, lang);
    // Accepted follows a successful write, so after a cancel the file and the sliders stay as they
    // are.
    if (options_.run_dialog(dlg) != QDialog::Accepted) return;
    // Read back from the settings file, so the window works with what was stored; restore_defaults
    // then moves the sliders to it.
    default_angles = config::load_default_position(settings_);
    restore_defaults();
  });
}

// ---------------------------------------------------------------- helpers

void MotorControlGUI::print(const std::string& line) const { print_line(line); }

void MotorControlGUI::guarded(const char* where, const std::function<void()>& body) {
  // Exceptions must not pass through Qt's event loop, so slots put their work in here. An error
  // skips the rest of the body and is printed after the given name, and the caller goes on. A
  // return inside the body leaves just the body.
  try {
    body();
  } catch (const std::exception& e) {
    print_line(std::string(where) + ": " + e.what());
  } catch (...) {
    print_line(std::string(where) + ": unknown error");
  }
}

}  // namespace quorvel::gui
