/*
 * Judges an address from its text alone, with no name lookup. authority_of cuts out the part
 * between "://" and the path, and loopback_authority splits that into host and port and compares
 * the host with the loopback forms. web_address_allowed asks for just a host with https but for a
 * loopback host with http; is_loopback_url asks for a loopback host with either.
 */
#include "common/web_address.h"

#include <string>

namespace quorvel {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

bool digits_only(std::string_view s) { return s.find_first_not_of("0123456789") == std::string_view::npos; }

// What follows "<scheme>://" of an address with that scheme (any case), up
// to the path, query or fragment; nothing for another scheme.
bool authority_of(std::string_view url, std::string_view scheme, std::string_view& authority) {
  while (!url.empty() &&
         (url.back() == ' ' || url.back() == '\t' || url.back() == '\r' || url.back() == '\n'))
    url.remove_suffix(1);
  const std::string prefix = std::string(scheme) + "://";
  if (url.size() < prefix.size() || lower(url.substr(0, prefix.size())) != prefix) return false;
  authority = url.substr(prefix.size());
  authority = authority.substr(0, authority.find_first_of("/?#"));
  return true;
}

// 127.0.0.0/8 as four decimal parts of at most 255.
bool loopback_quad(std::string_view host) {
  if (host.substr(0, 4) != "127.") return false;
  int parts = 0;
  while (true) {
    const std::size_t dot = host.find('.');
    const std::string_view part = host.substr(0, dot);
    if (part.empty() || part.size() > 3 || !digits_only(part) || std::stoi(std::string(part)) > 255)
      return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return parts == 4;
}

// host[:port] with a loopback host and no user part.
bool loopback_authority(std::string_view authority) {
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority, port;
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    // "[::1]:8080" gives the host "[::1]" and the port ":8080"; the brackets keep the colons of
    // the address from being taken for the port's.
    port = host.substr(close + 1);
    host = host.substr(0, close + 1);
  } else if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
    host = host.substr(0, colon);
  }
  if (!port.empty() && (port.front() != ':' || !digits_only(port.substr(1)))) return false;
  const std::string h = lower(host);
  return h == "localhost" || h == "[::1]" || loopback_quad(h);
}

}  // namespace

bool is_loopback_url(std::string_view url) {
  std::string_view authority;
  return (authority_of(url, "http", authority) || authority_of(url, "https", authority)) &&
         loopback_authority(authority);
}

bool web_address_allowed(std::string_view url) {
  std::string_view authority;
  if (authority_of(url, "https", authority)) {
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
      authority.remove_prefix(at + 1);
    return !authority.empty() && authority.front() != ':';
  }
  return authority_of(url, "http", authority) && loopback_authority(authority);
}

}  // namespace quorvel
