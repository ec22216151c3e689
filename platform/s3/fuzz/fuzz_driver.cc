// Stand-alone driver for the request fuzz target where libFuzzer is not
// available (g++): replays every file given, then feeds mutations of them
// (byte flips, insertions, truncations, splices) for the given seconds.
//
//   platform_s3_request_fuzz [-seconds=N] [-seed=S] FILE...
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// Defined by the fuzz target this driver is linked with; the signature is the one libFuzzer
// expects, so the same target works with either.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  double seconds = 2;
  uint64_t seed = 1;
  std::vector<std::string> corpus;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // rfind with position 0 is a prefix test. The offsets 9 and 6 are the lengths of "-seconds="
    // and "-seed=" and must change with them.
    if (a.rfind("-seconds=", 0) == 0) {
      seconds = std::atof(a.c_str() + 9);
    } else if (a.rfind("-seed=", 0) == 0) {
      seed = std::strtoull(a.c_str() + 6, nullptr, 10);
    } else {
      std::ifstream f(a, std::ios::binary);
      corpus.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
  }
  // Guarantees at least one entry, which the modulo by corpus.size() below depends on.
  if (corpus.empty()) corpus.push_back("GET / HTTP/1.1\r\n\r\n");
  // The inputs are first run unchanged, so a file that once caused a crash reproduces it whatever
  // the seed or duration.
  for (const auto& c : corpus) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(c.data()), c.size());
  }
  // The same seed and files give the same sequence of mutations; the clock only decides how far it
  // gets.
  std::mt19937_64 rng(seed);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  uint64_t runs = 0;
  // Fragments of HTTP, query, range and XML syntax that random bytes would seldom form by
  // themselves.
  const char* tokens[] = {"\r\n", "%", "%zz", "Transfer-Encoding: chunked\r\n", "Content-Length: ",
                          "ffffffffffffffff", "bytes=", "-", ",", "<", "</Part>", "&", "?", "=",
                          "\xff", "0\r\n\r\n", ";chunk-signature="};
  while (std::chrono::steady_clock::now() < deadline) {
    std::string s = corpus[rng() % corpus.size()];
    // One to eight edits are stacked on a fresh copy of an entry.
    int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits; ++e) {
      // The position may equal the size, so insertions can append; the overwrite and erase cases
      // therefore check it again.
      size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
      switch (rng() % 5) {
        case 0:
          if (!s.empty() && pos < s.size()) s[pos] = static_cast<char>(rng());
          break;
        case 1:
          s.insert(pos, tokens[rng() % std::size(tokens)]);
          break;
        case 2:
          s.resize(pos);
          break;
        case 3:
          if (pos < s.size()) s.erase(pos, 1 + rng() % 16);
          break;
        case 4: {
          const auto& other = corpus[rng() % corpus.size()];
          // Keeps the start inside the other entry, or at 0 if it is empty, so substr cannot
          // throw. The piece has at most 63 bytes and is cut short at the entry's end.
          size_t from = other.empty() ? 0 : rng() % other.size();
          s.insert(pos, other.substr(from, rng() % 64));
          break;
        }
      }
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    ++runs;
  }
  // Counts the mutated inputs only, not the replayed files.
  std::printf("%llu runs\n", static_cast<unsigned long long>(runs));
  return 0;
}
