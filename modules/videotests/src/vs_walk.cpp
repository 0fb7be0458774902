// The streaming interfaces of each video function, as the streaming-side
// descriptor tests visit them.
#include "videotests/vs_walk.h"

#include "videotests/walks.h"

namespace uvc {

namespace {
namespace streaming_walk {

constexpr const char* kNoStreaming = "Could not find a Video Streaming Interface.";
constexpr uint8_t kInterfaceDescriptorLength = 9;

void ReportNoStreaming(VideoLog& log, TEST_STATUS& status, const StreamingWalkRules& rules) {
  log.Line(rules.noStreamingStatus, "%s", kNoStreaming);
  if (rules.noStreamingFails) status |= TEST_STATUS_FAIL;
}

enum class FunctionOutcome { kVisited, kNoStreaming, kEnded };

FunctionOutcome WalkOneFunction(VideoLog& log, TEST_STATUS& status, const BlockView& block, const VideoFunction& f,
                                const StreamingWalkRules& rules, const StreamingVisit& visit) {
  uint16_t remaining = f.length;
  bool underTest = false;
  for (Position i = FindDescriptorType(block, kInterfaceType, f.first, remaining); i != nullptr;
       i = FindDescriptorType(block, kInterfaceType, i, remaining)) {
    // An interface descriptor too short to hold its own fields says nothing
    // of its class, and no walk steps past a bLength below 2: the streaming
    // descriptors behind it are out of reach, which the test cannot pass.
    if (block.At(i, 0) < kInterfaceDescriptorLength) {
      log.Error("Interface Descriptor bLength is %u (expected %u): the descriptors after it cannot be tested.",
                block.At(i, 0), kInterfaceDescriptorLength);
      status |= TEST_STATUS_FAIL;
      return FunctionOutcome::kEnded;
    }
    if (!IsVideoStreamingInterface(block, i)) continue;
    if (!rules.everyAlternate && block.Field(i, 3) != 0) continue;
    underTest = true;
    log.Info("Standard VS Interface under test bInterfaceNumber : %d  and bAlternateSetting under test : %d.",
             block.Field(i, 2), block.Field(i, 3));
    if (!visit(i, remaining)) return FunctionOutcome::kEnded;
  }
  return underTest ? FunctionOutcome::kVisited : FunctionOutcome::kNoStreaming;
}

}  // namespace streaming_walk
}  // namespace

void WalkStreamingInterfaces(VideoLog& log, TEST_STATUS& status, const BlockView& block, uint16_t totalLength,
                             const StreamingWalkRules& rules, const StreamingVisit& visit) {
  using namespace streaming_walk;
  FunctionWalk walk(block, block.Begin(), totalLength);
  VideoFunction f;
  while (walk.Next(f)) {
    log.Info("%s", rules.separator);
    switch (WalkOneFunction(log, status, block, f, rules, visit)) {
      case FunctionOutcome::kEnded:
        return;
      case FunctionOutcome::kNoStreaming:
        if (rules.passOverFunctionsWithoutStreaming) continue;
        ReportNoStreaming(log, status, rules);
        return;
      case FunctionOutcome::kVisited:
        break;
    }
  }
}

Position ClassDescriptorAfter(const BlockView& block, Position interface, uint16_t remaining) {
  const Position d = NextDescriptor(block, interface, remaining);
  return d != nullptr && block.At(d, 1) == kClassInterfaceType ? d : nullptr;
}

}  // namespace uvc
