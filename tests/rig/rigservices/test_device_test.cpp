// The compliance test device: firmware download in its order, the endpoint
// table read within the bytes received, vendor requests and its endpoints.
#include <kxtest/dirs.h>
#include <rigservices/test_device.h>

#include "recording_interface.h"

#include <benchcore/Registry.h>
#include <platform/clock.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace {

using namespace rigservices;

// Builds CTestDevice objects on a recording interface and checks the requests, data bytes and
// results they produce. The constructor does much of the work: it downloads firmware when the
// identity calls for it, or reads the endpoint table with request 0x53, so the registry value, the
// image files and onRequest must be in place before Make. The endpoint tests start from a built
// device, call setters that check against its table, and let CommitChanges send the result. Lists
// are cleared where the construction's own requests would get in the way.
constexpr const char* kKey = "Software\\Korrin\\TestServices";
// Names the folder the images are read from; with the value absent nothing is downloaded.
constexpr const char* kValue = "FsLsComplianceDeviceFirmware";

// Vendor and product pick the kind of device: 0x0547/0x2235 gets firmware, 0x0547/0x1002 already
// runs it, and 0x045E/0x078F needs none. For the last kind bcdDevice comes back as the firmware
// revision.
_USB_DEVICE_DESCRIPTOR Identity(uint16_t vid, uint16_t pid, uint16_t bcdDevice = 0x0100) {
  _USB_DEVICE_DESCRIPTOR d{};
  d.bLength = 18;
  d.bDescriptorType = 1;
  d.bcdUSB = 0x0200;
  d.bMaxPacketSize0 = 64;
  d.idVendor = vid;
  d.idProduct = pid;
  d.bcdDevice = bcdDevice;
  return d;
}

// A USB 2 endpoint table entry: bulk up to 512, interrupt up to 64.
_TEST_USB2_EP_GEN_CAPABILITIES Usb2Entry(uint8_t address, uint8_t partner, uint8_t flags, uint8_t modes) {
  _TEST_USB2_EP_GEN_CAPABILITIES e{};
  e.address = address;
  // Counted from 0 in the same table: entry 0 with partner 1 loops to the second endpoint.
  e.partnerIndex = partner;
  // Bit 0x02 is what EnableLoopBack asks for; without it the call is refused.
  e.flags = flags;
  // A bit mask. SetResponse is content with one shared bit, CheckRequirements wants all the bits
  // asked for.
  e.responseModes = modes;
  e.bulk = {1, 0, 512};
  e.interrupt = {1, 0, 64};
  e.control = {1, 0, 64};
  return e;
}

class TestDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No test here reads lockHeldDuringRequest, so the probe thread for each request is spared.
    iface.checkLock = false;
    iface.SetStack(TS_STACK_XHCI);
    // The process id keeps test processes running side by side out of each other's folder, which
    // TearDown removes whole.
    folder_ = std::filesystem::temp_directory_path() / ("test-device-fw-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override {
    // The registry value outlives the fixture; left behind, it would start a download in the test
    // that expects none.
    TS_DeleteRegistryVal(HKEY_LOCAL_MACHINE, kKey, kValue);
    std::filesystem::remove_all(folder_);
  }
  // Works on copies of the images, so a test can delete or rewrite one without touching the
  // shipped set.
  void ShippedImages() {
    const std::filesystem::path shipped = kxtest::BinDir() / "firmware";
    for (const auto& entry : std::filesystem::directory_iterator(shipped)) {
      // Overwrites because one test calls this again for each of its cases on the same folder.
      std::filesystem::copy_file(entry.path(), folder_ / entry.path().filename(),
                                 std::filesystem::copy_options::overwrite_existing);
    }
    TS_SetRegistryString(HKEY_LOCAL_MACHINE, kKey, kValue, folder_.string());
  }
  // Answers request 0x53 with `count` entries of which `bytes` arrive.
  void AnswerTable(uint8_t count, const std::vector<_TEST_USB2_EP_GEN_CAPABILITIES>& entries, int32_t bytes) {
    // Captured by copy, since the callback runs after this call has returned.
    iface.onRequest = [count, entries, bytes](tagTS_CONTROL_REQUEST& r) -> RETURN_CODE {
      if (r.bRequest != 0x53) return 0;
      auto* out = static_cast<uint8_t*>(r.pInBuffer);
      out[0] = count;
      // The records follow the count byte in 20-byte steps: entry 0 at offset 1, entry 1 at offset
      // 21.
      for (size_t i = 0; i < entries.size(); ++i) std::memcpy(out + 1 + 20 * i, &entries[i], 20);
      // The claimed count and the received length are independent, so a test can make them
      // disagree. Two whole entries are 1 + 2 * 20 = 41 bytes; a negative value is a failed
      // request.
      return bytes;
    };
  }
  std::unique_ptr<CTestDevice> Make(const _USB_DEVICE_DESCRIPTOR& d, _USB_DEVICE_SPEED speed) {
    return std::make_unique<CTestDevice>(&iface, 3, &d, speed, 0x1, 1, 0, 0, 5, reinterpret_cast<void*>(0xE0));
  }

  RecordingInterface iface;
  std::filesystem::path folder_;
};

// (bRequest, wValue, wIndex) of each request sent.
std::vector<std::tuple<int, int, int>> Sent(const RecordingInterface& iface) {
  std::vector<std::tuple<int, int, int>> out;
  for (const auto& r : iface.requests) out.emplace_back(r.bRequest, r.wValue, r.wIndex);
  return out;
}

TEST_F(TestDeviceTest, FullSpeedDownloadRunsInItsOrder) {
  ShippedImages();
  auto device = Make(Identity(0x0547, 0x2235), UsbFullSpeed);
  EXPECT_TRUE(device->NeedsReEnumeration());
  EXPECT_EQ(device->NumberOfEndPoints(), 0u);
  using T = std::tuple<int, int, int>;
  // Each image goes in two passes: external records by 0xA3, then internal ones by 0xA0 between
  // two writes to 0x7F92. On this chip 0x1B3F is the last internal address, so the loader's record
  // at 0x1B40 goes in the first pass and the one at 0x1B30 in the second.
  const std::vector<T> expected{
      // loader: external record, hold in reset, internal records, release
      T{0xA3, 0x1B40, 0xBEEF}, T{0xA0, 0x7F92, 0}, T{0xA0, 0x0000, 0}, T{0xA0, 0x0010, 0}, T{0xA0, 0x1B30, 0},
      T{0xA0, 0x7F92, 0},
      // firmware likewise
      T{0xA3, 0x2000, 0xBEEF}, T{0xA3, 0x2010, 0xBEEF}, T{0xA0, 0x7F92, 0}, T{0xA0, 0x0000, 0},
      T{0xA0, 0x0100, 0}, T{0xA0, 0x7F92, 0}};
  EXPECT_EQ(Sent(iface), expected);
  // The indexes are those of the expected list: entries 1 and 5 are the loader's two writes to
  // 0x7F92, which differ in their data byte alone.
  EXPECT_EQ(iface.outData[1], std::vector<uint8_t>{1});  // reset held
  EXPECT_EQ(iface.outData[5], std::vector<uint8_t>{0});  // released
  EXPECT_EQ(iface.outData[0].size(), 8u);
  EXPECT_EQ(iface.timeouts[0], 50u);
  // Just the vendor type: direction and recipient are separate fields of the request.
  for (const auto& r : iface.requests) EXPECT_EQ(r.requestType, 0x40);
}

TEST_F(TestDeviceTest, HighSpeedUsesTheSecondImage) {
  ShippedImages();
  auto device = Make(Identity(0x04B4, 0x8613), UsbHighSpeed);
  EXPECT_TRUE(device->NeedsReEnumeration());
  ASSERT_GE(iface.requests.size(), 2u);
  EXPECT_EQ(iface.requests[0].wValue, 0x2000);  // above 0x1FFF: external
  // This chip's reset control is at 0xE600 instead of 0x7F92, and the write follows the image's
  // one external record.
  EXPECT_EQ(iface.requests[1].wValue, 0xE600);
}

// The records of an image go to the device as they stand: a wrong checksum
// is not looked at, and an empty image still gets its resets and leaves the
// device to be enumerated again; only an image that is not there stops the
// download before its first request.
TEST_F(TestDeviceTest, TheFirmwareImageIsSentAsItStands) {
  using T = std::tuple<int, int, int>;
  struct Case {
    const char* name;
    const char* firmware;  // null: no firmware file
    bool reEnumerates;
    std::vector<T> firmwareRequests;  // after the loader's six
  };
  // The first record puts 01 02 03 at address 0: with the length its bytes add up to 9, so the
  // right checksum is F7, not F8. The last record ends after its data byte and has no checksum at
  // all. An empty file leaves one write to 0x7F92, a file with just a stray line leaves two.
  const Case cases[] = {
      {"wrong checksum", ":03000000010203F8\n", true, {T{0xA0, 0x7F92, 0}, T{0xA0, 0x0000, 0}, T{0xA0, 0x7F92, 0}}},
      {"empty", "", true, {T{0xA0, 0x7F92, 0}}},
      {"no record", "no records here\n", true, {T{0xA0, 0x7F92, 0}, T{0xA0, 0x7F92, 0}}},
      {"missing", nullptr, false, {}},
      // The last address of internal memory is internal.
      {"at the last internal address", ":011B3F00AA\n", true,
       {T{0xA0, 0x7F92, 0}, T{0xA0, 0x1B3F, 0}, T{0xA0, 0x7F92, 0}}},
  };
  for (const Case& c : cases) {
    // Brings back the image that the previous case removed or rewrote.
    ShippedImages();
    std::filesystem::remove(folder_ / "compldevicefw_fxfs.hex");
    // The stream is a temporary, so the file is flushed and closed before Make reads it.
    if (c.firmware != nullptr) std::ofstream(folder_ / "compldevicefw_fxfs.hex") << c.firmware;
    iface.requests.clear();
    iface.outData.clear();
    iface.timeouts.clear();
    auto device = Make(Identity(0x0547, 0x2235), UsbFullSpeed);
    EXPECT_EQ(device->NeedsReEnumeration(), c.reEnumerates) << c.name;
    EXPECT_EQ(device->NumberOfEndPoints(), 0u) << c.name;
    std::vector<T> sent = Sent(iface);
    // The firmware image must be found before the loader is sent, or the device would get a loader
    // with nothing to follow it.
    if (c.firmware == nullptr) {
      EXPECT_TRUE(sent.empty()) << c.name << ": not even the loader";
      continue;
    }
    // Guards the iterator below: begin() + 6 on a shorter list is undefined.
    ASSERT_GE(sent.size(), 6u) << c.name;
    EXPECT_EQ(std::vector<T>(sent.begin() + 6, sent.end()), c.firmwareRequests) << c.name;
  }
}

// External memory refused for good: the 8051 is not held in reset and no
// record goes to internal memory; the CPUCS writes only release it.
TEST_F(TestDeviceTest, AFailedExternalPassSkipsTheInternalOne) {
  ShippedImages();
  // Fails every try of an external record and lets all else pass, so no other error can explain
  // the absence of internal records.
  iface.onRequest = [](tagTS_CONTROL_REQUEST& r) -> RETURN_CODE { return r.bRequest == 0xA3 ? kTransferTimeout : 0; };
  auto device = Make(Identity(0x0547, 0x2235), UsbFullSpeed);
  const auto sent = Sent(iface);
  ASSERT_FALSE(sent.empty());
  for (size_t i = 0; i < sent.size(); ++i) {
    if (std::get<0>(sent[i]) != 0xA0) continue;
    EXPECT_EQ(std::get<1>(sent[i]), 0x7F92) << "an internal record at " << i;
    // Data 1 would hold the chip in reset, so the writes that do occur must carry 0, the release.
    EXPECT_EQ(iface.outData[i], std::vector<uint8_t>{0}) << "the 8051 held in reset at " << i;
  }
}

TEST_F(TestDeviceTest, WithoutTheFolderSettingNothingIsDownloaded) {
  auto device = Make(Identity(0x0547, 0x2235), UsbFullSpeed);
  EXPECT_TRUE(iface.requests.empty());
  EXPECT_FALSE(device->NeedsReEnumeration());
  EXPECT_EQ(device->NumberOfEndPoints(), 0u);
}

TEST_F(TestDeviceTest, ARecordIsRetriedThreeTimesAndDoesNotStopThePass) {
  ShippedImages();
  // 0x0010 is one of the loader's internal records. The firmware image has none there, so the
  // count below is that of a single record.
  iface.onRequest = [](tagTS_CONTROL_REQUEST& r) -> RETURN_CODE {
    return r.wValue == 0x0010 ? kTransferTimeout : 0;
  };
  auto device = Make(Identity(0x0547, 0x2235), UsbFullSpeed);
  int tries = 0;
  for (const auto& r : iface.requests) tries += r.wValue == 0x0010 ? 1 : 0;
  EXPECT_EQ(tries, 3);
  // Entries 0 to 2 are the external record, the hold and 0x0000, entries 3 to 5 the three tries,
  // so entry 6 is the next record.
  EXPECT_EQ(std::get<1>(Sent(iface)[6]), 0x1B30);
}

TEST_F(TestDeviceTest, MuttKindsDownloadNothingAndBuildTheirEndpoints) {
  AnswerTable(2, {Usb2Entry(0x81, 1, 0x02, 0x01), Usb2Entry(0x02, 0, 0x02, 0x01)}, 41);
  auto device = Make(Identity(0x045E, 0x078F, 0x0203), UsbHighSpeed);
  EXPECT_EQ(device->Type(), COMPLIANCE_MUTT);
  EXPECT_EQ(device->GetMUTTFirmwareRev(), 0x0203);
  EXPECT_TRUE(device->IsTestDevice());
  EXPECT_TRUE(device->IsRemoteWakeUpCapable());
  EXPECT_TRUE(device->IsSpeedSupportedForMuttType(UsbSuperSpeed));
  EXPECT_FALSE(device->IsSpeedSupportedForMuttType(UsbSuperSpeedPlus));
  ASSERT_EQ(device->NumberOfEndPoints(), 2u);
  // An index equal to the count gives null, not a read past the end.
  EXPECT_EQ(device->GetEndPoint(2), nullptr);
  CEndPoint* partner = nullptr;
  device->GetEndPoint(0)->GetLoopBackPartner(&partner);
  EXPECT_EQ(partner, device->GetEndPoint(1));
  EXPECT_EQ(Make(Identity(0x040E, 0x1234), UsbSuperSpeedPlus)->Type(), COMPLIANCE_SUPER_MUTT);
}

TEST_F(TestDeviceTest, TheEndpointTableIsReadOnlyWithinTheBytesReceived) {
  // The firmware claims 255 entries but sends two whole ones and part of a third.
  AnswerTable(255, {Usb2Entry(0x81, 1, 0, 0), Usb2Entry(0x02, 0, 0, 0)}, 1 + 2 * 20 + 7);
  auto device = Make(Identity(0x0547, 0x1002), UsbHighSpeed);  // running test firmware: no search row
  // 48 bytes arrive and a whole third entry would need 61, so it is dropped and the claimed 255
  // does not count.
  EXPECT_EQ(device->NumberOfEndPoints(), 2u);
  // The count byte still says 3, but the request failed, so it is not used and no endpoints are
  // built.
  AnswerTable(3, {}, kStallError);
  EXPECT_EQ(Make(Identity(0x0547, 0x1002), UsbHighSpeed)->NumberOfEndPoints(), 0u);
}

struct VendorCase {
  const char* name;
  std::function<void(CTestDevice&)> call;
  uint8_t recipient, direction, bRequest;
  uint16_t wValue, wIndex, length;
};
class VendorRequests : public TestDeviceTest, public ::testing::WithParamInterface<VendorCase> {};

// At namespace scope because the table's lambdas capture nothing and run after the table is built.
// The longest read into it asks for 12 bytes.
uint8_t g_data[16];

TEST_P(VendorRequests, AreEncodedAsTheFirmwareExpects) {
  // One byte with count 0: the device is built without endpoints.
  AnswerTable(0, {}, 1);
  auto device = Make(Identity(0x0547, 0x1002), UsbHighSpeed);
  // Drops the table read, so entry 0 below is the call under test.
  iface.requests.clear();
  GetParam().call(*device);
  ASSERT_EQ(iface.requests.size(), 1u);
  const auto& r = iface.requests[0];
  EXPECT_EQ(r.requestType, 0x40);
  EXPECT_EQ(r.recipient, GetParam().recipient);
  EXPECT_EQ(r.direction, GetParam().direction);
  EXPECT_EQ(r.bRequest, GetParam().bRequest);
  EXPECT_EQ(r.wValue, GetParam().wValue);
  EXPECT_EQ(r.wIndex, GetParam().wIndex);
  // The length sits in the field that belongs to the direction, so one column of the table serves
  // both.
  EXPECT_EQ(r.direction ? r.inLength : r.outLength, GetParam().length);
}

// wValue and wIndex carry the arguments: DisconnectReconnect(2, 3) packs both into 0x0203, the
// first in the high byte. Code 0x59 occurs twice, told apart by direction: 4 bytes in for the
// version, 1 byte out for LPM. The time-out and stall rates go to recipient 2 with the endpoint
// address in wIndex, while the ERDY rate goes to recipient 0.
INSTANTIATE_TEST_SUITE_P(
    Table, VendorRequests,
    ::testing::Values(
        VendorCase{"DisconnectReconnect", [](CTestDevice& d) { d.DisconnectReconnect(2, 3); }, 0, 0, 0x52, 0x0203, 0, 0},
        VendorCase{"SetPID", [](CTestDevice& d) { d.SetPID(0x1234); }, 0, 0, 0x54, 0x1234, 0, 0},
        VendorCase{"TransferCount", [](CTestDevice& d) { d.GetTransferCount(2, reinterpret_cast<uint32_t*>(g_data)); },
                   0, 1, 0x58, 0, 2, 4},
        VendorCase{"Version", [](CTestDevice& d) { d.GetVersion(reinterpret_cast<uint32_t*>(g_data)); }, 0, 1, 0x59, 0,
                   0, 4},
        VendorCase{"SetLPM", [](CTestDevice& d) { d.SetLPM(1, 1); }, 0, 0, 0x59, 0, 0, 1},
        VendorCase{"TORate", [](CTestDevice& d) { d.SetTORate(1, 0x81); }, 2, 0, 0x62, 1, 0x81, 0},
        VendorCase{"StallRate", [](CTestDevice& d) { d.SetStallRate(1, 0x02); }, 2, 0, 0x63, 1, 0x02, 0},
        VendorCase{"ERDYRate", [](CTestDevice& d) { d.SetERDYRate(1, 0x02); }, 0, 0, 0x6B, 1, 0x02, 0},
        VendorCase{"Status", [](CTestDevice& d) { d.GetTestDeviceStatus(4, g_data); }, 0, 1, 0x6D, 0, 4, 12},
        VendorCase{"MUTTSpeed", [](CTestDevice& d) { d.SetMUTTSpeed(UsbSuperSpeed); }, 0, 0, 0x70, 3, 1, 0},
        VendorCase{"Reconnect", [](CTestDevice& d) { d.Reconnect(); }, 0, 0, 0x71, 0, 1, 0},
        VendorCase{"ControlRead", [](CTestDevice& d) { d.ControlVendorReadWrite(8, g_data, 1, 0); }, 0, 1, 0x5C, 0, 0,
                   8},
        VendorCase{"ControlWrite", [](CTestDevice& d) { d.ControlVendorReadWrite(8, g_data, 0, 0); }, 0, 0, 0x5B, 0, 0,
                   8}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TestDeviceTest, SetLPMSendsBothBitsInOneByte) {
  AnswerTable(0, {}, 1);
  auto device = Make(Identity(0x0547, 0x1002), UsbHighSpeed);
  device->SetLPM(1, 3);
  // back() is the latest request; the entry of the table read is still in front of it.
  EXPECT_EQ(iface.outData.back(), std::vector<uint8_t>{0x03});
}

// --- Endpoints ---

class TestEndpointTest : public TestDeviceTest {
 protected:
  void SetUp() override {
    TestDeviceTest::SetUp();
    // The two endpoints are each other's partner, but just the first has the loop-back flag.
    AnswerTable(2, {Usb2Entry(0x81, 1, 0x02, 0x01), Usb2Entry(0x02, 0, 0x00, 0x01)}, 41);
    device = Make(Identity(0x0547, 0x1002), UsbHighSpeed);
    // Borrowed from device and valid while that lives. The cast fits a high-speed device; a
    // SuperSpeed one is read as CUSB3TestDeviceEndPoint.
    endpoint = static_cast<CTestDeviceEndPoint*>(device->GetEndPoint(0));
    // handles and timeouts are not cleared and keep the table read's entry, so a test must take
    // the latest time-out with back(), not by the request's index.
    iface.requests.clear();
    iface.outData.clear();
  }
  std::unique_ptr<CTestDevice> device;
  CTestDeviceEndPoint* endpoint = nullptr;
};

TEST_F(TestEndpointTest, SettersRefuseWhatTheFirmwareCannotDo) {
  // Refused because no transfer type is chosen yet: the size limit belongs to the type, so the
  // type has to be set first.
  EXPECT_EQ(endpoint->SetMaxPacketSize(64), static_cast<RETURN_CODE>(0x80003000u));
  // The table entry fills in bulk, interrupt and control capabilities but no isochronous ones.
  EXPECT_EQ(endpoint->SetTransferType(TS_USB_ENDPOINT_ISOCHRONOUS), static_cast<RETURN_CODE>(0x80003002u));
  EXPECT_EQ(endpoint->SetTransferType(TS_USB_ENDPOINT_BULK), 0);
  EXPECT_EQ(endpoint->SetMaxPacketSize(1024), static_cast<RETURN_CODE>(0x80003001u));
  EXPECT_EQ(endpoint->SetMaxPacketSize(512), 0);
  EXPECT_EQ(endpoint->SetIsoStartTime(2), kGeneralFailure);
  EXPECT_EQ(endpoint->SetIsoStartTime(16), 0);
  EXPECT_EQ(endpoint->SetIsoBaseBuffer(7), kGeneralFailure);
  EXPECT_EQ(endpoint->SetResponse(0x05), 0);  // one supported bit is enough
  // 0x04 & 0x01 is 0, while 0x05 above shares bit 0x01 with the entry.
  EXPECT_EQ(endpoint->SetResponse(0x04), static_cast<RETURN_CODE>(0x80003006u));
  // The address 0x81 is IN, and the endpoint cannot be turned to OUT.
  EXPECT_EQ(endpoint->SetDirection(0), static_cast<RETURN_CODE>(0x80003004u));
  EXPECT_EQ(endpoint->EnableLoopBack(), 0);
  auto* other = static_cast<CTestDeviceEndPoint*>(device->GetEndPoint(1));
  EXPECT_EQ(other->EnableLoopBack(), static_cast<RETURN_CODE>(0x80003003u));
}

TEST_F(TestEndpointTest, RequirementsIncludeEveryResponseMode) {
  // The call that passes; those below ask for a mode, direction, speed or type the endpoint lacks.
  // Mode 0 asks for no mode, so there the refusal comes from the other arguments.
  EXPECT_EQ(endpoint->CheckRequirements(TS_USB_ENDPOINT_BULK, UsbHighSpeed, 0x80, 0x01, 0, 0), 0);
  EXPECT_EQ(endpoint->CheckRequirements(TS_USB_ENDPOINT_BULK, UsbHighSpeed, 0x80, 0x08, 0, 0), kGeneralFailure);
  EXPECT_EQ(endpoint->CheckRequirements(TS_USB_ENDPOINT_BULK, UsbHighSpeed, 0, 0, 0, 0), kGeneralFailure);
  EXPECT_EQ(endpoint->CheckRequirements(TS_USB_ENDPOINT_BULK, UsbFullSpeed, 0x80, 0, 0, 0), kGeneralFailure);
  EXPECT_EQ(endpoint->CheckRequirements(TS_USB_ENDPOINT_ISOCHRONOUS, UsbHighSpeed, 0x80, 0, 0, 0), kGeneralFailure);
}

TEST_F(TestEndpointTest, CommitSendsTheChangeRecordWithTheTransactionBits) {
  endpoint->SetTransferType(TS_USB_ENDPOINT_INTERRUPT);
  endpoint->SetMaxPacketSize(64);
  endpoint->SetMaxBurst(2);
  endpoint->EnableHighBandwidth(true);
  endpoint->SetPattern(0x11223344);
  EXPECT_EQ(endpoint->CommitChanges(false, false), 0);
  ASSERT_EQ(iface.requests.size(), 1u);
  EXPECT_EQ(iface.requests[0].bRequest, 0x51);
  EXPECT_EQ(iface.requests[0].wIndex, 0);
  const auto& data = iface.outData[0];
  ASSERT_EQ(data.size(), 16u);
  // 3 << 2 is the interrupt type and 3 << 4 the burst of 2 plus 1, so the byte is 0x3D.
  EXPECT_EQ(data[0], 0x01 | (3 << 2) | (3 << 4));  // enabled, interrupt, burst + 1
  EXPECT_EQ(data[1], 0x81);
  EXPECT_EQ(data[2], 64);
  // The pattern goes out little-endian, lowest byte of 0x11223344 first.
  EXPECT_EQ(data[4], 0x44);
}

// On the xHCI stack the commit's second step hands the endpoint's context to
// the stack (Configure Endpoint), after the firmware took the change record;
// the stack's refusal is the commit's result, and the handle stays as it is.
TEST_F(TestEndpointTest, CommitHandsTheContextToTheStackAfterTheFirmware) {
  endpoint->SetTransferType(TS_USB_ENDPOINT_INTERRUPT);
  endpoint->SetMaxPacketSize(64);
  // Arrives at the stack as 3: the context holds an exponent, so bInterval 4 means 2^3 = 8
  // microframes.
  ASSERT_EQ(endpoint->SetBInterval(4), 0);
  endpoint->SetMult(1);
  // The typed argument picks the overload that takes a value; the one without arguments computes
  // it.
  endpoint->SetBytesPerInterval(uint16_t{128});
  EXPECT_EQ(endpoint->CommitChanges(false, false), 0);
  EXPECT_TRUE(iface.configured.empty()) << "no second step asked for";
  EXPECT_EQ(endpoint->CommitChanges(false, true), 0);
  ASSERT_EQ(iface.configured.size(), 1u);
  const RecordedOpen& told = iface.configured[0];
  EXPECT_EQ(told.slot, device->GetSlotID());
  // Address 0x81 is handed over in two parts, number 1 and direction 1.
  EXPECT_EQ(told.number, 1);
  EXPECT_EQ(told.direction, 1);
  EXPECT_EQ(told.type, TS_USB_ENDPOINT_INTERRUPT);
  EXPECT_EQ(told.maxPacket, 64u);
  EXPECT_EQ(told.interval, 3);
  EXPECT_EQ(told.mult, 1);
  EXPECT_EQ(told.bytesPerInterval, 128);
  EXPECT_EQ(iface.requests.size(), 2u) << "each commit sent the change record first";
  EXPECT_TRUE(iface.opens.empty());
  EXPECT_TRUE(iface.closed.empty());
  constexpr RETURN_CODE kRefused = static_cast<RETURN_CODE>(0x80000000u);
  iface.configureResult = kRefused;
  EXPECT_EQ(endpoint->CommitChanges(false, true), kRefused);
  // A change record the firmware refused is the result; the stack is not asked.
  iface.configureResult = 0;
  iface.onRequest = [](tagTS_CONTROL_REQUEST&) -> RETURN_CODE { return kStallError; };
  kx::platform::SetVirtualTimeForTesting(true);  // the resends' pauses cost no real time
  EXPECT_EQ(endpoint->CommitChanges(false, true), kStallError);
  // Virtual time is not part of the fixture, so it must be switched off here or later tests would
  // run on it.
  kx::platform::SetVirtualTimeForTesting(false);
  // One commit the stack accepted and one it refused; the commit whose change record failed added
  // none.
  EXPECT_EQ(iface.configured.size(), 2u);
}

// The EHCI stack keeps no endpoint contexts: its commit puts the endpoint
// into the schedule by opening its handle again.
TEST_F(TestEndpointTest, OnEhciTheCommitReopensTheHandleAndConfiguresNothing) {
  iface.SetStack(static_cast<tagTS_STACK_NAME>(2));
  endpoint->SetTransferType(TS_USB_ENDPOINT_BULK);
  // ehciHandle is still null, so the open fails and the commit with it.
  EXPECT_EQ(endpoint->CommitChanges(false, true), kGeneralFailure) << "no handle opened";
  EXPECT_TRUE(iface.closed.empty()) << "there was none to close";
  void* const first = reinterpret_cast<void*>(uintptr_t{0x7100});
  iface.ehciHandle = first;
  EXPECT_EQ(endpoint->CommitChanges(false, true), 0);
  void* handle = nullptr;
  endpoint->GetTransferHandle(&handle);
  EXPECT_EQ(handle, first);
  EXPECT_TRUE(iface.closed.empty());
  // The next commit closes the handle it holds before opening a new one.
  iface.ehciHandle = reinterpret_cast<void*>(uintptr_t{0x7200});
  EXPECT_EQ(endpoint->CommitChanges(false, true), 0);
  EXPECT_EQ(iface.closed, std::vector<void*>{first});
  endpoint->GetTransferHandle(&handle);
  EXPECT_EQ(handle, iface.ehciHandle);
  // The failed open counts too: null, 0x7100, 0x7200.
  EXPECT_EQ(iface.ehciOpens, 3);
  EXPECT_TRUE(iface.configured.empty());
}

TEST_F(TestEndpointTest, AFailedChangeIsResentFiveTimes) {
  kx::platform::SetVirtualTimeForTesting(true);  // the 1000 ms pauses cost no real time
  const uint64_t start = kx::platform::MonotonicMs();
  iface.onRequest = [](tagTS_CONTROL_REQUEST&) -> RETURN_CODE { return kStallError; };
  endpoint->SetTransferType(TS_USB_ENDPOINT_BULK);
  EXPECT_EQ(endpoint->CommitChanges(false, true), kStallError);
  // One send and five resends. Each resend costs a 1000 ms pause, which makes the 5000 ms below.
  EXPECT_EQ(iface.requests.size(), 6u);
  EXPECT_GE(kx::platform::MonotonicMs() - start, 5000u);
  kx::platform::SetVirtualTimeForTesting(false);
}

struct TimeoutCase {
  uint32_t asked, passed;
};
class TransferTimeout : public TestEndpointTest, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(TransferTimeout, TakesTheFirmwaresDelayOffAndKeepsNoLimit) {
  endpoint->SetTransferType(TS_USB_ENDPOINT_BULK);
  endpoint->Open();
  uint8_t buffer[8];
  endpoint->DoTransfer(buffer, 8, nullptr, GetParam().asked, 0, 0);
  ASSERT_EQ(iface.transfers.size(), 1u);
  EXPECT_EQ(iface.transfers[0].timeout, GetParam().passed);
  EXPECT_TRUE(iface.transfers[0].in);
}

// The value is raised to at least 100 before 10 ms come off: 50 and 99 become 100 and then 90,
// while 1000 becomes 990. 0xFFFFFFFF means no limit and is passed on as it is.
INSTANTIATE_TEST_SUITE_P(Table, TransferTimeout,
                         ::testing::Values(TimeoutCase{50, 90}, TimeoutCase{99, 90}, TimeoutCase{100, 90},
                                           TimeoutCase{1000, 990}, TimeoutCase{0xFFFFFFFF, 0xFFFFFFFF}));

TEST_F(TestEndpointTest, ControlEndpointsMoveDataThroughVendorRequests) {
  endpoint->SetTransferType(TS_USB_ENDPOINT_CONTROL);
  uint8_t buffer[300];
  endpoint->DoTransfer(buffer, 300, nullptr, 1000, 0, 0);
  ASSERT_EQ(iface.requests.size(), 1u);
  EXPECT_EQ(iface.requests[0].bRequest, 0x5C);
  // The request takes the low byte of the length: 300 is 0x12C, so 0x2C, or 44 bytes, are asked
  // for.
  EXPECT_EQ(iface.requests[0].inLength, 300 & 0xFF);
  EXPECT_EQ(iface.timeouts.back(), 990u);
}

TEST_F(TestEndpointTest, TimeoutWorkaroundAndRestore) {
  // Number 1 becomes 5 while the direction bit stays, and the restore brings the old address back.
  endpoint->SuperMUTTWorkaroundForTimeout();
  tagTS_ENDPOINT_ADDRESS address = 0;
  endpoint->GetAddress(&address);
  EXPECT_EQ(address, 0x85);
  endpoint->SuperMUTTWorkaroundForTimeoutRestore();
  endpoint->GetAddress(&address);
  EXPECT_EQ(address, 0x81);
}

TEST_F(TestDeviceTest, SuperSpeedEndpointsTakeTheLongRecords) {
  _TEST_EP_GEN_CAPABILITIES entry{};
  entry.address = 0x81;
  entry.flags = 0x02;
  entry.bulk = {1, 0, 1024, 15, 0, 0};
  entry.interrupt = {1, 0, 1024, 2, 1, 0};
  iface.onRequest = [entry](tagTS_CONTROL_REQUEST& r) -> RETURN_CODE {
    if (r.bRequest != 0x53) return 0;
    auto* out = static_cast<uint8_t*>(r.pInBuffer);
    out[0] = 1;
    std::memcpy(out + 1, &entry, sizeof entry);
    // One count byte and one 36-byte record, against 20 bytes a record in the USB 2 table.
    return 37;
  };
  auto device = Make(Identity(0x0547, 0x1002), UsbSuperSpeed);
  ASSERT_EQ(device->NumberOfEndPoints(), 1u);
  auto* endpoint = static_cast<CUSB3TestDeviceEndPoint*>(device->GetEndPoint(0));
  // The last argument asks for 2 where the interrupt capabilities allow 1; the next call asks for
  // 1 and passes.
  EXPECT_EQ(endpoint->CheckRequirements(TS_USB_ENDPOINT_INTERRUPT, UsbSuperSpeed, 1, 0x08, 0, 2),
            static_cast<RETURN_CODE>(0x8000300Bu));
  EXPECT_EQ(endpoint->CheckRequirements(TS_USB_ENDPOINT_INTERRUPT, UsbSuperSpeed, 1, 0x08, 0, 1), 0);
  endpoint->SetTransferType(TS_USB_ENDPOINT_INTERRUPT);
  endpoint->SetMaxPacketSize(1024);
  endpoint->SetMaxBurst(2);
  // Without an argument the value is computed as 1024 * (2 + 1) = 3072, so the packet size and
  // burst must be set before this.
  endpoint->SetBytesPerInterval();
  EXPECT_EQ(endpoint->GetBytesPerInterval(), 3072);
  endpoint->SuperMUTTWorkaroundForTimeout();
  endpoint->SuperMUTTWorkaroundForTimeoutRestore();
  tagTS_ENDPOINT_ADDRESS address = 0;
  endpoint->GetAddress(&address);
  EXPECT_EQ(address, 0x81);
  // Drops the table read, so the codes collected below come from the commit alone.
  iface.requests.clear();
  endpoint->SetResponse(0x05);
  endpoint->CommitChanges(false, false);
  std::vector<int> codes;
  for (const auto& r : iface.requests) codes.push_back(r.bRequest);
  // The change record goes first. This commit then adds two rate requests, where the interrupt
  // commit of the USB 2 endpoint sent 0x51 alone.
  EXPECT_EQ(codes, (std::vector<int>{0x51, 0x62, 0x63}));  // change, then time-out and stall rates
}

}  // namespace
