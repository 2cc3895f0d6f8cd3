// The cloud bridge's account side against the stand-in: pairing approved,
// denied, expired, offline and back, cancelled, the 300 s cap on a
// hand-ticked timer, a malformed token, the account check and logout.
#include <gtest/gtest.h>

#include <QUrl>

#include "tests/gui/cloud/cloud_bridge_fixture.h"
#include "tests/gui/qt_app.h"

namespace quorvel::cloud_ui::testing {
namespace {

using Fault = CloudStandin::Fault;

// Starts without a stored login. The QtApp stands before the bridge fixture because members are
// built in declaration order and destroyed in reverse, so the application outlives the bridge and
// its timers and replies.
class LoginTest : public ::testing::Test {
 protected:
  quorvel::testing::QtApp app;
  CloudBridgeFixture f{false};
};

// Same member order for the same reason, but the fixture begins with a login already stored, so
// these tests can read a token from the config at once.
class LoggedInTest : public ::testing::Test {
 protected:
  quorvel::testing::QtApp app;
  CloudBridgeFixture f{true};
};

TEST_F(LoginTest, PairingApprovedStoresTheLogin) {
  f.start_pairing();
  ASSERT_EQ(f.requests("pair_init"), 1u);
  EXPECT_EQ(f.standin.log_of("pair_init")[0].param("device"), "lab-pc");
  const auto pairing = f.standin.last_pairing();
  ASSERT_TRUE(pairing.has_value());
  const Json pending = f.last_auth();
  EXPECT_EQ(pending["user_code"], pairing->user_code);
  EXPECT_EQ(pending["browser_ok"], true);
  // No tick has counted yet, so the whole 300 s are left; later records show this less two seconds
  // for every counted tick.
  EXPECT_EQ(pending["wait_left_s"], 300);
  EXPECT_EQ(pending["base_url"], f.standin.base());
  ASSERT_EQ(f.prompter.opened_urls.size(), 1u);
  EXPECT_EQ(f.prompter.opened_urls[0].toString().toStdString(), pending["verify_url"]);
  EXPECT_TRUE(f.bridge->polling());
  // Milliseconds between ticks. With the 300 s cap this gives 300 / 2 = 150 polls, the number the
  // cap test below counts.
  EXPECT_EQ(f.timer->interval, 2000);

  // A second login while pending: "pending" again, no second pairing.
  f.bridge->login();
  EXPECT_EQ(f.last_auth()["state"], "pending");
  // A second pair_init would arrive through the event loop, so the count means something only
  // after the loop has run for a while.
  f.pump_for(50);
  EXPECT_EQ(f.requests("pair_init"), 1u);

  f.bridge->copy_verify_url();
  ASSERT_EQ(f.prompter.clipboard.size(), 1u);
  EXPECT_EQ(f.prompter.clipboard[0].toStdString(), pending["verify_url"]);

  f.poll_once();  // still pending
  EXPECT_EQ(f.bridge->polling(), true);
  f.standin.approve(42, "韩梅梅");
  f.poll_once();
  EXPECT_FALSE(f.bridge->polling());
  EXPECT_EQ(f.last_auth()["state"], "logged_in");
  EXPECT_EQ(f.last_auth()["uid"], 42);
  EXPECT_EQ(f.last_auth()["username"], "韩梅梅");
  // The logged-in record carries no pairing code, so the page is not left with one that has been
  // used up.
  EXPECT_FALSE(f.last_auth().contains("user_code"));
  EXPECT_EQ(f.host.toast_texts("success").back(), "Signed in: 韩梅梅");
  EXPECT_TRUE(f.bridge->logged_in());
  const auto stored = cloud::load_config(f.files);
  EXPECT_TRUE(cloud::is_logged_in(stored));
  EXPECT_TRUE(f.standin.has_token(stored.token));
  EXPECT_GT(f.window.menu_refreshes, 0);
  // The token never reaches the page.
  for (const auto& m : f.got.auth) EXPECT_EQ(m.dump().find(stored.token), std::string::npos);
  for (const auto& t : f.host.toasts) EXPECT_EQ(t.message.find(stored.token), std::string::npos);
}

// Each way a pairing can end without a login must stop the polling, tell the page why, show the
// same text as an error toast and take the waiting toast away.
TEST_F(LoginTest, PairingEndsOnDenialExpiryAndTheServiceText) {
  struct Case {
    const char* name;
    std::function<void(CloudStandin&)> act;
    std::string text;
  };
  // A text sent by the service is shown as it stands. Without one, the general sentence is used
  // with the code in brackets, so a denial with an empty text ends in "(denied)".
  const Case cases[] = {
      {"denied with a text", [](CloudStandin& s) { s.deny("用户拒绝了授权"); }, "用户拒绝了授权"},
      {"denied without one", [](CloudStandin& s) { s.deny(""); },
       "Cloud operation failed. Please retry. (denied)"},
      {"expired", [](CloudStandin& s) { s.expire(); }, "Cloud operation failed. Please retry. (expired)"},
  };
  // The cases share one bridge, so each round also proves that a pairing that failed leaves it
  // ready to start the next.
  for (const auto& c : cases) {
    f.start_pairing();
    c.act(f.standin);
    f.poll_once();
    EXPECT_FALSE(f.bridge->polling()) << c.name;
    EXPECT_EQ(f.last_auth()["state"], "logged_out") << c.name;
    EXPECT_EQ(f.last_auth()["message"], c.text) << c.name;
    EXPECT_EQ(f.host.toast_texts("error").back(), c.text) << c.name;
    EXPECT_EQ(f.host.dismissed.back(), CloudBridge::LOGIN_WAIT_TOAST) << c.name;
  }
}

// Single failed polls are kept quiet: the page hears about the lost connection at the fifth
// failure in a row, once, and gets an empty message as soon as a poll is answered. The pairing
// stays pending throughout.
TEST_F(LoginTest, OfflineNoticeOnceAfterFiveFailuresAndBack) {
  f.start_pairing();
  // Six failures and then normal answers: polls 1 to 4 are silent, the 5th brings the notice, the
  // 6th must not repeat it and the 7th gets through.
  f.standin.fail("pair_poll", Fault::status503, 6);
  // Counts over the whole history of auth records, so a notice sent twice is found even when
  // another record followed it.
  auto offline_notes = [&] {
    int n = 0;
    for (const auto& a : f.got.auth)
      if (a["message"].get<std::string>().find("Waiting will resume") != std::string::npos) ++n;
    return n;
  };
  for (int i = 0; i < 4; ++i) f.poll_once();
  EXPECT_EQ(offline_notes(), 0);
  f.poll_once();
  EXPECT_EQ(offline_notes(), 1);
  EXPECT_EQ(f.last_auth()["state"], "pending");
  f.poll_once();  // a sixth failure: no second note
  EXPECT_EQ(offline_notes(), 1);
  const auto auths = f.got.auth.size();
  f.poll_once();  // answered: the note is taken back
  // Exactly one record takes the notice back; an answered poll that changes nothing else needs no
  // more.
  ASSERT_EQ(f.got.auth.size(), auths + 1);
  EXPECT_EQ(f.last_auth()["state"], "pending");
  EXPECT_EQ(f.last_auth()["message"], "");
  EXPECT_TRUE(f.bridge->polling());
  // Failed polls use up waiting time like answered ones: seven ticks of two seconds leave 300 - 14
  // = 286.
  EXPECT_EQ(f.last_auth()["wait_left_s"], 300 - 7 * 2);
}

// Cancelling cannot call back a request that is already out, so its answer must be dropped on
// arrival. Both requests of a login are tried: the pairing start and the poll.
TEST_F(LoginTest, LateAnswersAfterCancelAreIgnored) {
  // The pairing start answers after the cancel.
  f.standin.fail("pair_init", Fault::stall, 1);
  f.bridge->login();
  f.pump_until([&] { return f.requests("pair_init") == 1; });
  f.bridge->cancel_login();
  EXPECT_EQ(f.last_auth()["state"], "logged_out");
  f.standin.release();
  // Lets the released answer arrive and be handled. Checked straight away, the state would still
  // be logged out whatever the bridge does with the answer.
  f.pump_for(300);
  EXPECT_FALSE(f.bridge->polling());
  EXPECT_EQ(f.last_auth()["state"], "logged_out");
  EXPECT_TRUE(f.prompter.opened_urls.empty());

  // A poll that answers after the cancel.
  f.standin.clear_faults();
  f.start_pairing();
  // The pairing is approved before the poll goes out, so the late answer carries a real login, the
  // case where accepting it would do most harm.
  f.standin.approve(5, "u");
  f.standin.fail("pair_poll", Fault::stall, 1);
  f.timer->tick();
  f.pump_until([&] { return f.requests("pair_poll") == 1; });
  f.bridge->cancel_login();
  f.standin.release();
  f.pump_for(300);
  EXPECT_EQ(f.last_auth()["state"], "logged_out");
  EXPECT_FALSE(f.bridge->logged_in());
  // The files are checked too, since a late token could be stored even while the bridge still
  // reports no login.
  EXPECT_FALSE(cloud::is_logged_in(cloud::load_config(f.files)));
}

// The cap is counted in ticks, not in real time, which lets the test run through five minutes at
// once.
TEST_F(LoginTest, WaitIsCappedAtThreeHundredSecondsOfTicks) {
  f.start_pairing();
  // 150 ticks of two seconds use up the 300 s exactly, and the pairing is still pending after the
  // last of them.
  for (int i = 0; i < 150; ++i) f.poll_once();
  EXPECT_TRUE(f.bridge->polling());
  EXPECT_EQ(f.requests("pair_poll"), 150u);
  EXPECT_EQ(f.last_auth()["state"], "pending");
  f.poll_once();  // the 151st tick
  EXPECT_FALSE(f.bridge->polling());
  // The tick that ends the login sends no poll of its own, so the count stays at 150.
  EXPECT_EQ(f.requests("pair_poll"), 150u);
  const std::string timeout = "Timed out waiting for approval (5 minutes). Please sign in again.";
  EXPECT_EQ(f.last_auth()["state"], "logged_out");
  EXPECT_EQ(f.last_auth()["message"], timeout);
  EXPECT_EQ(f.host.toast_texts("error").back(), timeout);

  // A tick while a poll is still out is not counted.
  f.start_pairing();
  f.standin.fail("pair_poll", Fault::stall, 1);
  f.timer->tick();
  f.pump_until([&] { return f.requests("pair_poll") == 151; });
  // These two ticks find the earlier poll unanswered; they send no request and take nothing off
  // the waiting time.
  f.timer->tick();
  f.timer->tick();
  f.standin.release();
  f.pump_until([&] { return !f.bridge->poll_in_flight(); });
  // Reopening the browser sends a fresh auth record, which is how the test gets to read the time
  // left: one counted tick, 300 - 2 = 298.
  f.bridge->reopen_browser();
  EXPECT_EQ(f.last_auth()["wait_left_s"], 298);
  EXPECT_EQ(f.requests("pair_poll"), 151u);
}

// The service's verification address reaches the browser only when it is
// a web address; the pairing still waits, the page offers the code.
TEST_F(LoginTest, AVerificationAddressThatIsNoWebAddressIsNotOpened) {
  // A local file, a script and a plain http address on a bare numeric host; the http scheme alone
  // does not get an address opened.
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "http://192.0.2.9/pair"}) {
    SCOPED_TRACE(url);
    f.standin.set_verify_url(url);
    f.start_pairing();
    EXPECT_TRUE(f.prompter.opened_urls.empty());
    EXPECT_EQ(f.last_auth()["state"], "pending");
    EXPECT_EQ(f.last_auth()["browser_ok"], false);
    // Needed before the next round: a login while one is pending only repeats "pending", so the
    // next address would not be used.
    f.bridge->cancel_login();
  }
}

// Ticks are not counted while a poll is out, so a poll that hangs would stop the tick count for
// good. The clock has to end the login instead.
TEST_F(LoginTest, APollThatHangsDoesNotHoldTheLoginPastItsLimit) {
  f.start_pairing();
  f.standin.fail("pair_poll", Fault::stall, 1);
  f.timer->tick();
  f.pump_until([&] { return f.requests("pair_poll") == 1; });
  // Moves the clock without ticks. The limit is 151 ticks of two seconds, 302 s, so 301 s must
  // still wait and one second more must end it.
  f.now_s += 301;
  f.timer->tick();
  EXPECT_TRUE(f.bridge->polling()) << "not yet at the limit";
  f.now_s += 1;  // the moment of the 151st tick
  f.timer->tick();
  EXPECT_FALSE(f.bridge->polling());
  const std::string timeout = "Timed out waiting for approval (5 minutes). Please sign in again.";
  EXPECT_EQ(f.last_auth()["state"], "logged_out");
  EXPECT_EQ(f.last_auth()["message"], timeout);
  EXPECT_EQ(f.host.toast_texts("error").back(), timeout);

  // The poll's answer, when it comes, changes nothing.
  f.standin.approve(5, "u");
  f.standin.release();
  f.pump_for(300);
  EXPECT_EQ(f.last_auth()["state"], "logged_out");
  EXPECT_FALSE(f.bridge->logged_in());
}

// An approval whose token has the wrong form ends like a failure: polling stops, an error is shown
// and nothing is stored. The exact text is left open; it just must not be empty.
TEST_F(LoginTest, MalformedTokenIsAFailedLogin) {
  f.standin.set_malformed_token(true);
  f.start_pairing();
  f.standin.approve(9, "x");
  f.poll_once();
  EXPECT_FALSE(f.bridge->polling());
  EXPECT_EQ(f.last_auth()["state"], "logged_out");
  EXPECT_NE(f.last_auth()["message"], "");
  EXPECT_TRUE(f.host.toast_texts("success").empty());
  EXPECT_FALSE(f.host.toast_texts("error").empty());
  EXPECT_FALSE(cloud::is_logged_in(cloud::load_config(f.files)));
}

// A login begun from a save remembers why it was started. The page is first told to show the
// login, and after the approval it is asked for a name, so the user need not press save again.
TEST_F(LoginTest, LoginStartedForSavingAsksForANameWhenDone) {
  f.bridge->login_then_save();
  ASSERT_EQ(f.got.prompt.size(), 1u);
  EXPECT_EQ(f.got.prompt[0], (Json{{"action", "show_auth"}, {"starting", true}}));
  f.pump_until([&] { return f.bridge->polling(); });
  f.standin.approve(3, "u");
  f.poll_once();
  ASSERT_EQ(f.got.prompt.size(), 2u);
  EXPECT_EQ(f.got.prompt[1], (Json{{"action", "save_new"}, {"default_name", "scene"}}));
}

// A browser that does not open leaves the pairing usable: the record says so and reopening tries
// again. A clipboard that fails must not be reported as copied.
TEST_F(LoginTest, BrowserOrClipboardThatFails) {
  f.prompter.browser_works = false;
  f.start_pairing();
  EXPECT_EQ(f.last_auth()["browser_ok"], false);
  f.prompter.browser_works = true;
  f.bridge->reopen_browser();
  EXPECT_EQ(f.last_auth()["browser_ok"], true);
  f.prompter.clipboard_works = false;
  f.bridge->copy_verify_url();
  EXPECT_TRUE(f.host.toast_texts("success").empty());
}

// Only the service's "auth" answer may end a stored login. A passing failure such as a 503 must
// leave it, or a short outage would sign the user out.
TEST_F(LoggedInTest, AccountCheckKeepsOrClearsTheLogin) {
  EXPECT_TRUE(f.bridge->logged_in());
  f.standin.fail("me", Fault::status503, 1);
  f.bridge->auth_state();
  // The record sent at once comes from the stored login, before the service has answered; the
  // answer follows as a second record.
  EXPECT_EQ(f.last_auth()["state"], "logged_in");
  f.pump_until([&] { return f.requests("me") == 1; });
  f.pump_for(200);
  EXPECT_TRUE(f.bridge->logged_in());  // other errors keep the login

  const auto token = cloud::load_config(f.files).token;
  f.standin.clear_log();
  f.bridge->auth_state();
  f.pump_until([&] { return f.got.auth.size() >= 3; });
  EXPECT_EQ(f.last_auth()["username"], "李雷");

  // The service no longer knows the token: "auth" clears it, keeps the base.
  cloud::revoke(f.standin.base(), token);
  const auto before = f.got.auth.size();
  f.bridge->auth_state();
  // Waits for two records, the immediate one that still says logged in and the one after the
  // service's answer. Stopping at the first would read the old state.
  f.pump_until([&] { return f.got.auth.size() >= before + 2; });
  EXPECT_EQ(f.last_auth()["state"], "logged_out");
  EXPECT_EQ(f.last_auth()["message"], "登录已失效，请重新登录");
  const auto cfg = cloud::load_config(f.files);
  // Token and user id go together, while the service address stays so that the next login reaches
  // the same service.
  EXPECT_EQ(cfg.token, "");
  EXPECT_EQ(cfg.uid, 0);
  EXPECT_EQ(cfg.base_url, f.standin.base());
}

// An "auth" answer counts only for the token it was asked with. Without that check, the late
// answer for the old account would clear the login just made for the new one.
TEST_F(LoggedInTest, LateAccountAnswerForAnOlderTokenKeepsTheNewLogin) {
  f.standin.fail("me", Fault::stall, 1);
  f.bridge->auth_state();
  f.pump_until([&] { return f.requests("me") == 1; });
  f.bridge->logout();  // revokes the token the check used
  f.pump_until([&] { return f.requests("revoke") == 1; });
  f.start_pairing();
  f.standin.approve(8, "新账号");
  f.poll_once();
  ASSERT_TRUE(f.bridge->logged_in());
  f.standin.release();  // the old check now answers "auth"
  f.pump_for(300);
  EXPECT_TRUE(f.bridge->logged_in());
  EXPECT_EQ(f.bridge->settings().username, "新账号");
  EXPECT_TRUE(cloud::is_logged_in(cloud::load_config(f.files)));
}

// Logging out clears the local side at once and revokes the token at the service afterwards, so
// the checks on binding, config and cache need no waiting.
TEST_F(LoggedInTest, LogoutClearsCacheLoginAndRevokesOnce) {
  const auto token = cloud::load_config(f.files).token;
  // Three copies, one of them for the bound scene; the toast must give this number and the bound
  // one must be gone as well.
  for (int id : {1, 2, 3}) cloud::write_cache(id, "{}", f.files);
  f.bridge->bind(2, "x", 5);
  f.bridge->logout();
  EXPECT_EQ(f.last_auth()["state"], "logged_out");
  EXPECT_EQ(f.host.toast_texts("success").back(), "Signed out 李雷; 3 offline copies removed from this PC");
  EXPECT_FALSE(f.bridge->bound_id().has_value());
  EXPECT_FALSE(f.bridge->logged_in());
  const auto cfg = cloud::load_config(f.files);
  EXPECT_EQ(cfg.token, "");
  EXPECT_EQ(cfg.base_url, f.standin.base());
  EXPECT_EQ(cloud::read_cache(2, f.files), std::nullopt);
  f.pump_until([&] { return !f.standin.has_token(token); });
  EXPECT_EQ(f.requests("revoke"), 1u);
  EXPECT_EQ(f.standin.log_of("revoke")[0].param("token"), token);

  // Logged out already: no service call, the plain text with an empty name.
  f.standin.clear_log();
  f.bridge->logout();
  EXPECT_EQ(f.host.toast_texts("success").back(), "Signed out ");
  f.pump_for(100);
  EXPECT_TRUE(f.standin.log().empty());
}

// The list request outlives the bridge that sent it. Its answer must neither reach the page nor
// touch the destroyed object.
TEST_F(LoggedInTest, ResultsForAGoneBridgeAreDropped) {
  f.standin.fail("list", Fault::stall, 1);
  f.bridge->list_files(R"({"req_id": 1})");
  f.pump_until([&] { return f.requests("list") == 1; });
  f.bridge.reset();
  f.standin.release();
  // Gives the released answer time to arrive; an empty list without this wait would prove nothing.
  f.pump_for(200);
  EXPECT_TRUE(f.got.list.empty());
}

}  // namespace
}  // namespace quorvel::cloud_ui::testing
