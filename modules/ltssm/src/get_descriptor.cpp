// GetDescriptor passes for the link exerciser: every usable port of the hub
// under test (or of the controller) gets a request per pass, for as many
// passes as the operator asks.
#include "ltssm/bodies.h"
#include "ltssm/frame.h"

namespace ltssm {

// Runs operator-paced passes whose texts and rules both come from a PassStyle. GetDescriptorPasses
// takes its port list once, then in each pass recovers a port, clears its change bits, asks Usable
// whether it can carry a request, and sends one. The framing flag does more than choose words: it
// drops ports that are not SuperSpeed, tightens the port checks, and turns a missing host
// controller into an exception. The flag and the format strings must agree, because it also
// decides which arguments Format receives.
const PassStyle kGetDescriptorStyle{
    false,
    "Testing %s ports.\n",
    "Press OK to issue GetDescriptor request.",
    "Not testing %s %s port #%d because no device is connected.\n",
    "Sending GetDescriptor on %s %s port #%d.\n",
    "Send another GetDescriptor request?",
    nullptr,
};

// Without a speed argument, the port lines here take only set name and number, and the question
// takes a pass number; a conversion that doesn't match would make printf read the wrong arguments.
const PassStyle kFramingStyle{
    true,
    "Testing %s ports.",
    "Press OK to issue GetDescriptor request (1).",
    "Not testing %s port #%d because no device is connected.\n",
    "Sending GetDescriptor on %s port #%d.\n",
    "Send another GetDescriptor request (%d)?",
    "GetDescriptor failed with error %s (%08X)\n",
};

namespace {

// Whether the port can carry a request now, with the line that says why not.
bool Usable(LinkRig& rig, const PassStyle& style, const PortSet& set, LinkPort& port) {
  const bool superSpeed = port.IsSuperSpeed();
  const char* speed = superSpeed ? "SS" : "2.0";
  const int number = port.Number();
  if (!port.Holds(selector::kConnection)) {
    rig.Log(kInfo, style.framing ? Format(style.noDeviceLine, set.Name(), number)
                                 : Format(style.noDeviceLine, speed, set.Name(), number));
    return false;
  }
  // Framing needs a connected, enabled port in U0, checked in that order so that the log names the
  // first condition that fails.
  if (style.framing) {
    if (!port.Holds(selector::kEnable)) {
      rig.Log(kInfo, Format("Not testing %s port #%d because port is not enabled.\n", set.Name(), number));
      return false;
    }
    if (!port.Holds(selector::kLinkInU0)) {
      rig.Log(kInfo, Format("Not testing port #%d because port is not in U0.\n", number));
      rig.DoUpdate();
      return false;
    }
    return true;
  }
  // Root ports answer the U0 query at either speed, and the line calls the state L0 for a 2.0
  // port. Only a 2.0 port of a hub is judged by its suspend bit instead.
  if (superSpeed || !set.hub) {
    if (port.Holds(selector::kLinkInU0)) return true;
    rig.Log(kInfo, Format("Not testing %s port #%d because port is not in %s.\n", speed, number,
                          superSpeed ? "U0" : "L0"));
    return false;
  }
  if (!port.Holds(selector::kSuspend)) return true;  // a USB 2 port of a hub
  rig.Log(kInfo, Format("Not testing %s port #%d because port is suspended.\n", speed, number));
  return false;
}

}  // namespace

RETURN_CODE GetDescriptorPasses(LinkRig& rig, const PassStyle& style) {
  if (!rig.HasHostController()) {
    // The text has no conversion, so the 0 is not printed. Under RunHelperEntry the exception
    // becomes the abort bit and one log line.
    if (style.framing) ThrowRunTime("Cannot find host controller object.", 0);
    rig.Log(kError, "Cannot find host controller object\n");
    return kNoHostController;
  }
  const PortSet set = DeviceOrHostSet(rig);
  rig.Log(kInfo, Format(style.firstLine, set.Name()));
  rig.ShowInfo(style.startMessage);
  // Holds the code of the latest request in any pass, and stays 0 when no port was usable.
  RETURN_CODE last = 0;
  for (int pass = 1;; ++pass) {
    for (LinkPort* port : set.ports) {
      if (style.framing && !port->IsSuperSpeed()) {
        rig.DoUpdate();  // passed over: no line, no clean-up
        continue;
      }
      // This must precede the clearing of change bits: the warm reset is done only while the link
      // state change bit is still set, and ClearPortChangeBits would remove it.
      WarmResetInactivePort(rig, port);
      ClearPortChangeBits(rig, port);
      if (!Usable(rig, style, set, *port)) continue;
      const int number = port->Number();
      rig.Log(kInfo, style.framing ? Format(style.sendLine, set.Name(), number)
                                   : Format(style.sendLine, port->IsSuperSpeed() ? "SS" : "2.0", set.Name(), number));
      last = port->GetLinkPartnerDescriptor();
      if (last < 0) {
        if (style.failureLine != nullptr) {
          rig.Log(kInfo, Format(style.failureLine, rig.ErrorText(last).c_str(), static_cast<uint32_t>(last)));
        } else {
          LogDescriptorWarning(rig, last);
        }
      }
      rig.DoUpdate();
    }
    // The start message already announced request (1), so after pass 1 the framing question asks
    // about (2).
    const std::string question = style.framing ? Format(style.question, pass + 1) : std::string(style.question);
    const bool again = rig.AskYesNo(question, "Yes", "No");
    rig.Log(kInfo, "\n");
    if (!again) return last;
  }
}

}  // namespace ltssm
