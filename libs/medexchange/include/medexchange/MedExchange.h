// The exports of MedExchange: build the IEEE 11073-20601 APDUs a manager sends and classify
// those a device sends, in MDER, through caller-owned buffers.
#pragma once

#include <platform/export.h>

#include <cstdint>

// Result codes.
constexpr uint32_t MEDEX_OK = 0;
constexpr uint32_t MEDEX_BAD_KIND = 1;
constexpr uint32_t MEDEX_BUFFER_TOO_SMALL = 0x101;
constexpr uint32_t MEDEX_ENCODE_FAILED = 0x102;
constexpr uint32_t MEDEX_DECODE_FAILED = 0x103;
constexpr uint32_t MEDEX_BAD_ARGUMENT = 0x104;
constexpr uint32_t MEDEX_NO_MESSAGE = 0x106;
constexpr uint32_t MEDEX_BUILD_FAILED = 0x107;
constexpr uint32_t MEDEX_NO_DOCUMENT = 0xFFFFFFFFu;

// Message kinds.
constexpr uint32_t MEDEX_KIND_ASSOCIATION_REQUEST = 1;
constexpr uint32_t MEDEX_KIND_ASSOCIATION_RESPONSE = 2;
constexpr uint32_t MEDEX_KIND_RELEASE_REQUEST = 3;
constexpr uint32_t MEDEX_KIND_RELEASE_RESPONSE = 4;
constexpr uint32_t MEDEX_KIND_ABORT = 5;
constexpr uint32_t MEDEX_KIND_DATA = 6;

// Both do nothing and return false: the document lives from loading to unloading.
KX_EXTERN_C bool IEEE20601_Initialize(void* ignored = nullptr);
KX_EXTERN_C bool IEEE20601_Release(void* ignored = nullptr);
KX_EXTERN_C uint32_t IEEE20601_CreateMessage(int32_t kind, uint8_t* buffer, uint32_t* length);
KX_EXTERN_C uint32_t IEEE20601_GetMessageType(const uint8_t* buffer, uint32_t length, uint32_t* type);
// Answers a data APDU: a confirmed event report carrying a configuration gets its
// configuration report response (accepted), any other confirmed event report an event
// report result, anything else no answer. Non-zero with *responseLength set (0: nothing to
// send) when the answer is made; 0 on failure, with *responseLength 0.
KX_EXTERN_C uint32_t IEEE20601_CreateResponseForDataMessage(const uint8_t* received, uint32_t count,
                                                            uint8_t* response, uint32_t* responseLength);
