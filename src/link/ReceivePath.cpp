#include "link/ReceivePath.h"

#include <algorithm>
#include <cstring>

#include "QuelvorSN.h"
#include "protocol/Frame.h"

#if defined(__SANITIZE_ADDRESS__)
#define QLSN_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QLSN_ASAN 1
#endif
#endif
#ifdef QLSN_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace qlsn {
namespace {

// Under AddressSanitizer the bytes behind a frame are poisoned while the
// frame is handled (the spare bytes of rxBuffer, or the rest of a received
// piece for a frame handled where it lies): a handler reading past its frame
// is then caught, although such a read would stay inside memory we own.
class FrameFence {
 public:
#ifdef QLSN_ASAN
  FrameFence(const uint8_t *tail, std::size_t size) : tail_(tail), size_(size) {
    ASAN_POISON_MEMORY_REGION(tail_, size_);
  }
  ~FrameFence() { ASAN_UNPOISON_MEMORY_REGION(tail_, size_); }

 private:
  const uint8_t *tail_;
  std::size_t size_;
#else
  FrameFence(const uint8_t *, std::size_t) {}
#endif
  FrameFence(const FrameFence &) = delete;
  FrameFence &operator=(const FrameFence &) = delete;
};

}  // namespace

ReceivePath::ReceivePath(const LinkState &link, EventQueue &events) : link_(link), events_(events), rxBuffer_(128, 0) {}

void ReceivePath::receive(const uint8_t *bytes, uint64_t count) {
  if (!bytes) return;
  const AsReceiveThread role;
  while (count > 0) {
    // A frame that the piece holds whole, with nothing of an earlier one
    // held, is handled where it lies: stream data then costs no copy. (A
    // header announcing L = 0 takes the path below, which dispatches it only
    // once further bytes follow it.)
    if (rxCount_ == 0 && count > protocol::kHeaderSize) {
      const std::size_t length = protocol::frameLength(bytes);
      const uint64_t total = length + protocol::kHeaderSize;
      if (length > 0 && total <= count) {
        {
          FrameFence fence(bytes + total, static_cast<std::size_t>(count - total));
          dispatch(bytes, static_cast<std::size_t>(total));
        }
        bytes += total;
        count -= total;
        continue;
      }
    }
    const bool lengthKnown = rxCount_ >= protocol::kHeaderSize;
    const uint64_t wanted =
        lengthKnown ? protocol::frameLength(rxBuffer_.data()) + protocol::kHeaderSize : protocol::kHeaderSize;
    const uint64_t need = wanted - rxCount_;
    const uint64_t take = std::min(need, count);
    // Room for the whole frame plus 8 spare bytes is made once, as soon as
    // its length is known, so a long frame arriving in small pieces is not
    // regrown piece by piece.
    if (rxBuffer_.size() < wanted + 8) rxBuffer_.resize(wanted + 8);
    std::memcpy(rxBuffer_.data() + rxCount_, bytes, static_cast<std::size_t>(take));
    rxCount_ += take;
    bytes += take;
    count -= take;
    if (lengthKnown && take == need) {
      rxCount_ = 0;
      FrameFence fence(rxBuffer_.data() + wanted, rxBuffer_.size() - static_cast<std::size_t>(wanted));
      dispatch(rxBuffer_.data(), static_cast<std::size_t>(wanted));
    }
  }
}

void ReceivePath::dispatch(const uint8_t *frame, std::size_t n) {
  protocol::Incoming kind = protocol::Incoming::Ignored;
  if (frame[0] == protocol::kHandshakeStartByte) {
    // Handshake frames always carry a CRC.
    if (!protocol::lengthOk(n) || !protocol::crcOk(frame, n)) {
      events_.reportError(QL_SN_ERROR_PROTOCOL);
      return;
    }
    n -= protocol::kCrcSize;
    if (frame[3] == protocol::kHandshakeReply) kind = protocol::Incoming::HandshakeReply;
  } else if (frame[0] == protocol::kStartByte) {
    if (!protocol::lengthOk(n)) {
      events_.reportError(QL_SN_ERROR_PROTOCOL);
      return;
    }
    if (link_.crcEnabled()) {
      if (!protocol::crcOk(frame, n)) {
        events_.reportError(QL_SN_ERROR_PROTOCOL);
        return;
      }
      n -= protocol::kCrcSize;
    }
    // A code without a meaning in the device's class is ignored.
    kind = protocol::classify(frame[3], link_.newNumbering());
  }
  const Handler &h = handlers_[static_cast<std::size_t>(kind)];
  if (h.handle) h.handle(h.target, frame, n);
}

}  // namespace qlsn
