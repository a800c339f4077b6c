// Reading a JSON object of many members against an array of the very same
// bytes (each ':' a ','), with both of the library's readers, and loading a
// storage file of many keys against reading its bytes as such an array. The
// two sides of each row are measured in turns, and the median is printed.
//   bench_json [members] [rounds] [storage keys] [--nlohmann]
// --nlohmann adds one reading of the object by nlohmann::ordered_json's own
// parser (whose member lookup is a linear search) as the figure to beat.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/json.hpp"
#include "core/storage.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double millisecondsOf(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// {"key0000017":"value17",...} and, byte for byte the same length,
// ["key0000017","value17",...]; `tail` is one more member of each.
struct Texts {
  std::string object, array;
};

Texts makeTexts(int members, const std::string& tailKey, const std::string& tailValue) {
  Texts t;
  t.object = "{";
  t.array = "[";
  char key[32];
  for (int i = 0; i < members; ++i) {
    std::snprintf(key, sizeof key, "\"key%07d\"", i);
    const std::string value = "\"value" + std::to_string(i) + "\"";
    t.object += key + std::string(":") + value + ",";
    t.array += key + std::string(",") + value + ",";
  }
  t.object += tailKey + ":" + tailValue + "}";
  t.array += tailKey + "," + tailValue + "]";
  return t;
}

void row(const char* what, double mine, const char* against, double theirs, const char* target) {
  std::printf("| %s | %.2f ms | %s: %.2f ms | **%.2f** %s|\n", what, mine, against, theirs,
              mine / theirs, target);
}

// Reads `t.object` and `t.array` in turns, `rounds` times each.
void compareReadings(const char* what, const Texts& t, int rounds) {
  std::vector<double> objectTimes, arrayTimes;
  for (int r = 0; r < rounds; ++r) {
    std::size_t members = 0;
    objectTimes.push_back(millisecondsOf([&] { members = tilvane::parseJson(t.object).size(); }));
    arrayTimes.push_back(millisecondsOf([&] { members += tilvane::parseJson(t.array).size(); }));
    if (members == 0) std::abort();
  }
  row(what, median(objectTimes), "array of the same bytes", median(arrayTimes), "(target ≤ 2) ");
}

void compareStorageLoad(int keys, int rounds) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("tilvane-bench-json-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "storage.json").string();
  const Texts t = makeTexts(keys - 1, "\"last\"", "null");
  std::ofstream(file) << t.object;
  std::vector<double> loadTimes, arrayTimes;
  for (int r = 0; r < rounds; ++r) {
    tilvane::Storage table;
    loadTimes.push_back(millisecondsOf([&] { tilvane::storage::initStorage(table, file); }));
    if (table.storage.size() != static_cast<std::size_t>(keys)) std::abort();
    arrayTimes.push_back(millisecondsOf([&] {
      if (tilvane::parseJson(t.array).empty()) std::abort();
    }));
  }
  std::filesystem::remove_all(dir);
  std::printf("| storage.json of %d keys (%zu bytes) loaded | %.2f ms (target < 100 ms) | its bytes read "
              "as an array: %.2f ms | **%.2f** |\n",
              keys, t.object.size(), median(loadTimes), median(arrayTimes),
              median(loadTimes) / median(arrayTimes));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const bool withNlohmann = std::erase(args, "--nlohmann") > 0;
  const int members = args.size() > 0 ? std::atoi(args[0].c_str()) : 100000;
  const int rounds = args.size() > 1 ? std::atoi(args[1].c_str()) : 11;
  const int storageKeys = args.size() > 2 ? std::atoi(args[2].c_str()) : 50000;

  // The fast reader takes the first text; an escaped surrogate pair sends the
  // second to the reference reader, as any such text is.
  const Texts fast = makeTexts(members - 1, "\"last\"", "\"value\"");
  const Texts reference = makeTexts(members - 1, "\"last\"", R"("\ud83d\ude00")");
  std::printf("%d members, %zu bytes, median of %d readings each, in turns\n\n", members,
              fast.object.size(), rounds);
  std::printf("| measurement | object | comparison | ratio |\n|---|---|---|---|\n");
  compareReadings("object, fast reader (simdjson)", fast, rounds);
  compareReadings("object, reference reader", reference, rounds);
  compareStorageLoad(storageKeys, rounds);
  if (withNlohmann) {
    const double old = millisecondsOf([&] {
      if (tilvane::Json::parse(fast.object).empty()) std::abort();
    });
    const double array = millisecondsOf([&] {
      if (tilvane::Json::parse(fast.array).empty()) std::abort();
    });
    row("object, nlohmann::ordered_json::parse (one reading)", old, "array of the same bytes", array, "");
  }
}
