// The 3-D host's plain rules: the asset folder's place, the asset server over
// real HTTP, page UI preference cleaning and the graphics-failure decisions.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "tests/foundation/settings_faults.h"
#include "tests/server/tcp_client.h"
#include "workspace/assets.h"
#include "workspace/byte_ranges.h"
#include "workspace/gl_failure.h"
#include "workspace/http_server.h"
#include "workspace/ui_prefs.h"

namespace quorvel::workspace {
namespace {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Owns a fresh directory under /tmp for the length of a test: the constructor creates it and the
// destructor deletes it with its contents. Symbolic links inside are removed as links, so what
// they point at is not followed.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/vizhost-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

// Creates missing parent directories first, so tests can name nested paths directly. An existing
// file is replaced, and the temporary stream closes at the end of its statement, so the text is on
// disk when this returns.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Checks the order of choice: an environment value, trimmed of blanks, wins if it names an
// existing directory; otherwise the packaged flag picks between res/web and src/web. Only "custom"
// is created, so "nope" stands for a value that has to be passed over.
TEST(AssetRoot, PrecedenceTable) {
  TempDir t;
  fs::create_directories(t.path / "custom");
  struct Case {
    const char* name;
    std::optional<std::string> env;
    bool packaged;
    fs::path want;
  };
  const fs::path res = "/opt/res", src = "/src/tree";
  const Case cases[] = {
      {"env with blanks names a directory", "  " + (t.path / "custom").string() + "\t", false,
       t.path / "custom"},
      {"env wins over packaged", (t.path / "custom").string(), true, t.path / "custom"},
      {"env names a missing directory: source", (t.path / "nope").string(), false, src / "web"},
      {"env names a missing directory: packaged", (t.path / "nope").string(), true, res / "web"},
      {"env blank", "   ", false, src / "web"},
      {"no env, packaged", std::nullopt, true, res / "web"},
      {"no env, source run", std::nullopt, false, src / "web"},
  };
  for (const Case& c : cases) {
    AssetPlaces p{c.env, c.packaged, res, src};
    EXPECT_EQ(asset_root(p), c.want) << c.name;
  }
  // With no environment value set, the library's place follows the packaged flag alone, and sits
  // beside the web folder rather than inside it.
  EXPECT_EQ(ikfast_dll_path(AssetPlaces{std::nullopt, true, res, src}), res / "ik_solver" / "libmervane.so");
  EXPECT_EQ(ikfast_dll_path(AssetPlaces{std::nullopt, false, res, src}), src / "ik_solver" / "libmervane.so");
}

// The extension is matched without regard to case, and unknown or absent extensions fall back to
// application/octet-stream. In "dir.v1/file" the dot belongs to the directory, so it must not
// count as an extension.
TEST(AssetMime, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"a.js", "text/javascript"},
      {"m.mjs", "text/javascript"},
      {"d.json", "application/json"},
      {"arm.STL", "application/octet-stream"},
      {"arm.stl", "application/octet-stream"},
      {"arm.urdf", "application/xml"},
      {"index.html", "text/html"},
      {"s.css", "text/css"},
      {"p.PNG", "image/png"},
      {"noext", "application/octet-stream"},
      {"dir.v1/file", "application/octet-stream"},
  };
  for (const auto& [file, type] : cases) EXPECT_EQ(mime_type(file), type) << file;
}

// A range set in the form the header gives it: "0-9,-5,7-".
std::vector<RangeSpec> specs(const std::string& text) {
  std::vector<RangeSpec> out;
  std::size_t at = 0;
  while (at < text.size()) {
    // find gives npos for the last piece, and min turns that into the end of the text. The step to
    // end + 1 then passes the size and ends the loop, so an empty text yields no ranges at all.
    const std::size_t end = std::min(text.find(',', at), text.size());
    const std::string one = text.substr(at, end - at);
    const std::size_t dash = one.find('-');
    // A missing number becomes -1, which is how RangeSpec marks an open side here: "-5" reads as
    // {-1, 5}, the last five bytes, and "7-" as {7, -1}, from byte 7 on.
    const auto num = [](const std::string& n) { return n.empty() ? std::int64_t{-1} : std::stoll(n); };
    out.push_back({num(one.substr(0, dash)), num(one.substr(dash + 1))});
    at = end + 1;
  }
  return out;
}

// Joins n copies with commas and puts none at the front: repeated("0-", 3) is "0-,0-,0-".
std::string repeated(const std::string& piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + piece;
  return out;
}

// Ranges `count` bytes long, `step` apart, from 0 on.
std::string spaced(int n, int count, int step) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    // The end of a range is inclusive, hence the - 1: spaced(3, 10, 100) is "0-9,100-109,200-209".
    out += (i ? "," : "") + std::to_string(i * step) + "-" + std::to_string(i * step + count - 1);
  }
  return out;
}

TEST(ByteRanges, PlanTable) {
  using Reply = RangePlan::Reply;
  struct Case {
    const char* name;
    std::string ranges;
    std::uint64_t size;
    Reply reply;
    std::vector<ByteRange> parts;
  };
  // The rows pin both sides of two limits. A gap of 40 bytes (10 to 49) is merged over, while gaps
  // of 90 bytes stay separate parts; and 32 separate parts are granted, while 33 turn the reply
  // into the whole file. In the last row the 200th range starts at 199 * 20 = 3980 and ends at
  // 3989, which gives the merged end.
  const Case cases[] = {
      {"no ranges: the whole file", "", 1000, Reply::whole, {}},
      {"one range", "0-9", 1000, Reply::partial, {{0, 9}}},
      {"the last bytes", "-10", 1000, Reply::partial, {{990, 999}}},
      {"more last bytes than the file holds", "-5000", 1000, Reply::partial, {{0, 999}}},
      {"from a byte on", "990-", 1000, Reply::partial, {{990, 999}}},
      {"an end past the file is cut", "995-5000", 1000, Reply::partial, {{995, 999}}},
      {"ascending and apart: as asked",
       "0-9,500-509,900-",
       1000,
       Reply::partial,
       {{0, 9}, {500, 509}, {900, 999}}},
      {"ranges outside the file are dropped", "0-9,2000-2009", 1000, Reply::partial, {{0, 9}}},
      {"none in the file", "1000-1009,-0", 1000, Reply::unsatisfiable, {}},
      {"an empty file holds none", "0-", 0, Reply::unsatisfiable, {}},
      {"256 times the whole file: one part", repeated("0-", 256), 1000, Reply::partial, {{0, 999}}},
      {"overlapping ranges are merged", "0-99,50-149", 1000, Reply::partial, {{0, 149}}},
      {"out of order: sorted", "500-509,0-9", 1000, Reply::partial, {{0, 9}, {500, 509}}},
      {"close together: merged", "0-9,50-59", 1000, Reply::partial, {{0, 59}}},
      {"32 parts apart: as asked", spaced(32, 10, 100), 4000, Reply::partial, {}},
      {"33 parts apart: the whole file", spaced(33, 10, 100), 4000, Reply::whole, {}},
      {"many close ranges merge into few", spaced(200, 10, 20), 4000, Reply::partial, {{0, 3989}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RangePlan plan = plan_ranges(specs(c.ranges), c.size);
    EXPECT_EQ(plan.reply, c.reply);
    // A partial row with no parts listed skips the comparison, and the 32-part row uses this; its
    // count is checked after the loop. For the other replies the plan has to come back with no
    // parts.
    if (!c.parts.empty() || c.reply != Reply::partial) {
      EXPECT_EQ(plan.parts, c.parts);
    }
    // Whatever was asked, a reply carries no byte twice and no more parts than allowed.
    std::uint64_t bytes = 0;
    // Both ends are inclusive, so 0-9 counts as ten bytes. If 256 copies of a 1000-byte file were
    // kept apart, the sum would be 256000 and break the bound below.
    for (const ByteRange& b : plan.parts) bytes += b.last - b.first + 1;
    EXPECT_LE(bytes, c.size);
    EXPECT_LE(plan.parts.size(), MAX_PARTS);
  }
  EXPECT_EQ(plan_ranges(specs(spaced(32, 10, 100)), 4000).parts.size(), 32u);
}

// Parsing is all or nothing: one bad piece, such as the empty one after a trailing comma, refuses
// the whole header. Blanks are accepted after a comma but not after the equals sign or at the end,
// and the unit is matched with its case. Duplicates pass through unchanged, since merging is the
// work of plan_ranges.
TEST(ByteRanges, HeaderParseTable) {
  struct Case {
    const char* value;
    std::optional<std::string> ranges;  // as specs() reads them; nothing when refused
  };
  const Case cases[] = {
      {"bytes=0-9", "0-9"},
      {"bytes=-5", "-5"},
      {"bytes=7-", "7-"},
      {"bytes=0-9, 20-29,\t40-", "0-9,20-29,40-"},
      {"bytes=0-0,0-0", "0-0,0-0"},
      {"bytes=9223372036854775807-", "9223372036854775807-"},
      {"bytes=9223372036854775808-", std::nullopt},  // past 2^63 - 1
      {"bytes=9-5", std::nullopt},
      {"bytes=-", std::nullopt},
      {"bytes=", std::nullopt},
      {"bytes=0-9,", std::nullopt},
      {"bytes= 0-9", std::nullopt},
      {"bytes=0-9 ", std::nullopt},
      {"Bytes=0-9", std::nullopt},
      {"lines=0-9", std::nullopt},
      {"bytes=0x10-20", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const auto parsed = parse_range_header(c.value);
    // This has to be an ASSERT: the lines below dereference both optionals, which is valid only
    // when the two agree and hold a value.
    ASSERT_EQ(parsed.has_value(), c.ranges.has_value());
    if (!parsed) continue;
    const std::vector<RangeSpec> want = specs(*c.ranges);
    // Stops the test on a length mismatch, because the loop indexes both vectors by the length of
    // one.
    ASSERT_EQ(parsed->size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ((*parsed)[i].first, want[i].first);
      EXPECT_EQ((*parsed)[i].last, want[i].last);
    }
  }
}

// Serves a small tree from a directory one level below the temporary one, so that secret.txt lies
// next to the root but outside it. Each test gets its own tree and its own running server.
class AssetServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = t.path / "web";
    write(root / "index.html", "<html>hi</html>");
    write(root / "js/app.js", "let a=1;");
    write(root / "assets/urdf/arm.urdf", "<robot/>");
    write(root / "assets/meshes/visual/base.STL", std::string(1000, 'x'));
    write(root / "sp ace.txt", "space");
    write(t.path / "secret.txt", "secret");
    fs::create_directories(root / "emptydir");
    // Two links lead out of the root, one to a file and one to a directory, and the third stays
    // inside. The request table expects 404 through the first two and 200 through the last, so it
    // is the link's target that decides, not the fact of being a link.
    fs::create_symlink(t.path / "secret.txt", root / "link_out.txt");
    fs::create_symlink(t.path, root / "dir_out");
    fs::create_symlink(root / "index.html", root / "link_in.html");
    server = std::make_unique<AssetHttpServer>(root);
    // The tests read server->port for their addresses, so the server has to be started before a
    // test body runs.
    server->start();
  }
  // A raw request: the status line's code, exactly as the client sent it.
  int raw(const std::string& method, const std::string& target, const std::string& host = "") {
    httplib::Client c("127.0.0.1", server->port);
    httplib::Request req;
    req.method = method;
    req.path = target;
    // An empty host means the server's own address and port. A caller's value is sent as given,
    // which lets a test claim a different origin while still connecting to the same server.
    req.set_header("Host", host.empty() ? "127.0.0.1:" + std::to_string(server->port) : host);
    auto res = c.send(req);
    // -1 means that no response came at all, which no HTTP status can be confused with.
    return res ? res->status : -1;
  }
  // Members are destroyed in reverse order, so with the directory declared first the server is
  // gone before its files are deleted. Keep this order.
  TempDir t;
  fs::path root;
  std::unique_ptr<AssetHttpServer> server;
};

TEST_F(AssetServerTest, RequestTable) {
  ASSERT_GT(server->port, 0);
  EXPECT_EQ(server->origin(), "http://127.0.0.1:" + std::to_string(server->port));
  struct Case {
    const char* method;
    std::string target;
    int status;
    std::string type;
    std::string body = "";
  };
  // Targets that decode to a "." or ".." segment, a backslash, a NUL or a broken escape expect
  // 400, before it matters whether a file exists. Well-formed names that lead to a directory, to
  // nothing or out of the root expect 404. The method is judged before the body: a GET with a body
  // expects 413, but a POST with the same body still 405.
  const Case cases[] = {
      {"GET", "/index.html", 200, "text/html"},
      {"GET", "/index.html?v=3", 200, "text/html"},
      {"HEAD", "/index.html", 200, "text/html"},
      {"GET", "/js/app.js", 200, "text/javascript"},
      {"GET", "/assets/urdf/arm.urdf", 200, "application/xml"},
      {"GET", "/assets/meshes/visual/base.STL", 200, "application/octet-stream"},
      {"GET", "/sp%20ace.txt", 200, "text/plain"},
      {"GET", "/link_in.html", 200, "text/html"},
      {"GET", "/", 404, ""},
      {"GET", "/emptydir", 404, ""},
      {"GET", "/emptydir/", 404, ""},
      {"GET", "/missing.js", 404, ""},
      {"GET", "/link_out.txt", 404, ""},
      {"GET", "/dir_out/secret.txt", 404, ""},
      {"GET", "/../secret.txt", 400, ""},
      {"GET", "/js/../../secret.txt", 400, ""},
      {"GET", "/%2e%2e/secret.txt", 400, ""},
      {"GET", "/%2E%2E%2Fsecret.txt", 400, ""},
      {"GET", "/..%2fsecret.txt", 400, ""},
      {"GET", "/..%5csecret.txt", 400, ""},
      {"GET", "/%252e%252e/secret.txt", 404, ""},  // decoded once: a name, not a step up
      {"GET", "/index.html%00.js", 400, ""},
      {"GET", "/%zz", 400, ""},
      {"GET", "/./index.html", 400, ""},
      {"POST", "/index.html", 405, ""},
      {"PUT", "/index.html", 405, ""},
      {"DELETE", "/index.html", 405, ""},
      {"OPTIONS", "/index.html", 405, ""},
      {"GET", "/index.html", 413, "", "a body"},
      {"POST", "/index.html", 405, "", "a body"},
  };
  for (const Case& c : cases) {
    httplib::Client cli("127.0.0.1", server->port);
    httplib::Request req;
    req.method = c.method;
    req.path = c.target;
    req.body = c.body;
    auto res = cli.send(req);
    ASSERT_TRUE(res) << c.method << " " << c.target;
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.target;
    // An empty type in the table means the header is not compared, as for the error rows.
    if (!c.type.empty()) {
      EXPECT_EQ(res->get_header_value("Content-Type"), c.type) << c.target;
    }
    if (c.status == 200 && std::string(c.method) == "HEAD") {
      EXPECT_TRUE(res->body.empty());
    }
    if (c.status != 200) {
      // The outside file holds just the word "secret", so finding it would show that its content
      // got out. An error page that repeats the requested path would fail here too, as several
      // targets contain that word.
      EXPECT_EQ(res->body.find("secret"), std::string::npos) << c.target;
    }
  }
}

// Range requests, well-formed and hostile: each byte of the file goes out at
// most once per reply, in at most MAX_PARTS parts.
TEST_F(AssetServerTest, RangesAreAnsweredWithEachByteAtMostOnce) {
  std::string data;
  // The letters repeat every 26 bytes, so a slice taken at a slightly wrong offset differs from
  // the expected one: byte 0 is 'a', byte 500 is 'g' (500 % 26 = 6) and byte 3000 is 'k'.
  for (int i = 0; i < 4000; ++i) data += static_cast<char>('a' + i % 26);
  // The server is already running when this file appears, so the test also relies on new files
  // being found without a restart.
  write(root / "dist/app.js", data);
  struct Case {
    const char* name;
    const char* method;
    std::string range;  // "" for no Range header
    int status;
    std::string content_range;       // of a one-part reply; "" for none
    std::vector<std::string> parts;  // the parts' Content-Range values of a multipart reply
    std::string body;                // of a one-part reply
  };
  const Case cases[] = {
      {"no range", "GET", "", 200, "", {}, data},
      {"one range", "GET", "bytes=0-9", 206, "bytes 0-9/4000", {}, data.substr(0, 10)},
      {"an end past the file", "GET", "bytes=3995-9000", 206, "bytes 3995-3999/4000", {}, data.substr(3995)},
      {"256 times the whole file", "GET", "bytes=" + repeated("0-", 256), 206, "bytes 0-3999/4000", {}, data},
      {"256 times the whole file, HEAD",
       "HEAD",
       "bytes=" + repeated("0-", 256),
       206,
       "bytes 0-3999/4000",
       {},
       ""},
      {"two apart, out of order",
       "GET",
       "bytes=500-509,0-9",
       206,
       "",
       {"bytes 0-9/4000", "bytes 500-509/4000"},
       ""},
      {"many small ranges: the whole file", "GET", "bytes=" + spaced(33, 10, 100), 200, "", {}, data},
      {"none in the file", "GET", "bytes=4000-", 416, "bytes */4000", {}, ""},
      // 8 KB of ranges, as long as a header line may be.
      {"800 overlapping ranges",
       "GET",
       "bytes=" + repeated("3000-3999", 800),
       206,
       "bytes 3000-3999/4000",
       {},
       data.substr(3000)},
      {"a range that ends before it begins", "GET", "bytes=9-5", 416, "", {}, ""},
      {"not a byte range", "GET", "lines=0-9", 416, "", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Client cli("127.0.0.1", server->port);
    httplib::Request req;
    req.method = c.method;
    req.path = "/dist/app.js";
    if (!c.range.empty()) req.set_header("Range", c.range);
    auto res = cli.send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // In a multipart reply the ranges stand in the parts, so the top-level header is expected to
    // be absent, which reads as an empty string.
    EXPECT_EQ(res->get_header_value("Content-Range"), c.content_range);
    if (c.parts.empty()) {
      EXPECT_EQ(res->body, c.body);
      if (std::string(c.method) == "HEAD") {
        // Comparing with the full size works because the one HEAD row merges to the whole file,
        // 4000 bytes. A HEAD row for a shorter range would need its own length.
        EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(data.size()));
      }
      continue;
    }
    // rfind with position 0 can match only at the very start, so this is a prefix test; the
    // boundary itself is left open.
    EXPECT_EQ(res->get_header_value("Content-Type").rfind("multipart/byteranges; boundary=", 0), 0u);
    std::vector<std::string> parts;
    const std::string mark = "Content-Range: ";
    // Collects the Content-Range value of each part in the order sent, from behind the mark to the
    // end of its header line. Searching on from at + 1 keeps the loop from finding the same header
    // again.
    for (std::size_t at = res->body.find(mark); at != std::string::npos; at = res->body.find(mark, at + 1)) {
      parts.push_back(res->body.substr(at + mark.size(), res->body.find("\r\n", at) - at - mark.size()));
    }
    EXPECT_EQ(parts, c.parts);
    // The headers alone could be right with wrong data, so this looks for the bytes of the second
    // part. They read "ghijklmnop", which the first part, "abcdefghij", does not contain.
    EXPECT_NE(res->body.find(data.substr(500, 10)), std::string::npos);
  }
}

// The Host header has to equal the numeric address with the port exactly. "localhost", a missing
// port and another port expect 421, and so does the last value, which begins with the right text
// and would pass a mere prefix check.
TEST_F(AssetServerTest, HostMustBeTheLoopbackOrigin) {
  const std::string port = std::to_string(server->port);
  EXPECT_EQ(raw("GET", "/index.html"), 200);
  for (const std::string& host :
       std::vector<std::string>{"localhost:" + port, "evil.example:" + port, "127.0.0.1", "127.0.0.1:1",
                                "127.0.0.1:" + port + ".evil.example"})
    EXPECT_EQ(raw("GET", "/index.html", host), 421) << host;
}

TEST_F(AssetServerTest, FilesAreSentAsTheyAreWhateverTheClientAccepts) {
  const std::string script = "let a=1;";
  for (const char* accepts : {"br", "gzip, deflate, br", "gzip", "identity"}) {
    httplib::Client c("127.0.0.1", server->port);
    // With decompression on, the client could unpack an encoded body by itself, and the body
    // comparison below would pass although the file was not sent as it is.
    c.set_decompress(false);
    auto res = c.Get("/js/app.js", {{"Accept-Encoding", accepts}});
    ASSERT_TRUE(res) << accepts;
    EXPECT_EQ(res->status, 200) << accepts;
    EXPECT_EQ(res->get_header_value("Content-Encoding"), "") << accepts;
    EXPECT_EQ(res->body, script) << accepts;
  }
}

// Sixteen threads of twenty requests have to give 320 complete answers. Each thread uses its own
// client, and the shared counter is atomic and is read after the joins. The last lines check that
// after stop() the same port no longer answers.
TEST_F(AssetServerTest, ManyConcurrentRequests) {
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      httplib::Client c("127.0.0.1", server->port);
      for (int k = 0; k < 20; ++k) {
        auto r = c.Get("/assets/meshes/visual/base.STL");
        // Failures are counted rather than asserted inside the thread: a lost, refused or
        // shortened reply leaves the total below 320.
        if (r && r->status == 200 && r->body.size() == 1000) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 16 * 20);
  server->stop();
  httplib::Client c("127.0.0.1", server->port);
  c.set_connection_timeout(1, 0);
  EXPECT_FALSE(c.Get("/index.html"));
}

// Other local clients that open connections and sit on them: idle ones,
// ones that send half a request, and one that asks for a large file and
// never reads the answer.
class AssetServerSiege : public ::testing::Test {
 protected:
  using TcpClient = server::testing::TcpClient;
  static constexpr std::size_t LARGE = std::size_t{16} << 20;  // more than loopback's buffers hold

  // Only the page is written here and no server is started, because each test picks its own
  // limits. start() must come before client(), request() or page_request(), since they read the
  // server's port.
  void SetUp() override { write(t.path / "index.html", "<html>hi</html>"); }
  // A client that asks for a file larger than the loopback's buffers and does
  // not read the answer.
  std::unique_ptr<TcpClient> not_reading() {
    write(t.path / "large.STL", std::string(LARGE, 'm'));
    auto c = client();
    c->send_raw(request("/large.STL"));
    return c;
  }
  void start(const ConnectionLimits& limits) {
    server = std::make_unique<AssetHttpServer>(t.path, limits);
    server->start();
  }
  std::unique_ptr<TcpClient> client() { return std::make_unique<TcpClient>(server->port); }
  // Anything passed in extra has to be whole header lines, each with its own CRLF, because the
  // CRLF appended after it forms the blank line that ends the request.
  std::string request(const std::string& target, const std::string& extra = "") const {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port) + "\r\n" + extra +
           "\r\n";
  }
  // The page's own request on a fresh connection, as a page load makes it.
  int page_request() const {
    httplib::Client c("127.0.0.1", server->port);
    c.set_connection_timeout(5, 0);
    c.set_read_timeout(5, 0);
    auto r = c.Get("/index.html");
    return r ? r->status : -1;
  }
  TempDir t;
  std::unique_ptr<AssetHttpServer> server;
};

TEST_F(AssetServerSiege, ThePageIsAnsweredWhileOthersHoldConnections) {
  // Deadlines far beyond the test: only the way connections are held keeps
  // the page from waiting behind them.
  ConnectionLimits limits;
  // With a single worker, one connection that held it while idle, half sent or unread would block
  // the page requests at the end of the test.
  limits.workers = 1;
  limits.idle_timeout = limits.request_timeout = limits.write_timeout = std::chrono::seconds(60);
  start(limits);
  std::vector<std::unique_ptr<TcpClient>> others;
  for (int i = 0; i < 50; ++i) others.push_back(client());
  for (int i = 0; i < 8; ++i) {
    others.push_back(client());
    // The first 20 characters are "GET /index.html HTTP", so not even the request line is complete
    // and the server has to go on waiting for more.
    others.back()->send_raw(request("/index.html").substr(0, 20));
  }
  others.push_back(not_reading());
  // Its answer has begun: the one worker has made it.
  char head[12];
  pollfd pf{others.back()->fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&pf, 1, 5000), 1);
  // Takes just the 12 characters of "HTTP/1.1 200" and leaves the rest unread, so the large answer
  // stays stuck in sending while the page is requested. The poll before it bounds the wait for the
  // first byte to five seconds.
  ASSERT_EQ(::recv(pf.fd, head, sizeof head, MSG_WAITALL), 12);
  EXPECT_EQ(std::string(head, 12), "HTTP/1.1 200");
  EXPECT_EQ(page_request(), 200);
  EXPECT_EQ(page_request(), 200);
}

TEST_F(AssetServerSiege, DeadlinesCloseConnectionsThatSitIdleTrickleOrDoNotRead) {
  // Each part of this test trips one deadline. The trickling client sends a byte every 20 ms, well
  // within the 100 ms idle limit, so it is the 300 ms limit on the whole request that has to stop
  // it.
  ConnectionLimits limits;
  limits.idle_timeout = std::chrono::milliseconds(100);
  limits.request_timeout = std::chrono::milliseconds(300);
  limits.write_timeout = std::chrono::milliseconds(300);
  start(limits);

  auto idle = client();
  EXPECT_TRUE(idle->closed_by_server(std::chrono::seconds(5)));

  // One byte every 20 ms would take over a second for the whole request.
  auto trickling = client();
  const std::string text = request("/index.html", "User-Agent: a slow one\r\n");
  std::string answer;
  for (char byte : text) {
    trickling->send_raw(std::string(1, byte));
    pollfd pf{trickling->fd(), POLLIN, 0};
    // The poll is both the 20 ms pause and the way out: once the server has answered or closed,
    // sending stops. With a five-digit port the request is 75 bytes, about 1.5 s at this pace, so
    // the deadline falls long before its end.
    if (::poll(&pf, 1, 20) > 0) break;
  }
  answer = trickling->read_until_closed(std::chrono::seconds(5));
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 408") << answer.substr(0, 40);

  auto stalled = not_reading();
  std::this_thread::sleep_for(std::chrono::seconds(1));  // past the write deadline, reading nothing
  // A complete answer would be headers plus LARGE bytes. Receiving fewer than LARGE shows that the
  // server gave up in the middle and did not resume once reading began.
  EXPECT_LT(stalled->read_until_closed(std::chrono::seconds(5)).size(), LARGE);

  EXPECT_EQ(page_request(), 200);
}

TEST_F(AssetServerSiege, RequestsPerConnectionAndConnectionsAreCapped) {
  ConnectionLimits limits;
  limits.keep_alive_max = 3;
  limits.max_connections = 4;
  // A long idle limit rules out idleness as the reason for the closings below, which leaves the
  // two caps.
  limits.idle_timeout = std::chrono::seconds(60);
  start(limits);

  // Four requests at once: three answers, the last with "Connection: close".
  auto pipelined = client();
  pipelined->send_raw(request("/index.html") + request("/index.html") + request("/index.html") +
                      request("/index.html"));
  // Reading until the server closes is part of the check: the connection has to end after the
  // third answer, with the fourth request left unanswered.
  const std::string answers = pipelined->read_until_closed(std::chrono::seconds(5));
  std::size_t count = 0;
  for (std::size_t at = answers.find("HTTP/1.1 200"); at != std::string::npos;
       at = answers.find("HTTP/1.1 200", at + 1))
    ++count;
  EXPECT_EQ(count, 3u);
  EXPECT_NE(answers.find("Connection: close"), std::string::npos);

  // Eight idle connections and the page's: the five held longest give way.
  std::vector<std::unique_ptr<TcpClient>> idle;
  for (int i = 0; i < 8; ++i) idle.push_back(client());
  EXPECT_EQ(page_request(), 200);
  // Eight idle connections and the page's make nine against a limit of four, so 9 - 4 = 5 have to
  // go, the oldest first. The page's own connection is the newest and is still served.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(idle[i]->closed_by_server(std::chrono::seconds(5))) << i;
  for (int i = 5; i < 8; ++i) {
    pollfd pf{idle[i]->fd(), POLLIN, 0};
    // A closed connection would be readable, as end of stream, so a result of 0 means it is still
    // open with nothing sent. No wait is needed, as the five closings have already been seen.
    EXPECT_EQ(::poll(&pf, 1, 0), 0) << i;
  }
}

TEST(UiPrefs, CleaningTable) {
  std::vector<ordered_json> many;
  // Every fifth entry is a number, which leaves exactly 200 texts, beginning with "m1". The order
  // of the steps shows in the count: cutting to 200 entries before dropping the numbers would
  // leave only 160.
  for (int i = 0; i < 250; ++i)
    many.push_back(i % 5 == 0 ? ordered_json(i) : ordered_json("m" + std::to_string(i)));
  const std::string long_name(80, 'n');
  // Seventy copies of a character that takes three bytes in UTF-8. A limit of 64 characters keeps
  // 64 * 3 = 192 bytes; a limit counted in bytes would cut far earlier and could split a
  // character.
  const std::string long_zh = std::string(70 * 0 + 0, ' ') + [] {
    std::string s;
    for (int i = 0; i < 70; ++i) s += "示";
    return s;
  }();
  struct Case {
    const char* name;
    ordered_json in;
    std::function<void(const ordered_json&)> check;
  };
  // Cleaning works key by key: a value of the wrong type falls back to its default while its valid
  // neighbours survive, as the row with 1 and true shows. Only when the whole input is not an
  // object, or nothing in it is usable, do the plain defaults result.
  const Case cases[] = {
      {"a list is the default", ordered_json::array({1, 2}),
       [](const ordered_json& o) { EXPECT_EQ(o, ui_prefs::default_prefs()); }},
      {"null is the default", nullptr,
       [](const ordered_json& o) { EXPECT_EQ(o, ui_prefs::default_prefs()); }},
      {"250 names, some numbers: the first 200 texts",
       {{"items", {{"motions", many}}}},
       [](const ordered_json& o) {
         const auto& m = o["items"]["motions"];
         ASSERT_EQ(m.size(), 200u);
         EXPECT_EQ(m[0], "m1");
         for (const auto& n : m) EXPECT_TRUE(n.is_string());
       }},
      {"an 80-character name keeps 64",
       {{"items", {{"teaches", {long_name}}}}, {"track", {{"teach", long_name}}}},
       [](const ordered_json& o) {
         EXPECT_EQ(o["items"]["teaches"][0], std::string(64, 'n'));
         EXPECT_EQ(o["track"]["teach"], std::string(64, 'n'));
       }},
      {"64 characters, not bytes",
       {{"track", {{"teach", long_zh}}}},
       [](const ordered_json& o) { EXPECT_EQ(o["track"]["teach"].get<std::string>().size(), 64u * 3); }},
      {"a number is not a flag",
       {{"collapsed", {{"targets", 1}, {"motions", true}}}},
       [](const ordered_json& o) {
         EXPECT_EQ(o["collapsed"]["targets"], false);
         EXPECT_EQ(o["collapsed"]["motions"], true);
       }},
      {"other keys dropped",
       {{"evil", 1}, {"targets_tcp", true}, {"collapsed", {{"x", true}}}},
       [](const ordered_json& o) {
         EXPECT_FALSE(o.contains("evil"));
         EXPECT_FALSE(o["collapsed"].contains("x"));
         EXPECT_EQ(o["targets_tcp"], true);
       }},
      {"wrong shapes keep defaults",
       {{"items", {{"motions", "abc"}}}, {"track", 5}, {"collapsed", "x"}},
       [](const ordered_json& o) { EXPECT_EQ(o, ui_prefs::default_prefs()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(ui_prefs::clean_prefs(c.in));
  }
}

TEST(UiPrefs, FilesNeverCrashAndSavesAreCleaned) {
  TempDir t;
  const fs::path f = t.path / "viz_ui_prefs.json";
  EXPECT_EQ(ui_prefs::load_prefs(f), ui_prefs::default_prefs());  // missing
  // The inputs run from empty and cut-off text to very deep nesting and a byte that is not valid
  // UTF-8. The valid text has to stay last, because the check after the loop reads what it left in
  // the file.
  for (const std::string& text :
       std::vector<std::string>{"", "{", "[1,2]", "\"x\"", std::string(100000, '['),
                                "{\"items\":{\"motions\":[\"\xff\"]}}", "{\"track\":{\"open\":true}}"}) {
    write(f, text);
    EXPECT_NO_THROW(ui_prefs::load_prefs(f)) << text.substr(0, 20);
  }
  EXPECT_EQ(ui_prefs::load_prefs(f)["track"]["open"], true);
  for (const auto& fault : quorvel::testing::unusable_settings_files(
           R"("track": {"open": true}, "targets_tcp": true)", "items")) {
    SCOPED_TRACE(fault.name);
    const fs::path at = t.path / "faults" / "viz_ui_prefs.json";
    // Each fault starts in an empty directory, so what an earlier one planted cannot influence the
    // next.
    fs::remove_all(at.parent_path());
    fs::create_directories(at.parent_path());
    fault.plant(at);
    EXPECT_EQ(ui_prefs::load_prefs(at), ui_prefs::default_prefs());
  }
  // Saving a list succeeds, because the input is cleaned before it is written and a list cleans to
  // the defaults.
  auto [ok, err] = ui_prefs::save_prefs(ordered_json::array({1}), f);
  EXPECT_TRUE(ok) << err;
  EXPECT_EQ(ui_prefs::load_prefs(f), ui_prefs::default_prefs());
  ordered_json in = ui_prefs::default_prefs();
  in["track"]["teach"] = "示教一";
  ASSERT_TRUE(ui_prefs::save_prefs(in, f).first);
  std::ifstream r(f);
  const std::string text((std::istreambuf_iterator<char>(r)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("示教一"), std::string::npos);
  EXPECT_NE(text.find("\n  \"items\""), std::string::npos);
  // Missing parent directories are not created when saving; the failure comes back as false in the
  // pair.
  EXPECT_FALSE(ui_prefs::save_prefs(in, t.path / "no" / "dir" / "f.json").first);
}

TEST(GlFailure, ProbeDecisionTable) {
  struct Case {
    bool mac;
    const char* mode;
    bool saved;
    int fails;
    ProbeFailStep step;
    const char* body;
    GlBox box;
  };
  // Only "auto" off the Mac takes the step to software rendering, and there the saved flag decides
  // between a restart question and a warning. The other rows count failures: with the limit of 2
  // passed below, the first and second still show a warning and the third shows no box.
  const Case cases[] = {
      {false, "auto", true, 0, ProbeFailStep::save_software, "gl_err_body_switch", GlBox::restart_question},
      {false, "auto", false, 0, ProbeFailStep::save_software, "gl_err_body_switch_nosave", GlBox::warning},
      {false, "software", false, 1, ProbeFailStep::count_failure, "gl_err_body_stuck", GlBox::warning},
      {false, "desktop", false, 2, ProbeFailStep::count_failure, "gl_err_body_stuck", GlBox::warning},
      {false, "angle", false, 3, ProbeFailStep::count_failure, "gl_err_body_stuck", GlBox::none},
      {true, "auto", false, 1, ProbeFailStep::count_failure, "gl_err_body_mac", GlBox::warning},
      {true, "auto", false, 2, ProbeFailStep::count_failure, "gl_err_body_mac", GlBox::warning},
      {true, "auto", false, 3, ProbeFailStep::count_failure, "gl_err_body_mac", GlBox::none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mac ? "mac " : "other ") + c.mode + " fails=" + std::to_string(c.fails));
    EXPECT_EQ(probe_fail_step(c.mac, c.mode), c.step);
    const ProbeFailPlan p = probe_fail_plan(c.mac, c.mode, c.saved, c.fails, 2);
    EXPECT_EQ(p.body_key, c.body);
    EXPECT_EQ(p.box, c.box);
  }
  EXPECT_EQ(load_fail_keys("load").title, "viz_fail_title_load");
  EXPECT_EQ(load_fail_keys("render-process").log, "log_viz_render_process_gone");
  EXPECT_EQ(load_fail_keys("timeout").body, "viz_fail_body_timeout");
  // An unknown kind falls back to the timeout texts, so a caller gets usable keys for it.
  EXPECT_EQ(load_fail_keys("whatever").body, "viz_fail_body_timeout");
}

TEST(GlFailure, ReportRowsAndRedaction) {
  // The label is padded to 22 characters and a space follows. The next row gives the same padding
  // to a label of two Chinese characters, so this function counts characters, neither bytes nor
  // screen columns.
  EXPECT_EQ(report_row("OS", "x"), "OS" + std::string(20, ' ') + " x");
  EXPECT_EQ(report_row("时间", "t"), "时间" + std::string(20, ' ') + " t");
  // This one counts screen columns instead: four wide characters take 8 and the letters and blanks
  // 4, which makes 12, so 9 blanks fill the label up to 21.
  EXPECT_EQ(gl_probe_row("建 GL 上下文", "成功"), "建 GL 上下文" + std::string(21 - 12, ' ') + " 成功");
  EXPECT_EQ(redact("a tok123 b tok123", {"tok123", ""}), "a *** b ***");
}

}  // namespace
}  // namespace quorvel::workspace
