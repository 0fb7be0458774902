// The message handler: posting and sending to a sink without knowing the toolkit.
#include <gtest/gtest.h>

#include <promptkit/message_handler.h>

#include <vector>

namespace {

using promptkit::MessageLParam;
using promptkit::MessageResult;
using promptkit::MessageWParam;

// Keeps the posted and the sent message numbers apart, so a test can tell which route a message
// took.
class RecordingSink final : public promptkit::IMessageSink {
 public:
  explicit RecordingSink(MessageResult answer) : m_answer(answer) {}
  bool Post(uint32_t message, MessageWParam, MessageLParam) override {
    posted.push_back(message);
    return true;
  }
  // The result mixes the sink's own answer with both parameters, so one number proves which sink
  // was reached and that the parameters arrived.
  MessageResult Send(uint32_t message, MessageWParam wParam, MessageLParam lParam) override {
    sent.push_back(message);
    return m_answer + static_cast<MessageResult>(wParam) + lParam;
  }
  std::vector<uint32_t> posted;
  std::vector<uint32_t> sent;

 private:
  MessageResult m_answer;
};

TEST(PromptMessageHandler, CopiesShareTheTargetUntilOneIsRetargeted) {
  auto first = std::make_shared<RecordingSink>(100);
  auto second = std::make_shared<RecordingSink>(200);
  CCustomMessageHandler handler(first);
  CCustomMessageHandler copy(handler);
  // 100 + 1 + 2 = 103 means the copy reached the first sink with both parameters intact.
  EXPECT_EQ(copy.CMHSendMessage(32788, 1, 2), 103);
  EXPECT_EQ(copy.CMHPostMessage(32788, 0, 0), 1);
  EXPECT_EQ(first->sent, std::vector<uint32_t>{32788});
  EXPECT_EQ(first->posted, std::vector<uint32_t>{32788});

  copy.SetHWnd(second);
  // Retargeting the copy leaves the original alone: copies share the sink, not the setting.
  EXPECT_EQ(handler.GetHWnd(), first);
  EXPECT_EQ(copy.CMHSendMessage(1, 0, 0), 200);

  CCustomMessageHandler assigned;
  assigned = copy;
  EXPECT_EQ(assigned.GetHWnd(), second);
}

TEST(PromptMessageHandler, NoTargetOrAGoneTargetReceivesNothing) {
  CCustomMessageHandler none;
  EXPECT_EQ(none.GetHWnd(), nullptr);
  EXPECT_EQ(none.CMHPostMessage(32788, 0, 0), 0);
  EXPECT_EQ(none.CMHSendMessage(32788, 0, 0), 0);

  // The sink answers 7, so a result of 0 below can't have come from it.
  auto sink = std::make_shared<RecordingSink>(7);
  CCustomMessageHandler handler(sink);
  // This drops the last owning reference. The handler must not keep the sink alive itself, or
  // GetHWnd would still return it.
  sink.reset();  // the window went away
  EXPECT_EQ(handler.GetHWnd(), nullptr);
  EXPECT_EQ(handler.CMHPostMessage(32788, 0, 0), 0);
  EXPECT_EQ(handler.CMHSendMessage(32788, 0, 0), 0);
}

}  // namespace
