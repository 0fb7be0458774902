// The isochronous streams of the simulated cameras: nothing streams on
// alternate setting 0, each read of a selected alternate setting is one
// payload with its two-byte header, frames end with EOF and the next one
// toggles the frame ID, and the failing-read knob.
#include <rigsim/uvc_model.h>
#include <rigsim/uvc_stream.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "uvc_bench.h"

namespace rigsim {
namespace stream {
namespace {

using Bytes = std::vector<uint8_t>;

// A configured camera of a bench profile.
struct Camera : kxtest::ConfiguredUvcCamera {
  using ConfiguredUvcCamera::ConfiguredUvcCamera;
  DeviceReply Select(uint8_t interface, uint8_t alternate) {
    Bytes none;
    return model.Control({0x01, 11, alternate, interface, 0}, none);
  }
};

// One VideoStreaming interface: alternate setting 1 with an isochronous IN
// endpoint 81h of 64 bytes.
Bytes SmallStreamingInterface() {
  return {0x09, 0x04, 0x01, 0x00, 0x00, 0x0E, 0x02, 0x00, 0x00,   // alternate setting 0
          0x09, 0x04, 0x01, 0x01, 0x01, 0x0E, 0x02, 0x00, 0x00,   // alternate setting 1
          0x07, 0x05, 0x81, 0x05, 0x40, 0x00, 0x01};
}

TEST(UvcStream, NothingStreamsOnAlternateSettingZero) {
  Camera camera("uvc11-hs");
  Bytes data(3072, 0xEE);
  EXPECT_EQ(camera.model.Transfer(0x81, data).kind, DeviceReply::Kind::Stall);
  ASSERT_EQ(camera.Select(1, 4).kind, DeviceReply::Kind::Ack);
  EXPECT_EQ(camera.model.Transfer(0x81, data).kind, DeviceReply::Kind::Ack);
  ASSERT_EQ(camera.Select(1, 0).kind, DeviceReply::Kind::Ack);
  EXPECT_EQ(camera.model.Transfer(0x81, data).kind, DeviceReply::Kind::Stall);
}

// A read is one payload, as long as the alternate setting carries per
// service interval (0x1400: three 1024-byte transactions), and a longer
// read gets no more.
TEST(UvcStream, PayloadOfOneServiceInterval) {
  Camera camera("uvc11-hs");
  ASSERT_EQ(camera.Select(1, 4).kind, DeviceReply::Kind::Ack);
  Bytes data(5000, 0xEE);
  const DeviceReply reply = camera.model.Transfer(0x81, data);
  ASSERT_EQ(reply.kind, DeviceReply::Kind::Ack);
  EXPECT_EQ(reply.length, 3072u);
  EXPECT_EQ(data[0], 2);     // bHeaderLength
  EXPECT_EQ(data[1], 0x80);  // EOH, frame ID 0, the frame goes on
  EXPECT_EQ(data[3072], 0xEE);
}

// Frames of 100 bytes in 64-byte payloads: 62 + 38 bytes, EOF on the
// second, and the frame ID toggles with the next frame.
TEST(UvcStream, FramesEndAndToggle) {
  UvcStreamModel model({}, SmallStreamingInterface(), false);
  ASSERT_EQ(model.Alternates().size(), 1u);
  const UvcStreamModel::Alternate& alternate = model.Alternates()[0];
  EXPECT_EQ(alternate.bytesPerInterval, 64u);
  struct Step {
    uint32_t length;
    uint8_t info;
  } steps[] = {{64, 0x80}, {40, 0x82}, {64, 0x81}, {40, 0x83}, {64, 0x80}};
  for (const Step& s : steps) {
    Bytes data(64, 0xEE);
    const DeviceReply reply = model.Read(alternate, data, 100);
    EXPECT_EQ(reply.length, s.length);
    EXPECT_EQ(data[1], s.info);
  }
  // Selecting the alternate setting again starts with frame ID 0.
  model.Select(1);
  Bytes data(64, 0xEE);
  model.Read(alternate, data, 100);
  EXPECT_EQ(data[1], 0x80);
}

// The capacity per service interval: packet size times transactions, or
// the SuperSpeed companion's bytes.
TEST(UvcStream, Capacity) {
  EXPECT_EQ(UvcIsochCapacity(0x1400, std::nullopt), 3072u);
  EXPECT_EQ(UvcIsochCapacity(0x0BFF, std::nullopt), 2046u);
  EXPECT_EQ(UvcIsochCapacity(0x0400, 4096), 4096u);
}

// The third read after a selection fails; the next reads and a new
// selection's first two succeed.
TEST(UvcStream, FailingReadKnob) {
  Camera camera("uvc-stream-read-3-fails");
  ASSERT_EQ(camera.Select(1, 1).kind, DeviceReply::Kind::Ack);
  Bytes data(128);
  const DeviceReply::Kind expected[] = {DeviceReply::Kind::Ack, DeviceReply::Kind::Ack, DeviceReply::Kind::Error,
                                        DeviceReply::Kind::Ack};
  for (const DeviceReply::Kind kind : expected) EXPECT_EQ(camera.model.Transfer(0x81, data).kind, kind);
  ASSERT_EQ(camera.Select(1, 1).kind, DeviceReply::Kind::Ack);
  EXPECT_EQ(camera.model.Transfer(0x81, data).kind, DeviceReply::Kind::Ack);
  EXPECT_EQ(camera.model.Transfer(0x81, data).kind, DeviceReply::Kind::Ack);
  EXPECT_EQ(camera.model.Transfer(0x81, data).kind, DeviceReply::Kind::Error);
}

}  // namespace
}  // namespace stream
}  // namespace rigsim
