/*
 * Builds a simulated USB bench from a parsed spec and carries out operator actions on it. The
 * Bench constructor makes the device models, plugs them into hubs and root ports, and links paired
 * SuperSpeed and USB 2 ports through PortPairing. A line of action text goes through
 * ParseBenchAction into a BenchAction, which Perform hands to the matching method; these return an
 * empty optional on success and a message on failure. Registering exposes controllers as driver
 * instances, with arrivals and removals announced after mutex_ is released. That mutex guards the
 * registrations, their paths and the model cache, and ModelOf expects its caller to hold it.
 */
#include <rigsim/bench.h>

#include <rigsim/bridge_model.h>
#include <rigsim/descriptor_device.h>
#include <rigsim/echo_device.h>
#include <rigsim/hid_model.h>
#include <rigsim/pd_model.h>
#include <rigsim/msc_model.h>
#include <rigsim/phdc_model.h>
#include <rigsim/uvc_model.h>
#include <rigsim/hub_model.h>
#include <rigsim/sim_driver.h>

#include <platform/clock.h>
#include <platform/library_folder.h>

#include "device_announce.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <charconv>

namespace rigsim {

namespace {

// Counted up before use, so the first bench to register takes 1. The number goes into the instance
// paths and keeps two benches in one process apart, as in "1&0" and "2&0" for their first
// controllers.
std::atomic<uint32_t> g_benchSerial{0};

// Accepts plain decimal digits that fill the whole text. from_chars skips no blanks and takes no
// plus sign, and the check on end refuses trailing characters: "12" gives 12, while "12a" stops at
// the "a" and gives nothing. A number beyond 64 bits comes back as an error, not as a wrapped
// value.
std::optional<uint64_t> ParseUnsigned(std::string_view text) {
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Decimal or 0x-hex, 32 bits.
std::optional<uint32_t> ParseValue(std::string_view text) {
  int base = 10;
  // At least one character must follow the prefix: "0x1F" is cut to "1F" and gives 31, while a
  // bare "0x" stays decimal, stops at the "x" and is refused. A leading zero does not mean octal,
  // so "010" is ten.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Picks the model class from the spec's kind and passes the constructor what that class needs.
// Settings common to the models are left to MakeDevice, so a model built here directly would miss
// them.
std::shared_ptr<DeviceModel> MakeModel(const DeviceSpec& d) {
  if (d.model == DeviceSpec::Model::Compliance) {
    // The default bench file is <library folder>/benches/default.json; going up two levels gives
    // the library folder, so the images are looked for in its "firmware" subfolder. A folder named
    // in the spec replaces that completely.
    const std::filesystem::path folder =
        d.firmwareFolder.empty() ? Bench::DefaultBenchFile().parent_path().parent_path() / "firmware" : d.firmwareFolder;
    return std::make_shared<ComplianceDevice>(d.name, d.speed, d.identity, folder, d.complianceKnobs);
  }
  if (d.model == DeviceSpec::Model::Echo)
    return std::make_shared<EchoDevice>(d.name, d.speed, d.descriptors, d.faults, d.endpointFaults);
  if (d.model == DeviceSpec::Model::Hid) return std::make_shared<HidModel>(d.name, d.speed, d.descriptors, d.hid, d.faults);
  if (d.model == DeviceSpec::Model::Phdc) return std::make_shared<PhdcModel>(d.name, d.speed, d.descriptors, d.phdc, d.faults);
  if (d.model == DeviceSpec::Model::Msc) return std::make_shared<MscModel>(d.name, d.speed, d.descriptors, d.msc, d.faults);
  if (d.model == DeviceSpec::Model::Uac3)
    return std::make_shared<Uac3Model>(d.name, d.speed, d.descriptors, d.uac3, d.faults);
  if (d.model == DeviceSpec::Model::Uvc) return std::make_shared<UvcModel>(d.name, d.speed, d.descriptors, d.faults, d.uvcControls);
  if (d.model == DeviceSpec::Model::Pd) return std::make_shared<PdModel>(d.name, d.speed, d.descriptors, d.pd, d.faults);
  if (d.model == DeviceSpec::Model::Bridge)
    return std::make_shared<BridgeModel>(d.name, d.speed, d.descriptors, d.bridge, d.faults);
  if (d.model == DeviceSpec::Model::Acb)
    return std::make_shared<AcbModel>(d.name, d.speed, d.descriptors, d.bridge, d.acb, d.faults);
  if (d.model == DeviceSpec::Model::Hub) return std::make_shared<HubModel>(d.name, d.speed, d.descriptors, d.hub, d.faults);
  // The fallback for a kind not matched above: the device is described by its descriptors and has
  // no class behaviour added here. A new kind without a branch of its own ends up here without an
  // error.
  return std::make_shared<DescriptorDevice>(d.name, d.speed, d.descriptors, d.faults);
}

// Makes the model, then applies the settings that the constructors do not take. This happens
// before the model is handed out, so whoever plugs it in sees a finished device. A new field of
// DeviceSpec that should reach the models needs a line here or in MakeModel.
std::shared_ptr<DeviceModel> MakeDevice(const DeviceSpec& d) {
  std::shared_ptr<DeviceModel> device = MakeModel(d);
  device->SetConnectDelayMs(d.connectDelayMs);
  device->SetLpmAnswer(d.lpmAnswer);
  device->SetLinkComesUpInactive(d.linkInactive);
  // The wake, feature, USB version and changing-answer settings exist on DescriptorDevice, not on
  // the base class. For a model of another family the cast gives null and the setting is skipped
  // silently.
  if (auto* descriptors = dynamic_cast<DescriptorDevice*>(device.get())) descriptors->SetWakeKnobs(d.wake);
  device->SetSublinkSpeedDisagrees(d.sublinkSpeedDisagrees);
  device->SetSublinkNoticeFault(d.sublinkNoticeFault);
  device->SetNeverEntersU2(d.neverEntersU2);
  device->SetStaysInLowPowerOnTraffic(d.staysInLowPowerOnTraffic);
  device->SetRefusesU3(d.refusesU3);
  device->SetLateU0Ms(d.lateU0Ms);
  device->SetLateU3ExitMs(d.lateU3ExitMs);
  device->SetIgnoresDeferredPackets(d.ignoresDeferredPackets);
  if (auto* described = dynamic_cast<DescriptorDevice*>(device.get())) described->SetFeatureKnobs(d.featureKnobs);
  device->SetSilentAfterReset(d.silentAfterReset);
  device->SetStaysOnUsb2AfterReset(d.staysOnUsb2AfterReset);
  device->SetStaysOnUsb2AtReturn(d.staysOnUsb2AtReturn);
  device->SetFullSpeedFromReset(d.fullSpeedFromReset);
  if (auto* described = dynamic_cast<DescriptorDevice*>(device.get())) {
    described->SetUsb2BcdUsb(d.usb2BcdUsb);
    described->SetChangingAnswers(d.changingAnswers);
  }
  return device;
}

// "interrupt <controller> <value>"
std::variant<BenchAction, std::string> ParseInterrupt(const std::vector<std::string_view>& words,
                                                      std::string_view text) {
  // The word count is checked first because the lines below index words[1] and words[2]. This
  // action has no port, which is why it does not go through the place parsing in ParseBenchAction.
  if (words.size() != 3) return "bench action \"" + std::string(text) + "\" should read: interrupt <controller> <value>";
  const auto controller = ParseUnsigned(words[1]);
  // The limit is on the syntax alone. Whether the bench has that controller is known later, when
  // RaiseInterrupt compares the number with the controllers present.
  if (!controller || *controller > 255) return "\"" + std::string(words[1]) + "\" is not a controller (from 0)";
  const auto value = ParseValue(words[2]);
  if (!value) return "\"" + std::string(words[2]) + "\" is not a 32-bit value";
  BenchAction action;
  action.kind = BenchAction::Kind::Interrupt;
  action.controller = static_cast<size_t>(*controller);
  action.value = *value;
  return action;
}

// "2/3/1": hub ports from 1 to 15 (a route string tier's range), at most five tiers.
std::optional<std::string> ParseHubPorts(std::string_view text, std::vector<uint8_t>& ports) {
  // Returns nothing on success and a message on failure; ports may then already hold the leading
  // hubs. For "2/3/1" the loop takes "2", cuts the text to "3/1", takes "3", then finds no slash
  // in "1" and ends after it.
  constexpr size_t kMaxTiers = 5;
  while (true) {
    const size_t slash = text.find('/');
    const auto port = ParseUnsigned(text.substr(0, slash));
    // An empty part, as after the slash in "2/", is no number and is refused. The size is tested
    // before the push, so a sixth port is refused with five already stored. The limit of 15 also
    // keeps the cast to uint8_t exact.
    if (!port || *port == 0 || *port > 15 || ports.size() == kMaxTiers)
      return "\"" + std::string(text.substr(0, slash)) + "\" is not a hub port (1 to 15, at most five hubs deep)";
    ports.push_back(static_cast<uint8_t>(*port));
    if (slash == std::string_view::npos) return std::nullopt;
    text.remove_prefix(slash + 1);
  }
}

// The words are views into the given text and copy nothing, so that text must outlive them.
// Anything kept longer, such as a device name, has to be copied into a std::string.
std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    const size_t start = at;
    while (at < text.size() && text[at] != ' ' && text[at] != '\t') ++at;
    // Trailing blanks move the first inner loop to the end of the text, leaving start equal to at.
    // Without this test they would add an empty word and upset the word counts.
    if (at > start) words.push_back(text.substr(start, at - start));
  }
  return words;
}

}  // namespace

// Moves a SuperSpeed device between the two halves of a paired connector.
// Controllers call it after releasing their locks; it holds them only weakly,
// so a controller that outlives the bench finds nothing to do.
class PortPairing {
 public:
  // One physical connector: the SuperSpeed port and the USB 2 port that share it. The two may
  // belong to different controllers.
  struct Pair {
    PortLocation usb3;
    PortLocation usb2;
  };

  PortPairing(std::vector<std::weak_ptr<SimController>> controllers, std::vector<Pair> pairs)
      : controllers_(std::move(controllers)), pairs_(std::move(pairs)) {}

  // Called with the controller and port that raised the event, which is one side of a connector;
  // Carry then acts on both sides. A port that is in no pair matches nothing and the event is
  // dropped.
  void Handle(uint32_t controller, uint8_t port, PairEvent event) const {
    const PortLocation at{controller, port};
    for (const Pair& pair : pairs_) {
      // A USB 2 reset is reported by the USB 2 port, the other events by the SuperSpeed port, so
      // the side to compare depends on the event. Comparing the wrong side would miss the pair.
      if (event == PairEvent::Usb2Reset ? pair.usb2 == at : pair.usb3 == at) Carry(pair, event);
    }
  }

  // The reverse of the bench's usb2Partners_ map, from the USB 2 port to its SuperSpeed port. The
  // pairs are searched in order and the first match counts.
  std::optional<PortLocation> Usb3PartnerOf(PortLocation usb2) const {
    for (const Pair& pair : pairs_)
      if (pair.usb2 == usb2) return pair.usb3;
    return std::nullopt;
  }

 private:
  // Both controllers are locked into shared pointers before anything is done, so neither can go
  // away halfway through a move. If one is already gone there is no second half to move the device
  // to or from.
  void Carry(const Pair& pair, PairEvent event) const {
    const std::shared_ptr<SimController> usb3 = Controller(pair.usb3.controller);
    const std::shared_ptr<SimController> usb2 = Controller(pair.usb2.controller);
    if (!usb3 || !usb2) return;
    switch (event) {
      // The model is read from the SuperSpeed port and not detached there: the USB 2 port gets it
      // as a visitor while the SuperSpeed port remains its home. Bench::Detach relies on this when
      // it sends a detach back to the home port.
      case PairEvent::FellBack:
        // A USB 2 partner taken by a device of its own leaves the device unconnected.
        (void)usb2->ReceiveVisitor(pair.usb2.port, usb3->PluggedDevice(pair.usb3.port));
        break;
      case PairEvent::Usb2Reset:
        // A reset of the USB 2 side makes the device try SuperSpeed first;
        // it stays on USB 2 while the SuperSpeed link is disabled.
        if (usb3->ReturnFromUsb2(pair.usb3.port)) usb2->ReleaseVisitor(pair.usb2.port);
        break;
      case PairEvent::Unplugged:
        usb2->ReleaseVisitor(pair.usb2.port);
        break;
    }
  }

  std::shared_ptr<SimController> Controller(uint32_t index) const {
    return index < controllers_.size() ? controllers_[index].lock() : nullptr;
  }

  // Weak pointers break a cycle: a controller keeps its pair handler, the handler keeps this
  // object, and strong pointers here would lead back to the controller, so none of them would be
  // freed.
  std::vector<std::weak_ptr<SimController>> controllers_;
  std::vector<Pair> pairs_;
};

// Works in stages: split into words, choose the kind and its word count, check the count, read the
// place, then read the words special to the kind. The result is either a complete action or a
// message for the operator. Just the text is judged here; whether the controller, port or device
// exists is found out when the action is performed.
std::variant<BenchAction, std::string> ParseBenchAction(std::string_view text) {
  const std::vector<std::string_view> words = Words(text);
  if (words.empty()) return std::string("empty bench action");
  if (words[0] == "interrupt") return ParseInterrupt(words, text);
  BenchAction action;
  // Counts the action word itself, so two means the action and its place. Branches with more
  // operands raise it.
  size_t expected = 2;
  if (words[0] == "attach") {
    action.kind = BenchAction::Kind::Attach;
    expected = 3;
  } else if (words[0] == "detach") {
    action.kind = BenchAction::Kind::Detach;
  } else if (words[0] == "powercycle") {
    action.kind = BenchAction::Kind::PowerCycle;
  } else if (words[0] == "overcurrent") {
    action.kind = BenchAction::Kind::OverCurrent;
  } else if (words[0] == "configerror") {
    action.kind = BenchAction::Kind::ConfigError;
  } else if (words[0] == "remotewake") {
    action.kind = BenchAction::Kind::RemoteWake;
  } else if (words[0] == "powerloss") {
    action.kind = BenchAction::Kind::PowerLoss;
  } else if (words[0] == "battery") {
    action.kind = BenchAction::Kind::Battery;
    expected = 4;
  } else if (words[0] == "connector") {
    action.kind = BenchAction::Kind::Connector;
    // Attaching names a partner and so has one word more: "connector 0:1 1 attach x" has five,
    // "connector 0:1 1 detach" four. The size is tested first because words[3] may not exist yet
    // at this point.
    expected = words.size() >= 4 && words[3] == "attach" ? 5 : 4;
  } else if (words[0] == "extpower") {
    action.kind = BenchAction::Kind::ExternalPower;
    expected = 3;
  } else if (words[0] == "aacable") {
    action.kind = BenchAction::Kind::AaCable;
    expected = 3;
  } else {
    return "unknown bench action \"" + std::string(words[0]) +
           "\" (known: attach, detach, powercycle, overcurrent, configerror, remotewake, powerloss, battery, connector, "
           "extpower, aacable, interrupt)";
  }
  // "overcurrent <place> off" removes the condition.
  const bool overCurrentWord = action.kind == BenchAction::Kind::OverCurrent && words.size() == 3;
  // A plain "overcurrent 0:1" raises the condition. The on/off branch below overwrites this when a
  // third word is given.
  if (action.kind == BenchAction::Kind::OverCurrent) action.insert = true;
  // "overcurrent <controller>:<port> after <ms>" (and "configerror ... after
  // <ms>") raise the condition on a root port that much later.
  const bool later = (action.kind == BenchAction::Kind::OverCurrent || action.kind == BenchAction::Kind::ConfigError) &&
                     words.size() == 4 && words[2] == "after";
  // For "overcurrent 0:1 after 500" this gives 500. An empty result means either that no delay was
  // asked for or that the number is bad; the next test looks at it just when later is set, so the
  // two are not confused.
  const std::optional<uint64_t> delay = later ? ParseUnsigned(words[3]) : std::nullopt;
  if (later) {
    // The delay shares offMs with the off time of a power cycle. The limit of ten minutes keeps it
    // well inside 32 bits, so the cast loses nothing.
    if (!delay || *delay > 600000) return "\"" + std::string(words[3]) + "\" is not a time in ms (up to 600000)";
    action.offMs = static_cast<uint32_t>(*delay);
    expected = 4;
  } else if (overCurrentWord) {
    if (words[2] != "on" && words[2] != "off") return "\"" + std::string(words[2]) + "\" is neither \"on\" nor \"off\"";
    action.insert = words[2] == "on";
    expected = 3;
  }
  // A power cycle may leave out its off time, so both two and three words are right: "powercycle
  // 0:2" and "powercycle 0:2 500".
  const bool optionalOff = action.kind == BenchAction::Kind::PowerCycle && words.size() == 3;
  // The lines after this read words[2], words[3] and words[4] without further size checks. They
  // depend on this test, so a new kind with more operands must set expected to match. "configerror
  // 0:1 after" also ends here, as three words are neither the short nor the delayed form.
  if (words.size() != expected && !optionalOff)
    return "bench action \"" + std::string(text) + "\" should read: " +
           (action.kind == BenchAction::Kind::Attach   ? "attach <controller>:<port>[/<hub port>...] <device>"
            : action.kind == BenchAction::Kind::Detach ? "detach <controller>:<port>[/<hub port>...]"
            : action.kind == BenchAction::Kind::OverCurrent
                ? "overcurrent <controller>:<port>[/<hub port>...] [on|off], or overcurrent <controller>:<port> after <ms>"
            : action.kind == BenchAction::Kind::ConfigError ? "configerror <controller>:<port> [after <ms>]"
            : action.kind == BenchAction::Kind::RemoteWake  ? "remotewake <controller>:<port>[/<hub port>...]"
            : action.kind == BenchAction::Kind::PowerLoss   ? "powerloss <controller>:<port>[/<hub port>...]"
            : action.kind == BenchAction::Kind::Battery ? "battery <controller>:<port>[/<hub port>...] <id> remove|attach"
            : action.kind == BenchAction::Kind::Connector
                ? "connector <controller>:<port>[/<hub port>...] <n> attach <partner>|detach|hardreset|powerdirection"
            : action.kind == BenchAction::Kind::ExternalPower ? "extpower <controller>:<port>[/<hub port>...] on|off"
            : action.kind == BenchAction::Kind::AaCable ? "aacable <controller>:<port>/<hub port>[/...] on|off"
                                                       : "powercycle <controller>:<port> [<off ms>]");
  std::string_view where = words[1];
  // These kinds may name a device below hubs. Power cycle and config error are left out because
  // they work on root ports: their "0:1/2" is not split, so "1/2" later fails as a port number and
  // the place is refused.
  if (action.kind == BenchAction::Kind::RemoteWake || action.kind == BenchAction::Kind::PowerLoss ||
      action.kind == BenchAction::Kind::Attach ||
      action.kind == BenchAction::Kind::Detach || action.kind == BenchAction::Kind::Battery ||
      action.kind == BenchAction::Kind::OverCurrent || action.kind == BenchAction::Kind::Connector ||
      action.kind == BenchAction::Kind::ExternalPower || action.kind == BenchAction::Kind::AaCable) {
    // "<controller>:<port>/<hub port>/...": a device below hubs.
    const size_t slash = where.find('/');
    if (slash != std::string_view::npos) {
      // "0:1/2/3" leaves "0:1" in where and puts 2 and 3 into hubPorts. An empty hubPorts means
      // the root port itself, which the ...Below methods use to choose their path.
      if (auto failed = ParseHubPorts(where.substr(slash + 1), action.hubPorts)) return *failed;
      where = where.substr(0, slash);
    }
  }
  const size_t colon = where.find(':');
  const auto controller = colon == std::string_view::npos ? std::nullopt : ParseUnsigned(where.substr(0, colon));
  const auto port = colon == std::string_view::npos ? std::nullopt : ParseUnsigned(where.substr(colon + 1));
  // A missing colon left both values empty, so it gets the same message as a bad number. The upper
  // limits matter for the casts below: port 256 would otherwise become 0 in a uint8_t.
  if (!controller || !port || *port == 0 || *port > 255 || *controller > 255)
    return "\"" + std::string(where) + "\" is not <controller>:<port> (controller from 0, port from 1)";
  action.controller = static_cast<size_t>(*controller);
  action.port = static_cast<uint8_t>(*port);
  if (action.kind == BenchAction::Kind::Attach) action.device = std::string(words[2]);
  if (action.kind == BenchAction::Kind::Battery) {
    const auto id = ParseUnsigned(words[2]);
    if (!id || *id > 255) return "\"" + std::string(words[2]) + "\" is not a battery ID (0 to 255)";
    if (words[3] != "remove" && words[3] != "attach")
      return "\"" + std::string(words[3]) + "\" is neither \"remove\" nor \"attach\"";
    action.battery = static_cast<uint8_t>(*id);
    action.insert = words[3] == "attach";
  }
  if (action.kind == BenchAction::Kind::Connector) {
    const auto number = ParseUnsigned(words[2]);
    if (!number || *number == 0 || *number > 127)
      return "\"" + std::string(words[2]) + "\" is not a connector number (1 to 127)";
    action.connector = static_cast<uint8_t>(*number);
    if (words[3] == "attach") {
      action.event = BenchAction::ConnectorEvent::Attach;
      action.device = std::string(words[4]);
    } else if (words[3] == "detach") {
      action.event = BenchAction::ConnectorEvent::Detach;
    } else if (words[3] == "hardreset") {
      action.event = BenchAction::ConnectorEvent::HardReset;
    } else if (words[3] == "powerdirection") {
      action.event = BenchAction::ConnectorEvent::PowerDirection;
    } else {
      return "\"" + std::string(words[3]) + "\" is none of \"attach\", \"detach\", \"hardreset\", \"powerdirection\"";
    }
  }
  if (action.kind == BenchAction::Kind::ExternalPower || action.kind == BenchAction::Kind::AaCable) {
    if (words[2] != "on" && words[2] != "off") return "\"" + std::string(words[2]) + "\" is neither \"on\" nor \"off\"";
    action.insert = words[2] == "on";
    // Without a hub path there is no downstream port to put the cable on. AaCable makes the same
    // check for callers that do not come through this parser.
    if (action.kind == BenchAction::Kind::AaCable && action.hubPorts.empty())
      return "an A-A cable goes on a downstream port of a hub: <controller>:<port>/<hub port>";
  }
  if (optionalOff) {
    // Reached when a third word is present. With two words offMs keeps the default of BenchAction.
    const auto off = ParseUnsigned(words[2]);
    if (!off || *off > 600000) return "\"" + std::string(words[2]) + "\" is not a time in ms (up to 600000)";
    action.offMs = static_cast<uint32_t>(*off);
  }
  return action;
}

Bench::Bench(BenchSpec spec) : Bench(std::make_shared<const BenchSpec>(std::move(spec))) {}

// version_ and warnings_ are copied out through spec_, not through the moved-from parameter, so
// spec_ must be declared before them in the class. Taking a shared pointer lets several benches
// use one parsed spec.
Bench::Bench(std::shared_ptr<const BenchSpec> shared)
    : spec_(std::move(shared)), version_(spec_->version), warnings_(spec_->warnings) {
  const BenchSpec& spec = *spec_;
  std::vector<PortPairing::Pair> pairs;
  for (size_t c = 0; c < spec.controllers.size(); ++c) {
    // Collected now and handed to PortPairing at the end, once there are controllers to give it.
    // The same pairs also fill usb2Partners_ below, which is searched from the SuperSpeed side.
    for (const auto& [port, partner] : spec.controllers[c].config.usb2Pairs)
      pairs.push_back({PortLocation{static_cast<uint32_t>(c), port}, partner});
  }
  // A compliance device reads its firmware images when it is made: a folder
  // without them is an error of the bench, named when the bench is built.
  for (const DeviceSpec& d : spec.devices)
    if (d.model == DeviceSpec::Model::Compliance) (void)ModelOf(d.name);
  // Links a hub to the model of its USB 2 half, keyed by the address of the hub's model. That
  // works because ModelOf returns the same object for a name each time and devices_ keeps it
  // alive.
  for (const DeviceSpec& d : spec.devices)
    if (!d.companion.empty()) companions_.emplace(ModelOf(d.name).get(), ModelOf(d.companion));
  for (size_t c = 0; c < spec.controllers.size(); ++c)
    for (const auto& [port, partner] : spec.controllers[c].config.usb2Pairs) usb2Partners_.emplace(std::pair{c, port}, partner);
  // Devices on hub ports (the bench file reader has checked the names); the
  // USB 2 half of a hub below a physical hub goes to the same port of its USB 2 half.
  for (const DeviceSpec& d : spec.devices) {
    // The cast to HubModel is unchecked and rests on the spec giving downstream devices to hubs
    // alone. Hub trees are put together before the controllers exist, so a hub arrives on its root
    // port with its devices already in place.
    for (const auto& [port, name] : d.hub.downstream) {
      static_cast<HubModel&>(*ModelOf(d.name)).Plug(port, ModelOf(name));
      const std::shared_ptr<DeviceModel> upper = CompanionOf(*ModelOf(d.name));
      const std::shared_ptr<DeviceModel> lower = CompanionOf(*ModelOf(name));
      // Both hubs need a USB 2 half for this. The two halves may number the same socket
      // differently, hence CompanionPort.
      if (upper && lower) static_cast<HubModel&>(*upper).Plug(d.hub.CompanionPort(port), lower);
    }
  }
  for (size_t i = 0; i < spec.controllers.size(); ++i) {
    controllers_.push_back(std::make_shared<SimController>(spec.controllers[i].config, static_cast<uint32_t>(i), actions_));
    const std::vector<std::string>& attached = spec.controllers[i].attached;
    // Ports are numbered from 1 and the list from 0, so attached[0] is the device on port 1. An
    // empty name leaves the port free but still counts.
    for (size_t port = 0; port < attached.size(); ++port) {
      if (attached[port].empty()) continue;
      // The bench file reader has checked names, speeds and single use.
      (void)controllers_.back()->Attach(static_cast<uint8_t>(port + 1), ModelOf(attached[port]));
    }
  }
  // The USB 2 halves of the hubs on root ports, once every controller is there.
  for (size_t i = 0; i < spec.controllers.size(); ++i) {
    const std::vector<std::string>& attached = spec.controllers[i].attached;
    for (size_t port = 0; port < attached.size(); ++port) {
      if (attached[port].empty()) continue;
      const std::shared_ptr<DeviceModel> companion = CompanionOf(*ModelOf(attached[port]));
      // A second pass is needed because the partner may sit on a later controller: with 0:1 paired
      // to 1:2, controller 1 did not exist while controller 0 was being filled. Usb2PartnerOf also
      // checks the index against controllers_, which is complete by now.
      const std::optional<PortLocation> partner = Usb2PartnerOf(i, static_cast<uint8_t>(port + 1));
      if (companion && partner) (void)controllers_.at(partner->controller)->Attach(partner->port, companion);
    }
  }
  std::vector<std::weak_ptr<SimController>> weak(controllers_.begin(), controllers_.end());
  pairing_ = std::make_shared<PortPairing>(std::move(weak), std::move(pairs));
  for (size_t i = 0; i < controllers_.size(); ++i) {
    // Captures the pairing and the index but not the bench, so a controller that lives on can
    // still call the handler. The index is needed because the event itself carries just the port.
    controllers_[i]->SetPairHandler([pairing = pairing_, index = static_cast<uint32_t>(i)](uint8_t port, PairEvent event) {
      pairing->Handle(index, port, event);
    });
  }
}

// Takes back whatever is still registered and announces its removal. If Unregister was called
// before, the lists are empty and nothing is announced twice.
Bench::~Bench() { Unregister(); }

std::unique_ptr<Bench> Bench::Load(const std::filesystem::path& file) {
  return std::make_unique<Bench>(ReadBenchFile(file));
}

// The address of this function identifies the library that holds this code, so the bench file is
// found next to that library and not in the current folder. With the library in /opt/rig the
// result is /opt/rig/benches/default.json.
std::filesystem::path Bench::DefaultBenchFile() {
  return kx::platform::FolderOfLibraryHolding(reinterpret_cast<const void*>(&Bench::DefaultBenchFile)) / "benches" /
         "default.json";
}

// Compares the paths before and after to find what is new. A repeated call adds nothing and so
// announces nothing, and instances registered one by one earlier are not announced a second time.
bool Bench::Register() {
  const std::vector<std::string> before = InstancePaths();
  const bool registered = RegisterAllInstances();
  // The new instances are announced once the bench's lock is released.
  for (const std::string& path : InstancePaths()) {
    if (std::find(before.begin(), before.end(), path) == before.end()) {
      AnnounceDriverInstance(kx::platform::DeviceChangeEvent::Arrival, path);
    }
  }
  return registered;
}

// Does the work under mutex_ and announces nothing itself; Register does that afterwards. Either
// each controller gets an instance or the bench is left with none.
bool Bench::RegisterAllInstances() {
  std::lock_guard lock(mutex_);
  // With something already registered nothing is added. The answer is true if there are as many
  // instances as controllers; with one of two registered by hand it is false, and the rest are not
  // filled in.
  if (!registrations_.empty()) return paths_.size() == controllers_.size();
  const uint32_t serial = ++g_benchSerial;
  for (size_t i = 0; i < controllers_.size(); ++i) {
    kx::platform::devio::DeviceInterfaceDesc desc;
    desc.interfaceGuid = TestDriverInterfaceGuid();
    // The path combines the bench serial and the controller index: controller 1 of the first bench
    // gets "1&1" in the middle. The backslashes are doubled for C++, so the path itself starts
    // with \\?\.
    desc.path = "\\\\?\\rigsim#xhci#" + std::to_string(serial) + "&" + std::to_string(i) + "#" +
                kx::platform::devio::GuidToString(TestDriverInterfaceGuid());
    desc.friendlyName = controllers_[i]->Config().name;
    auto registration = kx::platform::devio::RegisterDeviceInterface(desc, std::make_shared<SimDriver>(controllers_[i]));
    // One failure undoes the earlier ones: clearing the list drops the registrations made in this
    // loop, and paths_ is cleared with it so that both lists stay the same length.
    if (!registration.IsRegistered()) {
      registrations_.clear();
      paths_.clear();
      return false;
    }
    registrations_.push_back(std::move(registration));
    paths_.push_back(desc.path);
  }
  return true;
}

// Registers one controller under a path chosen by the caller. The announcement waits until
// RegisterInstance has returned and so released mutex_, and is left out on failure.
bool Bench::Register(size_t controller, const std::string& path, const std::string& friendlyName) {
  const bool registered = RegisterInstance(controller, path, friendlyName);
  if (registered) AnnounceDriverInstance(kx::platform::DeviceChangeEvent::Arrival, path);
  return registered;
}

// registrations_ and paths_ run in parallel: entry i of one belongs to entry i of the other, and
// Unregister by path depends on it. Both are therefore extended together, after the registration
// has succeeded.
bool Bench::RegisterInstance(size_t controller, const std::string& path, const std::string& friendlyName) {
  std::lock_guard lock(mutex_);
  if (controller >= controllers_.size() || path.empty()) return false;
  for (const std::string& taken : paths_)
    if (taken == path) return false;
  // The limit is on the number of instances, one for each controller, whichever controllers they
  // show. After a full Register this refuses further paths.
  if (paths_.size() == controllers_.size()) return false;  // registered whole
  kx::platform::devio::DeviceInterfaceDesc desc;
  desc.interfaceGuid = TestDriverInterfaceGuid();
  desc.path = path;
  desc.friendlyName = friendlyName;
  auto registration =
      kx::platform::devio::RegisterDeviceInterface(desc, std::make_shared<SimDriver>(controllers_[controller]));
  if (!registration.IsRegistered()) return false;
  registrations_.push_back(std::move(registration));
  paths_.push_back(path);
  return true;
}

// Describes the controllers without needing them registered. The entry's controller number is the
// index that Register and the actions take.
std::vector<BenchCatalogueEntry> Bench::CatalogueEntries() const {
  std::vector<BenchCatalogueEntry> entries;
  for (size_t i = 0; i < controllers_.size(); ++i) {
    const ControllerConfig& config = controllers_[i]->Config();
    BenchCatalogueEntry entry;
    entry.controller = i;
    entry.pciVendorId = config.pciVendorId;
    entry.pciDeviceId = config.pciDeviceId;
    entry.name = config.name;
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Swapping the lists out under the lock empties the bench in one step, so another thread sees it
// either registered or not. Ending the registrations and announcing them then runs without mutex_,
// and code reached that way can call back into the bench. A second call finds empty lists and does
// nothing.
void Bench::Unregister() {
  std::vector<kx::platform::devio::DeviceInterfaceRegistration> gone;
  std::vector<std::string> paths;
  {
    std::lock_guard lock(mutex_);
    gone.swap(registrations_);
    paths.swap(paths_);
  }
  gone.clear();  // cancels what is outstanding on the handles, outside the bench's lock
  for (const std::string& path : paths) AnnounceDriverInstance(kx::platform::DeviceChangeEvent::RemoveComplete, path);
}

// Returns false for an unknown path, with nothing changed or announced.
bool Bench::Unregister(const std::string& path) {
  kx::platform::devio::DeviceInterfaceRegistration gone;
  {
    std::lock_guard lock(mutex_);
    const auto found = std::find(paths_.begin(), paths_.end(), path);
    if (found == paths_.end()) return false;
    // The position is worked out before anything is erased, because it is needed to find the
    // matching entry in registrations_. Both erases must happen under the same lock or the lists
    // would no longer line up.
    const auto at = found - paths_.begin();
    gone = std::move(registrations_[static_cast<size_t>(at)]);
    registrations_.erase(registrations_.begin() + at);
    paths_.erase(found);
  }
  gone.Unregister();  // cancels what is outstanding on the handle, outside the bench's lock
  AnnounceDriverInstance(kx::platform::DeviceChangeEvent::RemoveComplete, path);
  return true;
}

// True as soon as one instance is registered, so it does not tell whether the whole bench is.
bool Bench::IsRegistered() const {
  std::lock_guard lock(mutex_);
  return !registrations_.empty();
}

// Returns a copy, so callers can loop over it and announce paths while the bench changes.
std::vector<std::string> Bench::InstancePaths() const {
  std::lock_guard lock(mutex_);
  return paths_;
}

// Finds what the bench file says about a device, made or not. The pointer leads into the constant
// spec and is good as long as spec_ is held. Devices added with AddDevice have no spec and give
// null.
const DeviceSpec* Bench::SpecOf(std::string_view name) const {
  for (const DeviceSpec& d : spec_->devices)
    if (d.name == name) return &d;
  return nullptr;
}

// Makes a model on first use and gives the same object from then on. That identity matters:
// companions_ is keyed by address and PlaceOf compares addresses. It takes no lock itself, so
// callers hold mutex_; the constructor does not need to, since no other thread has the bench yet.
// An unknown name gives null.
std::shared_ptr<DeviceModel> Bench::ModelOf(std::string_view name) const {
  if (const auto found = devices_.find(name); found != devices_.end()) return found->second;
  const DeviceSpec* spec = SpecOf(name);
  return spec ? devices_.emplace(spec->name, MakeDevice(*spec)).first->second : nullptr;
}

std::shared_ptr<DeviceModel> Bench::Device(std::string_view name) const {
  std::lock_guard lock(mutex_);
  return ModelOf(name);
}

std::vector<std::string> Bench::DeviceNames() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (const DeviceSpec& d : spec_->devices) names.push_back(d.name);
  for (const auto& [name, device] : devices_) names.push_back(name);
  // A spec device that has been made is listed twice, once from each source, and std::unique drops
  // just neighbouring repeats, so the sort must come first. With a and b in the spec, a already
  // made and c added, "a b a c" becomes "a b c".
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// Adds a model made by the caller, which can then be attached by its name. Null and names already
// in use are refused with false.
bool Bench::AddDevice(std::shared_ptr<DeviceModel> device) {
  if (!device) return false;
  std::lock_guard lock(mutex_);
  // The spec has to be asked as well as devices_, because a spec device not made yet is missing
  // from the map and its name would look free.
  if (SpecOf(device->Name())) return false;  // a device of the bench file, made or not
  // std::move is just a cast here, so Name() is still called on a valid pointer before emplace
  // takes it over. If the name exists, the old entry stays and the result is false.
  return devices_.emplace(device->Name(), std::move(device)).second;
}

// Comes before the indexing of controllers_ in the methods that take a controller and a port.
// Controllers count from 0 and ports from 1: with two controllers, controller 2 is refused, and so
// is port 0 on any of them.
std::optional<std::string> Bench::CheckPort(size_t controller, uint8_t port) const {
  if (controller >= controllers_.size())
    return "no controller " + std::to_string(controller) + " on the bench (it has " +
           std::to_string(controllers_.size()) + ")";
  if (port == 0 || port > controllers_[controller]->PortCount())
    return "controller " + std::to_string(controller) + " has no port " + std::to_string(port);
  return std::nullopt;
}

// Goes one way, from a hub to its USB 2 half. Null means that the device has no second half, and
// callers then treat it as a single device.
std::shared_ptr<DeviceModel> Bench::CompanionOf(const DeviceModel& hub) const {
  const auto found = companions_.find(&hub);
  return found == companions_.end() ? nullptr : found->second;
}

// Gives the USB 2 port that shares the connector with this port. A partner on a controller that
// the bench does not have counts as no partner, so callers may index controllers_ with the result.
std::optional<PortLocation> Bench::Usb2PartnerOf(size_t controller, uint8_t port) const {
  const auto found = usb2Partners_.find({controller, port});
  if (found == usb2Partners_.end() || found->second.controller >= controllers_.size()) return std::nullopt;
  return found->second;
}

std::optional<std::string> Bench::AlreadyPlaced(const DeviceModel& device) const {
  // A device is in one place at a time: on a root port or below a hub, and
  // so is every device below a hub being plugged in.
  std::vector<const DeviceModel*> arriving{&device};
  // The list grows while it is walked, so it is indexed and its size read anew each time;
  // iterators would be invalid after a push_back. For a hub with a stick on port 2 it becomes the
  // hub, the stick and the hub's USB 2 half, and a hub further down adds its own devices in turn.
  for (size_t i = 0; i < arriving.size(); ++i) {
    if (const auto* hub = dynamic_cast<const HubModel*>(arriving[i])) {
      for (unsigned p = 1; p <= hub->Spec().ports; ++p)
        if (const auto below = hub->PluggedDevice(p)) arriving.push_back(below.get());
      if (const auto half = CompanionOf(*hub)) arriving.push_back(half.get());
    }
  }
  // One device found elsewhere is enough to refuse the whole tree, and the message names that
  // device, which need not be the one asked for.
  for (const DeviceModel* one : arriving)
    if (const std::optional<std::string> place = PlaceOf(*one))
      return "device \"" + one->Name() + "\" is plugged into " + *place;
  return std::nullopt;
}

std::optional<std::string> Bench::Attach(size_t controller, uint8_t port, std::string_view device) {
  if (auto problem = CheckPort(controller, port)) return problem;
  std::shared_ptr<DeviceModel> model = Device(device);
  if (!model) return "no device named \"" + std::string(device) + "\" on the bench";
  // Fetched before model is moved into the controller, since model is empty after that.
  const std::shared_ptr<DeviceModel> companion = CompanionOf(*model);
  const std::optional<PortLocation> partner = Usb2PartnerOf(controller, port);
  // Checked before anything is plugged in: a physical hub needs both ports, and finding the
  // partner taken afterwards would leave half a hub on the bench. A device without a second half
  // ignores the partner port.
  if (companion && partner && controllers_[partner->controller]->PluggedDevice(partner->port))
    return "the USB 2 partner " + std::to_string(partner->controller) + ":" + std::to_string(partner->port) +
           " of " + std::to_string(controller) + ":" + std::to_string(port) + " is taken";
  if (auto placed = AlreadyPlaced(*model)) return placed;
  auto problem = controllers_[controller]->Attach(port, std::move(model));
  if (problem) return problem;
  AnnounceDevice(kx::platform::DeviceChangeEvent::Arrival, controller, port, std::string(device));
  if (companion && partner) {
    if (auto half = controllers_[partner->controller]->Attach(partner->port, companion)) return half;
    AnnounceDevice(kx::platform::DeviceChangeEvent::Arrival, partner->controller, partner->port, companion->Name());
  }
  return std::nullopt;
}

namespace {

// Where `wanted` sits in the tree below `device` (itself at `place`).
std::optional<std::string> PlaceBelow(const DeviceModel& device, const std::string& place, const DeviceModel& wanted) {
  // Compares addresses and not names, then searches the hub's ports depth first. The place text
  // grows on the way down: from "0:1", a device on port 2 of that hub is at "0:1/2".
  if (&device == &wanted) return place;
  const auto* hub = dynamic_cast<const HubModel*>(&device);
  if (hub == nullptr) return std::nullopt;
  for (unsigned p = 1; p <= hub->Spec().ports; ++p)
    if (const auto below = hub->PluggedDevice(p))
      if (auto found = PlaceBelow(*below, place + "/" + std::to_string(p), wanted)) return found;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> Bench::PlaceOf(const DeviceModel& device) const {
  // Tries the root ports of each controller and the trees below them. The counter is unsigned and
  // not uint8_t, which could not get past a port count of 255.
  for (size_t c = 0; c < controllers_.size(); ++c)
    for (unsigned p = 1; p <= controllers_[c]->PortCount(); ++p)
      if (const auto plugged = controllers_[c]->PluggedDevice(p))
        if (auto found = PlaceBelow(*plugged, std::to_string(c) + ":" + std::to_string(p), device)) return found;
  return std::nullopt;
}

// A visitor is a SuperSpeed device that fell back to the USB 2 port of its connector. The result
// is the SuperSpeed port it belongs to, or nothing when the port holds a device of its own or
// none.
std::optional<PortLocation> Bench::VisitorHome(size_t controller, uint8_t port) const {
  if (!controllers_[controller]->HasVisitor(port)) return std::nullopt;
  return pairing_->Usb3PartnerOf(PortLocation{static_cast<uint32_t>(controller), port});
}

std::optional<std::string> Bench::Detach(size_t controller, uint8_t port) {
  if (auto problem = CheckPort(controller, port)) return problem;
  // The operator may name the USB 2 port on which the device is showing, but the SuperSpeed
  // controller still holds it. The detach, the message and the announcement therefore all use the
  // home port.
  if (const std::optional<PortLocation> home = VisitorHome(controller, port)) {
    controller = home->controller;
    port = home->port;
  }
  const std::shared_ptr<DeviceModel> gone = controllers_[controller]->Detach(port);
  if (!gone) return "nothing is plugged into " + std::to_string(controller) + ":" + std::to_string(port);
  AnnounceDevice(kx::platform::DeviceChangeEvent::RemoveComplete, controller, port, gone->Name());
  // A physical hub leaves with both halves.
  const std::shared_ptr<DeviceModel> companion = CompanionOf(*gone);
  const std::optional<PortLocation> partner = Usb2PartnerOf(controller, port);
  // The partner port is emptied just when it holds this hub's own second half. Another device
  // there has nothing to do with the hub and stays.
  if (companion && partner && controllers_[partner->controller]->PluggedDevice(partner->port) == companion) {
    (void)controllers_[partner->controller]->Detach(partner->port);
    AnnounceDevice(kx::platform::DeviceChangeEvent::RemoveComplete, partner->controller, partner->port,
                   companion->Name());
  }
  return std::nullopt;
}

// Finds the hub whose port is the last entry of hubPorts. place serves the messages here and is
// also handed back to the caller; on success it names the port itself. For 0:1 with ports 2 and 3
// the result is the hub at "0:1/2" and place is "0:1/2/3".
std::variant<std::shared_ptr<HubModel>, std::string> Bench::HubAbove(size_t controller, uint8_t port,
                                                                     const std::vector<uint8_t>& hubPorts,
                                                                     std::string& place) const {
  if (auto problem = CheckPort(controller, port)) return *problem;
  place = std::to_string(controller) + ":" + std::to_string(port);
  std::shared_ptr<DeviceModel> device = controllers_[controller]->PluggedDevice(port);
  // Stops one entry early, because the last one is a port of the hub that is wanted. Written as i
  // + 1 < size, since size - 1 would wrap to a huge number for an empty list.
  for (size_t i = 0; i + 1 < hubPorts.size() && device; ++i) {
    const auto* hub = dynamic_cast<const HubModel*>(device.get());
    // Leaves the device that is no hub in place, so that the cast after the loop fails and the
    // message names the point the walk reached. An empty port ends the loop the same way.
    if (hub == nullptr) break;
    place += "/" + std::to_string(hubPorts[i]);
    device = hub->PluggedDevice(hubPorts[i]);
  }
  auto hub = std::dynamic_pointer_cast<HubModel>(device);
  if (!hub) return "no hub is plugged into " + place;
  if (hubPorts.empty() || hubPorts.back() > hub->Spec().ports)
    return "the hub on " + place + " has no port " + std::to_string(hubPorts.empty() ? 0 : hubPorts.back());
  place += "/" + std::to_string(hubPorts.back());
  return hub;
}

// Asks each controller and not just the one named in the action, because the USB 2 half of a hub
// may hang on another controller than its SuperSpeed half.
void Bench::NoticeChangesBelow() {
  for (const auto& controller : controllers_) controller->NoticeChangesBelow();
}

// Plugs in first and tells the controllers afterwards, once both halves are in place; a failed
// attempt causes no notice. Unlike Attach, the hub path makes no AnnounceDevice call.
std::optional<std::string> Bench::AttachBelow(size_t controller, uint8_t port, const std::vector<uint8_t>& hubPorts,
                                              std::string_view device) {
  if (hubPorts.empty()) return Attach(controller, port, device);
  std::optional<std::string> problem = PlugBelow(controller, port, hubPorts, device);
  if (!problem) NoticeChangesBelow();
  return problem;
}

std::optional<std::string> Bench::PlugBelow(size_t controller, uint8_t port, const std::vector<uint8_t>& hubPorts,
                                            std::string_view device) {
  std::string place;
  auto found = HubAbove(controller, port, hubPorts, place);
  if (const auto* problem = std::get_if<std::string>(&found)) return *problem;
  const std::shared_ptr<HubModel> hub = std::get<std::shared_ptr<HubModel>>(found);
  std::shared_ptr<DeviceModel> model = Device(device);
  if (!model) return "no device named \"" + std::string(device) + "\" on the bench";
  if (auto placed = AlreadyPlaced(*model)) return placed;
  const uint8_t connector = hubPorts.back();
  const std::shared_ptr<DeviceModel> upperHalf = CompanionOf(*hub);
  auto* usb2Half = dynamic_cast<HubModel*>(upperHalf.get());
  const uint8_t usb2Port = hub->Spec().CompanionPort(connector);
  // The connector has USB 2 wires if the hub has a second half and that half has a matching port;
  // a companion port of 0 counts as none. PullBelow uses the same rule, so the two must change
  // together.
  const bool usb2Wires = usb2Half != nullptr && usb2Port != 0 && usb2Port <= usb2Half->Spec().ports;
  // Both sides of the socket are looked at, because a USB 2 device sits in the USB 2 half alone
  // and the SuperSpeed half would report the port as free.
  if (hub->PluggedDevice(connector) || (usb2Wires && usb2Half->PluggedDevice(usb2Port)))
    return "port " + place + " is taken";
  // A device of USB 2 speed meets the USB 2 half of a physical hub.
  if (hub->SuperSpeedHub() && !IsSuperSpeedFamily(model->Speed())) {
    if (!usb2Wires) return "port " + place + " has no USB 2 wires for \"" + std::string(device) + "\"";
    usb2Half->Plug(usb2Port, model);
    return std::nullopt;
  }
  // Here the hub is not SuperSpeed or the device is. If the device is itself a hub with two
  // halves, the second goes to the USB 2 side of the same socket; without USB 2 wires it stays
  // unplugged.
  hub->Plug(connector, model);
  if (const std::shared_ptr<DeviceModel> lowerHalf = CompanionOf(*model); lowerHalf && usb2Wires)
    usb2Half->Plug(usb2Port, lowerHalf);
  return std::nullopt;
}

std::optional<std::string> Bench::DetachBelow(size_t controller, uint8_t port, const std::vector<uint8_t>& hubPorts) {
  if (hubPorts.empty()) return Detach(controller, port);
  std::optional<std::string> problem = PullBelow(controller, port, hubPorts);
  if (!problem) NoticeChangesBelow();
  return problem;
}

// The counterpart of PlugBelow: looks for the device where that method may have put it, first on
// the hub itself and then on its USB 2 half. Plugging in null empties a port.
std::optional<std::string> Bench::PullBelow(size_t controller, uint8_t port, const std::vector<uint8_t>& hubPorts) {
  std::string place;
  auto found = HubAbove(controller, port, hubPorts, place);
  if (const auto* problem = std::get_if<std::string>(&found)) return *problem;
  const std::shared_ptr<HubModel> hub = std::get<std::shared_ptr<HubModel>>(found);
  const uint8_t connector = hubPorts.back();
  const std::shared_ptr<DeviceModel> upperHalf = CompanionOf(*hub);
  auto* usb2Half = dynamic_cast<HubModel*>(upperHalf.get());
  const uint8_t usb2Port = hub->Spec().CompanionPort(connector);
  const bool usb2Wires = usb2Half != nullptr && usb2Port != 0 && usb2Port <= usb2Half->Spec().ports;
  const std::shared_ptr<DeviceModel> gone = hub->PluggedDevice(connector);
  if (gone) {
    hub->Plug(connector, nullptr);
    // A physical hub leaves with both halves.
    const std::shared_ptr<DeviceModel> lowerHalf = CompanionOf(*gone);
    if (lowerHalf && usb2Wires && usb2Half->PluggedDevice(usb2Port) == lowerHalf) usb2Half->Plug(usb2Port, nullptr);
    return std::nullopt;
  }
  // Reached when the hub's own port is empty: a USB 2 device below a SuperSpeed hub is found here.
  if (usb2Wires && usb2Half->PluggedDevice(usb2Port)) {
    usb2Half->Plug(usb2Port, nullptr);
    return std::nullopt;
  }
  return "nothing is plugged into " + place;
}

std::optional<std::string> Bench::PowerCycle(size_t controller, uint8_t port, uint32_t offMs) {
  if (auto problem = CheckPort(controller, port)) return problem;
  std::shared_ptr<DeviceModel> device = controllers_[controller]->Detach(port);
  if (!device) return "nothing is plugged into " + std::to_string(controller) + ":" + std::to_string(port);
  // Copied before the device is moved into Attach, because the arrival is announced after that.
  // The local pointer keeps the model alive while it is off the bench.
  const std::string name = device->Name();
  AnnounceDevice(kx::platform::DeviceChangeEvent::RemoveComplete, controller, port, name);
  // Blocks the caller for the whole off time. Zero puts the device straight back.
  if (offMs) kx::platform::SleepMs(offMs);
  // The port is free during the wait, so this can fail, for example if something else was plugged
  // in meanwhile. The device then stays unplugged and the caller gets the message.
  auto problem = controllers_[controller]->Attach(port, std::move(device));
  if (!problem) AnnounceDevice(kx::platform::DeviceChangeEvent::Arrival, controller, port, name);
  return problem;
}

std::optional<std::string> Bench::OverCurrent(size_t controller, uint8_t port, uint32_t delayMs) {
  if (auto problem = CheckPort(controller, port)) return problem;
  controllers_[controller]->OverCurrent(port, delayMs);
  return std::nullopt;
}

std::optional<std::string> Bench::ConfigError(size_t controller, uint8_t port, uint32_t delayMs) {
  if (auto problem = CheckPort(controller, port)) return problem;
  controllers_[controller]->ConfigError(port, delayMs);
  return std::nullopt;
}

std::optional<std::string> Bench::OverCurrentBelow(size_t controller, uint8_t port,
                                                   const std::vector<uint8_t>& hubPorts, bool present) {
  // On a root port there is nothing to take back, so "off" succeeds without doing anything; just
  // raising the condition reaches the controller.
  if (hubPorts.empty()) return present ? OverCurrent(controller, port) : std::nullopt;
  std::string place;
  auto found = HubAbove(controller, port, hubPorts, place);
  if (const auto* problem = std::get_if<std::string>(&found)) return *problem;
  const std::shared_ptr<HubModel> hub = std::get<std::shared_ptr<HubModel>>(found);
  const uint8_t connector = hubPorts.back();
  // Both halves of a physical hub share the connector's power: each reports
  // the condition by its own protection mode, with its own change bits.
  if (auto* usb2Half = dynamic_cast<HubModel*>(CompanionOf(*hub).get())) {
    // The raw pointer outlives the temporary shared pointer it came from because companions_ holds
    // the model as well.
    const uint8_t usb2Port = hub->Spec().CompanionPort(connector);
    if (usb2Port != 0 && usb2Port <= usb2Half->Spec().ports) {
      if (present) usb2Half->RaiseOverCurrent(usb2Port);
      else usb2Half->RemoveOverCurrent(usb2Port);
    }
  }
  if (present) hub->RaiseOverCurrent(connector);
  else hub->RemoveOverCurrent(connector);
  NoticeChangesBelow();
  return std::nullopt;
}

// Walks the full path to the device itself, whereas HubAbove stops at the hub before the last
// port. With an empty path it gives the device on the root port, and with ports 2 and 3 the device
// on port 3 of the second hub.
std::variant<std::shared_ptr<DeviceModel>, std::string> Bench::DeviceAt(size_t controller, uint8_t port,
                                                                        const std::vector<uint8_t>& hubPorts) const {
  if (auto problem = CheckPort(controller, port)) return *problem;
  std::string place = "controller " + std::to_string(controller) + " port " + std::to_string(port);
  std::shared_ptr<DeviceModel> device = controllers_[controller]->PluggedDevice(port);
  // A gap in the path ends the walk with the place reached so far, so the message names the empty
  // port and not the end of the path.
  for (uint8_t hubPort : hubPorts) {
    if (!device) break;
    auto* hub = dynamic_cast<HubModel*>(device.get());
    if (!hub) return "the device on " + place + " is not a hub";
    place += "/" + std::to_string(hubPort);
    device = hub->PluggedDevice(hubPort);
  }
  if (!device) return "nothing is plugged into " + place;
  return device;
}

// The lookup is there to give the operator a message when the place is empty or wrong. The wake
// itself is sent by path through the root controller.
std::optional<std::string> Bench::RemoteWake(size_t controller, uint8_t port, const std::vector<uint8_t>& hubPorts) {
  const auto found = DeviceAt(controller, port, hubPorts);
  if (const std::string* problem = std::get_if<std::string>(&found)) return *problem;
  controllers_[controller]->RemoteWake(port, hubPorts);
  return std::nullopt;
}

std::optional<std::string> Bench::PowerLoss(size_t controller, uint8_t port, const std::vector<uint8_t>& hubPorts) {
  const auto found = DeviceAt(controller, port, hubPorts);
  if (const std::string* problem = std::get_if<std::string>(&found)) return *problem;
  auto* msc = dynamic_cast<MscModel*>(std::get<std::shared_ptr<DeviceModel>>(found).get());
  if (msc == nullptr) return "the device there is no mass-storage device";
  // The change is made through the controller and not on the model directly. The lambda captures
  // local variables by reference, so it must not be kept after the call.
  controllers_[controller]->ActOnDevice([&] { msc->ExpectPowerLoss(); });
  return std::nullopt;
}

std::optional<std::string> Bench::Battery(size_t controller, uint8_t port, const std::vector<uint8_t>& hubPorts,
                                          uint8_t battery, bool insert) {
  const auto found = DeviceAt(controller, port, hubPorts);
  if (const std::string* problem = std::get_if<std::string>(&found)) return *problem;
  auto* pd = dynamic_cast<PdModel*>(std::get<std::shared_ptr<DeviceModel>>(found).get());
  if (pd == nullptr) return "the device there is no PD device with batteries";
  // Filled in by SetBatteryAttached, which decides whether the change should wake the link. The
  // wake is sent just after the battery state has changed, so a host that then asks sees the new
  // state.
  bool wake = false;
  if (!pd->SetBatteryAttached(battery, insert, wake))
    return "the PD device there has no battery " + std::to_string(battery);
  if (wake) controllers_[controller]->RemoteWake(port, hubPorts);
  return std::nullopt;
}

std::optional<std::string> Bench::Connector(size_t controller, uint8_t port, const std::vector<uint8_t>& hubPorts,
                                            uint8_t connector, BenchAction::ConnectorEvent event,
                                            std::string_view partner) {
  const auto found = DeviceAt(controller, port, hubPorts);
  if (const std::string* problem = std::get_if<std::string>(&found)) return *problem;
  auto* bridge = dynamic_cast<BridgeModel*>(std::get<std::shared_ptr<DeviceModel>>(found).get());
  if (bridge == nullptr) return "the device there is no USB Type-C bridge";
  // Stays empty if the bridge accepts the event. The lambda writes it by reference and it is read
  // straight after, so ActOnDevice has to run the function before it returns. A refused event
  // leaves a message here and causes no wake.
  std::optional<std::string> outcome;
  controllers_[controller]->ActOnDevice([&] {
    switch (event) {
      case BenchAction::ConnectorEvent::Attach: outcome = bridge->AttachPartner(connector, partner); break;
      case BenchAction::ConnectorEvent::Detach: outcome = bridge->DetachPartner(connector); break;
      case BenchAction::ConnectorEvent::HardReset: outcome = bridge->HardReset(connector); break;
      case BenchAction::ConnectorEvent::PowerDirection: outcome = bridge->PowerDirectionChange(connector); break;
    }
  });
  // The event is the bridge's reason to wake a suspended link: its wake
  // button, whose remote wake setting decides (nothing while the link is up).
  if (!outcome && bridge->ConnectorEventsWake()) controllers_[controller]->RemoteWake(port, hubPorts);
  return outcome;
}

std::optional<std::string> Bench::ExternalPower(size_t controller, uint8_t port, const std::vector<uint8_t>& hubPorts,
                                                bool on) {
  // Built in the same form as the place in an action, such as "0:1/2", and used as the key of
  // unpoweredHubs_. The same hub must therefore be named by the same path when its power returns.
  std::string key = std::to_string(controller) + ":" + std::to_string(port);
  for (uint8_t hubPort : hubPorts) key += "/" + std::to_string(hubPort);
  // A hub that left the bus with its power cannot be found through DeviceAt, so its name was
  // stored under its old place. Switching off a hub that is already away goes on to DeviceAt,
  // which reports the empty port.
  if (const auto away = unpoweredHubs_.find(key); on && away != unpoweredHubs_.end()) {
    // The hub comes back with its power, where it was.
    const std::string name = away->second;
    unpoweredHubs_.erase(away);
    std::shared_ptr<DeviceModel> device;
    {
      // ModelOf needs mutex_. The block ends the lock before AttachBelow, which takes it again
      // through Device.
      std::lock_guard lock(mutex_);
      device = ModelOf(name);
    }
    // Power returns before the hub is plugged in, so the controller meets it in its powered state.
    if (auto* hub = dynamic_cast<HubModel*>(device.get())) hub->SetExternalPower(true);
    return AttachBelow(controller, port, hubPorts, name);
  }
  const auto found = DeviceAt(controller, port, hubPorts);
  if (const std::string* problem = std::get_if<std::string>(&found)) return *problem;
  const auto hub = std::dynamic_pointer_cast<HubModel>(std::get<std::shared_ptr<DeviceModel>>(found));
  if (!hub) return "the device on " + key + " is not a hub";
  if (!hub->HasLocalPowerSource()) return "the hub on " + key + " has no external power source";
  // False means that the hub stays on the bus and the controllers just have to look for changes.
  // True with the power going off means that the hub must leave, which the end of the method does.
  if (!hub->SetExternalPower(on)) {
    NoticeChangesBelow();
    return std::nullopt;
  }
  if (on) return std::nullopt;
  // Without its power the hub leaves the bus, as if unplugged.
  unpoweredHubs_[key] = hub->Name();
  // The place was noted just before, as the hub cannot be looked up there once it is gone. Its own
  // downstream devices stay plugged into the model and return with it.
  return DetachBelow(controller, port, hubPorts);
}

std::optional<std::string> Bench::AaCable(size_t controller, uint8_t port, const std::vector<uint8_t>& hubPorts,
                                          bool on) {
  if (hubPorts.empty()) return std::string("an A-A cable goes on a downstream port of a hub");
  std::string place;
  auto found = HubAbove(controller, port, hubPorts, place);
  if (const auto* problem = std::get_if<std::string>(&found)) return *problem;
  if (!std::get<std::shared_ptr<HubModel>>(found)->SetAaCable(hubPorts.back(), on))
    return "no SuperSpeed downstream port " + std::to_string(hubPorts.back()) + " at " + place;
  NoticeChangesBelow();
  return std::nullopt;
}

// Checks the index itself, since CheckPort would also want a port and an interrupt belongs to the
// whole controller. A refusal by the controller is passed on as a message.
std::optional<std::string> Bench::RaiseInterrupt(size_t controller, uint32_t value) {
  if (controller >= controllers_.size())
    return "no controller " + std::to_string(controller) + " on the bench (it has " +
           std::to_string(controllers_.size()) + ")";
  if (!controllers_[controller]->RaiseInterrupt(value))
    return "controller " + std::to_string(controller) +
           " takes no interrupt: it is not in primitive mode, or too many interrupts wait already";
  return std::nullopt;
}

std::optional<std::string> Bench::Perform(const BenchAction& action) {
  // The links as they are now: a hub whose link went to U1 a while ago is in
  // U1 when the operator acts.
  if (action.controller < controllers_.size()) controllers_[action.controller]->SettleLinks();
  // The index was tested above just for settling the links; an unknown controller still gets its
  // message from the method called here. Each case returns directly.
  switch (action.kind) {
    case BenchAction::Kind::Attach: return AttachBelow(action.controller, action.port, action.hubPorts, action.device);
    case BenchAction::Kind::Detach: return DetachBelow(action.controller, action.port, action.hubPorts);
    case BenchAction::Kind::PowerCycle: return PowerCycle(action.controller, action.port, action.offMs);
    case BenchAction::Kind::OverCurrent:
      // A nonzero offMs marks the delayed form, which the controller times on a root port. "after
      // 0" takes the immediate path below, with insert already set by the parser.
      if (action.offMs != 0) {
        if (!action.hubPorts.empty()) return std::string("a delayed over-current goes on a root port");
        return OverCurrent(action.controller, action.port, action.offMs);
      }
      return OverCurrentBelow(action.controller, action.port, action.hubPorts, action.insert);
    case BenchAction::Kind::Interrupt: return RaiseInterrupt(action.controller, action.value);
    case BenchAction::Kind::ConfigError: return ConfigError(action.controller, action.port, action.offMs);
    case BenchAction::Kind::RemoteWake: return RemoteWake(action.controller, action.port, action.hubPorts);
    case BenchAction::Kind::PowerLoss: return PowerLoss(action.controller, action.port, action.hubPorts);
    case BenchAction::Kind::Battery:
      return Battery(action.controller, action.port, action.hubPorts, action.battery, action.insert);
    case BenchAction::Kind::Connector:
      return Connector(action.controller, action.port, action.hubPorts, action.connector, action.event, action.device);
    case BenchAction::Kind::ExternalPower:
      return ExternalPower(action.controller, action.port, action.hubPorts, action.insert);
    case BenchAction::Kind::AaCable: return AaCable(action.controller, action.port, action.hubPorts, action.insert);
  }
  // Reached when kind holds a value outside the cases above.
  return std::string("unknown bench action");
}

}  // namespace rigsim
