// The page's cloud panel end to end in the real web engine: the panel's
// script on a page, the bridge on a web channel, the stand-in behind it.
// One sign-in by pairing code, and one save that meets a conflict and is
// resolved by overwriting; the signed-in panel in the Chinese window. Runs
// under a virtual display (xvfb-run).
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QVariant>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "common/json.h"

#include "foundation/translations.h"

#include "tests/gui/cloud/cloud_bridge_fixture.h"

#ifndef QUORVEL_CLOUD_PANEL_JS
#error "QUORVEL_CLOUD_PANEL_JS names the bundle of the panel's script"
#endif

namespace quorvel::cloud_ui::testing {
namespace {

// Set before the application object exists.
struct WebEngineSetup {
  WebEngineSetup() {
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  }
};

struct WebApp : WebEngineSetup {
  int argc = 1;
  char name[16] = "quorvel-test";
  char* argv[2] = {name, nullptr};
  QApplication app{argc, argv};
};

// The web engine starts once per process: one application for every test.
class WebAppEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { app_ = std::make_unique<WebApp>(); }
  void TearDown() override { app_.reset(); }

 private:
  std::unique_ptr<WebApp> app_;
};
const auto* const WEB_APP = ::testing::AddGlobalTestEnvironment(new WebAppEnvironment);

// The panel's bundle: a classic script that defines QuorvelCloudPanel.
QString panel_script() {
  QFile f(QStringLiteral(QUORVEL_CLOUD_PANEL_JS));
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(f.readAll());
}

// The page's texts in lang as the host sends them: its table's viz_ keys.
QString page_strings(std::string_view lang) {
  return QString::fromStdString(translations::page_texts(lang).dump(-1, ' ', true));
}

class PanelPage {
 public:
  // The panel with the host's texts in lang.
  explicit PanelPage(CloudBridgeFixture& f, std::string_view lang = "en") : f_(f) {
    channel_.registerObject(QStringLiteral("cloudbridge"), f.bridge.get());
    view_.page()->setWebChannel(&channel_);
    view_.resize(900, 900);
    view_.show();
    const QString html =
        QStringLiteral(
            "<!doctype html><html><head><meta charset='utf-8'>"
            "<script src='qrc:///qtwebchannel/qwebchannel.js'></script>"
            "<style>body{font-family:sans-serif} .cloud-user-code{font-size:28px;font-weight:bold}"
            "section{border:1px solid #ccc;margin:6px;padding:6px}</style></head><body><script>%1\n"
            "window.testDoc = null;"
            "var i18n = QuorvelCloudPanel.createI18n();"
            "i18n.setLocale({lang: '%2', strings: %3});"
            "new QWebChannel(qt.webChannelTransport, function (ch) {"
            "  window.panel = QuorvelCloudPanel.mountCloudPanel(document.body, ch.objects.cloudbridge,"
            "    {t: i18n.t, getDoc: function () { return window.testDoc; },"
            "     formatTime: function (s) { return 'T' + s; }});"
            "  window.ready = true; });"
            "</script></body></html>")
            .arg(panel_script(), QString::fromUtf8(lang.data(), static_cast<int>(lang.size())),
                 page_strings(lang));
    view_.setHtml(html, QUrl(QStringLiteral("qrc:///")));
  }

  QVariant js(const QString& code) {
    bool done = false;
    QVariant out;
    view_.page()->runJavaScript(code, [&](const QVariant& v) {
      out = v;
      done = true;
    });
    f_.pump_until([&] { return done; });
    return out;
  }
  // Waits until the expression is true in the page.
  bool until(const QString& expr) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      if (js(QStringLiteral("!!(%1)").arg(expr)).toBool()) return true;
      f_.pump_for(20);
    }
    return false;
  }
  QString text(const QString& selector) {
    return js(QStringLiteral("(document.querySelector('%1')||{}).textContent||''").arg(selector)).toString();
  }
  void click(const QString& selector) {
    js(QStringLiteral("document.querySelector('%1').click()").arg(selector));
  }
  void shot(const QString& file) {
    f_.pump_for(300);  // let the view paint what the page now shows
    view_.grab().save(file);
  }

 private:
  CloudBridgeFixture& f_;
  QWebChannel channel_;
  QWebEngineView view_;
};

TEST(CloudPanelPage, SignInAndSaveThroughAConflict) {
  CloudBridgeFixture f{false};
  PanelPage page(f);
  ASSERT_TRUE(page.until("window.ready"));
  ASSERT_TRUE(page.until("document.querySelector('.cloud-login')"));

  // Sign in: the page shows the pairing code, the service approves.
  page.click(".cloud-login");
  ASSERT_TRUE(page.until("document.querySelector('.cloud-user-code')"));
  const auto pairing = f.standin.last_pairing();
  ASSERT_TRUE(pairing.has_value());
  EXPECT_EQ(page.text(".cloud-user-code").toStdString(), pairing->user_code);
  page.shot(QStringLiteral("cloud_panel_pending.png"));
  f.standin.approve(7, "李雷");
  f.poll_once();
  ASSERT_TRUE(page.until("document.querySelector('.cloud-username')"));
  EXPECT_EQ(page.text(".cloud-username"), QStringLiteral("李雷"));
  ASSERT_TRUE(page.until("document.querySelector('.cloud-empty')"));

  // A first save makes the scene; it then changes on the service.
  page.js(QStringLiteral("window.testDoc = %1").arg(QString::fromStdString(scene_doc("工位").dump())));
  page.js(QStringLiteral("document.querySelector('.cloud-save-name').value = '工位'"));
  page.click(".cloud-save-btn");
  ASSERT_TRUE(page.until("document.querySelector('.cloud-file')"));
  ASSERT_TRUE(f.bridge->bound_id().has_value());
  const auto id = *f.bridge->bound_id();
  f.standin.touch_scene(id);

  // The next save meets the conflict; the user overwrites.
  page.js(QStringLiteral("window.testDoc.targets[0].name = 'mine'"));
  page.click(".cloud-save-btn");
  ASSERT_TRUE(page.until("!document.querySelector('.cloud-conflict').hidden"));
  EXPECT_NE(page.text(".cloud-conflict").indexOf(QStringLiteral("Cloud version changed")), -1);
  page.shot(QStringLiteral("cloud_panel_conflict.png"));
  EXPECT_EQ(f.standin.scene(id)->text.find("mine"), std::string::npos);
  page.click(".cloud-conflict-force");
  ASSERT_TRUE(page.until("document.querySelector('.cloud-conflict').hidden"));
  f.pump_until([&] { return f.standin.scene(id)->text.find("mine") != std::string::npos; });
  EXPECT_NE(f.standin.scene(id)->text.find("mine"), std::string::npos);
  const auto put = f.standin.log_of("put").back();
  EXPECT_EQ(put.param("id"), std::to_string(id));
  EXPECT_EQ(put.param("base_updated"), "");
  ASSERT_TRUE(page.until("document.querySelector('.cloud-save-note').textContent.indexOf('工位') >= 0"));
  page.shot(QStringLiteral("cloud_panel_saved.png"));
}

// The signed-in account in the Chinese window: its texts are the host's.
TEST(CloudPanelPage, SignedInInChinese) {
  CloudBridgeFixture f{false};
  PanelPage page(f, "zh");
  ASSERT_TRUE(page.until("window.ready && document.querySelector('.cloud-login')"));
  page.click(".cloud-login");
  ASSERT_TRUE(page.until("document.querySelector('.cloud-user-code')"));
  f.standin.approve(8, "韩梅梅");
  f.poll_once();
  ASSERT_TRUE(page.until("document.querySelector('.cloud-logout')"));
  EXPECT_EQ(page.text(".cloud-logout"), QStringLiteral("退出登录"));
  EXPECT_EQ(page.text(".cloud-refresh"), QStringLiteral("↻"));
  EXPECT_EQ(page.text(".cloud-fb-send"), QStringLiteral("发送"));
  page.shot(QStringLiteral("cloud_panel_zh.png"));
}

}  // namespace
}  // namespace quorvel::cloud_ui::testing
