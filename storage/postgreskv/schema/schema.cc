/*
 * Turns the embedded gzip arrays into Asset values when a loader is called. Each loader passes its
 * array and file name to Load, which decompresses through BindataRead and attaches the file
 * information. Nothing is cached, so a second call decompresses again. Bindata and AssetTree are
 * built once, on first use, and hold loaders rather than content.
 */
#include "storage/postgreskv/schema/schema.h"

#include <zlib.h>

#include <vector>

namespace kuvra::storage::postgreskv::schema {

extern const uint8_t kUpSql[];
extern const size_t kUpSql_size;
extern const uint8_t kDownSql[];
extern const size_t kDownSql_size;

namespace {

constexpr uint32_t kMode = 0644;
const auto kModTime = std::chrono::system_clock::time_point(std::chrono::seconds(1539025200));

errs::Error ReadError(const std::string& name, const std::string& cause) {
  return errs::Errorf("Read \"{}\": {}", name, cause);
}

}  // namespace

Result<std::string> BindataRead(std::span<const uint8_t> data, const std::string& name) {
  // A gzip stream starts with its two magic bytes and the deflate method.
  if (data.size() < 10 || data[0] != 0x1f || data[1] != 0x8b || data[2] != 8)
    return ReadError(name, data.size() < 10 ? "unexpected EOF" : "gzip: invalid header");
  z_stream zs{};
  // 15 is the largest window size, and adding 16 makes zlib accept the gzip format alone.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return ReadError(name, "gzip: cannot initialise");
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  std::vector<char> buf(16 * 1024);
  int rc = Z_OK;
  // Each pass offers an empty 16 KiB buffer and appends what was filled. A 40000-byte text takes
  // 16384, 16384 and 7232 bytes.
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = static_cast<uInt>(buf.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      // Z_BUF_ERROR means that no progress was possible: with a fresh output buffer, the input
      // ended before the stream did.
      std::string why = rc == Z_BUF_ERROR ? "unexpected EOF" : (zs.msg ? zs.msg : "flate: corrupt input");
      inflateEnd(&zs);
      return ReadError(name, why);
    }
    out.append(buf.data(), buf.size() - zs.avail_out);
  }
  inflateEnd(&zs);
  return out;
}

namespace {

Result<Asset> Load(const uint8_t* data, size_t size, const std::string& name) {
  KUVRA_ASSIGN_OR_RETURN(auto bytes, BindataRead({data, size}, name));
  // The length must be taken before bytes is moved into the asset.
  auto len = static_cast<int64_t>(bytes.size());
  return Asset{std::move(bytes), BindataFileInfo(name, len, kMode, kModTime)};
}

}  // namespace

Result<Asset> _2018092201_initialTablesUpSql() {
  return Load(kUpSql, kUpSql_size, "2018092201_initial-tables.up.sql");
}

Result<Asset> _2018092201_initialTablesDownSql() {
  return Load(kDownSql, kDownSql_size, "2018092201_initial-tables.down.sql");
}

const std::map<std::string, AssetLoader>& Bindata() {
  static const std::map<std::string, AssetLoader> table{
      {"2018092201_initial-tables.up.sql", _2018092201_initialTablesUpSql},
      {"2018092201_initial-tables.down.sql", _2018092201_initialTablesDownSql},
  };
  return table;
}

const Bintree& AssetTree() {
  static const Bintree root = [] {
    Bintree t;
    // The tree is flat: file names hang directly below the root.
    for (const auto& [name, loader] : Bindata()) t.children[name] = Bintree{loader, {}};
    return t;
  }();
  return root;
}

}  // namespace kuvra::storage::postgreskv::schema
