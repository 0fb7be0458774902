// What the host-controller tests ask of the operator and confirm on the
// hardware: a device of a speed on an exposed port of the controller under
// test (or none), attached or detached at a prompt with an Abort button, the
// wrong device replaced or, when it is a speed-switchable test device,
// switched to the wanted speed first. Also the prompt words of the speed
// types and the packet sizes by port speed. An operator abort throws
// CXHCITestException(0x40000000); invalid arguments throw fail.
#pragma once

#include <platform/export.h>

#include <cstdint>

// The device a test wants (SPEED_TYPE).
using SPEED_TYPE = uint8_t;
inline constexpr SPEED_TYPE kSpeedTypeNone = 0;
inline constexpr SPEED_TYPE kSpeedTypeFull = 1;
inline constexpr SPEED_TYPE kSpeedTypeLow = 2;
inline constexpr SPEED_TYPE kSpeedTypeHigh = 3;
inline constexpr SPEED_TYPE kSpeedTypeSuper = 4;
inline constexpr SPEED_TYPE kSpeedTypeUsb2 = 5;
inline constexpr SPEED_TYPE kSpeedTypeUsb2Ports = 6;  // exposed-port queries only
inline constexpr SPEED_TYPE kSpeedTypeAny = 7;
inline constexpr SPEED_TYPE kSpeedTypeNotLow = 8;
inline constexpr SPEED_TYPE kSpeedTypeSuperPlus = 9;
inline constexpr SPEED_TYPE kSpeedTypeGen1OrGen2 = 10;  // exposed-port queries only

// The prompt word of a speed type; 6, 10 and unknown values log "Invalid
// port speed type %d\n" at error and fail.
KX_EXPORT const char* GetSpeedTypeName(uint32_t speedType);
// The name of a Port Speed value (1 to 7); others fail.
KX_EXPORT const char* GetPortSpeedName(uint32_t speedId);
// "1st" to "20th"; others fail.
KX_EXPORT const char* GetOrdinalNumberString(uint32_t n);
// Packet sizes by Port Speed; a speed without one fails.
KX_EXPORT uint16_t GetBulkMaxPacketSize(uint32_t speedId);
KX_EXPORT uint16_t GetInterruptMaxPacketSize(uint32_t speedId);

// Return once a device was attached to (detached from) an exposed port, the
// target port when one is given (its key; 0: any port).
KX_EXPORT void AttachCheck(const char* text, uint32_t targetPort);
KX_EXPORT void DetachCheck(const char* text, uint32_t targetPort);

// Returns 1 once exactly one device of the wanted kind is on an exposed port
// (none for type 0), writing that port's key to `portKey` (when given;
// type 0 leaves it). `askNextPort` with a target fails. `word` defaults to "a".
KX_EXPORT uint32_t ConnectCheck(SPEED_TYPE type, bool askNextPort, uint32_t* portKey, uint32_t targetPort,
                                const char* word);
// Returns once exactly `count` devices are on exposed hub ports, writing
// their keys in key order to `portKeys` (which must hold `count`); without
// an array it only logs an internal error.
KX_EXPORT void MultipleConnectCheck(SPEED_TYPE type, uint32_t count, uint32_t* portKeys, const char* word);

// A series of tests walking the exposed root ports of a speed type, one
// device and one port each. The flags byte is the walk's: bit 0 starts it
// (the ports of the type all to test, the operator asked for the next port),
// bit 1 goes on with it (the operator asked for the next port), bit 2 forgets
// the last port; 0 ends it.
struct KX_EXPORT NEXT_PORT_CURSOR {
  SPEED_TYPE type;
  uint8_t& flags;
  uint32_t& lastPort;
};
inline constexpr uint8_t kCursorFirstOfSeries = 0x01;
inline constexpr uint8_t kCursorNextOfSeries = 0x02;
inline constexpr uint8_t kCursorForgetLastPort = 0x04;
// Checks for the device of the walk's next port, stores its port key as the
// last port and strikes it from the ports still to test (the current suite's
// set for the type); the flags fall to 0 once none is left, else they ask for
// the next port on the next call. Types 0, 6 and 9 or above fail once the
// check has run.
KX_EXPORT uint32_t ConnectCheckNextPort(NEXT_PORT_CURSOR& cursor, uint32_t* portKey, const char* word);

// Returns the hub count (1) once exactly one hub is on the exposed ports;
// the hub and its ports stay in the port map.
KX_EXPORT uint32_t RequireOneHsHub();
// The controller up and nothing attached; with `stop` the controller halted
// and the host state emptied afterwards.
KX_EXPORT void RequireNoDeviceAttached(bool stop);
// Some root port with a device is not removable.
KX_EXPORT bool HasDeviceOnNonRemovableRootPort();
