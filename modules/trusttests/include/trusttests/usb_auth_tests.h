// The authentication tests that address a USB device itself: TD 3.1 (its
// Authentication Capability descriptor), TD 3.2 (AUTH_IN and AUTH_OUT in the
// wrong device state), TD 3.3 (the context hash of its CHALLENGE_AUTH
// answers) and TD 3.4 (AUTH_IN and AUTH_OUT with a wrong wLength). They start
// like the device framework tests, in a device state and configuration, and
// TD 3.2 to TD 3.4 reach the same device through the compliance bridge as
// well (the bridge is the device under test).
#pragma once

#include <rigservices/ts_types.h>

#include <platform/export.h>

#include <cstdint>
#include <functional>
#include <vector>

class CAuthXhciHelper;
class CAuthTestInterface;
class CACBDevWrapper;
class CDevice;
class CPrecisionTimer;
struct tagKX_IOPTRS;

// The standard authentication requests to the device: AUTH_IN (80h, 18h)
// and AUTH_OUT (00h, 19h), wValue 0001h and wIndex 0100h for every message.
inline constexpr uint8_t kAuthInRequest = 0x18;
inline constexpr uint8_t kAuthOutRequest = 0x19;
inline constexpr uint16_t kAuthRequestValue = 0x0001;
inline constexpr uint16_t kAuthRequestIndex = 0x0100;
inline constexpr uint32_t kUsbAuthTimeoutMs = 5000;

// AUTH_IN of `length` bytes into `buffer` (which holds them); AUTH_OUT of
// `length` bytes from `data`. The request's status.
KX_EXPORT RETURN_CODE SendAuthIn(CDevice& device, void* buffer, uint16_t length);
KX_EXPORT RETURN_CODE SendAuthOut(CDevice& device, const void* data, uint16_t length);

// One request the device must refuse: sent (by `send`) on a running timer,
// checked for a STALL, then its time judged by the USB timing check of its
// type (81h GET_DIGESTS, 82h GET_CERTIFICATE, else CHALLENGE).
using UsbAuthRequest = std::function<RETURN_CODE()>;
KX_EXPORT void ExpectAuthRequestStall(CAuthXhciHelper& helper, CPrecisionTimer& timer, const UsbAuthRequest& send,
                                      uint8_t requestType);

// A test's own steps; the bridge is null for TD 3.1, which builds none.
using UsbAuthBody = std::function<void(CAuthXhciHelper&, CACBDevWrapper*)>;

// Runs a USB authentication test from its start (the bridge first when
// `withBridge`, then the device brought into `state` under `title`) to its
// stop, and returns the status of the stop.
KX_EXPORT TEST_STATUS RunUsbAuthTest(tagKX_IOPTRS* context, uint8_t state, uint8_t configIndex, const char* title,
                                     bool withBridge, const UsbAuthBody& body);

// TD 3.1's steps after the start.
KX_EXPORT void RunCapabilityDescriptorSteps(CAuthXhciHelper& helper);
// TD 3.2's request set: GET_DIGESTS in an AUTH_IN, then GET_CERTIFICATE and
// CHALLENGE in AUTH_OUTs for slots 0 to 7, each expected to STALL.
KX_EXPORT void SendDeviceStateRequestSet(CAuthXhciHelper& helper, CDevice& device);
KX_EXPORT void RunDeviceStateSteps(CAuthXhciHelper& helper, CDevice& device);
// TD 3.3: the device's descriptors as the context hash covers them (the
// device descriptor, the BOS set when there is one, every configuration in
// index order); a failed read throws KXRunTimeException.
KX_EXPORT std::vector<uint8_t> ReadDescriptorImage(CAuthXhciHelper& helper);
KX_EXPORT void RunContextHashSteps(CAuthXhciHelper& helper, CAuthTestInterface& transport);
// TD 3.4's steps after the start.
KX_EXPORT void RunWLengthSteps(CAuthXhciHelper& helper, CAuthTestInterface& transport, CDevice& device);

inline constexpr const char* kCapabilityDescriptorTitle = "3.01: Authentication Capability Descriptor Test";
inline constexpr const char* kDeviceStateTitle = "3.03: USB Device State Error Test";
inline constexpr const char* kContextHashTitle = "3.03: USB Context Hash Test";
inline constexpr const char* kWLengthTitle = "3.05: USB wLength Error Test";
