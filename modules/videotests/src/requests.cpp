// Class requests, the Request Error Code and the GET_INFO checks.
#include <cstdio>
#include <optional>
#include <string>

#include "videotests/requests.h"
#include "videotests/walks.h"

namespace uvc {

// Defaults for a read that has no flags, no cancelling and no second view of its status: the flags
// are dropped and Start runs, StatusAsOut falls back to Status, and Cancel does nothing. A read
// that can be stopped in flight has to override Cancel.
StatusRead::~StatusRead() = default;
void StatusRead::Cancel() {}
RETURN_CODE StatusRead::StartWithFlags(uint8_t* buffer, uint32_t length, uint32_t) { return Start(buffer, length); }
RETURN_CODE StatusRead::StatusAsOut() { return Status(); }

namespace {

// The recipient and type of a class request to an interface; 0x20 is the class type already at its
// place in the USB request type byte.
constexpr uint8_t kInterfaceRecipient = 1;
constexpr uint8_t kClassType = 0x20;
constexpr uint8_t kInterruptSubtype = 0x03;
// Used for each Show text and for the Request Error Code line after a stalled GET_INFO.
constexpr uint32_t kCodeVerbosity = 3;

// A null format is an empty text.
std::string Formatted(const char* format, va_list args) {
  if (format == nullptr) return {};
  va_list copy;
  // The measuring call uses up the list it is given, so it gets a copy and args stays fresh for
  // the call that writes.
  va_copy(copy, args);
  const int needed = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  // Zero means an empty text and a negative number a formatting error; both give an empty string.
  if (needed <= 0) return {};
  // The extra byte takes the terminator that vsnprintf writes and is cut off again: for "abc"
  // needed is 3, the buffer has 4 bytes and the final size is 3.
  std::string text(static_cast<size_t>(needed) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, args);
  text.resize(static_cast<size_t>(needed));
  return text;
}

}  // namespace

// Formats one line and hands it to the write callback; without a callback nothing is formatted.
// The text is gone when the call returns, so a callback that wants to keep it must copy it.
void LogAt(const RequestServices& services, TEST_STATUS status, uint32_t verbosity, const char* format, ...) {
  if (!services.write) return;
  va_list args;
  va_start(args, format);
  const std::string text = Formatted(format, args);
  va_end(args);
  services.write(status, verbosity, text.c_str());
}

// Works like LogAt but for the show callback, which takes no status and is given a fixed
// verbosity.
void Show(const RequestServices& services, const char* format, ...) {
  if (!services.show) return;
  va_list args;
  va_start(args, format);
  const std::string text = Formatted(format, args);
  va_end(args);
  services.show(kCodeVerbosity, text.c_str());
}

// Without a refresh callback the result is 0, the value the checks return for a pass. Most callers
// here drop the result.
RETURN_CODE Refresh(const RequestServices& services, bool force) {
  return services.refresh ? services.refresh(force) : 0;
}

// The names are literals and the result is not null even for an unknown code, so it can go
// straight into a %s.
const char* RequestName(uint8_t code) {
  switch (code) {
    case 0x00: return "UNDEFINED";
    case 0x01: return "SET_CUR";
    case 0x11: return "SET_CUR_ALL";
    case 0x81: return "GET_CUR";
    case 0x82: return "GET_MIN";
    case 0x83: return "GET_MAX";
    case 0x84: return "GET_RES";
    case 0x85: return "GET_LEN";
    case 0x86: return "GET_INFO";
    case 0x87: return "GET_DEF";
    case 0x91: return "GET_CUR_ALL";
    case 0x92: return "GET_MIN_ALL";
    case 0x93: return "GET_MAX_ALL";
    case 0x94: return "GET_RES_ALL";
    case 0x97: return "GET_DEF_ALL";
    default: return "<unknown request code>";
  }
}

// The code is the index into the table, so the order of the names must not change: 7 gives
// "invalid request", the answer the support check demands after a stall. Codes 9 to 0xFE are
// reported as reserved.
const char* RequestErrorCodeName(uint8_t code) {
  static constexpr const char* kNames[] = {"success",      "not ready",     "wrong state",
                                           "power",        "out of range",  "invalid unit",
                                           "invalid control", "invalid request", "invalid value within range"};
  if (code < std::size(kNames)) return kNames[code];
  if (code == 0xFF) return "<unknown>";
  return "<bad error msg--reserved>";
}

// Maps a position, given as a byte and a bit within it, to a code, with 0xFF for a position that
// has none. Bytes 1 to 3 continue one sequence: byte 1 bit 3 gives 0x01 + 3 = 0x04, byte 2 bit 0
// gives 0x09 and byte 3 bit 6 gives 0x17.
uint8_t TransportModeCode(uint8_t byteIndex, uint8_t bit) {
  static constexpr uint8_t kFirstByte[8] = {0x18, 0x19, 0x42, 0x41, 0x43, 0x40, 0x60, 0x00};
  uint8_t code = 0xFF;
  // The limit also keeps the index inside the eight entries of kFirstByte.
  if (bit < 8) {
    switch (byteIndex) {
      case 0: code = kFirstByte[bit]; break;
      case 1: code = static_cast<uint8_t>(0x01 + bit); break;
      case 2: code = static_cast<uint8_t>(0x09 + bit); break;
      // Bit 7 leaves the sequence, because 0x11 + 7 would be 0x18, which byte 0 bit 0 already has.
      case 3: code = bit == 7 ? 0x50 : static_cast<uint8_t>(0x11 + bit); break;
      case 4: code = bit == 0 ? 0x51 : bit == 1 ? 0x1A : 0xFF; break;
      default: break;
    }
  }
  return code;
}

// Fills in the fields that class requests share; the caller adds the buffers and their lengths.
// Selector 2 gives a wValue of 0x0200, and entity 3 on interface 1 gives a wIndex of 0x0301.
tagTS_CONTROL_REQUEST ClassRequest(uint8_t bRequest, uint8_t selector, uint8_t entity, uint8_t interface) {
  tagTS_CONTROL_REQUEST request;
  request.recipient = kInterfaceRecipient;
  request.requestType = kClassType;
  // Bit 7 of the request code marks a GET: 0x81 gives direction 1, while 0x01 for SET_CUR gives 0.
  request.direction = (bRequest & 0x80) != 0 ? 1 : 0;
  request.bRequest = bRequest;
  request.wValue = static_cast<uint16_t>(selector << 8);
  request.wIndex = static_cast<uint16_t>(entity << 8 | interface);
  return request;
}

// Entity 0 addresses the interface itself rather than a unit or terminal. The request only points
// at the caller's byte, which must stay valid until the transfer is done.
tagTS_CONTROL_REQUEST RequestErrorCodeRequest(uint8_t interface, uint8_t* code) {
  tagTS_CONTROL_REQUEST request = ClassRequest(kGetCur, 0, 0, interface);
  // The constant is a complete wValue, so it replaces the one ClassRequest built from the selector
  // and is not shifted.
  request.wValue = kRequestErrorCodeSelector;
  request.pInBuffer = code;
  request.inLength = 1;
  return request;
}

// info is written only on success, so a value preset by the caller survives a failure. The refresh
// runs in both cases and does not affect the returned status.
RETURN_CODE GetInfo(const RequestServices& services, uint8_t interface, uint8_t entity, uint8_t selector,
                    uint8_t& info) {
  uint8_t answer = 0;
  tagTS_CONTROL_REQUEST request = ClassRequest(kGetInfo, selector, entity, interface);
  request.pInBuffer = &answer;
  request.inLength = 1;
  const RETURN_CODE status = services.send(request);
  if (!Failed(status)) info = answer;
  Refresh(services);
  return status;
}

// Logs a failed read with the ABORT status and then leaves code as it was. The length and support
// checks send the same request directly, so a failed read there writes no such line.
RETURN_CODE GetRequestErrorCode(const RequestServices& services, uint8_t interface, uint8_t& code) {
  uint8_t answer = 0;
  const RETURN_CODE status = services.send(RequestErrorCodeRequest(interface, &answer));
  if (Failed(status))
    LogAt(services, TEST_STATUS_ABORT, 0, "GET_CUR Request Error Code failed. (status=0x%08X)",
          static_cast<uint32_t>(status));
  else
    code = answer;
  Refresh(services);
  return status;
}

void LogRequestErrorCode(const RequestServices& services, TEST_STATUS status, uint8_t code, uint32_t verbosity) {
  LogAt(services, status, verbosity, " * Request Error Code Control returned : 0x%02X. (%s)", code,
        RequestErrorCodeName(code));
}

void LogRequestErrorCodeAt(const RequestServices& services, TEST_STATUS status, const uint8_t* code,
                           uint32_t verbosity) {
  // A null pointer means there is no code to report, and no line is written.
  if (code != nullptr) LogRequestErrorCode(services, status, *code, verbosity);
}

void LogStalledSetCurCode(const RequestServices& services, const uint8_t* code, uint32_t verbosity) {
  if (!services.writeCode) {
    LogRequestErrorCodeAt(services, TEST_STATUS_INFO, code, verbosity);
    return;
  }
  // LogAt uses nothing but the write callback, so a temporary RequestServices with only that one
  // set is enough to send the line to writeCode.
  RequestServices codeLine;
  codeLine.write = services.writeCode;
  LogRequestErrorCodeAt(codeLine, TEST_STATUS_INFO, code, verbosity);
}

namespace {

// The common start of the GET_INFO checks: the info byte, or nothing after
// the failure lines (with the Request Error Code after a STALL).
std::optional<uint8_t> TakeInfo(const RequestServices& services, const InfoQuery& query) {
  // An info byte the query already carries is used without a new request; the success line is
  // written all the same.
  uint8_t info = query.info;
  if (!query.haveInfo) {
    const RETURN_CODE status = GetInfo(services, query.interface, query.entity, query.selector, info);
    if (Failed(status)) {
      LogAt(services, TEST_STATUS_INFO, 0, "Video Control GET_INFO is not supported.");
      // The code is logged only if its own read succeeded, so the initial 0 cannot appear as if
      // the control had answered "success".
      if (status == kStalled) {
        uint8_t code = 0;
        if (Failed(GetRequestErrorCode(services, query.interface, code)))
          LogAt(services, TEST_STATUS_INFO, 0, "Failed to get error code.");
        else
          LogRequestErrorCode(services, TEST_STATUS_INFO, code, kCodeVerbosity);
      }
      Refresh(services);
      return std::nullopt;
    }
  }
  LogAt(services, TEST_STATUS_INFO, 0, "GET_INFO Request Succeeded.");
  return info;
}

// True when at least one of the two bits is set. Each outcome writes one line.
bool LogAsyncOrAutoUpdate(const RequestServices& services, uint8_t info) {
  if ((info & (kInfoAsynchronous | kInfoAutoUpdate)) == 0) {
    LogAt(services, TEST_STATUS_INFO, 0,
          "Video Control GET_INFO reports that the control is neither Asynchronous nor Auto Update.");
    return false;
  }
  LogAt(services, TEST_STATUS_INFO, 0, "GET_INFO reported Asynchronous or AutoUpdate Control.");
  return true;
}

}  // namespace

RETURN_CODE CheckInfoAsyncVsInterruptEndpoint(const RequestServices& services, const InfoQuery& query,
                                              const BlockView& configuration) {
  const std::optional<uint8_t> info = TakeInfo(services, query);
  // A failed GET_INFO passes here, whereas CheckInfoMatchesSupport returns kFailed for it.
  if (!info) return 0;
  RETURN_CODE result = 0;
  if (LogAsyncOrAutoUpdate(services, *info)) {
    // Offset 2 of a configuration descriptor holds its total length, which is handed to the search
    // as the number of bytes it has left.
    uint16_t remaining = configuration.Word(configuration.Begin(), 2);
    if (FindClassDescriptor(configuration, kClassEndpointType, kInterruptSubtype, configuration.Begin(), &remaining) !=
        nullptr) {
      LogAt(services, TEST_STATUS_INFO, 0,
            "GET_INFO reported Asynchronous or AutoUpdate Control and there is a Status Interrupt Endpoint.");
    } else {
      LogAt(services, TEST_STATUS_ERROR, 0,
            "GET_INFO reported Asynchronous or AutoUpdate Control but there is no Status Interrupt Endpoint.");
      result = kFailed;
    }
  }
  Refresh(services);
  return result;
}

// Only informs: the result is 0 even when GET_INFO fails or neither bit is set.
RETURN_CODE LogInfoAsyncOrAutoUpdate(const RequestServices& services, const InfoQuery& query) {
  if (const std::optional<uint8_t> info = TakeInfo(services, query)) LogAsyncOrAutoUpdate(services, *info);
  Refresh(services);
  return 0;
}

// Compares the info byte with requestMask, where bit 0 stands for GET and bit 1 for SET. The SET
// half runs even after a GET mismatch, so one call can log both.
RETURN_CODE CheckInfoMatchesSupport(const RequestServices& services, const InfoQuery& query, uint8_t requestMask,
                                    bool setCurOptional) {
  const std::optional<uint8_t> info = TakeInfo(services, query);
  if (!info) return kFailed;
  RETURN_CODE result = 0;
  const bool infoGet = (*info & kInfoGet) != 0;
  const bool maskGet = (requestMask & 0x01) != 0;
  if (infoGet != maskGet) {
    LogAt(services, TEST_STATUS_INFO, 0, "Video Control GET_INFO does not match actual supported requests:Get Requests.");
    result = kFailed;
  } else {
    LogAt(services, TEST_STATUS_INFO, 0,
          infoGet ? "GET_INFO reports that Get Requests are supported." : "GET_INFO reports that Get Requests are not supported.");
  }
  Refresh(services);
  const bool infoSet = (*info & kInfoSet) != 0;
  const bool maskSet = (requestMask & 0x02) != 0;
  // setCurOptional excuses only a reported SET that the mask lacks. With mask 0x01 and the SET bit
  // on, this half passes if SET_CUR is optional and fails if not; with mask 0x03 and the SET bit
  // off it fails either way.
  if (infoSet && (maskSet || setCurOptional)) {
    LogAt(services, TEST_STATUS_INFO, 0, "GET_INFO reports that Set Requests are supported.");
  } else if (infoSet) {
    LogAt(services, TEST_STATUS_ERROR, 0, "Video Control GET_INFO does not match actual supported requests: Set requests.");
    result = kFailed;
  } else if (!maskSet) {
    LogAt(services, TEST_STATUS_INFO, 0, "GET_INFO reports that Set Requests are not supported.");
  } else {
    LogAt(services, TEST_STATUS_INFO, 0, "Video Control GET_INFO does not match actual supported requests: Set requests.");
    result = kFailed;
  }
  Refresh(services);
  return result;
}

namespace {

// A single-bit question: the line for the bit's state, then the refresh.
bool InfoBit(const RequestServices& services, const InfoQuery& query, uint8_t bit, const char* set, const char* clear) {
  const std::optional<uint8_t> info = TakeInfo(services, query);
  // The result is false for a clear bit as well as for a failed GET_INFO; only the log tells them
  // apart.
  if (!info) return false;
  const bool on = (*info & bit) != 0;
  LogAt(services, TEST_STATUS_INFO, 0, "%s", on ? set : clear);
  Refresh(services);
  return on;
}

}  // namespace

// Unless the query carries an info byte, each of these four questions sends its own GET_INFO. A
// caller with several questions can read the byte once and pass it in the query.
bool GetInfoAsynchronous(const RequestServices& services, const InfoQuery& query) {
  return InfoBit(services, query, kInfoAsynchronous, "GET_INFO reports that the control is asynchronous.",
                 "GET_INFO reports that the control is not asynchronous.");
}

bool GetInfoAutoUpdate(const RequestServices& services, const InfoQuery& query) {
  return InfoBit(services, query, kInfoAutoUpdate, "GET_INFO reports that the control supports AutoUpdate.",
                 "GET_INFO reports that the control does not support AutoUpdate.");
}

bool GetInfoDisabledByAutoMode(const RequestServices& services, const InfoQuery& query) {
  return InfoBit(services, query, kInfoDisabledByAuto,
                 "GET_INFO reports that the control is disabled due to Automatic Mode.",
                 "GET_INFO reports that the control is not disabled due to Automatic Mode.");
}

bool GetInfoSetSupported(const RequestServices& services, const InfoQuery& query) {
  return InfoBit(services, query, kInfoSet, "GET_INFO reports that the control supports SET_CUR.",
                 "GET_INFO reports that the control does not support SET_CUR.");
}

}  // namespace uvc
