#include "nats/FramePublisher.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>

#include "base/Failure.h"
#include "QuelvorSN.h"

namespace qlsn::nats {

namespace {

using Clock = std::chrono::steady_clock;

// Flags of a buffer that mark a place in the stream; buffers with them are
// never joined to their neighbours.
constexpr uint32_t kMarkFlags = QL_SN_BUFFER_FIRST_FRAME | QL_SN_BUFFER_STREAM_END | QL_SN_BUFFER_SEGMENT_END |
                                QL_SN_BUFFER_DATA_LOST | QL_SN_BUFFER_PACKED_INVALID;

uint64_t headerNumber(natsMsg *m, const char *name) {
  const std::string_view v = header(m, name);
  uint64_t n = 0;
  std::from_chars(v.data(), v.data() + v.size(), n);
  return n;
}

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

FramePublisher::FramePublisher(Connection &connection, bool jetstream, Subjects subjects, Meta meta,
                               PublisherOptions options)
    : connection_(connection), subjects_(std::move(subjects)), meta_(std::move(meta)), options_(options) {
  metaText_ = metaToJson(meta_).dump();
  if (jetstream)
    js_ = std::make_unique<JetStream>(
        connection_, [this](natsMsg *msg, jsPubAck *ack, jsPubAckErr *err) { onAck(msg, ack, err); });
}

FramePublisher::~FramePublisher() {
  // Requests for the meta document stop first: their callback reads it.
  if (metaSub_ != nullptr) {
    natsSubscription_Unsubscribe(metaSub_);
    natsSubscription_Destroy(metaSub_);
  }
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  // Messages still awaiting an acknowledgement are taken back, so that no
  // acknowledgement is handed to this object once it is gone.
  if (js_) {
    natsMsgList pending{};
    if (js_PublishAsyncGetPendingList(&pending, js_->get()) == NATS_OK) natsMsgList_Destroy(&pending);
    js_.reset();
  }
  for (natsMsg *m : resend_) natsMsg_Destroy(m);
}

void FramePublisher::start(int64_t timeoutMs) {
  natsMsg *raw = nullptr;
  check(natsMsg_Create(&raw, subjects_.meta().c_str(), nullptr, metaText_.data(), static_cast<int>(metaText_.size())),
        "cannot make the meta message");
  Msg msg(raw);
  natsMsgHeader_Set(msg.get(), kHeaderSession, meta_.session.c_str());
  natsMsgHeader_Set(msg.get(), kHeaderMsgId, (meta_.session + ".meta").c_str());
  if (js_) {
    // The meta document must be stored before any frame: a reader needs it
    // to read them. Leader elections answer "no responders" for a moment.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      jsPubOptions po;
      jsPubOptions_Init(&po);
      po.MaxWait = std::max<int64_t>(100, std::min<int64_t>(timeoutMs, 2000));
      jsPubAck *ack = nullptr;
      jsErrCode jerr = static_cast<jsErrCode>(0);
      const natsStatus s = js_PublishMsg(&ack, js_->get(), msg.get(), &po, &jerr);
      jsPubAck_Destroy(ack);
      if (s == NATS_OK) break;
      if (Clock::now() >= deadline)
        check(s, "cannot store the meta document on " + subjects_.meta());
      nats_Sleep(50);
    }
  } else {
    check(natsConnection_PublishMsg(connection_.get(), msg.get()), "cannot publish the meta document");
    // Core NATS keeps nothing: a reader that comes later asks for the meta
    // document on its subject and this publisher answers.
    check(natsConnection_Subscribe(&metaSub_, connection_.get(), subjects_.metaRequest().c_str(),
                                   &FramePublisher::metaRequestCb, this),
          "cannot serve the meta document on " + subjects_.metaRequest());
  }
  thread_ = std::thread([this] { run(); });
}

void FramePublisher::metaRequestCb(natsConnection *nc, natsSubscription *, natsMsg *msg, void *closure) {
  auto *self = static_cast<FramePublisher *>(closure);
  const char *reply = natsMsg_GetReply(msg);
  if (reply != nullptr && *reply != '\0')
    natsConnection_Publish(nc, reply, self->metaText_.data(), static_cast<int>(self->metaText_.size()));
  natsMsg_Destroy(msg);
}

void FramePublisher::noteDrop(uint32_t frames, const char *why) {
  if (pendingGap_.frames == 0) {
    pendingGap_.firstFrame = nextFrame_;
    pendingGapWhy_ = why;
  }
  pendingGap_.frames += frames;
  tally_.framesLost += frames;
}

// Called with the mutex held, before the first message after a gap.
void FramePublisher::queueGapRecord() {
  ++tally_.gapCount;
  if (tally_.gaps.size() < kGapsKept) tally_.gaps.push_back(pendingGap_);
  Json record{{"type", "gap"},
              {"session", meta_.session},
              {"first_frame", pendingGap_.firstFrame},
              {"frames", pendingGap_.frames},
              {"reason", pendingGapWhy_},
              {"time", utcMicros(nowNs())}};
  const std::string text = record.dump();
  Item item;
  item.subject = subjects_.events();
  item.body.assign(text.begin(), text.end());
  item.first = eventSeq_++;
  // A gap record is small and always goes, even past the window: it is what
  // tells a reader that the frames are lost and not late.
  outstanding_ += item.body.size();
  queue_.push_back(std::move(item));
}

void FramePublisher::offer(const uint8_t *data, uint32_t frames, uint32_t flags, int64_t hostTimeNs) {
  if (frames == 0) return;
  const size_t size = size_t{frames} * meta_.description.frameSize;
  {
    std::lock_guard lock(mutex_);
    tally_.framesOffered += frames;
    if (outstanding_ + size > options_.windowBytes) {
      noteDrop(frames, connection_.connected() ? "broker too slow" : "broker unreachable");
      nextFrame_ += frames;
      return;
    }
    flags |= QL_SN_BUFFER_INTERLEAVED;
    outstanding_ += size;
    tally_.maxOutstanding = std::max(tally_.maxOutstanding, outstanding_);
    // While the thread is busy, buffers that follow each other join the
    // message that waits, copied straight into its body.
    if (pendingGap_.frames == 0 && !queue_.empty()) {
      Item &last = queue_.back();
      if (last.frames && last.flags == flags && (flags & kMarkFlags) == 0 && last.first + last.count == nextFrame_ &&
          last.body.size() + size <= options_.maxMessageBytes) {
        last.body.insert(last.body.end(), data, data + size);
        last.count += frames;
        nextFrame_ += frames;
        return;
      }
    }
    Item item;
    item.subject = subjects_.frames();
    item.frames = true;
    item.first = nextFrame_;
    item.count = frames;
    item.flags = flags;
    item.timeNs = hostTimeNs;
    if (pendingGap_.frames != 0) {
      item.lost = pendingGap_.frames;
      item.flags |= QL_SN_BUFFER_DATA_LOST;
      queueGapRecord();
      pendingGap_ = {};
    }
    nextFrame_ += frames;
    item.body = takeSpare();
    item.body.reserve(std::min<size_t>(options_.maxMessageBytes, std::max(size, item.body.capacity())));
    item.body.assign(data, data + size);
    queue_.push_back(std::move(item));
    if (!idle_) return;
  }
  wake_.notify_one();
}

void FramePublisher::event(Json record) {
  record["session"] = meta_.session;
  record["time"] = utcMicros(nowNs());
  const std::string text = record.dump();
  {
    std::lock_guard lock(mutex_);
    if (outstanding_ + text.size() > options_.windowBytes) {
      ++tally_.eventsLost;
      return;
    }
    Item item;
    item.subject = subjects_.events();
    item.body.assign(text.begin(), text.end());
    item.first = eventSeq_++;
    outstanding_ += item.body.size();
    queue_.push_back(std::move(item));
  }
  wake_.notify_one();
}

// Called with the mutex held: bodies keep their memory for the next
// buffers, a few of them, so that a fast device costs no allocation a
// buffer.
std::vector<uint8_t> FramePublisher::takeSpare() {
  if (spare_.empty()) return {};
  std::vector<uint8_t> v = std::move(spare_.back());
  spare_.pop_back();
  sparedBytes_ -= v.capacity();
  return v;
}

void FramePublisher::giveSpare(std::vector<uint8_t> &&v) {
  if (spare_.size() >= kSpares || sparedBytes_ + v.capacity() > options_.windowBytes / 4) return;
  v.clear();
  sparedBytes_ += v.capacity();
  spare_.push_back(std::move(v));
}


// Runs on the publisher's thread, without the mutex.
void FramePublisher::send(Item &item) {
  natsMsg *raw = nullptr;
  natsStatus s = natsMsg_Create(&raw, item.subject.c_str(), nullptr, reinterpret_cast<const char *>(item.body.data()),
                                static_cast<int>(item.body.size()));
  const uint64_t bytes = item.body.size();
  if (s == NATS_OK) {
    natsMsg *m = raw;
    natsMsgHeader_Set(m, kHeaderSession, meta_.session.c_str());
    if (item.frames) {
      const std::string first = std::to_string(item.first);
      natsMsgHeader_Set(m, kHeaderFirstFrame, first.c_str());
      natsMsgHeader_Set(m, kHeaderFrames, std::to_string(item.count).c_str());
      natsMsgHeader_Set(m, kHeaderFrameSize, std::to_string(meta_.description.frameSize).c_str());
      natsMsgHeader_Set(m, kHeaderFlags, std::to_string(item.flags).c_str());
      natsMsgHeader_Set(m, kHeaderLost, std::to_string(item.lost).c_str());
      natsMsgHeader_Set(m, kHeaderTime, utcMicros(item.timeNs).c_str());
      natsMsgHeader_Set(m, kHeaderMsgId, (meta_.session + ".f" + first).c_str());
    } else {
      natsMsgHeader_Set(m, kHeaderMsgId, (meta_.session + ".e" + std::to_string(item.first)).c_str());
    }
  }
  {
    std::lock_guard lock(mutex_);
    giveSpare(std::move(item.body));
  }
  if (s == NATS_OK) {
    if (js_) {
      jsPubOptions po;
      jsPubOptions_Init(&po);
      po.MaxWait = options_.ackWaitMs;
      {
        std::lock_guard lock(mutex_);
        ++inFlight_;
      }
      s = js_PublishMsgAsync(js_->get(), &raw, &po);
      if (s != NATS_OK) {
        std::lock_guard lock(mutex_);
        --inFlight_;
      }
    } else {
      s = natsConnection_PublishMsg(connection_.get(), raw);
      if (s == NATS_OK) {
        std::lock_guard lock(mutex_);
        outstanding_ -= bytes;
        if (item.frames) {
          tally_.framesStored += item.count;
          ++tally_.messagesStored;
          tally_.bytesStored += bytes;
        } else {
          ++tally_.eventsStored;
        }
        if (finishing_) settled_.notify_all();
      }
      natsMsg_Destroy(raw);
      raw = nullptr;
    }
  }
  if (s != NATS_OK) {
    // The connection could not take it (it went down meanwhile): the
    // message's frames are lost, which the next message will say.
    natsMsg_Destroy(raw);
    std::lock_guard lock(mutex_);
    outstanding_ -= bytes;
    ++tally_.errors["cannot publish: " + statusText(s)];
    if (item.frames) {
      if (pendingGap_.frames == 0) {
        pendingGap_.firstFrame = item.first;
        pendingGapWhy_ = "connection lost";
      }
      // Frames queued after this one may already have been counted into
      // the pending gap; the gap then begins here.
      pendingGap_.frames += item.count;
      pendingGap_.firstFrame = std::min(pendingGap_.firstFrame, item.first);
      tally_.framesLost += item.count;
    } else {
      ++tally_.eventsLost;
    }
    if (finishing_) settled_.notify_all();
  }
}

void FramePublisher::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Offers wake the thread only while it waits here.
    idle_ = true;
    wake_.wait_for(lock, std::chrono::milliseconds(50),
                   [&] { return stopping_ || !queue_.empty() || !resend_.empty(); });
    idle_ = false;
    if (stopping_ && queue_.empty() && resend_.empty()) return;
    if (queue_.empty() && resend_.empty()) continue;
    // Nothing is sent while the connection is down: libnats would only
    // hold it in its reconnect buffer, outside the window. The wait is
    // short; the reconnect is noticed within it.
    if (!connection_.connected()) {
      if (stopping_) return;
      wake_.wait_for(lock, std::chrono::milliseconds(10), [&] { return stopping_; });
      continue;
    }
    if (backoff_) {
      backoff_ = false;
      lock.unlock();
      nats_Sleep(50);
      lock.lock();
    }
    // Messages handed back first, in the order their frames came.
    if (!resend_.empty()) {
      std::vector<natsMsg *> again(resend_.begin(), resend_.end());
      resend_.clear();
      std::stable_sort(again.begin(), again.end(), [](natsMsg *a, natsMsg *b) {
        return headerNumber(a, kHeaderFirstFrame) < headerNumber(b, kHeaderFirstFrame);
      });
      inFlight_ += again.size();
      tally_.resent += again.size();
      lock.unlock();
      for (size_t i = 0; i < again.size(); ++i) {
        jsPubOptions po;
        jsPubOptions_Init(&po);
        po.MaxWait = options_.ackWaitMs;
        natsMsg *m = again[i];
        if (js_PublishMsgAsync(js_->get(), &m, &po) != NATS_OK) {
          // Kept for the next round: the connection went down meanwhile.
          std::lock_guard relock(mutex_);
          --inFlight_;
          --tally_.resent;
          resend_.push_back(m);
          backoff_ = true;
        }
      }
      lock.lock();
      continue;
    }
    Item item = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    send(item);
    lock.lock();
  }
}

void FramePublisher::onAck(natsMsg *msg, jsPubAck *ack, jsPubAckErr *err) {
  if (ack != nullptr) {
    release(msg, true, ack->Duplicate);
    return;
  }
  // Not acknowledged in time, or refused while the cluster elects a leader
  // or the connection is down: sent again, with its Nats-Msg-Id.
  {
    std::lock_guard lock(mutex_);
    --inFlight_;
    if (err != nullptr) {
      std::string text = err->ErrText != nullptr ? err->ErrText : statusText(err->Err);
      ++tally_.errors["not acknowledged, sent again: " + text];
    }
    resend_.push_back(msg);
    backoff_ = true;
  }
  wake_.notify_one();
}

void FramePublisher::release(natsMsg *msg, bool stored, bool duplicate) {
  const uint64_t bytes = static_cast<uint64_t>(natsMsg_GetDataLength(msg));
  const bool frames = !header(msg, kHeaderFirstFrame).empty();
  const uint64_t count = frames ? headerNumber(msg, kHeaderFrames) : 0;
  natsMsg_Destroy(msg);
  {
    std::lock_guard lock(mutex_);
    --inFlight_;
    outstanding_ -= bytes;
    if (duplicate) ++tally_.duplicates;
    if (stored) {
      if (frames) {
        tally_.framesStored += count;
        ++tally_.messagesStored;
        tally_.bytesStored += bytes;
      } else {
        ++tally_.eventsStored;
      }
    }
    if (finishing_) settled_.notify_all();
  }
}

bool FramePublisher::finish(int64_t timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  {
    std::unique_lock lock(mutex_);
    // Frames dropped at the very end still get their gap record.
    if (pendingGap_.frames != 0) {
      queueGapRecord();
      pendingGap_ = {};
    }
    finishing_ = true;
    wake_.notify_all();
    settled_.wait_until(lock, deadline, [&] { return queue_.empty() && resend_.empty() && inFlight_ == 0; });
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  // What is left was never acknowledged: counted, and given up.
  uint64_t unacked = 0;
  for (const Item &item : queue_) unacked += item.count;
  for (natsMsg *m : resend_) unacked += headerNumber(m, kHeaderFrames);
  if (js_ && inFlight_ != 0) {
    natsMsgList pending{};
    if (js_PublishAsyncGetPendingList(&pending, js_->get()) == NATS_OK) {
      for (int i = 0; i < pending.Count; ++i) unacked += headerNumber(pending.Msgs[i], kHeaderFrames);
      natsMsgList_Destroy(&pending);
    }
  }
  tally_.framesUnacknowledged = unacked;
  return queue_.empty() && resend_.empty() && inFlight_ == 0;
}

PublisherTally FramePublisher::tally() const {
  std::lock_guard lock(mutex_);
  return tally_;
}

uint64_t FramePublisher::outstandingBytes() const {
  std::lock_guard lock(mutex_);
  return outstanding_;
}

}  // namespace qlsn::nats
