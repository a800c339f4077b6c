// Files as media players and browsers ask for them: with their types, and in
// parts (a video seeks by asking for the bytes from where it jumps to).
#include <gtest/gtest.h>

#include "servedFixture.hpp"

namespace tilvane::test {
namespace {

using ServedMedia = ServedFixture;

// One keep-alive connection carries the whole table of requests, so each response must end exactly
// where its length says or the next one would be misread.
TEST_F(ServedMedia, MediaFontsAndDocumentsComeWithTheirTypes) {
  const struct {
    std::string name, type;
  } cases[] = {
      {"clip.mp4", "video/mp4"},       {"clip.webm", "video/webm"},       {"song.mp3", "audio/mpeg"},
      {"song.ogg", "audio/ogg"},       {"face.woff2", "font/woff2"},      {"face.otf", "font/otf"},
      {"code.wasm", "application/wasm"}, {"paper.pdf", "application/pdf"}, {"photo.avif", "image/avif"},
  };
  // Each file's text holds its own name, so a response with the right type but another file's
  // content still fails.
  for (const auto& c : cases) folder_.add(c.name, "bytes of " + c.name);
  startServer();
  HttpClient client(port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Response response = client.send(makeRequest(http::verb::get, "/" + c.name));
    EXPECT_EQ(response.result_int(), 200u);
    EXPECT_EQ(response[http::field::content_type], c.type);
    EXPECT_EQ(response.body(), "bytes of " + c.name);
  }
}

// A file's bytes that tell their own offset, so a wrong part shows.
std::string countingBytes(std::size_t size) {
  std::string bytes;
  bytes.reserve(size);
  // The loop may run past the size, since it adds whole numbers with their comma, and the resize
  // cuts the excess. For size 5 it builds "0,1,2," and keeps "0,1,2"; size 0 gives an empty
  // string.
  for (std::size_t i = 0; bytes.size() < size; ++i) bytes += std::to_string(i) + ",";
  bytes.resize(size);
  return bytes;
}

// Every row runs against both files over the same connection, so a part sent with too many or too
// few bytes would also upset the request after it.
TEST_F(ServedMedia, ARangeGetsThatPartAnUnsatisfiableOne416AndAnythingElseTheWholeFile) {
  // One file sent with its head in one write, one large enough to go by
  // sendfile.
  const std::string small = countingBytes(1000), large = countingBytes(3 * 1024 * 1024 + 17);
  folder_.add("small.mp4", small);
  folder_.add("large.mp4", large);
  startServer();
  HttpClient client(port());
  // The braces copy both strings into a list that lives as long as the loop, so the reference
  // stays valid.
  for (const std::string& content : {small, large}) {
    // The size alone tells the two apart: 1000 bytes against 3145745.
    const std::string target = content.size() == small.size() ? "/small.mp4" : "/large.mp4";
    const std::uint64_t n = content.size();
    const std::string size = std::to_string(n);
    // The table is built anew for each file because its offsets depend on n. With n = 1000,
    // "bytes=300-" expects 700 bytes from 300 and "bytes 300-999/1000", and "bytes=-250" expects
    // 250 bytes from 750. The huge end does not fit in 64 bits, yet must still count as past the
    // end.
    const struct {
      std::string what;
      http::verb verb;
      std::vector<std::pair<std::string, std::string>> headers;
      unsigned status;
      // Rows with 416 leave both at 0, as the loop moves on before using them.
      std::uint64_t first, count;  // the part expected for 206, or all of it for 200
      // Empty means the header must be absent, because Beast's lookup gives an empty string for a
      // missing field.
      std::string contentRange;
    } cases[] = {
        {"first bytes", http::verb::get, {{"Range", "bytes=0-99"}}, 206, 0, 100, "bytes 0-99/" + size},
        {"from an offset to the end", http::verb::get, {{"Range", "bytes=300-"}}, 206, 300, n - 300,
         "bytes 300-" + std::to_string(n - 1) + "/" + size},
        {"the last bytes", http::verb::get, {{"Range", "bytes=-250"}}, 206, n - 250, 250,
         "bytes " + std::to_string(n - 250) + "-" + std::to_string(n - 1) + "/" + size},
        {"more last bytes than the file has", http::verb::get, {{"Range", "bytes=-99999999"}}, 206, 0, n,
         "bytes 0-" + std::to_string(n - 1) + "/" + size},
        {"an end past the file is its end", http::verb::get, {{"Range", "bytes=10-99999999999999999999"}}, 206,
         10, n - 10, "bytes 10-" + std::to_string(n - 1) + "/" + size},
        {"all of it as a part", http::verb::get, {{"Range", "bytes=0-"}}, 206, 0, n,
         "bytes 0-" + std::to_string(n - 1) + "/" + size},
        {"one byte, unit in capitals, blanks", http::verb::get, {{"Range", " BYTES= 7-7 "}}, 206, 7, 1,
         "bytes 7-7/" + size},
        {"the last byte", http::verb::get, {{"Range", "bytes=" + std::to_string(n - 1) + "-"}}, 206, n - 1, 1,
         "bytes " + std::to_string(n - 1) + "-" + std::to_string(n - 1) + "/" + size},
        {"a start past the end", http::verb::get, {{"Range", "bytes=" + size + "-"}}, 416, 0, 0, "bytes */" + size},
        {"no last bytes", http::verb::get, {{"Range", "bytes=-0"}}, 416, 0, 0, "bytes */" + size},
        {"no range", http::verb::get, {}, 200, 0, n, ""},
        {"end before start", http::verb::get, {{"Range", "bytes=9-3"}}, 200, 0, n, ""},
        {"several ranges", http::verb::get, {{"Range", "bytes=0-1,5-6"}}, 200, 0, n, ""},
        {"another unit", http::verb::get, {{"Range", "items=0-1"}}, 200, 0, n, ""},
        {"not a number", http::verb::get, {{"Range", "bytes=x-1"}}, 200, 0, n, ""},
        {"a blank inside", http::verb::get, {{"Range", "bytes=1 -5"}}, 200, 0, n, ""},
        {"two Range headers", http::verb::get, {{"Range", "bytes=0-1"}, {"Range", "bytes=2-3"}}, 200, 0, n, ""},
        {"a condition files cannot meet", http::verb::get,
         {{"Range", "bytes=0-1"}, {"If-Range", "Wed, 21 Oct 2015 07:28:00 GMT"}}, 200, 0, n, ""},
        {"only GET takes a range", http::verb::post, {{"Range", "bytes=0-1"}}, 200, 0, n, ""},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(target + ": " + c.what);
      auto request = makeRequest(c.verb, target);
      // insert keeps fields of the same name side by side, where set would replace the first and
      // leave the row with two Range headers sending only one.
      for (const auto& [name, value] : c.headers) request.insert(name, value);
      const Response response = client.send(std::move(request));
      // A wrong status ends the test here, since the checks below depend on which kind of answer
      // came.
      ASSERT_EQ(response.result_int(), c.status);
      EXPECT_EQ(response[http::field::content_range], c.contentRange);
      if (c.status == 416) {
        EXPECT_EQ(response.body(), Json({{"error", "416"}, {"value", "416 - Range Not Satisfiable"}}).dump());
        continue;
      }
      EXPECT_EQ(response[http::field::content_type], "video/mp4");
      // The length is that of the part, not the file: "bytes=0-99" gives 100 for either file.
      EXPECT_EQ(response[http::field::content_length], std::to_string(c.count));
      // Compared as a plain truth value so that a mismatch prints the short message below instead
      // of up to 3 MB of content.
      EXPECT_TRUE(response.body() == content.substr(c.first, c.count))
          << response.body().size() << " bytes, not the " << c.count << " from " << c.first;
    }
  }
}

}  // namespace
}  // namespace tilvane::test
