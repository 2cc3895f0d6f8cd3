/*
 * Handles the graphics side of the 3-D tab: what the page reports about WebGL or a failed load,
 * the render mode menu, and the diagnostics report. A page report arrives through the shared
 * GraphicsLink, is noted in the render config store and shown to the user; the first one settles
 * the outcome for this object. Changing the mode writes the same store and offers a restart,
 * because the running program keeps the mode it started with. The report gathers startup state,
 * stored settings, tab state and logs, masks the cloud secrets, and is then extended with a direct
 * OpenGL probe.
 */
#include "gui/viz/viz_graphics.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <system_error>

#include <QAction>
#include <QLibraryInfo>
#include <QMenu>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QPlainTextEdit>
#include <QSysInfo>
#include <QtGlobal>

#include <httplib.h>

#include "common/console.h"
#include "common/py_format.h"
#include "foundation/app_paths.h"
#include "foundation/boot_trace.h"
#include "foundation/config.h"
#include "foundation/fd_io.h"
#include "foundation/file_read.h"
#include "foundation/translations.h"
#include "foundation/version.h"
#include "gui/dialogs.h"
#include "workspace/gl_failure.h"

namespace quorvel::viz {
namespace fs = std::filesystem;
namespace rc = gui::render_config;
using nlohmann::ordered_json;

namespace {

// A variable that is set but empty gives "", not the `unset` text, so the report can tell the two
// apart.
std::string env_or(const char* name, const std::string& unset) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : unset;
}

// Gives "" for a missing key, a value that is not text, or an `info` that is not an object. The
// contains() test must come before the const operator[], which may not be used with a missing key.
std::string text_member(const ordered_json& info, const char* key) {
  return info.is_object() && info.contains(key) && info[key].is_string() ? info[key].get<std::string>() : "";
}

// The cloud secrets a report must never carry: every text value of
// cloud_config.json whose key names a token, a secret or a password.
std::vector<std::string> cloud_secrets(const fs::path& file) {
  // Stays empty when the settings cannot be read, and the report is then built with nothing to
  // mask.
  std::vector<std::string> out;
  const std::optional<ordered_json> j = read_settings_json(file);
  std::function<void(const ordered_json&)> walk = [&](const ordered_json& v) {
    if (!v.is_object() && !v.is_array()) return;
    for (auto it = v.begin(); it != v.end(); ++it) {
      // The object test comes first because key() throws on an array's iterator. Array elements
      // are still walked below, so objects inside arrays are searched too.
      if (v.is_object() && it->is_string()) {
        std::string k = it.key();
        // Lower-cased for the comparison: a key "AccessToken" becomes "accesstoken" and matches
        // "token".
        for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (k.find("token") != std::string::npos || k.find("secret") != std::string::npos ||
            k.find("password") != std::string::npos)
          out.push_back(it->get<std::string>());
      }
      walk(*it);
    }
  };
  if (j) walk(*j);
  return out;
}

// A failed request's kind (the client's error name) and what it means.
std::pair<std::string, std::string> http_failure(httplib::Error e) {
  const std::string kind = httplib::to_string(e);
  switch (e) {
    case httplib::Error::Connection: return {kind, "could not connect to the address"};
    case httplib::Error::ConnectionTimeout: return {kind, "no connection within 3 s"};
    case httplib::Error::Read: return {kind, "the answer could not be read (none within 3 s, or cut off)"};
    case httplib::Error::Write: return {kind, "the request could not be sent"};
    case httplib::Error::Canceled: return {kind, "the request was cancelled"};
    case httplib::Error::ExceedRedirectCount: return {kind, "too many redirects"};
    default: return {kind, "the request failed"};
  }
}

}  // namespace

// The order is the search order of webengine_process_row: in a packaged program its own folder
// comes before the folders Qt names.
std::vector<fs::path> qt_binary_folders() {
  std::vector<fs::path> out;
  if (app_paths::is_packaged()) out.push_back(app_paths::program_dir());
  for (const auto where : {QLibraryInfo::LibraryExecutablesPath, QLibraryInfo::BinariesPath})
    out.emplace_back(QLibraryInfo::location(where).toStdString());
  return out;
}

// Returns the first regular file found, so an earlier folder hides later ones. If no folder has
// it, the row says it was not found.
std::string webengine_process_row(const std::vector<fs::path>& folders) {
#ifdef _WIN32
  const char* name = "QtWebEngineProcess.exe";
#else
  const char* name = "QtWebEngineProcess";
#endif
  for (const fs::path& folder : folders) {
    if (folder.empty()) continue;
    std::error_code ec;
    const fs::path candidate = folder / name;
    const bool found = fs::is_regular_file(candidate, ec);
    // A missing file or folder just moves the search on. Another error, such as denied access,
    // ends it and is reported, because "not found" would then be a wrong answer.
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
      return "查不了：" + candidate.string() + ": " + ec.message();
    if (found) return candidate.string();
  }
  return "★ 没找到";
}

// Fetches the tab's own page over HTTP and returns the outcome as text. It blocks the caller while
// it waits, and failures come back as text, so the report can go on.
std::string loopback_self_test(const std::string& origin) {
  try {
    httplib::Client cli(origin);
    cli.set_connection_timeout(3, 0);
    cli.set_read_timeout(3, 0);
    cli.set_write_timeout(3, 0);
    const auto res = cli.Get("/index.html");
    // This tests only whether an answer came. An error status such as 404 is still reported as
    // "HTTP 404" with its body size.
    if (!res) {
      const auto [kind, text] = http_failure(res.error());
      return "★ 失败：" + kind + ": " + text;
    }
    return "HTTP " + std::to_string(res->status) + "，" + std::to_string(res->body.size()) + " 字节";
  } catch (const std::exception& e) {
    return std::string("★ 失败：exception: ") + e.what();
  }
}

// --- graphics actions

VizGraphics::VizGraphics(gui::MotorControlGUI& mw, std::shared_ptr<GraphicsLink> link, rc::Store store)
    : mw_(mw), link_(std::move(link)), store_(std::move(store)) {
  link_->reports = this;
}

VizGraphics::~VizGraphics() {
  *alive_ = false;
  // Cleared only while it still points here, so an object that registered itself later keeps
  // receiving the reports.
  if (link_->reports == this) link_->reports = nullptr;
}

// Success clears the stored failure records and ends there. Failure logs the reason, shows the
// diagnostics action, asks the tab for a GPU report, updates the store, and then shows the same
// message in the tab and, if the plan asks for it, in a dialog.
void VizGraphics::on_viz_gl_probe(const ordered_json& info) {
  if (_gl_reported) return;
  // Set before any other work, so a second report that arrives while this one is being handled is
  // dropped. on_viz_load_failed shares the flag: whichever report comes first wins.
  _gl_reported = true;
  const bool ok = info.is_object() && info.value("ok", false) == true;
  const std::string renderer = text_member(info, "renderer");
  rc::note_renderer(renderer, ok, store_);
  const std::string prefix(translations::VIZ_LOG);
  if (ok) {
    rc::clear_probe_fails(store_);
    rc::clear_load_failure(store_);
    if (!renderer.empty()) boot_trace::mark("renderer: " + renderer);
    if (rc::is_software_renderer(renderer)) print_line(prefix + mw_._("log_gl_software_active"));
    return;
  }
  const std::string why = text_member(info, "why");
  print_line(prefix + mw_._("log_gl_unavailable", nullptr, {{"why", why.empty() ? "?" : why}}));
  if (mw_.act_gl_diag) mw_.act_gl_diag->setVisible(true);
  if (GraphicsTab* t = tab()) {
    try {
      // The text may arrive after this object is gone. The lambda keeps its own copy of alive_,
      // which the destructor sets to false, and looks at it before touching a member.
      t->capture_gpu_report([this, alive = alive_](const std::string& text) {
        if (*alive) _gpu_report = text.substr(0, GPU_REPORT_KEEP);
      });
    } catch (...) {
    }
  }
  const std::string title = mw_._("gl_err_title");
  const gui::StartupGl& gl = gui::startup_gl();
  bool saved = false;
  int fails = 0;
  // One of the two steps runs: either software mode is saved for the next start, or the failure is
  // counted. After a save attempt `fails` stays 0, and the plan sees through `saved` whether it
  // worked.
  if (workspace::probe_fail_step(store_.mac, gl.mode) == workspace::ProbeFailStep::save_software)
    saved = rc::save_render_mode("software", why, store_);
  else
    fails = rc::note_probe_fail(store_);
  const workspace::ProbeFailPlan plan =
      workspace::probe_fail_plan(store_.mac, gl.mode, saved, fails, rc::MAX_PROBE_FAILS);
  const std::string body = mw_._(plan.body_key, nullptr, {{"mode", mw_._("gl_mode_" + gl.mode)}});
  // An exception from the tab is swallowed so that the dialog below still appears.
  if (GraphicsTab* t = tab()) {
    try {
      t->show_gl_error(title, body);
    } catch (...) {
    }
  }
  const QString qt = QString::fromStdString(title), qb = QString::fromStdString(body);
  if (plan.box == workspace::GlBox::warning) {
    mw_.prompter().inform(&mw_, gui::Question::Icon::warning, qt, qb);
  } else if (plan.box == workspace::GlBox::restart_question) {
    if (mw_.prompter().confirm(&mw_, qt, qb + QStringLiteral("\n\n") + mw_.q_("gl_err_restart_ask"), true))
      mw_.restart_app();
  }
}

// Does nothing once a probe or an earlier load failure has been handled. The failure is logged and
// stored before the tab is touched, so an exception from the panel loses neither record.
void VizGraphics::on_viz_load_failed(const std::string& kind, const std::string& detail) {
  if (_gl_reported) return;
  _gl_reported = true;
  const workspace::LoadFailKeys keys = workspace::load_fail_keys(kind);
  print_line(std::string(translations::VIZ_LOG) + mw_._(keys.log, nullptr, {{"detail", detail}}));
  rc::note_load_failure(kind, detail, store_);
  if (mw_.act_gl_diag) mw_.act_gl_diag->setVisible(true);
  try {
    if (GraphicsTab* t = tab()) {
      t->show_fail_panel(mw_._(keys.title) + "\n\n" + mw_._(keys.body) + "\n\n" + mw_._("viz_fail_next") +
                         "\n\n" + mw_._("viz_fail_detail", nullptr, {{"detail", detail}}));
    }
  } catch (...) {
  }
}

void VizGraphics::set_render_mode(const std::string& mode) {
  const gui::StartupGl& gl = gui::startup_gl();
  // Both must match: the running mode can equal the choice while the store holds another one for
  // the next start. Started in "auto" with "software" stored, choosing "auto" goes on and saves
  // it.
  if (mode == gl.mode && rc::load_render_mode(store_) == mode) {
    sync_gl_menu();
    return;
  }
  if (!rc::save_render_mode(mode, "user", store_)) {
    mw_.prompter().inform(&mw_, gui::Question::Icon::warning, mw_.q_("menu_gl"),
                          mw_.q_("gl_mode_save_failed"));
    // The menu is set again from the store, so its check marks show the mode that is really kept
    // and not the failed choice.
    sync_gl_menu();
    return;
  }
  sync_gl_menu();
  // The choice is saved, but the environment variable overrides it, so a restart would not apply
  // it and none is offered.
  if (rc::mode_source(store_) == "env") {
    mw_.prompter().inform(&mw_, gui::Question::Icon::information, mw_.q_("menu_gl"),
                          mw_.q_("gl_mode_env_wins", nullptr, {{"var", rc::ENV_OVERRIDE}}));
    return;
  }
  const QString text = mw_.q_("gl_mode_changed", nullptr, {{"mode", mw_._("gl_mode_" + mode)}}) +
                       QStringLiteral("\n\n") + mw_.q_("gl_err_restart_ask");
  if (mw_.prompter().confirm(&mw_, mw_.q_("menu_gl"), text, true)) mw_.restart_app();
}

// Shows the stored mode, which can differ from the running one until a restart. A mode with no
// menu entry of its own leaves both marks off and is named in the title instead.
void VizGraphics::sync_gl_menu() {
  if (!mw_.menu_gl) return;
  const std::string cur = rc::load_render_mode(store_);
  if (mw_.act_gl_auto) mw_.act_gl_auto->setChecked(cur == "auto");
  if (mw_.act_gl_software) mw_.act_gl_software->setChecked(cur == "software");
  QString title = mw_.q_("menu_gl");
  if (cur != "auto" && cur != "software")
    title += mw_.q_("menu_gl_other", nullptr, {{"mode", mw_._("gl_mode_" + cur)}});
  mw_.menu_gl->setTitle(title);
}

// Uses the mode of this start, not the stored one, since that is what the failed load ran with.
// Empty for "auto", so callers can append the result as it is.
std::string VizGraphics::_non_auto_gl_hint() const {
  const gui::StartupGl& gl = gui::startup_gl();
  if (gl.mode == "auto") return {};
  return "\n\n" + mw_._("viz_tab_load_failed_gl", nullptr, {{"mode", mw_._("gl_mode_" + gl.mode)}});
}

fs::path VizGraphics::diagnostics_file() const { return store_.file.parent_path() / "viz_diagnostics.txt"; }

// Collects rows and blocks of text in order, joins them and masks the secrets last, over the whole
// text, so config contents and log lines are covered too. Parts that depend on the tab get a
// placeholder when there is none. It can take seconds, because the loopback test waits for an
// answer.
std::string VizGraphics::build_report() const {
  std::vector<std::string> lines;
  const auto row = [&](const std::string& label, const std::string& value) {
    lines.push_back(workspace::report_row(label, value));
  };
  row("时间", local_time_text(std::time(nullptr), "%Y-%m-%d %H:%M:%S"));
  row("版本", std::string(version::PROGRAM_VERSION) + " (" + version::get_release_date() + ")");
  const bool packaged = app_paths::is_packaged();
  row("打包运行", packaged ? "True" : "False");
  row("解包目录", packaged ? app_paths::resource_dir().string() : "(源码运行)");
  std::error_code ec;
  // With an error code argument current_path gives an empty path on failure instead of throwing,
  // which would cost the whole report.
  row("程序目录", packaged ? app_paths::program_dir().string() : fs::current_path(ec).string());
  row("数据目录", store_.file.parent_path().string());
  lines.emplace_back();
  row("回零参数", format_value(gui::settings_angles(config::load_homing_config(mw_.settings()))));
  row("默认位置角度", format_value(gui::settings_angles(config::load_default_position(mw_.settings()))));
  lines.emplace_back();
  const gui::StartupGl& gl = gui::startup_gl();
  row("渲染模式(本次启动)", gl.mode + " / 来源 " + gl.source);
  row("渲染模式(配置里)", rc::load_render_mode(store_));
  row("Mesa 安装", rc::mesa_text(rc::last_mesa()));
  row("Chromium 开关", env_or(rc::CHROMIUM_FLAGS_VARIABLE, "(空)"));
  for (const char* v : {"QUORVEL1_GL", "QUORVEL1_GL_FLAGS", "QTWEBENGINE_DISABLE_SANDBOX", "QT_OPENGL"})
    row(v, env_or(v, "(未设置)"));
  lines.emplace_back();
  row("QtWebEngineProcess", webengine_process_row(qt_binary_folders()));
  GraphicsTab* t = tab();
  if (t) {
    row("回环地址", t->origin());
    row("回环自测", loopback_self_test(t->origin()));
  } else {
    row("回环地址", "(3D 页还没建)");
  }
  lines.emplace_back();
  row("Qt 版本", qVersion());
  row("UA(含 Chromium 版本)", t ? t->user_agent() : "(3D 页还没建，取不到)");
  row("操作系统", QSysInfo::productType().toStdString() + " " + QSysInfo::productVersion().toStdString());
  row("远程会话", "(取不到)");
  row("opengl32 实际加载自", "查不了：no opengl32.dll on this system");
  lines.emplace_back();
  lines.emplace_back("---- render_config.json ----");
  {
    if (std::optional<std::string> bytes = read_file_bytes(store_.file)) {
      std::string text = std::move(*bytes);
      while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
      lines.push_back(text);
    } else {
      lines.emplace_back("(读不到：" + std::string(std::strerror(errno)) + ")");
    }
  }
  if (!_gpu_report.empty()) {
    lines.emplace_back();
    lines.emplace_back("---- chrome://gpu（Chromium 自己的说法）----");
    lines.push_back(_gpu_report);
  }
  lines.emplace_back();
  try {
    // Fetched before the heading is added, so if this throws, the heading in the catch block is
    // the only one.
    const std::vector<std::string> console = t ? t->console_lines() : std::vector<std::string>();
    lines.emplace_back("---- 3D 页 console（最近 " + std::to_string(console.size()) + " 条，最多留 " +
                       std::to_string(CONSOLE_KEEP) + "）----");
    if (console.empty()) lines.emplace_back("(一条都没有)");
    for (const auto& l : console) lines.push_back(l);
  } catch (const std::exception& e) {
    lines.emplace_back("---- 3D 页 console ----");
    lines.emplace_back(std::string("(取不到：") + e.what() + ")");
  }
  lines.emplace_back();
  lines.emplace_back("---- 日志面板最后 40 行 ----");
  try {
    const QStringList all =
        mw_.log_area ? mw_.log_area->toPlainText().split(QLatin1Char('\n')) : QStringList();
    // Starts 40 lines before the end: with 100 lines at index 60, with 10 lines at 0, since the
    // difference of -30 is raised to 0.
    for (int i = std::max(0, static_cast<int>(all.size()) - 40); i < all.size(); ++i)
      lines.push_back(all[i].toStdString());
  } catch (const std::exception& e) {
    lines.emplace_back(std::string("(取不到：") + e.what() + ")");
  }
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return workspace::redact(out, cloud_secrets(store_.file.parent_path() / "cloud_config.json"));
}

// Creates a context of its own and asks the driver through it, without the web engine. Each step
// that fails adds a row and skips the steps that need it, so the text shows how far it got.
std::string VizGraphics::gl_context_probe() const {
  std::vector<std::string> lines;
  const auto row = [&](const std::string& l, const std::string& v) {
    lines.push_back(workspace::gl_probe_row(l, v));
  };
  QOpenGLContext ctx;
  QOffscreenSurface surface;
  try {
    const auto type = QOpenGLContext::openGLModuleType();
    row("Qt GL 模块", type == QOpenGLContext::LibGL ? "LibGL（桌面 OpenGL，software/desktop 模式要的就是它）"
                      : type == QOpenGLContext::LibGLES
                          ? "LibGLES（ANGLE）"
                          : "未知(" + std::to_string(static_cast<int>(type)) + ")");
    const bool made = ctx.create();
    row("建 GL 上下文", made ? "成功" : "★ 失败");
    if (made) {
      // The surface takes the format the context really received, so the two are compatible, and
      // it must be created before makeCurrent can use it.
      surface.setFormat(ctx.format());
      surface.create();
      if (!ctx.makeCurrent(&surface)) {
        row("makeCurrent", "★ 失败");
      } else {
        QOpenGLFunctions* f = ctx.functions();
        for (const auto& [name, id] : {std::pair<const char*, unsigned>{"GL_VENDOR", 0x1F00},
                                       {"GL_RENDERER", 0x1F01},
                                       {"GL_VERSION", 0x1F02}}) {
          const auto* s = reinterpret_cast<const char*>(f->glGetString(id));
          // glGetString may return null; that becomes an empty string and is shown as the
          // placeholder.
          std::string v = s ? QString::fromLatin1(s).toStdString() : "";
          std::string label = name;
          // Pads the name to 20 characters to line the values up: "GL_VENDOR" has 9 and gets 11
          // spaces, and the separating space follows.
          label.resize(20, ' ');
          lines.push_back(label + " " + (v.empty() ? "(空)" : v));
        }
      }
    }
  } catch (const std::exception& e) {
    row("Qt GL 探测出错", std::string("exception: ") + e.what());
  }
  // The context is released before its surface is destroyed.
  ctx.doneCurrent();
  surface.destroy();
  std::string out;
  // The line break goes before each row but the first, so the text has no trailing one;
  // copy_gl_diagnostics adds it.
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

// If the report cannot be built, the user gets a warning, and neither the file nor the clipboard
// is touched.
void VizGraphics::copy_gl_diagnostics() {
  std::string report;
  try {
    report = build_report();
  } catch (const std::exception& e) {
    mw_.prompter().inform(&mw_, gui::Question::Icon::warning, mw_.q_("act_gl_diag"),
                          mw_.q_("gl_diag_failed", nullptr, {{"err", e.what()}}));
    return;
  }
  const fs::path path = diagnostics_file();
  const auto write = [&](const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closed before the state is tested, because buffered text may reach the disk only then and a
    // full disk would show up late.
    out.close();
    return static_cast<bool>(out);
  };
  // Written once before the OpenGL probe, so a report is already on disk if the driver brings the
  // program down during it.
  bool written = write(report);
  report += "\n\n---- Qt 侧的 GL 上下文（绕开 Chromium 直接问驱动）----\n" + gl_context_probe() + "\n";
  // The call stands left of ||, so the longer text is written even when the first write succeeded.
  written = write(report) || written;
  mw_.prompter().set_clipboard_text(QString::fromStdString(report));
  mw_.prompter().inform(&mw_, gui::Question::Icon::information, mw_.q_("act_gl_diag"),
                        written ? mw_.q_("gl_diag_done", nullptr, {{"path", path.string()}})
                                : mw_.q_("gl_diag_done", nullptr, {{"path", mw_._("gl_diag_nofile")}}));
}

}  // namespace quorvel::viz
