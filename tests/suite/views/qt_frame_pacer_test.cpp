// Paced redraws: requests from another thread merge into one queued call, a
// drawing comes at most once per frame interval of real time and always
// after the last request, a flush draws at once, and a frame rate of 0
// draws every merged request at once.
#include <planreader/views/qt/FramePacer.h>

#include <benchcore/AppState.h>

#include <QCoreApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

std::atomic<int64_t> g_nowMs{1000000};
std::chrono::steady_clock::time_point FakeNow() {
  return std::chrono::steady_clock::time_point(std::chrono::milliseconds(g_nowMs.load()));
}

class FramePacerTest : public testing::Test {
 protected:
  void SetUp() override {
    CAppState::InitAppState(APP_FAMILY_TARKEL);
    CAppState::KXDisplayFrameRate(30);
    CFramePacer::SetClockForTesting(&FakeNow);
  }
  void TearDown() override {
    CFramePacer::SetClockForTesting(nullptr);
    CAppState::KXDisplayFrameRate(30);
  }

  // Requests from a thread of their own while this (the pacer's) thread
  // handles no events; each request first moves the state the drawing shows.
  void RequestFromAnotherThread(int count) {
    std::thread worker([&] {
      for (int i = 0; i < count; ++i) {
        ++state;
        pacer.Request();
      }
    });
    worker.join();
  }

  QObject owner;
  std::atomic<int> state{0};
  std::vector<int> drawn;  // the state each drawing saw
  CFramePacer pacer{&owner, [this] { drawn.push_back(state.load()); }};
};

TEST_F(FramePacerTest, RequestsMergeIntoFramesAndTheLastRequestIsAlwaysDrawn) {
  RequestFromAnotherThread(500);
  EXPECT_TRUE(pacer.Pending());
  QCoreApplication::processEvents();
  EXPECT_EQ(drawn, std::vector<int>{500}) << "five hundred requests, one drawing of the latest state";
  EXPECT_FALSE(pacer.Pending());

  // Inside the frame interval the next drawing waits for the frame's timer...
  g_nowMs += 10;
  RequestFromAnotherThread(500);
  QCoreApplication::processEvents();
  EXPECT_EQ(drawn.size(), 1u);
  EXPECT_TRUE(pacer.Pending());
  // ...and comes with it, showing everything requested before.
  ASSERT_TRUE(QTest::qWaitFor([&] { return drawn.size() == 2; }, 5000));
  EXPECT_EQ(drawn.back(), 1000);
  EXPECT_FALSE(pacer.Pending());

  // A whole interval later a request draws at once.
  g_nowMs += 34;
  RequestFromAnotherThread(1);
  QCoreApplication::processEvents();
  EXPECT_EQ(drawn, (std::vector<int>{500, 1000, 1001}));
}

TEST_F(FramePacerTest, AFlushDrawsAWaitingRequestAtOnceAndNothingOtherwise) {
  pacer.Flush();
  EXPECT_TRUE(drawn.empty()) << "nothing requested, nothing drawn";
  RequestFromAnotherThread(1);
  QCoreApplication::processEvents();
  RequestFromAnotherThread(3);  // inside the interval: waits for the frame
  QCoreApplication::processEvents();
  ASSERT_EQ(drawn.size(), 1u);
  pacer.Flush();
  EXPECT_EQ(drawn, (std::vector<int>{1, 4}));
  EXPECT_FALSE(pacer.Pending());
  QTest::qWait(50);  // the stopped frame timer draws nothing more
  EXPECT_EQ(drawn.size(), 2u);
}

TEST_F(FramePacerTest, AFrameRateOfZeroDrawsEveryMergedRequestAtOnce) {
  CAppState::KXDisplayFrameRate(0);
  for (int round = 1; round <= 3; ++round) {
    RequestFromAnotherThread(2);
    QCoreApplication::processEvents();
    EXPECT_EQ(drawn.size(), static_cast<size_t>(round));
  }
  EXPECT_EQ(drawn.back(), 6);
}

TEST(FramePacerInterval, FollowsTheFrameRateRoundedUp) {
  EXPECT_EQ(CFramePacer::FrameInterval(0).count(), 0);
  EXPECT_EQ(CFramePacer::FrameInterval(30).count(), 34);
  EXPECT_EQ(CFramePacer::FrameInterval(1).count(), 1000);
  EXPECT_EQ(CFramePacer::FrameInterval(1000).count(), 1);
  EXPECT_EQ(CFramePacer::FrameInterval(5000).count(), 1);
}

}  // namespace
