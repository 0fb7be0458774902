// A transport that carries IEEE 11073-20601 APDUs over a TCP connection on the loopback
// interface: a record of operations with a socket implementation (kind 2), which listens or
// connects and runs a receiver thread handing every complete APDU to a callback, and a null
// implementation (kind 3) that refuses to open or send.
#pragma once

#include <platform/export.h>

#include <netinet/in.h>

#include <cstdint>

namespace kx::medex {

constexpr uint32_t kTransportOk = 0;
constexpr uint32_t kTransportAcceptFailed = 6;
constexpr uint32_t kTransportShortSend = 7;
constexpr uint32_t kTransportNoRecord = 8;
constexpr uint32_t kTransportNoMemory = 9;
constexpr uint32_t kTransportRefused = 10;

constexpr uint16_t kTransportPort = 4660;
constexpr size_t kReceiveBufferSize = 1024;

struct TransportRecord;
using TransportOperation = uint32_t (*)(TransportRecord* record);
using TransportSend = uint32_t (*)(TransportRecord* record, const uint8_t* bytes, uint32_t count);
using TransportReceive = void (*)(TransportRecord* record, const uint8_t* bytes, uint32_t count);

struct TransportRecord {
  uint32_t nKind = 0;
  bool bIsServer = false;
  TransportOperation pfnInit = nullptr;
  TransportOperation pfnOpen = nullptr;
  TransportSend pfnSend = nullptr;
  TransportReceive pfnOnReceive = nullptr;  // set by the user of the record before pfnOpen
  TransportOperation pfnClose = nullptr;
  TransportOperation pfnDestroy = nullptr;
  void* pBuffer = nullptr;                  // freed with the record by its owner
  struct SocketState* pState = nullptr;
  void* pUser = nullptr;                    // for the callback's own use
};

struct SocketState {
  char szHostName[128] = {};
  uint32_t nPort = 0;
  int hListenSocket = -1;
  int hDataSocket = -1;
  sockaddr_in addrPeer = {};
  struct ReceiverThread* pReceiver = nullptr;  // the record's receiver thread, when open
};

KX_EXPORT uint32_t SocketTransportInit(TransportRecord* record);
KX_EXPORT uint32_t NullTransportInit(TransportRecord* record);

// Waits up to `ms` for the record's receiver thread to end by itself (a closed or failed
// connection); true when it has ended or none was started.
KX_EXPORT bool SocketTransportReceiverEnded(TransportRecord* record, uint32_t ms);

}  // namespace kx::medex
