// The web-address rule: https with a host, or plain http to this machine,
// and nothing that only looks like either.
#include "common/web_address.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel {
namespace {

TEST(WebAddress, HttpsAnywhereAndHttpOnlyToThisMachine) {
  struct Case {
    const char* url;
    bool allowed;
    bool loopback;
  };
  const Case cases[] = {
      {"https://updates.example.com/p.bin", true, false},
      {"HTTPS://updates.example.com/", true, false},
      {"https://user@updates.example.com:8443/p", true, false},
      {"https://127.0.0.1:9/", true, true},
      {"http://127.0.0.1:8080/p?q=1", true, true},
      {"http://127.255.0.1/", true, true},
      {"HTTP://LocalHost:9", true, true},
      {"http://[::1]:9/p", true, true},
      {"http://localhost/  ", true, true},
      // Neither a file, a share, a script nor another program's scheme.
      {"file:///etc/passwd", false, false},
      {"smb://192.0.2.9/share/setup.exe", false, false},
      {"javascript:alert(1)", false, false},
      {"ftp://127.0.0.1/p", false, false},
      {"mailto:a@b.example", false, false},
      {"", false, false},
      {"127.0.0.1/p", false, false},
      // No host.
      {"https://", false, false},
      {"https:///etc/passwd", false, false},
      {"https://:443/", false, false},
      // Plain http to another machine, or dressed up as this one.
      {"http://updates.example.com/p", false, false},
      {"http://192.0.2.9/", false, false},
      {"http://128.0.0.1/", false, false},
      {"http://127.0.0.1.evil.example/", false, false},
      {"http://127.0.0.1@evil.example/", false, false},
      {"http://evil.example\\@127.0.0.1/", false, false},
      {"http://evil.example#@127.0.0.1/", false, false},
      {"http://127.1/", false, false},
      {"http://127.0.0.256/", false, false},
      {"http://0x7f000001/", false, false},
      {"http://updates.localhost/", false, false},
      {"http://[::2]/", false, false},
      {"http://localhost:80x/", false, false},
      {" http://127.0.0.1/", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(web_address_allowed(c.url), c.allowed);
    EXPECT_EQ(is_loopback_url(c.url), c.loopback);
  }
}

}  // namespace
}  // namespace quorvel
