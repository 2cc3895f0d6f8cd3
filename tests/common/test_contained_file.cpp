// The rule for a file named inside a folder, on a real folder with links
// that lead out of it and back in.
#include "common/contained_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/foundation/temp_dir.h"

namespace quorvel {
namespace {
namespace fs = std::filesystem;
using Status = ContainedFile::Status;

TEST(ContainedFile, PathsInsideAndOutsideTheRoot) {
  testing::TempDir t;
  const fs::path root = t / "web";
  testing::write_file(root / "a.txt", "a");
  testing::write_file(root / "sub" / "b.txt", "b");
  testing::write_file(t / "secret.txt", "s");
  testing::write_file(t / "web2" / "c.txt", "c");
  fs::create_symlink(t / "secret.txt", root / "link_out.txt");
  fs::create_symlink(t.path(), root / "dir_out");
  fs::create_symlink(root / "a.txt", root / "link_in.txt");
  fs::create_symlink("/dev/zero", root / "zero");
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  const fs::path real_root = fs::canonical(root);

  struct Case {
    fs::path relative;
    Status status;
    fs::path real = {};
  };
  const Case cases[] = {
      {"a.txt", Status::found, real_root / "a.txt"},
      {"sub/b.txt", Status::found, real_root / "sub" / "b.txt"},
      {"sub/../a.txt", Status::found, real_root / "a.txt"},
      {"./sub/./b.txt", Status::found, real_root / "sub" / "b.txt"},
      {"../web/a.txt", Status::found, real_root / "a.txt"},  // out and back in
      {"link_in.txt", Status::found, real_root / "a.txt"},
      {"missing.txt", Status::missing},
      {"sub/missing/../b.txt", Status::missing},  // a missing folder is not stepped through
      {"../secret.txt", Status::outside},
      {"../missing.txt", Status::outside},  // outside as written, whether or not it exists
      {"../web2/c.txt", Status::outside},   // a sibling that only begins like the root
      {"sub/../../../../../../../../../dev/zero", Status::outside},
      {"/etc/hostname", Status::outside},
      {"link_out.txt", Status::outside},
      {"dir_out/secret.txt", Status::outside},
      {"zero", Status::outside},
      {"sub", Status::not_regular},
      {"", Status::not_regular},
      {"fifo", Status::not_regular},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    const ContainedFile f = contained_file(root, c.relative);
    EXPECT_EQ(f.status, c.status);
    EXPECT_EQ(f.real, c.real);
  }
  EXPECT_EQ(contained_file(root / "", "a.txt").status, Status::found);  // a root with a trailing separator
  EXPECT_EQ(contained_file(t / "nowhere", "a.txt").status, Status::missing);
}

}  // namespace
}  // namespace quorvel
