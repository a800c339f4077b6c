// The demo's long job in a real window under Xvfb: the bar moves with each
// progress report while the native clock keeps ticking, and Cancel settles
// the page at once and stops the handler.
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "../../app/demoClock.hpp"
#include "../../app/longJob.hpp"
#include "rendererFixture.hpp"
#include "testSupport.hpp"

namespace tilvane::test {
namespace {

std::string watchJobScript() {
  std::ifstream in(TILVANE_DEMO_WATCH_JOB);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class DemoWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    addLongJob();
    startDesktop(TILVANE_DEMO_PAGE, "demo", 640, 480, true, false, false);
    ASSERT_NE(rendererWindow(), nullptr);
    view = rendererWindow()->web_view;
    ASSERT_TRUE(waitForPageFunction(view, "tilvane.call"));
    ASSERT_TRUE(pageHolds("document.getElementById('push').textContent !== ''")) << "the clock never showed";
    const std::string script = watchJobScript();
    ASSERT_FALSE(script.empty());
    pageValue(view, script + "; 0");
  }
  void TearDown() override {
    stopDesktop();
    EXPECT_TRUE(waitForRelease());
  }

  bool pageHolds(const std::string& condition) {
    return waitUntil([&] { return pageValue(view, "String(" + condition + ")") == "true"; });
  }
  void click(const std::string& id) { pageValue(view, "document.getElementById('" + id + "').click(); 0"); }
  Json problems(const std::string& ending) { return pageJson(view, "jobProblems('" + ending + "')"); }

  DemoClock clock;
  LogCapture log;
  WebKitWebView* view = nullptr;
};

TEST_F(DemoWindow, TheBarAdvancesWhileTheClockTicksThenTheJobEnds) {
  click("job-start");
  ASSERT_TRUE(pageHolds("document.getElementById('job-status').textContent.startsWith('done')"));
  EXPECT_EQ(problems("done"), Json::array());
}

TEST_F(DemoWindow, CancelSettlesThePageAtOnceAndTheHandlerStops) {
  click("job-start");
  ASSERT_TRUE(pageHolds("document.getElementById('job-progress').value >= 10"));
  click("job-cancel");
  EXPECT_EQ(pageValue(view, "document.getElementById('job-status').textContent"), "cancelled");

  const std::regex cancelled("INFO Long job cancelled at step (\\d+)");
  int step = 0;
  ASSERT_TRUE(waitUntil([&] {
    std::smatch found;
    for (const auto& line : log.lines())
      if (std::regex_match(line, found, cancelled)) step = std::stoi(found[1]);
    return step > 0;
  })) << "the handler never saw the cancel";
  EXPECT_LT(step, 30);
  // A push made after the handler stopped is evaluated after anything the
  // job still sent.
  const std::string pushes = pageValue(view, "String(jobPushes())");
  ASSERT_TRUE(pageHolds("jobPushes() > " + pushes));
  EXPECT_EQ(problems("cancelled"), Json::array());
}

}  // namespace
}  // namespace tilvane::test
