// The robot and tool descriptions sent to the page.
#include "robot_model/urdf_export.h"

#include <gtest/gtest.h>

#include "common/console.h"
#include "common/json_text.h"
#include "tests/robot_model/asset_fixture.h"

namespace quorvel::robot_model::test {
namespace {

using nlohmann::ordered_json;

// Writes small URDF files into a temporary asset folder, exports them as JSON descriptions of the
// arm or a tool, and compares keys, values, errors and log lines. The helper below lists an
// object's keys in the order they were inserted, so the tests can pin the key order as well as the
// contents. The arm and tool exporters share the file limits but differ in details such as a
// missing axis. For tools, the mesh of the camera's parent link is also read and split into
// bodies, and the log capture shows when that was refused.
std::vector<std::string> keys(const ordered_json& o) {
  std::vector<std::string> out;
  for (const auto& [k, v] : o.items()) out.push_back(k);
  return out;
}

TEST(RobotDescription, LinksJointsOffsetsAndRangesInFileOrder) {
  AssetFolder a;
  const auto file =
      a.urdf("arm.urdf", robot("arm1",
                               "<link name=\"base_link\"><visual><origin xyz=\"0.1 0 0\"/><geometry>"
                               "<mesh filename=\"package://quorvel1_urdf_1113/meshes/visual/base.STL\"/>"
                               "</geometry><material name=\"m\"><color rgba=\"0.5 0.25 1 0.75\"/></material>"
                               "</visual></link>\n"
                               "<link name=\"link1\"><visual><geometry><mesh filename=\"meshes/l1.stl\"/>"
                               "</geometry></visual></link>\n"
                               "<link name=\"cover\"><visual><geometry><mesh/></geometry></visual></link>\n"
                               "<link name=\"plain\"/>\n" +
                                   revolute("joint1", "base_link", "link1", "0 0 0.1", "0 0 1",
                                            "<limit lower=\"-1.5\" upper=\"2\"/>") +
                                   "<joint name=\"fix\" type=\"fixed\"><parent link=\"link1\"/>"
                                   "<child link=\"cover\"/></joint>\n"
                                   "<joint name=\"joint2\" type=\"revolute\"><parent link=\"link1\"/>"
                                   "<child link=\"plain\"/><origin rpy=\"0 1 0\"/><axis/>"
                                   "<limit upper=\"1\"/></joint>\n"));
  const ordered_json d = export_kinematics(file);
  // The vectors are compared element by element, so a reordered, added or missing key fails here.
  EXPECT_EQ(keys(d),
            (std::vector<std::string>{"name", "links", "joints", "joint_offsets_deg", "joint_ranges_deg"}));
  EXPECT_EQ(d["name"], "arm1");
  ASSERT_EQ(d["links"].size(), 4u);  // the link on the fixed joint is listed
  EXPECT_EQ(keys(d["links"][0]), (std::vector<std::string>{"name", "mesh", "visual_origin", "color"}));
  EXPECT_EQ(d["links"][0]["mesh"], "assets/meshes/visual/base.STL");
  // The JSON library compares numbers by value across integer and floating types, so the 0 parsed
  // here equals an exported 0.0.
  EXPECT_EQ(d["links"][0]["visual_origin"], ordered_json::parse(R"({"xyz":[0.1,0,0],"rpy":[0,0,0]})"));
  EXPECT_EQ(d["links"][0]["color"], ordered_json::parse("[0.5, 0.25, 1, 0.75]"));
  EXPECT_EQ(d["links"][1]["mesh"], "meshes/l1.stl");  // no prefix: unchanged
  // A visual without a material gets opaque white.
  EXPECT_EQ(d["links"][1]["color"], ordered_json::parse("[1, 1, 1, 1]"));
  EXPECT_EQ(d["links"][2]["mesh"], "");       // a mesh without a file name
  EXPECT_EQ(d["links"][3]["mesh"], nullptr);  // no visual mesh
  ASSERT_EQ(d["joints"].size(), 2u);          // the fixed joint is left out
  EXPECT_EQ(keys(d["joints"][0]),
            (std::vector<std::string>{"name", "parent", "child", "origin", "axis", "limit"}));
  EXPECT_EQ(d["joints"][0]["limit"], ordered_json::parse(R"({"lower":-1.5,"upper":2})"));
  EXPECT_EQ(d["joints"][1]["origin"], ordered_json::parse(R"({"xyz":[0,0,0],"rpy":[0,1,0]})"));
  // An axis element without xyz means z here; an axis element that is absent altogether is an
  // error for the arm, as the next test shows.
  EXPECT_EQ(d["joints"][1]["axis"], ordered_json::parse("[0, 0, 1]"));
  // A limit that gives only one bound takes 0 for the other.
  EXPECT_EQ(d["joints"][1]["limit"], ordered_json::parse(R"({"lower":0,"upper":1})"));
  // Six offsets and six ranges are expected although this file has two movable joints, so they are
  // properties of the arm and not read from the file.
  EXPECT_EQ(d["joint_offsets_deg"], ordered_json::parse("[180, 90, 83, 30, 110, 30]"));
  EXPECT_EQ(d["joint_ranges_deg"], ordered_json::parse("[[0,340],[0,180],[0,163],[0,335],[0,220],[0,335]]"));
  // The text form must parse back to the same description, so the two exports cannot drift apart.
  EXPECT_EQ(ordered_json::parse(export_kinematics_json(file)), d);
}

TEST(RobotDescription, BadFilesFailWithTheReadersError) {
  AssetFolder a;
  struct Case {
    const char* name;
    std::string text;
    const char* error_part;
  };
  // The links "a" and "b" are not declared in these files, yet the errors expected are about the
  // joint itself: a joint may name a link that the file does not list.
  const Case cases[] = {
      {"not XML", "<robot name=\"x\"><link>", "not well-formed"},
      {"not a robot", "<model/>", "no <robot>"},
      {"no axis",
       robot("r",
             "<joint name=\"j\" type=\"revolute\"><parent link=\"a\"/>"
             "<child link=\"b\"/></joint>"),
       "has no axis"},
      {"no child",
       robot("r",
             "<joint name=\"j\" type=\"revolute\"><parent link=\"a\"/>"
             "<axis/></joint>"),
       "no child"},
      {"bad number", robot("r", revolute("j", "a", "b", "0 0 x")), "not 3 numbers"},
      // The page could not read them back from the description.
      {"not a number", robot("r", revolute("j", "a", "b", "0 nan 0")), "not 3 numbers"},
      {"infinite", robot("r", revolute("j", "a", "b", "0 0 0", "0 0 -inf")), "not 3 numbers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = a.urdf("bad.urdf", c.text);
    try {
      export_kinematics(file);
      // Reached only when the export returned. An exception of another type is not caught below
      // and fails the test too.
      ADD_FAILURE() << "no error";
    } catch (const UrdfError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error_part), std::string::npos) << e.what();
    }
  }
  // A file that cannot be opened is reported with the same exception type as one that cannot be
  // parsed, so a caller needs one handler.
  EXPECT_THROW(export_kinematics(a.root() / "missing.urdf"), UrdfError);
}

// Anyone may put a model file of their own into the asset folder: it is read
// only from a regular file and only within the caps, which hold the arm's
// and any tool's file with room to spare.
TEST(ModelFileCaps, FilesBeyondTheCapsAreRefusedAndFilesAtThemRead) {
  AssetFolder a;
  const auto links = [](std::size_t n) {
    std::string body;
    for (std::size_t i = 0; i < n; ++i) body += "<link name=\"l" + std::to_string(i) + "\"/>";
    return body;
  };
  // Every joint has the same undeclared parent and child, so the count is the only thing that can
  // be refused.
  const auto fixed_joints = [](std::size_t n) {
    std::string body;
    for (std::size_t i = 0; i < n; ++i) body += fixed("f" + std::to_string(i), "a", "b");
    return body;
  };
  // A comment fills the file up to the cap.
  const std::string one_mib =
      robot("r", "<!--" + std::string(MAX_URDF_BYTES - robot("r", "<!---->").size(), 'c') + "-->");
  struct Case {
    const char* name;
    std::string text;
    // The size case relies on the filler: the length of the robot with an empty comment is taken
    // from the cap, and that many letters make the file exactly 1048576 bytes. One trailing space
    // then crosses the limit without making the XML malformed.
    const char* error_part;  // "" when the file is read
  };
  const Case cases[] = {
      {"exactly the size cap", one_mib, ""},
      {"a byte over the size cap", one_mib + " ", "is larger than 1048576 bytes"},
      {"512 links and 512 joints", robot("r", links(512) + fixed_joints(512)), ""},
      {"513 links", robot("r", links(513)), "URDF has more than 512 links"},
      {"513 joints", robot("r", fixed_joints(513)), "URDF has more than 512 joints"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = a.urdf("big.urdf", c.text);
    if (*c.error_part == '\0') {
      EXPECT_NO_THROW(export_tool(file));
      continue;
    }
    // The arm and the tool exporters are both tried, because each must enforce the caps on its own
    // entry path.
    for (const auto& make : {export_kinematics, export_suction}) {
      try {
        make(file);
        ADD_FAILURE() << "no error";
      } catch (const UrdfError& e) {
        EXPECT_NE(std::string(e.what()).find(c.error_part), std::string::npos) << e.what();
      }
    }
  }
  // A device in place of the file is never read (it would never end).
  std::filesystem::create_symlink("/dev/zero", a.root() / "assets/urdf/zero.urdf");
  // The link itself sits inside the asset folder, so the refusal has to come from the kind of file
  // it leads to, not from its name or place.
  try {
    export_kinematics(a.root() / "assets/urdf/zero.urdf");
    ADD_FAILURE() << "no error";
  } catch (const UrdfError& e) {
    EXPECT_NE(std::string(e.what()).find("is not a regular file"), std::string::npos) << e.what();
  }
}

TEST(ToolDescription, MeshRuleForThePagesPaths) {
  const std::pair<const char*, const char*> cases[] = {
      {"package://gripper/meshes/base.STL", "assets/meshes/gripper/base.STL"},
      {"package://gripper/meshes/sub/base.STL", "assets/meshes/gripper/sub/base.STL"},
      {"package://a/b/meshes/x.STL", "package://a/b/meshes/x.STL"},  // pkg of two components
      {"package://gripper/other/x.STL", "package://gripper/other/x.STL"},
      {"meshes/x.STL", "meshes/x.STL"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(tool_mesh_web_path(in), out) << in;
}

// The mesh file is named after the link, so "body" refers to body.STL in the gripper package. The
// extra text goes inside the mesh element, which is how a test adds a scale attribute.
std::string tool_link(std::string_view name, std::string_view extra = "") {
  return "<link name=\"" + std::string(name) +
         "\"><visual><geometry><mesh filename=\"package://gripper/meshes/" + std::string(name) + ".STL\"" +
         std::string(extra) + "/></geometry></visual></link>\n";
}

// One file holds every kind of joint the tool export tells apart: j1 is free, j2 mimics it, j3 is
// continuous, cam is fixed and slide is prismatic. The camera joint's origin at x = 2.2 lies by
// the second box of body.STL, which makes that box the bracket.
TEST(ToolDescription, DriveJointMimicsMountLimitsAndCameraParts) {
  AssetFolder a;
  const auto file = a.urdf(
      "gripper.urdf",
      robot("grip",
            tool_link("body") + tool_link("f1", " scale=\"0.001 0.001 0.001\"") +
                tool_link("f2", " scale=\"\"") + tool_link("wheel") + "<link name=\"camera_link\"/>\n" +
                revolute("j1", "body", "f1", "0 0 0", "1 0 0", "<limit lower=\"0\" upper=\"1.9199\"/>") +
                revolute("j2", "body", "f2", "0 0 0", "1 0 0", "<mimic joint=\"j1\" offset=\"0.1\"/>") +
                "<joint name=\"j3\" type=\"continuous\"><parent link=\"body\"/>"
                "<child link=\"wheel\"/><limit lower=\"-0.5\" upper=\"0.5\"/></joint>\n"
                "<joint name=\"cam\" type=\"fixed\"><parent link=\"body\"/>"
                "<child link=\"camera_link\"/><origin xyz=\"2.2 0 0\"/></joint>\n"
                "<joint name=\"slide\" type=\"prismatic\"><parent link=\"body\"/>"
                "<child link=\"wheel\"/></joint>\n"));
  // Only the camera parent's mesh is written. The meshes of f1, f2 and wheel do not exist, and the
  // export must still succeed, leaving their parts null.
  a.mesh("gripper", "body.STL", joined(box(0, 0, 0, 1, 1, 1), box(2, 0, 0, 2.5, 0.5, 0.5)));

  const ordered_json d = export_gripper(file);
  EXPECT_EQ(keys(d), (std::vector<std::string>{"name", "drive_joint", "mount_xyz", "mount_rpy", "links",
                                               "joints", "limit_deg"}));
  EXPECT_EQ(d["drive_joint"], "j3");  // the last movable joint without mimic
  // The gripper is mounted 5 mm out along z; the same file exported as a suction tool at the end
  // of this test has no such offset.
  EXPECT_EQ(d["mount_xyz"], ordered_json::parse("[0.0, 0.0, 0.005]"));
  EXPECT_EQ(d["mount_rpy"], ordered_json::parse("[0.0, 0.0, 0.0]"));
  // The limits are those of the drive joint j3: 0.5 rad is 28.648 degrees, rounded to one decimal.
  // The limits of j1 play no part although it is free too.
  EXPECT_EQ(d["limit_deg"], ordered_json::parse("[-28.6, 28.6]"));
  const ordered_json& links = d["links"];
  EXPECT_EQ(keys(links[0]),
            (std::vector<std::string>{"name", "mesh", "mesh_scale", "visual_origin", "color", "parts"}));
  EXPECT_EQ(links[0]["mesh"], "assets/meshes/gripper/body.STL");
  EXPECT_EQ(links[0]["parts"], ordered_json::parse(R"([{"start":0,"count":12,"role":"part"},
                                                      {"start":12,"count":12,"role":"bracket"}])"));
  EXPECT_EQ(links[1]["mesh_scale"], ordered_json::parse("[0.001, 0.001, 0.001]"));
  // An empty scale attribute counts as no scale.
  EXPECT_EQ(links[2]["mesh_scale"], ordered_json::parse("[1.0, 1.0, 1.0]"));
  EXPECT_EQ(links[1]["parts"], nullptr);
  EXPECT_EQ(links[4]["mesh"], nullptr);

  const ordered_json& joints = d["joints"];
  ASSERT_EQ(joints.size(), 4u);  // the prismatic joint is left out
  EXPECT_EQ(keys(joints[0]),
            (std::vector<std::string>{"name", "type", "parent", "child", "origin", "axis", "mimic"}));
  EXPECT_EQ(joints[0]["mimic"], nullptr);
  // The multiplier is not given in the file and becomes 1, while the offset is carried over as
  // written.
  EXPECT_EQ(joints[1]["mimic"], ordered_json::parse(R"({"joint":"j1","multiplier":1.0,"offset":0.1})"));
  // A continuous joint is sent as revolute, so the page has one kind of turning joint to handle.
  EXPECT_EQ(joints[2]["type"], "revolute");
  // This joint has no axis element at all. A tool then gets the z axis, where the arm's export
  // throws.
  EXPECT_EQ(joints[2]["axis"], ordered_json::parse("[0, 0, 1]"));
  EXPECT_EQ(joints[3]["type"], "fixed");

  const ordered_json s = export_suction(file);
  EXPECT_EQ(s["mount_xyz"], ordered_json::parse("[0.0, 0.0, 0.0]"));
}

TEST(ToolDescription, LimitDegreesOfTheDriveJointAndToolsWithoutOne) {
  AssetFolder a;
  const auto one =
      a.urdf("one.urdf",
             robot("t", revolute("j1", "a", "b", "0 0 0", "0 0 1", "<limit lower=\"0\" upper=\"1.9199\"/>")));
  // 1.9199 rad is 110.002 degrees, so rounding to one decimal gives the 110 degrees of the fully
  // turned jaw joint.
  EXPECT_EQ(export_tool(one)["limit_deg"], ordered_json::parse("[0.0, 110.0]"));
  const auto none = a.urdf("none.urdf", robot("t", "<link name=\"a\"/>"));
  const ordered_json d = export_tool(none);
  EXPECT_EQ(d["drive_joint"], nullptr);
  // Without a drive joint its name is null but the limit key is absent, so a reader must test for
  // the key itself.
  EXPECT_FALSE(d.contains("limit_deg"));
  const auto no_limit = a.urdf("nolimit.urdf", robot("t", revolute("j1", "a", "b")));
  // A drive joint without a limit element also leaves the key out, rather than sending a range of
  // zero.
  EXPECT_FALSE(export_tool(no_limit).contains("limit_deg"));
  // Finite in radians, beyond any double in degrees.
  const auto huge =
      a.urdf("huge.urdf",
             robot("t", revolute("j1", "a", "b", "0 0 0", "0 0 1", "<limit lower=\"-1e308\" upper=\"1\"/>")));
  // -1e308 rad times 57.3 overflows to minus infinity, which JSON cannot express, so the export
  // must fail instead of sending it.
  EXPECT_THROW(export_tool(huge), UrdfError);
}

TEST(ToolDescription, OneConnectedCameraParentMeshGivesNoParts) {
  AssetFolder a;
  const auto file =
      a.urdf("g.urdf",
             robot("g", tool_link("body") + "<joint name=\"c\" type=\"fixed\">"
                                            "<parent link=\"body\"/><child link=\"camera_link\"/></joint>"));
  a.mesh("gripper", "body.STL", box(0, 0, 0, 1, 1, 1));
  // The camera joint has no origin here, and the mesh is one box. Parts are sent only when there
  // are at least two bodies to tell apart.
  EXPECT_EQ(export_tool(file)["links"][0]["parts"], nullptr);
}

TEST(ToolDescription, TheCameraMeshIsReadOnlyFromInsideTheAssetFolder) {
  AssetFolder a;
  a.mesh("gripper", "body.STL", joined(box(0, 0, 0, 1, 1, 1), box(2, 0, 0, 2.5, 0.5, 0.5)));
  std::filesystem::create_symlink("/dev/zero", a.root() / "assets/meshes/gripper/zero.STL");
  struct Case {
    std::string filename;
    bool parts;
    std::string line;  // what the log line says, "" for none
  };
  // What counts is where a path ends up, not how it is spelled: the second case contains ".." but
  // stays inside and is split, while zero.STL has a plain name and is a symbolic link leading out.
  // A missing file gives no parts and no log line, so only a path that leaves the folder is
  // reported.
  const Case cases[] = {
      {"package://gripper/meshes/body.STL", true, ""},
      {"package://gripper/meshes/../gripper/./body.STL", true, ""},
      {"package://gripper/meshes/missing.STL", false, ""},
      {"package://gripper/meshes/../../../../../../../../../dev/zero", false,
       split_skipped_line(
           "zero", "the path meshes/gripper/../../../../../../../../../dev/zero leaves the asset folder")},
      {"package://gripper/meshes/zero.STL", false,
       split_skipped_line("zero.STL", "the path meshes/gripper/zero.STL leaves the asset folder")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filename);
    const auto file =
        a.urdf("g.urdf", robot("g", "<link name=\"body\"><visual><geometry><mesh filename=\"" + c.filename +
                                        "\"/></geometry></visual></link>\n"
                                        "<joint name=\"c\" type=\"fixed\"><parent link=\"body\"/>"
                                        "<child link=\"camera_link\"/><origin xyz=\"2.2 0 0\"/>"
                                        "</joint>"));
    // The capture starts right before the export, and the whole list is compared below, so an
    // extra line fails the case as much as a missing one.
    LineCapture lines;
    const ordered_json link = export_tool(file)["links"][0];
    EXPECT_EQ(link["mesh"], tool_mesh_web_path(c.filename));  // the page gets the path as written
    // A refused or missing mesh costs only the split: the link is still exported, with null parts.
    EXPECT_EQ(link["parts"].is_array(), c.parts);
    EXPECT_EQ(lines.lines(), c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
  }
}

// Links may share a name and a mesh: the camera parent's mesh is split once
// (a refused split logs one line, not one per link).
TEST(ToolDescription, ACameraMeshThatManyLinksNameIsSplitOnce) {
  AssetFolder a;
  std::filesystem::create_directories(a.root() / "assets/meshes/gripper");
  // A mesh that is refused leaves one log line per attempt, which lets the test count the attempts
  // from outside.
  std::filesystem::create_symlink("/dev/zero", a.root() / "assets/meshes/gripper/zero.STL");
  std::string body;
  for (int i = 0; i < 8; ++i) {
    body +=
        "<link name=\"body\"><visual><geometry><mesh filename=\"package://gripper/meshes/zero.STL\"/>"
        "</geometry></visual></link>\n";
  }
  const auto file =
      a.urdf("g.urdf", robot("g", body + "<joint name=\"c\" type=\"fixed\"><parent link=\"body\"/>"
                                         "<child link=\"camera_link\"/></joint>"));
  LineCapture lines;
  const ordered_json d = export_tool(file);
  ASSERT_EQ(d["links"].size(), 8u);
  // All eight links match the camera joint's parent by name, so each has to receive the result of
  // the one attempt.
  for (const ordered_json& link : d["links"]) EXPECT_EQ(link["parts"], nullptr);
  EXPECT_EQ(lines.lines(), (std::vector<std::string>{split_skipped_line(
                               "zero.STL", "the path meshes/gripper/zero.STL leaves the asset folder")}));
}

// The three paths are the given root followed by a fixed relative path; the root "/r" need not
// exist for this.
TEST(DefaultPaths, UnderTheAssetRoot) {
  EXPECT_EQ(default_urdf_path("/r"), "/r/assets/urdf/quorvel1_urdf_1113.urdf");
  EXPECT_EQ(default_gripper_urdf_path("/r"), "/r/assets/urdf/gripper.urdf");
  EXPECT_EQ(default_suction_urdf_path("/r"), "/r/assets/urdf/suction.urdf");
}

}  // namespace
}  // namespace quorvel::robot_model::test
