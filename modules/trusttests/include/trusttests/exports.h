// The authentication tests as the suite engine calls them (plain names), the
// placeholders of the data tests, and the operator questions of the bridge
// test module offered again under plain names. The suite start, close and
// configuration count of the probe services are found through this module's
// handle as well, since it links them.
#pragma once

#include <cstdint>

#include <benchcore/TestStatus.h>
#include <desckit/usb_helper.h>
#include <platform/export.h>

// TD 1.1 through the compliance bridge: target 0 SOP, 1 SOP', 2 SOP''.
KX_EXTERN_C TEST_STATUS Auth_TD_1_01_DigestQueryAndCertificateChainReadTest(tagKX_IOPTRS* context, uint8_t target,
                                                                           uint8_t unchunked, uint8_t rdOnly);

// TD 1.2: GET_DIGESTS, GET_CERTIFICATE and CHALLENGE with reserved fields set.
KX_EXTERN_C TEST_STATUS Auth_TD_1_02_ReservedFieldsIgnoredTest(tagKX_IOPTRS* context, uint8_t target,
                                                               uint8_t unchunked, uint8_t rdOnly);

// TD 1.3: every certificate of every chain against the certificate profile.
KX_EXTERN_C TEST_STATUS Auth_TD_1_03_CertificateFormatTest(tagKX_IOPTRS* context, uint8_t target, uint8_t unchunked,
                                                           uint8_t rdOnly);

// TD 1.4: the slot mask against the chains, their sizes and roots, and the
// slot masks of the CHALLENGE_AUTH answers.
KX_EXTERN_C TEST_STATUS Auth_TD_1_04_CertificateChainTest(tagKX_IOPTRS* context, uint8_t target, uint8_t unchunked,
                                                          uint8_t rdOnly);

// TD 1.5: each slot of 0 to 3 challenged, its answer and signature checked.
KX_EXTERN_C TEST_STATUS Auth_TD_1_05_AuthenticationChallengeTest(tagKX_IOPTRS* context, uint8_t target,
                                                                 uint8_t unchunked, uint8_t rdOnly);

// TD 1.6: reads outside each chain refused, a valid one answered.
KX_EXTERN_C TEST_STATUS Auth_TD_1_06_CertificateChainReadErrorHandlingTest(tagKX_IOPTRS* context, uint8_t target,
                                                                           uint8_t unchunked, uint8_t rdOnly);

// TD 1.7: a reserved request type and requests to empty slots refused.
KX_EXTERN_C TEST_STATUS Auth_TD_1_07_InvalidRequestErrorHandlingTest(tagKX_IOPTRS* context, uint8_t target,
                                                                     uint8_t unchunked, uint8_t rdOnly);

// TD 1.8: requests of protocol versions 00h and FFh refused.
KX_EXTERN_C TEST_STATUS Auth_TD_1_08_UnsupportedProtocolHandlingTest(tagKX_IOPTRS* context, uint8_t target,
                                                                     uint8_t unchunked, uint8_t rdOnly);

// TD 1.9: the three requests in all six orders.
KX_EXTERN_C TEST_STATUS Auth_TD_1_09_StatelessTest(tagKX_IOPTRS* context, uint8_t target, uint8_t unchunked,
                                                   uint8_t rdOnly);

// TD 4.1: the leaf keys of three samples, within and between samples.
KX_EXTERN_C TEST_STATUS Auth_TD_4_01_PrivateKeyTest(tagKX_IOPTRS* context, uint8_t target, uint8_t unchunked,
                                                    uint8_t rdOnly);

// TD 3.1 to TD 3.4 address the USB device itself, brought into a device
// state (0 default, 1 addressed, 2 configured, 3 none) and configuration.
KX_EXTERN_C TEST_STATUS Auth_TD_3_01_AuthenticationCapabilityDescriptorTests(tagKX_IOPTRS* context, uint8_t state,
                                                                             uint8_t configIndex);
KX_EXTERN_C TEST_STATUS Auth_TD_3_02_USB_DeviceStateErrorTest(tagKX_IOPTRS* context, uint8_t state,
                                                              uint8_t configIndex);
KX_EXTERN_C TEST_STATUS Auth_TD_3_03_USB_ContextHashTest(tagKX_IOPTRS* context, uint8_t state, uint8_t configIndex);
KX_EXTERN_C TEST_STATUS Auth_TD_3_04_USB_wLengthErrorTest(tagKX_IOPTRS* context, uint8_t state, uint8_t configIndex);

// Placeholders: each logs "Test not implemented." and fails.
KX_EXTERN_C TEST_STATUS AuthData_TD_1_01_DigestQueryAndCertificateChainReadTest(tagKX_IOPTRS* context, uint8_t state,
                                                                               uint8_t configIndex);
KX_EXTERN_C TEST_STATUS AuthData_TD_1_02_ReservedFieldsIgnoredTest(tagKX_IOPTRS* context, uint8_t state,
                                                                  uint8_t configIndex);
KX_EXTERN_C TEST_STATUS AuthData_TD_1_03_CertificateFormatTest(tagKX_IOPTRS* context, uint8_t state,
                                                              uint8_t configIndex);
KX_EXTERN_C TEST_STATUS AuthData_TD_1_04_CertificateChainTest(tagKX_IOPTRS* context, uint8_t state,
                                                             uint8_t configIndex);
KX_EXTERN_C TEST_STATUS AuthData_TD_1_05_AuthenticationChallengeTest(tagKX_IOPTRS* context, uint8_t state,
                                                                    uint8_t configIndex);
KX_EXTERN_C TEST_STATUS AuthData_TD_1_06_CertificateChainReadErrorHandlingTest(tagKX_IOPTRS* context, uint8_t state,
                                                                              uint8_t configIndex);
KX_EXTERN_C TEST_STATUS AuthData_TD_1_07_InvalidRequestErrorHandlingTest(tagKX_IOPTRS* context, uint8_t state,
                                                                        uint8_t configIndex);
KX_EXTERN_C TEST_STATUS AuthData_TD_1_08_UnsupportedProtocolHandlingTest(tagKX_IOPTRS* context, uint8_t state,
                                                                        uint8_t configIndex);
KX_EXTERN_C TEST_STATUS AuthData_TD_1_09_StatelessTest(tagKX_IOPTRS* context, uint8_t state, uint8_t configIndex);

// The bridge test module's operator questions, passed on unchanged.
KX_EXTERN_C TEST_STATUS AuthGetSOPTargetType(tagKX_IOPTRS* context, unsigned char* target);
KX_EXTERN_C TEST_STATUS AuthGetPortPartnerType(tagKX_IOPTRS* context, unsigned char target, unsigned char* partner);
