/*
 * Compares the embedded migrations with the files in the source directory, checks the lookup
 * tables, and feeds BindataRead broken input. SCHEMA_DIR must be defined by the build and point at
 * the directory with the SQL files.
 */
#include "storage/postgreskv/schema/schema.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace kuvra::storage::postgreskv::schema {
namespace {

std::string ReadFile(const std::string& path) {
  // Binary mode keeps line endings as they are. A file that can't be opened reads as an empty
  // string, so the comparison fails.
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

TEST(Schema, AssetsDecompressToTheMigrationFiles) {
  struct Case {
    AssetLoader load;
    std::string name;
    int64_t size;
  };
  const Case cases[] = {
      {_2018092201_initialTablesUpSql, "2018092201_initial-tables.up.sql", 8059},
      {_2018092201_initialTablesDownSql, "2018092201_initial-tables.down.sql", 365},
  };
  for (const auto& c : cases) {
    auto a = c.load();
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ(a->info.Name(), c.name);
    EXPECT_EQ(a->info.Size(), c.size);
    EXPECT_EQ(a->bytes.size(), static_cast<size_t>(c.size));
    EXPECT_EQ(a->info.Mode(), 0644u);
    EXPECT_FALSE(a->info.IsDir());
    EXPECT_EQ(a->info.Sys(), nullptr);
    EXPECT_EQ(std::chrono::system_clock::to_time_t(a->info.ModTime()), 1539025200);
    // An SQL file edited without renewing its embedded copy fails here.
    EXPECT_EQ(a->bytes, ReadFile(std::string(SCHEMA_DIR) + "/" + c.name)) << "the asset is the file in the source tree";
    EXPECT_EQ(a->bytes.back(), '\n');
  }
}

TEST(Schema, TablesHoldExactlyTheTwoFiles) {
  ASSERT_EQ(Bindata().size(), 2u);
  EXPECT_TRUE(Bindata().count("2018092201_initial-tables.up.sql"));
  EXPECT_TRUE(Bindata().count("2018092201_initial-tables.down.sql"));
  EXPECT_FALSE(AssetTree().func);
  ASSERT_EQ(AssetTree().children.size(), 2u);
  for (const auto& [name, node] : AssetTree().children) {
    EXPECT_TRUE(node.func) << name;
    EXPECT_TRUE(node.children.empty()) << name;
  }
}

TEST(Schema, BadStreamsNameTheAsset) {
  // At 30 bytes, including the terminating zero, the input passes the length check and is refused
  // for its first bytes.
  const uint8_t not_gzip[] = "plain text, not a gzip stream";
  auto r = BindataRead({not_gzip, sizeof not_gzip}, "x.sql");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Read \"x.sql\": gzip: invalid header");
  // A valid header with a truncated body.
  const uint8_t truncated[] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 255, 0x4b, 0x4c};
  auto t = BindataRead({truncated, sizeof truncated}, "y.sql");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message(), "Read \"y.sql\": unexpected EOF");
}

}  // namespace
}  // namespace kuvra::storage::postgreskv::schema
