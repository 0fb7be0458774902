// Transfers through the channel: control (waited and not), single step, the
// bulk code choice, waiting twice the time-out then cancelling, and calls
// that fail before the driver sees them. Time runs scaled down.
#include "channel_fixture.h"
#include "recording_driver.h"

#include <drvchannel/devioctl.h>
#include <platform/clock.h>

#include <gtest/gtest.h>

#include <thread>

namespace drvtest {
namespace {

using kx::platform::Event;
using kx::platform::MonotonicMs;
using kx::platform::ResetMode;
using kx::platform::SleepMs;
namespace dio = kx::platform::devio;

class TransferTest : public ChannelFixture {
 protected:
  TransferTest() : ChannelFixture(0.001, 1) {}

  // A cleared record as the rig services fill it.
  _XHCI_TRANSFER_REQUEST Request(bool wait, uint64_t timeoutMs) {
    _XHCI_TRANSFER_REQUEST r{};
    r.endpointHandle = 0x1000;
    r.timeoutMs = timeoutMs;
    r.dataLength = sizeof data;
    r.dataAddress = drvchannel::AddressOf(data);
    r.statusWordAddress = drvchannel::AddressOf(&statusWord);
    r.overlappedAddress = drvchannel::AddressOf(&overlapped);
    r.waitFlag = wait ? 1 : 0;
    return r;
  }

  uint8_t data[32] = {};
  uint32_t statusWord = 0x80000000;
  Event event{ResetMode::Auto};
  CDevIOCTL::Overlapped overlapped{&event};
};

// The driver's side of a control transfer: decode, claim, write the data and
// the status word through the addresses in the record, then complete.
void ServeControlTransfer(const std::shared_ptr<dio::IoRequest>& request, uint32_t bytes) {
  drvchannel::TransferRecord record;
  ASSERT_TRUE(drvchannel::DecodeTransferRecord(request->Input(), record));
  ASSERT_TRUE(request->Claim());
  auto* buffer = drvchannel::PointerFrom<uint8_t>(record.dataAddress);
  for (uint32_t i = 0; i < bytes && i < record.dataLength; ++i) buffer[i] = uint8_t(0xC0 + i);
  *drvchannel::PointerFrom<uint32_t>(record.statusWordAddress) = bytes;
  std::vector<uint8_t> answer(request->Input().begin(), request->Input().end());
  answer[drvchannel::transfer_offset::kOptionBit6] = 1;  // something only the driver's copy has
  request->Complete(dio::kErrorSuccess, answer);
}

TEST_F(TransferTest, WaitedControlTransferReturnsAfterCompletion) {
  driver->Script(drvchannel::kIoctlControlTransfer, Keep());
  auto request = Request(true, 5000);
  request.setup = {0x80, 6, 0x0100, 0, 18};
  request.dataDirection = 1;
  std::thread stack([&] { ServeControlTransfer(driver->TakeKept(), 18); });
  EXPECT_EQ(channel->DoControlTransfer(&request), 1);
  stack.join();

  const Recorded r = driver->Last();
  EXPECT_EQ(r.code, 0x222484u);
  EXPECT_EQ(r.handle, async);
  EXPECT_TRUE(r.overlapped);
  EXPECT_EQ(r.input.size(), 201u);
  EXPECT_EQ(r.outputCapacity, 201u);
  EXPECT_TRUE(drvchannel::TransferRecordReservedBytesClear(r.input));
  EXPECT_EQ(r.input[20], 0x80);
  EXPECT_EQ(r.input[96], 1);
  EXPECT_EQ(statusWord, 18u);
  EXPECT_EQ(data[17], 0xC0 + 17);
  EXPECT_EQ(request.optionBit6, 1);  // the record was read back from the driver's answer
}

TEST_F(TransferTest, ControlTransferWithoutWaitFlagReturnsWhilePending) {
  driver->Script(drvchannel::kIoctlControlTransfer, Keep());
  auto request = Request(false, 5000);
  EXPECT_EQ(channel->DoControlTransfer(&request), 0);  // pending: the call's own result
  EXPECT_EQ(dio::LastError(), dio::kErrorIoPending);
  EXPECT_FALSE(event.IsSet());
  ServeControlTransfer(driver->TakeKept(), 4);
  ASSERT_TRUE(event.Wait(1000));
  EXPECT_EQ(statusWord, 4u);
  EXPECT_EQ(request.wire[drvchannel::transfer_offset::kOptionBit6], 1);  // output landed in the caller's record

  // Completed at once: nonzero at once.
  driver->Script(drvchannel::kIoctlControlTransfer, Answer{});
  EXPECT_EQ(channel->DoControlTransfer(&request), 1);
}

TEST_F(TransferTest, WaitedControlTransferThatFailsAtOnceDoesNotHang) {
  driver->Script(drvchannel::kIoctlControlTransfer, Fail(dio::kErrorGenFailure));
  auto request = Request(true, 5000);
  EXPECT_EQ(channel->DoControlTransfer(&request), 0);

  // Same for a channel without a usable handle.
  CDriverHandles none(*dio::ParseGuid("{00000000-0000-0000-0000-000000000001}"), true);
  CXHCIDevIOCTL dead(&none);
  EXPECT_EQ(dead.DoControlTransfer(&request), 0);
}

TEST_F(TransferTest, SingleStepGoesToTheSynchronousHandle) {
  auto request = Request(true, 5000);
  request.singleStepMarker = 1;
  request.singleStepStage = 2;
  EXPECT_EQ(channel->DoSingleStepTransfer(&request), 1);
  const Recorded r = driver->Last();
  EXPECT_EQ(r.code, 0x222528u);
  EXPECT_EQ(r.handle, sync);
  EXPECT_FALSE(r.overlapped);
  EXPECT_EQ(r.outputCapacity, 201u);
  EXPECT_EQ(r.input[129], 1);
  EXPECT_EQ(r.input[130], 2);
  driver->Script(drvchannel::kIoctlSingleStepTransfer, Fail(dio::kErrorGenFailure));
  EXPECT_EQ(channel->DoSingleStepTransfer(&request), 0);
}

TEST_F(TransferTest, BulkCodeFollowsTheDirectionAndCountLandsAtOffset102) {
  // Host to device: the data buffer is the driver's input.
  for (uint8_t i = 0; i < sizeof data; ++i) data[i] = i;
  auto out = Request(true, 5000);
  out.hostToDevice = 1;
  out.dataLength = 10;
  EXPECT_EQ(channel->DoBulkTransfer(&out), 1);
  Recorded r = driver->Last();
  EXPECT_EQ(r.code, 0x2224A1u);
  EXPECT_EQ(r.handle, async);
  EXPECT_EQ(r.input.size(), 201u);
  EXPECT_EQ(r.outputCapacity, 10u);
  ASSERT_EQ(r.directInput.size(), 10u);
  EXPECT_EQ(r.directInput[9], 9);
  EXPECT_EQ(out.bytesTransferred, 10u);
  EXPECT_EQ(drvchannel::le::Get32(out.wire, 102), 10u);

  // Device to host: the driver's answer fills the data buffer.
  driver->Script(drvchannel::kIoctlBulkDeviceToHost, Reply(std::vector<uint8_t>{0xA, 0xB, 0xC}));
  auto in = Request(true, 5000);
  in.readFlag = 1;
  EXPECT_EQ(channel->DoBulkTransfer(&in), 1);
  r = driver->Last();
  EXPECT_EQ(r.code, 0x2224A2u);
  EXPECT_EQ(r.outputCapacity, sizeof data);
  EXPECT_TRUE(r.directInput.empty());
  EXPECT_EQ(data[2], 0xC);
  EXPECT_EQ(in.bytesTransferred, 3u);
  EXPECT_EQ(drvchannel::le::Get32(in.wire, 102), 3u);
}

TEST_F(TransferTest, UnansweredBulkWaitsTwiceTheTimeoutThenCancelsOnlyThisThreadsRequests) {
  driver->Script(drvchannel::kIoctlBulkDeviceToHost, Keep());
  driver->Script(drvchannel::kIoctlGetDevNotification, Keep());
  // Another thread's notification stays outstanding on the same handle.
  Event noteEvent(ResetMode::Manual);
  CDevIOCTL::Overlapped noteOv(&noteEvent);
  _DEV_NOTIFICATION_TYPE note;
  std::thread([&] { channel->GetDevNotification(&note, &noteOv); }).join();

  auto request = Request(true, 5000);
  const uint64_t start = MonotonicMs();
  EXPECT_EQ(channel->DoBulkTransfer(&request), 0);
  EXPECT_GE(MonotonicMs() - start, 10000u);
  EXPECT_EQ(request.bytesTransferred, 0u);
  EXPECT_EQ(drvchannel::le::Get32(request.wire, 102), 0u);
  EXPECT_EQ(overlapped.status.load(), dio::kErrorOperationAborted);
  EXPECT_FALSE(noteOv.IsComplete());
  EXPECT_EQ(dio::OutstandingRequestCount(async), 1u);
  EXPECT_EQ(dio::CancelIoEx(async, &noteOv), true);
}

TEST_F(TransferTest, LongTimeOutsNeitherWrapNorShrink) {
  // 0x80000000 ms doubled wraps to 0 in 32 bits: the request would be
  // cancelled at once. Here it gets its time, and the driver's late answer counts.
  driver->Script(drvchannel::kIoctlBulkDeviceToHost, Keep());
  for (uint64_t timeout : {uint64_t{0x80000000}, uint64_t{0xFFFFFFFE}, uint64_t{0xFFFFFFFF}}) {
    SCOPED_TRACE(timeout);
    auto request = Request(true, timeout);
    std::thread stack([&] {
      auto kept = driver->TakeKept();
      ASSERT_NE(kept, nullptr);
      SleepMs(2000);
      const uint8_t answer[2] = {1, 2};
      kept->Complete(dio::kErrorSuccess, answer);
    });
    EXPECT_EQ(channel->DoBulkTransfer(&request), 1);
    stack.join();
    EXPECT_EQ(request.bytesTransferred, 2u);
  }
}

TEST_F(TransferTest, BulkThatFailedAtOnceDoesNotWait) {
  driver->Script(drvchannel::kIoctlBulkDeviceToHost, Fail(dio::kErrorGenFailure));
  auto request = Request(true, 60000);
  request.bytesTransferred = 77;
  const uint64_t start = MonotonicMs();
  EXPECT_EQ(channel->DoBulkTransfer(&request), 0);
  EXPECT_EQ(request.bytesTransferred, 0u);

  // No usable handle: nothing reaches a driver, so nothing would ever signal.
  CDriverHandles none(*dio::ParseGuid("{00000000-0000-0000-0000-000000000001}"), true);
  CXHCIDevIOCTL dead(&none);
  EXPECT_EQ(dead.DoBulkTransfer(&request), 0);
  // A record without an OVERLAPPED cannot be issued on the overlapped handle.
  request.overlappedAddress = 0;
  EXPECT_EQ(channel->DoBulkTransfer(&request), 0);
  EXPECT_LT(MonotonicMs() - start, 60000u);
}

TEST_F(TransferTest, BulkWithoutWaitFlagReturnsOneAtOnceEvenWhenItFailed) {
  driver->Script(drvchannel::kIoctlBulkHostToDevice, Fail(dio::kErrorGenFailure));
  auto request = Request(false, 5000);
  request.hostToDevice = 1;
  EXPECT_EQ(channel->DoBulkTransfer(&request), 1);
  EXPECT_TRUE(event.Wait(0));  // the failure still signalled the caller's event

  driver->Script(drvchannel::kIoctlBulkDeviceToHost, Keep());
  auto pending = Request(false, 5000);
  EXPECT_EQ(channel->DoBulkTransfer(&pending), 1);
  auto kept = driver->TakeKept();
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(channel->CancelIo(&overlapped), 1);
  EXPECT_TRUE(event.Wait(0));
}

}  // namespace
}  // namespace drvtest
