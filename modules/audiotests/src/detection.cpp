// What kind of audio function a configuration holds, from its interface
// association descriptors (and, for older devices, its audio interfaces).
#include <cstdarg>
#include <cstdio>

#include <checkkit/frame.h>

#include "audiotests/checks.h"

namespace uac3 {
namespace {

// The three function fields of an IAD; nothing when one lies beyond the
// descriptor's bLength or the bytes held.
struct FunctionFields {
  uint8_t functionClass = 0;
  uint8_t subclass = 0;
  uint8_t protocol = 0;
};

std::optional<FunctionFields> IadFields(const checkkit::DescriptorView& iad) {
  // Bytes 4 to 6 are taken together or not at all. An IAD with a bLength of 6 yields nothing
  // instead of a protocol of 0, so it cannot be mistaken for an older audio function.
  if (iad.Type() != kIadType || !iad.Has(4, 3)) return std::nullopt;
  return FunctionFields{iad.U8(4), iad.U8(5), iad.U8(6)};
}

bool IsBaddSubclass(uint8_t subclass) { return subclass >= kFirstBaddSubclass && subclass <= kLastBaddSubclass; }

bool OfKind(const FunctionFields& f, IadKind kind) {
  // The audio class and the UAC3 protocol are required for all three kinds, and only Badd and Full
  // look at the subclass. An IAD with some other subclass is thus Uac3 but neither of the others.
  if (f.functionClass != kAudioClass || f.protocol != kUac3Protocol) return false;
  switch (kind) {
    case IadKind::Uac3:
      return true;
    case IadKind::Badd:
      return IsBaddSubclass(f.subclass);
    case IadKind::Full:
      return f.subclass == kFullSubclass;
  }
  // Reached only for a value outside the three enumerators.
  return false;
}

constexpr const char* kGoingOn = "\n    going on to next test.";

}  // namespace

Uac3Log::~Uac3Log() = default;

std::string FormatTextV(const char* format, va_list args) {
  va_list again;
  // The measuring call uses up `args`, and a va_list cannot be read twice, so the second call
  // needs its own copy. It has to be made before the first call.
  va_copy(again, args);
  const int needed = std::vsnprintf(nullptr, 0, format, args);
  // vsnprintf returns the length without the terminator, or a negative value on a format error;
  // both an error and an empty result give an empty string.
  std::string text(needed > 0 ? static_cast<size_t>(needed) : 0, '\0');
  // For "abc" the string has size 3 and the call gets 4: the terminator lands on the string's own
  // closing null, and without the extra byte the last character would be cut off.
  if (needed > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  return text;
}

std::string FormatText(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatTextV(format, args);
  va_end(args);
  return text;
}

void Uac3Log::Styled(TEST_STATUS status, Style style, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = FormatTextV(format, args);
  va_end(args);
  // The pointer is into a local string and ends with this call, so an implementation that keeps
  // the text must copy it.
  WriteStyled(status, style, text.c_str());
}

// Stops at the first match. An empty set, as DoesSupport leaves after a failed read, holds no IAD
// and gives false.
bool HasIad(std::span<const uint8_t> set, IadKind kind) {
  for (const checkkit::DescriptorView& d : checkkit::SplitDescriptors(set).items) {
    const std::optional<FunctionFields> fields = IadFields(d);
    if (fields && OfKind(*fields, kind)) return true;
  }
  return false;
}

// Classifies a function by the descriptor that opens it, an IAD or, failing that, an interface.
// Audio functions that fit no known kind throw before `expected` is looked at, whatever was asked;
// non-audio ones leave all kinds false and simply get "is not".
bool CheckAudioFunctionType(Uac3Log& log, const checkkit::DescriptorView& first, int expected, int number) {
  bool audio = false;
  bool isIad = false;
  uint8_t subclass = 0;
  uint8_t protocol = 0;
  if (const std::optional<FunctionFields> iad = IadFields(first)) {
    isIad = true;
    audio = iad->functionClass == kAudioClass;
    subclass = iad->subclass;
    protocol = iad->protocol;
  } else if (first.Type() == kInterfaceType && first.Has(5, 3)) {
    audio = first.U8(5) == kAudioClass;
    protocol = first.U8(7);
  }
  const bool legacy = audio && protocol < kUac3Protocol;
  // Needs an IAD, so an interface descriptor alone can only count as legacy audio.
  const bool audio3 = audio && isIad && protocol == kUac3Protocol;
  const bool full = audio3 && subclass == kFullSubclass;
  const bool badd = audio3 && IsBaddSubclass(subclass);
  // Catches an audio protocol above kUac3Protocol, and also one equal to it that comes from an
  // interface rather than an IAD.
  if (audio && !legacy && !audio3) {
    ThrowRunTimeException(
        "USB Audio Function does not support an extent revision of the USB Audio spec (either 1.0, 2.0 or 3.0)");
  }
  if (audio3 && !full && !badd) {
    ThrowRunTimeException(
        "USB Audio 3.0 Function does not support the full USB Audio 3.0 specification and is not a recognized BADD "
        "profile. (bFunctionSubClass = 0x%02X)",
        subclass);
  }
  bool result = false;
  const char* kindText = nullptr;
  // kUsbAudio is the widest question, true for legacy and 3.0 alike; full and BADD are both
  // narrower forms of kUsbAudio3. An unknown value throws, so kindText is set whenever the line
  // below is logged.
  switch (expected) {
    case kUsbAudio: result = audio, kindText = "USB Audio Class"; break;
    case kLegacyAudio: result = legacy, kindText = "Legacy USB Audio Class"; break;
    case kUsbAudio3: result = audio3, kindText = "USB Audio 3.0 Class"; break;
    case kFullAudio3: result = full, kindText = "Full USB Audio 3.0 Class"; break;
    case kBaddAudio3: result = badd, kindText = "USB Audio 3.0 Class BADD"; break;
    default: ThrowRunTimeException("Unexpected Audio Function type: %d.", expected);
  }
  log.Styled(TEST_STATUS_INFO, Style::Kind, "Function %d %s a %s Function.", number, result ? "is" : "is not",
             kindText);
  return result;
}

bool ConfigurationHasUac3Function(Uac3Log& log, std::span<const uint8_t> set, uint8_t index, IadKind wanted) {
  const bool badd = HasIad(set, IadKind::Badd);
  const bool full = HasIad(set, IadKind::Full);
  const unsigned shown = index;
  // The general case comes first, so a set with neither kind logs only this line even when a
  // particular kind was wanted. With IadKind::Uac3 wanted, either kind is enough. An IAD whose
  // subclass is neither full nor BADD does not count.
  if (!badd && !full) {
    log.Styled(TEST_STATUS_INFO, Style::NotFound,
               "Configuration %u does not contain a USB Audio 3 Audio Interface Association.%s", shown, kGoingOn);
    return false;
  }
  if (wanted == IadKind::Badd && !badd) {
    log.Styled(TEST_STATUS_INFO, Style::NotFound,
               "Configuration %u does not contain a USB Audio 3 BADD Audio Interface Association.%s", shown, kGoingOn);
    return false;
  }
  if (wanted == IadKind::Full && !full) {
    log.Styled(TEST_STATUS_INFO, Style::NotFound,
               "Configuration %u does not contain a full USB Audio 3 Audio Interface Association.%s", shown, kGoingOn);
    return false;
  }
  return true;
}

std::string MissingFlags(const bool* uac3, const bool* badd, const bool* full) {
  std::string missing;
  const auto add = [&missing](const bool* flag, const char* name) {
    // Tests whether the pointer was given, not the flag it points to. With the first and last null
    // the result is "Supports UAC 3 Flag, Supports Full UAC 3"; with none null it is empty.
    if (flag != nullptr) return;
    if (!missing.empty()) missing += ", ";
    missing += name;
  };
  add(uac3, "Supports UAC 3 Flag");
  add(badd, "Supports BADD Flag");
  add(full, "Supports Full UAC 3");
  return missing;
}

TEST_STATUS DoesSupport(Uac3Log& log, const SupportServices& device, uint8_t index, bool& uac3, bool& badd,
                        bool& full) {
  // Cleared first, so the caller finds all three false on the early return as well.
  uac3 = badd = full = false;
  const TEST_STATUS validation = device.validatePointers();
  if (!checkkit::StatusUsable(validation)) {
    if (device.hasOwnLogger()) {
      log.AbortLine("Internal error: Initial validation failed. (TEST_STATUS = 0x%08X)", validation);
    }
    // The abort bit is added to the validation status, so the original bits remain for the caller.
    // The line above appears only when the device has its own logger, but the status is returned
    // either way.
    return validation | TEST_STATUS_ABORT;
  }
  const unsigned shown = index;
  std::vector<uint8_t> set;
  const RETURN_CODE rc = device.readConfiguration(index, set);
  if (rc < 0) {
    log.AbortLine("Couldn't get Config Descriptor for Configuration %u. (Status = 0x%08X)", shown,
                  static_cast<uint32_t>(rc));
    // Drops any bytes a failed read may have left, so the flags stay false. The function still
    // goes on, logs that the configuration does not support UAC 3 and returns success: the failure
    // shows only in the abort line.
    set.clear();
  }
  uac3 = HasIad(set, IadKind::Uac3);
  // Badd and Full both demand what Uac3 demands, so skipping the two searches when it is false
  // loses nothing.
  if (uac3) {
    badd = HasIad(set, IadKind::Badd);
    full = HasIad(set, IadKind::Full);
  }
  if (!uac3) {
    log.Styled(TEST_STATUS_INFO, Style::Support, "Configuration %u does not support UAC 3.", shown);
  } else if (badd) {
    log.Styled(TEST_STATUS_INFO, Style::Support, "Configuration %u supports UAC 3 (BADD).", shown);
  }
  // Separate from the chain above because a configuration can hold both a BADD and a full IAD, and
  // then both lines are logged.
  if (full) log.Styled(TEST_STATUS_INFO, Style::Support, "Configuration %u supports UAC 3 (full Audio 3.0).", shown);
  // Happens when the UAC3 IADs have only subclasses that are neither full nor BADD. The abort line
  // is logged, yet the returned status is still success.
  if (uac3 && !badd && !full) {
    log.AbortLine("Configuration supports UAC 3, but does not support either UAC 3 or BADD.");
  }
  return TEST_STATUS_SUCCESS;
}

}  // namespace uac3
