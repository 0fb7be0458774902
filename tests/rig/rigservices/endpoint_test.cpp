// CEndPoint: the reservation and open states, streams, transfers and the
// interval and bandwidth arithmetic.
#include <rigservices/endpoint.h>
#include <rigservices/test_device_endpoint.h>
#include <rigservices/ts_event.h>

#include "recording_interface.h"

#include <gtest/gtest.h>

namespace {

using namespace rigservices;

// The code for an endpoint that is already taken: a second reservation gets it, and so does a
// release by key of an endpoint that is open. A wrong key gets kGeneralFailure instead, so these
// tests can tell the two refusals apart.
constexpr RETURN_CODE kEndpointOpenError = static_cast<RETURN_CODE>(0x80003009u);

// Exposes the parameters a derived class would set.
class TestEndPoint : public CEndPoint {
 public:
  using CEndPoint::CEndPoint;
  // Writes the fields directly because the base class answers kNotImplemented to SetTransferType
  // and SetMaxPacketSize. Bit 7 of the address is the direction and the low four bits are the
  // number, so 0x83 is IN endpoint 3. It leaves the handle alone, so a test may call it again on
  // an open endpoint to change its direction or type.
  void Configure(tagTS_USB_ENDPOINT_TYPE type, _USB_DEVICE_SPEED speed, uint8_t address, uint32_t maxPacket) {
    m_TransferType = type;
    m_DeviceSpeed = speed;
    m_EndpointAddress = address;
    m_MaxPacketSize = maxPacket;
  }
  // Sets the two context values that the interval test expects back as slot and port in the
  // recorded evaluation.
  void Place(uint8_t slot, uint8_t hubPort) {
    m_SlotID = slot;
    m_ParentHubPort = hubPort;
  }
};

class EndPointTest : public ::testing::Test {
 protected:
  // Each test gets a new fixture, so the recorded lists start empty. As a fixture member it
  // outlives the endpoints local to a test body, whose destructors can still reach it.
  RecordingInterface iface;
};

// Two kinds of claim are told apart. Open with the key only reserves and is undone by Release with
// the same key; Open without arguments opens the endpoint and is undone by Close.
TEST_F(EndPointTest, AnOpenEndpointStaysTakenUntilItsOwnerClosesIt) {
  TestEndPoint endpoint(&iface);
  EXPECT_EQ(endpoint.Open(0x1234), kGeneralFailure);  // any other key, even when free
  EXPECT_FALSE(endpoint.IsReserved());
  EXPECT_EQ(endpoint.Open(CEndPoint::kReservationKey), 0);
  EXPECT_EQ(endpoint.Open(CEndPoint::kReservationKey), kEndpointOpenError);
  // The wrong key leaves the reservation in place; the release with the right key that follows
  // still has something to give back.
  EXPECT_EQ(endpoint.Release(0x1234), kGeneralFailure);
  EXPECT_EQ(endpoint.Release(CEndPoint::kReservationKey), 0);
  EXPECT_FALSE(endpoint.IsReserved());
  // Opened, it is its owner's: no second reservation, no release by a search.
  EXPECT_EQ(endpoint.Open(), 0);
  EXPECT_TRUE(endpoint.IsReserved());
  EXPECT_EQ(endpoint.Open(CEndPoint::kReservationKey), kEndpointOpenError);
  EXPECT_EQ(endpoint.Release(CEndPoint::kReservationKey), kEndpointOpenError);
  // The refused release must not have closed the handle behind its owner's back.
  EXPECT_TRUE(iface.closed.empty());
  EXPECT_EQ(endpoint.Close(), 0);
  EXPECT_FALSE(endpoint.IsReserved());
  EXPECT_EQ(endpoint.Open(CEndPoint::kReservationKey), 0);
}

TEST_F(EndPointTest, ARefusedReservationLeavesAnOpenStreamSetAlone) {
  TestEndPoint endpoint(&iface);
  endpoint.Configure(TS_USB_ENDPOINT_BULK, UsbSuperSpeed, 0x81, 1024);
  // OpenStreams takes the endpoint by itself, with no Open or reservation before it.
  ASSERT_EQ(endpoint.OpenStreams(4, 16), 0);
  EXPECT_TRUE(endpoint.IsReserved());
  EXPECT_EQ(endpoint.Open(CEndPoint::kReservationKey), kEndpointOpenError);
  EXPECT_TRUE(endpoint.StreamsOpen());
  // Stream 4 is the last of the set of four, so a handle here shows that the refused reservation
  // did not free the array.
  EXPECT_NE(endpoint.GetStream(4), nullptr);
  EXPECT_EQ(endpoint.Close(), 0);
  EXPECT_EQ(iface.closedStreams.size(), 1u) << "the owner's close still closes the stream set";
  EXPECT_FALSE(endpoint.IsReserved());
}

// Each setter gets a value that can be found again in the single recorded open, so a swapped or
// dropped parameter shows up.
TEST_F(EndPointTest, OpenPassesTheContextParametersOnceAndCloseReleasesTheHandle) {
  TestEndPoint endpoint(&iface);
  endpoint.Configure(TS_USB_ENDPOINT_INTERRUPT, UsbHighSpeed, 0x83, 64);
  endpoint.UpdateSlotID(4);
  endpoint.SetMaxBurst(1);
  endpoint.SetInterval(6);
  endpoint.SetMult(2);
  endpoint.SetBytesPerInterval(128);
  ASSERT_EQ(endpoint.Open(), 0);
  ASSERT_EQ(iface.opens.size(), 1u);
  const RecordedOpen& o = iface.opens[0];
  EXPECT_EQ(o.slot, 4);
  // Address 0x83 is passed on in two parts: number 3 (0x83 & 0x0F) and direction 1 (bit 7).
  EXPECT_EQ(o.number, 3);
  EXPECT_EQ(o.direction, 1);
  EXPECT_EQ(o.type, 3);
  EXPECT_EQ(o.maxPacket, 64u);
  EXPECT_EQ(o.maxBurst, 1);
  EXPECT_EQ(o.bytesPerInterval, 128);
  EXPECT_EQ(o.interval, 6);
  EXPECT_EQ(o.mult, 2);
  EXPECT_EQ(endpoint.Open(), 0);  // a handle is present: not opened again
  EXPECT_EQ(iface.opens.size(), 1u);
  EXPECT_EQ(endpoint.Close(), 0);
  ASSERT_EQ(iface.closed.size(), 1u);
  EXPECT_EQ(iface.closed[0], iface.openHandle);
  unsigned char state = 0;
  EXPECT_EQ(endpoint.GetEndpointState(&state), kGeneralFailure);  // no handle now
}

TEST_F(EndPointTest, ARefusedOpenKeepsTheReservation) {
  TestEndPoint endpoint(&iface);
  // A null handle is how the recording interface refuses an open.
  iface.openHandle = nullptr;
  endpoint.Open(CEndPoint::kReservationKey);
  EXPECT_EQ(endpoint.Open(), kGeneralFailure);
  // The failed open does not drop the claim made before it, so whoever reserved the endpoint still
  // has to release it.
  EXPECT_TRUE(endpoint.IsReserved());
}

TEST_F(EndPointTest, ABorrowedHandleStartsReservedAndIsNeverClosed) {
  // Any non-null value will do, as it is only compared and never dereferenced.
  void* handle = reinterpret_cast<void*>(uintptr_t{0x77});
  {
    TestEndPoint endpoint(handle);
    EXPECT_TRUE(endpoint.IsReserved());
    void* got = nullptr;
    endpoint.GetTransferHandle(&got);
    EXPECT_EQ(got, handle);
    // Close reports success yet keeps the borrowed handle, which the next read still returns.
    EXPECT_EQ(endpoint.Close(), 0);
    endpoint.GetTransferHandle(&got);
    EXPECT_EQ(got, handle);
  }
  EXPECT_TRUE(iface.closed.empty());
}

TEST_F(EndPointTest, StreamSetsGiveTheirStreamsAndCloseOnce) {
  TestEndPoint endpoint(&iface);
  endpoint.Configure(TS_USB_ENDPOINT_BULK, UsbSuperSpeed, 0x81, 1024);
  EXPECT_EQ(endpoint.GetStream(1), nullptr);
  ASSERT_EQ(endpoint.OpenStreams(4, 16), 0);
  EXPECT_TRUE(endpoint.StreamsOpen());
  // Stream IDs run from 1 to the size of the set, here 4; 0 and 5 fall just outside and give null.
  EXPECT_EQ(endpoint.GetStream(0), nullptr);
  EXPECT_EQ(endpoint.GetStream(4), reinterpret_cast<void*>(uintptr_t{0x5004}));
  EXPECT_EQ(endpoint.GetStream(5), nullptr);
  EXPECT_EQ(endpoint.Close(), 0);
  // A second Close succeeds and does nothing, which the single entry in closedStreams confirms.
  // CloseStreams is stricter and fails when no set is open.
  EXPECT_EQ(endpoint.Close(), 0);
  EXPECT_EQ(iface.closedStreams.size(), 1u);
  EXPECT_TRUE(iface.closed.empty());
  EXPECT_EQ(endpoint.CloseStreams(), kGeneralFailure);
  EXPECT_EQ(endpoint.OpenStreams(2, 16), 0);  // the array was freed with the set
}

// A stream's endpoint object: its transfers go on the stream's own handle in
// the parent's direction and type, and it never closes that handle (the
// parent's stream set owns it).
TEST_F(EndPointTest, AStreamEndpointTransfersOnItsStream) {
  iface.SetStack(TS_STACK_XHCI);
  CTestDeviceEndPoint parent(&iface, nullptr, _TEST_USB2_EP_GEN_CAPABILITIES{}, 0xFF, false);
  ASSERT_EQ(parent.SetTransferType(TS_USB_ENDPOINT_BULK), 0);
  ASSERT_EQ(parent.SetEndPointAddress(0x83), 0);
  ASSERT_EQ(parent.OpenStreams(8, 16), 0);
  CTSEvent event;
  uint8_t buffer[64] = {};
  {
    // The handle comes from the stream, while direction, type and endpoint number come from the
    // parent. Streams 5 and 2 are used out of order so that a handle picked by order of creation
    // would not match.
    CTestDeviceEndPoint stream5(parent.GetStream(5), &parent);
    CTestDeviceEndPoint stream2(parent.GetStream(2), &parent);
    EXPECT_EQ(stream5.DoTransfer(buffer, sizeof(buffer), &event, 20000, 0xFF, 0), iface.transferResult);
    EXPECT_EQ(stream2.DoTransfer(buffer, 16, &event, 20000, 0xFF, 0), iface.transferResult);
    unsigned char number = 0;
    stream5.GetEndPointNumber(&number);
    EXPECT_EQ(number, 3);
  }
  ASSERT_EQ(iface.transfers.size(), 2u);
  EXPECT_EQ(iface.transfers[0].handle, parent.GetStream(5));
  EXPECT_TRUE(iface.transfers[0].in);
  EXPECT_EQ(iface.transfers[0].type, TS_USB_ENDPOINT_BULK);
  EXPECT_EQ(iface.transfers[0].length, 64u);
  EXPECT_EQ(iface.transfers[1].handle, parent.GetStream(2));
  // Both stream objects are destroyed by now, so this covers their destructors as well as their
  // transfers.
  EXPECT_TRUE(iface.closed.empty());
  EXPECT_TRUE(iface.closedStreams.empty());
  EXPECT_EQ(parent.Close(), 0);
  EXPECT_EQ(iface.closedStreams.size(), 1u);
}

TEST_F(EndPointTest, AFailedStreamSetStaysClosed) {
  TestEndPoint endpoint(&iface);
  iface.streamsResult = kInsufficientResources;
  // The interface's own code comes back unchanged, not turned into a general failure.
  EXPECT_EQ(endpoint.OpenStreams(4, 16), kInsufficientResources);
  EXPECT_FALSE(endpoint.StreamsOpen());
  EXPECT_EQ(endpoint.GetStream(1), nullptr);
  EXPECT_EQ(endpoint.OpenStreams(4, 16), kGeneralFailure);  // the array stays until destruction
}

TEST_F(EndPointTest, TransfersGoByDirection) {
  TestEndPoint endpoint(&iface);
  endpoint.Configure(TS_USB_ENDPOINT_BULK, UsbHighSpeed, 0x81, 512);
  endpoint.Open();
  uint8_t buffer[16];
  iface.transferResult = 16;
  EXPECT_EQ(endpoint.DoTransfer(buffer, 16, nullptr, 0xFFFFFFFF, 0, 0x80), 16);
  ASSERT_EQ(iface.transfers.size(), 1u);
  EXPECT_TRUE(iface.transfers[0].in);
  EXPECT_EQ(iface.transfers[0].handle, iface.openHandle);
  EXPECT_EQ(iface.transfers[0].timeout, 0xFFFFFFFFu);
  // Bit 7 is now clear, so the next transfer goes out. The handle from the earlier Open stays in
  // use.
  endpoint.Configure(TS_USB_ENDPOINT_BULK, UsbHighSpeed, 0x02, 512);
  // The static form forwards to the object. The result is 16 for 8 bytes because the recorder
  // returns its preset transferResult whatever the length.
  EXPECT_EQ(CEndPoint::DoTransfer(&endpoint, buffer, 8, nullptr, 100, 0, 0), 16);
  EXPECT_FALSE(iface.transfers[1].in);
  EXPECT_EQ(CEndPoint::DoTransfer(nullptr, buffer, 8, nullptr, 100, 0, 0), kGeneralFailure);
}

TEST_F(EndPointTest, RestartOnlyForAnOpenInInterruptEndpoint) {
  TestEndPoint endpoint(&iface);
  endpoint.Configure(TS_USB_ENDPOINT_BULK, UsbHighSpeed, 0x81, 512);
  EXPECT_EQ(endpoint.ReStartTransfer(), kGeneralFailure);
  endpoint.Open();
  // The endpoint is now open and IN, which leaves its type as the reason for the refusal.
  EXPECT_EQ(endpoint.ReStartTransfer(), kGeneralFailure);  // bulk
}

TEST_F(EndPointTest, BaseAnswersOfTheDerivedSlots) {
  TestEndPoint endpoint(&iface);
  CEndPoint* partner = nullptr;
  EXPECT_EQ(endpoint.GetLoopBackPartner(&partner), kNotImplemented);
  EXPECT_EQ(endpoint.SetTransferType(TS_USB_ENDPOINT_BULK), kNotImplemented);
  EXPECT_EQ(endpoint.SetMaxPacketSize(64), kNotImplemented);
  EXPECT_EQ(endpoint.EnableLoopBack(), kNotImplemented);
  EXPECT_EQ(endpoint.CommitChanges(true, true), kNotImplemented);
  EXPECT_EQ(endpoint.CheckRequirements(TS_USB_ENDPOINT_BULK, UsbHighSpeed, 0, 0, 0, 0), kGeneralFailure);
  tagTS_USB_ENDPOINT_TYPE type{};
  endpoint.GetTransferType(&type);
  // The refused SetTransferType above stored nothing, so the type is still the initial one.
  EXPECT_EQ(type, TS_USB_ENDPOINT_NOT_SET);
}

struct IntervalCase {
  tagTS_USB_ENDPOINT_TYPE type;
  _USB_DEVICE_SPEED speed;
  uint8_t bInterval;
  RETURN_CODE result;
  // The value GetInterval must give afterwards; for a refused case that is the 0x55 set
  // beforehand.
  uint8_t interval;
};

class BInterval : public EndPointTest, public ::testing::WithParamInterface<IntervalCase> {};

// The result is an exponent: the period is 2^interval units of 125 us. High speed and above take
// bInterval - 1, so 8 gives 7. Full- and low-speed interrupt endpoints count 1 ms frames of 8
// units and round down to a power of two: 10 frames are 80 units, and 2^6 = 64 gives 6. Full-speed
// isochronous adds 3 to bInterval - 1, so 4 gives 6.
TEST_P(BInterval, ConvertsToTheServicePeriodExponent) {
  const IntervalCase& c = GetParam();
  TestEndPoint endpoint(&iface);
  endpoint.Configure(c.type, c.speed, 0x81, 64);
  // No conversion in the table gives 0x55, so an untouched interval can be recognised.
  endpoint.SetInterval(0x55);
  EXPECT_EQ(endpoint.SetBInterval(c.bInterval), c.result);
  EXPECT_EQ(endpoint.GetInterval(), c.interval);
  // The stack is told each interval taken, and nothing about a refused one.
  if (c.result == 0) {
    // Exactly one evaluation also shows that the plain SetInterval above did not go to the stack.
    ASSERT_EQ(iface.evaluated.size(), 1u);
    EXPECT_EQ(iface.evaluated[0].interval, c.interval);
  } else {
    EXPECT_TRUE(iface.evaluated.empty());
  }
}

// The rows sit at the edges of each rule: 0 is read as 1, low-speed 255 rounds down from 2040
// units to 2^10, and full-speed isochronous stops at 18. Bulk and control have no service period
// here and are refused.
INSTANTIATE_TEST_SUITE_P(
    Table, BInterval,
    ::testing::Values(IntervalCase{TS_USB_ENDPOINT_INTERRUPT, UsbHighSpeed, 8, 0, 7},
                      IntervalCase{TS_USB_ENDPOINT_INTERRUPT, UsbFullSpeed, 8, 0, 6},
                      IntervalCase{TS_USB_ENDPOINT_INTERRUPT, UsbFullSpeed, 10, 0, 6},
                      IntervalCase{TS_USB_ENDPOINT_INTERRUPT, UsbFullSpeed, 1, 0, 3},
                      IntervalCase{TS_USB_ENDPOINT_INTERRUPT, UsbLowSpeed, 2, 0, 4},
                      IntervalCase{TS_USB_ENDPOINT_INTERRUPT, UsbLowSpeed, 3, 0, 4},
                      IntervalCase{TS_USB_ENDPOINT_INTERRUPT, UsbLowSpeed, 255, 0, 10},
                      IntervalCase{TS_USB_ENDPOINT_INTERRUPT, UsbLowSpeed, 0, 0, 3},
                      IntervalCase{TS_USB_ENDPOINT_ISOCHRONOUS, UsbFullSpeed, 1, 0, 3},
                      IntervalCase{TS_USB_ENDPOINT_ISOCHRONOUS, UsbFullSpeed, 4, 0, 6},
                      // Out of range: 0 read as 1, and no period beyond 2^15 frames.
                      IntervalCase{TS_USB_ENDPOINT_ISOCHRONOUS, UsbFullSpeed, 0, 0, 3},
                      IntervalCase{TS_USB_ENDPOINT_ISOCHRONOUS, UsbFullSpeed, 16, 0, 18},
                      IntervalCase{TS_USB_ENDPOINT_ISOCHRONOUS, UsbFullSpeed, 17, 0, 18},
                      IntervalCase{TS_USB_ENDPOINT_ISOCHRONOUS, UsbSuperSpeed, 4, 0, 3},
                      IntervalCase{TS_USB_ENDPOINT_INTERRUPT, UsbHighSpeed, 0, 0, 0},
                      IntervalCase{TS_USB_ENDPOINT_ISOCHRONOUS, UsbSuperSpeed, 0, 0, 0},
                      IntervalCase{TS_USB_ENDPOINT_BULK, UsbHighSpeed, 8, kGeneralFailure, 0x55},
                      IntervalCase{TS_USB_ENDPOINT_CONTROL, UsbFullSpeed, 8, kGeneralFailure, 0x55}));

// The new interval goes to the stack with the endpoint's context; an
// interval the stack refuses is not taken and its code is the result.
TEST_F(EndPointTest, TheStackEvaluatesTheNewIntervalAndMayRefuseIt) {
  TestEndPoint endpoint(&iface);
  endpoint.Configure(TS_USB_ENDPOINT_INTERRUPT, UsbHighSpeed, 0x83, 16);
  endpoint.Place(5, 2);
  endpoint.SetMult(1);
  endpoint.SetMaxBurst(2);
  endpoint.SetBytesPerInterval(uint16_t{96});
  endpoint.SetHubFlag(1);
  endpoint.SetNumberOfHubPorts(4);
  // High speed, so 4 becomes 3, the interval the stack is told below.
  ASSERT_EQ(endpoint.SetBInterval(4), 0);
  ASSERT_EQ(iface.evaluated.size(), 1u);
  const RecordedOpen& told = iface.evaluated[0];
  EXPECT_EQ(told.slot, 5);
  EXPECT_EQ(told.port, 2);
  EXPECT_EQ(told.number, 3);
  EXPECT_EQ(told.direction, 1);
  EXPECT_EQ(told.type, TS_USB_ENDPOINT_INTERRUPT);
  EXPECT_EQ(told.maxPacket, 16u);
  EXPECT_EQ(told.maxBurst, 2);
  EXPECT_EQ(told.bytesPerInterval, 96);
  EXPECT_EQ(told.interval, 3);
  EXPECT_EQ(told.mult, 1);
  EXPECT_EQ(told.hubFlag, 1);
  EXPECT_EQ(told.hubPorts, 4);
  constexpr RETURN_CODE kRefused = static_cast<RETURN_CODE>(0x80000000u);
  // The top bit marks a failure. The second code has the warning bit set as well and must still
  // count as a refusal, returned whole.
  for (const RETURN_CODE refusal : {kRefused, static_cast<RETURN_CODE>(0xC0000001u)}) {
    iface.evaluateResult = refusal;
    // 9 would convert to 8; the interval stays at the 3 accepted earlier.
    EXPECT_EQ(endpoint.SetBInterval(9), refusal);
    EXPECT_EQ(endpoint.GetInterval(), 3) << "the refused interval is not taken";
  }
  // A success with the warning bit is a success.
  iface.evaluateResult = static_cast<RETURN_CODE>(0x40000000u);
  // The result is a plain 0; the warning bit is not passed to the caller.
  EXPECT_EQ(endpoint.SetBInterval(9), 0);
  EXPECT_EQ(endpoint.GetInterval(), 8);
  // Without an interface there is no stack to tell: the conversion alone.
  TestEndPoint alone(static_cast<CTSInterface*>(nullptr));
  alone.Configure(TS_USB_ENDPOINT_ISOCHRONOUS, UsbHighSpeed, 0x01, 1024);
  EXPECT_EQ(alone.SetBInterval(2), 0);
  EXPECT_EQ(alone.GetInterval(), 1);
  // One accepted call, two refused and one with a warning make four; the endpoint without an
  // interface added none.
  EXPECT_EQ(iface.evaluated.size(), 4u);
}

TEST_F(EndPointTest, BytesPerIntervalForUsb2PeriodicEndpointsOnly) {
  TestEndPoint endpoint(&iface);
  endpoint.Configure(TS_USB_ENDPOINT_ISOCHRONOUS, UsbHighSpeed, 0x81, 1024);
  endpoint.SetMult(2);
  EXPECT_EQ(endpoint.SetBytesPerInterval(), 0);
  // Mult counts the extra packets per interval: 1024 * (2 + 1) = 3072.
  EXPECT_EQ(endpoint.GetBytesPerInterval(), 3072);
  endpoint.Configure(TS_USB_ENDPOINT_BULK, UsbHighSpeed, 0x81, 512);
  endpoint.SetBytesPerInterval();
  // For bulk the call writes 0 over the earlier 3072 instead of leaving it.
  EXPECT_EQ(endpoint.GetBytesPerInterval(), 0);
  endpoint.Configure(TS_USB_ENDPOINT_ISOCHRONOUS, UsbSuperSpeed, 0x81, 1024);
  // A non-zero value is set first so that the 0 read back must come from the call without
  // arguments.
  endpoint.SetBytesPerInterval(uint16_t{4096});
  EXPECT_EQ(endpoint.SetBytesPerInterval(), 0);
  EXPECT_EQ(endpoint.GetBytesPerInterval(), 0);  // SuperSpeed takes it from the companion
}

}  // namespace
