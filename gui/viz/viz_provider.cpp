#include "gui/viz/viz_provider.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include <QAction>
#include <QMenu>
#include <QPlainTextEdit>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QSysInfo>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <QtGlobal>

#include <httplib.h>

#include "common/console.h"
#include "foundation/app_paths.h"
#include "foundation/boot_trace.h"
#include "foundation/config.h"
#include "foundation/translations.h"
#include "foundation/version.h"
#include "gui/render_config.h"
#include "gui/viz/gl_failure.h"

namespace quorvel::viz {
namespace fs = std::filesystem;
namespace rc = gui::render_config;
using nlohmann::ordered_json;

namespace {

std::string env_or(const char* name, const std::string& unset) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : unset;
}

std::string angles_text(const config::JointAngles& a) {
  std::string s = "[";
  for (std::size_t i = 0; i < a.size(); ++i) s += (i ? ", " : "") + std::to_string(a[i]);
  return s + "]";
}

// The cloud secrets a report must never carry: every text value of
// cloud_config.json whose key names a token or a secret.
std::vector<std::string> cloud_secrets() {
  std::vector<std::string> out;
  std::ifstream in(app_paths::data_dir() / "cloud_config.json", std::ios::binary);
  if (!in) return out;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const ordered_json j = ordered_json::parse(text, nullptr, false);
  std::function<void(const ordered_json&)> walk = [&](const ordered_json& v) {
    if (!v.is_object() && !v.is_array()) return;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (v.is_object() && it->is_string()) {
        std::string k = it.key();
        for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (k.find("token") != std::string::npos || k.find("secret") != std::string::npos ||
            k.find("password") != std::string::npos)
          out.push_back(it->get<std::string>());
      }
      walk(*it);
    }
  };
  if (!j.is_discarded()) walk(j);
  return out;
}

}  // namespace

// --- graphics actions

VizGraphics::VizGraphics(gui::MotorControlGUI& mw, std::shared_ptr<VizParts> parts)
    : mw_(mw), parts_(std::move(parts)) {
  parts_->graphics = this;
}
VizGraphics::~VizGraphics() {
  if (parts_->graphics == this) parts_->graphics = nullptr;
}

void VizGraphics::print(const std::string& line) const { print_line(line); }

void VizGraphics::on_viz_gl_probe(const ordered_json& info) {
  if (_gl_reported) return;
  _gl_reported = true;
  const bool ok = info.is_object() && info.value("ok", false) == true;
  const std::string renderer = info.is_object() && info.contains("renderer") && info["renderer"].is_string()
                                   ? info["renderer"].get<std::string>()
                                   : "";
  rc::note_renderer(renderer, ok);
  const std::string prefix(translations::VIZ_LOG);
  if (ok) {
    rc::clear_probe_fails();
    rc::clear_load_failure();
    if (!renderer.empty()) boot_trace::mark("renderer: " + renderer);
    if (rc::is_software_renderer(renderer)) print(prefix + mw_._("log_gl_software_active"));
    return;
  }
  const std::string why = info.is_object() && info.contains("why") && info["why"].is_string()
                              ? info["why"].get<std::string>()
                              : "";
  print(prefix + mw_._("log_gl_unavailable", nullptr, {{"why", why.empty() ? "?" : why}}));
  if (mw_.act_gl_diag) mw_.act_gl_diag->setVisible(true);
  if (VizTab* tab = parts_->tab) {
    try {
      tab->capture_gpu_report([this, parts = parts_](const std::string& text) {
        if (parts->graphics != this) return;
        _gpu_report = text.substr(0, GPU_REPORT_KEEP);
      });
    } catch (...) {
    }
  }
  const std::string title = mw_._("gl_err_title");
  const gui::StartupGl& gl = gui::_STARTUP_GL();
  bool saved = false;
  int fails = 0;
  if (probe_fail_step(rc::IS_MAC, gl.mode) == ProbeFailStep::save_software)
    saved = rc::save_render_mode("software", why);
  else
    fails = rc::note_probe_fail();
  const ProbeFailPlan plan = probe_fail_plan(rc::IS_MAC, gl.mode, saved, fails, rc::MAX_PROBE_FAILS);
  const std::string body = mw_._(plan.body_key, nullptr, {{"mode", mw_._("gl_mode_" + gl.mode)}});
  if (VizTab* tab = parts_->tab) tab->show_gl_error(title, body);
  const QString qt = QString::fromStdString(title), qb = QString::fromStdString(body);
  if (plan.box == GlBox::warning) {
    mw_.prompter().inform(&mw_, gui::Question::Icon::warning, qt, qb);
  } else if (plan.box == GlBox::restart_question) {
    if (mw_.prompter().confirm(&mw_, qt, qb + QStringLiteral("\n\n") + mw_.q_("gl_err_restart_ask"), true))
      mw_.restart_app();
  }
}

void VizGraphics::on_viz_load_failed(const std::string& kind, const std::string& detail) {
  if (_gl_reported) return;
  _gl_reported = true;
  const LoadFailKeys keys = load_fail_keys(kind);
  print(std::string(translations::VIZ_LOG) + mw_._(keys.log, nullptr, {{"detail", detail}}));
  rc::note_load_failure(kind, detail);
  if (mw_.act_gl_diag) mw_.act_gl_diag->setVisible(true);
  try {
    if (VizTab* tab = parts_->tab) {
      tab->show_fail_panel(QString::fromStdString(
          mw_._(keys.title) + "\n\n" + mw_._(keys.body) + "\n\n" + mw_._("viz_fail_next") + "\n\n" +
          mw_._("viz_fail_detail", nullptr, {{"detail", detail}})));
    }
  } catch (...) {
  }
}

void VizGraphics::set_render_mode(const std::string& mode) {
  const gui::StartupGl& gl = gui::_STARTUP_GL();
  if (mode == gl.mode && rc::load_render_mode() == mode) {
    sync_gl_menu();
    return;
  }
  if (!rc::save_render_mode(mode, "user")) {
    mw_.prompter().inform(&mw_, gui::Question::Icon::warning, mw_.q_("menu_gl"), mw_.q_("gl_mode_save_failed"));
    sync_gl_menu();
    return;
  }
  sync_gl_menu();
  if (rc::mode_source() == "env") {
    mw_.prompter().inform(&mw_, gui::Question::Icon::information, mw_.q_("menu_gl"),
                          mw_.q_("gl_mode_env_wins", nullptr, {{"var", rc::ENV_OVERRIDE}}));
    return;
  }
  const QString text = mw_.q_("gl_mode_changed", nullptr, {{"mode", mw_._("gl_mode_" + mode)}}) +
                       QStringLiteral("\n\n") + mw_.q_("gl_err_restart_ask");
  if (mw_.prompter().confirm(&mw_, mw_.q_("menu_gl"), text, true)) mw_.restart_app();
}

void VizGraphics::sync_gl_menu() {
  if (!mw_.menu_gl) return;
  const std::string cur = rc::load_render_mode();
  if (mw_.act_gl_auto) mw_.act_gl_auto->setChecked(cur == "auto");
  if (mw_.act_gl_software) mw_.act_gl_software->setChecked(cur == "software");
  QString title = mw_.q_("menu_gl");
  if (cur != "auto" && cur != "software")
    title += mw_.q_("menu_gl_other", nullptr, {{"mode", mw_._("gl_mode_" + cur)}});
  mw_.menu_gl->setTitle(title);
}

std::string VizGraphics::_non_auto_gl_hint() const {
  const gui::StartupGl& gl = gui::_STARTUP_GL();
  if (gl.mode == "auto") return {};
  return "\n\n" + mw_._("viz_tab_load_failed_gl", nullptr, {{"mode", mw_._("gl_mode_" + gl.mode)}});
}

fs::path VizGraphics::diagnostics_file() const { return rc::RENDER_CONFIG_FILE().parent_path() / "viz_diagnostics.txt"; }

std::string VizGraphics::build_report() const {
  std::vector<std::string> lines;
  const auto row = [&](const std::string& label, const std::string& value) { lines.push_back(report_row(label, value)); };
  char when[32];
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
  row("时间", when);
  row("版本", std::string(version::PROGRAM_VERSION) + " (" + version::get_release_date() + ")");
  const bool packaged = app_paths::is_packaged();
  row("打包运行", packaged ? "True" : "False");
  row("解包目录", packaged ? app_paths::resource_dir().string() : "(源码运行)");
  std::error_code ec;
  row("程序目录", packaged ? app_paths::program_dir().string() : fs::current_path(ec).string());
  row("数据目录", app_paths::data_dir().string());
  lines.emplace_back();
  row("回零参数", angles_text(config::load_homing_config()));
  row("默认位置角度", angles_text(config::load_default_position()));
  lines.emplace_back();
  const gui::StartupGl& gl = gui::_STARTUP_GL();
  row("渲染模式(本次启动)", gl.mode + " / 来源 " + gl.source);
  row("渲染模式(配置里)", rc::load_render_mode());
  row("Mesa 安装", rc::mesa_text(rc::last_mesa()));
  row("Chromium 开关", env_or(rc::CHROMIUM_FLAGS_VARIABLE, "(空)"));
  for (const char* v : {"QUORVEL1_GL", "QUORVEL1_GL_FLAGS", "QTWEBENGINE_DISABLE_SANDBOX", "QT_OPENGL"})
    row(v, env_or(v, "(未设置)"));
  lines.emplace_back();
  row("QtWebEngineProcess", "★ 没找到");
  VizTab* tab = parts_->tab;
  if (tab) {
    row("回环地址", tab->origin());
    std::string self_test;
    try {
      httplib::Client cli(tab->origin());
      cli.set_connection_timeout(3, 0);
      cli.set_read_timeout(3, 0);
      auto res = cli.Get("/index.html");
      self_test = res ? "HTTP " + std::to_string(res->status) + "，" + std::to_string(res->body.size()) + " 字节"
                      : "★ 失败：" + httplib::to_string(res.error()) + ": " + httplib::to_string(res.error());
    } catch (const std::exception& e) {
      self_test = std::string("★ 失败：exception: ") + e.what();
    }
    row("回环自测", self_test);
  } else {
    row("回环地址", "(3D 页还没建)");
  }
  lines.emplace_back();
  row("Qt 版本", qVersion());
  row("UA(含 Chromium 版本)", tab ? tab->page->profile()->httpUserAgent().toStdString() : "(3D 页还没建，取不到)");
  row("操作系统", QSysInfo::productType().toStdString() + " " + QSysInfo::productVersion().toStdString());
  row("远程会话", "(取不到)");
  row("opengl32 实际加载自", "查不了：no opengl32.dll on this system");
  lines.emplace_back();
  lines.emplace_back("---- render_config.json ----");
  {
    std::ifstream in(rc::RENDER_CONFIG_FILE(), std::ios::binary);
    if (in) {
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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
  const std::vector<std::string> console = console_lines();
  lines.emplace_back("---- 3D 页 console（最近 " + std::to_string(console.size()) + " 条，最多留 " +
                     std::to_string(CONSOLE_KEEP) + "）----");
  if (console.empty()) lines.emplace_back("(一条都没有)");
  for (const auto& l : console) lines.push_back(l);
  lines.emplace_back();
  lines.emplace_back("---- 日志面板最后 40 行 ----");
  try {
    const QStringList all = mw_.log_area ? mw_.log_area->toPlainText().split(QLatin1Char('\n')) : QStringList();
    for (int i = std::max(0, static_cast<int>(all.size()) - 40); i < all.size(); ++i) lines.push_back(all[i].toStdString());
  } catch (const std::exception& e) {
    lines.emplace_back(std::string("(取不到：") + e.what() + ")");
  }
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return redact(out, cloud_secrets());
}

std::string VizGraphics::gl_context_probe() const {
  std::vector<std::string> lines;
  const auto row = [&](const std::string& l, const std::string& v) { lines.push_back(gl_probe_row(l, v)); };
  QOpenGLContext ctx;
  QOffscreenSurface surface;
  try {
    const auto type = QOpenGLContext::openGLModuleType();
    row("Qt GL 模块", type == QOpenGLContext::LibGL     ? "LibGL（桌面 OpenGL，software/desktop 模式要的就是它）"
                      : type == QOpenGLContext::LibGLES ? "LibGLES（ANGLE）"
                                                        : "未知(" + std::to_string(static_cast<int>(type)) + ")");
    const bool made = ctx.create();
    row("建 GL 上下文", made ? "成功" : "★ 失败");
    if (made) {
      surface.setFormat(ctx.format());
      surface.create();
      if (!ctx.makeCurrent(&surface)) {
        row("makeCurrent", "★ 失败");
      } else {
        QOpenGLFunctions* f = ctx.functions();
        for (const auto& [name, id] : {std::pair<const char*, unsigned>{"GL_VENDOR", 0x1F00},
                                        {"GL_RENDERER", 0x1F01}, {"GL_VERSION", 0x1F02}}) {
          const auto* s = reinterpret_cast<const char*>(f->glGetString(id));
          std::string v = s ? QString::fromLatin1(s).toStdString() : "";
          lines.push_back(report_row(name, v.empty() ? "(空)" : v).substr(2));
        }
      }
    }
  } catch (const std::exception& e) {
    row("Qt GL 探测出错", std::string("exception: ") + e.what());
  }
  ctx.doneCurrent();
  surface.destroy();
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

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
    out.close();
    return static_cast<bool>(out);
  };
  bool written = write(report);
  report += "\n\n---- Qt 侧的 GL 上下文（绕开 Chromium 直接问驱动）----\n" + gl_context_probe() + "\n";
  written = write(report) || written;
  mw_.prompter().set_clipboard_text(QString::fromStdString(report));
  mw_.prompter().inform(&mw_, gui::Question::Icon::information, mw_.q_("act_gl_diag"),
                        written ? mw_.q_("gl_diag_done", nullptr, {{"path", path.string()}})
                                : mw_.q_("gl_diag_done", nullptr, {{"path", mw_._("gl_diag_nofile")}}));
}

// --- the handle

VizTabLink::VizTabLink(VizTab* tab) : tab_(tab) {}
VizTabLink::~VizTabLink() {
  if (tab_) {
    tab_->shutdown();
    delete tab_.data();
  }
}
void VizTabLink::run_script(const std::string& js) {
  if (tab_) tab_->page->runJavaScript(QString::fromStdString(js));
}
void VizTabLink::on_load_finished(std::function<void(bool)> done) {
  if (tab_) QObject::connect(tab_->view, &QWebEngineView::loadFinished, tab_, [done](bool ok) { done(ok); });
}
void VizTabLink::shutdown() {
  if (tab_) tab_->shutdown();
}
TabBridge* VizTabLink::bridge() const { return tab_ ? tab_bridge_of(tab_->bridge) : nullptr; }
void VizTabLink::push_state() {
  if (TabBridge* b = bridge()) b->push_state();
}
void VizTabLink::push_locale(const std::string& lang) {
  if (TabBridge* b = bridge()) b->push_locale(lang);
}
bool VizTabLink::confirm_discard_on_close() {
  TabBridge* b = bridge();
  return !b || b->confirm_discard_on_close();
}
std::string VizTabLink::scene_title_name() {
  TabBridge* b = bridge();
  return b ? b->scene_title_name() : std::string();
}
std::string VizTabLink::scene_path() {
  TabBridge* b = bridge();
  return b ? b->scene_path() : std::string();
}
bool VizTabLink::scene_is_dirty() {
  TabBridge* b = bridge();
  return b && b->scene_is_dirty();
}
gui::CloudHandle* VizTabLink::cloud_bridge() {
  TabBridge* b = bridge();
  return b ? b->cloud_bridge() : nullptr;
}

// --- the provider

std::unique_ptr<gui::VizTabHandle> VizHostProvider::build(gui::MotorControlGUI& mw) {
  VizTabOptions o;
  o.root = parts_->root;
  o.bridges = parts_->bridges;
  o.probe_timeout_ms = parts_->probe_timeout_ms;
  auto parts = parts_;
  QPointer<gui::MotorControlGUI> w(&mw);
  o.host.on_gl_probe = [parts](const ordered_json& info) {
    if (parts->graphics) parts->graphics->on_viz_gl_probe(info);
  };
  o.host.on_load_failed = [parts](const std::string& kind, const std::string& detail) {
    if (parts->graphics) parts->graphics->on_viz_load_failed(kind, detail);
  };
  o.host.save_scene = [w] {
    if (w) w->viz_save_scene();
  };
  o.host.open_scene = [w](const std::string& path) {
    if (w) w->_open_recent(path);
  };
  o.host.closing = [w] { return !w || w->_closing(); };
  o.host.open_url = [w](const QUrl& url) { return w && w->prompter().open_url(url); };
  auto* tab = new VizTab(std::move(o));
  parts_->tab = tab;
  return std::make_unique<VizTabLink>(tab);
}

std::shared_ptr<VizParts> add_viz_parts(gui::WindowOptions& options, std::shared_ptr<VizParts> parts) {
  if (!parts) parts = std::make_shared<VizParts>();
  options.viz = std::make_shared<VizHostProvider>(parts);
  options.graphics = [parts](gui::MotorControlGUI& mw) { return std::make_unique<VizGraphics>(mw, parts); };
  return parts;
}

}  // namespace quorvel::viz
