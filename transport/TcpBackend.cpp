// tcp:// backend: one TCP connection (TCP_NODELAY) and one reader thread
// that hands received bytes to the receive callback and reports the end of
// the connection through the link callback.
#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Backends.h"
#include "Sync.h"

namespace qlio {

namespace {

constexpr size_t kReadSize = 256 * 1024;

class TcpConnection final : public Connection {
 public:
  TcpConnection(const OpenRequest &r, int fd, int wake)
      : Connection(r.context, r.onReceive, r.onLink), fd_(fd), wake_(wake), sendTimeoutMs_(r.options.sendTimeoutMs) {}

  ~TcpConnection() override {
    if (reader_.joinable()) reader_.detach();
    // The socket is closed only here, when no thread can use it any more, so
    // its descriptor number cannot be reused under a running send or read.
    ::close(fd_);
    ::close(wake_);
  }

  void start() override EXCLUDES(threadMutex_) {
    // Held while the thread object is stored: a callback on the new thread may
    // already be closing the connection and reach stop().
    MutexLock lock(threadMutex_);
    reader_ = std::thread([self = std::static_pointer_cast<TcpConnection>(shared_from_this())] { self->run(); });
  }

  // Senders never queue on a lock across the send system call. The first
  // sender becomes the writer and sends its frame from its own bytes;
  // senders that come while it writes copy their frames, whole, to the queue
  // and return, and the writer sends everything queued, one system call a
  // round, before it stops writing. Frames therefore go out whole and in the
  // order of the calls. A sender whose frame does not fit the queue waits
  // for the writer's next round, which bounds the wait as the writer's own
  // send is bounded.
  // A queued frame that cannot be sent fails the connection (the reader
  // then reports it), as a failed send of the writer's own does.
  //
  // While other senders keep coming (the last rounds had frames queued
  // behind the writer), the writer stays the writer for a few microseconds
  // after the queue runs empty: callers woken by one batch of replies send
  // within microseconds of each other, and a frame that comes meanwhile is
  // queued and sent at once by the writer, with the next ones gathered
  // behind it, instead of its sender paying a system call of its own. A
  // lone sender never waits so.
  int32_t send(const uint8_t *bytes, uint64_t count) override EXCLUDES(queueMutex_, socketMutex_) {
    if (failed_.load() || stopping_.load()) return QL_IO_ERROR_NOT_OPEN;
    MutexLock lock(queueMutex_);
    if (writing_) {
      // The writer takes the whole queue each round, so room comes within a
      // round of it; an empty queue takes a frame of any size.
      while (!failed_ && !stopping_ && writing_ && !queued_.empty() && queued_.size() + count > kMaxQueued)
        queueChanged_.wait(lock);
      if (failed_ || stopping_) return QL_IO_ERROR_NOT_OPEN;
      if (writing_) {
        queued_.insert(queued_.end(), bytes, bytes + count);
        queuedAny_.store(true, std::memory_order_relaxed);
        return QL_IO_OK;
      }
    }
    // Not writing means nothing is queued: the writer drains the queue
    // before it stops.
    writing_ = true;
    lock.unlock();
    MutexLock socketLock(socketMutex_);
    const bool sent = sendAll(bytes, count);
    bool ok = sent;
    lock.lock();
    bool gathered = false;  // frames of other senders went out in this turn
    for (;;) {
      if (ok && queued_.empty() && concurrent_) {
        lock.unlock();
        awaitQueued();
        lock.lock();
      }
      if (!ok || queued_.empty()) break;
      gathered = true;
      queuedAny_.store(false, std::memory_order_relaxed);
      // Only the writer touches batch_: it is sent without the queue's lock
      // while further frames queue up behind it.
      batch_.swap(queued_);
      lock.unlock();
      queueChanged_.notifyAll();  // senders waiting for room
      ok = sendAll(batch_.data(), batch_.size());
      batch_.clear();
      lock.lock();
    }
    if (!ok) queued_.clear();  // the connection has failed or is closing
    concurrent_ = gathered;
    writing_ = false;
    socketLock.unlock();
    lock.unlock();
    queueChanged_.notifyAll();
    return sent ? QL_IO_OK : QL_IO_ERROR_NOT_OPEN;
  }

  void stop(bool orderly, bool onWorker) override EXCLUDES(queueMutex_, threadMutex_) {
    {
      MutexLock lock(queueMutex_);
      stopping_ = true;
    }
    queueChanged_.notifyAll();  // a sender waiting for the writer gives up
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);  // the writer waiting for room in the socket gives up
    if (orderly) {
      // The peer reads what was sent, then the end of the stream.
      ::shutdown(fd_, SHUT_RDWR);
    } else {
      // A plain release: no farewell, the peer sees a reset. The reader is
      // woken without a FIN (shutdown for reading only); once it has ended
      // the connection is aborted (abort()).
      abortive_ = true;
      ::shutdown(fd_, SHUT_RD);
    }
    MutexLock lock(threadMutex_);
    if (!reader_.joinable()) return;
    if (onWorker) {
      reader_.detach();  // it aborts the connection itself when it ends
      return;
    }
    reader_.join();
    if (!orderly) abort();
  }

 private:
  void run() {
    enterWorker();
    std::unique_ptr<uint8_t[]> buf(new uint8_t[kReadSize]);
    for (;;) {
      const ssize_t n = ::recv(fd_, buf.get(), kReadSize, 0);
      if (n > 0) {
        if (!deliver(buf.get(), static_cast<uint64_t>(n))) break;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (!stopping_) {
        const int32_t state = n == 0 ? 1 : errno;
        failed_ = true;
        fail(state);
      }
      break;
    }
    if (stopping_ && abortive_) abort();
  }

  // Sends the reset at once: dissolving the association (connect to
  // AF_UNSPEC) aborts the connection while the descriptor stays ours until
  // the destructor; linger 0 makes that final close abortive too. Runs when
  // neither the reader nor a sender uses the socket any more.
  void abort() EXCLUDES(socketMutex_) {
    MutexLock lock(socketMutex_);
    if (aborted_) return;
    aborted_ = true;
    const linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    sockaddr unspec{};
    unspec.sa_family = AF_UNSPEC;
    ::connect(fd_, &unspec, sizeof unspec);
  }

  const int fd_;
  const int wake_;  // eventfd, readable once the connection is closing
  const unsigned sendTimeoutMs_;
  Mutex threadMutex_;
  std::thread reader_ GUARDED_BY(threadMutex_);
  // Sends every byte, waiting in poll for room in the socket (the send
  // timeout at most) and giving up when the connection closes; false when
  // not every byte was sent (the connection has then failed or is closing).
  bool sendAll(const uint8_t *bytes, uint64_t count) REQUIRES(socketMutex_) {
    while (count > 0) {
      if (stopping_) return false;  // closing: the rest is not sent
      const ssize_t n = ::send(fd_, bytes, count, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        bytes += n;
        count -= static_cast<uint64_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // No room: wait for it, for the send timeout at most, or for close.
        pollfd p[2] = {{fd_, POLLOUT, 0}, {wake_, POLLIN, 0}};
        const int r = ::poll(p, 2, static_cast<int>(sendTimeoutMs_));
        if (r < 0 && errno == EINTR) continue;
        if (r > 0 && p[1].revents) return false;
        if (r > 0) continue;
      }
      // An error, or the send timeout ran out: the connection is unusable.
      markFailed();
      return false;
    }
    return true;
  }

  // The writer's short wait for a frame of another sender: it yields the
  // processor meanwhile and ends at once when the connection closes.
  void awaitQueued() {
    const auto end = std::chrono::steady_clock::now() + kLinger;
    while (!queuedAny_.load(std::memory_order_relaxed) && !stopping_.load() && !failed_.load() &&
           std::chrono::steady_clock::now() < end)
      std::this_thread::yield();
  }

  // Shutting the socket down wakes the reader, which reports the failure.
  void markFailed() {
    failed_ = true;
    ::shutdown(fd_, SHUT_RDWR);
  }

  // Bytes that senders may queue behind the writer.
  static constexpr size_t kMaxQueued = 4u << 20;
  Mutex queueMutex_ ACQUIRED_BEFORE(socketMutex_);
  Condition queueChanged_;  // room in the queue, the writer done, or closing
  bool writing_ GUARDED_BY(queueMutex_) = false;
  // The writer's last turn sent frames of other senders: the next writer
  // waits up to kLinger for more before it stops writing.
  static constexpr std::chrono::microseconds kLinger{5};
  bool concurrent_ GUARDED_BY(queueMutex_) = false;
  // Set when a frame is queued, cleared when the writer takes the queue: the
  // writer's wait watches it without the queue's lock.
  std::atomic<bool> queuedAny_{false};
  std::vector<uint8_t> queued_ GUARDED_BY(queueMutex_);
  // The writer's: the sender that holds socketMutex_ while it writes.
  std::vector<uint8_t> batch_ GUARDED_BY(socketMutex_);
  // Held by the writer while it sends, and by abort(): the reset is never
  // sent under a running send.
  Mutex socketMutex_;
  bool aborted_ GUARDED_BY(socketMutex_) = false;
  std::atomic<bool> failed_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> abortive_{false};
};

// Connects within the timeout; the socket is blocking again on success. On
// failure, `error` is the system's error number (ETIMEDOUT when the timeout
// ran out).
int connectWithTimeout(const addrinfo *ai, uint32_t timeoutMs, int &error) {
  const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
  error = rc == 0 ? 0 : errno;
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    do {
      rc = ::poll(&p, 1, static_cast<int>(timeoutMs));
    } while (rc < 0 && errno == EINTR);
    int err = 0;
    socklen_t len = sizeof err;
    if (rc == 0) error = ETIMEDOUT;
    else if (rc < 0) error = errno;
    else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) error = errno;
    else error = err;
    rc = error == 0 ? 0 : -1;
  }
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace

bool splitHostPort(const std::string &text, std::string &host, uint16_t &port, bool portRequired) {
  std::string portText;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos) return false;
    host = text.substr(1, close - 1);
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') return false;
      portText = text.substr(close + 2);
    }
  } else {
    const size_t colon = text.rfind(':');
    host = text.substr(0, colon);
    if (colon != std::string::npos) portText = text.substr(colon + 1);
    if (host.find(':') != std::string::npos) return false;
  }
  if (host.empty() || host.size() > 253) return false;
  for (char c : host)
    if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '?' || c == '#') return false;
  if (portText.empty()) return !portRequired;
  uint64_t p = 0;
  if (!parseNumber(portText, 1, 65535, p)) return false;
  port = static_cast<uint16_t>(p);
  return true;
}

int32_t openTcp(const OpenRequest &r, std::shared_ptr<Connection> &out) {
  std::string host;
  uint16_t port = 0;
  if (!splitHostPort(r.address, host, port, true)) return QL_IO_ERROR_BAD_LOCATOR;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *res = nullptr;
  const int gai = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (gai != 0 || !res) {
    explainOpenFailure("cannot resolve '" + host + "': " + (gai != 0 ? ::gai_strerror(gai) : "no address"));
    return QL_IO_ERROR_NOT_FOUND;
  }
  int fd = -1;
  int error = 0;
  for (const addrinfo *ai = res; ai && fd < 0; ai = ai->ai_next)
    fd = connectWithTimeout(ai, r.options.connectTimeoutMs, error);
  ::freeaddrinfo(res);
  if (fd < 0) {
    if (error == ETIMEDOUT)
      explainOpenFailure("no connection within " + std::to_string(r.options.connectTimeoutMs) +
                         " ms (connect-timeout)");
    else
      explainOpenFailure(std::string("cannot connect: ") + std::strerror(error));
    return QL_IO_ERROR_NOT_FOUND;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    ::close(fd);
    return QL_IO_ERROR_NOT_FOUND;
  }
  try {
    out = std::make_shared<TcpConnection>(r, fd, wake);
  } catch (...) {
    ::close(fd);
    ::close(wake);
    throw;
  }
  return QL_IO_OK;
}

}  // namespace qlio
