/*
 * Checks scene documents, pulls recorded points and the pose into joint limits, and turns scenes
 * to and from text. Text coming in is parsed, clamped in place and only then validated, so the
 * checks judge the same values the caller receives. Validation walks from the whole document down
 * to single entries; each level hands back the first error text and the level above puts the
 * element's kind and position in front. Motions refer to targets by index, so the target list is
 * checked first and passed along to them. Nothing is shared between calls: the document itself
 * carries all state.
 */
#include "documents/scene_model.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "common/json_text.h"
#include "common/py_format.h"

namespace quorvel::documents::scene_model {
namespace {

// A null pointer stands for an absent member. The type test must come before get_ref, which throws
// when the value is not a string.
bool non_empty_text(const Json* v) {
  return v != nullptr && v->is_string() && !v->get_ref<const std::string&>().empty();
}

bool is_one_of(const Json* v, std::span<const std::string_view> texts) {
  return std::any_of(texts.begin(), texts.end(), [&](std::string_view t) { return is_text(v, t); });
}

bool is_on_off(const Json* v) { return is_text(v, "on") || is_text(v, "off"); }

std::string range_text(double lo, double hi) {
  return "[" + format_double(lo) + ", " + format_double(hi) + "]";
}

std::string gripper_range() { return range_text(GRIPPER_MIN_DEG, GRIPPER_MAX_DEG); }

// Prefixes an element's error with its kind and position.
Problem prefixed(const std::string& prefix, Problem p) {
  // Passes "no error" through unchanged, so callers can wrap a validator's result without testing
  // it first.
  if (p) return prefix + *p;
  return p;
}

// The target a move entry's index names, when there is one.
const Json* indexed_target(const Json& index, const Json& targets) {
  // The caller must have established that the index is an integer. The result points into targets
  // and is valid only while that list is unchanged; null means out of range.
  if (!targets.is_array()) return nullptr;
  const std::size_t n = targets.size();
  // The library keeps unsigned and signed integers apart, and the parser stores non-negative ones
  // as unsigned. Reading these as std::uint64_t keeps a value above the signed maximum from
  // turning negative.
  if (index.is_number_unsigned()) {
    const auto i = index.get<std::uint64_t>();
    return i < n ? &targets[static_cast<std::size_t>(i)] : nullptr;
  }
  const auto i = index.get<std::int64_t>();
  // The sign is tested before the cast, since -1 cast to unsigned would become a huge number. With
  // 3 targets, 0 to 2 give a target while -1 and 3 give null.
  return i >= 0 && static_cast<std::uint64_t>(i) < n ? &targets[static_cast<std::size_t>(i)] : nullptr;
}

// The index is resolved before the motion is looked at, because the linear case at the end needs
// the target it names.
Problem validate_move(const Json& entry, const Json& targets) {
  const Json* index = member(entry, "target");
  if (index == nullptr || !index->is_number_integer()) return "target must be an integer index";
  const Json* target = indexed_target(*index, targets);
  if (target == nullptr) {
    // Signed on purpose: with no targets the text reads "[0, -1]", where an unsigned count minus
    // one would wrap round to a huge bound.
    const long long n = targets.is_array() ? static_cast<long long>(targets.size()) : 0;
    return "target index " + shown(index) + " out of range [0, " + std::to_string(n - 1) + "]";
  }
  const Json* motion = member(entry, "motion");
  if (!is_text(motion, "joint") && !is_text(motion, "linear")) return "invalid motion: " + shown(motion);
  const Json* speed = member(entry, "speed");
  if (!in_range(speed, MIN_SPEED, MAX_SPEED)) {
    return "speed " + shown(speed) + " out of range " + range_text(MIN_SPEED, MAX_SPEED);
  }
  // A target may leave out its tcp, so this need can only be checked here, where the move and its
  // target meet. A joint move to the same target passes.
  if (is_text(motion, "linear") && absent_or_null(member(*target, "tcp"))) {
    return "linear motion requires target '" + shown(member(*target, "name")) + "' to have a tcp pose";
  }
  return std::nullopt;
}

// The type picks the rules, and only the members of that type are looked at. Targets matter to
// moves alone.
Problem validate_entry(const Json& entry, const Json& targets) {
  if (!entry.is_object()) return "not an object";
  const Json* type = member(entry, "type");
  if (is_text(type, "wait")) {
    const Json* seconds = member(entry, "seconds");
    if (!in_range(seconds, 0, MAX_WAIT_S)) {
      return "wait seconds " + shown(seconds) + " out of range [0, " + format_double(MAX_WAIT_S) + "]";
    }
    return std::nullopt;
  }
  if (is_text(type, "gripper")) {
    const Json* angle = member(entry, "angle_deg");
    if (!in_range(angle, GRIPPER_MIN_DEG, GRIPPER_MAX_DEG)) {
      return "gripper angle_deg " + shown(angle) + " out of range " + gripper_range();
    }
    return std::nullopt;
  }
  if (is_text(type, "vacuum")) {
    const Json* state = member(entry, "state");
    if (!is_on_off(state)) return "invalid vacuum state: " + shown(state);
    return std::nullopt;
  }
  // An entry without a type, or with a null one, counts as a move; any other unknown type is
  // refused rather than skipped.
  if (absent_or_null(type) || is_text(type, "move")) return validate_move(entry, targets);
  return "unknown entry type: " + shown(type);
}

}  // namespace

// The two lists are written out because validate_scene refuses a document without them; an empty
// pair of braces in their place would become null.
Json new_scene(std::string_view name) {
  return Json{
      {"format", FORMAT},         {"version", VERSION},      {"name", name}, {"created", local_timestamp()},
      {"targets", Json::array()}, {"motions", Json::array()}};
}

Problem validate_target(const Json& target) {
  if (!target.is_object()) return "not an object";
  if (!non_empty_text(member(target, "name"))) return "name must be a non-empty string";
  if (Problem p = check_joints(member(target, "joints_deg"), "joints_deg must be a list of 6 numbers",
                               "joint", false)) {
    return p;
  }
  const Json* tcp = member(target, "tcp");
  // A target without a tcp is complete in itself; only a linear move to it is refused, in
  // validate_move.
  if (absent_or_null(tcp)) return std::nullopt;
  if (!tcp->is_object()) return "tcp must be an object or null";
  const Json* xyz = member(*tcp, "xyz_mm");
  const Json* euler = member(*tcp, "euler_xyz_deg");
  if (xyz == nullptr || !xyz->is_array() || xyz->size() != 3 || euler == nullptr || !euler->is_array() ||
      euler->size() != 3) {
    return "tcp must have xyz_mm[3] and euler_xyz_deg[3]";
  }
  return std::nullopt;
}

Problem validate_motion(const Json& motion, const Json& targets) {
  if (!motion.is_object()) return "not an object";
  if (!non_empty_text(member(motion, "name"))) return "name must be a non-empty string";
  const Json* sync = member(motion, "sync_real");
  if (sync == nullptr || !sync->is_boolean()) return "sync_real must be a boolean";
  const Json* entries = member(motion, "entries");
  if (entries == nullptr || !entries->is_array() || entries->empty()) {
    return "entries must be a non-empty list";
  }
  // Tested before the loop, so a leading action gets this message even when its own members are
  // invalid too. The check above guarantees that front() has an element to return.
  if (is_one_of(member(entries->front(), "type"), ACTION_TYPES)) {
    return "segment 1: must be a move (an action cannot lead a motion)";
  }
  std::size_t j = 0;
  for (const Json& entry : *entries) {
    ++j;
    if (Problem p = validate_entry(entry, targets)) return "segment " + std::to_string(j) + ": " + *p;
  }
  return std::nullopt;
}

Problem validate_gripper(const Json& gripper) {
  if (!gripper.is_object()) return "gripper must be an object";
  const Json* loaded = member(gripper, "loaded");
  if (loaded == nullptr || !loaded->is_boolean()) return "gripper.loaded must be a boolean";
  const Json* angle = member(gripper, "angle_deg");
  if (!in_range(angle, GRIPPER_MIN_DEG, GRIPPER_MAX_DEG)) {
    return "gripper.angle_deg " + shown(angle) + " out of range " + gripper_range();
  }
  return std::nullopt;
}

Problem validate_tcp_z(const Json& tcp_z) {
  if (!tcp_z.is_object()) return "tool.tcp_z_mm must be an object";
  for (const auto& item : tcp_z.items()) {
    const std::string& key = item.key();
    // is_one_of compares JSON values, so the key is wrapped in one.
    const Json key_json = key;
    if (!is_one_of(&key_json, TOOL_KINDS)) return "unknown tool.tcp_z_mm key: " + key;
    const Json* value = &item.value();
    // Tested apart from the range so that a wrong type and a value out of bounds get different
    // messages. An object with no members passes.
    if (!is_number(value)) return "tool.tcp_z_mm." + key + " must be a number";
    if (!in_range(value, 0, TCP_Z_MAX_MM)) {
      return "tool.tcp_z_mm." + key + " " + shown(value) + " out of range [0, " + whole(TCP_Z_MAX_MM) + "]";
    }
  }
  return std::nullopt;
}

// Each member is optional and null counts as absent, so an empty object is a valid tool;
// validate_gripper, in contrast, requires both of its members.
Problem validate_tool(const Json& tool) {
  if (!tool.is_object()) return "tool must be an object";
  const Json* kind = member(tool, "kind");
  if (!absent_or_null(kind) && !is_one_of(kind, TOOL_KINDS)) return "unknown tool kind: " + shown(kind);
  const Json* angle = member(tool, "angle_deg");
  if (!absent_or_null(angle) && !in_range(angle, GRIPPER_MIN_DEG, GRIPPER_MAX_DEG)) {
    return "tool.angle_deg " + shown(angle) + " out of range " + gripper_range();
  }
  const Json* vacuum = member(tool, "vacuum");
  if (!absent_or_null(vacuum) && !is_on_off(vacuum)) return "invalid tool.vacuum: " + shown(vacuum);
  const Json* tcp_z = member(tool, "tcp_z_mm");
  if (!absent_or_null(tcp_z)) return validate_tcp_z(*tcp_z);
  return std::nullopt;
}

Problem validate_pose(const Json& pose) {
  if (!pose.is_object()) return "pose must be an object";
  return check_joints(member(pose, "joints_deg"), "pose.joints_deg must be a list of 6 numbers", "pose joint",
                      false);
}

// Stops at the first error. Targets must pass before any motion is checked, since validate_move
// reads members of the target it finds.
Problem validate_scene(const Json& doc) {
  if (Problem p = check_document_header(doc, FORMAT, VERSION)) return p;

  const Json* targets = member(doc, "targets");
  if (targets == nullptr || !targets->is_array()) return "targets must be a list";
  std::size_t i = 0;
  for (const Json& target : *targets) {
    if (Problem p = prefixed("target " + std::to_string(++i) + ": ", validate_target(target))) return p;
  }
  const Json* motions = member(doc, "motions");
  if (motions == nullptr || !motions->is_array()) return "motions must be a list";
  // The counter is shared by the lists and starts again for each, so positions count within their
  // own list.
  i = 0;
  for (const Json& motion : *motions) {
    if (Problem p = prefixed("motion " + std::to_string(++i) + ": ", validate_motion(motion, *targets))) {
      return p;
    }
  }
  if (const Json* gripper = member(doc, "gripper"); !absent_or_null(gripper)) {
    if (Problem p = validate_gripper(*gripper)) return p;
  }
  if (const Json* tool = member(doc, "tool"); !absent_or_null(tool)) {
    if (Problem p = validate_tool(*tool)) return p;
  }
  if (const Json* teaches = member(doc, "teaches"); !absent_or_null(teaches)) {
    if (!teaches->is_array()) return "teaches must be a list";
    i = 0;
    for (const Json& teach : *teaches) {
      if (Problem p = prefixed("teach " + std::to_string(++i) + ": ", teach_model::validate_teach(teach))) {
        return p;
      }
    }
  }
  if (const Json* pose = member(doc, "pose"); !absent_or_null(pose)) return validate_pose(*pose);
  return std::nullopt;
}

// Edits the document through references. Anything of an unexpected shape is passed over without an
// error, which leaves it for validate_scene to judge.
void clamp_teaches(Json& doc) {
  if (!doc.is_object()) return;
  const auto teaches = doc.find("teaches");
  if (teaches == doc.end() || !teaches->is_array()) return;
  for (Json& teach : *teaches) {
    if (!teach.is_object()) continue;
    const auto points = teach.find("points");
    if (points == teach.end() || !points->is_array()) continue;
    const teach_model::Decoded decoded = teach_model::decode_points(*points);
    if (!decoded) continue;  // validation reports it
    const teach_model::Rows clamped = teach_model::clamp_to_limits(decoded.rows);
    if (clamped != decoded.rows) *points = teach_model::encode_points_json(clamped);
  }
}

void clamp_pose(Json& doc) {
  if (!doc.is_object()) return;
  const auto pose = doc.find("pose");
  if (pose == doc.end() || !pose->is_object()) return;
  const auto joints = pose->find("joints_deg");
  if (joints == pose->end() || !joints->is_array() || joints->size() != arm::JOINT_COUNT) return;
  // All six values are tested before the first is changed, so a pose is never clamped in part.
  // Booleans are not numbers here and leave the pose untouched.
  if (!std::all_of(joints->begin(), joints->end(), [](const Json& v) { return v.is_number(); })) return;
  // With a range of -90 to 90, for example, 95.5 becomes the integer 90, while 90.0 lies on the
  // bound and keeps its floating-point form. A NaN fails both comparisons and stays as it is.
  for (std::size_t k = 0; k < arm::JOINT_COUNT; ++k) {
    Json& v = (*joints)[k];
    const double value = v.get<double>();
    const arm::JointRange range = arm::JOINT_RANGES[k];
    // The bounds are whole numbers and stay integers in the text.
    if (value < range.low)
      v = static_cast<long long>(range.low);
    else if (value > range.high)
      v = static_cast<long long>(range.high);
  }
}

Loaded from_json(std::string_view text) {
  Loaded loaded = parse_json(text);
  if (!loaded) return loaded;
  // A reference into the result, so the clamping below changes the very document that is returned.
  Json& doc = *loaded.document;
  if (doc.is_object()) {
    clamp_teaches(doc);
    clamp_pose(doc);
  }
  // On failure the parsed document is dropped and only the error text goes back, so a caller never
  // holds a scene that did not validate.
  if (Problem p = validate_scene(doc)) return {std::nullopt, std::move(*p)};
  return loaded;
}

// Writes what it is given without clamping or validating; a caller that needs a valid scene must
// check it beforehand.
std::string to_json(const Json& doc) { return write_json(doc, SCENE_TEXT_STYLE); }

}  // namespace quorvel::documents::scene_model
