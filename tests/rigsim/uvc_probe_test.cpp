// The probe and commit controls of the simulated cameras: lengths by class
// version, what a probe negotiates and the bandwidth it asks for, the
// ranges, the commit, the Request Error Code after a refusal, the record of
// requests, and each probe knob of the bench's faulty copies.
#include <rigsim/uvc_model.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "uvc_bench.h"

namespace rigsim {
namespace probe {
namespace {

using Bytes = std::vector<uint8_t>;

// Request codes of the USB Video Class. The GET codes have bit 7 set, and SET_CUR is the one code
// here that carries data to the camera.
constexpr uint8_t kSetCur = 0x01, kGetCur = 0x81, kGetMin = 0x82, kGetMax = 0x83, kGetRes = 0x84, kGetLen = 0x85,
                  kGetInfo = 0x86, kGetDef = 0x87;

// Reads four bytes, lowest first: 15 16 05 00 at `at` gives 0x00051615, which is 333333. There is
// no bounds check, so d must hold at least at + 4 bytes.
uint32_t Dword(const Bytes& d, size_t at) {
  return static_cast<uint32_t>(d[at] | d[at + 1] << 8 | d[at + 2] << 16 | d[at + 3] << 24);
}
uint16_t Word(const Bytes& d, size_t at) { return static_cast<uint16_t>(d[at] | d[at + 1] << 8); }

// A profile's camera, configured.
struct Camera : kxtest::ConfiguredUvcCamera {
  using ConfiguredUvcCamera::ConfiguredUvcCamera;
  // The selector goes in the high byte of wValue, 1 for probe and 2 for commit. The size of data
  // becomes wLength, so the caller chooses how much to ask for by sizing the buffer first.
  DeviceReply Get(uint8_t request, uint8_t selector, uint8_t interface, Bytes& data) {
    return model.Control({0xA1, request, static_cast<uint16_t>(selector << 8), interface,
                          static_cast<uint16_t>(data.size())},
                         data);
  }
  // The block is taken by value, so whatever the model does with the buffer, the caller's copy
  // stays as it was and can be compared later.
  DeviceReply Set(uint8_t selector, uint8_t interface, Bytes data) {
    return model.Control({0x21, kSetCur, static_cast<uint16_t>(selector << 8), interface,
                          static_cast<uint16_t>(data.size())},
                         data);
  }
  // A probe of format, frame and interval with the fields given; the answer.
  Bytes Probe(uint8_t interface, uint8_t format, uint8_t frame, uint32_t interval, std::vector<uint16_t> fields = {},
              uint16_t length = 34) {
    // Fields left out are sent as 0. The length must be at least 26, because callers read the
    // payload size from bytes 22 to 25 of the answer.
    Bytes block(length, 0);
    block[2] = format;
    block[3] = frame;
    for (int i = 0; i < 4; ++i) block[4 + i] = static_cast<uint8_t>(interval >> (8 * i));
    // Field i goes to bytes 8 + 2i and 9 + 2i, low byte first, so the four fields fill bytes 8 to
    // 15 and the third is read back with Word(answer, 12).
    for (size_t i = 0; i < fields.size(); ++i) {
      block[8 + 2 * i] = static_cast<uint8_t>(fields[i]);
      block[9 + 2 * i] = static_cast<uint8_t>(fields[i] >> 8);
    }
    // EXPECT is used because ASSERT needs a function returning void; after a refusal the read
    // below still runs.
    EXPECT_EQ(Set(1, interface, block).kind, DeviceReply::Kind::Ack);
    // Filled with 0xEE so that bytes the model leaves unwritten are not taken for zeros it
    // answered.
    Bytes answer(length, 0xEE);
    EXPECT_EQ(Get(kGetCur, 1, interface, answer).kind, DeviceReply::Kind::Ack);
    return answer;
  }
  // Selector 2 on the VideoControl interface is the Request Error Code, one byte. It must be read
  // straight after the refusal, before another request can change it.
  uint8_t ErrorCode(uint8_t controlInterface) {
    Bytes code(1, 0xEE);
    EXPECT_EQ(model.Control({0xA1, kGetCur, 0x0200, controlInterface, 1}, code).kind, DeviceReply::Kind::Ack);
    return code[0];
  }
};

struct LengthCase {
  const char* profile;
  UsbSpeed speed;
  uint16_t length;
};
class UvcProbeLength : public testing::TestWithParam<LengthCase> {};

TEST_P(UvcProbeLength, GetLenAnswersTheVersionsBlockAndGetCurNoMore) {
  Camera c(GetParam().profile, GetParam().speed);
  Bytes len(2);
  ASSERT_EQ(c.Get(kGetLen, 1, 1, len).kind, DeviceReply::Kind::Ack);
  EXPECT_EQ(Word(len, 0), GetParam().length);
  Bytes info(1);
  ASSERT_EQ(c.Get(kGetInfo, 2, 1, info).length, 1u);
  // Bits 0 and 1 set: the commit control supports both GET and SET.
  EXPECT_EQ(info[0], 0x03);
  // Longer than the block of any version, so the reply's length is the camera's own; the 20-byte
  // read below is shorter and is filled exactly.
  Bytes wide(64);
  EXPECT_EQ(c.Get(kGetCur, 1, 1, wide).length, GetParam().length);
  Bytes narrow(20);
  EXPECT_EQ(c.Get(kGetCur, 2, 1, narrow).length, 20u);
  // SET_CUR takes 26 to 48 bytes.
  EXPECT_EQ(c.Set(1, 1, Bytes(26, 0)).kind, DeviceReply::Kind::Ack);
  EXPECT_EQ(c.Set(1, 1, Bytes(48, 0)).kind, DeviceReply::Kind::Ack);
  EXPECT_EQ(c.Set(2, 1, Bytes(34, 0)).kind, DeviceReply::Kind::Ack);
  // 25 and 49 are the first lengths outside the accepted range, whatever length the camera itself
  // answers with.
  EXPECT_EQ(c.Set(1, 1, Bytes(25, 0)).kind, DeviceReply::Kind::Stall);
  EXPECT_EQ(c.ErrorCode(0), 0x07);
  EXPECT_EQ(c.Set(1, 1, Bytes(49, 0)).kind, DeviceReply::Kind::Stall);
}
INSTANTIATE_TEST_SUITE_P(Versions, UvcProbeLength,
                         testing::Values(LengthCase{"uvc10-fs", UsbSpeed::Full, 26},
                                         LengthCase{"uvc11-hs", UsbSpeed::High, 34},
                                         LengthCase{"uvc15-ss", UsbSpeed::Super, 48}));

TEST(UvcProbe, NegotiationClampsIndexesAndTakesTheNearestInterval) {
  Camera c("uvc11-hs");
  // format 2 (MJPEG), frame 2: continuous 333333 .. 999999 by 333333
  Bytes a = c.Probe(1, 2, 2, 600000, {1, 0, 3, 1});
  EXPECT_EQ(a[2], 2);
  EXPECT_EQ(a[3], 2);
  EXPECT_EQ(Dword(a, 4), 666666u);
  EXPECT_EQ(Word(a, 12), 3);
  // 614400 bytes uncompressed, times the third field over ten: 614400 * 3 / 10 = 184320.
  EXPECT_EQ(Dword(a, 18), 640u * 480 * 2 * 3 / 10);
  Bytes b = c.Probe(1, 9, 9, 1, {9, 9, 9, 9});
  EXPECT_EQ(b[2], 3);   // the last format
  EXPECT_EQ(b[3], 1);   // its last frame
  EXPECT_EQ(Dword(b, 4), 333333u);
  Bytes d = c.Probe(1, 1, 1, 5000000);
  EXPECT_EQ(Dword(d, 4), 666666u);  // the largest discrete interval
  EXPECT_EQ(Dword(d, 18), 640u * 480 * 2);
  // Bytes per 125 microsecond microframe, rounded up. The interval counts 100 ns units, so a
  // microframe is 1250 of them: 768000000 / 666666 gives 1153. The product still fits in 32 bits.
  EXPECT_EQ(Dword(d, 22), (640u * 480 * 2 * 1250 + 666665) / 666666);
}

TEST(UvcProbe, PayloadFallsStrictlyAsTheIntervalGrowsAndNeverRisesAsAFieldFalls) {
  Camera c("uvc11-hs");
  // Starting at the largest value lets the first payload pass, so each later one is compared with
  // its predecessor.
  uint32_t previous = UINT32_MAX;
  for (uint32_t interval : {333333u, 666666u, 999999u}) {
    const uint32_t payload = Dword(c.Probe(1, 2, 2, interval, {1, 0, 2, 1}), 22);
    EXPECT_LT(payload, previous) << interval;
    previous = payload;
  }
  // Lowers one field from 4 to 1 while the others keep 1, 0, 2, 1. Equal payloads pass, since a
  // field need not affect the size; 0 is not tried.
  for (int field = 0; field < 4; ++field) {
    uint32_t last = UINT32_MAX;
    for (uint16_t v = 4; v > 0; --v) {
      std::vector<uint16_t> fields = {1, 0, 2, 1};
      fields[static_cast<size_t>(field)] = v;
      const uint32_t payload = Dword(c.Probe(1, 2, 1, 333333, fields), 22);
      EXPECT_LE(payload, last) << field << " " << v;
      last = payload;
    }
  }
}

TEST(UvcProbe, PayloadIsCappedAtTheLargestAlternateSetting) {
  Camera ss("uvc15-ss");
  // NV12 1920x1080 at 30 frames a second needs 11664 bytes a service interval;
  // the SuperSpeed endpoints count 1024 each (companions aside)
  EXPECT_EQ(Dword(ss.Probe(1, 1, 1, 333333), 22), 1024u);
  Camera hs("uvc11-hs");
  // Below the cap, so the rounded-up formula shows through: 768000000 / 333333 gives 2305.
  EXPECT_EQ(Dword(hs.Probe(1, 1, 1, 333333), 22), (640u * 480 * 2 * 1250 + 333332) / 333333);
  Camera fs("uvc10-fs", UsbSpeed::Full);
  const uint32_t payload = Dword(fs.Probe(1, 1, 1, 10000, {}, 26), 22);
  EXPECT_GT(payload, 0u);
  // 1023 bytes is the largest isochronous packet at full speed.
  EXPECT_LE(payload, 1023u);
}

TEST(UvcProbe, RangesAreShortAndOnTheirGridInEveryGoodProfile) {
  for (const char* profile : {"uvc11-hs", "uvc15-ss", "uvc10-fs"}) {
    Camera c(profile);
    // Where a camera has fewer than six formats, the index is clamped and the last format is
    // checked again.
    for (uint8_t format = 1; format <= 6; ++format) {
      (void)c.Probe(1, format, 1, 333333, {}, 26);
      Bytes min(34), max(34), res(34), def(34);
      ASSERT_EQ(c.Get(kGetMin, 1, 1, min).kind, DeviceReply::Kind::Ack);
      ASSERT_EQ(c.Get(kGetMax, 1, 1, max).kind, DeviceReply::Kind::Ack);
      ASSERT_EQ(c.Get(kGetRes, 1, 1, res).kind, DeviceReply::Kind::Ack);
      ASSERT_EQ(c.Get(kGetDef, 1, 1, def).kind, DeviceReply::Kind::Ack);
      for (size_t at = 8; at <= 14; at += 2) {
        const int lo = Word(min, at), hi = Word(max, at), step = Word(res, at), d = Word(def, at);
        EXPECT_LE(lo, hi);
        EXPECT_LE(hi - lo, 8);
        // A step of 0 means a single possible value. The early continue also keeps the remainders
        // below from dividing by zero.
        if (step == 0) {
          EXPECT_EQ(lo, hi);
          continue;
        }
        EXPECT_EQ((hi - lo) % step, 0);
        EXPECT_EQ((d - lo) % step, 0);
      }
    }
    Bytes commitMin(34);
    // The commit control has no range, so GET_MIN on it is refused.
    EXPECT_EQ(c.Get(kGetMin, 2, 1, commitMin).kind, DeviceReply::Kind::Stall);
  }
}

TEST(UvcProbe, CommitStoresTheBlockAndRequestsAreRecorded) {
  Camera c("uvc11-hs");
  Bytes block(34, 0);
  block[2] = 2;
  // A value in a byte the negotiation tests never look at, to show that the whole block is kept.
  block[30] = 0x5A;
  EXPECT_EQ(c.Set(2, 1, block).kind, DeviceReply::Kind::Ack);
  Bytes back(34);
  ASSERT_EQ(c.Get(kGetCur, 2, 1, back).kind, DeviceReply::Kind::Ack);
  EXPECT_EQ(back, block);
  const auto& record = c.model.Probe().Requests();
  // The SET_CUR and the GET_CUR above, in that order; another request placed before this line
  // would shift the count.
  ASSERT_EQ(record.size(), 2u);
  EXPECT_EQ(record[0].bRequest, kSetCur);
  EXPECT_EQ(record[0].selector, 2);
  EXPECT_EQ(record[1].bRequest, kGetCur);
  EXPECT_EQ(record[1].wLength, 34);
}

TEST(UvcProbeKnobs, EachFaultyCopyDoesItsOneThing) {
  Camera above("uvc-probe-payload-above-alternates");
  // 3072 bytes is three 1024-byte transactions, the most a high-speed endpoint carries in a
  // microframe.
  EXPECT_GT(Dword(above.Probe(1, 2, 1, 333333, {0, 0, 2, 0}), 22), 3072u);
  Camera timeout("uvc-probe-def-timeout");
  Bytes def(34);
  EXPECT_EQ(timeout.Get(kGetDef, 1, 1, def).kind, DeviceReply::Kind::NoAnswer);
  Camera stall("uvc-probe-def-stall");
  EXPECT_EQ(stall.Get(kGetDef, 1, 1, def).kind, DeviceReply::Kind::Stall);
  EXPECT_EQ(stall.ErrorCode(0), 7);
  Bytes min(34);
  EXPECT_EQ(stall.Get(kGetMin, 1, 1, min).kind, DeviceReply::Kind::Ack);
  // The accepted GET_MIN has replaced the 7 left by the stall with 0, no error.
  EXPECT_EQ(stall.ErrorCode(0), 0);
  Camera len("uvc-probe-get-len-27");
  Bytes l(2);
  ASSERT_EQ(len.Get(kGetLen, 1, 1, l).kind, DeviceReply::Kind::Ack);
  // 27 matches none of the block lengths 26, 34 and 48.
  EXPECT_EQ(Word(l, 0), 27);
  Camera ranges("uvc-probe-key-res-zero");
  (void)ranges.Probe(1, 1, 1, 333333);
  Bytes max(34);
  ASSERT_EQ(ranges.Get(kGetMax, 1, 1, max).kind, DeviceReply::Kind::Ack);
  EXPECT_EQ(Word(max, 8), 4);
  Camera rises("uvc-probe-rises-frame-interval");
  // The two probes may run in either order, which does no harm because each sends a whole block
  // and reads its own answer.
  EXPECT_LT(Dword(rises.Probe(1, 2, 2, 333333), 22), Dword(rises.Probe(1, 2, 2, 666666), 22));
  Camera quality("uvc-probe-rises-quality");
  // Lowering the third field from 4 to 3 raises the payload here, the reverse of what the good
  // profile must do.
  EXPECT_LT(Dword(quality.Probe(1, 2, 1, 333333, {1, 0, 4, 1}), 22),
            Dword(quality.Probe(1, 2, 1, 333333, {1, 0, 3, 1}), 22));
}

}  // namespace
}  // namespace probe
}  // namespace rigsim
