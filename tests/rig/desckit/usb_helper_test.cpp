/*
 * Checks CUsbHelper against fakes: how it validates its pointers, what it logs, how it labels
 * descriptors, and the progress dots it sends to the GUI output. The logging tests fill a
 * tagKX_IOPTRS, build a helper on it and compare the recorded lines word for word; the label tests
 * call static functions on raw bytes and need no context. The verbosity level, the application's
 * logger and the GUI's output buffer are shared by the whole process, so tests that install one of
 * the latter two take it out at their end.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <benchcore/AppState.h>
#include <benchcore/OutputBuffer.h>
#include <benchcore/UIUpdate.h>
#include <desckit/debug_caps.h>
#include <desckit/usb_helper.h>

#include <kxtest/capture_logger.h>
#include "fakes.h"

namespace {

class UsbHelper : public ::testing::Test {
 protected:
  // The level outlives the fixture and the stall test raises it, so it is reset before each test;
  // which lines get through, and with that the line counts below, depends on it.
  void SetUp() override { CAppState::KXLogVerbosityLevel(KX_VERBOSITY_NORMAL); }
  CaptureLogger logger;
  FakeUserInput input;
  FakeTestServices services;
};

}  // namespace

TEST_F(UsbHelper, NullContextValidatesAsAbortAndThenListsWhatIsMissing) {
  CUsbHelper helper(nullptr);
  // With no logger attached there is nowhere to report to, and the result is 0x40000000. Once a
  // logger and user input are set, the failure returns 0x40000001 and leaves a message.
  EXPECT_EQ(helper.ValidatePointers(), 0x40000000u);
  EXPECT_EQ(helper.GetDevice(), nullptr);
  EXPECT_EQ(helper.GetTestServices(), nullptr);
  EXPECT_EQ(helper.GetPIO(), nullptr);
  helper.SetLog(&logger);
  helper.SetUserInput(&input, &logger);
  // One message gathers the whole list, an indented line per missing item. The logger and the user
  // input are not on it, since the two setters supplied them without a context struct.
  EXPECT_EQ(helper.ValidatePointers(), 0x40000001u);
  ASSERT_EQ(logger.lines.size(), 1u);
  EXPECT_EQ(logger.lines[0].status, TEST_STATUS_ABORT);
  EXPECT_EQ(logger.lines[0].text,
            "Critical Test Failure, Cannot continue:\n  NULL Test Suite parameters struct.\n  No Test Services\n"
            "  No Device Under Test\n");
  // A helper without test services has nothing to cancel.
  helper.CancelTestSuite();
}

TEST_F(UsbHelper, ContextWithoutServicesAndDevice) {
  tagKX_IOPTRS context{nullptr, nullptr, &logger, &input, 0};
  CUsbHelper helper(&context);
  EXPECT_EQ(helper.ValidatePointers(), 0x40000001u);
  ASSERT_EQ(logger.lines.size(), 1u);
  EXPECT_EQ(logger.lines[0].text, "Critical Test Failure, Cannot continue:\n  No Test Services\n  No Device Under Test\n");

  // The device is optional for the DUT-optional check, the services are not.
  logger.lines.clear();
  EXPECT_EQ(helper.ValidatePointersDUTOptional(), 0x40000001u);
  ASSERT_EQ(logger.lines.size(), 1u);
  EXPECT_EQ(logger.lines[0].text, "Critical Test Failure, Cannot continue:\n  No Test Services\n");

  // The services go straight into the caller's struct, not through a setter, and Reinitialize
  // follows before the helper is asked again. The check that failed above now returns 1, and a
  // passing check writes no line.
  context.pTestServices = &services;
  helper.Reinitialize();
  logger.lines.clear();
  EXPECT_EQ(helper.ValidatePointersDUTOptional(), 1u);
  EXPECT_TRUE(logger.lines.empty());

  CTestServices* s = nullptr;
  CDevice* d = nullptr;
  KXLogger* l = nullptr;
  CUserInput* i = nullptr;
  // This overload hands the pointers out through its reference parameters even when it fails: the
  // three that exist arrive and the device stays null. Only the abort status is compared, so other
  // bits are left open here.
  EXPECT_EQ(helper.ValidatePointers(s, d, l, i) & TEST_STATUS_ABORT, TEST_STATUS_ABORT);  // no device
  EXPECT_EQ(s, &services);
  EXPECT_EQ(l, &logger);
  EXPECT_EQ(i, &input);
  EXPECT_EQ(d, nullptr);

  helper.SetDevice(SomeDevice());
  EXPECT_EQ(context.pDevice, SomeDevice());
  EXPECT_EQ(helper.GetDevice(), SomeDevice());
  logger.lines.clear();
  EXPECT_EQ(helper.ValidatePointers(), 1u);
  EXPECT_EQ(helper.ValidatePointers(s, d, l, i), 1u);
  EXPECT_TRUE(logger.lines.empty());
  helper.CancelTestSuite();
  EXPECT_EQ(services.cancels, 1);
}

TEST_F(UsbHelper, LogValidatePointerFailNamesTheMissingPointers) {
  tagKX_IOPTRS context{nullptr, nullptr, &logger, &input, 0};
  CUsbHelper helper(&context);
  // The caller's text is followed by a line break and the missing pointers; a null text drops that
  // break too. Unlike the ValidatePointers message, this one ends without a line break.
  helper.LogValidatePointerFail(TEST_STATUS_ABORT, "abc");
  helper.LogValidatePointerFail(TEST_STATUS_ABORT, nullptr);
  ASSERT_EQ(logger.lines.size(), 2u);
  EXPECT_EQ(logger.lines[0].text, "abc\nInternal error -- NULL TestServices.\nInternal error -- NULL Device Under Test.");
  EXPECT_EQ(logger.lines[1].text, "Internal error -- NULL TestServices.\nInternal error -- NULL Device Under Test.");
}

TEST_F(UsbHelper, InterfaceSubClassAndProtocolNames) {
  struct Case {
    uint8_t cls, sub, protocol;
    const char* subLine;
    const char* protocolLine;
    RETURN_CODE result;
  };
  // The result does not follow from missing names alone. Class 0xE0 has a name for subclass 2 but
  // none for protocol 4, and the call fails; class 0x08 has neither name and still returns 0. A
  // failing case also logs an assertion as its third line. Numbers are printed in decimal, so
  // protocol 0x50 reads 80.
  const Case cases[] = {
      {0xEF, 0x02, 0x01, "Interface sub class : 2 (Common class)\n",
       "Interface protocol : 1 (Interface Association Descriptor)\n", 0},
      {0xE0, 0x02, 0x04, "Interface sub class : 2 (Wire Adapter)\n", "Interface protocol : 4 <not defined>\n",
       static_cast<RETURN_CODE>(0x80000000u)},
      {0xFE, 0x09, 0x00, "Interface sub class : 9 <not defined>\n", "Interface protocol : 0 <not defined>\n",
       static_cast<RETURN_CODE>(0x80000000u)},
      {0x08, 0x06, 0x50, "Interface sub class : 6 <not defined>\n", "Interface protocol : 80 <not defined>\n", 0},
      {0xEF, 0x05, 0x00, "Interface sub class : 5 (Subclass 5)\n",
       "Interface protocol : 0 (USB3 Vision Control Interface)\n", 0},
  };
  tagKX_IOPTRS context{&services, SomeDevice(), &logger, &input, 0};
  CUsbHelper helper(&context);
  for (const auto& c : cases) {
    logger.lines.clear();
    _USB_INTERFACE_DESCRIPTOR interface{9, 4, 0, 0, 0, c.cls, c.sub, c.protocol, 0};
    EXPECT_EQ(helper.HandleInterfaceSubClassAndProtocolNames(&interface), c.result);
    ASSERT_GE(logger.lines.size(), 2u);
    EXPECT_EQ(logger.lines[0].text, c.subLine);
    EXPECT_EQ(logger.lines[1].text, c.protocolLine);
    EXPECT_EQ(logger.lines[0].status, TEST_STATUS_INFO);
    if (c.result != 0) {
      ASSERT_EQ(logger.lines.size(), 3u);
      EXPECT_EQ(logger.lines[2].status, TEST_STATUS_FAIL);
      EXPECT_EQ(logger.lines[2].text,
                "(USB: 1.1.101) Device Descriptors must use only Class codes defined in the USB specification, or "
                "allocated and published by the Orvane.");
    } else {
      EXPECT_EQ(logger.lines.size(), 2u);
    }
  }
}

TEST_F(UsbHelper, LogAssertUsesTheUsb2CatalogueWithTheColon) {
  tagKX_IOPTRS context{&services, SomeDevice(), &logger, &input, 0};
  CUsbHelper helper(&context);
  // Without a status argument the assertion is logged as a failure; the second call passes its own
  // status. The tag picks the text and its prefix: 415 gives "Hub: 2.1.1", 453 gives "HID: 1.1.9".
  helper.LogAssert(static_cast<USBKX_Assertion_Tags>(415));
  helper.LogAssert(TEST_STATUS_WARNING, static_cast<USBKX_Assertion_Tags>(453));
  ASSERT_EQ(logger.lines.size(), 2u);
  EXPECT_EQ(logger.lines[0].status, TEST_STATUS_FAIL);
  EXPECT_EQ(logger.lines[0].text, "(Hub: 2.1.1) Hubs must support Get_Port_Status requests on all ports.");
  EXPECT_EQ(logger.lines[1].status, TEST_STATUS_WARNING);
  EXPECT_EQ(logger.lines[1].text, "(HID: 1.1.9) HID devices must support a GetDescriptor(HIDDescriptor) request.");
}

// Assertions and error details go to the helper's own logger; only the
// interface names and the stall diagnostic fall back to the application's.
TEST_F(UsbHelper, AHelperWithoutALoggerLogsNoAssertionToTheApplicationsLogger) {
  CaptureLogger application;
  CAppState::Log(&application);
  tagKX_IOPTRS context{&services, SomeDevice(), nullptr, &input, 0};
  CUsbHelper helper(&context);
  helper.LogAssert(static_cast<USBKX_Assertion_Tags>(415));
  EXPECT_FALSE(helper.PrintErrorDetail(static_cast<RETURN_CODE>(0x80004008u), TEST_STATUS_ERROR));
  EXPECT_TRUE(application.lines.empty());
  // A status of 0 means the request succeeded where a stall was expected. That takes two lines,
  // the diagnostic and the status detail, and both reach the application's logger.
  helper.StallExpectedDiagnostic(0, TEST_STATUS_ERROR);
  EXPECT_EQ(application.lines.size(), 2u);
  // The recorder is a local object; left installed, the process would keep a pointer to it after
  // the test returns.
  CAppState::Log(nullptr);
}

TEST_F(UsbHelper, StallDiagnosticAndErrorDetail) {
  CAppState::KXLogVerbosityLevel(KX_VERBOSITY_VERBOSE);
  tagKX_IOPTRS context{&services, SomeDevice(), &logger, &input, 0};
  CUsbHelper helper(&context);
  helper.StallExpectedDiagnostic(static_cast<RETURN_CODE>(0x80004008u), TEST_STATUS_INFO);
  helper.StallExpectedDiagnostic(static_cast<RETURN_CODE>(0x80004000u), TEST_STATUS_ERROR);
  helper.StallExpectedDiagnostic(0, TEST_STATUS_ERROR);
  // Three calls give two lines each: first how the outcome compares with the expected stall, then
  // the detail text with a full stop added. Unexpected outcomes also carry the status as eight hex
  // digits.
  ASSERT_EQ(logger.lines.size(), 6u);
  EXPECT_EQ(logger.lines[0].text, "Request returned a STALL (as expected).");
  EXPECT_EQ(logger.lines[0].status, TEST_STATUS_INFO);
  EXPECT_EQ(logger.lines[1].text, "Stall error.");
  EXPECT_EQ(logger.lines[2].text,
            "Request was expected to STALL, but failed in another manner. (Status = 0x80004000)");
  EXPECT_EQ(logger.lines[2].status, TEST_STATUS_ERROR);
  EXPECT_EQ(logger.lines[3].text, "Transfer timeout.");
  EXPECT_EQ(logger.lines[4].text, "Request was expected to STALL, but succeeded instead. (Status = 0x00000000)");
  EXPECT_EQ(logger.lines[5].text, "Success.");
  // The stall line is written at verbose level: hidden at the normal level.
  CAppState::KXLogVerbosityLevel(KX_VERBOSITY_NORMAL);
  logger.lines.clear();
  helper.StallExpectedDiagnostic(static_cast<RETURN_CODE>(0x80004008u), TEST_STATUS_INFO);
  ASSERT_EQ(logger.lines.size(), 1u);
  EXPECT_EQ(logger.lines[0].text, "Stall error.");
  // A detail that already ends in a full stop gets a second one.
  logger.lines.clear();
  EXPECT_TRUE(helper.PrintErrorDetail(static_cast<RETURN_CODE>(0x80001008u), TEST_STATUS_ERROR));
  ASSERT_EQ(logger.lines.size(), 1u);
  EXPECT_EQ(logger.lines[0].text, "Internal error: a Windows registry operation failed..");
}

TEST_F(UsbHelper, LabelsAndEndpointWords) {
  // Address 0x81 is bit 7 for the direction, here in, and endpoint number 1 in the low bits, which
  // is why the label shows 0x01. The low two bits of the attributes byte 0x02 say bulk.
  const uint8_t endpoint[] = {0x07, 0x05, 0x81, 0x02, 0x00, 0x02, 0x00};
  const auto* ep = reinterpret_cast<const _USB_ENDPOINT_DESCRIPTOR*>(endpoint);
  EXPECT_EQ(CUsbHelper::GenerateDescriptorLabel(*reinterpret_cast<const _USB_COMMON_DESCRIPTOR*>(endpoint), nullptr),
            "Endpoint: Address=0x01, Direction=in, Type=bulk");
  EXPECT_STREQ(CUsbHelper::GetEpTypeString(*ep), "bulk");
  EXPECT_STREQ(CUsbHelper::GetEpDirString(*ep), "in");
  const uint8_t capability[] = {0x03, 0x10, 0x0F};
  const auto& cap = *reinterpret_cast<const _USB_COMMON_DESCRIPTOR*>(capability);
  EXPECT_EQ(CUsbHelper::GenerateDescriptorLabel(cap, nullptr), "BOS Capability (<unknown capability descriptor>)");
  EXPECT_EQ(CUsbHelper::GenerateBOSCapabilityDescriptorLabel(cap),
            std::make_pair(true, std::string("<unknown capability descriptor>")));
  // The first half of the pair tells whether the function has a label to give. Type 0x10 gets none
  // from the audio function, while the unknown capability above is true with a placeholder text.
  EXPECT_EQ(CUsbHelper::GenerateUACDescriptorLabel(cap, 1, 0x30), std::make_pair(false, std::string()));

  struct InterfaceCase {
    uint8_t cls, sub, protocol;
    const char* label;
  };
  // For audio, class 0x01, the protocol chooses the version: 0x30 goes on to name the subclass,
  // 0x20 stops at "USB Audio 2", and 0x00 is unknown. A class without a name, such as 0x08, gets
  // only the numbers.
  const InterfaceCase interfaces[] = {
      {0x01, 0x02, 0x30, "Interface: Num=1, Alt=2 (USB Audio 3 - streaming)"},
      {0x01, 0x07, 0x30, "Interface: Num=1, Alt=2 (USB Audio 3 - <UNKNOWN AUDIO 3 SUBCLASS)"},
      {0x01, 0x01, 0x00, "Interface: Num=1, Alt=2 (USB Audio <unknown>)"},
      {0x01, 0x01, 0x20, "Interface: Num=1, Alt=2 (USB Audio 2)"},
      {0x03, 0x00, 0x00, "Interface: Num=1, Alt=2 (HID)"},
      {0x0E, 0x01, 0x00, "Interface: Num=1, Alt=2 (Video Control)"},
      {0x0E, 0x03, 0x00, "Interface: Num=1, Alt=2"},
      {0xFF, 0x00, 0x00, "Interface: Num=1, Alt=2 (Vendor Specific)"},
      {0x08, 0x06, 0x50, "Interface: Num=1, Alt=2"},
  };
  for (const auto& c : interfaces) {
    const _USB_INTERFACE_DESCRIPTOR interface{9, 4, 1, 2, 0, c.cls, c.sub, c.protocol, 0};
    EXPECT_EQ(CUsbHelper::GenerateDescriptorLabel(*reinterpret_cast<const _USB_COMMON_DESCRIPTOR*>(&interface),
                                                  nullptr),
              c.label);
  }
  // Class-specific descriptors take their label from the video interface.
  _USB_INTERFACE_DESCRIPTOR video{9, 4, 0, 0, 0, 0x0E, 0x02, 0, 0};
  // What type 0x24 stands for depends on the interface, so the same bytes are labelled three
  // times. Subtype 0x13 is the H264 format under video subclass 2, unknown under subclass 1, and
  // without a label once the class is changed to audio with protocol 0.
  const uint8_t streaming[] = {0x0B, 0x24, 0x13, 0, 0, 0, 0, 0, 0, 0, 0};
  const auto& cs = *reinterpret_cast<const _USB_COMMON_DESCRIPTOR*>(streaming);
  EXPECT_EQ(CUsbHelper::GenerateDescriptorLabel(cs, &video), "UVC Streaming Interface: H264 Format");
  video.bInterfaceSubClass = 1;
  EXPECT_EQ(CUsbHelper::GenerateDescriptorLabel(cs, &video), "UVC Control Interface: <unknown control interface>");
  video.bInterfaceClass = 0x01;
  EXPECT_EQ(CUsbHelper::GenerateDescriptorLabel(cs, &video), "<UNKNOWN DESCRIPTOR>");
  const uint8_t endpointCs[] = {0x05, 0x25, 0x03, 0x00, 0x00};
  EXPECT_EQ(CUsbHelper::GenerateUVCDescriptorLabel(*reinterpret_cast<const _USB_COMMON_DESCRIPTOR*>(endpointCs), 2),
            std::make_pair(true, std::string("UVC Streaming Endpoint")));
  EXPECT_EQ(CUsbHelper::GenerateUVCDescriptorLabel(*reinterpret_cast<const _USB_COMMON_DESCRIPTOR*>(endpointCs), 3),
            std::make_pair(false, std::string()));
  // Shorter than its record: labelled as its type while bLength covers the
  // fields the label names, else said so and not read past.
  struct ShortCase {
    std::vector<uint8_t> bytes;
    const char* label;
  };
  // An interface label uses the protocol at offset 7 and so needs 8 bytes: bLength 8 gives the HID
  // label, 7 the short one. An endpoint needs 4, up to its attributes at offset 3, an association
  // 4 and a capability 3. With bLength 1 even the type byte is missing, and the text names the
  // length alone.
  const ShortCase shortOnes[] = {
      {{0x08, 0x04, 0x01, 0x02, 0x00, 0x03, 0x00, 0x00}, "Interface: Num=1, Alt=2 (HID)"},
      {{0x07, 0x04, 0x01, 0x02, 0x00, 0x03, 0x00}, "<SHORT DESCRIPTOR: type 0x04, bLength 7>"},
      {{0x04, 0x04, 0x00, 0x00}, "<SHORT DESCRIPTOR: type 0x04, bLength 4>"},
      {{0x04, 0x05, 0x81, 0x02}, "Endpoint: Address=0x01, Direction=in, Type=bulk"},
      {{0x06, 0x05, 0x02, 0x03, 0x40, 0x00}, "Endpoint: Address=0x02, Direction=out, Type=interrupt"},
      {{0x03, 0x05, 0x81}, "<SHORT DESCRIPTOR: type 0x05, bLength 3>"},
      {{0x04, 0x0B, 0x00, 0x02}, "Interface Association: Initial=0, Count=2"},
      {{0x03, 0x0B, 0x00}, "<SHORT DESCRIPTOR: type 0x0B, bLength 3>"},
      {{0x03, 0x10, 0x03}, "BOS Capability (SuperSpeed)"},
      {{0x02, 0x10}, "<SHORT DESCRIPTOR: type 0x10, bLength 2>"},
      {{0x01}, "<SHORT DESCRIPTOR: bLength 1>"},
      // A label that names no field needs only the type.
      {{0x02, 0x01}, "Device"},
  };
  for (const auto& c : shortOnes) {
    EXPECT_EQ(CUsbHelper::GenerateDescriptorLabel(*reinterpret_cast<const _USB_COMMON_DESCRIPTOR*>(c.bytes.data()),
                                                  nullptr),
              c.label);
  }
}

TEST_F(UsbHelper, GuidText) {
  const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // The three numbers are printed in hex at full width. Of the eight bytes, two form the fourth
  // group and six the last.
  EXPECT_STREQ(MakeGUIDString(0x12345678, 0x9ABC, 0xDEF0, bytes).c_str(), "{12345678-9ABC-DEF0-0102-030405060708}");
  const SGuid a(0x12345678, 0x9ABC, 0xDEF0, bytes);
  SGuid b;
  EXPECT_FALSE(a == b);
  b = a;
  EXPECT_TRUE(a == b);
  EXPECT_STREQ(b.MakeString().c_str(), "{12345678-9ABC-DEF0-0102-030405060708}");
  EXPECT_STREQ(SGuid().MakeString().c_str(), "{00000000-0000-0000-0000-000000000000}");
}

TEST_F(UsbHelper, ProgressMarkerOnTheGuiOutput) {
  CHARFORMAT2A format{};
  format.cbSize = sizeof format;
  COutputBuffer::InitializeDefaultFormatInfo(format);
  COutputBuffer buffer;
  CUIUpdate::GetUIUpdate()->SetOutputBuffer(&buffer);
  // Taking the text also empties the buffer: the counts below are 2, 2, 1 and 1, not running
  // totals.
  const auto texts = [&] {
    std::vector<std::string> out;
    auto table = buffer.GetText();
    if (table) {
      for (const auto& item : *table) {
        if (item.HasText()) {
          std::string text;
          for (char16_t c : *item.m_pText) text += static_cast<char>(c);
          if (!text.empty() && text.back() == ' ') text.pop_back();  // the item's insertion blank
          out.push_back(text);
        }
      }
    }
    return out;
  };
  // The first argument counts from zero and the second is the interval. Index 9 completes the
  // tenth operation, a multiple of 10, so the count follows the dot, with "operations" standing in
  // for the null name. Index 4 with interval 10 gives 5, and the dot stands alone.
  CUsbHelper::OutputProgressMarker(9, 10, nullptr, 0);
  auto lines = texts();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], ".");
  EXPECT_EQ(lines[1], " 10 operations\n");
  CUsbHelper::OutputProgressMarker(0, 1, "reset", 0);
  lines = texts();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], " 1 reset\n");
  CUsbHelper::OutputProgressMarker(4, 10, "reset", 0);
  EXPECT_EQ(texts().size(), 1u);
  // An `every` of 0 would divide by zero: the dot alone.
  CUsbHelper::OutputProgressMarker(4, 0, "reset", 0);
  EXPECT_EQ(texts().size(), 1u);
  // The GUI object outlives this test and the buffer does not, so the pointer is taken back before
  // the buffer goes.
  CUIUpdate::GetUIUpdate()->SetOutputBuffer(nullptr);
}
