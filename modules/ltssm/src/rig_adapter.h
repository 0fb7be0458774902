// The link tests' view of the rig over the per-test helper: its logger, its
// operator input, its test services and the device under test.
#pragma once

#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "ltssm/link_rig.h"

// Forward declarations are enough here, as the class holds these types by reference or pointer.
class CPort;
class CHubDevice;
class CTUGuiEvent;
class CXhciHelper;

namespace ltssm {

class HelperRig final : public LinkRig {
 public:
  explicit HelperRig(CXhciHelper& helper);
  // Defined in the source file, where CTUGuiEvent is complete: the unique_ptr in event_ cannot
  // delete an incomplete type.
  ~HelperRig() override;

  void Log(TEST_STATUS severity, const std::string& text, bool verbose) override;
  void ShowInfo(const std::string& text) override;
  bool AskYesNo(const std::string& text, const std::string& yes, const std::string& no) override;
  uint32_t SelectFromList(const std::string& title, const std::vector<std::string>& items, uint32_t preset) override;
  void ShowInfoWithEvent(const std::string& text) override;
  RETURN_CODE WaitForAnswer(uint32_t ms) override;
  bool AnswerReceived() override;
  void EndEvent() override;
  void DoUpdate() override;
  void Sleep(uint32_t ms) override;
  bool HasHostController() override;
  uint32_t RootPortCount() override;
  LinkPort* RootPort(uint32_t n) override;
  bool HasDevice() override;
  bool DeviceIsHub() override;
  uint32_t DevicePortCount() override;
  LinkPort* DevicePort(uint32_t n) override;
  RETURN_CODE ReadHubDescriptor(uint8_t& portCount) override;
  uint32_t CollectHubs() override;
  uint32_t HubPortCount(uint32_t hub) override;
  LinkPort* HubPort(uint32_t hub, uint32_t n) override;
  std::string ErrorText(RETURN_CODE code) override;
  std::string LinkStateName(uint8_t state) override;

 private:
  LinkPort* Wrap(CPort* port);

  // Not owned; the helper must outlive this object.
  CXhciHelper& helper_;
  // Owns the wrappers handed out as LinkPort pointers, keyed by the address of the wrapped port.
  std::map<CPort*, std::unique_ptr<LinkPort>> ports_;
  // Borrowed pointers, refilled by CollectHubs; a hub's index here is the `hub` argument of
  // HubPortCount and HubPort.
  std::vector<CHubDevice*> hubs_;
  std::unique_ptr<CTUGuiEvent> event_;
  // False when the prompt could not be shown, which makes AnswerReceived return true.
  bool eventShown_ = false;
};

}  // namespace ltssm
