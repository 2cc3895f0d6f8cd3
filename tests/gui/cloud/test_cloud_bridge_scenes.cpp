// The cloud bridge's scene side against the stand-in: list, open (and the
// offline copy), save (new, unchanged skipped, conflict, forced overwrite,
// copy, failures), the blocking save, rename, delete, feedback, the
// fingerprint and the transfer progress.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include "tests/gui/cloud/cloud_bridge_fixture.h"
#include "tests/gui/qt_app.h"

namespace quorvel::cloud_ui::testing {
namespace {

using Fault = CloudStandin::Fault;

// Writes a scene in the style the bridge uses for uploads and cache, so the tests can compare
// stored texts byte for byte.
std::string scene_text(const Json& doc) { return write_json(doc, SCENE_TEXT_STYLE); }

// Starts logged in. The helpers note how many replies there are before they call a slot, because
// some requests are refused during the call itself, and then wait for one more. They return null
// if no reply comes.
class ScenesTest : public ::testing::Test {
 protected:
  quorvel::testing::QtApp app;
  CloudBridgeFixture f{true};

  // Saves through the page slot and waits for its reply.
  Json save(const Json& request) {
    const auto before = f.got.saved.size();
    f.bridge->save_scene(QString::fromStdString(request.dump()));
    f.pump_until([&] { return f.got.saved.size() > before; });
    return f.got.saved.size() > before ? f.got.saved.back() : Json();
  }
  // Replies to an open arrive at the host, not with the other page replies. The request number is
  // fixed at 11, and "updated" is the stamp the page's list would have shown.
  Json open(std::int64_t id, const std::string& name, std::int64_t updated = 0) {
    const auto before = f.host.scene_files.size();
    f.bridge->open_file(QString::fromStdString(
        Json{{"req_id", 11}, {"id", id}, {"name", name}, {"updated", updated}, {"has_content", false}}
            .dump()));
    f.pump_until([&] { return f.host.scene_files.size() > before; });
    return f.host.scene_files.size() > before ? f.host.scene_files.back() : Json();
  }
  // Rename, delete and feedback answer through the same list of replies. A slot name other than
  // these three calls nothing, so the wait runs out and null comes back.
  Json done_reply(const char* slot, const Json& request) {
    const auto before = f.got.done.size();
    const QString text = QString::fromStdString(request.dump());
    if (std::string(slot) == "rename") f.bridge->rename_file(text);
    if (std::string(slot) == "delete") f.bridge->delete_file(text);
    if (std::string(slot) == "feedback") f.bridge->submit_feedback(text);
    f.pump_until([&] { return f.got.done.size() > before; });
    return f.got.done.size() > before ? f.got.done.back() : Json();
  }
};

// Needs no bridge, as both functions are called on the class. The language is set first because
// the expected texts are the English ones.
TEST(CloudBridgeTexts, ErrorTextsAndSizes) {
  translations::set_lang("en");
  auto err = [](std::string code, std::string msg = "", long status = 0) {
    cloud::CloudError e;
    e.err = std::move(code);
    e.msg = std::move(msg);
    e.status = status;
    return std::optional<cloud::CloudError>(e);
  };
  // The order of choice: no error gives no text, a message from the service is shown as it is,
  // known codes have their own sentence, and others get the general one with the code in brackets.
  // A status of 0 and an empty code add no brackets.
  const std::pair<std::optional<cloud::CloudError>, std::string> cases[] = {
      {std::nullopt, ""},
      {err("auth", "登录已失效"), "登录已失效"},
      {err("network"), "Cannot reach quorvel1.example.com. Check your connection and retry."},
      {err("http", "", 503), "The server did not respond properly. Please retry later. (HTTP 503)"},
      {err("http"), "The server did not respond properly. Please retry later."},
      {err("badresponse"), "Unreadable server response — the cloud feature may not be deployed."},
      {err("toolarge"), "This scene exceeds the cloud upload limit."},
      {err("internal"), "The cloud feature hit an error. Please retry."},
      {err("quota"), "Cloud operation failed. Please retry. (quota)"},
      {err(""), "Cloud operation failed. Please retry."},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(CloudBridge::_err_text(e), text) << (e ? e->err : "none");

  // The unit is chosen from the byte count before rounding, so 1048575 bytes, one short of a
  // megabyte, reads "1024.0 KB" and not "1.00 MB". KB have one decimal and MB two: 1536 / 1024
  // gives "1.5 KB".
  const std::pair<std::uint64_t, const char*> sizes[] = {
      {0, "0 B"},           {1023, "1023 B"},       {1024, "1.0 KB"},
      {1536, "1.5 KB"},     {1048575, "1024.0 KB"}, {1048576, "1.00 MB"},
      {3145728, "3.00 MB"}, {5242880, "5.00 MB"},
  };
  for (const auto& [n, text] : sizes) EXPECT_EQ(CloudBridge::size_text(n), text) << n;
}

// Works out the digest apart from the bridge, so a change in the text style, the hash or the
// blanked field is noticed here.
TEST_F(ScenesTest, FingerprintIsTheDigestOfTheTextWithCreatedEmptied) {
  const Json doc = scene_doc("桌面");
  Json copy = doc;
  copy["created"] = "";
  const std::string text = scene_text(copy);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string hex;
  // Two hex digits and the closing zero byte that snprintf writes.
  char b[3];
  for (unsigned char c : digest) {
    // The zero padding matters: byte 0x0a must give "0a", or the digest would lose a character.
    std::snprintf(b, sizeof b, "%02x", c);
    hex += b;
  }
  EXPECT_EQ(f.bridge->fingerprint(doc), hex);
  Json other = doc;
  // Another creation time must not count as a change, while the name below must. A document
  // without content has no fingerprint at all.
  other["created"] = "1999-01-01T00:00:00";
  EXPECT_EQ(f.bridge->fingerprint(other), hex);
  other["name"] = "other";
  EXPECT_NE(f.bridge->fingerprint(other), hex);
  EXPECT_EQ(f.bridge->fingerprint(Json(nullptr)), std::nullopt);
}

// The fingerprint blanks "created" only for its own text: the scene handed
// on keeps its stamp, or stays without one.
TEST_F(ScenesTest, TheFingerprintLeavesTheSceneAsItWas) {
  const Json doc = scene_doc("甲");
  ASSERT_EQ(save({{"doc", doc}})["ok"], true);
  ASSERT_EQ(f.host.uploaded.size(), 1u);
  EXPECT_EQ(f.host.uploaded.back(), doc);
  // A scene without the field is the harder case: blanking "created" on the scene itself would add
  // an empty one.
  Json bare = scene_doc("乙");
  bare.erase("created");
  // The name given equals the one in the scene, because a save writes the name into the document
  // and a different one would spoil the comparison.
  ASSERT_EQ(save({{"doc", bare}, {"name", "乙"}, {"as_new", true}})["ok"], true);
  EXPECT_EQ(f.host.uploaded.back(), bare);
  const auto id = f.standin.add_scene(7, "乙", scene_text(bare));
  EXPECT_EQ(open(id, "乙")["doc"], bare);
}

// The page matches replies to requests by req_id, so it comes back unchanged, be it text, number
// or missing. The list also names the bound scene, so the page can mark it.
TEST_F(ScenesTest, ListRepliesWithTheServiceListAndTheBinding) {
  f.standin.add_scene(7, "甲", "{}");
  f.bridge->list_files(R"({"req_id": "r1"})");
  f.pump_until([&] { return !f.got.list.empty(); });
  ASSERT_EQ(f.got.list.size(), 1u);
  const Json& r = f.got.list[0];
  EXPECT_EQ(r["req_id"], "r1");
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["files"].size(), 1u);
  EXPECT_EQ(r["files"][0]["name"], "甲");
  // The one stored scene has the text "{}", which is two bytes.
  EXPECT_EQ(r["used"], 2);
  EXPECT_GT(r["quota"].get<std::int64_t>(), 0);
  EXPECT_TRUE(r["current_id"].is_null());
  EXPECT_TRUE(r["error"].is_null());

  f.standin.fail("list", Fault::status503, 1);
  // A binding made before a failing request: the error reply still has to carry the bound id.
  f.bridge->bind(5, "x", 1);
  f.bridge->list_files(R"({"req_id": 2})");
  f.pump_until([&] { return f.got.list.size() == 2; });
  EXPECT_EQ(f.got.list[1]["ok"], false);
  EXPECT_EQ(f.got.list[1]["current_id"], 5);
  EXPECT_NE(f.got.list[1]["error"].get<std::string>().find("HTTP 503"), std::string::npos);

  f.bridge->logout();
  f.bridge->list_files("{}");
  // No waiting here: without a login the refusal is sent during the call, and it leaves out the
  // bound id altogether.
  ASSERT_EQ(f.got.list.size(), 3u);
  EXPECT_TRUE(f.got.list[2]["req_id"].is_null());
  EXPECT_EQ(f.got.list[2]["error"], "Not signed in to quorvel1.example.com.");
  EXPECT_FALSE(f.got.list[2].contains("current_id"));
}

// Goes through the outcomes of an open in turn: from the service, from the offline copy, with no
// copy, with an error named by the service, and refused before any request.
TEST_F(ScenesTest, OpenBindsCachesAndFallsBackToTheOfflineCopy) {
  const Json doc = scene_doc("工位");
  const auto id = f.standin.add_scene(7, "工位", scene_text(doc));
  const Json reply = open(id, "工位", 1234);
  EXPECT_EQ(reply["req_id"], 11);
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["doc"], doc);
  EXPECT_EQ(f.bridge->bound_id(), id);
  EXPECT_EQ(f.bridge->bound_name(), "工位");
  EXPECT_EQ(f.bridge->bound_updated(), 1234);
  // Opening also writes the offline copy, which the next step relies on when the service is cut
  // off.
  EXPECT_EQ(cloud::read_cache(id, f.files), scene_text(doc));
  ASSERT_EQ(f.host.marked.size(), 1u);
  EXPECT_EQ(f.host.toast_texts("success").back(), "Opened from cloud: 工位");
  EXPECT_EQ(f.got.progress.back()["phase"], "done");

  // Unreachable service: the offline copy, with a warning toast.
  f.standin.fail("get", Fault::close_connection);
  const Json offline = open(id, "工位");
  EXPECT_EQ(offline["ok"], true);
  EXPECT_EQ(offline["doc"], doc);
  EXPECT_EQ(f.host.toast_texts("warn").back(), "Cloud unreachable; opened from local cache: 工位");

  // No copy: a warning box and an error reply.
  const auto other = f.standin.add_scene(7, "新", "{}");
  // Counted before the call, so the check below sees exactly one new warning box.
  const auto warnings = f.host.warnings.size();
  const Json failed = open(other, "新");
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["error"], CloudBridge::_err_text(cloud::CloudError{"network", "", 0, {}, {}}));
  EXPECT_EQ(f.host.warnings.size(), warnings + 1);

  // An error the service names never opens the copy.
  f.standin.clear_faults();
  // Puts a copy in place for an id the service does not know. With a copy at hand, the refusal
  // below can only come from the rule and not from an empty cache.
  cloud::write_cache(999999, scene_text(doc), f.files);
  const Json named = open(999999, "x");
  EXPECT_EQ(named["ok"], false);
  EXPECT_EQ(named["error"], "找不到这个场景");

  // Zero is not a valid scene id. The next check shows that a busy host refuses even a valid one.
  EXPECT_EQ(open(0, "x")["error"], "bad id");
  f.host.busy = true;
  EXPECT_EQ(open(id, "x")["error"], "busy");
}

// A cached text may hold work the service does not have. If opening it counted as the last
// uploaded state, the next save would be skipped as unchanged and that work would stay on this PC.
TEST_F(ScenesTest, OpeningTheCachedCopyNeverSkipsTheNextUpload) {
  // A failed save left work in the cache that the service never got.
  Json doc = scene_doc("A");
  const auto id = f.standin.add_scene(7, "A", scene_text(doc));
  // Binds the scene with its present stamp, so the save below is an update of a known scene and
  // its failed content goes to the cache.
  open(id, "A", f.standin.scene(id)->updated);
  doc["targets"].push_back({{"name", "new"}, {"joints_deg", {1, 2, 3, 4, 5, 6}}});
  f.standin.fail("put", Fault::status503, 1);
  EXPECT_EQ(save({{"doc", doc}})["ok"], false);
  f.standin.fail("get", Fault::status503, 1);
  // Two targets instead of one show that the cached text was opened and not the service's older
  // one.
  EXPECT_EQ(open(id, "A", f.standin.scene(id)->updated)["doc"]["targets"].size(), 2u);
  const Json again = save({{"doc", doc}});
  EXPECT_EQ(again["ok"], true);
  EXPECT_FALSE(again.contains("unchanged"));
  // The service's own text is read, since a reply of "ok" alone would not prove that the second
  // target went up.
  EXPECT_EQ(Json::parse(f.standin.scene(id)->text)["targets"].size(), 2u);
}

// One scene passes through the save decisions in order, and each step needs the binding, stamp and
// remembered content left by the one before. Steps cannot be moved without changing what the later
// ones test.
TEST_F(ScenesTest, SaveNewUnchangedEditedConflictForcedAndCopy) {
  Json doc = scene_doc("桌面");
  // New: no id, no stamp; bound afterwards.
  const Json first = save({{"doc", doc}, {"name", " 我的场景 "}});
  ASSERT_EQ(first["ok"], true);
  const auto id = first["id"].get<std::int64_t>();
  EXPECT_EQ(first["name"], "我的场景");
  // The missing "id" makes this a new scene, and the missing "base_updated" means there is no
  // earlier state to compare with.
  EXPECT_EQ(f.standin.log_of("put")[0].keys(), (std::vector<std::string>{"token", "name", "act"}));
  EXPECT_EQ(f.bridge->bound_id(), id);
  EXPECT_EQ(f.bridge->bound_updated(), f.standin.scene(id)->updated);
  EXPECT_EQ(first["updated"], f.standin.scene(id)->updated);
  // The name the user gave, without its outer blanks, is written into the document, so upload and
  // cache hold it in place of the scene's own name.
  Json named = doc;
  named["name"] = "我的场景";
  EXPECT_EQ(f.standin.scene(id)->text, scene_text(named));
  EXPECT_EQ(cloud::read_cache(id, f.files), scene_text(named));
  ASSERT_EQ(f.host.scene_saved.size(), 1u);
  EXPECT_EQ(f.host.scene_saved[0], (Json{{"path", ""}, {"cloud", true}, {"name", "我的场景"}}));
  EXPECT_EQ(f.host.toast_texts("success").back(), "Saved to cloud: 我的场景");

  // Unchanged (also with another "created"): nothing sent.
  doc["created"] = "2030-01-01T00:00:00";
  const Json same = save({{"doc", doc}});
  EXPECT_EQ(same["ok"], true);
  EXPECT_EQ(same["unchanged"], true);
  EXPECT_EQ(same["id"], id);
  // Still the single put of the first save, although the reply says "ok".
  EXPECT_EQ(f.requests("put"), 1u);
  EXPECT_EQ(f.host.toast_texts("info").back(), "“我的场景” is unchanged — nothing to upload");

  // Edited: id and the bound stamp go along.
  doc["targets"][0]["name"] = "T-edit";
  // Read before the save, because a successful save replaces the bound stamp with the service's
  // new one.
  const auto stamp = f.bridge->bound_updated();
  EXPECT_EQ(save({{"doc", doc}})["ok"], true);
  auto put = f.standin.log_of("put").back();
  EXPECT_EQ(put.param("id"), std::to_string(id));
  EXPECT_EQ(put.param("base_updated"), std::to_string(stamp));

  // The cloud copy changed meanwhile: a conflict record, nothing changes here.
  f.standin.touch_scene(id);
  doc["targets"][0]["name"] = "T-mine";
  // Both values are kept to show that a conflict leaves the binding as it was and opens no warning
  // box; the record in the reply lets the page ask what to do.
  const auto bound_stamp = f.bridge->bound_updated();
  const auto warnings = f.host.warnings.size();
  const Json conflict = save({{"doc", doc}});
  EXPECT_EQ(conflict["ok"], false);
  EXPECT_EQ(conflict["conflict"],
            (Json{{"id", id}, {"name", "我的场景"}, {"updated", f.standin.scene(id)->updated}}));
  EXPECT_EQ(f.bridge->bound_updated(), bound_stamp);
  EXPECT_EQ(f.host.warnings.size(), warnings);

  // Overwrite: id without a stamp.
  EXPECT_EQ(save({{"doc", doc}, {"force", true}})["ok"], true);
  // Without "base_updated" the service has nothing to compare, so the save goes through despite
  // the newer cloud copy.
  put = f.standin.log_of("put").back();
  EXPECT_EQ(put.keys(), (std::vector<std::string>{"token", "name", "id", "act"}));
  EXPECT_NE(f.standin.scene(id)->text.find("T-mine"), std::string::npos);

  // A copy: never skipped, no id, a new binding.
  const Json copy = save({{"doc", doc}, {"as_new", true}, {"name", "副本"}});
  EXPECT_EQ(copy["ok"], true);
  // The content was uploaded a moment ago, so an ordinary save would skip it; "as_new" sends it
  // under a new id and moves the binding there.
  EXPECT_NE(copy["id"], id);
  EXPECT_EQ(f.standin.log_of("put").back().keys(), (std::vector<std::string>{"token", "name", "act"}));
  EXPECT_EQ(f.bridge->bound_id(), copy["id"].get<std::int64_t>());
}

// Work that cannot be uploaded is kept on this PC when the scene has an id to file it under, and
// the warning mentions the cache only then.
TEST_F(ScenesTest, SaveFailuresKeepTheWorkOfKnownScenesInTheCache) {
  // Given without a count, the fault covers both failing saves below.
  f.standin.fail("put", Fault::status503);
  const Json fresh = save({{"doc", scene_doc("新")}});
  EXPECT_EQ(fresh["ok"], false);
  ASSERT_FALSE(f.host.warnings.empty());
  EXPECT_EQ(f.host.warnings.back().rfind("Cloud save failed: ", 0), 0u);
  EXPECT_EQ(f.host.warnings.back().find("local cache"), std::string::npos);
  // A scene that was never stored has no id, so no copy is written and not even the directory is
  // made.
  EXPECT_FALSE(std::filesystem::exists(f.files.cache_dir));

  const auto id = f.standin.add_scene(7, "旧", "{}");
  // Binding by hand gives the next save a known id, the one thing that differs from the failed
  // save above.
  f.bridge->bind(id, "旧", f.standin.scene(id)->updated);
  const Json doc = scene_doc("旧", 2);
  EXPECT_EQ(save({{"doc", doc}})["ok"], false);
  EXPECT_NE(f.host.warnings.back().find("local cache"), std::string::npos);
  Json named = doc;
  EXPECT_EQ(cloud::read_cache(id, f.files), scene_text(named));

  // Refused before sending: logged out, not a scene.
  const auto puts = f.requests("put");
  EXPECT_EQ(save({{"doc", Json{{"format", "x"}}}})["error"],
            "Invalid scene data, nothing written: format: not a scene document");
  f.bridge->logout();
  EXPECT_EQ(save({{"doc", doc}})["error"], "Not signed in to quorvel1.example.com.");
  EXPECT_EQ(f.requests("put"), puts);
}

// Returns its result directly to the caller, so no reply goes to the page. It binds the scene but
// does not remember the content as uploaded.
TEST_F(ScenesTest, BlockingSaveBindsWithoutFingerprintAndKeepsItsDeadline) {
  const Json doc = scene_doc("关窗");
  const auto [ok, error] = f.bridge->save_doc_blocking(doc, false, std::nullopt);
  ASSERT_TRUE(ok) << error;
  ASSERT_TRUE(f.bridge->bound_id().has_value());
  const auto id = *f.bridge->bound_id();
  EXPECT_EQ(f.bridge->bound_name(), "关窗");
  EXPECT_TRUE(f.got.saved.empty());
  EXPECT_EQ(f.host.marked.size(), 1u);
  EXPECT_TRUE(f.standin.log_of("put")[0].param("base_updated").empty());
  // The next page save of the same content uploads again.
  EXPECT_FALSE(save({{"doc", doc}}).contains("unchanged"));
  // The first put came from the blocking save, the second from the page save of the same content,
  // which was not skipped.
  EXPECT_EQ(f.requests("put"), 2u);

  // A reply that keeps dripping: the whole save ends by its deadline (here
  // shortened), not by a time-out per network step.
  f.bridge.reset();
  // The new bridge knows nothing of the old one's binding, so the scene is bound again; without an
  // id the failed work could not be cached.
  f.make_bridge(300);
  f.bridge->bind(id, "关窗", 0);
  f.standin.fail("put", Fault::slow_drip);
  // A steady clock, so a change of the system time cannot upset the measurement.
  const auto started = std::chrono::steady_clock::now();
  const Json edited = scene_doc("关窗", 2);
  const auto [late_ok, late_error] = f.bridge->save_doc_blocking(edited, false, std::string("  "));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_FALSE(late_ok);
  // Running into the deadline is reported with the same text as an unreachable service.
  EXPECT_EQ(late_error, CloudBridge::_err_text(cloud::CloudError{"network", "", 0, {}, {}}));
  Json named = edited;
  named["name"] = "scene";  // a name of blanks is the first one given, and empty
  // The caller gets an error, yet the edit is not lost: it is in the cache under the bound id.
  EXPECT_EQ(cloud::read_cache(id, f.files), scene_text(named));
}

// Two scenes, one of them bound, show which actions touch the binding. Title, name and stamp may
// follow only changes to the bound one.
TEST_F(ScenesTest, RenameDeleteAndFeedback) {
  const auto a = f.standin.add_scene(7, "甲", "{}");
  const auto b = f.standin.add_scene(7, "乙", "{}");
  f.bridge->bind(a, "甲", 1);
  const int where = f.host.where_messages;

  // Another scene: the title and the where message stay.
  Json r = done_reply("rename", {{"req_id", 1}, {"id", b}, {"name", " 丙 "}});
  EXPECT_EQ(r, (Json{{"req_id", 1}, {"ok", true}, {"error", nullptr}, {"id", b}, {"name", "丙"}}));
  EXPECT_EQ(f.window.title_refreshes, 0);
  EXPECT_EQ(f.host.where_messages, where);
  // The bound one: its name and stamp follow.
  r = done_reply("rename", {{"req_id", 2}, {"id", a}, {"name", "丁"}});
  EXPECT_EQ(f.bridge->bound_name(), "丁");
  // The rename gives the scene a new stamp at the service. Keeping the old one, here 1, would make
  // the next ordinary save look like a conflict.
  EXPECT_EQ(f.bridge->bound_updated(), f.standin.scene(a)->updated);
  EXPECT_EQ(f.window.title_refreshes, 1);
  EXPECT_EQ(f.host.toast_texts("success").back(), "Renamed to “丁”");
  // Checked without waiting, as an id of 0 is refused during the call.
  f.bridge->rename_file(R"({"req_id": 3, "id": 0, "name": "x"})");
  EXPECT_EQ(f.got.done.back()["error"], "bad request");
  r = done_reply("rename", {{"req_id", 4}, {"id", 999999}, {"name", "x"}});
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(f.host.toast_texts("error").back(), "Rename failed: 找不到这个场景");

  // Deleting the bound scene drops the binding, the copy and the fingerprint.
  cloud::write_cache(a, "{}", f.files);
  r = done_reply("delete", {{"req_id", 5}, {"id", a}, {"name", "丁"}});
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["id"], a);
  // The reply carries the space used and allowed, so the page need not ask for the list again.
  EXPECT_TRUE(r.contains("used") && r.contains("quota"));
  EXPECT_FALSE(f.bridge->bound_id().has_value());
  EXPECT_EQ(cloud::read_cache(a, f.files), std::nullopt);
  EXPECT_EQ(f.host.toast_texts("success").back(), "Deleted “丁”");

  // Feedback: trimmed, with the token when logged in, never when blank.
  r = done_reply("feedback", {{"req_id", 6}, {"text", "  很好用 "}, {"contact", " me@x "}});
  EXPECT_EQ(r["ok"], true);
  const auto fb = f.standin.log_of("feedback").back();
  EXPECT_EQ(fb.body(), "很好用");
  EXPECT_EQ(fb.param("version"), "1.2.3");
  EXPECT_EQ(fb.param("platform"), "Linux 6.1");
  EXPECT_EQ(fb.param("token"), cloud::load_config(f.files).token);
  EXPECT_EQ(fb.param("contact"), "me@x");
  EXPECT_EQ(f.host.toast_texts("success").back(), "Got it, thanks!");
  // Noted so that the blank text can be shown to send nothing: after the anonymous feedback below,
  // the count has risen by one, not two.
  const auto sent = f.requests("feedback");
  f.bridge->submit_feedback(R"({"req_id": 7, "text": "   "})");
  EXPECT_EQ(f.got.done.back()["error"], "Write something first");
  f.bridge->logout();
  done_reply("feedback", {{"req_id", 8}, {"text", "anon"}});
  EXPECT_EQ(f.requests("feedback"), sent + 1);
  // Without a login no token goes along, and an empty contact is left out instead of being sent
  // blank.
  EXPECT_EQ(f.standin.log_of("feedback").back().keys(),
            (std::vector<std::string>{"version", "platform", "act"}));
}

// Reports that come too close together are dropped. The test's clock stands still, so what gets
// through here owes nothing to time passing.
TEST_F(ScenesTest, ProgressIsThinnedAndShownAsOneToast) {
  // 300 KB without a length, in blocks: on a stopped clock only the first
  // report passes (the total is unknown, so no final one), then "done".
  const Json doc = scene_doc("大", 6000);
  const std::string text = scene_text(doc);
  const auto id = f.standin.add_scene(7, "大", text);
  f.standin.fail("get", Fault::chunked);
  open(id, "大");
  std::vector<Json> down;
  for (const auto& p : f.got.progress) down.push_back(p);
  ASSERT_GE(down.size(), 2u);
  EXPECT_EQ(down.front(), (Json{{"phase", "download"}, {"name", "大"}, {"done", 0}, {"total", 0}}));
  EXPECT_EQ(down.back()["phase"], "done");
  // Exactly the first report and the closing "done"; every block in between was held back.
  EXPECT_EQ(down.size(), 2u);
  const auto& first = f.host.toasts.front();
  EXPECT_EQ(first.level, "progress");
  EXPECT_EQ(first.id, "cloud-transfer");
  EXPECT_EQ(first.sticky, true);
  EXPECT_FALSE(first.sub.has_value());  // no total: no second line
  EXPECT_EQ(f.host.dismissed.back(), "cloud-transfer");

  // With a length, the first and the last always pass.
  f.got.progress.clear();
  f.host.toasts.clear();
  f.standin.fail("get", Fault::slow_drip);
  open(id, "大");
  // At least the first report, the last one and "done". The last report is therefore the second
  // from the end, checked below against the full length.
  ASSERT_GE(f.got.progress.size(), 3u);
  EXPECT_EQ(f.got.progress[0]["done"], 0);
  EXPECT_EQ(f.got.progress[0]["total"], text.size());
  EXPECT_EQ(f.got.progress[f.got.progress.size() - 2]["done"], text.size());
  EXPECT_EQ(f.host.toasts.front().sub, "0 B / " + CloudBridge::size_text(text.size()));

  // Upload: the first record at once, the finished upload awaits the reply.
  f.got.progress.clear();
  f.host.toasts.clear();
  // Drops the tie to the scene opened above. Its content is the same, so the save could otherwise
  // be skipped as unchanged and no upload would be reported.
  f.bridge->forget();
  save({{"doc", doc}});
  ASSERT_GE(f.got.progress.size(), 3u);
  EXPECT_EQ(f.got.progress[0]["phase"], "upload");
  EXPECT_EQ(f.got.progress[0]["done"], 0);
  // The notice is replaced once the reply is in, so the whole list of toasts is searched and not
  // just the last.
  bool awaiting = false;
  for (const auto& t : f.host.toasts)
    awaiting |= t.message == "Upload complete — waiting for the server to confirm…";
  EXPECT_TRUE(awaiting);
}

// The name offered for a new scene comes from the document, with "scene" standing in when there is
// none.
TEST_F(ScenesTest, PromptsAndTheLoginHint) {
  f.bridge->prompt_save_new(scene_doc("厨房"));
  f.bridge->prompt_save_new(Json(nullptr));
  EXPECT_EQ(f.got.prompt[0], (Json{{"action", "save_new"}, {"default_name", "厨房"}}));
  EXPECT_EQ(f.got.prompt[1], (Json{{"action", "save_new"}, {"default_name", "scene"}}));
  f.bridge->hint_after_local_save();  // logged in: not used up
  EXPECT_TRUE(f.host.toast_texts("info").empty());
  // The call made while logged in showed nothing and left the hint unspent. Once logged out, the
  // first local save shows it and the second stays quiet.
  f.bridge->logout();
  f.bridge->hint_after_local_save();
  f.bridge->hint_after_local_save();
  EXPECT_EQ(f.host.toast_texts("info").size(), 1u);
}

}  // namespace
}  // namespace quorvel::cloud_ui::testing
