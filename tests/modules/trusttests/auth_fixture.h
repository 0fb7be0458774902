// The authentication tests' fixtures: a helper over a capturing logger (no
// device), with the rows of the authentication catalogue collected by tag,
// and a bridge of the authentication bench as the configured device under
// test of a test context.
#pragma once

#include <trusttests/assertions.h>
#include <trusttests/auth_helper.h>

#include <desckit/assertions.h>
#include <kxtest/dirs.h>
#include <kxtest/shipped_bench.h>
#include <rigservices/device.h>
#include <rigservices/test_services.h>
#include <rigsim/acb_model.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "probe_fixture.h"

namespace authtest {

class AuthFixture : public probetest::ProbeFixture {
 protected:
  void SetUp() override {
    ProbeFixture::SetUp();
    SetAssertionObserver(&AuthFixture::Observe, this);
    helper = std::make_unique<CAuthXhciHelper>(&context);
    // Checks judge inside a test: outside one a failure counts as an abort.
    suite->AddTestLog("Authentication checks").IsActualTest(true);
  }
  void TearDown() override {
    helper.reset();
    SetAssertionObserver(nullptr, nullptr);
    services.reset();
    ProbeFixture::TearDown();
  }

  // Plugs `name` of the authentication bench into the USB 2 root port 1,
  // enumerates and configures it; the context then holds it as the device
  // under test.
  void Plug(const char* name) {
    bench = kxtest::LoadBench(kxtest::BinDir() / "benches/auth.json");
    ASSERT_TRUE(bench->Register());
    ASSERT_FALSE(bench->Attach(0, 1, name));
    services = std::make_unique<CXhciTestServices>();
    ASSERT_EQ(services->SelectStack(TS_STACK_XHCI, 1), 0);
    ASSERT_EQ(services->SelectHostController(services->FindFirstHC(), false, false), 0);
    dut = services->FindDevice(1, 0);
    ASSERT_NE(dut, nullptr);
    ASSERT_GE(dut->SetConfiguration(1), 0);
    acb = std::dynamic_pointer_cast<rigsim::AcbModel>(bench->Device(name));
    context = tagKX_IOPTRS{services.get(), dut, &logger, nullptr, 0x0201};
    helper = std::make_unique<CAuthXhciHelper>(&context);
  }

  static void Observe(void* user, TEST_STATUS, unsigned tag, const _USB_assertTypes* rows) {
    auto* self = static_cast<AuthFixture*>(user);
    if (rows == AuthAssertionNumbers_A) self->rows.push_back(tag);
  }

  std::vector<unsigned> SortedRows() const {
    std::vector<unsigned> sorted = rows;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }
  bool Logged(TEST_STATUS status, const std::string& text) const { return logger.Has(status, text); }
  size_t Count(const std::string& text) const {
    return static_cast<size_t>(std::count_if(logger.lines.begin(), logger.lines.end(),
                                             [&](const auto& line) { return line.text == text; }));
  }

  probetest::CapturingLogger logger;
  tagKX_IOPTRS context{nullptr, nullptr, &logger, nullptr, 0};
  std::unique_ptr<CAuthXhciHelper> helper;
  std::unique_ptr<CXhciTestServices> services;
  CDevice* dut = nullptr;
  std::shared_ptr<rigsim::AcbModel> acb;
  std::vector<unsigned> rows;
};

inline uint32_t U(RETURN_CODE code) { return static_cast<uint32_t>(code); }

}  // namespace authtest
