/*
 * Downloads update packages from a test HTTP or HTTPS server and checks both the returned Outcome
 * and what is left on disk. Most tests call Updater::download with a URL, a target path, the
 * offered SHA-256 and the offered size, and some add a progress and a stop callback. The rule they
 * share is that the target file exists after success and is gone after a failure. The state behind
 * download_in_progress is not tied to one Updater object, so a test that starts a download on a
 * thread has to stop and join it before it ends.
 */
#include <gtest/gtest.h>

#include "tests/cloud/test_certificate.h"
#include "tests/updater/updater_fixture.h"

namespace quorvel::updater {
namespace {

using namespace testing;

// Members are initialised in declaration order: dir has to exist before up and dest are built from
// it, and service before size is read from its package.
struct UpdateDownload : ::testing::Test {
  TempDir dir;
  UpdateService service;
  Updater up{{.installation = packaged_install(dir.path()), .system = std::make_shared<SimSystem>()}};
  fs::path dest = *up.new_path();
  std::int64_t size = static_cast<std::int64_t>(service.package.size());
};

TEST_F(UpdateDownload, ACorrectPackageIsKeptWithProgressPerPiece) {
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  const Outcome r = up.download(service.url("/pkg/good"), dest, service.sha256, size,
                                [&](std::int64_t d, std::int64_t t) { progress.emplace_back(d, t); });
  ASSERT_TRUE(r.ok) << r.error->err << " " << r.error->detail.value_or("");
  EXPECT_EQ(read_file(dest), service.package);
  // 0 first, then each 256 KiB piece and the shorter last one.
  const std::vector<std::pair<std::int64_t, std::int64_t>> want = {
      {0, size}, {262144, size}, {524288, size}, {size, size}};
  // Exact equality holds because the package is longer than two pieces (524288 bytes) and shorter
  // than three (786432), so the third piece is the short one that ends at size.
  EXPECT_EQ(progress, want);
  EXPECT_FALSE(download_in_progress());
}

TEST_F(UpdateDownload, EveryFailureLeavesNoFile) {
  struct Case {
    const char* name;
    std::string path;
    std::string sha256;
    std::int64_t size;
    UpdateError want;
  };
  const std::int64_t n = size;
  const std::string sha = service.sha256;
  // An offered size of 0 does not mean unknown: the first piece of 262144 bytes already exceeds it
  // and ends the download. The endless stream stops at 786432, which is 3 x 262144 and the first
  // piece boundary above n.
  const Case cases[] = {
      {"announced length differs",
       "/pkg/other_length",
       sha,
       n,
       {.err = "size_mismatch", .got = std::to_string(n + 5), .want = std::to_string(n)}},
      {"ends early without a length",
       "/pkg/early_end",
       sha,
       n,
       {.err = "size_mismatch", .got = std::to_string(n / 2), .want = std::to_string(n)}},
      {"wrong hash", "/pkg/wrong_hash", sha, n, {.err = "sha_mismatch"}},
      {"offer without hash", "/pkg/good", "", n, {.err = "sha_mismatch", .got = sha, .want = ""}},
      {"offer without size",
       "/pkg/no_length",
       sha,
       0,
       {.err = "size_mismatch", .got = "262144", .want = "0"}},
      {"endless stream cut off at once",
       "/pkg/endless",
       sha,
       n,
       {.err = "size_mismatch", .got = "786432", .want = std::to_string(n)}},
      {"HTTP error", "/pkg/missing", sha, n, {.err = "http", .status = 404}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The target is filled beforehand, so its absence afterwards proves a deletion and not merely
    // that nothing was written.
    write_file(dest, "stale file from before");
    const Outcome r = up.download(service.url(c.path), dest, c.sha256, c.size);
    ASSERT_FALSE(r.ok);
    UpdateError want = c.want;
    // The digest of a wrong package is not known in advance, so it is taken from the result after
    // checking that it differs from the offered one. The case without an offered hash sets got
    // itself, skips this branch and is compared exactly.
    if (want.err == "sha_mismatch" && !want.got) {
      want.got = r.error->got;  // the digest of what arrived
      want.want = sha;
      EXPECT_NE(r.error->got, sha);
    }
    EXPECT_EQ(*r.error, want);
    EXPECT_FALSE(fs::exists(dest));
  }
}

// The announced length is refused on the headers: no byte reaches the
// file and no progress is reported.
TEST_F(UpdateDownload, AnotherAnnouncedLengthIsRefusedBeforeAnythingIsWritten) {
  std::size_t to_file = 0;
  const Updater counting({.installation = up.installation(),
                          .system = std::make_shared<SimSystem>(),
                          .http = [&](HttpRequest req) {
                            // The capture copies the original sink before req.on_body is replaced,
                            // so the wrapper counts the bytes and then passes them on, returning
                            // the sink's own answer.
                            req.on_body = [&to_file, sink = req.on_body](std::string_view bytes) {
                              to_file += bytes.size();
                              return sink(bytes);
                            };
                            return cloud::http_request(req);
                          }});
  int reports = 0;
  const Outcome r = counting.download(service.url("/pkg/other_length"), dest, service.sha256, size,
                                      [&](std::int64_t, std::int64_t) { ++reports; });
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(
      *r.error,
      (UpdateError{.err = "size_mismatch", .got = std::to_string(size + 5), .want = std::to_string(size)}));
  EXPECT_EQ(to_file, 0u);
  // Even the opening report of 0 bytes, which a good download makes, must not come.
  EXPECT_EQ(reports, 0);
  EXPECT_FALSE(fs::exists(dest));
}

TEST_F(UpdateDownload, ARedirectGoesOnlyWhereThePackageCouldComeFromItself) {
  const Outcome away = up.download(service.url("/pkg/redirect_away"), dest, service.sha256, size);
  ASSERT_FALSE(away.ok);
  EXPECT_EQ(away.error->err, "network");
  EXPECT_EQ(service.good_served.load(), 0) << "refused before its request went out";
  EXPECT_FALSE(fs::exists(dest));

  const Outcome home = up.download(service.url("/pkg/redirect_home"), dest, service.sha256, size);
  EXPECT_TRUE(home.ok);
  // The counter covers both downloads: 0 after the first and 1 after the second, so only the
  // redirect home reached the good package.
  EXPECT_EQ(service.good_served.load(), 1);
}

TEST(UpdateDownloadTransport, ATrickleEndsAtTheLowSpeedBound) {
  TempDir dir;
  UpdateService slow(100);  // 5 s at one byte every 50 ms
  const Updater up({.installation = packaged_install(dir.path()), .system = std::make_shared<SimSystem>()});
  const fs::path dest = *up.new_path();
  // The empty braces leave out the progress and stop callbacks so that the last argument, the
  // low-speed bound, can be set to 1. The offered size matches the 100 bytes, so the slow pace is
  // what ends the transfer.
  const Outcome r = up.download(slow.url("/pkg/trickle"), dest, slow.sha256, 100, {}, {}, 1);
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.error->err, "network");
  EXPECT_FALSE(fs::exists(dest));
}

// Here the response breaks a length it announced, which counts as a transport failure. A body that
// ends early without an announced length gives size_mismatch instead.
TEST_F(UpdateDownload, ALengthCutShortIsANetworkError) {
  const Outcome r = up.download(service.url("/pkg/cut"), dest, service.sha256, size);
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.error->err, "network");
  EXPECT_TRUE(r.error->detail);
  EXPECT_FALSE(fs::exists(dest));
}

TEST_F(UpdateDownload, NoLengthReportsAgainstTheOfferedSize) {
  // No report can carry -1, so the final comparison also fails if the callback never ran.
  std::int64_t last_total = -1;
  const Outcome r = up.download(service.url("/pkg/no_length"), dest, service.sha256, size,
                                [&](std::int64_t, std::int64_t t) { last_total = t; });
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(last_total, size);
}

TEST_F(UpdateDownload, AStopRequestAbortsAndDeletes) {
  int pieces = 0;
  // The offer of 1 GiB keeps the size check from ending the endless stream first. The opening
  // report has done == 0 and adds nothing to pieces, so the stop answer turns true after the
  // second real piece and no third one may be reported.
  const Outcome r = up.download(
      service.url("/pkg/endless"), dest, service.sha256, 1 << 30,
      [&](std::int64_t done, std::int64_t) { pieces += done > 0; }, [&] { return pieces >= 2; });
  EXPECT_EQ(r.error, UpdateError{.err = "aborted"});
  EXPECT_EQ(pieces, 2);
  EXPECT_FALSE(fs::exists(dest));
}

TEST_F(UpdateDownload, OneDownloadAtATime) {
  std::atomic<bool> started{false};
  std::atomic<bool> stop{false};
  std::thread first([&] {
    up.download(
        service.url("/pkg/endless"), dest, service.sha256, 1 << 30,
        [&](std::int64_t, std::int64_t) { started = true; }, [&] { return stop.load(); });
  });
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The first report has set started, so the other thread is inside download by now. The checks up
  // to the join are EXPECT and not ASSERT: an early return would destroy a joinable std::thread,
  // which ends the process.
  EXPECT_TRUE(download_in_progress());
  // Another target path is used, so the refusal is shown to cover the whole process and not just
  // one file.
  const Outcome second = up.download(service.url("/pkg/good"), dir / "other", service.sha256, size);
  EXPECT_EQ(second.error, UpdateError{.err = "busy"});
  EXPECT_FALSE(fs::exists(dir / "other"));
  stop = true;
  first.join();
  EXPECT_FALSE(download_in_progress());
}

TEST(UpdateDownloadTransport, PlainHttpOnlyFromLoopback) {
  TempDir dir;
  bool called = false;
  const Updater up({.installation = packaged_install(dir.path()),
                    .system = std::make_shared<SimSystem>(),
                    .http = [&](const HttpRequest&) {
                      called = true;
                      return HttpResponse{};
                    }});
  const fs::path dest = *up.new_path();
  write_file(dest, "stale");
  // The last URL begins with the loopback address as text but names another host, so comparing
  // prefixes would not be enough. The ftp URL shows that a loopback host does not excuse another
  // scheme.
  for (const char* url :
       {"http://updates.example.com/p.bin", "ftp://127.0.0.1/p", "http://127.0.0.1.example.com/p"}) {
    SCOPED_TRACE(url);
    const Outcome r = up.download(url, dest, "00", 2);
    EXPECT_EQ(r.error->err, "network");
    EXPECT_FALSE(fs::exists(dest));
  }
  EXPECT_FALSE(called);
}

TEST(UpdateDownloadTransport, HttpsWithAVerifiedCertificate) {
  TempDir dir;
  cloud::testing::TestCertificate cert;
  cloud::testing::LoopbackServer server(cert);
  // At 300000 bytes the body is longer than one piece of 262144.
  const std::string body(300000, 'q');
  server.http().Get("/p", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/octet-stream");
  });
  server.start();
  const Installation inst = packaged_install(dir.path());
  const Updater trusting(
      {.installation = inst, .system = std::make_shared<SimSystem>(), .ca_file = cert.ca_file});
  const Updater strict({.installation = inst, .system = std::make_shared<SimSystem>()});
  const fs::path dest = *trusting.new_path();
  const auto size = static_cast<std::int64_t>(body.size());
  const std::string url = "https://localhost:" + std::to_string(server.port()) + "/p";

  // The refusal is tried first, since a file left by the successful download would spoil the check
  // that nothing was written. The two updaters differ only in ca_file.
  const Outcome refused = strict.download(url, dest, sha256_hex(body), size);
  EXPECT_EQ(refused.error->err, "network") << "an unknown certificate is refused";
  EXPECT_FALSE(fs::exists(dest));
  const Outcome ok = trusting.download(url, dest, sha256_hex(body), size);
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(read_file(dest), body);
}

}  // namespace
}  // namespace quorvel::updater
