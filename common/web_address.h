// The web-address rule: the one test of an address before the program lets
// it go to the network on a redirect, downloads a package from it, stores
// it as the cloud service's base address or hands it to the system browser.
//
// An address passes when it is https with a host, or plain http to this
// machine itself (the host exactly 127.x.y.z, localhost or [::1], with no
// user part and a port of digits only): nothing a server sends can then open
// a file, a share, a script or another program, and no secret travels in the
// clear to another machine. The scheme's case does not matter; blanks at the
// end are ignored.
//
// Plain text, no state: any thread. Errors: none; an address that cannot be
// read does not pass.
#pragma once

#include <string_view>

namespace quorvel {

// True when the address passes the rule above.
bool web_address_allowed(std::string_view url);

// True for an http or https address whose host is one of the loopback forms
// above.
bool is_loopback_url(std::string_view url);

}  // namespace quorvel
