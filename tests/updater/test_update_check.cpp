/*
 * Checks how an installation identifies itself to the update service and how the service's reply
 * becomes an offer, an error or neither. The id tests go from the raw machine identifier to the
 * hashed id, with a random id in the saved state as the fallback. The check tests send an Updater
 * to a local UpdateService whose reply is set beforehand, so set_reply must come before check. The
 * field tests skip the network and hand the reply text straight to read_check_reply. A result with
 * neither offer nor error means there is nothing to update.
 */
#include <gtest/gtest.h>

#include "tests/updater/updater_fixture.h"

namespace quorvel::updater {
namespace {

using namespace testing;

TEST(MachineId, FromTheIdentifier) {
  EXPECT_EQ(machine_id_from(" \n"), "");
  EXPECT_EQ(machine_id_from("1234567"), "") << "shorter than 8 after trimming";
  const std::string id = machine_id_from("  0123456789abcdef\n");
  // The id is the first 16 hex digits of the SHA-256 over salt, colon and trimmed identifier. The
  // surrounding blanks must be gone before hashing, or the same machine would get another id.
  EXPECT_EQ(id, sha256_hex(std::string(INSTALL_ID_SALT) + ":0123456789abcdef").substr(0, 16));
  EXPECT_EQ(id.size(), 16u);
  // The serial number line is passed over, and of two UUID lines the first one counts.
  EXPECT_EQ(parse_ioreg_uuid("+-o Root\n  \"IOPlatformSerialNumber\" = \"C02\"\n"
                             "  \"IOPlatformUUID\" = \"1A2B-3C4D\"\n  \"IOPlatformUUID\" = \"other\"\n"),
            "1A2B-3C4D");
  EXPECT_EQ(parse_ioreg_uuid("no such line"), "");
}

TEST(MachineId, LinuxFilesInOrder) {
  TempDir dir;
  write_file(dir / "etc-machine-id", "\n");
  write_file(dir / "dbus-machine-id", "  feedfacecafebeef \n");
  auto sys = host_system({.machine_id_files = {dir / "etc-machine-id", dir / "dbus-machine-id"}});
  EXPECT_EQ(sys->machine_identifier(), "feedfacecafebeef") << "an empty first file falls through";
  // The same sys object is asked again after the file changed, so the files must be read at each
  // call and not remembered from the first.
  write_file(dir / "etc-machine-id", "0011223344556677");
  EXPECT_EQ(sys->machine_identifier(), "0011223344556677");
  auto none = host_system({.machine_id_files = {dir / "missing"}});
  EXPECT_EQ(none->machine_identifier(), "");
}

TEST(InstallId, MachineIdElseOneStoredRandomId) {
  TempDir dir;
  const Installation inst = packaged_install(dir.path());
  auto with_id = std::make_shared<SimSystem>();
  with_id->identifier = "machine-identifier-1";
  EXPECT_EQ(Updater({.installation = inst, .system = with_id}).install_id(),
            machine_id_from("machine-identifier-1"));
  // An id derived from the machine can be computed again at any time, so the state stays without
  // one.
  EXPECT_EQ(Updater({.installation = inst, .system = with_id}).load_state().iid, "") << "nothing stored";

  // No identifier: one random id, kept across runs (new Updater objects).
  const std::string first =
      Updater({.installation = inst, .system = std::make_shared<SimSystem>()}).install_id();
  EXPECT_EQ(first.size(), 16u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Both the Updater and the SimSystem are new here; the saved state of the installation is what
  // links this id to the first.
  EXPECT_EQ(Updater({.installation = inst, .system = std::make_shared<SimSystem>()}).install_id(), first);

  // An older state file's 32-digit id is kept; another length is replaced.
  const Updater up({.installation = inst, .system = std::make_shared<SimSystem>()});
  up.save_state({.iid = std::string(32, 'a')});
  EXPECT_EQ(up.install_id(), std::string(32, 'a'));
  // Five characters are neither 16 nor 32, so a fresh 16-digit id takes their place.
  up.save_state({.iid = "short"});
  EXPECT_EQ(up.install_id().size(), 16u);
}

// {"ok": <ok>, "<key>": [[...]]} with the list nested n deep.
std::string deep_reply(const char* ok, const char* key, std::size_t n) {
  // ok goes in without quotes and so becomes a JSON boolean. With "false", "err" and 2 the text is
  // {"ok": false, "err": [[]]}.
  return "{\"ok\": " + std::string(ok) + ", \"" + key + "\": " + std::string(n, '[') + std::string(n, ']') +
         "}";
}

// Members are built in the order declared, and up takes dir's path and sys in its initializer, so
// it has to stay below both.
struct UpdateCheck : ::testing::Test {
  TempDir dir;
  UpdateService service;
  std::shared_ptr<SimSystem> sys = std::make_shared<SimSystem>();
  Updater up{{.installation = packaged_install(dir.path()),
              .system = sys,
              .cloud_uid = [] { return std::int64_t{77}; },
              .current_version = "V 0.9.9.5.1"}};
};

TEST_F(UpdateCheck, OutcomesAgainstTheService) {
  // Both optionals empty stand for a check that succeeded and found the current version or no
  // usable one.
  struct Case {
    const char* name;
    UpdateService::Reply reply;
    std::optional<Offer> offer;
    std::optional<UpdateError> error;
  };
  const Case cases[] = {
      {"newer offered",
       {200,
        R"({"ok": true, "latest": "V 1.0.0", "url": "https://x/p", "notes": "n", "sha256": "ABC", "size": 10})"},
       Offer{"V 1.0.0", "https://x/p", "n", "abc", 10},
       std::nullopt},
      {"older offered too",
       {200, R"({"ok": true, "latest": "V 0.9.9.5"})"},
       Offer{"V 0.9.9.5", "", "", "", 0},
       std::nullopt},
      {"same version", {200, R"({"ok": true, "latest": "V 0.9.9.5.1"})"}, std::nullopt, std::nullopt},
      {"same after padding", {200, R"({"ok": true, "latest": "0.9.9.5.1.0"})"}, std::nullopt, std::nullopt},
      {"no digits", {200, R"({"ok": true, "latest": "none"})"}, std::nullopt, std::nullopt},
      {"empty latest", {200, R"({"ok": true, "latest": ""})"}, std::nullopt, std::nullopt},
      {"size as text of digits",
       {200, R"({"ok": true, "latest": "V 2", "size": "12"})"},
       Offer{"V 2", "", "", "", 12},
       std::nullopt},
      {"bad size",
       {200, R"({"ok": true, "latest": "V 2", "size": "big"})"},
       std::nullopt,
       UpdateError{.err = "badresponse"}},
      {"refused with code",
       {200, R"({"ok": false, "err": "denied", "msg": "not for you"})"},
       std::nullopt,
       UpdateError{.err = "denied", .msg = "not for you"}},
      {"ok missing", {200, R"({"latest": "V 2"})"}, std::nullopt, UpdateError{.err = "server", .msg = ""}},
      {"not an object", {200, R"([1])"}, std::nullopt, UpdateError{.err = "server", .msg = ""}},
      {"HTML page with 200",
       {200, "<html>maintenance</html>", "text/html"},
       std::nullopt,
       UpdateError{.err = "badresponse"}},
      {"not UTF-8",
       {200, "{\"ok\": true, \"latest\": \"\xff\"}"},
       std::nullopt,
       UpdateError{.err = "badresponse"}},
      {"HTTP error", {503, "busy", "text/plain"}, std::nullopt, UpdateError{.err = "http", .status = 503}},
      // Nested far deeper than any reply: refused while it is read, never
      // walked (printing err or latest would recurse once per level).
      {"err nested 60,000 deep",
       {200, deep_reply("false", "err", 60000)},
       std::nullopt,
       UpdateError{.err = "badresponse"}},
      {"latest nested 60,000 deep",
       {200, deep_reply("true", "latest", 60000)},
       std::nullopt,
       UpdateError{.err = "badresponse"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.set_reply(c.reply);
    // The base ends in a slash here and has none in the other tests, so both spellings must reach
    // the service.
    const CheckResult r = up.check(service.base() + "/");
    EXPECT_EQ(r.offer, c.offer);
    EXPECT_EQ(r.error, c.error);
  }
}

// A reply without end is read up to the cap and no further.
TEST_F(UpdateCheck, AnEndlessReplyStopsAtTheCap) {
  // An endless run of "x" is wrong JSON from its first byte, while "[" stays a possible beginning
  // that nests ever deeper. Both must end as the same error.
  for (const char* piece : {"x", "["}) {
    SCOPED_TRACE(piece);
    service.set_reply({.body = piece, .endless = true});
    EXPECT_EQ(up.check(service.base()).error, UpdateError{.err = "badresponse"});
    // What the socket buffers hold aside, the server stopped being read at
    // the cap: far short of the end it would reach.
    EXPECT_LT(service.endless_sent.load(), UpdateService::ENDLESS_BOUND / 2);
  }
  // The HTTP status decides before the body does: the same unreadable body now gives "http" with
  // 500 instead of "badresponse".
  service.set_reply({.status = 500, .body = "x", .endless = true});
  EXPECT_EQ(up.check(service.base()).error, (UpdateError{.err = "http", .status = 500}));
}

// The offer's fields by the kind of value the service sends.
TEST(UpdateCheckReply, FieldKinds) {
  struct Case {
    const char* name;
    // Spliced in behind a comma, so it starts with a key: "size": 10 makes {"ok": true, "latest":
    // "V 2", "size": 10}.
    std::string fields;  // after "ok" and "latest"
    std::optional<Offer> offer;
  };
  const auto offer = [](std::string url, std::string notes, std::string sha, std::int64_t size) {
    return Offer{"V 2", std::move(url), std::move(notes), std::move(sha), size};
  };
  // Text fields accept any kind of value and turn it into text, lists with single quotes as in [1,
  // 'a']. The size is strict: 10.0 is whole and passes, 1.5 is not, true and false do not count as
  // 1 and 0, and 1e300 does not fit 64 bits. Null means 0, yet an empty text is an error.
  const Case cases[] = {
      {"texts as they are", R"("url": "https://x/p", "notes": "n", "sha256": "AB")",
       offer("https://x/p", "n", "ab", 0)},
      {"null texts are empty", R"("url": null, "notes": null, "sha256": null)", offer("", "", "", 0)},
      {"other values in their printed form", R"("url": 5, "notes": [1, "a"], "sha256": true)",
       offer("5", "[1, 'a']", "true", 0)},
      {"size a whole number", R"("size": 10)", offer("", "", "", 10)},
      {"size a whole number written with a point", R"("size": 10.0)", offer("", "", "", 10)},
      {"size a text of digits", R"("size": " 12 ")", offer("", "", "", 12)},
      {"size null", R"("size": null)", offer("", "", "", 0)},
      {"size 0", R"("size": 0)", offer("", "", "", 0)},
      {"size with a fraction", R"("size": 1.5)", std::nullopt},
      {"size true", R"("size": true)", std::nullopt},
      {"size false", R"("size": false)", std::nullopt},
      {"size a word", R"("size": "big")", std::nullopt},
      {"size an empty text", R"("size": "")", std::nullopt},
      {"size a list", R"("size": [1])", std::nullopt},
      {"size an object", R"("size": {})", std::nullopt},
      {"size beyond a whole number", R"("size": 1e300)", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The current version "V 1" differs from "V 2", so a missing offer can come only from the
    // fields under test.
    const CheckResult r = read_check_reply(R"({"ok": true, "latest": "V 2", )" + c.fields + "}", "V 1");
    EXPECT_EQ(r.offer, c.offer);
    // No offer alone would also fit an up-to-date program; the error tells a refused field from
    // that.
    if (!c.offer) {
      EXPECT_EQ(r.error, UpdateError{.err = "badresponse"});
    }
  }
  // latest as text too.
  EXPECT_EQ(read_check_reply(R"({"ok": true, "latest": 2})", "V 1").offer, Offer{.latest = "2"});
  // The number 1 becomes the text "1", which equals "V 1" because the letter has no part in the
  // comparison.
  EXPECT_EQ(read_check_reply(R"({"ok": true, "latest": 1})", "V 1").offer, std::nullopt)
      << "the same version";
}

TEST_F(UpdateCheck, RequestCarriesPlatformVersionIdsAndHeaders) {
  sys->identifier = "machine-identifier-1";
  service.set_reply({200, R"({"ok": true, "latest": "V 0.9.9.5.1"})"});
  up.check(service.base());
  ASSERT_EQ(service.requests().size(), 1u);
  // The space in the version is sent as a plus sign. The iid is the hashed id, not the raw
  // identifier, and uid comes from the fixture's cloud_uid callback.
  EXPECT_EQ(service.requests()[0], "/cloudapi.php?act=check_update&platform=linux&current=V+0.9.9.5.1&iid=" +
                                       machine_id_from("machine-identifier-1") + "&uid=77");
  const auto headers = service.last_headers();
  EXPECT_EQ(headers.find("User-Agent")->second, user_agent());
  EXPECT_EQ(headers.find("Accept")->second, "application/json");
  // rfind with position 0 can match only at the very start, so this is a prefix test that leaves
  // the rest of the address open.
  EXPECT_EQ(user_agent().rfind("Quorvel1-Controller/1.0 (+https://", 0), 0u);
}

TEST_F(UpdateCheck, NoServiceIsANetworkError) {
  std::string base;
  {
    // The inner scope ends the service before the check runs, while base keeps its address: the
    // request goes to a place where that service no longer answers.
    UpdateService gone;
    base = gone.base();
  }
  EXPECT_EQ(up.check(base, std::nullopt, 2).error, UpdateError{.err = "network"});
}

}  // namespace
}  // namespace quorvel::updater
