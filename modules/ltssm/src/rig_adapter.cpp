/*
 * Carries the link tests' calls through to the helper's logger, operator input, test services and
 * device, and hands ports back as LinkPort objects. Root, device and hub ports pass through Wrap,
 * which keeps one wrapper per CPort for the life of the rig. HubPortCount and HubPort index the
 * list that CollectHubs last built, so CollectHubs has to run first. ShowInfoWithEvent opens a
 * prompt whose state WaitForAnswer and AnswerReceived read until EndEvent drops it. A missing
 * service, controller or hub gives a null port or a count of 0.
 */
#include "rig_adapter.h"

#include <benchcore/Logger.h>
#include <benchcore/UIUpdate.h>
#include <benchcore/UserInput.h>
#include <platform/clock.h>
#include <probeservices/xhci_helper.h>
#include <promptkit/gui_event.h>
#include <rigservices/host_controller.h>
#include <rigservices/hub_device.h>
#include <rigservices/port.h>
#include <rigservices/test_services.h>

namespace ltssm {

namespace {

constexpr uint32_t kNoTimeout = 0xFFFFFFFFu;
// The top bit makes this negative as a RETURN_CODE, so the usual `< 0` test sees a failure.
constexpr RETURN_CODE kGeneralFailure = static_cast<RETURN_CODE>(0x80000000u);
// A hub list longer than any bench could hold is a list that loops.
constexpr uint32_t kMaxHubs = 1024;

tagFW_HUB_PORT_FEATURE_SELECTOR Selector(uint32_t value) { return static_cast<tagFW_HUB_PORT_FEATURE_SELECTOR>(value); }

// Holds a reference to the port and does not own it, so the CPort must outlive its wrapper.
class RigPort final : public LinkPort {
 public:
  // The cast gives null for a port that is not a CHostPort; IsRootPort and WriteStatus go by that
  // null.
  explicit RigPort(CPort& port) : port_(port), host_(dynamic_cast<CHostPort*>(&port)) {}
  uint8_t Number() override { return port_.GetPortNumber(); }
  bool IsSuperSpeed() override { return port_.IsSuperSpeed(); }
  bool IsRootPort() override { return host_ != nullptr; }
  uint32_t Status() override {
    uint32_t value = 0;
    // A failed read comes back as 0, the same as a status with no bits set.
    if (port_.GetPortStatus(&value) < 0) return 0;
    return value;
  }
  RETURN_CODE BitState(uint32_t which) override { return port_.GetPortStatusBitState(Selector(which)); }
  RETURN_CODE SetFeature(uint32_t which, uint8_t value) override {
    return port_.SetPortFeature(Selector(which), value, 0, nullptr);
  }
  RETURN_CODE ClearFeature(uint32_t which) override {
    return port_.ClearPortFeature(Selector(which), static_cast<unsigned char>(0));
  }
  RETURN_CODE Suspend() override { return port_.Suspend(); }
  RETURN_CODE Reset(bool warm) override { return port_.Reset(warm); }
  RETURN_CODE WriteStatus(uint32_t value) override {
    // A raw status write exists for host ports alone; another port answers with the failure code
    // and nothing is sent.
    return host_ != nullptr ? host_->SetPortStatus(static_cast<tagFW_HOST_PORT_STATUS>(value)) : kGeneralFailure;
  }
  RETURN_CODE GetLinkPartnerDescriptor() override { return port_.GetLinkPartnerDescriptor(); }

 private:
  CPort& port_;
  CHostPort* host_;
};

}  // namespace

HelperRig::HelperRig(CXhciHelper& helper) : helper_(helper) {}
HelperRig::~HelperRig() = default;

void HelperRig::Log(TEST_STATUS severity, const std::string& text, bool verbose) {
  KXLogger* logger = helper_.GetLogger();
  if (logger == nullptr) return;
  logger->DoWrite(severity, verbose ? KX_VERBOSITY_VERBOSE : KXLogger::GetDefaultLogVerbosity(severity), nullptr,
                  text.c_str());
}

void HelperRig::ShowInfo(const std::string& text) {
  if (CUserInput* input = helper_.UserInput())
    (void)input->DisplayInfoToUser(text.c_str(), kNoTimeout, true, nullptr, nullptr, nullptr);
}

bool HelperRig::AskYesNo(const std::string& text, const std::string& yes, const std::string& no) {
  // Stays false without an operator input, so a test that asks whether to go round again ends.
  bool answer = false;
  if (CUserInput* input = helper_.UserInput())
    (void)input->GetBooleanDecision(text.c_str(), yes.c_str(), no.c_str(), &answer, kNoTimeout, nullptr, nullptr);
  return answer;
}

uint32_t HelperRig::SelectFromList(const std::string& title, const std::vector<std::string>& items, uint32_t preset) {
  uint32_t index = preset;
  if (CUserInput* input = helper_.UserInput())
    (void)input->GetSelectionFromList(title.c_str(), &items, &index, kNoTimeout, nullptr, nullptr);
  // A prompt that ended without a choice leaves no item: the preset stands.
  return index < items.size() ? index : preset;
}

void HelperRig::ShowInfoWithEvent(const std::string& text) {
  // The event must exist before the prompt, which is given its pointer. A new event replaces and
  // destroys the previous one.
  event_ = std::make_unique<CTUGuiEvent>(0);
  CUserInput* input = helper_.UserInput();
  eventShown_ = input != nullptr &&
                input->DisplayInfoToUser(text.c_str(), kNoTimeout, true, event_.get(), nullptr, nullptr) >= 0;
}

RETURN_CODE HelperRig::WaitForAnswer(uint32_t ms) { return event_ ? event_->WaitOnEvent(ms) : kGeneralFailure; }

// A message that could not be shown will never be answered: the caller
// stops as if it had been.
bool HelperRig::AnswerReceived() { return !event_ || !eventShown_ || event_->WasUserInputReceived(); }

// Afterwards AnswerReceived returns true and WaitForAnswer fails at once, until ShowInfoWithEvent
// makes a new event.
void HelperRig::EndEvent() { event_.reset(); }

void HelperRig::DoUpdate() { CUIUpdate::DoUpdate(false, false); }

void HelperRig::Sleep(uint32_t ms) { kx::platform::SleepMs(ms); }

bool HelperRig::HasHostController() {
  CXhciTestServices* services = helper_.GetTestServices();
  return services != nullptr && services->GetCurrentHostController() != nullptr;
}

uint32_t HelperRig::RootPortCount() {
  CXhciTestServices* services = helper_.GetTestServices();
  CHostController* host = services != nullptr ? services->GetCurrentHostController() : nullptr;
  return host != nullptr ? host->GetNumberHostPorts() : 0;
}

LinkPort* HelperRig::RootPort(uint32_t n) {
  CXhciTestServices* services = helper_.GetTestServices();
  CHostController* host = services != nullptr ? services->GetCurrentHostController() : nullptr;
  return host != nullptr ? Wrap(host->GetHostPort(n)) : nullptr;
}

bool HelperRig::HasDevice() { return helper_.GetDevice() != nullptr; }

// The cast of a null device is null too, so no device reads as not a hub.
bool HelperRig::DeviceIsHub() { return dynamic_cast<CHubDevice*>(helper_.GetDevice()) != nullptr; }

uint32_t HelperRig::DevicePortCount() {
  auto* hub = dynamic_cast<CHubDevice*>(helper_.GetDevice());
  return hub != nullptr ? hub->GetNoOfPorts() : 0;
}

LinkPort* HelperRig::DevicePort(uint32_t n) {
  auto* hub = dynamic_cast<CHubDevice*>(helper_.GetDevice());
  // The range check comes before the narrowing cast: 0x101 would otherwise become port 1.
  return hub != nullptr && n <= 0xFF ? Wrap(hub->GetHubPort(static_cast<unsigned char>(n))) : nullptr;
}

RETURN_CODE HelperRig::ReadHubDescriptor(uint8_t& portCount) {
  // Zeroed first because portCount is written even when the request fails; callers must go by the
  // returned code.
  _USB_30_HUB_DESCRIPTOR descriptor{};
  const RETURN_CODE code = helper_.GetHubDescriptor(descriptor);
  portCount = descriptor.bNumberOfPorts;
  return code;
}

uint32_t HelperRig::CollectHubs() {
  hubs_.clear();
  CXhciTestServices* services = helper_.GetTestServices();
  if (services == nullptr) return 0;
  for (CHubDevice* hub = services->FindFirstHub(); hub != nullptr && hubs_.size() < kMaxHubs;
       hub = services->FindNextHub())
    hubs_.push_back(hub);
  return static_cast<uint32_t>(hubs_.size());
}

uint32_t HelperRig::HubPortCount(uint32_t hub) { return hub < hubs_.size() ? hubs_[hub]->GetNoOfPorts() : 0; }

LinkPort* HelperRig::HubPort(uint32_t hub, uint32_t n) {
  if (hub >= hubs_.size() || n > 0xFF) return nullptr;
  return Wrap(hubs_[hub]->GetHubPort(static_cast<unsigned char>(n)));
}

std::string HelperRig::ErrorText(RETURN_CODE code) {
  const char* text = CXhciTestServices::MapTSErrorCode2ErrorMessage(code);
  // Building a std::string from a null pointer is undefined, so a code without a text gives an
  // empty string.
  return text != nullptr ? text : "";
}

std::string HelperRig::LinkStateName(uint8_t state) {
  const char* name = CXhciHelper::GetLinkStateString(static_cast<tagHUB_PORT_LINK_STATE>(state));
  return name != nullptr ? name : "";
}

LinkPort* HelperRig::Wrap(CPort* port) {
  if (port == nullptr) return nullptr;
  // operator[] adds an empty entry for a port seen for the first time, and the next line fills it.
  // Asking twice for the same CPort returns the same LinkPort pointer, which stays valid until the
  // rig is destroyed because entries are not erased.
  std::unique_ptr<LinkPort>& wrapped = ports_[port];
  if (!wrapped) wrapped = std::make_unique<RigPort>(*port);
  return wrapped.get();
}

}  // namespace ltssm
