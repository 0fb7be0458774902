// The course of a video control test (see control_course.h).
#include <algorithm>
#include <cstdio>
#include <vector>

#include "videotests/control_checks.h"
#include "videotests/control_course.h"
#include "videotests/request_lengths.h"
#include "videotests/request_support.h"
#include "videotests/set_cur.h"
#include "videotests/walks.h"

namespace uvc {

namespace {

constexpr uint8_t kCourseHeaderSubtype = 0x01;
constexpr uint8_t kCourseEndpointSubtype = 0x03;
// Every bit but 0x20. It applies when a row leaves requestMask at 0, so a row cannot ask for an
// empty set of requests.
constexpr uint8_t kAllButGetLen = 0xDF;
// The Request Error Code by which a unit says that it does not know the control, the one answer
// CheckAbsent accepts after a stall.
constexpr uint8_t kInvalidControlCode = 6;

using AsynchronousWrite = decltype(ControlTestRow::asynchronousWrite);

// A row's text left out (null) is no line.
void CourseInfo(const RequestServices& services, const char* text) {
  if (text != nullptr) LogAt(services, TEST_STATUS_INFO, 0, "%s", text);
}

// One entity's requests: the control record over its two buffers and the
// Request Error Code record, all zeroed when the entity is taken up.
struct EntityRequests {
  // The control record points into these two buffers and the error code record at the member code.
  // Neither buffer may be resized, and the object must not be copied, or the records would point
  // at the wrong memory.
  std::vector<uint8_t> in;
  std::vector<uint8_t> out;
  uint8_t code = 0;
  tagTS_CONTROL_REQUEST control{};
  tagTS_CONTROL_REQUEST errorCode{};

  EntityRequests(const ControlTestRow& row, uint8_t id, uint8_t interface)
      : in(std::max<size_t>(row.length, 1), 0), out(in.size(), 0) {
    // A row of length 0 still gets buffers of one byte, while the lengths in the record stay at
    // the row's own. Members are initialised in order of declaration, so in must stay above out,
    // whose size is taken from it.
    control = ClassRequest(kGetCur, row.selector, id, interface);
    control.pInBuffer = in.data();
    control.inLength = row.length;
    control.pOutBuffer = out.data();
    control.outLength = row.length;
    // Sending this record puts the device's answer into code, which is where the callers look for
    // it afterwards.
    errorCode = RequestErrorCodeRequest(interface, &code);
  }
  // Direction and request are set on every call, and the rest stays as the constructor left it.
  // The answer lands in the member in, which is overwritten by the next GET, so a caller must take
  // what it needs first.
  RETURN_CODE Get(const RequestServices& services, uint8_t bRequest) {
    control.direction = 1;
    control.bRequest = bRequest;
    return services.send(control);
  }
};

// Steps 16 to 19: a GET of MIN, MAX, DEF or RES into `value` (kept on failure).
void ReadLimit(const RequestServices& services, const ControlTestRow& row, EntityRequests& requests,
               TEST_STATUS& status, uint8_t bRequest, const char* name, int64_t& value,
               std::array<uint8_t, 8>& bytes) {
  const RETURN_CODE got = requests.Get(services, bRequest);
  if (!Failed(got)) {
    value = DecodeControlValue(row, requests.in.data());
    // The raw bytes are kept beside the decoded number for rows that check fields separately. At
    // most eight are copied, and with a shorter control the bytes behind it keep what they had.
    std::copy_n(requests.in.begin(), std::min(requests.in.size(), bytes.size()), bytes.begin());
    return;
  }
  // Only a stall says that the request is not supported. After another failure, such as a timeout,
  // the limit keeps its value and nothing is reported here.
  if (got != kStalled) return;
  char text[96];
  std::snprintf(text, sizeof text, "Video Control does not support the mandatory Request : %s.", name);
  FailCheck(services, status, kTagMandatoryRequests, text);
  (void)services.send(requests.errorCode);
  // The result of the query is not looked at, so this prints whatever code holds.
  LogAt(services, TEST_STATUS_INFO, 0, "Video Control : the Request Error Code Control returned : 0x%02X.",
        requests.code);
}

// Step 15: the control written with the value it holds (an asynchronous
// write the row's own when it has one); the SET_CUR's result.
RETURN_CODE WriteCurrent(CourseEntity& e, CourseControl& c, const AsynchronousWrite& asynchronousWrite,
                         std::optional<uint32_t> codeVerbosity) {
  const RequestServices& services = e.services;
  // A copy serves as the transfer buffer, so the held value itself is not exposed to the transfer.
  // If GET_CUR failed, it is the value carried over, zeros at first.
  std::vector<uint8_t> out(c.current.begin(), c.current.end());
  c.control.direction = 0;
  c.control.bRequest = kSetCur;
  c.control.pOutBuffer = out.data();
  static constexpr const char* kNoInterrupts =
      "GET_INFO reported Asynchronous or Auto Update Control but Control change interrupts are not generated on "
      "SET_CUR\n";
  RETURN_CODE set = 0;
  if (c.asynchronous) {
    AsyncExpectation expectation;
    expectation.statusBuffer = e.statusBuffer;
    expectation.statusLength = e.statusLength;
    expectation.interrupts = e.writeInterrupts;
    // A row's own write replaces the general one entirely, including the waiting for interrupts
    // described by the expectation.
    set = asynchronousWrite ? asynchronousWrite(e, c.control, out)
                            : SetCurAsyncBuffer(services, &c.control, out, expectation);
    // Counted here only when the function has no status buffer, that is, no class endpoint
    // descriptor. Otherwise the failure goes back to the caller as the result.
    if (e.statusBuffer == nullptr && Failed(set)) FailCheck(services, e.status, kTagNoControlChangeInterrupt, kNoInterrupts);
  } else {
    set = services.send(c.control);
    if (set == kStalled) {
      FailCheck(services, e.status, kTagMandatoryRequests, "Video Control does not support the mandatory Request : SET_CUR.");
      (void)services.send(c.errorCode);
      // Tests whether a verbosity was given, not its value: a row that gives 0 still gets the long
      // form.
      if (codeVerbosity)
        LogRequestErrorCodeAt(services, TEST_STATUS_INFO, &c.code, *codeVerbosity);
      else
        LogAt(services, TEST_STATUS_INFO, 0, "Video Control : the Request Error Code Control returned : 0x%02X.", c.code);
    } else if (set == kTransferTimedOut) {
      FailCheck(services, e.status, kTagNoControlChangeInterrupt, kNoInterrupts);
    }
  }
  c.control.pOutBuffer = nullptr;  // the value lives no longer than this write
  return set;
}

}  // namespace

// Steps 20 and 21.
void CheckCourseLimits(const ControlTestRow& row, CourseEntity& e) {
  // Both bounds belong to the range, so DEF may equal MIN or MAX.
  if (e.def < e.min || e.def > e.max) FailCheck(e.services, e.status, kTagDefaultInvalid, row.defaultOutOfRangeText);
  CheckCourseGrid(row, e);
}

void CheckCourseGrid(const ControlTestRow& row, CourseEntity& e) {
  // A RES of 0 would make the remainders below divide by zero. It also skips the row's resolution
  // checks, which follow in this function.
  if (e.res == 0) return;
  // Counted from MIN: with MIN 1, MAX 9 and RES 2 the span of 8 fits, but DEF 6 lies 5 above MIN,
  // leaves 1 and fails.
  if ((e.def - e.min) % e.res != 0)
    FailCheck(e.services, e.status, kTagDefaultInvalid, "The Control has an invalid default value.");
  if ((e.max - e.min) % e.res != 0)
    FailCheck(e.services, e.status, kTagResInvalid, "The RES values of the Control is not valid.");
  // A row's own checks win over its tag: the rule that RES must be 1 applies only when there is no
  // such hook and the row names a tag.
  if (row.resolutionChecks) {
    row.resolutionChecks(e);
  } else if (row.resolutionTag != 0 && e.res != 1) {
    FailCheck(e.services, e.status, row.resolutionTag, "GET_RES reported other than 1.");
  }
}

namespace {

// Steps 22 and 23 in the row's value type.
void CheckValues(const ControlTestRow& row, CourseEntity& e, bool asynchronous) {
  const RequestServices& services = e.services;
  InvalidTarget target{e.id, e.interface, row.selector, asynchronous, e.statusLength};
  // Lengths other than 1 and 2 are all treated as four bytes. Sign matters only there: one byte
  // has a single kind, and two bytes are tried as signed in either case.
  const InvalidRange invalid = row.length == 1   ? InvalidRange::Byte
                               : row.length == 2 ? InvalidRange::Short
                               : row.isSigned    ? InvalidRange::Long
                                                 : InvalidRange::Dword;
  // The two-byte tries are made in signed 16 bits whatever the control's sign.
  const int64_t min = invalid == InvalidRange::Short ? static_cast<int16_t>(e.min) : e.min;
  // An unsigned maximum of 40000 becomes 40000 - 65536 = -25536 here.
  const int64_t max = invalid == InvalidRange::Short ? static_cast<int16_t>(e.max) : e.max;
  if (Failed(SetCurInvalidValues(services, invalid, min, max, target)))
    FailCheck(services, e.status, row.outOfBoundTag, "SET_CUR Succeeded with Out Of Bound value (GET_CUR Reported Bogus value).");

  // Without a resolution only a range with room in it is walked: a walk
  // that cannot step is then a failure of its own.
  if (e.res == 0 && e.min >= e.max) return;
  // The same five values as the target above, in the type the walk takes.
  const RangeControl where{e.id, e.interface, row.selector, asynchronous, e.statusLength};
  RETURN_CODE walked = 0;
  // The template type follows the length, so that the values are cut to the width of the control.
  // Sign selects a type only for two bytes.
  if (row.length == 1) {
    walked = SetCurRangeTest<uint8_t>(services, static_cast<uint8_t>(e.min), static_cast<uint8_t>(e.max), where,
                                      static_cast<uint8_t>(e.res));
  } else if (row.length == 2 && row.isSigned) {
    walked = SetCurRangeTest<int16_t>(services, static_cast<int16_t>(e.min), static_cast<int16_t>(e.max), where,
                                      static_cast<int16_t>(e.res));
  } else if (row.length == 2) {
    walked = SetCurRangeTest<uint16_t>(services, static_cast<uint16_t>(e.min), static_cast<uint16_t>(e.max), where,
                                       static_cast<uint16_t>(e.res));
  } else {
    walked = SetCurRangeTest<uint32_t>(services, static_cast<uint32_t>(e.min), static_cast<uint32_t>(e.max), where,
                                       static_cast<uint32_t>(e.res));
  }
  if (Failed(walked)) FailCheck(services, e.status, row.rangeTestTag, "SET_CUR Failed with a valid value.");
}

// EndTest leaves RunControlCourse at once, so the remaining entities and also the remaining
// functions are not tested. Next goes on to the following entity.
enum class EntityEnd { Next, EndTest };

// Steps 7 to 23.
EntityEnd TestInDepth(const ControlTestRow& row, CourseEntity& e, EntityRequests& requests,
                      std::vector<uint8_t>& current, bool haveEndpoint) {
  const RequestServices& services = e.services;
  CourseInfo(services, row.supportedText);
  // Comes before the first GET_INFO because the hook may change the device's mode, as the switch
  // from automatic to manual does. Asking earlier would record the control as disabled when it no
  // longer is.
  if (row.beforeInfo && !row.beforeInfo(e)) return EntityEnd::EndTest;
  // One query serves all GET_INFO questions of this entity, each of which sends its own request.
  const InfoQuery query{e.id, e.interface, row.selector, false, 0};
  const bool disabled = GetInfoDisabledByAutoMode(services, query);
  e.disabledByAuto = disabled;
  if (disabled) CourseInfo(services, "The Control is disabled due to Automatic Mode.");
  if (row.afterDisabledInfo) row.afterDisabledInfo(e);

  // This read proves that the control is there and also supplies the value that the write below
  // puts back.
  const RETURN_CODE got = requests.Get(services, kGetCur);
  if (!Failed(got)) {
    CourseInfo(services, row.effectivelySupportedText);
    // The buffer is at least row.length long, so the range is valid. For a length of 0 the value
    // becomes empty.
    current.assign(requests.in.begin(), requests.in.begin() + row.length);
    if (row.currentChecks) row.currentChecks(e, current);
  } else if (got == kStalled) {
    (void)services.send(requests.errorCode);
    // A row may report a missing control under its own tag, with 0 standing for the common one. A
    // failure other than a stall is not reported at this point.
    FailCheck(services, e.status, row.missingTag != 0 ? row.missingTag : kTagControlMissing, row.missingText);
  }
  // Rows without this flag go on after a failed read, with the value carried over from earlier.
  if (Failed(got) && row.failedReadEndsEntity) return EntityEnd::Next;

  // A row that settles asynchronous behaviour earlier does so in a hook that has already run, so
  // e.asynchronous is taken as it stands and the abort below is not applied.
  if (!row.asynchronousBeforeInfo) {
    e.asynchronous = GetInfoAsynchronous(services, query);
    // Without an open endpoint the interrupts of an asynchronous control cannot be awaited, so the
    // test ends here unless the row leaves that decision to its moreFlags hook.
    if (e.asynchronous && !haveEndpoint && !row.asynchronousAbortInMoreFlags) {
      LogAt(services, TEST_STATUS_ABORT, 0, "Control is asynchronous, but there is no Interrupt Endpoint.");
      e.status |= TEST_STATUS_ABORT;
      return EntityEnd::EndTest;
    }
  }
  // Copied before the hooks below. If one of them changes e.asynchronous, the write and the
  // general value checks still go by this value.
  const bool asynchronous = e.asynchronous;
  if (row.afterAsynchronous) row.afterAsynchronous(e);
  if (row.moreFlags && !row.moreFlags(e)) return EntityEnd::EndTest;
  // A hook that has no result of its own can still end the test by setting endTest.
  if (e.endTest) return EntityEnd::EndTest;
  // Affects only the support and length checks below; the write and the value checks do not look
  // at it.
  const bool watched = e.watchedAsynchronous.value_or(asynchronous);
  // GET_INFO is asked only when the row wants it. For other rows SET_CUR is taken to be available.
  const bool settable =
      !(row.setCurWhenInfoSays || row.setCurWhenInfoAllows) || GetInfoSetSupported(services, query);
  e.setSupported = settable;
  const uint8_t mask = row.requestMask != 0 ? row.requestMask : kAllButGetLen;
  // A row whose SET_CUR is optional tries it as such, or only when GET_INFO's SET bit says it is there.
  const uint8_t setCurOptional = row.setCurOptional ? (row.optionalSetCurByInfo ? settable : 1) : 0;
  // A failed check is counted and the course goes on, here and in the three checks that follow, so
  // one run reports all mismatches.
  if (!Failed(CheckRequestSupport(e.id, e.interface, mask, setCurOptional, row.selector, row.length, services,
                                  watched, e.statusLength, disabled, e.supportInterrupts)))
    CourseInfo(services, row.allRequestsText != nullptr ? row.allRequestsText : "The Control supports all mandatory requests.");
  else
    FailCheck(services, e.status, kTagMandatoryRequests,
              row.requestSupportRowOnly ? nullptr : "The Control does not support all mandatory requests\n");
  if (!Failed(CheckRequestLengths(e.id, e.interface, mask, row.selector, row.length, services, watched,
                                  e.statusLength)))
    CourseInfo(services, "The data returned by the request have the correct size.");
  else
    FailCheck(services, e.status, kTagWrongLength,
              row.wrongLengthText != nullptr ? row.wrongLengthText
                                             : "The requests does not return the correct size of parameter.");
  // Gets the row's flag itself, not the value computed from GET_INFO above, since GET_INFO is what
  // is being compared.
  if (!Failed(CheckInfoMatchesSupport(services, query, mask, row.setCurOptional)))
    CourseInfo(services, "GET_INFO matches supported Requests.");
  else
    FailCheck(services, e.status, kTagInfoMismatch,
              row.infoMismatchText != nullptr ? row.infoMismatchText : "GET_INFO does not match supported Requests\n");
  if (row.afterInfoMatch) row.afterInfoMatch(e);
  // Kept in the entity so that hooks that run later can see the outcome.
  e.infoVsEndpointFailed = Failed(CheckInfoAsyncVsInterruptEndpoint(services, query, e.block));
  if (e.infoVsEndpointFailed)
    FailCheck(services, e.status, kTagNoControlChangeInterrupt,
              "GET_INFO reported Asynchronous or Auto Update Control but there is no Interrupt Endpoint\n");

  CourseControl control{requests.control, requests.errorCode, requests.code, current, asynchronous};
  // Such a row takes over everything from here on: the write, the limits and the value checks are
  // then the hook's business.
  if (row.valueSteps) {
    row.valueSteps(e, control);
    return e.endTest ? EntityEnd::EndTest : EntityEnd::Next;
  }
  // Decides the write of the current value and also the value checks further down. The hook is
  // asked last, and only if the conditions before it hold.
  const bool writable =
      settable && !(row.noWriteWhenDisabled && disabled) && (!row.writeAllowed || row.writeAllowed(e));
  if (writable) {
    if (row.beforeWrite) row.beforeWrite(e);
    // The result goes to afterWrite alone; whatever it is, the limits are read next.
    const RETURN_CODE set = WriteCurrent(e, control, row.asynchronousWrite, row.stalledWriteCodeVerbosity);
    if (row.afterWrite) row.afterWrite(e, set);
  }
  // Replaces all four reads and the comparison of MIN with MAX. Returning false ends the test.
  if (row.readLimits) {
    if (!row.readLimits(e)) return EntityEnd::EndTest;
  } else {
    auto& bytes = e.limitBytes;
    // Each read fills the decoded number and the raw bytes together, so both forms belong to the
    // same answer.
    ReadLimit(services, row, requests, e.status, kGetMin, "GET_MIN", e.min, bytes[size_t(CourseLimit::Min)]);
    ReadLimit(services, row, requests, e.status, kGetMax, "GET_MAX", e.max, bytes[size_t(CourseLimit::Max)]);
    // Done before GET_DEF and GET_RES, which puts its line right behind the two reads it concerns.
    // If one of them failed, the comparison is made with a value carried over.
    if (row.minAboveMax)
      row.minAboveMax(e);
    else if (e.min > e.max)
      FailCheck(services, e.status, kTagMinAboveMax, "Video Control has a MIN>MAX.");
    // With noDefault set, e.def is not read and keeps its earlier value, so such a row needs a
    // limitChecks hook that leaves DEF alone.
    if (!row.noDefault)
      ReadLimit(services, row, requests, e.status, kGetDef, "GET_DEF", e.def, bytes[size_t(CourseLimit::Def)]);
    if (row.afterDefault) row.afterDefault(e);
    ReadLimit(services, row, requests, e.status, kGetRes, "GET_RES", e.res, bytes[size_t(CourseLimit::Res)]);
  }
  if (row.limitChecks)
    row.limitChecks(e);
  else
    CheckCourseLimits(row, e);
  // The limits above are checked even for a control that cannot be written; only the tries that
  // send SET_CUR depend on this.
  if (writable) {
    if (row.valueChecks)
      row.valueChecks(e);
    else
      CheckValues(row, e, asynchronous);
  }
  if (row.afterValues) row.afterValues(e);
  return EntityEnd::Next;
}

// Step 24.
void CheckAbsent(const ControlTestRow& row, CourseEntity& e, EntityRequests& requests) {
  const RequestServices& services = e.services;
  const RETURN_CODE got = requests.Get(services, kGetCur);
  // For a control missing from the bitmap the roles are reversed: an answer is the failure and a
  // stall is what is hoped for.
  if (!Failed(got)) {
    FailCheck(services, e.status, kTagUnexpectedControl, row.shouldNotBeSupportedText);
    return;
  }
  CourseInfo(services, "Video Control does not support the request : GET_CUR.");
  // Without a stall the error code says nothing about this request, so no verdict is given.
  if (got != kStalled) return;
  (void)services.send(requests.errorCode);
  if (requests.code == kInvalidControlCode) {
    CourseInfo(services, row.notSupportedText);
    return;
  }
  // A row's own format is given the code as its single argument, so it may contain one integer
  // conversion and no more. Text beyond 191 characters is cut.
  char text[192];
  std::snprintf(text, sizeof text,
                row.notInvalidControlFormat != nullptr
                    ? row.notInvalidControlFormat
                    : "The Control is not supported but the Request Error Code Control does not answer invalid "
                      "control (reply was : 0x%02X).",
                requests.code);
  FailCheck(services, e.status, kTagNotInvalidControl, text);
}

bool ControlListed(const ControlTestRow& row, const BlockView& block, Position entity) {
  const uint8_t sizeAt = ControlSizeOffset(row, block, entity);
  const uint8_t size = block.Field(entity, sizeAt);
  // A bitmap too short to hold the row's bit counts as not listing it, instead of reading the
  // bytes that follow the bitmap.
  if (size < row.smallestControlSize) return false;
  // With the size at offset 7 and controlByte 1, the byte looked at is 7 + 1 + 1 = 9. The 1 in the
  // middle skips the size byte.
  return (block.Field(entity, sizeAt + 1u + row.controlByte) & row.controlMask) != 0;
}

// The next entity of the row's kind (or other kind) from `at`.
Position NextEntity(const ControlTestRow& row, const BlockView& block, Position at, uint16_t* remaining) {
  // The caller's count is passed by pointer in both branches, so successive calls work on the same
  // one.
  if (row.otherEntityKind == 0) return FindClassDescriptor(block, kClassInterfaceType, row.entityKind, at, remaining);
  return FindClassDescriptorEitherSubtype(block, kClassInterfaceType, row.entityKind, row.otherEntityKind, at,
                                          remaining);
}

// Whether the entity is one the row takes: of its wTerminalType when the row names one.
bool OfTheRowsType(const ControlTestRow& row, const BlockView& block, Position at) {
  const bool other = row.otherEntityKind != 0 && block.At(at, 2) == row.otherEntityKind;
  // A row that accepts two kinds can name a terminal type for each. A type of 0 takes any entity
  // and must stay the value for units, which have no terminal type.
  const uint16_t wanted = other ? row.otherTerminalType : row.terminalType;
  return wanted == 0 || block.Word(at, 4) == wanted;
}

// The endpoint of one function, closed when the function ends however it ends.
struct EndpointScope {
  // A reference, so the services must outlive the scope, as the parameter of RunControlCourse
  // does.
  const CourseServices& services;
  // False when nothing was opened, and the destructor then closes nothing.
  bool open;
  ~EndpointScope() {
    if (open && services.closeStatusEndpoint) services.closeStatusEndpoint();
  }
};

void TraceEndpoint(const RequestServices& services, const BlockView& block, uint16_t total, Position header,
                   uint16_t functionLength) {
  // The log has eight hex digits for an address, so on a 64-bit build the upper half is dropped.
  // The result is for reading only and must not be turned back into a pointer.
  const auto address = [](const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); };
  Show(services,
       "About to enter UvcHelper_NewInterruptEndpoint:\n\tConfiguration Descriptor: %08Xh\n\tConfiguration total "
       "length: %u\n\tEnd of Configuration Descriptor: %08Xh\n\tVC Interface Header Descriptor: %08Xh\n\tVIC Global "
       "Length: %u\n\tVCInterface Header Descriptor Offset in Config Descriptor: %u\n",
       address(block.Begin()), total, address(block.Begin() + total), address(header), functionLength,
       static_cast<uint32_t>(header - block.Begin()));
}

}  // namespace

// For rows with their own valueSteps that still want the ordinary write. The empty arguments
// choose the general asynchronous write and the short form of the error code line.
RETURN_CODE WriteBackCurrent(CourseEntity& e, CourseControl& c) { return WriteCurrent(e, c, {}, std::nullopt); }

TEST_STATUS RejectedValidationResult(const ControlTestRow& row, TEST_STATUS validation) {
  // With the row's flag set, the validation's own result is dropped in favour of an abort.
  return row.abortsOnFailedStart ? TEST_STATUS_ABORT : validation;
}

void SetSupportTexts(ControlTestRow& row, const SupportTexts& texts) {
  // Only pointers are copied, so the texts must live as long as the row, as literals do.
  row.supportedText = texts.supported;
  row.effectivelySupportedText = texts.effectivelySupported;
  row.missingText = texts.missing;
  row.shouldNotBeSupportedText = texts.shouldNotBeSupported;
  row.notSupportedText = texts.notSupported;
}

uint8_t ControlSizeOffset(const ControlTestRow& row, const BlockView& block, Position at) {
  // The first condition keeps a row with a single kind, which has 0 there, from matching a subtype
  // of 0.
  const bool other = row.otherEntityKind != 0 && block.At(at, 2) == row.otherEntityKind;
  return other ? row.otherControlSizeOffset : row.controlSizeOffset;
}

int64_t DecodeControlValue(const ControlTestRow& row, const uint8_t* bytes) {
  // Of a longer control only the first four bytes make up the number. Rows that need the others
  // must use the raw bytes.
  const size_t size = std::min<size_t>(row.length, 4);
  const uint64_t raw = codec::Get(bytes, size);
  const unsigned bits = static_cast<unsigned>(8 * size);
  // Two's complement by hand, for any width up to four bytes: 0xFFFE in two bytes is 65534, its
  // top bit is set, and 65534 - 65536 = -2. The test of bits keeps a length of 0 from shifting by
  // a negative count.
  if (row.isSigned && bits > 0 && (raw >> (bits - 1)) != 0) return static_cast<int64_t>(raw) - (int64_t{1} << bits);
  return static_cast<int64_t>(raw);
}

void FailCheck(const RequestServices& services, TEST_STATUS& status, uint32_t tag, const char* text) {
  // A null text suppresses the line only; the failure is still counted and asserted below.
  if (text != nullptr) LogAt(services, TEST_STATUS_ERROR, 0, "%s", text);
  // Added to the bits already there, so a later check that passes cannot remove an earlier
  // failure.
  status |= TEST_STATUS_FAIL;
  if (services.assertUsb2) services.assertUsb2(TEST_STATUS_FAIL, tag);
}

TEST_STATUS RunControlCourse(const ControlTestRow& row, const CourseServices& services, const BlockView& block,
                             uint16_t totalLength, TEST_STATUS status) {
  int64_t limits[4] = {0, 0, 0, 0};  // MIN, MAX, DEF, RES carry over from entity to entity
  std::array<std::array<uint8_t, 8>, 4> limitBytes{};
  FunctionWalk functions(block, block.Begin(), totalLength);
  VideoFunction function;
  while (functions.Next(function)) {
    // Fetched before the endpoint is opened, for the checks that need none. They are fetched again
    // once it is open.
    const RequestServices& plain = services.requests();
    CourseInfo(plain, "----------------------------------------\n");
    uint16_t length = function.length;
    const Position vc = FindVideoControlInterfaceDescriptor(block, function.first, &length);
    if (vc == nullptr) {
      LogAt(plain, row.abortsOnFailedStart ? TEST_STATUS_ABORT : TEST_STATUS_ERROR, 0,
            "Could not find a Video Control Interface.");
      if (row.abortsOnFailedStart) status |= TEST_STATUS_ABORT;
      // Ends the walk over the functions altogether, in contrast to the misplaced header below,
      // which skips just one function.
      break;
    }
    const uint8_t interface = block.Field(vc, 2);
    const Position header = NextDescriptor(block, vc, length);
    // The header must be the descriptor directly after the interface. One found further on would
    // still count as misplaced.
    if (header == nullptr || block.At(header, 2) != kCourseHeaderSubtype) {
      FailCheck(plain, status, kTagCourseHeaderMisplaced, "Video Control Interface Header is misplaced.");
      continue;
    }
    TraceEndpoint(plain, block, totalLength, header, function.length);
    // Built anew for each function. Its destructor closes the endpoint on every way out of the
    // loop body, including the return in the middle of the entity loop.
    EndpointScope endpoint{services, services.openStatusEndpoint && services.openStatusEndpoint(header, length)};
    const RequestServices& requests = services.requests();
    // A copy, because the search takes the length by pointer and the original should not be
    // affected.
    uint16_t searched = length;
    const Position classEndpoint =
        FindClassDescriptor(block, kClassEndpointType, kCourseEndpointSubtype, header, &searched);
    const uint16_t statusLength = classEndpoint != nullptr ? block.Word(classEndpoint, 3) : 0;
    // Stays empty without a class endpoint descriptor. The entity then gets a null pointer, which
    // WriteCurrent uses to tell the two cases apart.
    std::vector<uint8_t> statusBuffer;
    if (classEndpoint != nullptr) statusBuffer.assign(StatusBufferBytes(statusLength), 0);

    // Lives as long as the function, so an entity whose GET_CUR fails sees the value of the one
    // before it.
    std::vector<uint8_t> current(std::max<size_t>(row.length, 1), 0);
    uint64_t functionState = 0;
    // The header's wTotalLength covers the class descriptors of this interface and so bounds the
    // search for entities.
    uint16_t entities = block.Word(header, 5);
    Position at = header;
    bool anyEntity = false;
    // The position moves on in the condition itself, so the continue below cannot loop on the same
    // entity.
    while ((at = NextEntity(row, block, at, &entities)) != nullptr) {
      if (!OfTheRowsType(row, block, at)) continue;
      anyEntity = true;
      const uint8_t id = block.Field(at, 3);
      // New for each entity, so buffers and error code start from zero and no answer of an earlier
      // entity is left in them.
      EntityRequests entityRequests(row, id, interface);
      CourseEntity e{requests, block, at, id, interface, statusBuffer.empty() ? nullptr : statusBuffer.data(),
                     statusLength, status, limits[0], limits[1], limits[2], limits[3]};
      e.limitBytes = limitBytes;
      e.endpointOpen = endpoint.open;
      e.functionState = functionState;
      e.current = &current;
      EntityEnd end = EntityEnd::Next;
      // A row's own steps come first and replace both branches. After that, alwaysInDepth avoids
      // the look at the bitmap, which such a row need not describe.
      if (row.entitySteps)
        end = row.entitySteps(e) ? EntityEnd::Next : EntityEnd::EndTest;
      else if (row.alwaysInDepth || ControlListed(row, block, at))
        end = TestInDepth(row, e, entityRequests, current, endpoint.open);
      else
        CheckAbsent(row, e, entityRequests);
      // Copied back before the end of the test is considered, so the next entity starts from what
      // this one read.
      limits[0] = e.min;
      limits[1] = e.max;
      limits[2] = e.def;
      limits[3] = e.res;
      limitBytes = e.limitBytes;
      functionState = e.functionState;
      if (end == EntityEnd::EndTest) return status;
    }
    // Rows that name no text skip this silently, and the status is not changed in either case.
    if (!anyEntity && row.noEntityText != nullptr) CourseInfo(requests, row.noEntityText);
  }
  return status;
}

}  // namespace uvc
