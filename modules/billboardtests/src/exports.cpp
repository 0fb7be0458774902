// The billboard descriptors test as the suite engine calls it: it starts
// the test in its device state and hands the checks what they ask of the
// device; the checks report through the helper.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include <benchcore/Logger.h>
#include <benchcore/TextFormat.h>
#include <benchcore/UIUpdate.h>
#include <probeservices/bos_descriptor.h>
#include <probeservices/descriptor_reads.h>
#include <probeservices/device_helpers.h>
#include <rigservices/device.h>
#include <checkkit/frame.h>

#include "billboardtests/checks.h"
#include "billboardtests/exports.h"

namespace {

constexpr const char* kTitle = "TD 3.1 Standard Descriptors Test";

// Lines into the helper's logger, rows through the helper.
class HelperBillboardLog final : public bb::BillboardLog {
 public:
  // Keeps a reference only, so the helper must outlive this log.
  explicit HelperBillboardLog(CBillboardXhciHelper& helper) : m_helper(helper) {}

  void AssertBB(TEST_STATUS status, BB_Assertion_Tags row) override { m_helper.LogAssertBB(status, row); }

 protected:
  void WriteStyled(TEST_STATUS status, bb::Style style, const char* text) override {
    KXLogger* logger = m_helper.GetLogger();
    // Without a logger the text is dropped. Requirement rows do not pass through here and still go
    // to the helper.
    if (logger == nullptr) return;
    CFormatInfo format;
    if (style == bb::Style::Heading) format.setBold(KX_TEXT_BOLD, true);
    if (style == bb::Style::Red) format = CFormatInfo(KXColor{255, 0, 0, 255}, KX_TEXT_NORMAL);
    // Plain text is written with a null format pointer; only a heading or red text passes the
    // format prepared above. The verbosity follows from the status.
    logger->DoWrite(status, KXLogger::GetDefaultLogVerbosity(status), style == bb::Style::Plain ? nullptr : &format,
                    text);
  }

 private:
  CBillboardXhciHelper& m_helper;
};

// Binds each device request of the checks to the helper. The lambdas capture it by reference, so
// the returned services must not be used after the helper is gone.
bb::BillboardServices Services(CBillboardXhciHelper& helper) {
  bb::BillboardServices s;
  s.deviceDescriptor = [&helper](std::span<uint8_t, 18> into) {
    _USB_DEVICE_DESCRIPTOR record{};
    const RETURN_CODE rc = KXCommon_GetDeviceDescriptor(record, helper.GetDevice(), 18);
    // The copy is limited to the smaller of the two sizes. It also runs after a failed read, when
    // the record may still hold its zeros, so callers must look at the return code before the
    // bytes.
    std::memcpy(into.data(), &record, std::min(into.size(), sizeof record));
    return rc;
  };
  s.deviceQualifier = [&helper](std::span<uint8_t, 10> into) {
    _USB_DEVICE_QUALIFIER_DESCRIPTOR record{};
    const RETURN_CODE rc = KXCommon_GetDeviceQualifierDescriptor(record, helper.GetDevice());
    std::memcpy(into.data(), &record, std::min(into.size(), sizeof record));
    return rc;
  };
  s.configurationHeader = [&helper](uint8_t index, bool otherSpeed, std::span<uint8_t, 9> into) {
    _USB_CONFIGURATION_DESCRIPTOR record{};
    // Only the 9-byte configuration header is requested here; the descriptors behind it come
    // through fullSet.
    const RETURN_CODE rc = KXCommon_GetConfigDescriptor(record, 9, index, helper.GetDevice(), otherSpeed);
    std::memcpy(into.data(), &record, std::min(into.size(), sizeof record));
    return rc;
  };
  s.fullSet = [&helper](uint8_t index, bool otherSpeed, std::vector<uint8_t>& bytes) {
    _USB_CONFIGURATION_DESCRIPTOR* block = nullptr;
    const RETURN_CODE rc = otherSpeed ? helper.GetFullOtherSpeedConfigDescriptor(index, &block)
                                      : helper.GetFullConfigDescriptor(index, &block);
    // Emptied first, so that a call which yields no block leaves no bytes of an earlier set.
    bytes.clear();
    if (block != nullptr) {
      const auto* first = reinterpret_cast<const uint8_t*>(block);
      // The number of bytes comes from the block's own wTotalLength. They are copied into the
      // vector because the block is released before the lambda returns.
      bytes.assign(first, first + block->wTotalLength);
    }
    KXHelper::ReleaseMemory(block);
    return rc;
  };
  s.speed = [&helper]() {
    // Preset to the unknown speed, which is what the checks receive when the helper has no device.
    _USB_DEVICE_SPEED speed = static_cast<_USB_DEVICE_SPEED>(bb::kSpeedUnknown);
    if (CDevice* device = helper.GetDevice()) device->GetDeviceSpeed(&speed);
    return static_cast<uint8_t>(speed);
  };
  s.bos = [&helper](std::vector<uint8_t>& bytes) {
    CBOSDescriptor bos(helper);
    bos.SetDevice(helper.GetDevice());
    const RETURN_CODE rc = bos.ReadDescriptors();
    bytes.clear();
    // Copied while the local descriptor object still exists. A successful read that finds no BOS
    // returns a good code with an empty vector, so the code alone does not prove that there are
    // bytes.
    if (rc >= 0 && bos.HasBOS()) bytes.assign(bos.GetRange().Bytes(), bos.GetRange().Bytes() + bos.Length());
    return rc;
  };
  // The probe services read and judge the string in every language the
  // device lists; a string field is never required of a billboard device.
  s.testString = [&helper](uint8_t index, const char* name) {
    return KXDevice_TestStringDescriptor(&helper, index, name, false);
  };
  s.refresh = [] { CUIUpdate::DoUpdate(false, false); };
  return s;
}

}  // namespace

CBillboardXhciHelper::~CBillboardXhciHelper() = default;

void CBillboardXhciHelper::LogAssertBB(TEST_STATUS status, BB_Assertion_Tags row) const {
  // The cast gives this const method a non-const helper to call DoLogAssert on. That is well
  // defined as long as the helper object itself was not created const, as in the test entry below.
  const_cast<CBillboardXhciHelper*>(this)->DoLogAssert(status, row, BBAssertionNumbers_A,
                                                       BBAssertionDescriptionStrings, true);
}

KX_EXTERN_C TEST_STATUS Billboard_TD_3_01_BillboardDescriptorsTest(tagKX_IOPTRS* context, uint8_t state,
                                                                   uint8_t index, uint8_t otherSpeedIndex,
                                                                   uint8_t otherSpeed) {
  // Created outside the try block because the handlers and the final StopTest still need it.
  CBillboardXhciHelper helper(context);
  try {
    CExceptionSwitch abortThrows;
    uint8_t value = 0;
    // index goes in by address, so the checks below work with whatever value this call leaves in
    // it.
    const RETURN_CODE rc = helper.InitializeChapter9Tests(&index, &value, static_cast<tagKX_DEVICE_STATE>(state), kTitle,
                                                          static_cast<tagTS_DEVICE_TYPE>(7), nullptr);
    // A failed start is thrown rather than returned, so it takes the same abort path as a failure
    // inside the checks.
    if (rc < 0) bb::ThrowRunTimeException("Initialization failed.  Aborting test.");
    HelperBillboardLog log(helper);
    // The temporary services object lives until this call ends, which covers each use the checks
    // make of it.
    bb::RunBillboardDescriptorChecks(log, Services(helper), index, otherSpeedIndex, otherSpeed);
  } catch (const KXRunTimeException& e) {
    helper.PrintStdExceptionMessage(e, TEST_STATUS_ABORT, true);
  } catch (RETURN_CODE rc) {
    // Handles return codes thrown as plain values, which carry no message to print.
    if (helper.GetLogger() != nullptr) helper.TranslateTestStatus(rc);
  }
  // Reached after a normal run and after either handler, so the test is closed and its final
  // status returned in these cases alike.
  return helper.StopTest();
}
