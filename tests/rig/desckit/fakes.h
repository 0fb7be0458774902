// Stand-ins for the objects a helper is built over.
#pragma once

#include <benchcore/UserInput.h>
#include <desckit/usb_helper.h>

class FakeUserInput : public CUserInput {
 public:
  using CUserInput::DisplayInfoToUser;
  RETURN_CODE DisplayInfoToUser(const char16_t*, uint32_t, bool, CTUGuiEvent*, const char16_t*,
                                WINDOW_ARGS*) override {
    return 0;
  }
  RETURN_CODE TerminateDialog() override { return 0; }
};

class FakeTestServices : public CTestServices {
 public:
  int cancels = 0;
  int CancelIo(kx::platform::devio::Overlapped*) override {
    ++cancels;
    return 1;
  }
};

// Any non-null device pointer will do: the helper never looks inside it.
inline CDevice* SomeDevice() {
  static char device;
  return reinterpret_cast<CDevice*>(&device);
}
