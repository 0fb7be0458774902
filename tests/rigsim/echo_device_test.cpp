// The echo device on its own: data written to an OUT endpoint comes back on
// its IN partner, packet by packet and per stream; an empty IN endpoint NAKs
// (an isochronous one sends an empty packet); a full partner NAKs the OUT;
// nothing moves before the device is configured; the knobs replace answers.
#include <rigsim/echo_device.h>

#include <gtest/gtest.h>

#include "test_devices.h"

namespace rigsim {
namespace {

using Kind = DeviceReply::Kind;

// The test devices' configuration (bulk 0x01 and 0x81) plus isochronous 0x03/0x83.
DescriptorSet EchoDescriptors() {
  DescriptorSet set = testing::SsDescriptors();
  // A reference, so the edits below change the set that is returned.
  std::vector<uint8_t>& config = set.configurations[0];
  const std::vector<uint8_t> isochronous = {0x07, 0x05, 0x03, 0x01, 0x00, 0x04, 0x01, 0x06, 0x30, 0x00, 0x00, 0x00, 0x04,
                                            0x07, 0x05, 0x83, 0x01, 0x00, 0x04, 0x01, 0x06, 0x30, 0x00, 0x00, 0x00, 0x04};
  config.insert(config.end(), isochronous.begin(), isochronous.end());
  // The total length is a 16-bit little-endian field at bytes 2 and 3, and only the low byte is
  // updated. That holds while the whole configuration stays under 256 bytes.
  config[2] = static_cast<uint8_t>(config.size());
  // The configuration header takes 9 bytes and the count is byte 4 of the interface descriptor
  // after it, hence 13. The four are two bulk and two isochronous endpoints.
  config[13] = 4;  // the interface's endpoint count
  return set;
}

class EchoDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    device.OnAttach(UsbSpeed::Super);
    device.OnBusReset();
    device.OnAddress(2);
    std::vector<uint8_t> none;
    // The standard SET_CONFIGURATION request, value 1. Until it is acknowledged, transfers end in
    // an error, as the unconfigured case below shows.
    ASSERT_EQ(device.Control({0x00, 9, 1, 0, 0}, none).kind, Kind::Ack);
  }

  DeviceReply Out(uint8_t address, std::vector<uint8_t> data, uint16_t stream = 0) {
    // Stream 0 stands for the endpoint's own queue, which is separate from the numbered streams.
    return stream == 0 ? device.Transfer(address, data) : device.TransferStream(address, stream, data);
  }

  // gtest builds a new fixture for each test, so queued packets and faults do not carry over.
  EchoDevice device{"echo", UsbSpeed::Super, EchoDescriptors()};
};

TEST_F(EchoDeviceTest, PacketsComeBackInOrderOnThePartner) {
  EXPECT_EQ(Out(0x01, {1, 2, 3}).length, 3u);
  EXPECT_EQ(Out(0x01, {4, 5}).length, 2u);
  // Room for both packets at once, yet each read must return just one: 3 bytes, then 2, never 5.
  std::vector<uint8_t> in(8);
  DeviceReply reply = device.Transfer(0x81, in);
  EXPECT_EQ(reply.kind, Kind::Ack);
  ASSERT_EQ(reply.length, 3u);
  EXPECT_EQ(std::vector<uint8_t>(in.begin(), in.begin() + 3), (std::vector<uint8_t>{1, 2, 3}));
  reply = device.Transfer(0x81, in);
  EXPECT_EQ(reply.length, 2u);
  EXPECT_EQ(in[0], 4);
  EXPECT_EQ(device.Transfer(0x81, in).kind, Kind::NoAnswer) << "empty: NAK";
}

TEST_F(EchoDeviceTest, StreamsEchoOnTheirOwn) {
  EXPECT_EQ(Out(0x01, {7}, 2).kind, Kind::Ack);
  std::vector<uint8_t> in(4);
  EXPECT_EQ(device.TransferStream(0x81, 1, in).kind, Kind::NoAnswer);
  EXPECT_EQ(device.Transfer(0x81, in).kind, Kind::NoAnswer) << "not the endpoint's own queue";
  // The two unanswered reads above must not have consumed the packet, which is still waiting on
  // stream 2.
  const DeviceReply reply = device.TransferStream(0x81, 2, in);
  EXPECT_EQ(reply.length, 1u);
  EXPECT_EQ(in[0], 7);
}

TEST_F(EchoDeviceTest, AnEmptyIsochronousEndpointSendsAnEmptyPacket) {
  std::vector<uint8_t> in(16);
  // Isochronous transfers have no handshake, so an empty queue cannot be reported as a NAK here.
  const DeviceReply reply = device.Transfer(0x83, in);
  EXPECT_EQ(reply.kind, Kind::Ack);
  EXPECT_EQ(reply.length, 0u);
}

TEST_F(EchoDeviceTest, AFullPartnerNaksTheOut) {
  // Nothing reads 0x81 in between, so the loop fills the queue exactly to its limit and the next
  // OUT is the first one refused.
  for (size_t i = 0; i < EchoDevice::kMaxQueuedPackets; ++i) ASSERT_EQ(Out(0x01, {1}).kind, Kind::Ack) << i;
  EXPECT_EQ(Out(0x01, {1}).kind, Kind::NoAnswer);
}

TEST_F(EchoDeviceTest, UnknownEndpointsStallAndAnUnconfiguredDeviceDoesNotAnswer) {
  EXPECT_EQ(Out(0x02, {1}).kind, Kind::Stall) << "no such endpoint";
  // A bus reset drops the configuration, so even endpoint 0x01, which exists, gives an error
  // instead of a stall.
  device.OnBusReset();
  const DeviceReply reply = Out(0x01, {1});
  EXPECT_EQ(reply.kind, Kind::Error);
  EXPECT_EQ(reply.statusByte, 0x08);
}

TEST_F(EchoDeviceTest, KnobsReplaceTheAnswerUntilCleared) {
  // The fault accepts two of the four bytes and still queues them for 0x81, where the last read
  // finds them.
  device.SetEndpointFault(0x01, {EchoFault::Kind::ShortPacket, 2, 0});
  DeviceReply reply = Out(0x01, {1, 2, 3, 4});
  EXPECT_EQ(reply.kind, Kind::Error);
  EXPECT_EQ(reply.statusByte, 0x02);
  EXPECT_EQ(reply.length, 2u) << "took two bytes";
  // A default fault clears this one endpoint, while ClearEndpointFaults further down clears them
  // all.
  device.SetEndpointFault(0x01, {});
  device.SetEndpointFault(0x81, {EchoFault::Kind::Babble, 0, 0});
  std::vector<uint8_t> in(8);
  // The babble replaces the answer without taking the queued packet, so the read after clearing
  // still gets it.
  EXPECT_EQ(device.Transfer(0x81, in).statusByte, 0x50);
  device.ClearEndpointFaults();
  reply = device.Transfer(0x81, in);
  EXPECT_EQ(reply.kind, Kind::Ack);
  EXPECT_EQ(reply.length, 2u) << "the short packet's two bytes";
  EXPECT_EQ(EchoFaultKindFromName("missedMicroframe"), EchoFault::Kind::MissedMicroframe);
  // A name that is not recognised gives no value instead of falling back to some default fault.
  EXPECT_EQ(EchoFaultKindFromName("Stall"), std::nullopt);
}

}  // namespace
}  // namespace rigsim
