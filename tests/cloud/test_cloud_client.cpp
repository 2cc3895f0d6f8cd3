// The service's API client against the stand-in over real HTTP and HTTPS on
// loopback: the form of every request from the stand-in's log, every error
// mapping, local refusals, time-outs and progress.
#include "cloud/cloud_client.h"

#include <gtest/gtest.h>

#include <functional>

#include "cloud/cloud_config.h"
#include "tests/cloud/cloud_standin.h"

namespace quorvel::cloud {
namespace {

using testing::CloudStandin;
using Fault = CloudStandin::Fault;
using Keys = std::vector<std::string>;

// GoogleTest builds a new fixture for each test, so every test has its own server, account 7 and
// one scene, and no log or fault carries over from another test.
class CloudClientTest : public ::testing::Test {
 public:
  void SetUp() override {
    // Must come before any use of base(): the port is 0 until the server has bound one.
    standin.start();
    token = standin.add_account(7, "李雷");
    scene_id = standin.add_scene(7, "桌面", R"({"format": "quorvel1-robot", "name": "桌面"})");
  }
  CloudStandin standin;
  std::string token;
  std::int64_t scene_id = 0;
};

// One call and the request it must produce. The keys are the query's parameter names in the order
// sent, and body is the exact request body.
struct FormCase {
  const char* name;
  std::function<bool(CloudClientTest&)> call;  // true when the call answered as expected
  std::string act;
  Keys keys;
  std::string body;
};

TEST_F(CloudClientTest, RequestFormOfEveryOperation) {
  const std::string big(1000, 'x');
  const FormCase cases[] = {
      {"pair_init",
       [](auto& t) { return pair_init(t.standin.base(), "lab pc").ok(); },
       "pair_init",
       {"device", "act"},
       ""},
      {"pair_poll",
       [](auto& t) { return !pair_poll(t.standin.base() + "/", "abc").ok(); },
       "pair_poll",
       {"device_code", "act"},
       ""},
      {"me", [](auto& t) { return me(t.standin.base(), t.token).ok(); }, "me", {"token", "act"}, ""},
      {"list",
       [](auto& t) { return list_files(t.standin.base(), t.token).ok(); },
       "list",
       {"token", "act"},
       ""},
      {"get",
       [](auto& t) { return get_scene(t.standin.base(), t.token, t.scene_id).ok(); },
       "get",
       {"token", "id", "act"},
       ""},
      {"put new",
       [](auto& t) { return put_scene(t.standin.base(), t.token, "新 场景", "{}", 0, 9).ok(); },
       "put",
       {"token", "name", "act"},
       "{}"},
      {"put id without stamp",
       [](auto& t) { return put_scene(t.standin.base(), t.token, "a", "{}", t.scene_id, 0).ok(); },
       "put",
       {"token", "name", "id", "act"},
       "{}"},
      {"put id with stamp",
       [](auto& t) {
         // Read when the case runs, not up front, because the case before has just saved the same
         // scene.
         const auto stamp = t.standin.scene(t.scene_id)->updated;
         return put_scene(t.standin.base(), t.token, "a", "{}", t.scene_id, stamp).ok();
       },
       "put",
       {"token", "name", "id", "base_updated", "act"},
       "{}"},
      {"rename",
       [](auto& t) { return rename(t.standin.base(), t.token, t.scene_id, "b&c=d").ok(); },
       "rename",
       {"token", "id", "name", "act"},
       ""},
      {"delete",
       [](auto& t) { return delete_scene(t.standin.base(), t.token, t.scene_id).ok(); },
       "delete",
       {"token", "id", "act"},
       ""},
      {"revoke",
       [](auto& t) { return revoke(t.standin.base(), t.token).ok(); },
       "revoke",
       {"token", "act"},
       ""},
      {"feedback with token and contact",
       [](auto& t) {
         // The feedback text travels as the body, while the other values go into the query.
         // Version and platform are sent even when not given, as the anonymous case shows; token
         // and contact are then left out.
         return submit_feedback(t.standin.base(), "很好", t.token, "1.0.0", "Linux 6.1", "a@b").ok();
       },
       "feedback",
       {"version", "platform", "token", "contact", "act"},
       "很好"},
      {"anonymous feedback",
       [](auto& t) { return submit_feedback(t.standin.base(), "hi").ok(); },
       "feedback",
       {"version", "platform", "act"},
       "hi"},
  };
  for (const auto& c : cases) {
    standin.clear_log();
    EXPECT_TRUE(c.call(*this)) << c.name;
    const auto log = standin.log();
    // One entry exactly: the call neither stayed local nor sent a second request. The ASSERT also
    // protects log[0] below.
    ASSERT_EQ(log.size(), 1u) << c.name;
    const auto& r = log[0];
    EXPECT_EQ(r.method, "POST") << c.name;
    EXPECT_EQ(r.path, "/cloudapi.php") << c.name;
    EXPECT_EQ(r.act, c.act) << c.name;
    // Compares the order as well as the names; act comes last in every case.
    EXPECT_EQ(r.keys(), c.keys) << c.name;
    EXPECT_EQ(r.body(), c.body) << c.name;
    EXPECT_EQ(r.headers.at("content-type"), "application/json; charset=utf-8") << c.name;
    EXPECT_EQ(r.headers.at("accept"), "application/json") << c.name;
    EXPECT_EQ(r.headers.at("user-agent"), "Quorvel1-Controller/1.0 (+" + std::string(DEFAULT_BASE_URL) + ")");
  }
  // Form encoding: blanks as "+", everything else reserved as %XX of UTF-8.
  standin.clear_log();
  // The name contains "&" and "=", which would start another parameter if sent bare. They must
  // arrive as %26 and %3D in the raw query and decode back to the same name.
  put_scene(standin.base(), token, "新 场景&x=1", "{}");
  EXPECT_EQ(standin.log()[0].query, "token=" + token + "&name=%E6%96%B0+%E5%9C%BA%E6%99%AF%26x%3D1&act=put");
  EXPECT_EQ(standin.log()[0].param("name"), "新 场景&x=1");
}

TEST_F(CloudClientTest, RepliesGiveTheirFields) {
  const auto init = pair_init(standin.base(), "pc");
  ASSERT_TRUE(init.ok());
  EXPECT_TRUE(init.value->contains("device_code"));
  const auto list = list_files(standin.base(), token);
  ASSERT_TRUE(list.ok());
  // SetUp added exactly one scene for this account.
  EXPECT_EQ((*list.value)["files"].size(), 1u);
  EXPECT_EQ((*list.value)["files"][0]["name"], "桌面");
  const auto text = get_scene(standin.base(), token, scene_id);
  ASSERT_TRUE(text.ok());  // a JSON object without "ok": the scene itself
  EXPECT_EQ(*text.value, standin.scene(scene_id)->text);
}

// The reply of "get" is kept as text: only an object whose "ok" is false,
// however its key is written, is the service's error.
TEST(ReadRawReply, OnlyAnObjectWithOkFalseIsAnError) {
  struct Case {
    const char* name;
    std::string text;
    std::string err;  // "" when the text is the result
  };
  const Case cases[] = {
      {"a scene", R"({"format": "quorvel1-robot", "targets": [{"ok": false}]})", ""},
      {"ok true", R"({"ok": true, "x": 1})", ""},
      {"ok not a truth", R"({"ok": "no"})", ""},
      {"a list", R"([{"ok": false}])", ""},
      {"ok false", R"({"ok": false, "err": "quota", "msg": "full"})", "quota"},
      {"ok false without err", R"({"ok": false})", "server"},
      {"an escaped key", R"({"o\u006b": false, "err": "auth"})", "auth"},
      {"the last of two keys: true", R"({"ok": false, "ok": true})", ""},
      {"the last of two keys: false", R"({"ok": true, "ok": false})", "server"},
      {"not JSON", R"({"ok": false,)", "badresponse"},
      {"beyond a double", "[1e999]", "badresponse"},
      {"too deep", std::string(2000, '[') + std::string(2000, ']'), "badresponse"},
  };
  for (const Case& c : cases) {
    const CloudText got = read_raw_reply(c.text);
    EXPECT_EQ(got.ok() ? "" : got.error->err, c.err) << c.name;
    if (got.ok()) {
      // The text must come back byte for byte, not parsed and written out again.
      EXPECT_EQ(*got.value, c.text) << c.name;
    } else if (c.err == "quota") {
      EXPECT_EQ(got.error->msg, "full");
    }
  }
}

// What a reply's document may take grows with the reply: replies of the
// service's own shapes are read at any size taken, the shapes that cost 20
// to 30 times their size are refused before they are built.
TEST(ReadReply, AReplyBeyondItsMemoryIsABadResponse) {
  // Repeats item in a list until the text has at least the given size, then closes the list and
  // the object that head opened. With head {"files": and a blank (10 characters), item {} and 20
  // bytes, the text grows 13, 17, 21 and ends at 23 with three items.
  const auto list_of = [](const std::string& head, const std::string& item, std::size_t bytes) {
    std::string text = head + "[" + item;
    while (text.size() < bytes) text += ", " + item;
    return text + "]}";
  };
  const std::size_t two_mib = std::size_t{2} << 20;
  struct Case {
    const char* name;
    std::string text;
    bool taken;
  };
  // All four texts are about 2 MiB, so the shape and not the size decides. The last one nests 992
  // levels, counting the object and the outer list.
  const Case cases[] = {
      {"a list of scenes",
       list_of(R"({"ok": true, "quota": 1, "used": 0, "files": )",
               R"({"id": 12, "name": "scene 12", "updated": 1700000000, "size": 123456})", two_mib),
       true},
      {"a scene of numbers", list_of(R"({"ok": true, "joints": )", "[180.0, 90.5, 83, 30, 110, 30]", two_mib),
       true},
      {"empty objects", list_of(R"({"ok": true, "files": )", "{}", two_mib), false},
      {"deep lists",
       list_of(R"({"ok": true, "files": )", std::string(990, '[') + std::string(990, ']'), two_mib), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CloudReply got = read_reply(c.text);
    EXPECT_EQ(got.ok(), c.taken);
    if (!c.taken) {
      EXPECT_EQ(got.error->err, "badresponse");
    }
    // The raw reader hands back text, yet must refuse the same shapes as the ordinary one.
    const CloudText raw = read_raw_reply(c.text);
    EXPECT_EQ(raw.ok(), c.taken);
    if (!c.taken) {
      EXPECT_EQ(raw.error->err, "badresponse");
    }
  }
}

// Large bodies share and reuse the stand-in's room: each scene saved over
// another one still reads back as it was sent.
TEST_F(CloudClientTest, LargeScenesSavedInTurnReadBackWhole) {
  // The character code is added to the length, so the fills run from 300,097 to 300,102
  // characters. Each text differs from the one before in length and content, and any remains of an
  // earlier body would show in the comparison. The quotes make it a JSON string, which "get"
  // returns as it is.
  for (char fill : {'a', 'b', 'c', 'd', 'e', 'f'}) {
    const std::string text = "\"" + std::string(300000 + fill, fill) + "\"";
    ASSERT_TRUE(put_scene(standin.base(), token, "big", text, scene_id).ok()) << fill;
    EXPECT_EQ(standin.log_of("put").back().body(), text) << fill;
    // True for 'a', 'c' and 'e' (codes 97, 99, 101). The log therefore lets go of those bodies but
    // still holds 'b' and 'd' when the next scene replaces them.
    if (fill % 2) standin.clear_log();  // lets bodies go while others are still logged
    const auto back = get_scene(standin.base(), token, scene_id);
    ASSERT_TRUE(back.ok()) << fill;
    EXPECT_EQ(*back.value, text) << fill;
  }
}

// Expected outcome of one fault for both kinds of call. The status stays 0 unless the failure is
// an HTTP status.
struct ErrorCase {
  const char* name;
  Fault fault;
  std::string ordinary;  // error code of an ordinary call ("" success)
  std::string raw;       // error code of "get" ("" success)
  long status = 0;
};

TEST_F(CloudClientTest, EveryErrorMapping) {
  // The two columns differ only for the JSON list: an ordinary call needs an object, while "get"
  // accepts any valid JSON that is not an error object.
  const ErrorCase cases[] = {
      {"HTTP 503", Fault::status503, "http", "http", 503},
      {"HTML with status 200", Fault::html200, "badresponse", "badresponse"},
      {"a JSON list", Fault::json_list, "badresponse", ""},
      {"ok false without err", Fault::ok_false_no_err, "server", "server"},
      {"invalid UTF-8", Fault::invalid_utf8, "badresponse", "badresponse"},
      {"connection closed mid-reply", Fault::close_connection, "network", "network"},
      {"redirect followed", Fault::redirect, "", ""},
      {"chunked without a length", Fault::chunked, "", ""},
      {"reply above 16 MiB", Fault::oversize, "badresponse", "badresponse"},
      {"nested 70,000 deep", Fault::deep, "badresponse", "badresponse"},
      {"conflict", Fault::conflict, "conflict", "conflict"},
  };
  for (const auto& c : cases) {
    standin.clear_faults();
    // Without a count the fault stays until clear_faults(), which is why each round starts with
    // that call.
    standin.fail("list", c.fault);
    standin.fail("get", c.fault);
    const auto ordinary = list_files(standin.base(), token);
    const auto raw = get_scene(standin.base(), token, scene_id);
    EXPECT_EQ(ordinary.ok() ? "" : ordinary.error->err, c.ordinary) << c.name;
    EXPECT_EQ(raw.ok() ? "" : raw.error->err, c.raw) << c.name;
    if (!ordinary.ok()) {
      EXPECT_EQ(ordinary.error->status, c.status) << c.name;
      // None of these faults carries a text from the service, so msg has to stay empty instead of
      // being filled in locally.
      EXPECT_EQ(ordinary.error->msg, "") << c.name;
    }
  }
  // The last fault, conflict, would otherwise still answer the "get" below in place of "notfound".
  standin.clear_faults();

  // Codes the service names, with its text; ordinary calls carry the reply.
  const auto auth = me(standin.base(), std::string(64, '0'));
  ASSERT_FALSE(auth.ok());
  EXPECT_EQ(auth.error->err, "auth");
  EXPECT_EQ(auth.error->msg, "登录已失效，请重新登录");
  ASSERT_TRUE(auth.error->data.has_value());
  EXPECT_EQ((*auth.error->data)["err"], "auth");
  const auto missing = get_scene(standin.base(), token, 99999);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error->err, "notfound");
  // A failed "get" gives the code and text but, unlike an ordinary call, not the parsed reply.
  EXPECT_FALSE(missing.error->data.has_value());

  // Nothing listening.
  int port = 0;
  {
    // Borrows a port from the system and gives it back at the end of the block, which leaves a
    // number where a connection should be refused.
    testing::LoopbackServer gone;
    gone.start();
    port = gone.port();
  }
  const auto down = me("http://127.0.0.1:" + std::to_string(port), token);
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error->err, "network");
  // The token is part of the request's query, so an error that quoted the address would reveal it.
  EXPECT_EQ(down.error->to_json().dump().find(token), std::string::npos);
}

TEST_F(CloudClientTest, LocalRefusalsSendNothing) {
  const std::string limit(MAX_UPLOAD_BYTES, 'x');
  // 1 GiB instead of the default 50 MiB, so that the client's own limit and not the quota decides.
  // Exactly MAX_UPLOAD_BYTES must pass, and one byte more must not.
  standin.set_quota(1 << 30);
  EXPECT_TRUE(put_scene(standin.base(), token, "big", limit).ok());
  standin.clear_log();
  const auto over = put_scene(standin.base(), token, "big", limit + "x");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error->err, "toolarge");
  const auto blank = submit_feedback(standin.base(), " \n\t ");
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error->err, "empty");
  // The log was cleared after the upload that succeeded, so an empty log proves that both refusals
  // came before any request.
  EXPECT_TRUE(standin.log().empty());

  std::string contact;
  for (int i = 0; i < 200; ++i) contact += "邮";
  ASSERT_TRUE(submit_feedback(standin.base(), "text", "", "", "", contact).ok());
  // The contact is cut to 120 characters, not bytes. Each of the 200 characters takes 3 bytes in
  // UTF-8, so 360 of 600 bytes remain and no character is split.
  EXPECT_EQ(standin.log()[0].param("contact"), contact.substr(0, 120 * 3));
}

TEST_F(CloudClientTest, TimeOutsBoundSilenceAndDeadlinesTheWholeCall) {
  standin.fail("me", Fault::stall, 1);
  ClientOptions opts;
  opts.timeout_ms = 300;
  auto res = me(standin.base(), token, opts);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error->err, "network");
  // Ends the handler's wait now; otherwise it would occupy a server worker until its own bound.
  standin.release();

  // A slow drip keeps moving, so only a deadline ends it.
  standin.fail("get", Fault::slow_drip);
  // The time-out measures silence, and each piece that arrives starts it anew, so the whole reply
  // may take longer than 300 ms.
  EXPECT_TRUE(get_scene(standin.base(), token, scene_id, {}, opts).ok());
  ClientOptions deadline;
  deadline.deadline_ms = 100;
  // "list" has no fault set, so it answers well within the 100 ms, while "get" below is still
  // under the slow drip.
  res = list_files(standin.base(), token, deadline);
  EXPECT_TRUE(res.ok());  // a quick call is not hurt
  const auto slow = get_scene(standin.base(), token, scene_id, {}, deadline);
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error->err, "network");

  // A reply that trickles in byte by byte (several seconds for this one)
  // ends by the call's own deadline, a few time-outs, with none given.
  standin.fail("me", Fault::trickle, 1);
  // One byte every 100 ms never reaches the 300 ms of silence, so only a limit on the whole call
  // can end this one.
  res = me(standin.base(), token, opts);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error->err, "network");
}

using Report = std::pair<std::uint64_t, std::uint64_t>;

// Checks a series of (done, total) reports: it starts at 0, never goes back, ends at size and
// keeps the same total throughout. A total of 0 stands for a length that is not known.
void expect_well_formed(const std::vector<Report>& reports, std::uint64_t size, std::uint64_t total,
                        const char* what) {
  ASSERT_GE(reports.size(), 2u) << what;
  EXPECT_EQ(reports.front(), Report(0, total)) << what;
  EXPECT_EQ(reports.back(), Report(size, total)) << what;
  for (std::size_t i = 1; i < reports.size(); ++i) {
    EXPECT_GE(reports[i].first, reports[i - 1].first) << what;
    EXPECT_EQ(reports[i].second, total) << what;
  }
}

TEST_F(CloudClientTest, DownloadAndUploadProgress) {
  const std::string text = "{\"pad\": \"" + std::string(300000, 'p') + "\"}";
  const auto id = standin.add_scene(7, "大", text);
  std::vector<Report> reports;
  // Appends to the shared vector, which has to be cleared before each transfer or the first report
  // would belong to the one before.
  auto record = [&](std::uint64_t d, std::uint64_t t) { reports.emplace_back(d, t); };

  standin.fail("get", Fault::slow_drip);
  ASSERT_TRUE(get_scene(standin.base(), token, id, record).ok());
  expect_well_formed(reports, text.size(), text.size(), "with a length");
  // More than the first and last report: progress must also be seen while the pieces arrive.
  EXPECT_GT(reports.size(), 3u);

  reports.clear();
  standin.fail("get", Fault::chunked);
  ASSERT_TRUE(get_scene(standin.base(), token, id, record).ok());
  // The total stays 0 to the end, yet the last report still gives the full number of bytes.
  expect_well_formed(reports, text.size(), 0, "without a length");

  reports.clear();
  ASSERT_TRUE(put_scene(standin.base(), token, "大", text, 0, 0, TIMEOUT_S, record).ok());
  expect_well_formed(reports, text.size(), text.size(), "upload");
}

TEST(CloudClientTls, HttpsVerifiedBothWays) {
  testing::TestCertificate cert;
  CloudStandin standin(cert);
  standin.start();
  const std::string token = standin.add_account(1, "u");
  ASSERT_EQ(standin.base().substr(0, 8), "https://");

  // The test authority is not among those trusted by default, so the handshake fails and is
  // reported as "network", like other connection failures.
  const auto untrusted = me(standin.base(), token);
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.error->err, "network");

  ClientOptions trusted;
  // Trusting the authority's certificate is enough, since it signed the server's and that one
  // names 127.0.0.1.
  trusted.ca_file = cert.ca_file;
  const auto ok = me(standin.base(), token, trusted);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ((*ok.value)["username"], "u");
}

}  // namespace
}  // namespace quorvel::cloud
