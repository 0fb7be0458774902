// The socket transport. It listens and connects on the loopback interface only: the peer is a
// program on this machine, and nothing else should be able to reach the port.
#include <medexchange/Transport.h>

#include <platform/event.h>
#include <platform/thread.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

namespace kx::medex {

// Runs a message transport over one TCP connection, driven through function pointers in a
// TransportRecord. Init fills in the pointers and allocates the state, Open makes the socket and
// starts a receiver thread, and that thread passes each framed message to pfnOnReceive while Send
// writes to the same socket from the caller's thread. Close shuts the sockets down, waits for the
// thread and then frees what it used. The thread and its callers share SocketState, whose handles
// are guarded by the mutex here once the thread runs. A second set of functions forms a null
// transport that refuses to open or send.
struct ReceiverThread {
  platform::Thread thread;
  platform::Event ended{platform::ResetMode::Manual};
  std::mutex mutex;      // guards the socket handles against the closing thread
  bool closing = false;
};

namespace {

constexpr char kLoopbackHost[] = "127.0.0.1";
constexpr uint32_t kCloseWaitMs = 2000;
constexpr size_t kHeaderSize = 4;

// Reads exactly `count` bytes; false when the peer closed the connection or reading failed.
bool ReadExactly(int socket, uint8_t* into, size_t count) {
  // One recv may return fewer bytes than asked for, so the loop adds up the parts. A count of 0
  // succeeds without touching the socket, which lets a message with an empty body through.
  size_t done = 0;
  while (done < count) {
    ssize_t got = 0;
    {
      platform::BlockingOutsidePlatform waitingForThePeer;
      got = recv(socket, into + done, count - done, 0);
    }
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

// Reads and drops `count` bytes of a body too large for the receive buffer.
bool Discard(int socket, size_t count) {
  uint8_t sink[kReceiveBufferSize];
  while (count > 0) {
    size_t chunk = count < sizeof sink ? count : sizeof sink;
    if (!ReadExactly(socket, sink, chunk)) return false;
    count -= chunk;
  }
  return true;
}

// Each message is a 4-byte header and a body whose length stands in header bytes 2 and 3, high
// byte first. Bytes 01 2C there mean a body of 300, so the callback gets 304 bytes. The buffer is
// reused for the next message, so the callback must copy whatever it wants to keep.
void ReceiveLoop(TransportRecord* record, int socket) {
  std::fputs("Connection established\n", stdout);
  std::fflush(stdout);
  uint8_t buffer[kReceiveBufferSize];
  for (;;) {
    std::memset(buffer, 0, sizeof buffer);
    if (!ReadExactly(socket, buffer, kHeaderSize)) break;
    size_t length = (static_cast<size_t>(buffer[2]) << 8) | buffer[3];
    if (length > sizeof buffer - kHeaderSize) {
      std::fputs("got big packet", stderr);
      // The body must still be read off the stream, or its bytes would be taken for the next
      // header.
      if (!Discard(socket, length)) break;
      continue;
    }
    if (!ReadExactly(socket, buffer + kHeaderSize, length)) break;
    if (record->pfnOnReceive) record->pfnOnReceive(record, buffer, static_cast<uint32_t>(kHeaderSize + length));
  }
  std::fputs("READ FAILED.  Exiting Ethernet receiver thread\n", stdout);
  std::fflush(stdout);
}

// Needs a receiver, because the lock lives in it.
int DataSocketOf(SocketState* state) {
  std::lock_guard lock(state->pReceiver->mutex);
  return state->hDataSocket;
}

void ReceiveThread(TransportRecord* record) {
  SocketState* state = record->pState;
  ReceiveLoop(record, DataSocketOf(state));
  state->pReceiver->ended.Set();
}

void AcceptThread(TransportRecord* record) {
  SocketState* state = record->pState;
  ReceiverThread* receiver = state->pReceiver;
  int listening;
  {
    std::lock_guard lock(receiver->mutex);
    // This is -1 when no socket could be made; the thread then goes straight to setting the event,
    // so Close does not wait in vain.
    listening = state->hListenSocket;
  }
  if (listening >= 0) {
    sockaddr_in peer{};
    socklen_t peerLength = sizeof peer;
    int accepted = -1;
    {
      platform::BlockingOutsidePlatform waitingForThePeer;
      accepted = accept(listening, reinterpret_cast<sockaddr*>(&peer), &peerLength);
    }
    bool keep = false;
    if (accepted >= 0) {
      std::lock_guard lock(receiver->mutex);
      // Close may have run between accept and this lock. It found no data socket to shut down
      // then, so keeping this one would leave the thread blocked in a receive that nothing ends.
      keep = !receiver->closing;
      if (keep) {
        state->hDataSocket = accepted;
        state->addrPeer = peer;
      }
    }
    if (accepted >= 0 && !keep) close(accepted);
    // One connection is served per Open: when it ends the thread ends too, and accept is not
    // called again.
    if (keep) ReceiveLoop(record, accepted);
  }
  // Must stay the last use of the receiver, since Close goes on to join and delete once this is
  // set.
  receiver->ended.Set();
}

sockaddr_in LoopbackAddress(uint32_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

void OpenServer(SocketState* state) {
  int listening = socket(AF_INET, SOCK_STREAM, 0);
  if (listening < 0) {
    std::perror("socket failed");
    return;
  }
  state->hListenSocket = listening;
  int reuse = 1;
  // Has to come before bind: it lets the port be bound again while old connections on it are still
  // in TIME_WAIT.
  setsockopt(listening, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address = LoopbackAddress(state->nPort);
  if (bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("bind failed");
    return;
  }
  if (listen(listening, 5) != 0) {
    std::perror("listen failed");
    return;
  }
  // Port 0 asks for any free port; the one bound is written back.
  socklen_t length = sizeof address;
  if (getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    state->nPort = ntohs(address.sin_port);
  }
}

// False means only that the host was not resolved. If there is no connection, the first receive
// fails and the receiver thread ends.
bool OpenClient(SocketState* state) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(state->szHostName, nullptr, &hints, &found) != 0 || !found) return false;
  state->addrPeer = *reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  // The lookup was given no service name, so the port is filled in here.
  state->addrPeer.sin_port = htons(static_cast<uint16_t>(state->nPort));
  freeaddrinfo(found);
  state->hDataSocket = socket(AF_INET, SOCK_STREAM, 0);
  if (state->hDataSocket >= 0) {
    connect(state->hDataSocket, reinterpret_cast<sockaddr*>(&state->addrPeer), sizeof state->addrPeer);
  }
  return true;
}

uint32_t SocketTransportOpen(TransportRecord* record) {
  if (!record || !record->pState) return kTransportRefused;
  SocketState* state = record->pState;
  if (state->pReceiver) return kTransportRefused;  // already open
  state->hListenSocket = -1;
  state->hDataSocket = -1;
  if (record->bIsServer) {
    OpenServer(state);
  } else if (!OpenClient(state)) {
    return kTransportOk;
  }
  // Set before the thread starts, because both thread bodies read pReceiver at once.
  state->pReceiver = new ReceiverThread();
  void (*body)(TransportRecord*) = record->bIsServer ? AcceptThread : ReceiveThread;
  state->pReceiver->thread = platform::Thread("medexchange receiver", [body, record] { body(record); });
  return kTransportOk;
}

// Sends the bytes as given, so the caller supplies the 4-byte header as well. A count of 0
// succeeds even without a socket.
uint32_t SocketTransportSend(TransportRecord* record, const uint8_t* bytes, uint32_t count) {
  if (!record || !record->pState) return kTransportNoRecord;
  SocketState* state = record->pState;
  int socket = state->pReceiver ? DataSocketOf(state) : state->hDataSocket;
  size_t sent = 0;
  while (socket >= 0 && sent < count) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the process.
    ssize_t done = send(socket, bytes + sent, count - sent, MSG_NOSIGNAL);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) break;
    sent += static_cast<size_t>(done);
  }
  return sent == count ? kTransportOk : kTransportShortSend;
}

void CloseHandle(int& socket) {
  if (socket >= 0) close(socket);
  socket = -1;
}

uint32_t SocketTransportClose(TransportRecord* record) {
  if (!record || !record->pState) return kTransportNoRecord;
  SocketState* state = record->pState;
  ReceiverThread* receiver = state->pReceiver;
  if (receiver) {
    // Shutting the sockets down ends a blocked accept or receive; they are closed only once
    // the thread no longer uses them.
    {
      std::lock_guard lock(receiver->mutex);
      receiver->closing = true;
      if (state->hDataSocket >= 0) shutdown(state->hDataSocket, SHUT_RDWR);
      if (state->hListenSocket >= 0) shutdown(state->hListenSocket, SHUT_RDWR);
    }
    // On a timeout pReceiver stays set and both sockets stay open, so a later Open is refused. A
    // call from inside pfnOnReceive waits the full time, as the thread cannot end before the
    // callback returns.
    if (!receiver->ended.Wait(kCloseWaitMs)) {
      std::fputs("receiver thread did not end; its state is kept\n", stderr);
      receiver->thread.Detach();
      return kTransportOk;
    }
    // The event may be set while the thread is still leaving its body; joining first keeps the
    // delete from freeing the event under it.
    receiver->thread.Join();
    delete receiver;
    state->pReceiver = nullptr;
  }
  CloseHandle(state->hDataSocket);
  CloseHandle(state->hListenSocket);
  return kTransportOk;
}

uint32_t SocketTransportDestroy(TransportRecord* record) {
  if (!record) return kTransportNoRecord;
  if (record->pState) {
    SocketTransportClose(record);
    // A receiver that did not end still reads the state: it is left to it.
    if (!record->pState->pReceiver) delete record->pState;
  }
  record->pState = nullptr;
  return kTransportOk;
}

uint32_t NullRefuse(TransportRecord*) { return kTransportRefused; }
uint32_t NullRefuseSend(TransportRecord*, const uint8_t*, uint32_t) { return kTransportRefused; }
uint32_t NullClose(TransportRecord*) { return kTransportOk; }

uint32_t NullTransportDestroy(TransportRecord* record) {
  if (!record) return kTransportNoRecord;
  delete record->pState;
  record->pState = nullptr;
  return kTransportOk;
}

}  // namespace

// Clears pfnOnReceive, so the callback is installed after this call and before Open starts the
// thread that reads it. Host and port are defaults. An existing pState is overwritten, not freed.
uint32_t SocketTransportInit(TransportRecord* record) {
  if (!record) return kTransportNoRecord;
  record->pfnOnReceive = nullptr;
  record->pfnInit = SocketTransportInit;
  record->pfnOpen = SocketTransportOpen;
  record->pfnSend = SocketTransportSend;
  record->pfnClose = SocketTransportClose;
  record->pfnDestroy = SocketTransportDestroy;
  auto* state = new (std::nothrow) SocketState();
  if (!state) return kTransportNoMemory;
  std::snprintf(state->szHostName, sizeof state->szHostName, "%s", kLoopbackHost);
  state->nPort = kTransportPort;
  record->pState = state;
  return kTransportOk;
}

// Without a receiver the answer is true at once. The event is manual-reset, so waiting here does
// not use up the signal Close needs.
bool SocketTransportReceiverEnded(TransportRecord* record, uint32_t ms) {
  if (!record || !record->pState || !record->pState->pReceiver) return true;
  return record->pState->pReceiver->ended.Wait(ms);
}

// Leaves pState as it is, and Destroy deletes it, so it must be null or an owned SocketState on
// entry.
uint32_t NullTransportInit(TransportRecord* record) {
  if (!record) return kTransportNoRecord;
  record->pfnOnReceive = nullptr;
  record->pfnInit = NullTransportInit;
  record->pfnOpen = NullRefuse;
  record->pfnSend = NullRefuseSend;
  record->pfnClose = NullClose;
  record->pfnDestroy = NullTransportDestroy;
  return kTransportOk;
}

}  // namespace kx::medex
