// The socket transport on the loopback interface: framing of received APDUs, oversized
// bodies, APDUs in pieces, a peer that goes away, and sending.
#include <medexchange/Transport.h>

#include <platform/clock.h>
#include <platform/event.h>

#include "bytes.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>

namespace {

using namespace kx::medex;
using kx::platform::Event;

// Upper limit for a single wait. Waits end as soon as the event comes, so only a failing test
// takes this long.
constexpr uint32_t kWaitMs = 5000;

// Collects what the receiver thread hands over.
struct Inbox {
  // Guards `apdus`, which the receiver thread fills while the test thread empties it.
  std::mutex mutex;
  std::vector<Bytes> apdus;
  // Auto reset: one wait uses up the signal, and several Set calls before a wait count as one.
  Event arrived{kx::platform::ResetMode::Auto};

  // Runs on the receiver thread. The bytes are copied into the inbox before returning, and the
  // event is set only after the entry is in place and the lock released, so a woken reader finds
  // it.
  static void OnReceive(TransportRecord* record, const uint8_t* bytes, uint32_t count) {
    auto* inbox = static_cast<Inbox*>(record->pUser);
    {
      std::lock_guard lock(inbox->mutex);
      inbox->apdus.emplace_back(bytes, bytes + count);
    }
    inbox->arrived.Set();
  }

  // Looks in the queue before waiting, because two arrivals may leave just one signal. A signal
  // left over from an entry already taken only causes another turn of the loop. Returns an empty
  // vector when nothing comes in time.
  Bytes Next() {
    for (;;) {
      {
        // The inner block drops the lock before the wait; holding it would block OnReceive and
        // nothing could arrive.
        std::lock_guard lock(mutex);
        if (!apdus.empty()) {
          Bytes first = apdus.front();
          apdus.erase(apdus.begin());
          return first;
        }
      }
      if (!arrived.Wait(kWaitMs)) return {};
    }
  }

  size_t Count() {
    std::lock_guard lock(mutex);
    return apdus.size();
  }
};

int ConnectTo(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A socket listening on loopback at a port the system picks; the port goes to `port`.
void ListenOnLoopback(int& fd, uint16_t& port) {
  // The results go out through references because ASSERT_ macros need a function that returns
  // void.
  fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t length = sizeof address;
  // Binding to port 0 let the system choose, so the actual number has to be read back.
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
}

void SendAll(int fd, const Bytes& bytes) {
  // MSG_NOSIGNAL turns a send to a closed connection into an error return, where SIGPIPE would end
  // the test process.
  ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// A server record listening on a free loopback port, and a peer connected to it.
class ServerTransport : public ::testing::Test {
 protected:
  // Order matters. Init creates pState and the operations, then port, callback and user pointer
  // are set, and only then is the record opened, since data may arrive from that moment. After
  // Open, nPort holds the port really bound, which the peer needs.
  void SetUp() override {
    record.bIsServer = true;
    record.nKind = 2;
    ASSERT_EQ(SocketTransportInit(&record), kTransportOk);
    record.pState->nPort = 0;  // any free port
    record.pfnOnReceive = Inbox::OnReceive;
    record.pUser = &inbox;
    ASSERT_EQ(record.pfnOpen(&record), kTransportOk);
    peer = ConnectTo(static_cast<uint16_t>(record.pState->nPort));
    ASSERT_GE(peer, 0);
  }

  // Close comes before Destroy, as Destroy removes the state that Close works on. A test that
  // closes the peer itself sets `peer` to -1 to prevent a second close.
  void TearDown() override {
    if (peer >= 0) close(peer);
    EXPECT_EQ(record.pfnClose(&record), kTransportOk);
    EXPECT_EQ(record.pfnDestroy(&record), kTransportOk);
  }

  TransportRecord record;
  Inbox inbox;
  int peer = -1;
};

// A 4-byte header whose last two bytes give the body length, 2, and then the body: six bytes in
// all.
const Bytes kAbort = {0xE6, 0x00, 0x00, 0x02, 0x00, 0x00};

TEST_F(ServerTransport, ListensOnLoopbackOnly) {
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ASSERT_EQ(getsockname(record.pState->hListenSocket, reinterpret_cast<sockaddr*>(&bound), &length), 0);
  EXPECT_EQ(ntohl(bound.sin_addr.s_addr), INADDR_LOOPBACK);
}

TEST_F(ServerTransport, AbortArrivesAsSixBytes) {
  SendAll(peer, kAbort);
  EXPECT_EQ(Hex(inbox.Next()), Hex(kAbort));
}

TEST_F(ServerTransport, ZeroLengthFieldArrivesAsItsHeader) {
  SendAll(peer, {0xE4, 0x00, 0x00, 0x00});
  EXPECT_EQ(Hex(inbox.Next()), "E4 00 00 00");
}

TEST_F(ServerTransport, BackToBackApdusArriveOneByOne) {
  Bytes two = kAbort;
  two.insert(two.end(), {0xE5, 0x00, 0x00, 0x02, 0x00, 0x00});
  // Twelve bytes go out in one send, so only the length fields can split them into 6 and 6.
  SendAll(peer, two);
  EXPECT_EQ(Hex(inbox.Next()), Hex(kAbort));
  EXPECT_EQ(Hex(inbox.Next()), "E5 00 00 02 00 00");
}

TEST_F(ServerTransport, OversizedBodyIsDroppedAndTheStreamStaysInStep) {
  Bytes big = {0xE7, 0x00, 0x07, 0xD0};  // 2000 bytes follow: more than the buffer holds
  big.resize(4 + 2000, 0x5A);
  SendAll(peer, big);
  SendAll(peer, kAbort);
  EXPECT_EQ(Hex(inbox.Next()), Hex(kAbort));
  // Next already took the abort. Had any part of the large APDU been delivered, it would have come
  // out first or be left here.
  EXPECT_EQ(inbox.Count(), 0u);
}

TEST_F(ServerTransport, ApduInPiecesIsReassembled) {
  SendAll(peer, {0xE6, 0x00});
  // The pauses let the receiver read each piece separately; without them TCP could join the
  // pieces. The cuts fall inside the header and inside the body.
  kx::platform::SleepMs(20);
  SendAll(peer, {0x00, 0x02, 0x00});
  kx::platform::SleepMs(20);
  SendAll(peer, {0x00});
  EXPECT_EQ(Hex(inbox.Next()), Hex(kAbort));
}

TEST_F(ServerTransport, ClosedPeerEndsTheReceiver) {
  SendAll(peer, kAbort);
  EXPECT_EQ(Hex(inbox.Next()), Hex(kAbort));
  close(peer);
  peer = -1;
  EXPECT_TRUE(SocketTransportReceiverEnded(&record, kWaitMs));
}

TEST_F(ServerTransport, SendReachesThePeer) {
  SendAll(peer, kAbort);  // the accept has happened once something arrived
  ASSERT_EQ(Hex(inbox.Next()), Hex(kAbort));
  Bytes eighteen(18, 0x42);
  EXPECT_EQ(record.pfnSend(&record, eighteen.data(), 18), kTransportOk);
  Bytes got(18);
  size_t done = 0;
  // TCP may deliver the 18 bytes in several parts. The assertion also ends the loop if the
  // connection closes or fails.
  while (done < got.size()) {
    ssize_t n = recv(peer, got.data() + done, got.size() - done, 0);
    ASSERT_GT(n, 0);
    done += static_cast<size_t>(n);
  }
  EXPECT_EQ(got, eighteen);
}

TEST(ServerTransportOpen, PortInUseStillReturnsZeroAndTheThreadEnds) {
  int holder = -1;
  uint16_t port = 0;
  // A fatal failure in a helper only leaves the helper, so this macro is needed to stop the test
  // as well.
  ASSERT_NO_FATAL_FAILURE(ListenOnLoopback(holder, port));

  TransportRecord record;
  record.bIsServer = true;
  Inbox inbox;
  ASSERT_EQ(SocketTransportInit(&record), kTransportOk);
  record.pState->nPort = port;
  record.pfnOnReceive = Inbox::OnReceive;
  record.pUser = &inbox;
  // Open does not report the occupied port; the caller can tell only because the receiver thread
  // ends. `holder` stays open to the end so that the port remains taken.
  EXPECT_EQ(record.pfnOpen(&record), kTransportOk);
  EXPECT_TRUE(SocketTransportReceiverEnded(&record, kWaitMs));
  EXPECT_EQ(inbox.Count(), 0u);
  EXPECT_EQ(record.pfnClose(&record), kTransportOk);
  EXPECT_EQ(record.pfnDestroy(&record), kTransportOk);
  close(holder);
}

TEST(ClientTransport, ConnectsToALoopbackPeerAndReceives) {
  int listener = -1;
  uint16_t port = 0;
  ASSERT_NO_FATAL_FAILURE(ListenOnLoopback(listener, port));

  TransportRecord record;
  // bIsServer is left at its default, which makes the record connect to nPort instead of listening
  // on it.
  Inbox inbox;
  ASSERT_EQ(SocketTransportInit(&record), kTransportOk);
  record.pState->nPort = port;
  record.pfnOnReceive = Inbox::OnReceive;
  record.pUser = &inbox;
  ASSERT_EQ(record.pfnOpen(&record), kTransportOk);
  int server = accept(listener, nullptr, nullptr);
  ASSERT_GE(server, 0);
  SendAll(server, kAbort);
  EXPECT_EQ(Hex(inbox.Next()), Hex(kAbort));
  EXPECT_EQ(record.pfnClose(&record), kTransportOk);
  EXPECT_EQ(record.pfnDestroy(&record), kTransportOk);
  close(server);
  close(listener);
}

TEST(TransportRecords, SocketInitialisationFillsTheState) {
  TransportRecord record;
  ASSERT_EQ(SocketTransportInit(&record), kTransportOk);
  ASSERT_NE(record.pState, nullptr);
  EXPECT_STREQ(record.pState->szHostName, "127.0.0.1");
  EXPECT_EQ(record.pState->nPort, 4660u);
  // -1 stands for "no socket"; 0 would be a valid descriptor.
  EXPECT_EQ(record.pState->hListenSocket, -1);
  EXPECT_EQ(record.pState->hDataSocket, -1);
  EXPECT_EQ(record.pfnOnReceive, nullptr);
  EXPECT_EQ(record.pfnDestroy(&record), kTransportOk);
  EXPECT_EQ(record.pState, nullptr);
  EXPECT_EQ(SocketTransportInit(nullptr), kTransportNoRecord);
}

TEST(TransportRecords, NullTransportRefusesToOpenOrSend) {
  TransportRecord record;
  ASSERT_EQ(NullTransportInit(&record), kTransportOk);
  uint8_t byte = 0;
  EXPECT_EQ(record.pfnOpen(&record), kTransportRefused);
  EXPECT_EQ(record.pfnSend(&record, &byte, 1), kTransportRefused);
  EXPECT_EQ(record.pfnClose(&record), kTransportOk);
  EXPECT_EQ(record.pfnDestroy(&record), kTransportOk);
  EXPECT_EQ(record.pfnDestroy(nullptr), kTransportNoRecord);
}

TEST(TransportRecords, OperationsWithoutStateAreRefused) {
  TransportRecord record;
  ASSERT_EQ(SocketTransportInit(&record), kTransportOk);
  // Taken before Destroy, so the call below reaches the socket transport's own Close whatever
  // Destroy leaves in the record. With the state gone, Open answers "refused", while Close and
  // Send answer "no record".
  TransportOperation close = record.pfnClose;
  EXPECT_EQ(record.pfnDestroy(&record), kTransportOk);
  EXPECT_EQ(record.pfnOpen(&record), kTransportRefused);
  EXPECT_EQ(close(&record), kTransportNoRecord);
  EXPECT_EQ(record.pfnSend(&record, nullptr, 0), kTransportNoRecord);
}

}  // namespace
