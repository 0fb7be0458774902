// The UAS interface on a scripted rig and stack: the walk that opens the
// four pipes (and what ends it), the stream negotiation over policy,
// exponent, host MaxPSA and driver limit, Get Max LUN, READ CAPACITY at both
// speeds with its retries, and the order in which everything is released.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <string>

#include <scsitests/interface.h>
#include <scsitests/ius.h>

#include "fake_pipes.h"
#include "recording_log.h"

namespace {

using namespace uas;
using namespace uastest;

// The rig: endpoint objects are numbered; what happens to them is recorded.
struct FakeRig {
  // A deque, because push_back leaves the addresses of its earlier elements unchanged; a vector
  // that grew would move the strings and break every PipeRef handed out before.
  std::deque<std::string> names;  // a pipe is the address of its name
  // Maps a handle back to its name. Entries stay after a release, so the events of a destructor
  // can still be named, and at() throws for a handle this rig did not make.
  std::map<PipeRef, std::string> made;
  // Calls in the order they arrive: set, open, streams, cancel and release. Making a pipe leaves
  // no entry, so indexes into this list count the recorded calls alone.
  std::vector<std::string> events;
  RETURN_CODE setInterfaceRc = 0;
  // The request answers with the number of bytes transferred, so 1 is the good result and a
  // failure code takes its place.
  RETURN_CODE maxLunRc = 1;
  // The highest LUN number, not a count: 1 stands for LUNs 0 and 1, which OpenInterface reports as
  // 2.
  uint8_t maxLun = 1;
  // An exponent: MaxPSA n allows 2^(n+1) streams, so 7 allows 256.
  uint32_t hostMaxPsa = 7;
  // A plain number of streams, unlike hostMaxPsa.
  uint32_t driverLimit = 65533;
  std::optional<uint16_t> streamsOpened;  // what the stack opens (default: what was asked)
  std::optional<uint16_t> nullStream;     // this stream has no handle
  // The key is the whole name with the packet size, such as "ep4/512"; a key without the size
  // would match nothing and the open would succeed.
  std::map<std::string, RETURN_CODE> openResults;  // by endpoint name; default 0
  std::optional<uint8_t> notMade;                  // the endpoint of this address cannot be made

  // Two pipes of the same name still get different handles, since the handle is the address of the
  // new element and not the text.
  PipeRef Make(const std::string& name) {
    names.push_back(name);
    made[&names.back()] = name;
    return &names.back();
  }
  std::string NameOf(PipeRef pipe) const { return pipe == nullptr ? "none" : made.at(pipe); }

  // The callbacks capture this FakeRig by pointer. It must stay in place and outlive each
  // interface built from it, because the destructor of the interface still calls release and
  // cancelAll. Copies of the returned struct act on the same rig.
  InterfaceRig Rig() {
    InterfaceRig r;
    r.setInterface = [this](uint8_t n, uint8_t a) {
      events.push_back("set " + std::to_string(n) + "/" + std::to_string(a));
      return setInterfaceRc;
    };
    r.createBulk = [this](uint8_t address, uint16_t maxPacket, PipeRef& pipe) {
      // Fails before pipe is assigned, so the caller's handle keeps its value. An empty notMade
      // equals no address, which is why the default lets each endpoint be made.
      if (notMade == address) return static_cast<RETURN_CODE>(0x80000000u);
      pipe = Make("ep" + std::to_string(address) + "/" + std::to_string(maxPacket));
      return RETURN_CODE{0};
    };
    r.open = [this](PipeRef pipe) {
      // Recorded before the result is looked up, so an open that fails shows up in the events too.
      events.push_back("open " + NameOf(pipe));
      const auto result = openResults.find(NameOf(pipe));
      return result == openResults.end() ? RETURN_CODE{0} : result->second;
    };
    r.openStreams = [this](PipeRef pipe, uint16_t streams, uint16_t maxPsa) {
      events.push_back("streams " + NameOf(pipe) + " " + std::to_string(streams) + " psa " + std::to_string(maxPsa));
      // Keeps the number granted, which may be lower than the number asked for; openedStreams
      // reads it back for the same pipe, and gives 0 for a pipe without an entry.
      opened[pipe] = streamsOpened.value_or(streams);
      return RETURN_CODE{0};
    };
    r.openedStreams = [this](PipeRef pipe) { return opened[pipe]; };
    r.streamPipe = [this](PipeRef parent, uint16_t id, RETURN_CODE& rc) -> PipeRef {
      if (nullStream && *nullStream == id) {
        rc = static_cast<RETURN_CODE>(0x80000000u);
        return nullptr;
      }
      rc = 0;
      // A stream is named after its parent, so stream 5 of "ep130/1024" becomes "ep130/1024#5" and
      // the tests can tell both from one string.
      return Make(NameOf(parent) + "#" + std::to_string(id));
    };
    r.release = [this](PipeRef pipe) { events.push_back("release " + NameOf(pipe)); };
    r.hostMaxPsa = [this](uint32_t& v) {
      v = hostMaxPsa;
      return RETURN_CODE{0};
    };
    r.driverMaxStreams = [this](uint32_t& v) {
      v = driverLimit;
      return RETURN_CODE{0};
    };
    r.getMaxLun = [this](uint8_t, uint8_t& v) {
      // The value is written whatever maxLunRc says, so a test with a failing request also shows
      // whether the interface ignores it.
      v = maxLun;
      return maxLunRc;
    };
    r.cancelAll = [this] { events.push_back("cancel"); };
    return r;
  }
  std::map<PipeRef, uint16_t> opened;
};

// Searches from the start of the set and dereferences the result unchecked: the set must contain a
// UAS interface.
size_t UasAt(const Bytes& set) { return *FindUASInterface(set, 0); }

// ---- Get Max LUN ----

TEST(GetMaxLun, Judged) {
  // Starts at a value other than 0 to prove that a stall overwrites it. A device with a single LUN
  // may stall this request, so a stall is judged as success with highest LUN 0.
  uint8_t lun = 7;
  EXPECT_EQ(JudgeGetMaxLun(kStall, lun), 0);
  EXPECT_EQ(lun, 0);
  lun = 2;
  // One byte is the only length accepted; the result stays 1 and the LUN is left as received.
  EXPECT_EQ(JudgeGetMaxLun(1, lun), 1);
  EXPECT_EQ(lun, 2);
  EXPECT_EQ(JudgeGetMaxLun(0, lun), kUnexpectedData);
  EXPECT_EQ(JudgeGetMaxLun(2, lun), kUnexpectedData);
  // The low byte is 1 here, but the whole value is compared, so this is a wrong length as well.
  EXPECT_EQ(JudgeGetMaxLun(0x01000001, lun), kUnexpectedData);
  EXPECT_EQ(JudgeGetMaxLun(kTransferTimeout, lun), kTransferTimeout);
  // A warning code has bit 30 set and bit 31 clear. It is no failure to pass on like the time-out
  // above, and no length of 1 either, so it becomes unexpected data.
  EXPECT_EQ(JudgeGetMaxLun(static_cast<RETURN_CODE>(0x4000400Eu), lun), kUnexpectedData);
}

// ---- opening ----

TEST(OpenInterfaceHs, OpensTheFourPipesAndCountsLuns) {
  FakeRig rig;
  FakePipes stack;
  RecordingLog log;
  const Bytes set = GoodSet(false);
  uint8_t luns = 0;
  {
    // The inner scope destroys the interface before the events are compared, so the list below
    // includes the cancel and the releases.
    CUASPInterface_HS iface(log, rig.Rig(), stack.Services());
    // The result of a good open is that of the last step, Get Max LUN: the one byte transferred.
    // Callers must test for failure and not for 0.
    EXPECT_EQ(iface.OpenInterface(set, UasAt(set), luns), 1);
    EXPECT_EQ(luns, 2);
    EXPECT_EQ(rig.NameOf(iface.CommandPipe()), "ep1/512");
    // Names carry the address in decimal: 130 is 0x82 and 131 is 0x83, the IN endpoints 2 and 3.
    EXPECT_EQ(rig.NameOf(iface.StatusPipe()), "ep130/512");
    EXPECT_EQ(rig.NameOf(iface.DataInPipe()), "ep131/512");
    EXPECT_EQ(rig.NameOf(iface.DataOutPipe()), "ep4/512");
    // High speed has no streams, so the stream getters return null even for id 1 and the largest
    // tag is 0.
    EXPECT_EQ(iface.GetDataInStream(1), nullptr);
    EXPECT_EQ(iface.GetStatusStream(1), nullptr);
    EXPECT_EQ(iface.GetMaxTag(), 0);
  }
  // The order matters at both ends: the interface setting is selected before any pipe is opened,
  // and transfers are cancelled before the first pipe is released. The status pipe is opened
  // second but released last.
  EXPECT_EQ(rig.events, (std::vector<std::string>{"set 0/1", "open ep1/512", "open ep130/512", "open ep131/512",
                                                  "open ep4/512", "cancel", "release ep1/512", "release ep131/512",
                                                  "release ep4/512", "release ep130/512"}));
  EXPECT_EQ(log.TextsAt(TEST_STATUS_INFO),
            (std::vector<std::string>{"Setting device interface, interface number = 0x0 and alternate setting = 0x1\n",
                                      "Opening Status Pipe address 0x82\n", "Opening Data IN Pipe address 0x83\n",
                                      "Opening Data OUT Pipe address 0x4\n", "Testing with EPs only\n"}));
}

// The stall turns into result 0 and a highest LUN of 0, hence one LUN, although the rig also wrote
// 1 into the value.
TEST(OpenInterfaceHs, AStalledGetMaxLunIsOneLun) {
  FakeRig rig;
  rig.maxLunRc = kStall;
  FakePipes stack;
  RecordingLog log;
  const Bytes set = GoodSet(false);
  CUASPInterface_HS iface(log, rig.Rig(), stack.Services());
  uint8_t luns = 0;
  EXPECT_EQ(iface.OpenInterface(set, UasAt(set), luns), 0);
  EXPECT_EQ(luns, 1);
}

// One failing answer to Get Max LUN: what the rig returns, what OpenInterface must then return,
// and whether the time-out line is expected. Just the empty transfer changes on the way, from 0 to
// kUnexpectedData; the two failure codes pass through.
struct LunFailure {
  RETURN_CODE request;
  RETURN_CODE result;
  bool timedOut;
};

class GetMaxLunFailure : public testing::TestWithParam<LunFailure> {};

TEST_P(GetMaxLunFailure, LogsTheRowAndNoPipeMode) {
  FakeRig rig;
  rig.maxLunRc = GetParam().request;
  FakePipes stack;
  RecordingLog log;
  const Bytes set = GoodSet(false);
  CUASPInterface_HS iface(log, rig.Rig(), stack.Services());
  // A marker value: still 9 after the call, it shows that a failed request leaves the caller's
  // count untouched.
  uint8_t luns = 9;
  EXPECT_EQ(iface.OpenInterface(set, UasAt(set), luns), GetParam().result);
  EXPECT_EQ(luns, 9);
  EXPECT_EQ(log.rows, std::vector<uint32_t>{516});
  EXPECT_TRUE(log.Has("Invalid error issuing Get Max LUN request\n"));
  EXPECT_EQ(log.Has("Control Request timed out!\n"), GetParam().timedOut);
  EXPECT_FALSE(log.Has("Testing with EPs only\n"));
}

INSTANTIATE_TEST_SUITE_P(Answers, GetMaxLunFailure,
                         testing::Values(LunFailure{0, kUnexpectedData, false},
                                         LunFailure{kTransferTimeout, kTransferTimeout, true},
                                         LunFailure{static_cast<RETURN_CODE>(0x80004005u),
                                                    static_cast<RETURN_CODE>(0x80004005u), false}));

TEST(OpenInterfaceHs, SetInterfaceFailureCountsOnlyWithAlternateSettings) {
  const auto failing = static_cast<RETURN_CODE>(0x80004008u);
  {  // alternate setting 1: fatal
    FakeRig rig;
    rig.setInterfaceRc = failing;
    FakePipes stack;
    RecordingLog log;
    const Bytes set = GoodSet(false);
    CUASPInterface_HS iface(log, rig.Rig(), stack.Services());
    uint8_t luns = 0;
    EXPECT_EQ(iface.OpenInterface(set, UasAt(set), luns), failing);
    EXPECT_EQ(log.rows, std::vector<uint32_t>{47});
    EXPECT_TRUE(log.Has("SetInterface failed for interface number = 0x0 and alternate setting = 0x1\n"));
    // The walk over the endpoints comes after the interface setting, so this failure leaves even
    // the first pipe unmade.
    EXPECT_EQ(iface.CommandPipe(), nullptr);
  }
  {  // the only setting 0 of its interface: ignored
    FakeRig rig;
    rig.setInterfaceRc = failing;
    FakePipes stack;
    RecordingLog log;
    // A device whose interface has just the default setting may stall Set Interface under the USB
    // rules, so the failure says nothing about the pipes and the open goes on to Get Max LUN.
    const Bytes set = ConfigurationSet(1, {Interface(0, 0, 4), UasPipes(false)});
    CUASPInterface_HS iface(log, rig.Rig(), stack.Services());
    uint8_t luns = 0;
    EXPECT_EQ(iface.OpenInterface(set, UasAt(set), luns), 1);
    EXPECT_TRUE(log.rows.empty());
  }
  {  // setting 0 followed by another setting of the interface: fatal
    FakeRig rig;
    rig.setInterfaceRc = failing;
    FakePipes stack;
    RecordingLog log;
    // The trailing descriptor has the same interface number with setting 1. Its presence alone
    // makes the failure count, though the setting being opened is still 0.
    const Bytes set = ConfigurationSet(1, {Interface(0, 0, 4), UasPipes(false), Interface(0, 1, 2, 0x50)});
    CUASPInterface_HS iface(log, rig.Rig(), stack.Services());
    uint8_t luns = 0;
    EXPECT_EQ(iface.OpenInterface(set, UasAt(set), luns), failing);
    EXPECT_EQ(log.rows, std::vector<uint32_t>{47});
  }
}

TEST(OpenInterfaceHs, AMissingPipeOrEndpointFails) {
  FakeRig rig;
  FakePipes stack;
  RecordingLog log;
  // Command, status and data-in are present and carry their usage ids 1 to 3; data-out, id 4, is
  // what is missing. The walk itself succeeds and the check after it fails.
  const Bytes three = ConfigurationSet(1, {Interface(0, 0, 3), Pipe(0x01, 1, false), Pipe(0x82, 2, false),
                                           Pipe(0x83, 3, false)});
  CUASPInterface_HS iface(log, rig.Rig(), stack.Services());
  uint8_t luns = 0;
  EXPECT_EQ(iface.OpenInterface(three, UasAt(three), luns), kFailed);
  EXPECT_TRUE(log.Has("Device does not have all the correct endpoints for UASP\n"));
  // With no endpoint at all there is nothing to walk, and the result must still be a failure
  // rather than the success of Set Interface.
  const Bytes none = ConfigurationSet(1, {Interface(0, 0, 0)});
  CUASPInterface_HS empty(log, rig.Rig(), stack.Services());
  EXPECT_EQ(empty.OpenInterface(none, UasAt(none), luns), kFailed);
}

// A device with two UAS functions: each interface is opened from its own
// settings' pipes, never the next function's; an interface whose Pipe Usage
// descriptors only the next function carries is missing its pipes.
TEST(OpenInterfaceHs, TheWalkEndsAtTheNextInterfaceNumber) {
  // Endpoint numbers 5 to 8 differ from those of the first function, so a pipe taken from the
  // wrong interface is visible in its name.
  const Bytes second = Join({Interface(1, 0, 4), Pipe(0x05, 1, false), Pipe(0x86, 2, false), Pipe(0x87, 3, false),
                             Pipe(0x08, 4, false)});
  const Bytes two = ConfigurationSet(2, {Interface(0, 0, 4), UasPipes(false), second});
  FakeRig rig;
  FakePipes stack;
  RecordingLog log;
  uint8_t luns = 0;
  {
    CUASPInterface_HS first(log, rig.Rig(), stack.Services());
    EXPECT_EQ(first.OpenInterface(two, UasAt(two), luns), 1);
    EXPECT_EQ(rig.NameOf(first.DataOutPipe()), "ep4/512");
  }
  {
    CUASPInterface_HS next(log, rig.Rig(), stack.Services());
    // Searching from the offset of the first UAS interface yields the second one; that offset is
    // what tells OpenInterface which function to open.
    EXPECT_EQ(next.OpenInterface(two, *FindUASInterface(two, UasAt(two)), luns), 1);
    EXPECT_EQ(rig.NameOf(next.CommandPipe()), "ep5/512");
  }
  // Had the first walk run on into interface 1, it would have met a second command pipe and logged
  // this line.
  EXPECT_FALSE(log.Has("Bulk endpoint already allocated\n"));
  // Interface 0 has four bulk endpoints here but no Pipe Usage descriptors; the first of those
  // belong to interface 1. The null command pipe below shows that none was borrowed across the
  // boundary.
  const Bytes borrowing = ConfigurationSet(
      2, {Interface(0, 0, 4), Endpoint(0x01, 0x02, 512), Endpoint(0x82, 0x02, 512), Endpoint(0x83, 0x02, 512),
          Endpoint(0x04, 0x02, 512), second});
  CUASPInterface_HS bare(log, rig.Rig(), stack.Services());
  EXPECT_EQ(bare.OpenInterface(borrowing, UasAt(borrowing), luns), kFailed);
  EXPECT_EQ(bare.CommandPipe(), nullptr);
}

// Each pipe that cannot be made or opened is named and ends the walk; an
// interface left without its data-in pipe reads no block size.
TEST(OpenInterfaceHs, APipeThatCannotBeMadeOrOpened) {
  FakePipes stack;
  RecordingLog log;
  const Bytes set = GoodSet(false);
  uint8_t luns = 0;
  {
    FakeRig rig;
    // Command and status are opened before 0x83 is reached, so the interface is left half built:
    // two pipes present, data-in null.
    rig.notMade = 0x83;
    CUASPInterface_HS iface(log, rig.Rig(), stack.Services());
    EXPECT_TRUE(Failed(iface.OpenInterface(set, UasAt(set), luns)));
    EXPECT_TRUE(log.Has("Unable to create new Bulk endpoint\n"));
    EXPECT_EQ(iface.DataInPipe(), nullptr);
    // The missing pipe is detected before the command goes out, otherwise a READ CAPACITY would be
    // posted with nothing to receive its data.
    EXPECT_EQ(iface.ReadBlockSize(), kNullPointer);
    EXPECT_TRUE(stack.posts.empty());
  }
  {
    FakeRig rig;
    rig.openResults["ep4/512"] = kFailed;
    CUASPInterface_HS iface(log, rig.Rig(), stack.Services());
    EXPECT_TRUE(Failed(iface.OpenInterface(set, UasAt(set), luns)));
    EXPECT_TRUE(log.Has("Failed to open Data OUT EP\n"));
  }
}

// A rig without a way to cancel transfers still lets the interface go.
TEST(OpenInterfaceHs, ReleasedWithoutACancelService) {
  FakeRig rig;
  FakePipes stack;
  RecordingLog log;
  InterfaceRig bare = rig.Rig();
  // With the callback emptied there is nothing to call, so the destructor has to test for it. The
  // interface was not opened, which is why no release is recorded either.
  bare.cancelAll = nullptr;
  { CUASPInterface_HS iface(log, bare, stack.Services()); }
  EXPECT_TRUE(rig.events.empty());
}

// A status pipe that fails to open does not end the walk at once while the
// result so far carries the warning bit (the walk then ends on the failed
// result, with the missing pipes named); any other pipe's failure ends it
// there. Either way the interface is not usable: a failure, never a warning.
TEST(OpenInterfaceHs, AStatusPipeFailureIsToleratedAfterAWarning) {
  const Bytes set = GoodSet(false);
  const char* const missing = "Device does not have all the correct endpoints for UASP\n";
  // The tolerated flag says whether the walk goes on past the failing pipe and reaches the check
  // for missing pipes, which is seen by its log line.
  struct Case {
    const char* failing;
    bool tolerated;
    const char* line;
  };
  for (const Case& c : {Case{"ep130/512", true, "Failed to open Status EP\n"},
                        Case{"ep131/512", false, "Failed to open Data IN EP\n"}}) {
    FakeRig rig;
    // The command pipe opens with a warning: bit 30 set, bit 31 clear. That is the result so far
    // when the next pipe, status, fails.
    rig.openResults["ep1/512"] = static_cast<RETURN_CODE>(0x4000400Eu);
    rig.openResults[c.failing] = kFailed;
    FakePipes stack;
    RecordingLog log;
    CUASPInterface_HS iface(log, rig.Rig(), stack.Services());
    uint8_t luns = 0;
    const RETURN_CODE rc = iface.OpenInterface(set, UasAt(set), luns);
    EXPECT_TRUE(Failed(rc)) << c.failing << " " << std::hex << rc;
    EXPECT_TRUE(log.Has(c.line));
    EXPECT_EQ(log.Has(missing), c.tolerated) << c.failing;
  }
  FakeRig rig;
  rig.openResults["ep130/512"] = kFailed;  // no warning before it: the end
  FakePipes stack;
  RecordingLog log;
  CUASPInterface_HS iface(log, rig.Rig(), stack.Services());
  uint8_t luns = 0;
  EXPECT_EQ(iface.OpenInterface(set, UasAt(set), luns), kFailed);
  EXPECT_FALSE(log.Has(missing));
}

// The pipes belong to the interface until it is destroyed, so one object can be opened once. The
// second walk stops at the command pipe, the first it meets.
TEST(OpenInterfaceHs, ASecondOpenFindsItsPipesTaken) {
  FakeRig rig;
  FakePipes stack;
  RecordingLog log;
  const Bytes set = GoodSet(false);
  CUASPInterface_HS iface(log, rig.Rig(), stack.Services());
  uint8_t luns = 0;
  ASSERT_EQ(iface.OpenInterface(set, UasAt(set), luns), 1);
  EXPECT_TRUE(Failed(iface.OpenInterface(set, UasAt(set), luns)));
  EXPECT_EQ(log.StatusOf("Bulk endpoint already allocated\n"), TEST_STATUS_ABORT);
  EXPECT_TRUE(log.Has("Failed to open Command EP\n"));
}

TEST(OpenInterfaceSs, StreamsOnEveryPipeButTheCommandPipe) {
  FakeRig rig;
  rig.hostMaxPsa = 7;
  FakePipes stack;
  RecordingLog log;
  const Bytes set = GoodSet(true);
  uint8_t luns = 0;
  {
    CUASPInterface_SS iface(log, rig.Rig(), stack.Services(), kDeviceLimited);
    // The device reports exponent 4, so 16 streams, which is MaxPSA 3. The host's 7 would allow
    // 256 and does not limit it.
    EXPECT_EQ(iface.OpenInterface(set, UasAt(set), luns), 1);
    EXPECT_EQ(iface.GetNumStreams(), 16);
    // One less than the number of streams: 16 streams give tags up to 15, although stream 16
    // itself has a handle.
    EXPECT_EQ(iface.GetMaxTag(), 15);
    EXPECT_EQ(iface.GetDeviceMaxStreams(), 16u);
    EXPECT_EQ(rig.NameOf(iface.GetStatusStream(5)), "ep130/1024#5");
    EXPECT_EQ(rig.NameOf(iface.GetDataInStream(16)), "ep131/1024#16");
    // Stream ids run from 1 to 16; 0 and 17 lie just outside and give null instead of reading past
    // the table.
    EXPECT_EQ(iface.GetDataOutStream(17), nullptr);
    EXPECT_EQ(iface.GetDataOutStream(0), nullptr);
  }
  // Event 0 is the interface setting. The command pipe is opened plainly and the status pipe is
  // the first opened with streams.
  EXPECT_EQ(rig.events[1], "open ep1/1024");
  EXPECT_EQ(rig.events[2], "streams ep130/1024 16 psa 3");
  // Stream endpoints go before their parent.
  const auto at = [&](const std::string& e) { return std::find(rig.events.begin(), rig.events.end(), e); };
  // The iterators compare by position in the event list, so less-than means happened earlier.
  EXPECT_LT(at("release ep131/1024#16"), at("release ep131/1024"));
  EXPECT_LT(at("release ep130/1024#1"), at("release ep130/1024"));
  EXPECT_LT(at("cancel"), at("release ep1/1024"));
  EXPECT_TRUE(log.Has("Host MaxPSA = 7 (256 streams)\n"));
  // The number after MaxStreams is the exponent, 2^4 = 16, while MaxPSA counts from one lower,
  // 2^(3+1) = 16. Both lines name the same number of streams.
  EXPECT_TRUE(log.Has("Device MaxStreams = 4 (16 streams)\n"));
  EXPECT_TRUE(log.Has("Using MaxPSA = 3 (16 streams) for this test.\n\n"));
}

TEST(OpenInterfaceSs, WithoutACompanionTheInterfaceFails) {
  FakeRig rig;
  FakePipes stack;
  RecordingLog log;
  const Bytes set = GoodSet(false);  // a high-speed set at SuperSpeed
  CUASPInterface_SS iface(log, rig.Rig(), stack.Services(), kDeviceLimited);
  uint8_t luns = 0;
  EXPECT_EQ(iface.OpenInterface(set, UasAt(set), luns), kFailed);
  EXPECT_EQ(log.StatusOf("Failed to find EP Companion Descriptor\n"), TEST_STATUS_FAIL);
}

TEST(OpenInterfaceSs, NoStreamsOnTheFirstStreamedPipeIsRefused) {
  FakeRig rig;
  FakePipes stack;
  RecordingLog log;
  // The last argument is the stream exponent of the companion descriptor. The command pipe has 0
  // as well and passes, since it carries no streams; the status pipe is the first that needs them.
  const Bytes set = ConfigurationSet(1, {Interface(0, 0, 4), Pipe(0x01, 1, true, 0), Pipe(0x82, 2, true, 0),
                                         Pipe(0x83, 3, true), Pipe(0x04, 4, true)});
  CUASPInterface_SS iface(log, rig.Rig(), stack.Services(), kDeviceLimited);
  uint8_t luns = 0;
  EXPECT_EQ(iface.OpenInterface(set, UasAt(set), luns), kFailed);
  EXPECT_EQ(log.StatusOf("Endpoint companion reports no streams.\n"), TEST_STATUS_ERROR);
  EXPECT_EQ(iface.StatusPipe(), nullptr);
  EXPECT_EQ(iface.GetNumStreams(), 0);
}

TEST(OpenInterfaceSs, AStreamWithoutAHandleFailsThePipe) {
  FakeRig rig;
  // Streams 1 and 2 get their handles before 3 fails. One missing handle fails the whole pipe, and
  // status is the first streamed pipe, so its line is the one logged.
  rig.nullStream = 3;
  FakePipes stack;
  RecordingLog log;
  const Bytes set = GoodSet(true);
  CUASPInterface_SS iface(log, rig.Rig(), stack.Services(), kDeviceLimited);
  uint8_t luns = 0;
  EXPECT_TRUE(Failed(iface.OpenInterface(set, UasAt(set), luns)));
  EXPECT_TRUE(log.Has("Failed to open Status streams\n"));
}

// ---- negotiation ----

struct NegotiationCase {
  eUASPStreamPolicy policy;
  // The device offers 2^exponent streams.
  uint16_t exponent;
  uint32_t hostMaxPsa;
  uint32_t driverLimit;
  // By policy this is exponent - 1 for kDeviceLimited, exponent for kTwiceDevice and the host's
  // value for kHostLimited, capped by the host's value in each case.
  uint16_t maxPsaUsed;
  // The smallest of 2^(maxPsaUsed + 1), the driver limit and 65533.
  uint16_t streams;
};

class NegotiateStreamsTest : public testing::TestWithParam<NegotiationCase> {};

TEST_P(NegotiateStreamsTest, MaxPsaAndStreams) {
  const NegotiationCase& c = GetParam();
  FakeRig rig;
  rig.hostMaxPsa = c.hostMaxPsa;
  rig.driverLimit = c.driverLimit;
  FakePipes stack;
  RecordingLog log;
  CUASPInterface_SS iface(log, rig.Rig(), stack.Services(), c.policy);
  // Called on an interface that was not opened: the negotiation needs the rig's two limits and the
  // exponent, but no pipe.
  EXPECT_EQ(iface.NegotiateStreams(c.exponent), 0);
  EXPECT_EQ(iface.MaxPsaUsed(), c.maxPsaUsed);
  EXPECT_EQ(iface.GetNumStreams(), c.streams);
  // Zero streams are handled apart, as count - 1 would otherwise go below zero.
  EXPECT_EQ(iface.GetMaxTag(), c.streams == 0 ? 0 : c.streams - 1);
  // Reports the device's own maximum, unaffected by policy and limits. For exponent 16 it is
  // 65536, one more than 16 bits can hold.
  EXPECT_EQ(iface.GetDeviceMaxStreams(), 1u << c.exponent);
  // The first streamed pipe decides for the whole interface.
  EXPECT_EQ(iface.NegotiateStreams(1), 0);
  // A fresh negotiation with exponent 1 would give 2 streams in the device-limited rows; the
  // number staying put shows that the later call changed nothing.
  EXPECT_EQ(iface.GetNumStreams(), c.streams);
}

// Example: kTwiceDevice with exponent 3 offers 8 streams, doubled to 16, so MaxPSA 3; the driver
// limit of 4 then cuts the streams to 4 but leaves MaxPSA alone. In the row with driver limit
// 65535, 2^16 is still cut to 65533.
INSTANTIATE_TEST_SUITE_P(
    Policies, NegotiateStreamsTest,
    testing::Values(NegotiationCase{kDeviceLimited, 4, 7, 65533, 3, 16}, NegotiationCase{kTwiceDevice, 4, 7, 65533, 4, 32},
                    NegotiationCase{kHostLimited, 4, 7, 65533, 7, 256}, NegotiationCase{kDeviceLimited, 8, 3, 65533, 3, 16},
                    NegotiationCase{kTwiceDevice, 8, 3, 65533, 3, 16}, NegotiationCase{kDeviceLimited, 1, 7, 65533, 0, 2},
                    NegotiationCase{kDeviceLimited, 16, 15, 65533, 15, 65533},
                    NegotiationCase{kDeviceLimited, 16, 15, 1024, 15, 1024},
                    NegotiationCase{kHostLimited, 16, 15, 65535, 15, 65533},
                    NegotiationCase{kTwiceDevice, 3, 7, 4, 3, 4}, NegotiationCase{kDeviceLimited, 4, 0, 65533, 0, 2},
                    NegotiationCase{kDeviceLimited, 4, 7, 0, 3, 0}, NegotiationCase{kHostLimited, 2, 14, 65533, 14, 32768}));

// ---- READ CAPACITY ----

Bytes Sense(uint16_t tag, uint8_t status) {
  // Builds a Sense IU with the tag in bytes 2 and 3, high byte first, and the SCSI status in byte
  // 6. The rest stays zero, so there is no sense data.
  Bytes iu(16, 0);
  iu[0] = kSenseIuId;
  iu[2] = static_cast<uint8_t>(tag >> 8);
  iu[3] = static_cast<uint8_t>(tag);
  iu[6] = status;
  return iu;
}
// The 8-byte READ CAPACITY(10) answer: last block address 0x3FFF, then the block length, high byte
// first. 4096 becomes 00 00 10 00.
Bytes Capacity(uint32_t blockLength) {
  return {0, 0, 0x3F, 0xFF, static_cast<uint8_t>(blockLength >> 24), static_cast<uint8_t>(blockLength >> 16),
          static_cast<uint8_t>(blockLength >> 8), static_cast<uint8_t>(blockLength)};
}

// An interface already opened at high speed. The member order matters: iface is declared last and
// so destroyed first, while the rig, stack and log it still uses are alive.
struct OpenedHs {
  FakeRig rig;
  FakePipes stack;
  RecordingLog log;
  Bytes set = GoodSet(false);
  std::unique_ptr<CUASPInterface_HS> iface;
  OpenedHs() {
    iface = std::make_unique<CUASPInterface_HS>(log, rig.Rig(), stack.Services());
    uint8_t luns = 0;
    EXPECT_EQ(iface->OpenInterface(set, UasAt(set), luns), 1);
    // Drops the lines of the open, so the tests see just what ReadBlockSize logs.
    log.lines.clear();
  }
};

TEST(ReadBlockSizeHs, ReadReadyThenDataThenGoodSense) {
  OpenedHs t;
  // Each pipe has its own queue of answers, used up one per transfer. Without streams the status
  // pipe is read twice in an attempt: Read Ready first, then the Sense IU.
  t.stack.answers[t.iface->StatusPipe()] = {{{kReadReadyIuId, 0, 0, 1}}, {Sense(1, 0)}};
  t.stack.answers[t.iface->DataInPipe()] = {{Capacity(4096)}};
  EXPECT_EQ(t.iface->ReadBlockSize(), 0);
  uint32_t size = 0;
  EXPECT_EQ(t.iface->GetBlockSize(size), 0);
  EXPECT_EQ(size, 4096u);
  ASSERT_EQ(t.stack.posts.size(), 4u);
  EXPECT_EQ(t.stack.posts[0].pipe, t.iface->CommandPipe());
  // The command block starts at byte 16 of the Command IU, and 0x25 is the READ CAPACITY(10)
  // opcode.
  EXPECT_EQ(t.stack.posts[0].written[16], 0x25);
  EXPECT_EQ(t.stack.posts[0].written[3], 1);  // tag 1
  EXPECT_EQ(t.stack.posts[1].length, UAS_STATUS_BUFFER_SIZE);
  EXPECT_EQ(t.stack.posts[2].pipe, t.iface->DataInPipe());
  EXPECT_EQ(t.stack.posts[2].length, 8u);
  EXPECT_TRUE(t.log.Has("SIU Status Read Capacity is STATUS_GOOD (0)\n"));
  // One pause for the one attempt made; the other tests count attempts by the number of pauses.
  EXPECT_EQ(t.stack.sleeps, std::vector<uint32_t>{100});
}

TEST(ReadBlockSizeHs, CheckConditionEveryTimeGivesSixAttempts) {
  OpenedHs t;
  // One answer more than the six attempts use, so the loop is shown to stop by its own count and
  // not because the script ran dry.
  for (int i = 0; i < 7; ++i) t.stack.answers[t.iface->StatusPipe()].push_back({Sense(1, kStatusCheckCondition)});
  EXPECT_EQ(t.iface->ReadBlockSize(), kUnexpectedData);
  // Two transfers per attempt, command and status. The Sense IU arrives in place of Read Ready, so
  // no data transfer is posted.
  EXPECT_EQ(t.stack.posts.size(), 12u);
  EXPECT_EQ(t.stack.sleeps, std::vector<uint32_t>(6, 100));
  uint32_t size = 0;
  EXPECT_EQ(t.iface->GetBlockSize(size), kFailed);
  EXPECT_TRUE(t.log.Has("Received CHECK_CONDITION while doing ReadCapacity\n"));
}

TEST(ReadBlockSizeHs, AShortCapacityIsRetried) {
  OpenedHs t;
  t.stack.answers[t.iface->StatusPipe()] = {
      {{kReadReadyIuId, 0, 0, 1}}, {Sense(1, 0)}, {{kReadReadyIuId, 0, 0, 1}}, {Sense(1, 0)}};
  // The first answer holds 4 of the 8 bytes and completes with a warning. Its Sense IU is still
  // read, and good, yet the attempt does not count; the second brings the whole answer.
  t.stack.answers[t.iface->DataInPipe()] = {{{0, 0, 0, 1}, static_cast<RETURN_CODE>(0x4000400Eu)}, {Capacity(512)}};
  EXPECT_EQ(t.iface->ReadBlockSize(), 0);
  EXPECT_TRUE(t.log.Has("  Failure read data packet:  status of data read = 0x4000400e (scripted) \n"));
  uint32_t size = 0;
  EXPECT_EQ(t.iface->GetBlockSize(size), 0);
  EXPECT_EQ(size, 512u);
  EXPECT_EQ(t.stack.sleeps.size(), 2u);
}

TEST(ReadBlockSizeHs, AnotherStatusIsNamedAndFails) {
  OpenedHs t;
  for (int i = 0; i < 6; ++i) t.stack.answers[t.iface->StatusPipe()].push_back({Sense(1, 0x08)});
  EXPECT_EQ(t.iface->ReadBlockSize(), kUnexpectedData);
  EXPECT_TRUE(t.log.Has("SIU Status Failure getting Read Capacity: is STATUS_BUSY (8)\n"));
}

TEST(ReadBlockSizeHs, AGoodSenseWithoutDataIsNoBlockSize) {
  OpenedHs t;
  // Good status without a Read Ready before it means that no data was asked for. Success of the
  // command alone must not leave a block size behind.
  for (int i = 0; i < 6; ++i) t.stack.answers[t.iface->StatusPipe()].push_back({Sense(1, 0)});
  EXPECT_EQ(t.iface->ReadBlockSize(), kInsufficientData);
  uint32_t size = 0;
  EXPECT_EQ(t.iface->GetBlockSize(size), kFailed);
}

TEST(ReadBlockSizeHs, StopsAtAFailedStartOrCompletionOrTimeOut) {
  {
    OpenedHs t;
    // Start numbers count from 0 in posting order: 0 is the Command IU, 1 the status read. The
    // command is already under way, so it has to be cancelled, and the single pause shows there is
    // no retry.
    t.stack.failStarts = {1};
    EXPECT_EQ(t.iface->ReadBlockSize(), kFailed);
    EXPECT_TRUE(t.log.Has("RRIU/SIU transfer failed\n"));
    EXPECT_EQ(t.stack.cancels, 1);
    EXPECT_EQ(t.stack.sleeps.size(), 1u);
  }
  {
    OpenedHs t;
    // An answer that does not complete. The time-out is followed by one wait without a limit, in
    // which the outstanding transfers can come back.
    t.stack.answers[t.iface->StatusPipe()] = {{{}, std::nullopt, true}};
    EXPECT_EQ(t.iface->ReadBlockSize(), kWaitTimeout);
    EXPECT_TRUE(t.log.Has("Timed out waiting for all transfers to complete\n"));
    EXPECT_EQ(t.stack.unlimitedWaits, 1);
  }
  {
    OpenedHs t;
    // The bytes form a good Sense IU, but the transfer completed with an error; the completion
    // status decides and the content is not used.
    t.stack.answers[t.iface->StatusPipe()] = {{Sense(1, 0), kStall}};
    EXPECT_EQ(t.iface->ReadBlockSize(), kStall);
    EXPECT_TRUE(t.log.Has("RRIU/SIU error status 80004008 scripted\n"));
  }
  {
    OpenedHs t;
    t.stack.failStarts = {0};
    EXPECT_EQ(t.iface->ReadBlockSize(), kFailed);
    EXPECT_TRUE(t.log.Has("CIU transfer failed\n"));
  }
}

TEST(ReadBlockSizeHs, WithoutItsPipesNothingIsSent) {
  FakeRig rig;
  FakePipes stack;
  RecordingLog log;
  CUASPInterface_HS iface(log, rig.Rig(), stack.Services());
  EXPECT_EQ(iface.ReadBlockSize(), kNullPointer);
  EXPECT_TRUE(stack.posts.empty());
}

TEST(BlockSize, AboveSixtyFourKibIsRefusedAsUnknown) {
  // 65536 is the largest length accepted. 0 is refused too, and a refused length reads as unknown,
  // just like one that was not obtained.
  for (const auto& [length, usable] :
       {std::pair<uint32_t, bool>{65536, true}, {65537, false}, {0xFFFFFFFFu, false}, {0, false}}) {
    // A new fixture for each length, so no block size is left over from the case before.
    OpenedHs t;
    t.stack.answers[t.iface->StatusPipe()] = {{{kReadReadyIuId, 0, 0, 1}}, {Sense(1, 0)}};
    t.stack.answers[t.iface->DataInPipe()] = {{Capacity(length)}};
    (void)t.iface->ReadBlockSize();
    uint32_t size = 0;
    EXPECT_EQ(t.iface->GetBlockSize(size), usable ? 0 : kFailed) << length;
  }
}

struct OpenedSs {
  FakeRig rig;
  FakePipes stack;
  RecordingLog log;
  Bytes set = GoodSet(true);
  std::unique_ptr<CUASPInterface_SS> iface;
  // The host limit has to be in the rig before OpenInterface, because the streams are negotiated
  // during the open. With the default the device's 16 streams are used.
  explicit OpenedSs(uint32_t hostMaxPsa = 7) {
    rig.hostMaxPsa = hostMaxPsa;
    iface = std::make_unique<CUASPInterface_SS>(log, rig.Rig(), stack.Services(), kDeviceLimited);
    uint8_t luns = 0;
    EXPECT_EQ(iface->OpenInterface(set, UasAt(set), luns), 1);
    log.lines.clear();
  }
};

TEST(ReadBlockSizeSs, OverStreamTwo) {
  OpenedSs t;
  // Tag and stream id are the same number, 2, so the answers are queued on stream 2 of the status
  // and data-in pipes.
  t.stack.answers[t.iface->GetStatusStream(2)] = {{Sense(2, 0)}};
  t.stack.answers[t.iface->GetDataInStream(2)] = {{Capacity(2048)}};
  EXPECT_EQ(t.iface->ReadBlockSize(), 0);
  uint32_t size = 0;
  EXPECT_EQ(t.iface->GetBlockSize(size), 0);
  EXPECT_EQ(size, 2048u);
  // Three transfers instead of the four at high speed: the stream id pairs data with command, so
  // no Read Ready is needed and the data read is posted ahead of the status read.
  ASSERT_EQ(t.stack.posts.size(), 3u);
  EXPECT_EQ(t.stack.posts[0].written[3], 2);  // tag 2
  EXPECT_EQ(t.stack.posts[1].pipe, t.iface->GetDataInStream(2));
  EXPECT_EQ(t.stack.posts[2].pipe, t.iface->GetStatusStream(2));
  EXPECT_EQ(t.stack.waits.front(), std::vector<uint32_t>{2});  // the status alone first
}

TEST(ReadBlockSizeSs, CheckConditionCancelsTheDataAndRetries) {
  OpenedSs t;
  t.stack.answers[t.iface->GetStatusStream(2)] = {{Sense(2, kStatusCheckCondition)}, {Sense(2, 0)}};
  // The first data read stays pending, as a device that reports CHECK_CONDITION sends no data. It
  // must be cancelled and waited for before the retry posts a new one on the same stream.
  t.stack.answers[t.iface->GetDataInStream(2)] = {{{}, std::nullopt, true}, {Capacity(512)}};
  EXPECT_EQ(t.iface->ReadBlockSize(), 0);
  EXPECT_EQ(t.stack.cancels, 1);
  EXPECT_EQ(t.stack.unlimitedWaits, 1);
  EXPECT_TRUE(t.log.Has("Received CHECK_CONDITION while doing ReadCapacity\n"));
}

TEST(ReadBlockSizeSs, FailuresOfEachStep) {
  {
    OpenedSs t;
    t.stack.answers[t.iface->GetStatusStream(2)] = {{Sense(2, 0), static_cast<RETURN_CODE>(0x80004005u)}};
    // The data read is still pending when the status fails, hence the one cancel; the status
    // pipe's own error is what is returned.
    t.stack.answers[t.iface->GetDataInStream(2)] = {{{}, std::nullopt, true}};
    EXPECT_EQ(t.iface->ReadBlockSize(), static_cast<RETURN_CODE>(0x80004005u));
    EXPECT_TRUE(t.log.Has("SIU failed, status = 80004005 scripted\n"));
    EXPECT_EQ(t.stack.cancels, 1);
  }
  {
    OpenedSs t;
    // Neither transfer can finish the attempt here, and the time-out ends it with no second try.
    t.stack.answers[t.iface->GetStatusStream(2)] = {{{}, std::nullopt, true}};
    EXPECT_EQ(t.iface->ReadBlockSize(), kWaitTimeout);
    EXPECT_TRUE(t.log.Has("Timed out waiting for all transfers to complete\n"));
  }
  {
    OpenedSs t;
    t.stack.failStarts = {0};
    EXPECT_EQ(t.iface->ReadBlockSize(), kFailed);
    EXPECT_TRUE(t.log.Has("CIU transfer failed\n"));
    EXPECT_EQ(t.stack.posts.size(), 1u) << "nothing follows a Command IU that did not start";
  }
  {
    OpenedSs t;
    t.stack.failStarts = {1};
    EXPECT_EQ(t.iface->ReadBlockSize(), kFailed);
    EXPECT_TRUE(t.log.Has("Data transfer failed\n"));
    // Transfer 0, the Command IU, is the only one that started, so it is the only one waited for.
    EXPECT_EQ(t.stack.waits, (std::vector<std::vector<uint32_t>>{{0}}));
  }
  {
    OpenedSs t;
    // Start 2 is the status read, posted last; command and data have been started by then.
    t.stack.failStarts = {2};
    EXPECT_EQ(t.iface->ReadBlockSize(), kFailed);
    EXPECT_TRUE(t.log.Has("Status transfer failed\n"));
  }
  {
    OpenedSs t;  // the status came, the data never does
    t.stack.answers[t.iface->GetStatusStream(2)] = {{Sense(2, 0)}};
    t.stack.answers[t.iface->GetDataInStream(2)] = {{{}, std::nullopt, true}};
    // Good status is not enough: the wait for the data has its own time-out, and its result is
    // returned.
    EXPECT_EQ(t.iface->ReadBlockSize(), kWaitTimeout);
  }
}

TEST(ReadBlockSizeSs, FewerThanTwoStreamsSendsNothing) {
  FakeRig rig;
  rig.hostMaxPsa = 7;
  FakePipes stack;
  RecordingLog log;
  const Bytes set = ConfigurationSet(1, {Interface(0, 0, 4), Pipe(0x01, 1, true, 0), Pipe(0x82, 2, true, 1),
                                         Pipe(0x83, 3, true, 1), Pipe(0x04, 4, true, 1)});
  // Exponent 1 negotiates 2 streams, but the stack grants 1. The open still succeeds, while stream
  // 2, which READ CAPACITY uses, has no handle, so the command is refused before anything is
  // posted.
  rig.streamsOpened = 1;
  CUASPInterface_SS iface(log, rig.Rig(), stack.Services(), kDeviceLimited);
  uint8_t luns = 0;
  ASSERT_EQ(iface.OpenInterface(set, UasAt(set), luns), 1);
  EXPECT_EQ(iface.ReadBlockSize(), kNullPointer);
  EXPECT_TRUE(stack.posts.empty());
}

}  // namespace
