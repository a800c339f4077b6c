/*
 * Checks the line format and the level filters of the loggers. The first tests run a StreamLogger
 * on a stream in memory and compare the text it wrote; the later ones go through TILVANE_LOG,
 * where the global level decides before a message is built.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "core/logging.hpp"
#include "testSupport.hpp"

namespace tilvane {
namespace {

std::string throughStream(int threshold, const std::string& format,
                          const std::function<void(logging::Logger&)>& use) {
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* mem = ::open_memstream(&buffer, &size);
  {
    // The logger ends before its stream is closed. fclose also completes buffer and size, which
    // are read after it and then freed by hand.
    logging::StreamLogger logger(mem, format, threshold);
    use(logger);
  }
  std::fclose(mem);
  std::string out(buffer, size);
  std::free(buffer);
  return out;
}

TEST(Logging, ConsoleLineIsLevelNameBlankMessage) {
  const std::string out = throughStream(0, "$levelname ", [](logging::Logger& l) {
    l.log(logging::Debug, "d");
    l.log(logging::Info, "i");
    l.log(logging::Notice, "n");
    l.log(logging::Warn, "w");
    l.log(logging::Error, "e");
    l.log(logging::Fatal, "f");
  });
  EXPECT_EQ(out, "DEBUG d\nINFO i\nNOTICE n\nWARN w\nERROR e\nFATAL f\n");
}

TEST(Logging, ThresholdDropsLowerLevelsAndEmptyFormatWritesTheMessageAlone) {
  const std::string out = throughStream(3, "", [](logging::Logger& l) {
    l.log(logging::Info, "dropped");
    l.log(logging::Notice, "kept");
    // At threshold 3 Notice passes and Info does not; at 7 even Fatal is dropped.
    l.setThreshold(7);
    l.log(logging::Fatal, "dropped too");
  });
  EXPECT_EQ(out, "kept\n");
}

TEST(Logging, MessageIsBuiltOnlyWhenTheGlobalFilterLetsItThrough) {
  int built = 0;
  auto message = [&] {
    ++built;
    return std::string("costly");
  };
  test::LogCapture log;
  logging::setGlobalLevel(logging::Warn);
  TILVANE_LOG(Info, message());
  logging::setGlobalLevel(logging::All);
  // Still 0: the macro did not evaluate its argument for a level below Warn.
  EXPECT_EQ(built, 0);
  TILVANE_LOG(Info, message());
  EXPECT_EQ(built, 1);
  EXPECT_TRUE(log.contains("INFO costly"));
}

TEST(Logging, ConsoleLoggerIsInstalledOnStandardOutput) {
  ::testing::internal::CaptureStdout();
  TILVANE_LOG(Debug, "to the console");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("DEBUG to the console\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace tilvane
