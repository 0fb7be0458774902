// The descriptors of a video class device, generated from the "uvc" section
// of its bench entry (the form is described in rigsim/uvc_model.h).
#pragma once

#include <rigsim/descriptor_set.h>
#include <rigsim/usb.h>
#include <rigsim/uvc_controls.h>

#include <span>
#include <string>
#include <string_view>

#include "json_tree.h"

namespace rigsim::uvc {

// What the generator needs of the bench reader: its checks and its error
// reporting, so that a bad "uvc" section names its line and column.
class FieldReader {
 public:
  virtual ~FieldReader() = default;
  [[noreturn]] virtual void Fail(size_t offset, const std::string& problem) const = 0;
  virtual uint64_t Number(const json::Value& v, uint64_t max, const std::string& what) const = 0;
  virtual Bytes Hex(const json::Value& v, const std::string& what) const = 0;
  virtual void CheckFields(const json::Value& object, std::span<const std::string_view> allowed,
                           const std::string& what) const = 0;
};

// The descriptor set of a uvc device running at `speed`.
DescriptorSet Build(const json::Value& section, UsbSpeed speed, const FieldReader& reader, const std::string& what);

// The control model of a uvc device serving `configuration`: the default
// controls of its entities with the section's "controls" over them, and the
// model's knobs.
UvcControlSetup ControlSetup(const json::Value& section, std::span<const uint8_t> configuration,
                             const FieldReader& reader, const std::string& what);

// The probe model's knobs of a section's "probe" object.
UvcProbeSetup ProbeSetup(const json::Value& probe, const FieldReader& reader, const std::string& what);
// The stream model's knobs of a section's "stream" object.
UvcStreamSetup StreamSetup(const json::Value& stream, const FieldReader& reader, const std::string& what);

// A copy's section over its base's: objects merge by key, arrays by
// position (items past the base's are added), anything else replaces.
json::Value Merge(const json::Value& base, const json::Value& over);

}  // namespace rigsim::uvc
