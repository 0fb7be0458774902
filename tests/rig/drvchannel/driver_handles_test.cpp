// CDriverHandles: finding the driver's instances, opening and closing their
// handles, the 32-controller limit and the display-name fallbacks.
#include "recording_driver.h"

#include <drvchannel/driver_handles.h>

#include <gtest/gtest.h>

#include <type_traits>

namespace drvtest {
namespace {

// Both copy operations are checked separately, because deleting a copy constructor does not by
// itself delete copy assignment.
static_assert(!std::is_copy_constructible_v<CDriverHandles>, "copies would close the handles twice");
static_assert(!std::is_copy_assignable_v<CDriverHandles>, "copies would close the handles twice");

// Exposes the instance list, which the library keeps to itself.
class InspectableHandles : public CDriverHandles {
 public:
  using CDriverHandles::CDriverHandles;
  using CDriverHandles::Instances;
};

// No driver is registered here, so the search for instances comes up empty and index 0 already
// equals the count. The values 7 and 8 differ from each other and serve as markers: a refused call
// that wrote to either output, or swapped them, would show.
TEST(DriverHandles, NoInstancePresent) {
  CDriverHandles handles(CXHCIDevIOCTL::Guid, true);
  EXPECT_EQ(handles.GetNoOfControllers(), 0u);
  CDriverHandles::Handle s = static_cast<CDriverHandles::Handle>(7), o = static_cast<CDriverHandles::Handle>(8);
  EXPECT_FALSE(handles.GetHandles(0, s, o));
  EXPECT_EQ(s, static_cast<CDriverHandles::Handle>(7));  // untouched
  EXPECT_EQ(o, static_cast<CDriverHandles::Handle>(8));
  EXPECT_FALSE(handles.GetAsyncHandle(0, o));

  // A channel can be built over an empty handle set. Its calls then have to report 0 instead of
  // using a handle that was never opened.
  CXHCIDevIOCTL channel(&handles);
  EXPECT_EQ(channel.InitCompleted(), 0);
  EXPECT_EQ(channel.HCInit(), 0);  // fails in the request, nothing breaks
  EXPECT_EQ(channel.CancelIo(nullptr), 0);
}

TEST(DriverHandles, OpensBothHandlesPerInstanceAndClosesThemOnce) {
  auto driver = std::make_shared<RecordingDriver>();
  auto regs = RegisterControllers(driver, 2);
  {
    // The inner scope ends the life of the handle set while the driver object is still held, so
    // the close count can be read after the destructor has run.
    CDriverHandles handles(CXHCIDevIOCTL::Guid, true);
    ASSERT_EQ(handles.GetNoOfControllers(), 2u);
    // Each instance is opened twice, once synchronous and once overlapped: 2 instances give 4
    // opens.
    EXPECT_EQ(driver->opens, 4);
    CDriverHandles::Handle s0, o0, s1, o1;
    ASSERT_TRUE(handles.GetHandles(0, s0, o0));
    ASSERT_TRUE(handles.GetHandles(1, s1, o1));
    for (auto h : {s0, o0, s1, o1}) EXPECT_NE(h, kx::platform::devio::kInvalidHandle);
    EXPECT_NE(s0, s1);
    CDriverHandles::Handle async = kx::platform::devio::kInvalidHandle;
    ASSERT_TRUE(handles.GetAsyncHandle(1, async));
    // The asynchronous handle is the second output of GetHandles, so both getters must agree on it
    // for the same index.
    EXPECT_EQ(async, o1);
    CDriverHandles::Handle keep = s0;
    // One variable is passed for both outputs, so a write to either one would change it.
    EXPECT_FALSE(handles.GetHandles(2, keep, keep));  // index equal to the count
    EXPECT_EQ(keep, s0);

    // Channels borrow the handles: destroying them (and their copies) closes nothing.
    {
      CXHCIDevIOCTL channel(&handles);
      CXHCIDevIOCTL copy(channel);
      EXPECT_EQ(copy.InitCompleted(), 1);
    }
    EXPECT_EQ(driver->closes, 0);
  }
  EXPECT_EQ(driver->closes, 4);
}

// Passing false as the second constructor argument skips the synchronous open. GetHandles still
// succeeds and must write the invalid handle to its first output, since s has no value before the
// call.
TEST(DriverHandles, WithoutSynchronousHandlesOnlyOverlappedOpen) {
  auto driver = std::make_shared<RecordingDriver>();
  auto regs = RegisterControllers(driver, 1);
  CDriverHandles handles(CXHCIDevIOCTL::Guid, false);
  CDriverHandles::Handle s, o;
  ASSERT_TRUE(handles.GetHandles(0, s, o));
  EXPECT_EQ(s, kx::platform::devio::kInvalidHandle);
  EXPECT_NE(o, kx::platform::devio::kInvalidHandle);
  EXPECT_EQ(driver->opens, 1);
  CXHCIDevIOCTL channel(&handles);
  // A usable overlapped handle alone is not enough for InitCompleted, which reports 0 while the
  // synchronous one is missing.
  EXPECT_EQ(channel.InitCompleted(), 0);
}

TEST(DriverHandles, AnInstanceThatCannotOpenStillCounts) {
  auto driver = std::make_shared<RecordingDriver>();
  // The key must match the path RegisterControllers builds for instance 0. OnOpen checks only
  // whether the path is in the map, not the value stored with it, and answers with status 5.
  driver->refusedPaths["\\\\?\\pci#ven_sim&dev_xhci#0"] = true;
  auto regs = RegisterControllers(driver, 2);
  CDriverHandles handles(CXHCIDevIOCTL::Guid, true);
  // Keeping the failed instance in the count preserves the numbering: index 1 remains the second
  // controller, as the selection below relies on.
  EXPECT_EQ(handles.GetNoOfControllers(), 2u);
  CXHCIDevIOCTL channel(&handles);
  EXPECT_EQ(channel.InitCompleted(), 0);
  EXPECT_EQ(channel.SelectHostController(1), 1);
  EXPECT_EQ(channel.InitCompleted(), 1);
  // Index 2 equals the count, so the selection is refused.
  EXPECT_EQ(channel.SelectHostController(2), 0);
}

TEST(DriverHandles, MoreThan32InstancesStayWithinTheHandleArrays) {
  auto driver = std::make_shared<RecordingDriver>();
  auto regs = RegisterControllers(driver, 40);
  {
    CDriverHandles handles(CXHCIDevIOCTL::Guid, true);
    EXPECT_EQ(handles.GetNoOfControllers(), 32u);
    // 32 instances with two handles each make 64 opens, although 40 are registered.
    EXPECT_EQ(driver->opens, 64);  // the 8 beyond the arrays are never opened
    CDriverHandles::Handle s, o;
    // Index 31 is the last one allowed and 32 the first beyond the limit. Index 39 belongs to a
    // registered instance, yet is refused like any other index past the count.
    EXPECT_TRUE(handles.GetHandles(31, s, o));
    EXPECT_NE(o, kx::platform::devio::kInvalidHandle);
    EXPECT_FALSE(handles.GetHandles(32, s, o));
    EXPECT_FALSE(handles.GetHandles(39, s, o));
  }
  EXPECT_EQ(driver->closes, 64);
}

TEST(DriverHandles, DisplayNameFallsBackToDescriptionThenPath) {
  auto driver = std::make_shared<RecordingDriver>();
  // The prefix has 8 characters, so the whole path has 308, which is more than a display name can
  // hold.
  const std::string longPath = "\\\\?\\sim#" + std::string(300, 'p');
  auto r1 = kx::platform::devio::RegisterDeviceInterface({CXHCIDevIOCTL::Guid, "a", "Friendly A", "Desc A"}, driver);
  auto r2 = kx::platform::devio::RegisterDeviceInterface({CXHCIDevIOCTL::Guid, "b", std::nullopt, "Desc B"}, driver);
  auto r3 = kx::platform::devio::RegisterDeviceInterface({CXHCIDevIOCTL::Guid, longPath, std::nullopt, std::nullopt},
                                                         driver);
  // A friendly name too long for the 512-byte name buffer cannot be read.
  auto r4 = kx::platform::devio::RegisterDeviceInterface(
      {CXHCIDevIOCTL::Guid, "d", std::string(600, 'n'), "Desc D"}, driver);
  InspectableHandles handles(CXHCIDevIOCTL::Guid, true);
  const auto& list = handles.Instances();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].displayName, "Friendly A");
  EXPECT_EQ(list[1].displayName, "Desc B");
  // With neither name present the path is used, cut to 256 characters: the 8 of the prefix and 248
  // of the filler. The device path itself must stay whole.
  EXPECT_EQ(list[2].displayName, longPath.substr(0, 256));
  EXPECT_EQ(list[2].devicePath, longPath);
  // A friendly name that cannot be read counts as absent, so the description is taken rather than
  // a shortened friendly name.
  EXPECT_EQ(list[3].displayName, "Desc D");
}

}  // namespace
}  // namespace drvtest
