/*
 * Turns URDF text into plain structs, checking sizes and numbers on the way in. read_urdf loads
 * the file, maps each read failure to a UrdfError and hands the bytes to parse_urdf, which walks
 * the root's direct children and builds one record per link or joint element. Numeric attributes
 * go through one strict parser, so a stored number is finite. Missing elements are mostly recorded
 * as flags, empty optionals or defaults, not refused, which leaves it to the callers to decide
 * what they require.
 */
#include "robot_model/urdf_document.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>

#include <tinyxml2.h>

#include "robot_model/model_file.h"

namespace quorvel::robot_model {
namespace {

using tinyxml2::XMLElement;

// Space-separated numbers of an attribute, exactly N of them.
template <std::size_t N>
std::array<double, N> numbers(const XMLElement& e, const char* attr, std::string_view text) {
  std::array<double, N> out{};
  std::size_t n = 0;
  std::size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (true) {
    while (i < text.size() && blank(text[i])) ++i;
    if (i == text.size()) break;
    std::size_t j = i;
    while (j < text.size() && !blank(text[j])) ++j;
    std::string_view token = text.substr(i, j - i);
    // std::from_chars does not accept a leading plus sign, so "+0.5" is handed over as "0.5".
    if (token.starts_with('+')) token.remove_prefix(1);
    double v = 0;
    // from_chars stops at the first character it cannot use and still reports success, so the end
    // pointer is compared as well: "1.5m" yields 1.5 but ends before the "m" and is refused.
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
    // from_chars takes "nan" and "inf", which no model needs and no reader
    // of the page's descriptions can parse.
    if (n == N || ec != std::errc() || end != token.data() + token.size() || !std::isfinite(v)) {
      throw UrdfError(std::string("<") + e.Name() + "> attribute " + attr + " is not " + std::to_string(N) +
                      " numbers: \"" + std::string(text) + "\"");
    }
    // The n == N test above runs before this write, so a fourth value for a three-number attribute
    // throws instead of landing past the end of the array.
    out[n++] = v;
    i = j;
  }
  if (n != N) {
    throw UrdfError(std::string("<") + e.Name() + "> attribute " + attr + " is not " + std::to_string(N) +
                    " numbers: \"" + std::string(text) + "\"");
  }
  return out;
}

// A missing attribute gives 0, while one that is present but empty throws, because numbers<1> then
// finds no value. Callers whose default is not 0 must check for the attribute first.
double number(const XMLElement& e, const char* attr) {
  const char* text = e.Attribute(attr);
  if (!text) return 0;
  return numbers<1>(e, attr, text)[0];
}

const XMLElement* child(const XMLElement* e, const char* name) {
  return e ? e->FirstChildElement(name) : nullptr;
}

UrdfOrigin origin_of(const XMLElement* origin) {
  UrdfOrigin o;
  if (!origin) return o;
  if (const char* xyz = origin->Attribute("xyz")) o.xyz = numbers<3>(*origin, "xyz", xyz);
  if (const char* rpy = origin->Attribute("rpy")) o.rpy = numbers<3>(*origin, "rpy", rpy);
  return o;
}

std::optional<std::string> link_attr(const XMLElement* e) {
  if (!e) return std::nullopt;
  const char* link = e->Attribute("link");
  if (!link) return std::nullopt;
  return std::string(link);
}

UrdfLink read_link(const XMLElement& e) {
  UrdfLink link;
  if (const char* name = e.Attribute("name")) link.name = name;
  const XMLElement* visual = e.FirstChildElement("visual");
  if (!visual) return link;
  if (const XMLElement* origin = visual->FirstChildElement("origin")) {
    link.has_visual_origin = true;
    link.visual_origin = origin_of(origin);
  }
  if (const XMLElement* mesh = child(visual->FirstChildElement("geometry"), "mesh")) {
    link.has_mesh = true;
    if (const char* file = mesh->Attribute("filename")) link.mesh_filename = file;
    const char* scale = mesh->Attribute("scale");
    // A blank scale counts as absent and leaves mesh_scale empty; passed on to numbers<3> it would
    // throw.
    if (scale && std::string_view(scale).find_first_not_of(" \t\r\n") != std::string_view::npos) {
      link.mesh_scale = numbers<3>(*mesh, "scale", scale);
    }
  }
  // The colour is taken from a <color> inside this visual's own material. A material that merely
  // names one defined elsewhere leaves rgba empty.
  if (const XMLElement* color = child(visual->FirstChildElement("material"), "color")) {
    if (const char* rgba = color->Attribute("rgba")) link.rgba = numbers<4>(*color, "rgba", rgba);
  }
  return link;
}

UrdfJoint read_joint(const XMLElement& e) {
  UrdfJoint j;
  if (const char* name = e.Attribute("name")) j.name = name;
  if (const char* type = e.Attribute("type")) j.type = type;
  j.parent = link_attr(e.FirstChildElement("parent"));
  j.child = link_attr(e.FirstChildElement("child"));
  j.origin = origin_of(e.FirstChildElement("origin"));
  if (const XMLElement* axis = e.FirstChildElement("axis")) {
    // The flag records the element, not its xyz: a bare <axis/> sets it and keeps the default 0 0
    // 1.
    j.has_axis = true;
    if (const char* xyz = axis->Attribute("xyz")) j.axis = numbers<3>(*axis, "xyz", xyz);
  }
  if (const XMLElement* limit = e.FirstChildElement("limit")) {
    j.has_limit = true;
    j.lower = number(*limit, "lower");
    j.upper = number(*limit, "upper");
  }
  if (const XMLElement* mimic = e.FirstChildElement("mimic")) {
    UrdfMimic m;
    if (const char* joint = mimic->Attribute("joint")) m.joint = joint;
    // Without this check number() would return 0 for a missing multiplier and replace the default
    // of 1, freezing the mimicking joint at its offset.
    if (mimic->Attribute("multiplier")) m.multiplier = number(*mimic, "multiplier");
    if (mimic->Attribute("offset")) m.offset = number(*mimic, "offset");
    j.mimic = m;
  }
  return j;
}

}  // namespace

UrdfDocument parse_urdf(const std::string& xml) {
  if (xml.size() > MAX_URDF_BYTES) {
    throw UrdfError("URDF is larger than " + std::to_string(MAX_URDF_BYTES) + " bytes");
  }
  tinyxml2::XMLDocument doc;
  if (doc.Parse(xml.data(), xml.size()) != tinyxml2::XML_SUCCESS) {
    throw UrdfError(std::string("URDF is not well-formed XML: ") + doc.ErrorStr());
  }
  const XMLElement* robot = doc.RootElement();
  if (!robot || std::string_view(robot->Name()) != "robot") {
    throw UrdfError("URDF has no <robot> root element");
  }
  // The records hold copies of the names and values, since the pointers tinyxml2 returns die with
  // doc at the end of this function.
  UrdfDocument out;
  if (const char* name = robot->Attribute("name")) out.name = name;
  for (const XMLElement* e = robot->FirstChildElement(); e; e = e->NextSiblingElement()) {
    const std::string_view tag = e->Name();
    if (tag == "link") {
      // Tested before the push, so 512 links pass and the 513th throws without being read.
      if (out.links.size() == MAX_URDF_LINKS) {
        throw UrdfError("URDF has more than " + std::to_string(MAX_URDF_LINKS) + " links");
      }
      out.links.push_back(read_link(*e));
    }
    if (tag == "joint") {
      if (out.joints.size() == MAX_URDF_JOINTS) {
        throw UrdfError("URDF has more than " + std::to_string(MAX_URDF_JOINTS) + " joints");
      }
      out.joints.push_back(read_joint(*e));
    }
  }
  return out;
}

UrdfDocument read_urdf(const std::filesystem::path& file) {
  using Status = ModelFileRead::Status;
  // The cap is given to the reader as well, so an oversized file is reported here by name;
  // parse_urdf repeats the check for callers that bring their own text.
  const ModelFileRead read = read_model_file(file, MAX_URDF_BYTES);
  const std::u8string u8 = file.u8string();
  // u8string() yields char8_t, which does not convert to std::string, so the UTF-8 bytes are
  // copied one by one for the error messages.
  const std::string name(u8.begin(), u8.end());
  switch (read.status) {
    case Status::ok: break;
    case Status::missing:
    case Status::cannot_open: throw UrdfError("cannot open URDF file " + name);
    case Status::not_regular: throw UrdfError("URDF file " + name + " is not a regular file");
    case Status::too_large:
      throw UrdfError("URDF file " + name + " is larger than " + std::to_string(MAX_URDF_BYTES) + " bytes");
    case Status::cannot_read: throw UrdfError("cannot read URDF file " + name);
  }
  return parse_urdf(read.bytes);
}

}  // namespace quorvel::robot_model
