// The exports the suite engine calls by name.
#include "trusttests/exports.h"

#include <algorithm>

#include <authcrypto/sha256.h>
#include <corekit/exceptions.h>

#include "trusttests/auth_helper.h"
#include "bridge_questions.h"
#include "trusttests/certificate_chain_test.h"
#include "trusttests/certificate_checks.h"
#include "trusttests/certificate_format_test.h"
#include "trusttests/challenge_test.h"
#include "trusttests/chain.h"
#include "trusttests/digest_query_test.h"
#include "trusttests/frame.h"
#include "trusttests/private_key_test.h"
#include "trusttests/request_handling_tests.h"
#include "trusttests/transport.h"
#include "trusttests/usb_auth_tests.h"

namespace {

// Turns the engine's plain arguments into runs of the authentication tests. The Auth_TD_1 and
// Auth_TD_4 entries pack target, unchunked and rdOnly into AuthTestArguments and hand a title and
// a step function to RunAuthBridgeTest, which creates the bridge, handles step exceptions and
// returns the status. The Auth_TD_3 entries go through RunUsbAuthTest with a device state and
// configuration index instead, while the AuthData entries end in Placeholder, which reports a
// failure. The format and chain tests also load the root certificate in a frame hook, so that
// their steps find its key or digest ready. Two question entries pass straight on to the trust
// namespace.
constexpr tagTS_DEVICE_TYPE kAnyDevice = static_cast<tagTS_DEVICE_TYPE>(7);

// A data test that is not there: it says so and fails.
TEST_STATUS Placeholder(tagKX_IOPTRS* context, uint8_t state, uint8_t configIndex, const char* title) {
  // Built outside the try block because both handlers and the final StopTest still need it.
  CAuthXhciHelper helper(context);
  try {
    // InitializeChapter9Tests takes the index and the value by address, so it gets local copies
    // and the caller's argument stays as it was.
    uint8_t index = configIndex;
    uint8_t value = 0;
    helper.InitializeChapter9Tests(&index, &value, static_cast<tagKX_DEVICE_STATE>(state), title, kAnyDevice, nullptr);
    // Reached only when the initialisation did not throw. If it did, the log holds the exception's
    // own line or translated code instead of this one.
    helper.Line(TEST_STATUS_FAIL, "Test not implemented.");
  } catch (const KXRunTimeException& e) {
    // A runtime exception counts as an abort, not as a failure of the device under test.
    helper.PrintStdExceptionMessage(e, TEST_STATUS_ABORT, true);
  } catch (RETURN_CODE code) {
    // Helper code also throws bare RETURN_CODE values, and TranslateTestStatus feeds such a code
    // into the test's status. Exceptions of other types pass through to the caller.
    helper.TranslateTestStatus(code);
  }
  // Both handlers fall through to here, so a caught exception still closes the test in the normal
  // way and its status is what the engine gets.
  return helper.StopTest();
}

// The root certificate, or null after the abort line that ends the test. A
// file whose bytes are no certificate throws from the certificate library,
// and that leaves the test for the engine.
std::unique_ptr<CSignedCertificate> LoadRoot(CAuthXhciHelper& helper) {
  std::unique_ptr<CSignedCertificate> root = LoadRootCertificate(helper);
  // The abort line is written here, so callers need only test for null and return false from their
  // hook. They should not log the failure a second time.
  if (!root) helper.Line(TEST_STATUS_ABORT, "Couldn't load Orvane root certificate.");
  return root;
}

}  // namespace

KX_EXTERN_C TEST_STATUS Auth_TD_1_01_DigestQueryAndCertificateChainReadTest(tagKX_IOPTRS* context, uint8_t target,
                                                                           uint8_t unchunked, uint8_t rdOnly) {
  // The three arguments are all uint8_t, so the compiler cannot notice two of them swapped. The
  // order in the braces must stay target, unchunked, rdOnly.
  return RunAuthBridgeTest(context, kDigestQueryTitle, AuthTestArguments{target, unchunked, rdOnly},
                           [](CAuthXhciHelper& helper, CACBDevWrapper& bridge, const AuthTestArguments& arguments) {
                             RunDigestQuerySteps(helper, bridge, arguments);
                           });
}

namespace {

// The tests whose own steps need nothing beyond the common frame.
TEST_STATUS RunPlainBridgeTest(tagKX_IOPTRS* context, const char* title, uint8_t target, uint8_t unchunked,
                               uint8_t rdOnly,
                               void (*steps)(CAuthXhciHelper&, CAuthTestInterface&, const AuthTestArguments&)) {
  return RunAuthBridgeTest(context, title, AuthTestArguments{target, unchunked, rdOnly},
                           [steps](CAuthXhciHelper& helper, CACBDevWrapper& bridge,
                                   const AuthTestArguments& arguments) { steps(helper, bridge, arguments); });
}

}  // namespace

KX_EXTERN_C TEST_STATUS Auth_TD_1_02_ReservedFieldsIgnoredTest(tagKX_IOPTRS* context, uint8_t target,
                                                               uint8_t unchunked, uint8_t rdOnly) {
  // No options are passed, so the frame uses its defaults, as it does for the other tests that go
  // through RunPlainBridgeTest.
  return RunPlainBridgeTest(context, kReservedFieldsTitle, target, unchunked, rdOnly, RunReservedFieldsSteps);
}

KX_EXTERN_C TEST_STATUS Auth_TD_1_06_CertificateChainReadErrorHandlingTest(tagKX_IOPTRS* context, uint8_t target,
                                                                           uint8_t unchunked, uint8_t rdOnly) {
  return RunPlainBridgeTest(context, kChainReadErrorTitle, target, unchunked, rdOnly, RunChainReadErrorSteps);
}

KX_EXTERN_C TEST_STATUS Auth_TD_1_07_InvalidRequestErrorHandlingTest(tagKX_IOPTRS* context, uint8_t target,
                                                                     uint8_t unchunked, uint8_t rdOnly) {
  // The steps send a request with a reserved message type and then address the slots that the slot
  // mask shows as empty.
  return RunPlainBridgeTest(context, kInvalidRequestTitle, target, unchunked, rdOnly, RunInvalidRequestSteps);
}

KX_EXTERN_C TEST_STATUS Auth_TD_1_08_UnsupportedProtocolHandlingTest(tagKX_IOPTRS* context, uint8_t target,
                                                                     uint8_t unchunked, uint8_t rdOnly) {
  return RunPlainBridgeTest(context, kUnsupportedProtocolTitle, target, unchunked, rdOnly,
                            RunUnsupportedProtocolSteps);
}

KX_EXTERN_C TEST_STATUS Auth_TD_1_09_StatelessTest(tagKX_IOPTRS* context, uint8_t target, uint8_t unchunked,
                                                   uint8_t rdOnly) {
  return RunPlainBridgeTest(context, kStatelessTitle, target, unchunked, rdOnly, RunStatelessSteps);
}

KX_EXTERN_C TEST_STATUS Auth_TD_1_03_CertificateFormatTest(tagKX_IOPTRS* context, uint8_t target, uint8_t unchunked,
                                                           uint8_t rdOnly) {
  // Filled by the hook and read by the steps. Both lambdas hold it by reference, which works
  // because RunAuthBridgeTest runs them before it returns, while this local still exists.
  AuthPublicKey rootKey{};
  AuthFrameOptions options;
  // The root is read before the bridge is set up; without it the test ends.
  options.beforeBridge = [&rootKey](CAuthXhciHelper& helper) {
    const std::unique_ptr<CSignedCertificate> root = LoadRoot(helper);
    if (!root) return false;
    // Besides checking the key format, this call receives the buffer that the steps later use as
    // the root's public key. It therefore has to run before the hook returns true.
    ValidatePublicKeyFormat(helper, *root, rootKey.data());
    return true;
  };
  // The test leaves timing reports on when it ends by itself.
  options.timingStaysOn = true;
  // The hook in options runs first and the steps second, so rootKey is filled by the time it is
  // passed on. If the hook returned false, the steps are not called and the zeroed key is not
  // used.
  return RunAuthBridgeTest(
      context, kCertificateFormatTitle, AuthTestArguments{target, unchunked, rdOnly},
      [&rootKey](CAuthXhciHelper& helper, CACBDevWrapper& bridge, const AuthTestArguments& arguments) {
        RunCertificateFormatSteps(helper, bridge, arguments, rootKey);
      },
      options);
}

KX_EXTERN_C TEST_STATUS Auth_TD_1_04_CertificateChainTest(tagKX_IOPTRS* context, uint8_t target, uint8_t unchunked,
                                                          uint8_t rdOnly) {
  // Shared by reference between the hook and the steps, under the same lifetime rule as rootKey in
  // the format test.
  AuthDigest rootDigest{};
  AuthFrameOptions options;
  // The root is read once the bridge answered; without it nothing reaches the UUT.
  options.beforeSetup = [&rootDigest](CAuthXhciHelper& helper) {
    const std::unique_ptr<CSignedCertificate> root = LoadRoot(helper);
    if (!root) return false;
    // The hash covers the raw bytes of the certificate, its full RawDataLength, not a parsed or
    // re-encoded form. A digest made over other bytes would not compare equal.
    const auto digest = ComputeSha256(root->RawDataLength(), root->RawData());
    // The count comes from the destination array, so rootDigest must not be made larger than the
    // digest that ComputeSha256 returns, or the copy would read past its end.
    std::copy_n(digest.get(), rootDigest.size(), rootDigest.begin());
    return true;
  };
  // The options argument carries the hook. Leaving it out would still compile, but the steps would
  // then receive a digest of zeros.
  return RunAuthBridgeTest(
      context, kCertificateChainTitle, AuthTestArguments{target, unchunked, rdOnly},
      [&rootDigest](CAuthXhciHelper& helper, CACBDevWrapper& bridge, const AuthTestArguments& arguments) {
        RunCertificateChainSteps(helper, bridge, arguments, rootDigest);
      },
      options);
}

KX_EXTERN_C TEST_STATUS Auth_TD_1_05_AuthenticationChallengeTest(tagKX_IOPTRS* context, uint8_t target,
                                                                 uint8_t unchunked, uint8_t rdOnly) {
  // The frame defaults apply here, so timing reports are switched off again once the steps have
  // ended.
  return RunAuthBridgeTest(context, kChallengeTitle, AuthTestArguments{target, unchunked, rdOnly},
                           [](CAuthXhciHelper& helper, CACBDevWrapper& bridge, const AuthTestArguments& arguments) {
                             RunChallengeSteps(helper, bridge, arguments);
                           });
}

KX_EXTERN_C TEST_STATUS Auth_TD_4_01_PrivateKeyTest(tagKX_IOPTRS* context, uint8_t target, uint8_t unchunked,
                                                    uint8_t rdOnly) {
  // Runs in the same frame as the 1.x tests, so the device checks, the version query and the
  // bridge setup come before these steps too.
  return RunAuthBridgeTest(context, kPrivateKeyTitle, AuthTestArguments{target, unchunked, rdOnly},
                           [](CAuthXhciHelper& helper, CACBDevWrapper& bridge, const AuthTestArguments& arguments) {
                             RunPrivateKeySteps(helper, bridge, arguments);
                           });
}

// This and the eight AuthData entries after it differ only in the title they pass. None of them
// creates a bridge, and Placeholder logs a failure for each, so a run that includes them does not
// report a pass for work that was not done.
KX_EXTERN_C TEST_STATUS AuthData_TD_1_01_DigestQueryAndCertificateChainReadTest(tagKX_IOPTRS* context, uint8_t state,
                                                                               uint8_t configIndex) {
  return Placeholder(context, state, configIndex, "1.1:  Digest Query and Certificate Chain Read Test");
}

KX_EXTERN_C TEST_STATUS AuthData_TD_1_02_ReservedFieldsIgnoredTest(tagKX_IOPTRS* context, uint8_t state,
                                                                  uint8_t configIndex) {
  return Placeholder(context, state, configIndex, "1.2: Reserved Fields Ignored Test");
}

KX_EXTERN_C TEST_STATUS AuthData_TD_1_03_CertificateFormatTest(tagKX_IOPTRS* context, uint8_t state,
                                                              uint8_t configIndex) {
  return Placeholder(context, state, configIndex, "1.3: Certificate Format Test");
}

KX_EXTERN_C TEST_STATUS AuthData_TD_1_04_CertificateChainTest(tagKX_IOPTRS* context, uint8_t state,
                                                             uint8_t configIndex) {
  return Placeholder(context, state, configIndex, "1.4: Certificate Chain Test");
}

KX_EXTERN_C TEST_STATUS AuthData_TD_1_05_AuthenticationChallengeTest(tagKX_IOPTRS* context, uint8_t state,
                                                                    uint8_t configIndex) {
  return Placeholder(context, state, configIndex, "1.5: Authentication Challenge Test");
}

KX_EXTERN_C TEST_STATUS AuthData_TD_1_06_CertificateChainReadErrorHandlingTest(tagKX_IOPTRS* context, uint8_t state,
                                                                              uint8_t configIndex) {
  return Placeholder(context, state, configIndex, "1.6: Certificate Chain Read Error Handling Test");
}

KX_EXTERN_C TEST_STATUS AuthData_TD_1_07_InvalidRequestErrorHandlingTest(tagKX_IOPTRS* context, uint8_t state,
                                                                        uint8_t configIndex) {
  return Placeholder(context, state, configIndex, "1.7: Invalid Request Error Handling Test");
}

KX_EXTERN_C TEST_STATUS AuthData_TD_1_08_UnsupportedProtocolHandlingTest(tagKX_IOPTRS* context, uint8_t state,
                                                                        uint8_t configIndex) {
  return Placeholder(context, state, configIndex, "1.8: Unsupported Protocol Error Handling Test");
}

// As with the other AuthData entries, the state is cast to tagKX_DEVICE_STATE inside Placeholder,
// without a range check on the way.
KX_EXTERN_C TEST_STATUS AuthData_TD_1_09_StatelessTest(tagKX_IOPTRS* context, uint8_t state, uint8_t configIndex) {
  return Placeholder(context, state, configIndex, "1.9: Stateless Test");
}

// The answer comes back through target and the returned status tells whether the question
// succeeded. The pointer is forwarded as it came, so its handling is up to AskSopTargetType.
KX_EXTERN_C TEST_STATUS AuthGetSOPTargetType(tagKX_IOPTRS* context, unsigned char* target) {
  return trust::AskSopTargetType(context, target);
}

// Here target is an input, passed by value, and the answer goes to partner. In
// AuthGetSOPTargetType, target is the output.
KX_EXTERN_C TEST_STATUS AuthGetPortPartnerType(tagKX_IOPTRS* context, unsigned char target, unsigned char* partner) {
  return trust::AskPortPartnerType(context, target, partner);
}

KX_EXTERN_C TEST_STATUS Auth_TD_3_01_AuthenticationCapabilityDescriptorTests(tagKX_IOPTRS* context, uint8_t state,
                                                                             uint8_t configIndex) {
  // The steps take the helper alone and the lambda leaves its bridge pointer unnamed. This is the
  // one USB test here that passes false, and its body does not touch the bridge.
  return RunUsbAuthTest(context, state, configIndex, kCapabilityDescriptorTitle, false,
                        [](CAuthXhciHelper& helper, CACBDevWrapper*) { RunCapabilityDescriptorSteps(helper); });
}

KX_EXTERN_C TEST_STATUS Auth_TD_3_02_USB_DeviceStateErrorTest(tagKX_IOPTRS* context, uint8_t state,
                                                              uint8_t configIndex) {
  // The lambda dereferences the bridge without a test for null, so it depends on RunUsbAuthTest
  // supplying one. The false of the descriptor test must not be copied here.
  return RunUsbAuthTest(context, state, configIndex, kDeviceStateTitle, true,
                        [](CAuthXhciHelper& helper, CACBDevWrapper* bridge) {
                          // The steps get the device behind the bridge, not the bridge itself.
                          // GetDUT must therefore return a device by the time the body runs.
                          RunDeviceStateSteps(helper, *bridge->GetDUT());
                        });
}

KX_EXTERN_C TEST_STATUS Auth_TD_3_03_USB_ContextHashTest(tagKX_IOPTRS* context, uint8_t state, uint8_t configIndex) {
  // Unlike the device state test, these steps work on the bridge object itself and are not given
  // the device separately.
  return RunUsbAuthTest(context, state, configIndex, kContextHashTitle, true,
                        [](CAuthXhciHelper& helper, CACBDevWrapper* bridge) { RunContextHashSteps(helper, *bridge); });
}

KX_EXTERN_C TEST_STATUS Auth_TD_3_04_USB_wLengthErrorTest(tagKX_IOPTRS* context, uint8_t state, uint8_t configIndex) {
  // These steps need both objects: the bridge and the device that GetDUT returns from it. Both
  // pointers are dereferenced when the lambda runs, not when it is created.
  return RunUsbAuthTest(context, state, configIndex, kWLengthTitle, true,
                        [](CAuthXhciHelper& helper, CACBDevWrapper* bridge) {
                          RunWLengthSteps(helper, *bridge, *bridge->GetDUT());
                        });
}
