// The shared HTTP routine against loopback servers: collected and streamed
// bodies, headers both ways, error statuses, redirects (never down from
// https), time-outs, progress, the body cap and TLS verification.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "cloud/http_client.h"
#include "tests/cloud/loopback_server.h"
#include "tests/cloud/test_certificate.h"

namespace quorvel::cloud {
namespace {

using testing::LoopbackServer;
using testing::TestCertificate;

// One server with a route per behaviour.
class HttpClientTest : public ::testing::Test {
 protected:
  // The handlers run on the server's threads while the test waits in http_request, so what they
  // record for the test is either atomic or guarded by the mutex.
  void SetUp() override {
    auto& s = server.http();
    s.Get("/hello", [this](const httplib::Request&, httplib::Response& res) {
      // Counting the visits lets a test show that a request was not sent at all, which the
      // client's result alone could not prove.
      ++hellos;
      res.set_header("X-Answer", "42");
      res.set_content("hello world", "text/plain");
    });
    s.Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      // The whole request is copied under the lock; the test takes the same lock before it looks
      // at the copy.
      std::lock_guard lock(mu);
      seen = req;
      res.set_content(req.body, "application/octet-stream");
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("{\"gone\":true}", "application/json");
    });
    s.Get("/hop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/hello"); });
    s.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
    // To this server under a name the web-address rule does not take for
    // this machine: it stands for another one (libcurl reaches
    // "*.localhost" on the loopback without asking a resolver).
    s.Get("/away", [this](const httplib::Request&, httplib::Response& res) {
      // The port is read when the request arrives, by which time the server has been started and
      // has one.
      res.set_redirect("http://elsewhere.localhost:" + std::to_string(server.port()) + "/hello");
    });
    // 100 bytes with their length, one every 50 ms.
    s.Get("/trickle", [](const httplib::Request&, httplib::Response& res) {
      // One byte per 50 ms is about 20 bytes a second, so the full reply would take some five
      // seconds. A failed write returns false and ends the sending once the client has gone.
      res.set_content_provider(100, "text/plain", [](size_t, size_t, httplib::DataSink& sink) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return sink.write("t", 1);
      });
    });
    s.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
        // The offset is the number of bytes already sent. After four blocks of 65536, 262144 bytes
        // in all, done() closes the chunked reply; no length is announced at any point.
        if (offset >= 4 * 65536) {
          sink.done();
          return true;
        }
        const std::string block(65536, 'x');
        sink.write(block.data(), block.size());
        return true;
      });
    });
    s.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      // Keeps back the whole reply, status line included, far longer than the 300 ms limits used
      // by the time-out test.
      server.wait_release(std::chrono::seconds(10));
      res.set_content("late", "text/plain");
    });
    // Started last, so that every route is in place before the first request can come in.
    server.start();
  }

  LoopbackServer server;
  // Guards seen, which the /echo handler writes and the test body reads.
  std::mutex mu;
  httplib::Request seen;
  std::atomic<int> hellos{0};
};

TEST_F(HttpClientTest, GetCollectsBodyStatusHeadersAndAddress) {
  HttpRequest req;
  req.url = server.base() + "/hello";
  const auto res = http_request(req);
  EXPECT_TRUE(res.transport_ok()) << res.transport_error;
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "hello world");
  // Sent as "X-Answer" and asked for in lower case: the lookup must ignore letter case, as HTTP
  // header names do.
  EXPECT_EQ(res.header("x-answer"), "42");
  EXPECT_EQ(res.effective_url, server.base() + "/hello");
}

TEST_F(HttpClientTest, PostSendsBodyAndHeadersWithoutExpect) {
  HttpRequest req;
  req.method = "POST";
  req.url = server.base() + "/echo?a=1&b=2";
  req.headers = {{"Content-Type", "application/json; charset=utf-8"}, {"X-Probe", "yes"}};
  // The three escaped bytes are one UTF-8 character, so the body has 9 characters but 11 bytes.
  // The Content-Length checked below must be 11.
  req.body = "{\"k\":\"\xE4\xB8\xAD\"}";
  const auto res = http_request(req);
  ASSERT_TRUE(res.transport_ok()) << res.transport_error;
  EXPECT_EQ(res.body, req.body);
  std::lock_guard lock(mu);
  EXPECT_EQ(seen.get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(seen.get_header_value("X-Probe"), "yes");
  EXPECT_EQ(seen.get_header_value("Content-Length"), std::to_string(req.body.size()));
  // libcurl can add "Expect: 100-continue" to a POST by itself and then hold the body back while
  // it waits for the server's go-ahead. The request has to go out without it.
  EXPECT_FALSE(seen.has_header("Expect"));
}

// transport_ok() only says that an exchange was completed; the status is a separate matter. A
// caller must check both, and the body of an error reply is kept for it to read.
TEST_F(HttpClientTest, ErrorStatusIsAnAnswerNotATransportFailure) {
  HttpRequest req;
  req.url = server.base() + "/missing";
  const auto res = http_request(req);
  EXPECT_TRUE(res.transport_ok());
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "{\"gone\":true}");
}

TEST_F(HttpClientTest, RedirectsFollowedOnlyWhenAskedAndBounded) {
  HttpRequest req;
  req.url = server.base() + "/hop";
  // follow_redirects is left at its default, which follows. The result then describes the last
  // reply, and effective_url names the address that gave it.
  auto res = http_request(req);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "hello world");
  EXPECT_EQ(res.effective_url, server.base() + "/hello");

  // With following turned off the 302 itself is the result, and its Location is handed over as the
  // server wrote it, still relative.
  req.follow_redirects = false;
  res = http_request(req);
  EXPECT_EQ(res.status, 302);
  EXPECT_EQ(res.header("Location"), "/hello");

  req.follow_redirects = true;
  req.url = server.base() + "/loop";
  // The route points to itself, so this bound is what ends the chain. Going past it is a transport
  // failure, not a 302 result.
  req.max_redirects = 3;
  res = http_request(req);
  EXPECT_FALSE(res.transport_ok());
  EXPECT_EQ(res.transport_code, 47);  // CURLE_TOO_MANY_REDIRECTS
}

TEST_F(HttpClientTest, ARedirectElsewhereOverPlainHttpIsRefusedBeforeItsRequest) {
  HttpRequest req;
  req.url = server.base() + "/away";
  const auto res = http_request(req);
  EXPECT_FALSE(res.transport_ok());
  EXPECT_TRUE(res.redirect_refused);
  EXPECT_TRUE(res.body.empty());
  // The other name leads back to this same server, so a followed redirect would have reached
  // /hello and raised the count. Zero shows that the refusal came before the second request.
  EXPECT_EQ(hellos.load(), 0);
}

TEST_F(HttpClientTest, TheTakenReplysHeadComesBeforeItsBody) {
  HttpRequest req;
  req.url = server.base() + "/hop";
  std::vector<long> heads;
  std::string answer;
  // Starts at 1 so that the 0 expected later can only have been set by the callback.
  std::size_t body_then = 1;
  // Runs once the head of the reply to be used is complete; returning true lets the body come.
  // Looking at the body size here shows that none of it was collected earlier.
  req.on_head = [&](const HttpResponse& head) {
    heads.push_back(head.status);
    answer = head.header("X-Answer");
    body_then = head.body.size();
    return true;
  };
  auto res = http_request(req);
  EXPECT_EQ(res.body, "hello world");
  EXPECT_EQ(heads, std::vector<long>{200}) << "the redirect's own head is passed over";
  EXPECT_EQ(answer, "42");
  EXPECT_EQ(body_then, 0u);

  // Refused on its head: none of the body is taken.
  bool streamed = false;
  req.on_head = [](const HttpResponse&) { return false; };
  // The assignment both records that a block arrived and returns true, so this callback would not
  // stop the transfer itself. The abort is therefore down to on_head.
  req.on_body = [&](std::string_view) { return streamed = true; };
  res = http_request(req);
  EXPECT_TRUE(res.aborted);
  EXPECT_FALSE(streamed);
}

TEST_F(HttpClientTest, ATrickleEndsAtTheLowSpeedBound) {
  HttpRequest req;
  req.url = server.base() + "/trickle";
  // Bytes arrive 50 ms apart, so the 300 ms of silence is not reached. The rate of about 20 bytes
  // a second is far below 1024, and that lasting for the low-speed period is what ends the
  // transfer.
  req.stall_timeout_ms = 300;  // bytes keep moving: never reached
  req.low_speed_bytes_s = 1024;
  req.low_speed_ms = 500;
  const auto res = http_request(req);
  EXPECT_FALSE(res.transport_ok());
  EXPECT_TRUE(res.timed_out);
}

TEST_F(HttpClientTest, StreamedBodyWithProgressAndUnknownTotal) {
  HttpRequest req;
  req.url = server.base() + "/chunked";
  std::uint64_t streamed = 0, last_done = 0, max_total = 0;
  // Blocks may be cut differently from the way the server wrote them, so their sizes are added up
  // and the number of calls is not relied on.
  req.on_body = [&](std::string_view block) {
    streamed += block.size();
    return true;
  };
  // The amount done may repeat between calls but must not go down. The largest total is kept, so
  // that a length reported even once would show in the check below.
  req.on_progress = [&](std::uint64_t done, std::uint64_t total, std::uint64_t, std::uint64_t) {
    EXPECT_GE(done, last_done);
    last_done = done;
    max_total = std::max(max_total, total);
    return true;
  };
  const auto res = http_request(req);
  ASSERT_TRUE(res.transport_ok()) << res.transport_error;
  // With on_body set the blocks go to the callback and are not collected as well, so a large
  // download need not fit in memory.
  EXPECT_TRUE(res.body.empty());
  EXPECT_EQ(streamed, 4u * 65536u);
  EXPECT_EQ(max_total, 0u);  // chunked: no length known
}

TEST_F(HttpClientTest, CallbacksStopTheTransfer) {
  HttpRequest req;
  req.url = server.base() + "/chunked";
  req.on_body = [](std::string_view) { return false; };
  auto res = http_request(req);
  EXPECT_TRUE(res.aborted);
  EXPECT_FALSE(res.transport_ok());

  // Taken away so that the second request can only be stopped by the progress callback.
  req.on_body = nullptr;
  req.on_progress = [](std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t) { return false; };
  res = http_request(req);
  EXPECT_TRUE(res.aborted);
  // With no on_body the reply would be collected here, so an empty body shows that the stop came
  // before any of it was kept.
  EXPECT_TRUE(res.body.empty());
}

TEST_F(HttpClientTest, BodyCapStopsLongReplies) {
  HttpRequest req;
  req.url = server.base() + "/chunked";
  // Lies between one block and two (65536 and 131072 bytes). A chunked reply announces no length,
  // so the cap has to work by counting the bytes as they arrive.
  req.max_body_bytes = 100000;
  auto res = http_request(req);
  EXPECT_TRUE(res.too_large);
  EXPECT_FALSE(res.transport_ok());
  // The cap is inclusive: 262144 bytes against a cap of 262144 pass, and only a longer reply is
  // too large.
  req.max_body_bytes = 4 * 65536;  // exactly the reply's size passes
  res = http_request(req);
  EXPECT_TRUE(res.transport_ok()) << res.transport_error;
  EXPECT_FALSE(res.too_large);
}

TEST_F(HttpClientTest, TimeOutsEndStalledReplies) {
  HttpRequest req;
  req.url = server.base() + "/stall";
  req.stall_timeout_ms = 300;
  auto res = http_request(req);
  EXPECT_TRUE(res.timed_out);
  // The server has not sent even its status line, so there is no status to report and it stays 0.
  EXPECT_EQ(res.status, 0);
  // The stall limit is set to 0 to take it out of play, so that the limit on the whole request is
  // tried by itself.
  req.stall_timeout_ms = 0;
  req.total_timeout_ms = 300;
  res = http_request(req);
  EXPECT_TRUE(res.timed_out);
  EXPECT_FALSE(res.transport_error.empty());
}

TEST(HttpClient, RefusedConnectionsAndUnsupportedAddresses) {
  int port = 0;
  {
    LoopbackServer closed;  // take a free port, then let it go
    closed.start();
    port = closed.port();
  }
  HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto res = http_request(req);
  EXPECT_FALSE(res.transport_ok());
  EXPECT_EQ(res.status, 0);
  // The system turns the connection down at once when nobody listens on the port, and that must be
  // told apart from a server too slow to answer.
  EXPECT_FALSE(res.timed_out);

  // Two schemes other than http and https, and an address with no scheme at all, which must not be
  // completed by guessing one.
  for (const char* url : {"ftp://127.0.0.1/", "file:///etc/passwd", "127.0.0.1/"}) {
    req.url = url;
    res = http_request(req);
    EXPECT_FALSE(res.transport_ok()) << url;
  }
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  req.method = "DELETE";
  EXPECT_FALSE(http_request(req).transport_ok());
}

TEST(HttpClient, TlsVerifiedAgainstTrustedAuthorityOnly) {
  TestCertificate cert;
  LoopbackServer tls(cert);
  tls.http().Get("/hello", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secure", "text/plain");
  });
  tls.start();

  HttpRequest req;
  req.url = tls.base() + "/hello";
  auto res = http_request(req);  // system store only: the test authority is unknown
  EXPECT_FALSE(res.transport_ok());
  // The certificate is checked during the TLS handshake, before any HTTP is exchanged, so there is
  // neither a status nor a body.
  EXPECT_EQ(res.status, 0);
  EXPECT_TRUE(res.body.empty());

  // Naming the test authority is the only change, so the success that follows is due to it.
  req.ca_file = cert.ca_file;
  res = http_request(req);
  EXPECT_TRUE(res.transport_ok()) << res.transport_error;
  EXPECT_EQ(res.body, "secure");

  // The certificate names 127.0.0.1 and localhost, nothing else.
  req.url = "https://127.0.0.2:" + std::to_string(tls.port()) + "/hello";
  res = http_request(req);
  EXPECT_FALSE(res.transport_ok());
}

TEST(HttpClient, RedirectFromHttpsToHttpIsNeverFollowed) {
  LoopbackServer plain;
  plain.http().Get("/landing", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("plain", "text/plain");
  });
  plain.start();
  TestCertificate cert;
  LoopbackServer tls(cert);
  // Taken as a text of its own and copied into the handler, so the handler does not refer to the
  // other server.
  const std::string down = plain.base() + "/landing";
  tls.http().Get("/down",
                 [down](const httplib::Request&, httplib::Response& res) { res.set_redirect(down); });
  tls.start();

  HttpRequest req;
  req.url = tls.base() + "/down";
  // With the authority accepted the TLS part succeeds, which leaves the step down to plain http as
  // the reason for the failure.
  req.ca_file = cert.ca_file;
  const auto res = http_request(req);
  EXPECT_FALSE(res.transport_ok());
  EXPECT_NE(res.body, "plain");

  // The same page is fetched directly, which shows that it was reachable and that only the way to
  // it through https was refused.
  req.url = plain.base() + "/landing";  // plain to plain is fine
  EXPECT_EQ(http_request(req).body, "plain");
}

}  // namespace
}  // namespace quorvel::cloud
